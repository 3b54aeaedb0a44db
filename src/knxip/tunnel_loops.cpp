/*
 * Runs the two background coroutines of a tunnel on its shared strand. The receive loop decodes
 * each datagram from the gateway's control endpoint and publishes it on the broadcast channels,
 * where the client's sends, its disconnect and the heartbeat wait for answers. The heartbeat loop
 * sends the prepared CONNECTIONSTATE_REQUEST, reads the statuses the receive loop publishes and
 * counts misses. Both stop once the shared stop flag is set and their pending wait is cancelled,
 * or when their own end condition is reached.
 */
#include "knxip/tunnel_loops.hpp"

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "core/cemi.hpp"
#include "core/knxnetip.hpp"

namespace tavrel::knxip {

namespace {

void handle_datagram(Link& link, std::uint8_t channel_id, const LoopChannels& out,
                     core::Octets datagram) {
    using Kind = core::TunnelMessage::Kind;
    auto message = core::TunnelMessage::decode(datagram);
    // Messages that cannot be decoded, and messages for another channel, are dropped without an
    // answer.
    if (!message || message->channel_id != channel_id) return;
    switch (message->kind) {
        case Kind::TunnellingRequest: {
            // Acknowledge before judging the content: the gateway repeats anything unanswered,
            // whether or not we can use it.
            const auto ack = core::encode_tunnelling_ack(channel_id, message->sequence);
            (void)link.send(ack);
            auto frame = core::CemiFrame::decode(message->cemi);
            // A frame that fails to decode, or that has bytes left after it, is dropped. It has
            // already been acknowledged.
            if (!frame || !frame->rest.empty()) return;
            out.events.publish(GroupEvent::from_frame(std::move(frame->value)));
            return;
        }
        case Kind::TunnellingAck:
            // An acknowledgement with a non-zero status is not published, so the waiting send ends
            // with AckTimeout.
            if (message->status == core::ChannelStatus::kNoError)
                out.ack.publish(message->sequence);
            return;
        case Kind::DisconnectResponse:
            out.disconnect.publish(message->status);
            return;
        case Kind::ConnectionStateResponse:
            out.connection_state.publish(message->status);
            return;
        case Kind::DisconnectRequest:
            // Left unanswered: this client reports a lost connection only through its heartbeat.
            return;
    }
}

asio::awaitable<void> receive_loop(std::shared_ptr<Link> link,
                                   std::shared_ptr<const std::atomic<bool>> stop,
                                   std::uint8_t channel_id, LoopChannels out) {
    std::array<std::uint8_t, kDatagramBuffer> buffer;
    while (!stop->load()) {
        auto received = co_await link->receive(buffer);
        // A failed receive ends the loop. That includes the cancel posted by the destructor.
        if (!received || stop->load()) co_return;
        // Only the control endpoint we connected to speaks for the gateway.
        if (received->sender != link->peer()) continue;
        handle_datagram(*link, channel_id, out, core::Octets(buffer.data(), received->length));
    }
}

// Holds only a receiver of the connection-state channel, so it sees the channel close once the
// client and its receive loop are gone, and ends then at the latest.
asio::awaitable<void> heartbeat_loop(std::shared_ptr<Link> link,
                                     std::shared_ptr<TunnelClient::LoopControl> loop,
                                     BroadcastReceiver<std::uint8_t> states, Heartbeat settings) {
    using Kind = Received<std::uint8_t>::Kind;
    unsigned missed = 0;
    while (!loop->stop.load()) {
        // The loop pauses only after an answered request. After a miss, the next request goes out
        // at once.
        if (missed == 0) {
            loop->heartbeat_timer.expires_at(deadline_after(settings.interval));
            auto [ec] = co_await loop->heartbeat_timer.async_wait(use_nothrow);
            (void)ec;
            if (loop->stop.load()) co_return;
        }
        // Answers to earlier requests must not count for this one.
        for (;;) {
            // Emptying the channel here keeps a status that arrived late from counting as the
            // answer to the next request.
            auto stale = states.try_recv();
            if (stale.kind == Kind::Closed) co_return;
            if (stale.kind == Kind::Empty) break;
        }
        bool answered = false;
        // A failed send counts as a miss, with no wait.
        if (!link->send(settings.request)) {
            auto answer = co_await await_answer(states, deadline_after(settings.timeout),
                                                [](std::uint8_t) { return true; });
            if (answer.kind == Answer::Kind::Closed) co_return;
            answered =
                answer.kind == Answer::Kind::Value && answer.value == core::ChannelStatus::kNoError;
        }
        if (loop->stop.load()) co_return;
        // Trace with attempts 3: misses 1 and 2 are each followed by an immediate repeat. Miss 3
        // sets connection_lost and ends the loop. Any answered request resets the count to 0.
        missed = answered ? 0 : missed + 1;
        if (missed >= settings.attempts) {
            loop->connection_lost.store(true);
            co_return;
        }
    }
}

}  // namespace

void start_tunnel_loops(std::shared_ptr<Link> link, std::shared_ptr<TunnelClient::LoopControl> loop,
                        std::uint8_t channel_id, LoopChannels channels,
                        std::optional<Heartbeat> heartbeat) {
    // This pointer shares ownership of the whole loop control but points at its stop flag only.
    std::shared_ptr<const std::atomic<bool>> stop(loop, &loop->stop);
    std::optional<BroadcastReceiver<std::uint8_t>> states;
    // The subscription is made before either loop is spawned, so no status published after the
    // first request can be missed.
    if (heartbeat) states.emplace(channels.connection_state.subscribe());
    asio::co_spawn(loop->strand,
                   receive_loop(link, std::move(stop), channel_id, std::move(channels)),
                   asio::detached);
    if (heartbeat) {
        asio::co_spawn(
            loop->strand,
            heartbeat_loop(std::move(link), loop, std::move(*states), std::move(*heartbeat)),
            asio::detached);
    }
}

}  // namespace tavrel::knxip
