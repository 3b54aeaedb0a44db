/*
 * Turns the client's endpoints into HPAIs and wraps core's KNXnet/IP encoders so that their
 * failures come back as KnxIpError. Each encoder that takes endpoints first converts them with
 * hpai_of, so an IPv6 endpoint fails before core is asked for any octets. Core's result then goes
 * through framed. decode_connect_response checks the header's service type before decoding the
 * body, and it treats any status other than kNoError as a failure, so callers only ever see
 * accepted responses.
 */
#include "knxip/wire.hpp"

namespace tavrel::knxip {

using core::Buffer;
using core::Octets;

namespace {

// Disconnect and connection-state requests share this body: a channel id plus the control HPAI.
// They differ only in the service code handed to core's encoder.
std::expected<Buffer, KnxIpError> channel_request(std::uint16_t service, std::uint8_t channel_id,
                                                  const Endpoint& control) {
    auto hpai = hpai_of(control);
    if (!hpai) return std::unexpected(hpai.error());
    return framed(core::ChannelRequest{channel_id, *hpai}.encode_frame(service));
}

}  // namespace

std::expected<core::Hpai, KnxIpError> hpai_of(const Endpoint& endpoint) {
    // Checked before to_v4, which in asio throws for an address that is not IPv4.
    if (!endpoint.address().is_v4()) return std::unexpected(KnxIpError::unsupported_ipv6());
    core::Hpai hpai;
    hpai.protocol = core::Hpai::kIpv4Udp;
    hpai.address = endpoint.address().to_v4().to_bytes();
    hpai.port = endpoint.port();
    return hpai;
}

std::expected<Buffer, KnxIpError> framed(std::expected<Buffer, core::KnxError> datagram) {
    if (!datagram) {
        const core::KnxError& error = datagram.error();
        // Only the too-long refusal becomes an InvalidResponse. Every other core error passes
        // through unchanged as a Core error.
        if (error.kind == core::KnxError::Kind::InvalidFrame &&
            error.reason == core::kFrameTooLong) {
            return std::unexpected(KnxIpError::invalid_response(core::kFrameTooLong));
        }
        return std::unexpected(KnxIpError::core(error));
    }
    return std::move(*datagram);
}

std::expected<Buffer, KnxIpError> encode_connect_request(const Endpoint& control,
                                                         const Endpoint& data) {
    auto control_hpai = hpai_of(control);
    if (!control_hpai) return std::unexpected(control_hpai.error());
    auto data_hpai = hpai_of(data);
    if (!data_hpai) return std::unexpected(data_hpai.error());
    return framed(core::ConnectRequest{*control_hpai, *data_hpai}.encode_frame());
}

std::expected<core::ConnectResponse, KnxIpError> decode_connect_response(Octets datagram) {
    auto header = core::KnxNetIpHeader::decode(datagram);
    if (!header) return std::unexpected(KnxIpError::core(header.error()));
    // Without this check, a datagram of another service would be decoded as if its body were a
    // connect response.
    if (header->value.service_type != core::service::kConnectResponse) {
        return std::unexpected(KnxIpError::invalid_response("expected connect response"));
    }
    auto response = core::ConnectResponse::decode(header->rest);
    // Core's reasons are static texts, as an InvalidResponse needs.
    if (!response) return std::unexpected(KnxIpError::invalid_response(response.error().reason));
    // A well-formed response that reports any status other than kNoError still fails here.
    if (response->status != core::ChannelStatus::kNoError) {
        return std::unexpected(KnxIpError::invalid_response("connect response rejected"));
    }
    return *response;
}

std::expected<Buffer, KnxIpError> encode_tunnelling_request(std::uint8_t channel_id,
                                                            std::uint8_t sequence,
                                                            const core::CemiFrame& frame) {
    // The connection header is built from the channel id and sequence, with its third field always
    // 0.
    return framed(core::encode_tunnelling_request({channel_id, sequence, 0}, frame));
}

std::expected<Buffer, KnxIpError> encode_disconnect_request(std::uint8_t channel_id,
                                                            const Endpoint& control) {
    return channel_request(core::service::kDisconnectRequest, channel_id, control);
}

std::expected<Buffer, KnxIpError> encode_connection_state_request(std::uint8_t channel_id,
                                                                  const Endpoint& control) {
    return channel_request(core::service::kConnectionStateRequest, channel_id, control);
}

}  // namespace tavrel::knxip
