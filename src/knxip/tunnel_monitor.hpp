// Monitors of a tunnel (tunnel.hpp): independent subscriptions to the group events its receive
// loop publishes. Any thread may read one; one reader at a time.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>

#include "knxip/broadcast.hpp"
#include "knxip/error.hpp"
#include "knxip/runtime.hpp"
#include "knxip/telegram.hpp"

namespace tavrel::knxip {

// One item of a monitor stream.
struct MonitorItem {
    enum class Kind : std::uint8_t {
        Event,     // `event` holds the next telegram
        Lagged,    // `error` is MonitorLagged; events were lost, the stream goes on with the
                   // oldest one still held
        Ended,     // the client is gone and its receive loop has finished
        TimedOut,  // the deadline passed first
    };
    Kind kind;
    std::optional<GroupEvent> event;
    std::optional<KnxIpError> error;
};

// An independent subscription to a tunnel's group events; sees only events published after it
// was created. It may outlive the client (it then ends).
class TunnelMonitor {
  public:
    explicit TunnelMonitor(BroadcastReceiver<GroupEvent> receiver)
        : receiver_(std::move(receiver)) {}

    // A deadline already passed takes what is buffered without waiting.
    asio::awaitable<MonitorItem> next(std::optional<Clock::time_point> deadline = std::nullopt);
    // What is buffered, without waiting and from any thread; nullopt when nothing is.
    std::optional<MonitorItem> try_next();

  private:
    BroadcastReceiver<GroupEvent> receiver_;
};

}  // namespace tavrel::knxip
