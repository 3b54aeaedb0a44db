/*
 * Turns what a broadcast receiver hands back into monitor items, both for the awaiting `next` and
 * for the non-waiting `try_next`: a value becomes an Event, a lag becomes a Lagged item carrying
 * MonitorLagged, and a closed channel becomes Ended.
 */
#include "knxip/tunnel_monitor.hpp"

namespace tavrel::knxip {

namespace {

// Empty and TimedOut both leave the switch and end as TimedOut; `try_next` turns Empty into
// nullopt before it calls this.
MonitorItem monitor_item(Received<GroupEvent> got) {
    using Kind = Received<GroupEvent>::Kind;
    switch (got.kind) {
        case Kind::Value:
            return MonitorItem{MonitorItem::Kind::Event, std::move(got.value), std::nullopt};
        case Kind::Lagged:
            return MonitorItem{MonitorItem::Kind::Lagged, std::nullopt,
                               KnxIpError::monitor_lagged()};
        case Kind::Closed:
            return MonitorItem{MonitorItem::Kind::Ended, std::nullopt, std::nullopt};
        case Kind::Empty:
        case Kind::TimedOut:
            break;
    }
    return MonitorItem{MonitorItem::Kind::TimedOut, std::nullopt, std::nullopt};
}

}  // namespace

asio::awaitable<MonitorItem> TunnelMonitor::next(std::optional<Clock::time_point> deadline) {
    co_return monitor_item(co_await receiver_.recv(deadline));
}

std::optional<MonitorItem> TunnelMonitor::try_next() {
    auto got = receiver_.try_recv();
    if (got.kind == Received<GroupEvent>::Kind::Empty) return std::nullopt;
    return monitor_item(std::move(got));
}

}  // namespace tavrel::knxip
