// The fixed-layout building blocks of KNXnet/IP datagrams. Decoders read from the front of a
// slice and hand back the structure with the octets after it; encoders append to a caller-owned
// buffer. Nothing here knows about sockets or sessions.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/address.hpp"
#include "core/bytes.hpp"
#include "core/cemi.hpp"
#include "core/error.hpp"

namespace tavrel::core {

namespace service {
inline constexpr std::uint16_t kSearchRequest = 0x0201;
inline constexpr std::uint16_t kSearchResponse = 0x0202;
inline constexpr std::uint16_t kDescriptionRequest = 0x0203;
inline constexpr std::uint16_t kDescriptionResponse = 0x0204;
inline constexpr std::uint16_t kConnectRequest = 0x0205;
inline constexpr std::uint16_t kConnectResponse = 0x0206;
inline constexpr std::uint16_t kConnectionStateRequest = 0x0207;
inline constexpr std::uint16_t kConnectionStateResponse = 0x0208;
inline constexpr std::uint16_t kDisconnectRequest = 0x0209;
inline constexpr std::uint16_t kDisconnectResponse = 0x020A;
inline constexpr std::uint16_t kTunnellingRequest = 0x0420;
inline constexpr std::uint16_t kTunnellingAck = 0x0421;
inline constexpr std::uint16_t kRoutingIndication = 0x0530;
inline constexpr std::uint16_t kRoutingLostMessage = 0x0531;
inline constexpr std::uint16_t kRoutingBusy = 0x0532;
}  // namespace service

// The 6-octet header opening every datagram.
struct KnxNetIpHeader {
    static constexpr std::size_t kSize = 6;
    static constexpr std::uint8_t kVersion = 0x10;

    std::uint16_t service_type = 0;
    std::uint16_t total_length = 0;  // the whole datagram, header included

    // `rest` is the body: exactly the octets up to `total_length`; anything beyond is ignored.
    static std::expected<Decoded<KnxNetIpHeader>, KnxError> decode(Octets bytes);
    // The caller computes `total_length`; it is not checked.
    static std::expected<void, KnxError> encode(std::uint16_t service_type,
                                                std::uint16_t total_length, Buffer& buffer);

    friend bool operator==(const KnxNetIpHeader&, const KnxNetIpHeader&) = default;
};

// Host Protocol Address Information.
struct Hpai {
    static constexpr std::size_t kSize = 8;
    static constexpr std::uint8_t kIpv4Udp = 0x01;
    static constexpr std::uint8_t kIpv4Tcp = 0x02;

    std::uint8_t protocol = kIpv4Udp;
    std::array<std::uint8_t, 4> address{};
    std::uint16_t port = 0;

    static std::expected<Decoded<Hpai>, KnxError> decode(Octets bytes);
    std::expected<void, KnxError> encode(Buffer& buffer) const;

    friend bool operator==(const Hpai&, const Hpai&) = default;
};

// Connection Response Data of a tunnelling connection: the address the gateway assigned.
struct TunnellingCrd {
    static constexpr std::size_t kSize = 4;

    IndividualAddress individual_address;

    static std::expected<Decoded<TunnellingCrd>, KnxError> decode(Octets bytes);

    friend bool operator==(const TunnellingCrd&, const TunnellingCrd&) = default;
};

// Header of tunnelling requests and acknowledgements. `status` is reserved in a request and the
// result in an acknowledgement; it is carried unchecked, the tunnel decides what it means.
struct ConnectionHeader {
    static constexpr std::size_t kSize = 4;

    std::uint8_t channel_id = 0;
    std::uint8_t sequence_counter = 0;
    std::uint8_t status = 0;

    static std::expected<Decoded<ConnectionHeader>, KnxError> decode(Octets bytes);
    std::expected<void, KnxError> encode(Buffer& buffer) const;

    friend bool operator==(const ConnectionHeader&, const ConnectionHeader&) = default;
};

// The reason an encoder gives when a body is longer than the header's 16-bit length can carry.
inline constexpr std::string_view kFrameTooLong = "KNXnet/IP frame too long";

// A datagram written in place: the header first, its total length filled in by `finish` once the
// body's encoders have appended to `body()`. A body built apart would cost a copy and a second
// allocation on every send.
class FrameWriter {
  public:
    explicit FrameWriter(std::uint16_t service_type, std::size_t body_size_hint = 0);

    Buffer& body() { return datagram_; }
    // Refuses a body whose length the header cannot carry (InvalidFrame, kFrameTooLong).
    std::expected<Buffer, KnxError> finish() &&;

  private:
    Buffer datagram_;
};

// A whole datagram: the header, then `body`. Refuses a body whose length the header cannot carry.
std::expected<Buffer, KnxError> encode_frame(std::uint16_t service_type, Octets body);

// SEARCH_REQUEST: the endpoint where the answers are to go.
struct SearchRequest {
    Hpai discovery;

    std::expected<Buffer, KnxError> encode_frame() const;
};

// Connection Request Information of a tunnel on the link layer, the only connection we ask for.
struct TunnellingCri {
    static constexpr std::size_t kSize = 4;
    static constexpr std::uint8_t kTunnelConnection = 0x04;
    static constexpr std::uint8_t kLinkLayer = 0x02;

    static void encode(Buffer& buffer);
};

// CONNECT_REQUEST body: where the gateway sends control and data datagrams, and what we ask for.
struct ConnectRequest {
    Hpai control;
    Hpai data;

    std::expected<Buffer, KnxError> encode_frame() const;
};

// CONNECTIONSTATE_REQUEST and DISCONNECT_REQUEST bodies: a channel and our control endpoint.
struct ChannelRequest {
    std::uint8_t channel_id = 0;
    Hpai control;

    std::expected<Buffer, KnxError> encode_frame(std::uint16_t service_type) const;
};

// CONNECTIONSTATE_RESPONSE and DISCONNECT_RESPONSE bodies: a channel and a status.
struct ChannelStatus {
    static constexpr std::size_t kSize = 2;
    static constexpr std::uint8_t kNoError = 0x00;
    static constexpr std::uint8_t kConnectionId = 0x21;  // no such channel

    std::uint8_t channel_id = 0;
    std::uint8_t status = kNoError;

    static std::expected<Decoded<ChannelStatus>, KnxError> decode(Octets bytes);
    std::expected<Buffer, KnxError> encode_frame(std::uint16_t service_type) const;

    friend bool operator==(const ChannelStatus&, const ChannelStatus&) = default;
};

// CONNECT_RESPONSE body. Only an accepted connection (status kNoError) carries the data endpoint
// and the connection response data; a refusal is the channel and status alone.
struct ConnectResponse {
    std::uint8_t channel_id = 0;
    std::uint8_t status = ChannelStatus::kNoError;
    Hpai data;                             // accepted only
    IndividualAddress individual_address;  // accepted only: the address the gateway assigned

    // InvalidFrame with the reason "truncated connect response", "connect response has no data
    // endpoint" or "connect response has no tunnelling connection response data".
    static std::expected<ConnectResponse, KnxError> decode(Octets body);

    friend bool operator==(const ConnectResponse&, const ConnectResponse&) = default;
};

// TUNNELLING_REQUEST: the connection header, then the cEMI frame (encoded, or as octets already
// encoded).
std::expected<Buffer, KnxError> encode_tunnelling_request(const ConnectionHeader& connection,
                                                          const CemiFrame& frame);
std::expected<Buffer, KnxError> encode_tunnelling_request(const ConnectionHeader& connection,
                                                          Octets cemi);

// ROUTING_INDICATION: the cEMI frame alone.
std::expected<Buffer, KnxError> encode_routing_indication(const CemiFrame& frame);

// TUNNELLING_ACK: the connection header alone, its status the result. Fixed-size, so the receive
// path answers without allocating.
inline constexpr std::size_t kTunnellingAckSize = KnxNetIpHeader::kSize + ConnectionHeader::kSize;
std::array<std::uint8_t, kTunnellingAckSize> encode_tunnelling_ack(
    std::uint8_t channel_id, std::uint8_t sequence, std::uint8_t status = ChannelStatus::kNoError);

// What a tunnelling connection hears from its gateway, decoded as far as routing it takes. The
// services a tunnel does not take part in, and malformed ones, decode to nothing: a tunnel drops
// them unanswered.
struct TunnelMessage {
    enum class Kind : std::uint8_t {
        TunnellingRequest,        // channel, sequence; `cemi` the frame's octets, unchecked
        TunnellingAck,            // channel, sequence, status
        ConnectionStateResponse,  // channel, status
        DisconnectRequest,        // channel
        DisconnectResponse,       // channel, status
    };

    Kind kind = Kind::TunnellingRequest;
    std::uint8_t channel_id = 0;
    std::uint8_t sequence = 0;
    std::uint8_t status = ChannelStatus::kNoError;
    Octets cemi;

    static std::optional<TunnelMessage> decode(Octets datagram);
};

// Description Information Block of a search response: a two-octet header (the block's length,
// itself included, and its type), then the type's data.
struct Dib {
    static constexpr std::size_t kHeaderSize = 2;
    static constexpr std::uint8_t kDeviceInfo = 0x01;
    static constexpr std::uint8_t kSupportedServiceFamilies = 0x02;

    std::uint8_t type = 0;
    Octets octets;  // the whole block, its header included

    // InvalidFrame with the reason "truncated DIB header" or "invalid DIB length".
    static std::expected<Decoded<Dib>, KnxError> decode(Octets bytes);
};

// One supported service family of a gateway; identifiers are reported as numbers, uninterpreted.
struct ServiceFamily {
    std::uint8_t id = 0;
    std::uint8_t version = 0;

    friend bool operator==(const ServiceFamily&, const ServiceFamily&) = default;
};

// The families of a supported-service-families DIB, appended to `out` in wire order; InvalidFrame
// "invalid service family list" when the block does not hold whole pairs.
std::expected<void, KnxError> decode_service_families(const Dib& dib,
                                                      std::vector<ServiceFamily>& out);

// The device-information DIB: what a gateway says of itself.
struct DeviceInformation {
    static constexpr std::size_t kSize = 54;
    static constexpr std::size_t kFriendlyNameSize = 30;

    IndividualAddress individual_address;
    std::array<std::uint8_t, 6> serial{};
    std::array<std::uint8_t, 4> multicast{};  // all zero when the device names none
    std::array<std::uint8_t, 6> mac{};
    Octets friendly_name;  // ISO 8859-1, NUL-padded, borrowed from the input

    // InvalidFrame "invalid device information DIB length" unless the block is exactly kSize.
    static std::expected<DeviceInformation, KnxError> decode(const Dib& dib);
};

}  // namespace tavrel::core
