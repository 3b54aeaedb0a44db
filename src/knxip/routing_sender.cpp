/*
 * Builds KNXnet/IP routing indications and sends them to a multicast group over UDP.
 * bind_routing_send_socket sets loopback, TTL and outbound interface, binds, and makes the socket
 * non-blocking; RouteSender owns that socket, the group endpoint and a reference that keeps the
 * io_context alive. send_frame encodes a cEMI frame and awaits an asynchronous send. The
 * group-write methods first build a routed group write, then send it either asynchronously or at
 * once, with try_send_group_write reporting a full send buffer as an empty optional.
 */
#include "knxip/routing.hpp"

#include <asio/buffer.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/this_coro.hpp>
#include <utility>

#include "knxip/wire.hpp"

namespace tavrel::knxip {

namespace {

// The highest value the one-byte IP time-to-live field can hold.
constexpr std::uint32_t kMaxTtl = 255;

}  // namespace

// The cEMI frame is wrapped as a routing indication, and the result goes through framed, whose
// error is returned as is.
std::expected<core::Buffer, KnxIpError> encode_routing_packet(const core::CemiFrame& frame) {
    return framed(core::encode_routing_indication(frame));
}

std::expected<core::CemiFrame, KnxIpError> routed_group_write(core::IndividualAddress source,
                                                              core::GroupAddress destination,
                                                              core::GroupPayload payload) {
    auto frame = core::CemiFrame::group_value_write(source, destination, std::move(payload));
    if (!frame) return std::unexpected(KnxIpError::core(frame.error()));
    // Whatever message code group_value_write chose is replaced with kLDataInd, since a routing
    // indication carries an indication frame.
    frame->message_code = core::cemi::kLDataInd;
    return std::move(*frame);
}

std::expected<asio::ip::udp::socket, KnxIpError> bind_routing_send_socket(
    const asio::any_io_executor& executor, const RouteSenderSettings& settings) {
    asio::ip::udp::socket socket(executor);
    std::error_code ec;
    socket.open(asio::ip::udp::v4(), ec);
    if (ec) return std::unexpected(KnxIpError::io(ec));
    socket.set_option(asio::ip::multicast::enable_loopback(settings.loopback), ec);
    if (ec) return std::unexpected(KnxIpError::io(ec));
    // Refused here rather than handed on: the system reads the option as a signed int, so
    // 4294967295 would arrive as -1, which it takes to mean "the default" instead of refusing.
    if (settings.ttl > kMaxTtl) {
        return std::unexpected(KnxIpError::io(std::make_error_code(std::errc::invalid_argument)));
    }
    socket.set_option(asio::ip::multicast::hops(static_cast<int>(settings.ttl)), ec);
    if (ec) return std::unexpected(KnxIpError::io(ec));
    // Without an interface, the system picks the one multicast leaves from.
    if (settings.interface) {
        socket.set_option(asio::ip::multicast::outbound_interface(*settings.interface), ec);
        if (ec) return std::unexpected(KnxIpError::io(ec));
    }
    // The endpoint is bound only after the multicast options are set; a failure at any step
    // discards the socket.
    socket.bind(settings.bind, ec);
    if (ec) return std::unexpected(KnxIpError::io(ec));
    // Set once here so that concurrent sends never change the socket's mode as they start.
    socket.non_blocking(true, ec);
    if (ec) return std::unexpected(KnxIpError::io(ec));
    return socket;
}

RouteSender::RouteSender(std::shared_ptr<asio::io_context> context_keepalive,
                         std::unique_ptr<asio::ip::udp::socket> socket, Endpoint group)
    : context_keepalive_(std::move(context_keepalive)), socket_(std::move(socket)), group_(group) {}

asio::awaitable<std::expected<RouteSender, KnxIpError>> RouteSender::bind(
    RouteSenderSettings settings) {
    auto socket = bind_routing_send_socket(co_await asio::this_coro::executor, settings);
    if (!socket) co_return std::unexpected(std::move(socket.error()));
    co_return RouteSender(Runtime::current_context(),
                          std::make_unique<asio::ip::udp::socket>(std::move(*socket)),
                          settings.group);
}

std::expected<Endpoint, KnxIpError> RouteSender::local_addr() const {
    std::error_code ec;
    // When settings.bind names port 0, this reports the port the system chose.
    Endpoint bound = socket_->local_endpoint(ec);
    if (ec) return std::unexpected(KnxIpError::io(ec));
    return bound;
}

asio::awaitable<std::expected<std::size_t, KnxIpError>> RouteSender::send_frame(
    const core::CemiFrame& frame) const {
    auto datagram = encode_routing_packet(frame);
    if (!datagram) co_return std::unexpected(std::move(datagram.error()));
    // The datagram lives in this coroutine frame until the send completes, so the buffer stays
    // valid across the await.
    auto [ec, sent] = co_await socket_->async_send_to(asio::buffer(*datagram), group_, use_nothrow);
    if (ec) co_return std::unexpected(KnxIpError::io(ec));
    co_return sent;
}

asio::awaitable<std::expected<std::size_t, KnxIpError>> RouteSender::send_group_write(
    core::IndividualAddress source, core::GroupAddress destination,
    core::GroupPayload payload) const {
    auto frame = routed_group_write(source, destination, std::move(payload));
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    co_return co_await send_frame(*frame);
}

// An error means the frame could not be built or encoded or the send failed; an empty optional
// means the send buffer was full and nothing was sent; otherwise the count of bytes sent.
std::expected<std::optional<std::size_t>, KnxIpError> RouteSender::try_send_group_write(
    core::IndividualAddress source, core::GroupAddress destination,
    core::GroupPayload payload) const {
    auto frame = routed_group_write(source, destination, std::move(payload));
    if (!frame) return std::unexpected(std::move(frame.error()));
    auto datagram = encode_routing_packet(*frame);
    if (!datagram) return std::unexpected(std::move(datagram.error()));
    // The socket is non-blocking (see bind_routing_send_socket), so this never waits.
    std::error_code ec;
    const std::size_t sent = socket_->send_to(asio::buffer(*datagram), group_, 0, ec);
    // Both codes are checked because platforms may report a full buffer with either value.
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        return std::optional<std::size_t>();
    }
    if (ec) return std::unexpected(KnxIpError::io(ec));
    return std::optional<std::size_t>(sent);
}

}  // namespace tavrel::knxip
