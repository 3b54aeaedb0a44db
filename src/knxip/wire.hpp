// The tunnel's and the router's datagrams in the client's own terms: endpoints become HPAIs and
// core's refusals become KnxIpErrors, in the words these paths have always used. The octets
// themselves are core's (core/knxnetip.hpp).
#pragma once

#include <cstdint>
#include <expected>

#include "core/bytes.hpp"
#include "core/cemi.hpp"
#include "core/knxnetip.hpp"
#include "knxip/error.hpp"
#include "knxip/link.hpp"

namespace tavrel::knxip {

// UnsupportedIpv6 for an IPv6 endpoint: the HPAI holds only IPv4.
std::expected<core::Hpai, KnxIpError> hpai_of(const Endpoint& endpoint);

// A datagram core built, or its refusal: a body too long for the header as an InvalidResponse,
// anything else (a frame that cannot be encoded) as Core.
std::expected<core::Buffer, KnxIpError> framed(
    std::expected<core::Buffer, core::KnxError> datagram);

std::expected<core::Buffer, KnxIpError> encode_connect_request(const Endpoint& control,
                                                               const Endpoint& data);
// An accepted CONNECT_RESPONSE (a refusal is an InvalidResponse "connect response rejected").
std::expected<core::ConnectResponse, KnxIpError> decode_connect_response(core::Octets datagram);
std::expected<core::Buffer, KnxIpError> encode_tunnelling_request(std::uint8_t channel_id,
                                                                  std::uint8_t sequence,
                                                                  const core::CemiFrame& frame);
std::expected<core::Buffer, KnxIpError> encode_disconnect_request(std::uint8_t channel_id,
                                                                  const Endpoint& control);
std::expected<core::Buffer, KnxIpError> encode_connection_state_request(std::uint8_t channel_id,
                                                                        const Endpoint& control);

}  // namespace tavrel::knxip
