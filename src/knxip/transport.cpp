/*
 * Wraps an asio UDP socket in calls that return std::expected, turning every error_code into
 * KnxIpError::io. The send and receive coroutines use use_nothrow, so asio reports a failure as an
 * error_code in the result tuple instead of throwing. source_address_towards answers a routing
 * question with a throwaway socket and never sends on it.
 */
#include "knxip/transport.hpp"

#include <asio/buffer.hpp>
#include <asio/socket_base.hpp>
#include <asio/this_coro.hpp>

#include "knxip/runtime.hpp"

namespace tavrel::knxip {

std::optional<asio::ip::address_v4> source_address_towards(asio::io_context& context,
                                                           const Endpoint& remote) {
    asio::ip::udp::socket probe(context);
    std::error_code ec;
    probe.open(asio::ip::udp::v4(), ec);
    if (ec) return std::nullopt;
    // Connecting a UDP socket only fixes its default peer, which makes the system pick a route and
    // a source address; no packet leaves.
    probe.connect(remote, ec);
    if (ec) return std::nullopt;
    auto local = probe.local_endpoint(ec);
    // A v4 socket is expected to report a v4 address; anything else is treated the same as having
    // no route.
    if (ec || !local.address().is_v4()) return std::nullopt;
    return local.address().to_v4();
}

std::expected<UdpTransport, KnxIpError> UdpTransport::bind(const asio::any_io_executor& executor,
                                                           const Endpoint& local) {
    asio::ip::udp::socket socket(executor);
    std::error_code ec;
    socket.open(local.protocol(), ec);
    if (ec) return std::unexpected(KnxIpError::io(ec));
    socket.bind(local, ec);
    if (ec) return std::unexpected(KnxIpError::io(ec));
    // The open socket is moved into the transport; on an earlier failure the local socket is
    // closed as it leaves scope.
    return UdpTransport(std::move(socket));
}

asio::awaitable<std::expected<UdpTransport, KnxIpError>> UdpTransport::bind(Endpoint local) {
    // Fetches the calling coroutine's executor and hands over to the synchronous overload; nothing
    // else is awaited.
    co_return bind(co_await asio::this_coro::executor, local);
}

std::expected<Endpoint, KnxIpError> UdpTransport::local_addr() const {
    std::error_code ec;
    Endpoint bound = socket_.local_endpoint(ec);
    if (ec) return std::unexpected(KnxIpError::io(ec));
    return bound;
}

std::expected<void, KnxIpError> UdpTransport::set_broadcast(bool on) {
    std::error_code ec;
    socket_.set_option(asio::socket_base::broadcast(on), ec);
    if (ec) return std::unexpected(KnxIpError::io(ec));
    return {};
}

asio::awaitable<std::expected<void, KnxIpError>> UdpTransport::send_to(
    std::span<const std::uint8_t> octets, Endpoint target) {
    // Only the error decides the result; the number of octets sent is not checked.
    auto [ec, sent] = co_await socket_.async_send_to(asio::buffer(octets.data(), octets.size()),
                                                     target, use_nothrow);
    (void)sent;
    if (ec) co_return std::unexpected(KnxIpError::io(ec));
    co_return std::expected<void, KnxIpError>();
}

asio::awaitable<std::expected<Datagram, KnxIpError>> UdpTransport::recv_from(
    std::span<std::uint8_t> buffer) {
    Endpoint sender;
    // The sender's endpoint is filled in by the receive and returned with the length, so callers
    // can filter by source.
    auto [ec, length] = co_await socket_.async_receive_from(
        asio::buffer(buffer.data(), buffer.size()), sender, use_nothrow);
    if (ec) co_return std::unexpected(KnxIpError::io(ec));
    co_return Datagram{length, sender};
}

}  // namespace tavrel::knxip
