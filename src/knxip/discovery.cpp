#include "knxip/discovery.hpp"

#include <array>
#include <algorithm>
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

namespace {

constexpr std::uint8_t kDibSupportedServiceFamilies = 0x02;
constexpr std::size_t kDibHeaderSize = 2;
constexpr std::size_t kReceiveBufferSize = 1500;

}  // namespace

std::expected<core::Buffer, KnxIpError> encode_search_request(const Endpoint& local) {
    core::Hpai hpai;
    hpai.protocol = core::Hpai::kIpv4Udp;
    if (local.address().is_v4()) hpai.address = local.address().to_v4().to_bytes();
    hpai.port = local.port();

    core::Buffer datagram;
    const auto total = static_cast<std::uint16_t>(core::KnxNetIpHeader::kSize + core::Hpai::kSize);
    if (auto r = core::KnxNetIpHeader::encode(core::service::kSearchRequest, total, datagram); !r) {
        return std::unexpected(KnxIpError::core(r.error()));
    }
    if (auto r = hpai.encode(datagram); !r) return std::unexpected(KnxIpError::core(r.error()));
    return datagram;
}

std::expected<Gateway, KnxIpError> decode_search_response(core::Octets datagram,
                                                          const Endpoint& received_from) {
    auto header = core::KnxNetIpHeader::decode(datagram);
    if (!header) return std::unexpected(KnxIpError::core(header.error()));
    if (header->value.service_type != core::service::kSearchResponse) {
        return std::unexpected(KnxIpError::invalid_response("expected search response"));
    }
    auto hpai = core::Hpai::decode(header->rest);
    if (!hpai) return std::unexpected(KnxIpError::core(hpai.error()));

    Gateway gateway;
    gateway.control_endpoint =
        Endpoint(asio::ip::address_v4(hpai->value.address), hpai->value.port);
    gateway.received_from = received_from;

    core::Octets dibs = hpai->rest;
    while (!dibs.empty()) {
        if (dibs.size() == 1)
            return std::unexpected(KnxIpError::invalid_response("truncated DIB header"));
        const std::size_t length = dibs[0];
        const std::uint8_t type = dibs[1];
        if (length < kDibHeaderSize || length > dibs.size()) {
            return std::unexpected(KnxIpError::invalid_response("invalid DIB length"));
        }
        if (type == kDibSupportedServiceFamilies) {
            if (length % 2 != 0) {
                return std::unexpected(KnxIpError::invalid_response("invalid service family list"));
            }
            for (std::size_t at = kDibHeaderSize; at < length; at += 2) {
                gateway.service_families.push_back({dibs[at], dibs[at + 1]});
            }
        }
        dibs = dibs.subspan(length);
    }
    return gateway;
}

asio::awaitable<std::expected<std::vector<Gateway>, KnxIpError>> discover_gateways(
    Endpoint local_bind, Endpoint target, Clock::duration timeout) {
    auto transport = co_await UdpTransport::bind(local_bind);
    if (!transport) co_return std::unexpected(std::move(transport.error()));

    // Only the limited broadcast gets permission; any other target goes out as an ordinary
    // datagram, so a directed broadcast fails where the system insists on the permission.
    if (target.address().is_v4() && target.address().to_v4() == asio::ip::address_v4::broadcast()) {
        if (auto on = transport->set_broadcast(true); !on) co_return std::unexpected(on.error());
    }

    auto local = transport->local_addr();
    if (!local) co_return std::unexpected(std::move(local.error()));
    auto request = encode_search_request(*local);
    if (!request) co_return std::unexpected(std::move(request.error()));
    if (auto sent = co_await transport->send_to(*request, target); !sent) {
        co_return std::unexpected(std::move(sent.error()));
    }

    const Clock::time_point deadline = Clock::now() + timeout;
    std::vector<Gateway> gateways;
    std::array<std::uint8_t, kReceiveBufferSize> buffer{};
    while (gateways.size() < kMaxGateways) {
        if (Clock::now() >= deadline) break;
        auto received = co_await until(deadline, transport->recv_from(buffer));
        if (!received) break;
        if (!*received) co_return std::unexpected(std::move(received->error()));
        auto gateway = decode_search_response(
            std::span<const std::uint8_t>(buffer.data(), (*received)->length), (*received)->sender);
        if (!gateway) co_return std::unexpected(std::move(gateway.error()));
        gateways.push_back(std::move(*gateway));
    }
    co_return gateways;
}

}  // namespace tavrel::knxip

namespace tavrel::knxip {

namespace {

constexpr std::uint8_t kDibDeviceInfo = 0x01;
constexpr std::size_t kDeviceInfoSize = 54;
constexpr std::size_t kFriendlyNameSize = 30;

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

std::string hex16(std::uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", static_cast<unsigned>(value));
    return text;
}

void read_device_info(core::Octets dib, GatewayDescription& out) {
    out.individual_address = core::IndividualAddress::from_raw(
        static_cast<std::uint16_t>((dib[4] << 8) | dib[5]));
    std::copy(dib.begin() + 8, dib.begin() + 14, out.serial.begin());
    const asio::ip::address_v4 multicast({dib[14], dib[15], dib[16], dib[17]});
    if (!multicast.is_unspecified()) out.multicast = multicast;
    std::copy(dib.begin() + 18, dib.begin() + 24, out.mac.begin());
    out.name = latin1_to_utf8(dib.subspan(24, kFriendlyNameSize));
}

asio::awaitable<void> collect(asio::ip::udp::socket& socket, Clock::time_point deadline,
                              SearchOutcome& outcome, std::error_code& failure) {
    std::array<std::uint8_t, kReceiveBufferSize> buffer{};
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
        if (!gateway) {
            outcome.skipped.push_back({sender, std::move(gateway.error())});
            continue;
        }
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
    bool described = false;
    core::Octets dibs = hpai->rest;
    while (!dibs.empty()) {
        if (dibs.size() == 1) return std::unexpected(std::string("truncated DIB header"));
        const std::size_t length = dibs[0];
        const std::uint8_t type = dibs[1];
        if (length < kDibHeaderSize || length > dibs.size()) {
            return std::unexpected(std::string("invalid DIB length"));
        }
        const core::Octets dib = dibs.first(length);
        if (type == kDibDeviceInfo) {
            if (length != kDeviceInfoSize) {
                return std::unexpected(std::string("invalid device information DIB length"));
            }
            read_device_info(dib, gateway);
            described = true;
        } else if (type == kDibSupportedServiceFamilies) {
            if (length % 2 != 0) return std::unexpected(std::string("invalid service family list"));
            for (std::size_t at = kDibHeaderSize; at < length; at += 2) {
                gateway.service_families.push_back({dib[at], dib[at + 1]});
            }
        }
        dibs = dibs.subspan(length);
    }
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
    socket.bind(Endpoint(local_ip.value_or(asio::ip::address_v4::any()), 0), ec);
    if (ec) return std::unexpected(ec);
    const auto bound = socket.local_endpoint(ec);
    if (ec) return std::unexpected(ec);
    // The answer comes back to the address we announce: ours on the route towards the target.
    auto announced = local_ip;
    if (!announced) announced = source_address_towards(context, target);
    auto request = encode_search_request(
        Endpoint(announced.value_or(asio::ip::address_v4::any()), bound.port()));
    if (!request) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    socket.send_to(asio::buffer(*request), target, 0, ec);
    if (ec) return std::unexpected(ec);

    SearchOutcome outcome;
    std::error_code failure;
    asio::co_spawn(context, collect(socket, Clock::now() + timeout, outcome, failure),
                   asio::detached);
    context.run();
    if (failure) return std::unexpected(failure);
    return outcome;
}

}  // namespace tavrel::knxip
