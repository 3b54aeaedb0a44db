// Routing on a multicast group with a runtime thread of its own, for callers that block: `send`
// multicasts one ROUTING_INDICATION from the calling thread, the runtime thread hears the group
// and queues its group telegrams for `next`, `close` ends it.
//
// Threading contract:
// - The receiving socket and its loop belong to the one runtime thread; the sending socket is
//   used by callers only, one at a time (a mutex), never by the runtime.
// - `send`, `next`, `close` and the accessors may be called from any thread but the runtime's.
//   `close` wakes a waiting `next`, joins the runtime thread and is idempotent.
// - Routing cannot push back: a telegram that finds the monitor full is dropped and reported at
//   once as a ("dropped", n) event.
// - The receiving socket binds with address reuse, so it shares the port with knxd or another
//   router on the host. Our own datagrams are never queued, even when `loopback` lets the
//   host's other sockets hear them: they are recognised by the sending socket's address.
#pragma once

#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/address.hpp"
#include "core/cemi.hpp"
#include "knxip/runtime.hpp"
#include "knxip/session_error.hpp"
#include "knxip/session_monitor.hpp"

namespace tavrel::knxip {

struct RouterSessionOptions {
    asio::ip::address_v4 group = asio::ip::make_address_v4("224.0.23.12");
    std::uint16_t port = 3671;
    std::optional<asio::ip::address_v4> local_ip;  // the interface to join and send on
    core::IndividualAddress source;                // the source of what we send
    bool loopback = false;                         // whether this host's other sockets hear us
    std::optional<int> ttl;                        // absent: the system's default
    std::size_t monitor_capacity = 4096;
};

struct RouterStats {
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    std::uint64_t dropped = 0;
};

class RouterSession {
  public:
    static std::expected<std::unique_ptr<RouterSession>, SessionError> open(
        const RouterSessionOptions& options);

    RouterSession(const RouterSession&) = delete;
    RouterSession& operator=(const RouterSession&) = delete;
    ~RouterSession();  // close()

    // One datagram to the group, sent from the calling thread; Io on a send error.
    std::expected<void, SessionError> send(core::GroupApci apci, core::GroupAddress destination,
                                           core::GroupPayload payload);
    std::optional<std::vector<SessionEvent>> next(std::size_t max, Clock::duration timeout);
    void close();

    // Open, and the last send (if any) succeeded.
    bool connected() const { return !closed_.load() && !send_failing_.load(); }
    RouterStats stats() const;

  private:
    RouterSession(std::unique_ptr<Runtime> runtime, const RouterSessionOptions& options);

    std::expected<void, SessionError> bind();
    asio::awaitable<void> receive_loop();
    bool is_own(const asio::ip::udp::endpoint& sender) const;

    // Declared first so the io_context outlives the sockets.
    std::unique_ptr<Runtime> runtime_;
    const RouterSessionOptions options_;
    asio::ip::udp::socket receiver_;
    asio::ip::udp::socket sender_;
    asio::ip::udp::endpoint group_;
    std::uint16_t own_port_ = 0;
    std::vector<asio::ip::address_v4> own_addresses_;

    std::mutex send_mutex_;
    std::atomic<bool> closed_{false};
    std::atomic<bool> send_failing_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> sent_{0}, received_{0}, dropped_{0};
    std::mutex close_mutex_;
    bool shut_down_ = false;  // under close_mutex_
    SessionMonitor monitor_;
};

}  // namespace tavrel::knxip
