// One tunnelling connection with a runtime thread of its own, for callers that block: the
// connection is made by `open`, group telegrams go out through `send`, what the gateway tunnels to
// us is taken with `next`, and `close` ends it. When the connection is lost (the gateway's
// DISCONNECT_REQUEST, a heartbeat unanswered three times or answered with an error status, a
// TUNNELLING_REQUEST unacknowledged after its repeat, a socket error), the session reports it
// once, as its monitor's last event, and is finished: reconnecting means opening a new session.
//
// Threading contract:
// - Everything that touches the socket, the sequence counters and the timers runs on the one
//   runtime thread, so none of it is locked. Callers reach it by posting work there.
// - `send`, `next`, `close` and the accessors may be called from any thread but the runtime's,
//   concurrently. Sends are serialised (the tunnel has a window of one frame); `close` wakes a
//   waiting `send` and `next`, joins the runtime thread, and is idempotent.
// - The monitor holds at most `monitor_capacity` telegrams. When it is full, the acknowledgement
//   of the next TUNNELLING_REQUEST is withheld (the gateway repeats it) until the consumer makes
//   room or half the ack timeout has passed; then it is acknowledged and, still without room,
//   counted as dropped. The gateway never waits long enough to give the tunnel up.
#pragma once

#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/address.hpp"
#include "core/cemi.hpp"
#include "core/knxnetip.hpp"
#include "knxip/link.hpp"
#include "knxip/runtime.hpp"
#include "knxip/session_error.hpp"
#include "knxip/session_monitor.hpp"

namespace tavrel::knxip {

struct TunnelSessionOptions {
    asio::ip::address_v4 gateway;
    std::uint16_t port = 3671;
    std::optional<asio::ip::address_v4>
        local_ip;  // absent: the system's choice towards the gateway
    // Announce 0.0.0.0:0 so the gateway answers where our datagrams come from (NAT, containers).
    bool route_back = false;
    Clock::duration connect_timeout = std::chrono::seconds(5);
    Clock::duration ack_timeout = std::chrono::seconds(1);
    // A CONNECTIONSTATE_REQUEST this often, its answer awaited min(heartbeat, 10 s). Zero: none.
    Clock::duration heartbeat = std::chrono::seconds(60);
    std::size_t monitor_capacity = 4096;
};

struct TunnelStats {
    std::uint64_t sent = 0;      // TUNNELLING_REQUESTs the gateway acknowledged
    std::uint64_t received = 0;  // telegrams queued for the consumer
    std::uint64_t repeats = 0;   // requests the gateway repeated, acknowledged again, not queued
    std::uint64_t dropped = 0;   // telegrams acknowledged without room in the monitor
    std::uint64_t withheld = 0;  // acknowledgements held back for want of room
};

class TunnelSession {
  public:
    // Connects within `connect_timeout`, or says why not.
    static std::expected<std::unique_ptr<TunnelSession>, SessionError> open(
        const TunnelSessionOptions& options);

    TunnelSession(const TunnelSession&) = delete;
    TunnelSession& operator=(const TunnelSession&) = delete;
    ~TunnelSession();  // close()

    // Sends one group telegram and returns once the gateway acknowledged it. `timeout` bounds the
    // wait for an earlier send to finish; the exchange itself is bounded by the ack timeout and
    // its one repeat.
    std::expected<void, SessionError> send(core::GroupApci apci, core::GroupAddress destination,
                                           core::GroupPayload payload, Clock::duration timeout);

    // See SessionMonitor::take.
    std::optional<std::vector<SessionEvent>> next(std::size_t max, Clock::duration timeout);

    void close();

    bool connected() const { return connected_.load(); }
    std::uint8_t channel() const { return channel_; }
    core::IndividualAddress individual_address() const { return individual_address_; }
    TunnelStats stats() const;

  private:
    struct SendOutcome;
    using Result = std::expected<void, SessionError>;

    TunnelSession(std::unique_ptr<Runtime> runtime, const TunnelSessionOptions& options);

    // Runtime thread.
    asio::awaitable<Result> connect();
    asio::awaitable<void> receive_loop();
    asio::awaitable<void> heartbeat_loop();
    asio::awaitable<void> transmit(core::Buffer cemi, std::shared_ptr<SendOutcome> outcome);
    asio::awaitable<void> disconnect_exchange();
    void handle(core::Octets datagram, const asio::ip::udp::endpoint& sender);
    void on_tunnelling_request(std::uint8_t sequence, core::Octets cemi);
    void accept_request(std::uint8_t sequence);
    void release_withheld(bool deadline_passed);
    void send_ack(std::uint8_t sequence);
    void send_disconnect_request();
    void send_disconnect_response(std::uint8_t channel, std::uint8_t status,
                                  const asio::ip::udp::endpoint& to);
    void lose(SessionError error);

    // Declared first so the io_context outlives the link and timers.
    std::unique_ptr<Runtime> runtime_;
    const TunnelSessionOptions options_;
    std::unique_ptr<Link> link_;  // made by the connect, on the runtime thread
    asio::ip::udp::endpoint server_;
    asio::ip::udp::endpoint announced_;  // our control and data HPAI
    std::uint8_t channel_ = 0;
    core::IndividualAddress individual_address_;

    // Runtime thread only.
    std::uint8_t next_send_sequence_ = 0;
    std::uint8_t next_receive_sequence_ = 0;
    bool received_any_ = false;
    std::optional<std::uint8_t> awaiting_ack_;
    bool acknowledged_ = false;
    asio::steady_timer ack_timer_;
    std::optional<std::uint8_t> state_answer_;
    asio::steady_timer state_timer_;
    asio::steady_timer heartbeat_pause_;
    bool disconnect_answered_ = false;
    asio::steady_timer disconnect_timer_;
    struct Withheld {
        std::uint8_t sequence;
        SessionEvent telegram;
    };
    std::optional<Withheld> withheld_;
    asio::steady_timer withhold_timer_;
    bool ended_ = false;  // lost, or closing: the loops stop

    // Shared.
    std::atomic<bool> connected_{false};
    std::atomic<std::uint64_t> sent_{0}, received_{0}, repeats_{0}, dropped_{0}, withheld_count_{0};
    std::mutex state_mutex_;
    std::condition_variable state_changed_;
    bool sending_ = false;              // under state_mutex_: a request is in flight
    bool closed_ = false;               // under state_mutex_
    std::optional<SessionError> lost_;  // under state_mutex_
    std::mutex close_mutex_;
    bool shut_down_ = false;  // under close_mutex_
    SessionMonitor monitor_;
};

}  // namespace tavrel::knxip
