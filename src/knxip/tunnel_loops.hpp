// The background tasks of a TunnelClient (tunnel.hpp): the receive loop, which acknowledges and
// publishes what the gateway sends, and the heartbeat, which keeps the connection alive and says
// when it is lost. Both run on the client's strand from the connect until the client goes; they
// share the link and the broadcast channels with the client, nothing else.
#pragma once

#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/bytes.hpp"
#include "knxip/broadcast.hpp"
#include "knxip/link.hpp"
#include "knxip/runtime.hpp"
#include "knxip/telegram.hpp"
#include "knxip/tunnel.hpp"

namespace tavrel::knxip {

// Shared between the client and its loops. The loops' link operations are all started on
// `strand`, so stopping them from there never races with them.
struct TunnelClient::LoopControl {
    explicit LoopControl(asio::strand<asio::any_io_executor> strand)
        : strand(strand), heartbeat_timer(strand) {}
    asio::strand<asio::any_io_executor> strand;
    std::atomic<bool> stop{false};
    // The heartbeat's pause between requests, cancelled on the strand when the client goes.
    asio::steady_timer heartbeat_timer;
    std::atomic<bool> connection_lost{false};
};

// Where the receive loop publishes what it hears.
struct LoopChannels {
    BroadcastSender<std::uint8_t> ack;               // sequence numbers acknowledged to us
    BroadcastSender<GroupEvent> events;              // group telegrams tunnelled to us
    BroadcastSender<std::uint8_t> connection_state;  // CONNECTIONSTATE_RESPONSE statuses
    BroadcastSender<std::uint8_t> disconnect;        // DISCONNECT_RESPONSE statuses
};

struct Heartbeat {
    core::Buffer request;  // the CONNECTIONSTATE_REQUEST, the same every time
    Clock::duration interval;
    Clock::duration timeout;
    unsigned attempts;
};

// What a wait for an answer on one of the loops' channels came to.
struct Answer {
    enum class Kind : std::uint8_t { Value, Closed, TimedOut };
    Kind kind;
    std::uint8_t value = 0;  // Value
};

// Waits until `deadline` for a value of `channel` that `wanted` accepts. A lag is only a reason to
// look again: what was lost is older than what the channel still holds.
template <class Wanted>
asio::awaitable<Answer> await_answer(BroadcastReceiver<std::uint8_t>& channel,
                                     Clock::time_point deadline, Wanted wanted) {
    using Kind = Received<std::uint8_t>::Kind;
    for (;;) {
        auto got = co_await channel.recv(deadline);
        switch (got.kind) {
            case Kind::Value:
                if (wanted(*got.value)) co_return Answer{Answer::Kind::Value, *got.value};
                break;
            case Kind::Lagged:
                break;
            case Kind::Closed:
                co_return Answer{Answer::Kind::Closed};
            case Kind::Empty:
            case Kind::TimedOut:
                co_return Answer{Answer::Kind::TimedOut};
        }
    }
}

// Starts the receive loop on `loop->strand`, and the heartbeat with it when one is given.
void start_tunnel_loops(std::shared_ptr<Link> link, std::shared_ptr<TunnelClient::LoopControl> loop,
                        std::uint8_t channel_id, LoopChannels channels,
                        std::optional<Heartbeat> heartbeat);

}  // namespace tavrel::knxip
