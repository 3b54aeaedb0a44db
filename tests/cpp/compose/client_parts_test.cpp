/*
 * Tests helpers that clients share. These are a mutex whose guard reports whether an earlier
 * holder left by an exception, deadline and option-duration arithmetic that stays inside the
 * clock's range, and monitor_next, which takes the next item from a client's monitor stream.
 * ScriptedStream hands out queued items through try_next and answers every awaited wait with an
 * immediate timeout while counting the waits. Tests can therefore tell whether monitor_next
 * reached the runtime.
 */
#include "compose/client_parts.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <deque>
#include <stdexcept>

namespace tavrel::compose {
namespace {

// Each temporary Guard is destroyed at its closing brace, so the mutex is free before the next
// check. Only the guard that is unwound by the exception poisons it.
TEST(PoisoningMutex, AnExceptionEscapingUnderTheGuardPoisonsItForLaterCallers) {
    PoisoningMutex mutex;
    { EXPECT_TRUE(PoisoningMutex::Guard(mutex).usable()); }
    { EXPECT_TRUE(PoisoningMutex::Guard(mutex).usable()); }  // a normal exit leaves it usable
    try {
        PoisoningMutex::Guard guard(mutex);
        throw std::runtime_error("half-changed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(PoisoningMutex::Guard(mutex).usable());
}

TEST(ClientParts, DeadlinesAndOptionDurationsStayRepresentable) {
    // With ~0ull milliseconds, now plus the delay cannot be represented, so deadline_after returns
    // empty rather than a wrapped time point.
    EXPECT_FALSE(deadline_after(~0ull).has_value());
    const auto before = knxip::Clock::now();
    const auto deadline = deadline_after(1500);
    ASSERT_TRUE(deadline.has_value());
    // GE rather than EQ, because deadline_after reads the clock after `before` was taken.
    EXPECT_GE(*deadline - before, std::chrono::milliseconds(1500));
    EXPECT_EQ(option_duration(250), std::chrono::milliseconds(250));
    // Capped, so now + the duration cannot overflow the clock.
    EXPECT_LT(option_duration(~0ull), std::chrono::hours(24 * 366 * 101));
    EXPECT_NO_THROW((void)(knxip::Clock::now() + option_duration(~0ull)));
}

// A monitor stream of scripted items: those in `ready` are taken without the runtime; `next`
// answers a timeout, as a quiet bus does.
struct Item {
    enum class Kind { Event, TimedOut };
    Kind kind = Kind::Event;
    int value = 0;
};

struct ScriptedStream {
    std::deque<Item> ready;
    int waits = 0;
    // Pops queued items in order; an empty queue gives nullopt.
    std::optional<Item> try_next() {
        if (ready.empty()) return std::nullopt;
        Item item = ready.front();
        ready.pop_front();
        return item;
    }
    // The deadline is ignored: every wait counts itself and completes at once with TimedOut.
    asio::awaitable<Item> next(knxip::Clock::time_point) {
        ++waits;
        co_return Item{Item::Kind::TimedOut, 0};
    }
};

using Parts = ClientParts<int, ScriptedStream>;

// Returns the message only for a Runtime failure; a success or any other failure kind gives a
// marker string.
std::string runtime_message(const Outcome<Item>& outcome) {
    if (outcome || outcome.error().kind != Failure::Kind::Runtime) return "<not a runtime error>";
    return outcome.error().message;
}

TEST(MonitorNext, RefusesAClosedClientAndAMonitorNotStartedOrTakenByAnotherWaiter) {
    Parts parts;
    parts.subject = "tunnel client";
    auto closed = monitor_next(parts, 0);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, Failure::Kind::Refused);
    EXPECT_EQ(closed.error().refusal, compose::closed("tunnel client"));

    parts.client.emplace(1);
    EXPECT_EQ(runtime_message(monitor_next(parts, 0)), kMonitorNotStarted);
    // The monitor is still unset here, yet busy is reported, so the busy flag takes precedence
    // over the not-started check.
    parts.busy.store(true);
    EXPECT_EQ(runtime_message(monitor_next(parts, 0)), kMonitorBusy);
}

TEST(MonitorNext, TakesABufferedItemAndPutsTheStreamBack) {
    Parts parts;
    parts.client.emplace(1);
    parts.monitor.emplace();
    parts.monitor->ready = {Item{Item::Kind::Event, 7}, Item{Item::Kind::Event, 8}};
    for (int expected : {7, 8}) {
        auto item = monitor_next(parts, 0);
        ASSERT_TRUE(item);
        EXPECT_EQ(item->value, expected);
        ASSERT_TRUE(parts.monitor.has_value());
        EXPECT_FALSE(parts.busy.load());
    }
    // Zero waits proves that try_next answered both calls.
    EXPECT_EQ(parts.monitor->waits, 0);  // nothing went to the runtime
}

TEST(MonitorNext, AWaitOnTheRuntimeGoesInSlicesUntilItsLastOne) {
    auto runtime = knxip::Runtime::start();
    ASSERT_TRUE(runtime);
    Parts parts;
    parts.subject = "routing client";
    parts.runtime = std::move(*runtime);
    parts.client.emplace(1);
    parts.monitor.emplace();
    auto item = monitor_next(parts, 250);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->kind, Item::Kind::TimedOut);
    // Waited slice after slice until the last one, and the stream is back for the next caller.
    EXPECT_GE(parts.monitor->waits, 2);
    EXPECT_FALSE(parts.busy.load());
}

}  // namespace
}  // namespace tavrel::compose
