/*
 * Wraps a UDP socket as the link the sessions use. `bind` opens and binds the socket and pairs it
 * with a fixed peer, `receive` awaits one datagram together with its sender, and `cancel` and
 * `close` end pending operations and the socket. Errors come back as values through the error_code
 * overloads.
 */
#include "knxip/udp_link.hpp"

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
    // Connecting a UDP socket sends nothing, but it makes the system choose a route and a local
    // address, which `local_endpoint` then reads; the probe socket closes when it goes out of
    // scope.
    probe.connect(remote, ec);
    if (ec) return std::nullopt;
    auto local = probe.local_endpoint(ec);
    // A non-IPv4 local address gives nullopt, just as a failure does.
    if (ec || !local.address().is_v4()) return std::nullopt;
    return local.address().to_v4();
}

std::expected<UdpLink, KnxIpError> UdpLink::bind(const asio::any_io_executor& executor,
                                                 const Endpoint& local, const Endpoint& peer) {
    asio::ip::udp::socket socket(executor);
    std::error_code ec;
    socket.open(local.protocol(), ec);
    if (ec) return std::unexpected(KnxIpError::io(ec));
    socket.bind(local, ec);
    if (ec) return std::unexpected(KnxIpError::io(ec));
    // The socket is only bound, not connected; the peer is handed to the UdpLink constructor.
    return UdpLink(std::move(socket), peer);
}

asio::awaitable<std::expected<UdpLink, KnxIpError>> UdpLink::bind(Endpoint local, Endpoint peer) {
    // Uses the executor of the coroutine that awaits it.
    co_return bind(co_await asio::this_coro::executor, local, peer);
}

std::expected<Endpoint, KnxIpError> UdpLink::local_addr() const {
    std::error_code ec;
    Endpoint bound = socket_.local_endpoint(ec);
    if (ec) return std::unexpected(KnxIpError::io(ec));
    return bound;
}

std::expected<void, KnxIpError> UdpLink::set_broadcast(bool on) {
    std::error_code ec;
    socket_.set_option(asio::socket_base::broadcast(on), ec);
    if (ec) return std::unexpected(KnxIpError::io(ec));
    return {};
}

std::error_code UdpLink::send_to(core::Octets frame, const Endpoint& to) {
    std::error_code ec;
    socket_.send_to(asio::buffer(frame.data(), frame.size()), to, 0, ec);
    return ec;
}

asio::awaitable<std::expected<Link::Inbound, std::error_code>> UdpLink::receive(
    std::span<std::uint8_t> buffer) {
    Endpoint sender;
    // `use_nothrow` delivers the error as a value; a receive that is cancelled ends with
    // operation_aborted.
    auto [ec, length] = co_await socket_.async_receive_from(
        asio::buffer(buffer.data(), buffer.size()), sender, use_nothrow);
    if (ec) co_return std::unexpected(ec);
    co_return Inbound{length, sender};
}

void UdpLink::cancel() {
    std::error_code ignored;
    // Cancel aborts pending asynchronous operations but leaves the socket open; `close` releases
    // it.
    socket_.cancel(ignored);
}

void UdpLink::close() {
    std::error_code ignored;
    socket_.close(ignored);
}

}  // namespace tavrel::knxip
