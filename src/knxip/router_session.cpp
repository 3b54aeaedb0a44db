/*
 * Runs one KNXnet/IP routing endpoint on a multicast group for blocking callers. `open` starts a
 * runtime and sets up both sockets in `bind`, and only then spawns `receive_loop` on the runtime.
 * The loop decodes each datagram from the group, keeps the L_Data.ind group telegrams this session
 * did not send, and pushes them into the monitor that `next` drains. `send` encodes and multicasts
 * on the calling thread under `send_mutex_`. `close` sets the atomic flags that the loop and
 * `send` check, cancels the receive on the runtime, shuts the runtime down and then closes both
 * sockets, while the counters feed `stats`.
 */
#include "knxip/router_session.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <array>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/post.hpp>

#include "core/knxnetip.hpp"
#include "knxip/link.hpp"
#include "knxip/routing.hpp"

namespace tavrel::knxip {

namespace {

using Udp = asio::ip::udp;

// Every IPv4 address of this host, for recognising our own looped-back datagrams.
std::vector<asio::ip::address_v4> host_addresses() {
    std::vector<asio::ip::address_v4> addresses;
    ifaddrs* list = nullptr;
    // When the interface list cannot be read the result is empty, and `is_own` then matches no
    // sender.
    if (getifaddrs(&list) != 0) return addresses;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        // Only AF_INET entries reach here, so the cast to sockaddr_in matches what the entry
        // holds; ntohl turns the network-order address into the host-order integer that address_v4
        // takes.
        const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        addresses.push_back(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
    }
    freeifaddrs(list);
    return addresses;
}

}  // namespace

RouterSession::RouterSession(std::unique_ptr<Runtime> runtime, const RouterSessionOptions& options)
    : runtime_(std::move(runtime)),
      options_(options),
      receiver_(runtime_->context()),
      sender_(runtime_->context()),
      group_(options.group, options.port),
      monitor_(options.monitor_capacity) {}

std::expected<std::unique_ptr<RouterSession>, SessionError> RouterSession::open(
    const RouterSessionOptions& options) {
    // The runtime's failure to start is reported as an Io SessionError before any socket exists.
    auto runtime = Runtime::start(1);
    if (!runtime) return std::unexpected(SessionError::io(runtime.error()));
    std::unique_ptr<RouterSession> session(new RouterSession(std::move(*runtime), options));
    // The receive loop is spawned only after every socket step has succeeded; on a failing step
    // `close` shuts the runtime down before the error is returned.
    if (auto bound = session->bind(); !bound) {
        session->close();
        return std::unexpected(bound.error());
    }
    asio::co_spawn(session->runtime_->context(), session->receive_loop(), asio::detached);
    return session;
}

RouterSession::~RouterSession() {
    close();
}

std::expected<void, SessionError> RouterSession::bind() {
    std::error_code ec;
    auto fail = [](std::error_code error) {
        return std::expected<void, SessionError>(std::unexpect, SessionError::io(error));
    };
    const auto interface = options_.local_ip.value_or(asio::ip::address_v4::any());

    receiver_.open(Udp::v4(), ec);
    if (ec) return fail(ec);
    receiver_.set_option(Udp::socket::reuse_address(true), ec);
    if (ec) return fail(ec);
    // Bound to the group, not to any address: a gateway sharing the port (knxd) gets its
    // unicast requests, which the system would otherwise hand to whichever socket bound last.
    receiver_.bind(Udp::endpoint(options_.group, options_.port), ec);
    if (ec) return fail(ec);
    receiver_.set_option(asio::ip::multicast::join_group(options_.group, interface), ec);
    if (ec) return fail(ec);

    sender_.open(Udp::v4(), ec);
    if (ec) return fail(ec);
    sender_.set_option(asio::ip::multicast::enable_loopback(options_.loopback), ec);
    if (ec) return fail(ec);
    if (options_.ttl) {
        sender_.set_option(asio::ip::multicast::hops(*options_.ttl), ec);
        if (ec) return fail(ec);
    }
    if (options_.local_ip) {
        sender_.set_option(asio::ip::multicast::outbound_interface(*options_.local_ip), ec);
        if (ec) return fail(ec);
    }
    // Port 0 lets the system pick an ephemeral port; that port, read back next, is what `is_own`
    // compares senders against.
    sender_.bind(Udp::endpoint(interface, 0), ec);
    if (ec) return fail(ec);
    own_port_ = sender_.local_endpoint(ec).port();
    if (ec) return fail(ec);
    // Taken once here, so an address the host gains later is not matched by `is_own`.
    own_addresses_ = host_addresses();
    return {};
}

bool RouterSession::is_own(const Udp::endpoint& sender) const {
    // A looped-back datagram of ours carries the sending socket's port and one of this host's
    // addresses; both must match, so another program on this host sending from a different port is
    // still heard.
    if (sender.port() != own_port_ || !sender.address().is_v4()) return false;
    const auto address = sender.address().to_v4();
    for (const auto& own : own_addresses_) {
        if (own == address) return true;
    }
    return false;
}

asio::awaitable<void> RouterSession::receive_loop() {
    std::array<std::uint8_t, kDatagramBuffer> buffer;
    while (!stopping_.load()) {
        Udp::endpoint sender;
        auto [ec, length] =
            co_await receiver_.async_receive_from(asio::buffer(buffer), sender, use_nothrow);
        // `close` sets `stopping_` before posting the cancel, so a receive that completes or is
        // aborted during shutdown ends the loop here instead of queueing anything.
        if (stopping_.load() || ec == asio::error::operation_aborted) co_return;
        // A failing interface is no reason to stop listening: it may come back.
        if (ec) {
            co_await sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (is_own(sender)) continue;
        auto decoded = decode_routing_packet(core::Octets(buffer.data(), length), sender);
        // Undecodable datagrams and other KNXnet/IP services are skipped silently; only L_Data.ind
        // frames become telegrams.
        if (!decoded || !decoded->has_value()) continue;
        const RouteEvent& heard = **decoded;
        if (heard.message_code != core::cemi::kLDataInd) continue;
        core::GroupTelegram telegram{heard.source, heard.destination, heard.apci, heard.payload};
        auto event = SessionEvent::telegram(telegram, wall_clock_now());
        // Counted before the consumer can see it, so the figures never lag what it took.
        received_.fetch_add(1);
        // On a full monitor the early increment is undone, so `received` counts only what was
        // queued; the drop is counted here and in the monitor, which reports it to the consumer.
        if (!monitor_.try_push(event)) {
            received_.fetch_sub(1);
            dropped_.fetch_add(1);
            monitor_.add_dropped(1);
        }
    }
}

std::expected<void, SessionError> RouterSession::send(core::GroupApci apci,
                                                      core::GroupAddress destination,
                                                      core::GroupPayload payload) {
    // Checked cheaply here and again under `send_mutex_`: `close` takes that mutex before closing
    // `sender_`, so a send that passes the second check completes before the socket is closed.
    if (closed_.load()) return std::unexpected(SessionError(SessionFault::Closed));
    auto frame =
        core::CemiFrame::group_value(apci, options_.source, destination, std::move(payload));
    if (!frame) return std::unexpected(SessionError(SessionFault::InvalidTelegram));
    // An indication, as every router and device on the group hears it.
    frame->message_code = core::cemi::kLDataInd;
    auto datagram = core::encode_routing_indication(*frame);
    if (!datagram) return std::unexpected(SessionError(SessionFault::InvalidTelegram));
    std::error_code ec;
    {
        std::lock_guard lock(send_mutex_);
        if (closed_.load()) return std::unexpected(SessionError(SessionFault::Closed));
        sender_.send_to(asio::buffer(*datagram), group_, 0, ec);
    }
    if (ec) {
        // `connected()` reports false from here until a later send succeeds.
        send_failing_.store(true);
        return std::unexpected(SessionError::io(ec));
    }
    send_failing_.store(false);
    sent_.fetch_add(1);
    return {};
}

std::optional<std::vector<SessionEvent>> RouterSession::next(std::size_t max,
                                                             Clock::duration timeout) {
    return monitor_.take(max, timeout);
}

void RouterSession::close() {
    std::lock_guard guard(close_mutex_);
    // `shut_down_` under `close_mutex_` makes a second or concurrent call return without repeating
    // the shutdown, including the destructor's call after an explicit close.
    if (shut_down_) return;
    shut_down_ = true;
    closed_.store(true);
    stopping_.store(true);
    monitor_.close();
    // Posted because `receiver_` is used only by the runtime thread; the aborted receive then sees
    // `stopping_` and the loop returns.
    asio::post(runtime_->context(), [this] {
        std::error_code ignored;
        receiver_.cancel(ignored);
    });
    runtime_->shutdown();
    // Waits for any send in progress before the sending socket is closed.
    std::lock_guard lock(send_mutex_);
    std::error_code ignored;
    sender_.close(ignored);
    // The runtime thread is gone, so its socket is ours to close.
    receiver_.close(ignored);
}

RouterStats RouterSession::stats() const {
    // Each counter is loaded separately, so the three figures may come from slightly different
    // moments.
    return RouterStats{sent_.load(), received_.load(), dropped_.load()};
}

}  // namespace tavrel::knxip
