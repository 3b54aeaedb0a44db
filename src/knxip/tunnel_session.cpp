/*
 * Runs one KNXnet/IP tunnelling connection on a single runtime thread, while blocking callers
 * reach it from outside. `open` connects on that thread and then spawns two loops: a receive loop
 * that dispatches each gateway datagram through `handle`, and a heartbeat loop of connection-state
 * requests. `send` hands a frame to `transmit` on the runtime and waits on `state_changed_` under
 * `state_mutex_` for its outcome. Inbound telegrams go into the monitor, and their acknowledgement
 * is withheld while it is full. `lose` and `disconnect_exchange` set `ended_` and cancel the
 * timers and socket so the coroutines stop, and `lose` reports only once, guarded by `connected_`.
 */
#include "knxip/tunnel_session.hpp"

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "core/knxnetip.hpp"
#include "knxip/udp_link.hpp"
#include "knxip/wire.hpp"

namespace tavrel::knxip {

namespace {

using Udp = asio::ip::udp;
// A gateway waits one second for our acknowledgement and repeats once; withholding ours longer
// than half that would let a slow consumer cost the tunnel.
constexpr Clock::duration kMostWithheld = std::chrono::milliseconds(500);
// Caps the wait for a connection-state answer: with a 60 s heartbeat the wait is min(60 s, 10 s) =
// 10 s, and with a 4 s heartbeat it is 4 s.
constexpr Clock::duration kMostStateWait = std::chrono::seconds(10);
// A missed answer is asked for again at once, without the heartbeat pause, and the third miss in a
// row ends the session.
constexpr unsigned kHeartbeatAttempts = 3;

Clock::duration state_wait(Clock::duration heartbeat) {
    return std::min(heartbeat, kMostStateWait);
}

}  // namespace

// Held through a shared_ptr, so a sender that returns early because of `closed_` leaves the object
// alive for the `transmit` coroutine that still writes it.
struct TunnelSession::SendOutcome {
    std::optional<Result> result;  // under the session's state_mutex_
};

TunnelSession::TunnelSession(std::unique_ptr<Runtime> runtime, const TunnelSessionOptions& options)
    : runtime_(std::move(runtime)),
      options_(options),
      server_(options.gateway, options.port),
      ack_timer_(runtime_->context()),
      state_timer_(runtime_->context()),
      heartbeat_pause_(runtime_->context()),
      disconnect_timer_(runtime_->context()),
      withhold_timer_(runtime_->context()),
      monitor_(options.monitor_capacity) {
    // Whatever thread runs the room hook, posting moves `release_withheld` onto the runtime
    // thread, where `withheld_` and the sequence counters live.
    monitor_.set_room_hook(
        [this] { asio::post(runtime_->context(), [this] { release_withheld(false); }); });
}

std::expected<std::unique_ptr<TunnelSession>, SessionError> TunnelSession::open(
    const TunnelSessionOptions& options) {
    auto runtime = Runtime::start(1);
    if (!runtime) return std::unexpected(SessionError::io(runtime.error()));
    std::unique_ptr<TunnelSession> session(new TunnelSession(std::move(*runtime), options));
    // `block_on` runs `connect` on the runtime thread and waits here, so the loops start only
    // after `link_`, `channel_` and `announced_` are set.
    auto connected = session->runtime_->block_on(session->connect());
    if (!connected) return std::unexpected(connected.error());
    // Set before the loops start, because `lose` does nothing while `connected_` is false.
    session->connected_.store(true);
    asio::co_spawn(session->runtime_->context(), session->receive_loop(), asio::detached);
    asio::co_spawn(session->runtime_->context(), session->heartbeat_loop(), asio::detached);
    return session;
}

TunnelSession::~TunnelSession() {
    close();
}

asio::awaitable<TunnelSession::Result> TunnelSession::connect() {
    // Port 0 lets the system pick the local port; the address is the configured one, or any.
    auto udp = UdpLink::bind(
        runtime_->executor(),
        Udp::endpoint(options_.local_ip.value_or(asio::ip::address_v4::any()), 0), server_);
    if (!udp) co_return std::unexpected(SessionError::io(udp.error().io_error()));
    auto bound = udp->local_addr();
    if (!bound) co_return std::unexpected(SessionError::io(bound.error().io_error()));
    link_ = std::make_unique<UdpLink>(std::move(*udp));
    if (options_.route_back) {
        announced_ = Udp::endpoint(asio::ip::address_v4::any(), 0);
    } else {
        auto address = options_.local_ip;
        if (!address) address = source_address_towards(runtime_->context(), server_);
        announced_ = Udp::endpoint(address.value_or(asio::ip::address_v4::any()), bound->port());
    }

    // The same endpoint serves as both control and data HPAI.
    auto request = encode_connect_request(announced_, announced_);
    if (!request) co_return std::unexpected(SessionError(SessionFault::InvalidResponse));
    if (auto failed = link_->send(*request)) co_return std::unexpected(SessionError::io(failed));

    // One deadline covers the whole exchange, so skipped datagrams do not extend it.
    const auto deadline = deadline_after(options_.connect_timeout);
    std::array<std::uint8_t, kDatagramBuffer> buffer;
    for (;;) {
        auto received = co_await until(deadline, link_->receive(buffer));
        // An empty outer result means the deadline passed, and an inner error comes from the
        // socket.
        if (!received) co_return std::unexpected(SessionError(SessionFault::Timeout));
        if (!*received) co_return std::unexpected(SessionError::io(received->error()));
        // Datagrams from other addresses and other service types are skipped, but a connect
        // response that fails to decode ends the attempt.
        if ((*received)->sender.address() != server_.address()) continue;
        auto header =
            core::KnxNetIpHeader::decode(core::Octets(buffer.data(), (*received)->length));
        if (!header || header->value.service_type != core::service::kConnectResponse) continue;
        auto response = core::ConnectResponse::decode(header->rest);
        if (!response) co_return std::unexpected(SessionError(SessionFault::InvalidResponse));
        if (response->status != core::ChannelStatus::kNoError) {
            co_return std::unexpected(SessionError::connect_refused(response->status));
        }
        channel_ = response->channel_id;
        individual_address_ = response->individual_address;
        co_return Result();
    }
}

// Sent to the sender's endpoint rather than `server_`, since the gateway's data endpoint may be on
// another port.
void TunnelSession::send_disconnect_response(std::uint8_t channel, std::uint8_t status,
                                             const Udp::endpoint& to) {
    auto datagram =
        core::ChannelStatus{channel, status}.encode_frame(core::service::kDisconnectResponse);
    // Send errors are discarded; the caller goes on the same way whether or not the response left.
    if (datagram) (void)link_->send_to(*datagram, to);
}

void TunnelSession::send_disconnect_request() {
    if (auto bye = encode_disconnect_request(channel_, announced_)) (void)link_->send(*bye);
}

void TunnelSession::send_ack(std::uint8_t sequence) {
    (void)link_->send(core::encode_tunnelling_ack(channel_, sequence));
}

asio::awaitable<void> TunnelSession::receive_loop() {
    std::array<std::uint8_t, kDatagramBuffer> buffer;
    while (!ended_) {
        auto received = co_await link_->receive(buffer);
        // Checked again after the await, because `lose` or `disconnect_exchange` may have run
        // while the receive was pending.
        if (ended_) co_return;
        if (!received) {
            // The cancel done by `lose` or `disconnect_exchange` completes the receive with
            // operation_aborted, which is not reported as a new loss.
            if (received.error() != asio::error::operation_aborted) {
                lose(SessionError::io(received.error()));
            }
            co_return;
        }
        // Only the gateway speaks for the tunnel; its data endpoint may be another port.
        if (received->sender.address() != server_.address()) continue;
        handle(core::Octets(buffer.data(), received->length), received->sender);
    }
}

void TunnelSession::handle(core::Octets datagram, const Udp::endpoint& sender) {
    using Kind = core::TunnelMessage::Kind;
    auto message = core::TunnelMessage::decode(datagram);
    if (!message) return;
    const bool ours = message->channel_id == channel_;
    switch (message->kind) {
        case Kind::TunnellingRequest:
            if (ours && !ended_) on_tunnelling_request(message->sequence, message->cemi);
            return;
        case Kind::TunnellingAck:
            // An acknowledgement counts only for the sequence in flight and with a no-error
            // status; cancelling `ack_timer_` wakes `transmit` before its timeout.
            if (ours && awaiting_ack_ && *awaiting_ack_ == message->sequence &&
                message->status == core::ChannelStatus::kNoError) {
                acknowledged_ = true;
                ack_timer_.cancel();
            }
            return;
        case Kind::ConnectionStateResponse:
            if (ours) {
                // Cancelling the timer wakes the heartbeat loop, which then reads this status.
                state_answer_ = message->status;
                state_timer_.cancel();
            }
            return;
        case Kind::DisconnectResponse:
            if (ours) {
                // Wakes `disconnect_exchange` before its timeout.
                disconnect_answered_ = true;
                disconnect_timer_.cancel();
            }
            return;
        case Kind::DisconnectRequest:
            if (!ours) {
                // Another client's channel, or one the gateway confuses with ours: say it is not
                // ours and carry on.
                send_disconnect_response(message->channel_id, core::ChannelStatus::kConnectionId,
                                         sender);
                return;
            }
            // Lost before the answer leaves, so nobody who saw the answer still finds us
            // connected.
            lose(SessionError(SessionFault::DisconnectedByGateway));
            send_disconnect_response(message->channel_id, core::ChannelStatus::kNoError, sender);
            return;
    }
}

void TunnelSession::on_tunnelling_request(std::uint8_t sequence, core::Octets cemi) {
    // The gateway repeated the request whose acknowledgement is held back, so this tries once more
    // to queue it and acknowledge.
    if (withheld_ && withheld_->sequence == sequence) {
        repeats_.fetch_add(1);
        release_withheld(false);
        return;
    }
    // After accepting sequence 7, `next_receive_sequence_` is 8, so another 7 is a repeat; the
    // cast makes 0 − 1 = 255, so after 255 is accepted and the counter wraps to 0, a repeated 255
    // is still recognised.
    if (received_any_ && sequence == static_cast<std::uint8_t>(next_receive_sequence_ - 1)) {
        // Our acknowledgement was lost: answer again, deliver nothing twice.
        repeats_.fetch_add(1);
        send_ack(sequence);
        return;
    }
    // Out of order: discarded unanswered, as the protocol says.
    if (sequence != next_receive_sequence_ || withheld_) return;

    // From here on, the request is the expected one and nothing is withheld; while a request is
    // withheld, every other new one is discarded by the check above.
    auto frame = core::CemiFrame::decode(cemi);
    // Delivered only when the frame is a single L_Data.ind with nothing trailing and a source
    // other than our own individual address.
    const bool deliver = frame && frame->rest.empty() &&
                         frame->value.message_code == core::cemi::kLDataInd &&
                         frame->value.telegram.source != individual_address_;
    if (!deliver) {
        // Confirmations of our own sends and frames that are not group telegrams.
        accept_request(sequence);
        return;
    }
    auto telegram = SessionEvent::telegram(frame->value.telegram, wall_clock_now());
    // Counted before the consumer can see it, so the figures never lag what it took.
    received_.fetch_add(1);
    // If the telegram is queued, it is acknowledged at once and the expected sequence moves on.
    if (monitor_.try_push(telegram)) {
        accept_request(sequence);
        return;
    }
    // The telegram was not queued, so the count is taken back until it is.
    received_.fetch_sub(1);
    withheld_count_.fetch_add(1);
    withheld_.emplace(Withheld{sequence, std::move(telegram)});
    monitor_.want_room();
    // The acknowledgement is held back for min(ack_timeout / 2, 500 ms): with the default 1 s ack
    // timeout that is 500 ms, and with 600 ms it is 300 ms.
    withhold_timer_.expires_after(std::min(options_.ack_timeout / 2, kMostWithheld));
    withhold_timer_.async_wait([this, sequence](std::error_code ec) {
        // The sequence check keeps a wait armed for an earlier withheld request from releasing a
        // later one; a cancelled wait arrives with an error and does nothing.
        if (ec || !withheld_ || withheld_->sequence != sequence) return;
        release_withheld(true);
    });
}

// Acknowledges the request and expects the next sequence, wrapping from 255 to 0.
void TunnelSession::accept_request(std::uint8_t sequence) {
    send_ack(sequence);
    received_any_ = true;
    next_receive_sequence_ = static_cast<std::uint8_t>(sequence + 1);
}

// Called with false, from the room hook or on a gateway repeat, it only retries and keeps waiting
// without room. Called with true, from the withhold timer, it acknowledges anyway and counts the
// telegram as dropped if there is still no room.
void TunnelSession::release_withheld(bool deadline_passed) {
    if (!withheld_ || ended_) return;
    received_.fetch_add(1);
    if (!monitor_.try_push(withheld_->telegram)) {
        received_.fetch_sub(1);
        if (!deadline_passed) {
            monitor_.want_room();
            return;
        }
        dropped_.fetch_add(1);
        monitor_.add_dropped(1);
    }
    const std::uint8_t sequence = withheld_->sequence;
    withheld_.reset();
    // Cancelling the timer makes its pending wait finish with an error, so it does nothing.
    withhold_timer_.cancel();
    accept_request(sequence);
}

void TunnelSession::lose(SessionError error) {
    // The exchange makes the body run once; later calls, and calls after `close` cleared
    // `connected_`, return here.
    if (!connected_.exchange(false)) return;
    ended_ = true;
    // A telegram that is still withheld is never acknowledged or queued, so it counts as dropped.
    if (withheld_) {
        dropped_.fetch_add(1);
        monitor_.add_dropped(1);
        withheld_.reset();
    }
    {
        std::lock_guard lock(state_mutex_);
        // Kept for `transmit` to report to a sender whose exchange the loss cut short.
        lost_ = error;
    }
    // The error becomes the monitor's last event.
    monitor_.finish(error);
    state_changed_.notify_all();
    ack_timer_.cancel();
    state_timer_.cancel();
    heartbeat_pause_.cancel();
    withhold_timer_.cancel();
    // Aborts the pending receive so the receive loop returns.
    link_->cancel();
}

asio::awaitable<void> TunnelSession::heartbeat_loop() {
    // A zero or negative heartbeat starts no heartbeat loop at all.
    if (options_.heartbeat <= Clock::duration::zero()) co_return;
    auto request = encode_connection_state_request(channel_, announced_);
    if (!request) co_return;
    while (!ended_) {
        heartbeat_pause_.expires_after(options_.heartbeat);
        co_await heartbeat_pause_.async_wait(use_nothrow);
        for (unsigned missed = 0; !ended_;) {
            // Cleared before each request, so the check below sees only an answer stored during
            // this round.
            state_answer_.reset();
            if (auto failed = link_->send(*request)) {
                lose(SessionError::io(failed));
                co_return;
            }
            state_timer_.expires_after(state_wait(options_.heartbeat));
            co_await state_timer_.async_wait(use_nothrow);
            if (ended_) co_return;
            if (state_answer_) {
                if (*state_answer_ == core::ChannelStatus::kNoError) break;
                lose(SessionError::with_status(SessionFault::HeartbeatStatus, *state_answer_));
                co_return;
            }
            // With a 60 s heartbeat, a silent gateway is given up 30 s after the pause: three
            // requests, each awaited 10 s.
            if (++missed >= kHeartbeatAttempts) {
                // Free the channel in case the gateway only stopped answering us.
                send_disconnect_request();
                lose(SessionError(SessionFault::HeartbeatTimeout));
                co_return;
            }
        }
    }
}

asio::awaitable<void> TunnelSession::transmit(core::Buffer cemi,
                                              std::shared_ptr<SendOutcome> outcome) {
    // Each exit path below calls `finish` exactly once, storing the result under `state_mutex_`
    // and waking the blocked sender.
    auto finish = [&](Result result) {
        {
            std::lock_guard lock(state_mutex_);
            outcome->result = std::move(result);
        }
        state_changed_.notify_all();
    };
    if (ended_) {
        finish(std::unexpected(SessionError(SessionFault::NotConnected)));
        co_return;
    }
    // The send sequence moves on only on acknowledgement, so a repeat goes out with the same
    // number.
    const std::uint8_t sequence = next_send_sequence_;
    auto datagram = core::encode_tunnelling_request({channel_, sequence, 0x00}, cemi);
    if (!datagram) {
        finish(std::unexpected(SessionError(SessionFault::InvalidTelegram)));
        co_return;
    }
    awaiting_ack_ = sequence;
    acknowledged_ = false;
    // One send plus one repeat, each awaited for `ack_timeout`; with the default 1 s the exchange
    // lasts at most about 2 s.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (auto failed = link_->send(*datagram)) {
            awaiting_ack_.reset();
            auto error = SessionError::io(failed);
            lose(error);
            finish(std::unexpected(error));
            co_return;
        }
        ack_timer_.expires_after(options_.ack_timeout);
        co_await ack_timer_.async_wait(use_nothrow);
        // `handle` sets `acknowledged_` and cancels the timer, so a matching acknowledgement ends
        // this wait early.
        if (acknowledged_) {
            awaiting_ack_.reset();
            next_send_sequence_ = static_cast<std::uint8_t>(sequence + 1);
            sent_.fetch_add(1);
            finish(Result());
            co_return;
        }
        if (ended_) {
            awaiting_ack_.reset();
            std::optional<SessionError> lost;
            {
                std::lock_guard lock(state_mutex_);
                lost = lost_;
            }
            // `disconnect_exchange` stores no `lost_`, so a session ended by `close` reports
            // Closed here.
            finish(std::unexpected(lost.value_or(SessionError(SessionFault::Closed))));
            co_return;
        }
    }
    awaiting_ack_.reset();
    // The gateway may still hold the channel: tell it we are gone.
    send_disconnect_request();
    lose(SessionError(SessionFault::AckTimeout));
    finish(std::unexpected(SessionError(SessionFault::AckTimeout)));
}

std::expected<void, SessionError> TunnelSession::send(core::GroupApci apci,
                                                      core::GroupAddress destination,
                                                      core::GroupPayload payload,
                                                      Clock::duration timeout) {
    // Built on the caller's thread with our individual address as source; a frame that cannot be
    // built or encoded fails before the send slot is taken.
    auto frame =
        core::CemiFrame::group_value(apci, individual_address_, destination, std::move(payload));
    if (!frame) return std::unexpected(SessionError(SessionFault::InvalidTelegram));
    core::Buffer cemi;
    if (!frame->encode(cemi)) return std::unexpected(SessionError(SessionFault::InvalidTelegram));

    // One request in flight at a time: the protocol is stop-and-wait. The slot is a flag under
    // the state mutex rather than a timed mutex, so that close wakes a sender waiting for it.
    {
        std::unique_lock lock(state_mutex_);
        // `timeout` bounds only this wait for the slot; `wait_for` returns false when neither
        // condition holds when it runs out.
        if (!state_changed_.wait_for(lock, timeout, [&] { return !sending_ || closed_; })) {
            return std::unexpected(SessionError(SessionFault::Timeout));
        }
        if (closed_) return std::unexpected(SessionError(SessionFault::Closed));
        // After a loss, new sends fail with NotConnected rather than with the loss itself.
        if (lost_) return std::unexpected(SessionError(SessionFault::NotConnected));
        sending_ = true;
    }
    // Frees the slot on every return below and wakes the next waiting sender.
    struct SlotRelease {
        TunnelSession& session;
        ~SlotRelease() {
            {
                std::lock_guard lock(session.state_mutex_);
                session.sending_ = false;
            }
            session.state_changed_.notify_all();
        }
    } release{*this};
    auto outcome = std::make_shared<SendOutcome>();
    asio::co_spawn(runtime_->context(), transmit(std::move(cemi), outcome), asio::detached);
    std::unique_lock lock(state_mutex_);
    // Waits with no timeout for `transmit`'s outcome, or for `close`, which sets `closed_`.
    state_changed_.wait(lock, [&] { return outcome->result.has_value() || closed_; });
    // The outcome is checked first, so a result that arrived together with `closed_` is still
    // returned.
    if (outcome->result) return std::move(*outcome->result);
    return std::unexpected(SessionError(SessionFault::Closed));
}

std::optional<std::vector<SessionEvent>> TunnelSession::next(std::size_t max,
                                                             Clock::duration timeout) {
    return monitor_.take(max, timeout);
}

// Sends a DISCONNECT_REQUEST and waits up to `ack_timeout` for the response, which `handle`
// signals by cancelling the timer. It then stops the loops as `lose` does, but puts no error into
// the monitor.
asio::awaitable<void> TunnelSession::disconnect_exchange() {
    if (ended_) co_return;
    auto request = encode_disconnect_request(channel_, announced_);
    if (request) {
        disconnect_answered_ = false;
        // `send` returns an error code, so the wait for the answer happens only when the request
        // actually left.
        if (!link_->send(*request)) {
            disconnect_timer_.expires_after(options_.ack_timeout);
            co_await disconnect_timer_.async_wait(use_nothrow);
        }
    }
    connected_.store(false);
    ended_ = true;
    link_->cancel();
    ack_timer_.cancel();
    state_timer_.cancel();
    heartbeat_pause_.cancel();
    withhold_timer_.cancel();
}

void TunnelSession::close() {
    // Serialises concurrent calls, and `shut_down_` turns every call after the first into a no-op.
    std::lock_guard guard(close_mutex_);
    if (shut_down_) return;
    shut_down_ = true;
    {
        std::lock_guard lock(state_mutex_);
        closed_ = true;
    }
    state_changed_.notify_all();
    // Wakes a consumer blocked in `next`.
    monitor_.close();
    if (connected_.load()) {
        auto done = asio::co_spawn(runtime_->context(), disconnect_exchange(), asio::use_future);
        // Waits at most `ack_timeout` + 1 s, so 2 s by default, and shuts the runtime down whether
        // or not the exchange finished.
        done.wait_for(options_.ack_timeout + std::chrono::seconds(1));
    }
    connected_.store(false);
    runtime_->shutdown();
    // The runtime thread is gone, so the link is ours to close.
    if (link_) link_->close();
}

TunnelStats TunnelSession::stats() const {
    // Each counter is loaded separately, so the figures may come from slightly different moments.
    return TunnelStats{sent_.load(), received_.load(), repeats_.load(), dropped_.load(),
                       withheld_count_.load()};
}

}  // namespace tavrel::knxip
