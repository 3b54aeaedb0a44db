/*
 * Encodes and decodes the KNXnet/IP structures used by tunnelling, routing and discovery: the
 * datagram header, HPAI endpoints, connection headers, connect and channel messages, the wrappers
 * around cEMI frames, and description blocks. Each decoder checks its structure's own length octet
 * and returns what follows in `rest`, so callers can chain decoders along a body. Whole-datagram
 * encoders go through FrameWriter, which writes the header with a zero total length, lets the
 * caller append the body and patches the length in finish. TunnelMessage::decode sorts an incoming
 * datagram by its service type.
 */
#include "core/knxnetip.hpp"

#include <algorithm>

#include "core/bytes.hpp"

namespace tavrel::core {

namespace {

// Room for a standard cEMI frame, so that appending one rarely reallocates.
constexpr std::size_t kCemiSizeHint = 32;

// Header decode accepts only service types in these ranges and values; any other is refused as
// unsupported before the total length is read.
bool known_service(std::uint16_t type) {
    return (type >= 0x0201 && type <= 0x020A) || type == 0x0420 || type == 0x0421 ||
           (type >= 0x0530 && type <= 0x0532);
}

}  // namespace

// Checks size, header length octet, version, service type and total length in that order. rest is
// the body cut to the total, so octets past it are dropped; for example, a total of 20 in a
// 24-octet datagram leaves 4 octets outside rest.
std::expected<Decoded<KnxNetIpHeader>, KnxError> KnxNetIpHeader::decode(Octets bytes) {
    if (bytes.size() < kSize)
        return std::unexpected(KnxError::buffer_too_short(kSize, bytes.size()));
    if (bytes[0] != kSize) {
        return std::unexpected(KnxError::invalid_frame("invalid KNXnet/IP header length"));
    }
    if (bytes[1] != kVersion) {
        return std::unexpected(KnxError::invalid_frame("invalid KNXnet/IP protocol version"));
    }
    std::uint16_t type = read_be16(bytes, 2);
    if (!known_service(type)) return std::unexpected(KnxError::unsupported_service_type(type));
    std::uint16_t total = read_be16(bytes, 4);
    // A total shorter than the header would leave no room for the header itself and make total -
    // kSize negative.
    if (total < kSize) {
        return std::unexpected(KnxError::invalid_frame("total length shorter than header"));
    }
    if (bytes.size() < total)
        return std::unexpected(KnxError::buffer_too_short(total, bytes.size()));
    return Decoded<KnxNetIpHeader>{{type, total}, bytes.subspan(kSize, total - kSize)};
}

// Never fails, and writes the length as given; FrameWriter passes zero and overwrites it in
// finish.
std::expected<void, KnxError> KnxNetIpHeader::encode(std::uint16_t service_type,
                                                     std::uint16_t total_length, Buffer& buffer) {
    buffer.push_back(kSize);
    buffer.push_back(kVersion);
    append_be16(buffer, service_type);
    append_be16(buffer, total_length);
    return {};
}

// An HPAI is a length octet, the host protocol, four IPv4 octets and a big-endian port. Only the
// UDP and TCP host protocols are accepted.
std::expected<Decoded<Hpai>, KnxError> Hpai::decode(Octets bytes) {
    if (bytes.size() < kSize)
        return std::unexpected(KnxError::buffer_too_short(kSize, bytes.size()));
    if (bytes[0] != kSize) return std::unexpected(KnxError::invalid_frame("invalid HPAI length"));
    if (bytes[1] != kIpv4Udp && bytes[1] != kIpv4Tcp) {
        return std::unexpected(KnxError::invalid_frame("unsupported host protocol"));
    }
    Hpai hpai;
    hpai.protocol = bytes[1];
    hpai.address = {bytes[2], bytes[3], bytes[4], bytes[5]};
    hpai.port = read_be16(bytes, 6);
    return Decoded<Hpai>{hpai, bytes.subspan(kSize)};
}

std::expected<void, KnxError> Hpai::encode(Buffer& buffer) const {
    buffer.push_back(kSize);
    buffer.push_back(protocol);
    buffer.insert(buffer.end(), address.begin(), address.end());
    append_be16(buffer, port);
    return {};
}

// A CRD is a length octet, a connection type that must match the tunnel connection, then the
// individual address at offset 2.
std::expected<Decoded<TunnellingCrd>, KnxError> TunnellingCrd::decode(Octets bytes) {
    if (bytes.size() < kSize)
        return std::unexpected(KnxError::buffer_too_short(kSize, bytes.size()));
    if (bytes[0] != kSize) {
        return std::unexpected(KnxError::invalid_frame("invalid tunnelling CRD length"));
    }
    if (bytes[1] != TunnellingCri::kTunnelConnection) {
        return std::unexpected(
            KnxError::invalid_frame("connection response data is not a tunnelling CRD"));
    }
    TunnellingCrd crd{IndividualAddress::from_raw(read_be16(bytes, 2))};
    return Decoded<TunnellingCrd>{crd, bytes.subspan(kSize)};
}

// The status octet is passed through as received and not judged here.
std::expected<Decoded<ConnectionHeader>, KnxError> ConnectionHeader::decode(Octets bytes) {
    if (bytes.size() < kSize)
        return std::unexpected(KnxError::buffer_too_short(kSize, bytes.size()));
    if (bytes[0] != kSize) {
        return std::unexpected(KnxError::invalid_frame("invalid connection header length"));
    }
    return Decoded<ConnectionHeader>{{bytes[1], bytes[2], bytes[3]}, bytes.subspan(kSize)};
}

std::expected<void, KnxError> ConnectionHeader::encode(Buffer& buffer) const {
    buffer.push_back(kSize);
    buffer.push_back(channel_id);
    buffer.push_back(sequence_counter);
    buffer.push_back(status);
    return {};
}

// The hint only sizes the reservation, so appending the body rarely reallocates.
FrameWriter::FrameWriter(std::uint16_t service_type, std::size_t body_size_hint) {
    datagram_.reserve(KnxNetIpHeader::kSize + body_size_hint);
    // The total length is a placeholder until `finish` knows the body.
    (void)KnxNetIpHeader::encode(service_type, 0, datagram_);
}

// Rvalue-qualified, so the writer is given up by the one call that hands out its buffer. The whole
// datagram, header included, must fit the 16-bit total length, which goes at offset 4, after the
// length octet, the version and the service type.
std::expected<Buffer, KnxError> FrameWriter::finish() && {
    if (datagram_.size() > 0xFFFF) return std::unexpected(KnxError::invalid_frame(kFrameTooLong));
    write_be16(datagram_, 4, static_cast<std::uint16_t>(datagram_.size()));
    return std::move(datagram_);
}

// Copies `body` after a header of `service_type`.
std::expected<Buffer, KnxError> encode_frame(std::uint16_t service_type, Octets body) {
    FrameWriter writer(service_type, body.size());
    writer.body().insert(writer.body().end(), body.begin(), body.end());
    return std::move(writer).finish();
}

// The search request body is the discovery endpoint alone.
std::expected<Buffer, KnxError> SearchRequest::encode_frame() const {
    FrameWriter writer(service::kSearchRequest, Hpai::kSize);
    if (auto ok = discovery.encode(writer.body()); !ok) return std::unexpected(ok.error());
    return std::move(writer).finish();
}

// Appends length, tunnel connection type, link layer and a zero octet.
void TunnellingCri::encode(Buffer& buffer) {
    buffer.insert(buffer.end(),
                  {static_cast<std::uint8_t>(kSize), kTunnelConnection, kLinkLayer, 0x00});
}

// The body order is control endpoint, then data endpoint, then the tunnelling CRI.
std::expected<Buffer, KnxError> ConnectRequest::encode_frame() const {
    FrameWriter writer(service::kConnectRequest, 2 * Hpai::kSize + TunnellingCri::kSize);
    if (auto ok = control.encode(writer.body()); !ok) return std::unexpected(ok.error());
    if (auto ok = data.encode(writer.body()); !ok) return std::unexpected(ok.error());
    TunnellingCri::encode(writer.body());
    return std::move(writer).finish();
}

// A nonzero status returns only the channel and the status, and the rest of the body is not read;
// only a success must carry a data endpoint and a CRD. Truncation at any step is reported as an
// invalid frame, not as a short buffer.
std::expected<ConnectResponse, KnxError> ConnectResponse::decode(Octets body) {
    auto head = ChannelStatus::decode(body);
    if (!head) return std::unexpected(KnxError::invalid_frame("truncated connect response"));
    ConnectResponse response;
    response.channel_id = head->value.channel_id;
    response.status = head->value.status;
    if (response.status != ChannelStatus::kNoError) return response;
    // The data endpoint is checked for form only: the tunnels send everything to the control
    // endpoint they were given.
    auto data = Hpai::decode(head->rest);
    if (!data) {
        return std::unexpected(KnxError::invalid_frame("connect response has no data endpoint"));
    }
    auto crd = TunnellingCrd::decode(data->rest);
    if (!crd) {
        return std::unexpected(
            KnxError::invalid_frame("connect response has no tunnelling connection response data"));
    }
    response.data = data->value;
    response.individual_address = crd->value.individual_address;
    return response;
}

// The body is the channel id, a zero octet and the control endpoint; `service_type` picks which
// channel request this is.
std::expected<Buffer, KnxError> ChannelRequest::encode_frame(std::uint16_t service_type) const {
    FrameWriter writer(service_type, 2 + Hpai::kSize);
    writer.body().insert(writer.body().end(), {channel_id, 0x00});
    if (auto ok = control.encode(writer.body()); !ok) return std::unexpected(ok.error());
    return std::move(writer).finish();
}

// Two octets: the channel, then the status.
std::expected<Decoded<ChannelStatus>, KnxError> ChannelStatus::decode(Octets bytes) {
    if (bytes.size() < kSize)
        return std::unexpected(KnxError::buffer_too_short(kSize, bytes.size()));
    return Decoded<ChannelStatus>{{bytes[0], bytes[1]}, bytes.subspan(kSize)};
}

std::expected<Buffer, KnxError> ChannelStatus::encode_frame(std::uint16_t service_type) const {
    const std::uint8_t body[] = {channel_id, status};
    return core::encode_frame(service_type, body);
}

// A connection header followed by the encoded cEMI frame; a frame that fails validation yields no
// datagram.
std::expected<Buffer, KnxError> encode_tunnelling_request(const ConnectionHeader& connection,
                                                          const CemiFrame& frame) {
    FrameWriter writer(service::kTunnellingRequest, ConnectionHeader::kSize + kCemiSizeHint);
    if (auto ok = connection.encode(writer.body()); !ok) return std::unexpected(ok.error());
    if (auto ok = frame.encode(writer.body()); !ok) return std::unexpected(ok.error());
    return std::move(writer).finish();
}

// The cEMI octets are copied without any check. ConnectionHeader::encode always succeeds, so its
// result is dropped.
std::expected<Buffer, KnxError> encode_tunnelling_request(const ConnectionHeader& connection,
                                                          Octets cemi) {
    FrameWriter writer(service::kTunnellingRequest, ConnectionHeader::kSize + cemi.size());
    (void)connection.encode(writer.body());
    writer.body().insert(writer.body().end(), cemi.begin(), cemi.end());
    return std::move(writer).finish();
}

// The routing body is the bare cEMI frame, with no connection header.
std::expected<Buffer, KnxError> encode_routing_indication(const CemiFrame& frame) {
    FrameWriter writer(service::kRoutingIndication, kCemiSizeHint);
    if (auto ok = frame.encode(writer.body()); !ok) return std::unexpected(ok.error());
    return std::move(writer).finish();
}

// A fixed-size datagram built without allocating: a header whose total length is a zero high octet
// and kTunnellingAckSize, then a connection header with the channel, sequence and status.
std::array<std::uint8_t, kTunnellingAckSize> encode_tunnelling_ack(std::uint8_t channel_id,
                                                                   std::uint8_t sequence,
                                                                   std::uint8_t status) {
    return {static_cast<std::uint8_t>(KnxNetIpHeader::kSize),
            KnxNetIpHeader::kVersion,
            static_cast<std::uint8_t>(service::kTunnellingAck >> 8),
            static_cast<std::uint8_t>(service::kTunnellingAck & 0xFF),
            0x00,
            static_cast<std::uint8_t>(kTunnellingAckSize),
            static_cast<std::uint8_t>(ConnectionHeader::kSize),
            channel_id,
            sequence,
            status};
}

// Returns nullopt for a bad header, a short body or any service other than the five handled below.
std::optional<TunnelMessage> TunnelMessage::decode(Octets datagram) {
    auto header = KnxNetIpHeader::decode(datagram);
    if (!header) return std::nullopt;
    const Octets body = header->rest;
    const std::uint16_t type = header->value.service_type;
    if (type == service::kTunnellingRequest || type == service::kTunnellingAck) {
        auto connection = ConnectionHeader::decode(body);
        if (!connection) return std::nullopt;
        const ConnectionHeader& c = connection->value;
        const Kind kind =
            type == service::kTunnellingRequest ? Kind::TunnellingRequest : Kind::TunnellingAck;
        // For a request, the rest after the connection header is the cEMI frame, passed on
        // undecoded as a span into `datagram`.
        return TunnelMessage{kind, c.channel_id, c.sequence_counter, c.status, connection->rest};
    }
    if (type == service::kConnectionStateResponse || type == service::kDisconnectResponse) {
        auto answer = ChannelStatus::decode(body);
        if (!answer) return std::nullopt;
        const Kind kind = type == service::kDisconnectResponse ? Kind::DisconnectResponse
                                                               : Kind::ConnectionStateResponse;
        // These responses have no sequence counter, so it is set to 0.
        return TunnelMessage{kind, answer->value.channel_id, 0, answer->value.status, {}};
    }
    // A DISCONNECT_REQUEST is taken at its channel octet: the gateway is leaving whatever its
    // endpoint says.
    if (type == service::kDisconnectRequest && !body.empty()) {
        return TunnelMessage{Kind::DisconnectRequest, body[0], 0, ChannelStatus::kNoError, {}};
    }
    return std::nullopt;
}

// The length octet counts the whole block, header included, so octets keeps the header and rest
// starts after the block. Example: length 8 with 12 octets gives an 8-octet block and 4 octets in
// rest. A length below the header size is refused, so each DIB takes at least its header.
std::expected<Decoded<Dib>, KnxError> Dib::decode(Octets bytes) {
    if (bytes.size() < kHeaderSize) {
        return std::unexpected(KnxError::invalid_frame("truncated DIB header"));
    }
    const std::size_t length = bytes[0];
    if (length < kHeaderSize || length > bytes.size()) {
        return std::unexpected(KnxError::invalid_frame("invalid DIB length"));
    }
    return Decoded<Dib>{{bytes[1], bytes.first(length)}, bytes.subspan(length)};
}

// Pairs start after the header, and each pair of consecutive octets becomes one ServiceFamily.
// Results are appended to `out` without clearing it; an odd block size is refused before anything
// is appended.
std::expected<void, KnxError> decode_service_families(const Dib& dib,
                                                      std::vector<ServiceFamily>& out) {
    if (dib.octets.size() % 2 != 0) {
        return std::unexpected(KnxError::invalid_frame("invalid service family list"));
    }
    for (std::size_t at = Dib::kHeaderSize; at < dib.octets.size(); at += 2) {
        out.push_back({dib.octets[at], dib.octets[at + 1]});
    }
    return {};
}

// The exact-size check keeps every fixed offset below inside the block.
std::expected<DeviceInformation, KnxError> DeviceInformation::decode(const Dib& dib) {
    const Octets block = dib.octets;
    if (block.size() != kSize) {
        return std::unexpected(KnxError::invalid_frame("invalid device information DIB length"));
    }
    // After the header: medium, status, address, project-installation id, then what we keep.
    DeviceInformation info;
    // Offsets count from the DIB's first octet, header included.
    info.individual_address = IndividualAddress::from_raw(read_be16(block, 4));
    std::copy(block.begin() + 8, block.begin() + 14, info.serial.begin());
    std::copy(block.begin() + 14, block.begin() + 18, info.multicast.begin());
    std::copy(block.begin() + 18, block.begin() + 24, info.mac.begin());
    info.friendly_name = block.subspan(24, kFriendlyNameSize);
    return info;
}

}  // namespace tavrel::core
