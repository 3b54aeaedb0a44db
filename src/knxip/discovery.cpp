/*
 * Finds KNXnet/IP gateways by sending one search request and decoding the answers that arrive
 * before one deadline, in two ways that share encode_search_request, a kDatagramBuffer receive
 * buffer, `until` and the kMaxGateways cap. discover_gateways is a coroutine on a UdpLink that
 * turns each answer into a Gateway and gives up on the first bad datagram or receive error.
 * search_gateways blocks on a private io_context and runs collect, which records unusable
 * datagrams as skips and keeps the first answer per control endpoint.
 */
#include "knxip/discovery.hpp"

#include <algorithm>
#include <array>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/socket_base.hpp>
#include <cstdio>
#include <span>
#include <utility>

namespace tavrel::knxip {

// The HPAI is where the gateway answers, so it names the caller's own receiving address and port;
// for a non-IPv4 address only the port is copied.
std::expected<core::Buffer, KnxIpError> encode_search_request(const Endpoint& local) {
    core::Hpai hpai;
    hpai.protocol = core::Hpai::kIpv4Udp;
    if (local.address().is_v4()) hpai.address = local.address().to_v4().to_bytes();
    hpai.port = local.port();
    auto datagram = core::SearchRequest{hpai}.encode_frame();
    if (!datagram) return std::unexpected(KnxIpError::core(datagram.error()));
    return std::move(*datagram);
}

std::expected<Gateway, KnxIpError> decode_search_response(core::Octets datagram,
                                                          const Endpoint& received_from) {
    auto header = core::KnxNetIpHeader::decode(datagram);
    if (!header) return std::unexpected(KnxIpError::core(header.error()));
    // Header decoding accepts any service, so the search-response type is checked here and
    // anything else is refused.
    if (header->value.service_type != core::service::kSearchResponse) {
        return std::unexpected(KnxIpError::invalid_response("expected search response"));
    }
    auto hpai = core::Hpai::decode(header->rest);
    if (!hpai) return std::unexpected(KnxIpError::core(hpai.error()));

    Gateway gateway;
    gateway.control_endpoint =
        Endpoint(asio::ip::address_v4(hpai->value.address), hpai->value.port);
    gateway.received_from = received_from;

    // Core's reasons are static texts, as an InvalidResponse needs.
    auto refused = [](const core::KnxError& error) {
        return std::unexpected(KnxIpError::invalid_response(error.reason));
    };
    // Each Dib::decode returns the DIB and the octets after it, so the loop ends when the last DIB
    // uses up the datagram. DIBs other than service families are passed over, and a malformed one
    // refuses the whole response.
    for (core::Octets dibs = hpai->rest; !dibs.empty();) {
        auto dib = core::Dib::decode(dibs);
        if (!dib) return refused(dib.error());
        if (dib->value.type == core::Dib::kSupportedServiceFamilies) {
            auto read = core::decode_service_families(dib->value, gateway.service_families);
            if (!read) return refused(read.error());
        }
        dibs = dib->rest;
    }
    return gateway;
}

asio::awaitable<std::expected<std::vector<Gateway>, KnxIpError>> discover_gateways(
    Endpoint local_bind, Endpoint target, Clock::duration timeout) {
    auto link = co_await UdpLink::bind(local_bind, target);
    if (!link) co_return std::unexpected(std::move(link.error()));

    // Only the limited broadcast gets permission; any other target goes out as an ordinary
    // datagram, so a directed broadcast fails where the system insists on the permission.
    if (target.address().is_v4() && target.address().to_v4() == asio::ip::address_v4::broadcast()) {
        if (auto on = link->set_broadcast(true); !on) co_return std::unexpected(on.error());
    }

    // The link's actual address goes into the request, including the port the system chose when
    // local_bind asked for 0.
    auto local = link->local_addr();
    if (!local) co_return std::unexpected(std::move(local.error()));
    auto request = encode_search_request(*local);
    if (!request) co_return std::unexpected(std::move(request.error()));
    if (auto failed = link->send(*request)) co_return std::unexpected(KnxIpError::io(failed));

    // One deadline covers the whole search, so a steady stream of answers cannot stretch it past
    // `timeout`.
    const Clock::time_point deadline = Clock::now() + timeout;
    std::vector<Gateway> gateways;
    std::array<std::uint8_t, kDatagramBuffer> buffer{};
    while (gateways.size() < kMaxGateways) {
        if (Clock::now() >= deadline) break;
        // An empty result from `until` means the deadline came first, which is a normal end; a
        // present one holds the receive's own outcome, whose error fails the search.
        auto received = co_await until(deadline, link->receive(buffer));
        if (!received) break;
        if (!*received) co_return std::unexpected(KnxIpError::io(received->error()));
        auto gateway = decode_search_response(
            std::span<const std::uint8_t>(buffer.data(), (*received)->length), (*received)->sender);
        // Any undecodable datagram, whatever its sender, ends the search and drops the gateways
        // gathered so far.
        if (!gateway) co_return std::unexpected(std::move(gateway.error()));
        gateways.push_back(std::move(*gateway));
    }
    co_return gateways;
}

}  // namespace tavrel::knxip

namespace tavrel::knxip {

namespace {

// Stops at the first NUL. Octets below 0x80 pass through and others become two octets, e.g. 0xE9
// gives 0xC0|3 = 0xC3 then 0x80|0x29 = 0xA9.
std::string latin1_to_utf8(core::Octets text) {
    std::string out;
    for (std::uint8_t c : text) {
        if (c == 0) break;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Eight chars hold "0x", four hex digits and the NUL; e.g. 26 gives "0x001a".
std::string hex16(std::uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", static_cast<unsigned>(value));
    return text;
}

void describe(const core::DeviceInformation& info, GatewayDescription& out) {
    out.individual_address = info.individual_address;
    out.serial = info.serial;
    const asio::ip::address_v4 multicast(info.multicast);
    // An unspecified address leaves `multicast` empty.
    if (!multicast.is_unspecified()) out.multicast = multicast;
    out.mac = info.mac;
    out.name = latin1_to_utf8(info.friendly_name);
}

// Writes into the caller's outcome and failure in place. failure is set only by a receive error,
// which ends the loop just as the deadline does. Skips and repeats do not count toward
// kMaxGateways.
asio::awaitable<void> collect(asio::ip::udp::socket& socket, Clock::time_point deadline,
                              SearchOutcome& outcome, std::error_code& failure) {
    std::array<std::uint8_t, kDatagramBuffer> buffer{};
    while (outcome.gateways.size() < kMaxGateways && Clock::now() < deadline) {
        Endpoint sender;
        auto received = co_await until(
            deadline, socket.async_receive_from(asio::buffer(buffer), sender, use_nothrow));
        if (!received) co_return;
        auto [ec, length] = *received;
        if (ec) {
            failure = ec;
            co_return;
        }
        auto gateway = decode_gateway_description(core::Octets(buffer.data(), length));
        // An unusable datagram is noted with its sender and reason, and the wait goes on.
        if (!gateway) {
            outcome.skipped.push_back({sender, std::move(gateway.error())});
            continue;
        }
        // A repeated control endpoint is dropped, neither kept nor skipped, so the first
        // description wins.
        bool known = false;
        for (const auto& seen : outcome.gateways) {
            known = known || seen.control_endpoint == gateway->control_endpoint;
        }
        if (!known) outcome.gateways.push_back(std::move(*gateway));
    }
}

}  // namespace

std::expected<GatewayDescription, std::string> decode_gateway_description(core::Octets datagram) {
    auto header = core::KnxNetIpHeader::decode(datagram);
    if (!header) return std::unexpected("not a KNXnet/IP datagram: " + header.error().display());
    if (header->value.service_type != core::service::kSearchResponse) {
        return std::unexpected("not a search response (service " +
                               hex16(header->value.service_type) + ")");
    }
    auto hpai = core::Hpai::decode(header->rest);
    if (!hpai) return std::unexpected("no control endpoint: " + hpai.error().display());

    GatewayDescription gateway;
    gateway.control_endpoint =
        Endpoint(asio::ip::address_v4(hpai->value.address), hpai->value.port);
    auto refused = [](const core::KnxError& error) {
        return std::unexpected(std::string(error.reason));
    };
    bool described = false;
    for (core::Octets dibs = hpai->rest; !dibs.empty();) {
        auto dib = core::Dib::decode(dibs);
        if (!dib) return refused(dib.error());
        if (dib->value.type == core::Dib::kDeviceInfo) {
            auto info = core::DeviceInformation::decode(dib->value);
            if (!info) return refused(info.error());
            describe(*info, gateway);
            described = true;
        } else if (dib->value.type == core::Dib::kSupportedServiceFamilies) {
            auto read = core::decode_service_families(dib->value, gateway.service_families);
            if (!read) return refused(read.error());
        }
        dibs = dib->rest;
    }
    // The device-information DIB is required; service families alone do not make a usable answer.
    if (!described) return std::unexpected(std::string("no device information DIB"));
    return gateway;
}

std::expected<SearchOutcome, std::error_code> search_gateways(
    std::optional<asio::ip::address_v4> local_ip, Endpoint target, Clock::duration timeout) {
    asio::io_context context;
    asio::ip::udp::socket socket(context);
    std::error_code ec;
    socket.open(asio::ip::udp::v4(), ec);
    if (ec) return std::unexpected(ec);
    const bool multicast = target.address().is_multicast();
    if (multicast && local_ip) {
        socket.set_option(asio::ip::multicast::outbound_interface(*local_ip), ec);
        if (ec) return std::unexpected(ec);
    }
    if (target.address().is_v4() && target.address().to_v4() == asio::ip::address_v4::broadcast()) {
        socket.set_option(asio::socket_base::broadcast(true), ec);
        if (ec) return std::unexpected(ec);
    }
    // Port 0 lets the system pick the port, which is read back through local_endpoint for the
    // request's HPAI.
    socket.bind(Endpoint(local_ip.value_or(asio::ip::address_v4::any()), 0), ec);
    if (ec) return std::unexpected(ec);
    const auto bound = socket.local_endpoint(ec);
    if (ec) return std::unexpected(ec);
    // The answer comes back to the address we announce: ours on the route towards the target.
    auto announced = local_ip;
    if (!announced) announced = source_address_towards(context, target);
    // Whatever address is announced is paired with the bound port; an empty one becomes the
    // any-address.
    auto request = encode_search_request(
        Endpoint(announced.value_or(asio::ip::address_v4::any()), bound.port()));
    // Encoding failures have no error_code of their own, so they are reported as invalid_argument.
    if (!request) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    socket.send_to(asio::buffer(*request), target, 0, ec);
    if (ec) return std::unexpected(ec);

    SearchOutcome outcome;
    std::error_code failure;
    // collect holds references to socket, outcome and failure, which stay alive because run
    // returns only when no work is left.
    asio::co_spawn(context, collect(socket, Clock::now() + timeout, outcome, failure),
                   asio::detached);
    context.run();
    if (failure) return std::unexpected(failure);
    return outcome;
}

}  // namespace tavrel::knxip
