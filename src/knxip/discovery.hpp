// Gateway discovery: one SEARCH_REQUEST, then every SEARCH_RESPONSE that arrives before a deadline.
// Nothing is filtered or de-duplicated; any datagram that is not a well-formed search response
// fails the whole search, so a confused network is reported instead of half-trusted.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/address.hpp"
#include "core/knxnetip.hpp"
#include "knxip/error.hpp"
#include "knxip/runtime.hpp"
#include "knxip/udp_link.hpp"

namespace tavrel::knxip {

using core::ServiceFamily;

struct Gateway {
    Endpoint control_endpoint;  // from the response's HPAI; its host protocol is not kept
    Endpoint received_from;     // the UDP sender of the response
    std::vector<ServiceFamily> service_families;  // every family DIB entry, in wire order

    friend bool operator==(const Gateway&, const Gateway&) = default;
};

// A search ends early once this many answers are collected.
inline constexpr std::size_t kMaxGateways = 256;

// SEARCH_REQUEST whose HPAI names `local`; an IPv6 local address is carried as 0.0.0.0 with the
// local port, since the HPAI holds only IPv4.
std::expected<core::Buffer, KnxIpError> encode_search_request(const Endpoint& local);

std::expected<Gateway, KnxIpError> decode_search_response(core::Octets datagram,
                                                          const Endpoint& received_from);

// Binds `local_bind`, sends one request to `target` (broadcast permission only for
// 255.255.255.255) and collects answers until `timeout` has passed or kMaxGateways arrived.
asio::awaitable<std::expected<std::vector<Gateway>, KnxIpError>> discover_gateways(
    Endpoint local_bind, Endpoint target, Clock::duration timeout);

}  // namespace tavrel::knxip

namespace tavrel::knxip {

// A gateway as its search response describes it: the control endpoint and the device-information
// and service-family DIBs.
struct GatewayDescription {
    Endpoint control_endpoint;
    std::string name;  // UTF-8; the device sends ISO 8859-1, NUL-padded
    core::IndividualAddress individual_address;
    std::array<std::uint8_t, 6> mac{};
    std::array<std::uint8_t, 6> serial{};
    std::optional<asio::ip::address_v4> multicast;  // absent when the device names none
    std::vector<ServiceFamily> service_families;

    friend bool operator==(const GatewayDescription&, const GatewayDescription&) = default;
};

struct SearchSkip {
    Endpoint sender;
    std::string reason;
};

struct SearchOutcome {
    std::vector<GatewayDescription> gateways;  // one per control endpoint, first answer kept
    std::vector<SearchSkip> skipped;           // every datagram that was not a usable answer
};

// The gateway a SEARCH_RESPONSE describes, or why it is not one.
std::expected<GatewayDescription, std::string> decode_gateway_description(core::Octets datagram);

// One SEARCH_REQUEST to `target` (a unicast host, or a multicast group sent on `local_ip`'s
// interface), then every answer until `timeout`. Foreign and malformed datagrams are skipped with
// their reason, never fatal; only a socket failure is. Blocks the calling thread, which runs the
// exchange itself.
std::expected<SearchOutcome, std::error_code> search_gateways(
    std::optional<asio::ip::address_v4> local_ip, Endpoint target, Clock::duration timeout);

}  // namespace tavrel::knxip
