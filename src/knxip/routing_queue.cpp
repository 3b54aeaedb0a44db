/*
 * A bounded hand-off between a producer and a consumer, guarded by one mutex, where each side
 * sleeps on its own one-slot concurrent channel and the other side wakes it. push waits for room
 * until the consumer abandons; pop waits for an item, the end of the stream or a deadline. finish
 * marks that no more items come, yet queued ones are still delivered before Ended. abandon drops
 * queued items and releases a producer waiting for room.
 */
#include <algorithm>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <deque>
#include <mutex>
#include <utility>

#include "knxip/routing.hpp"

namespace tavrel::knxip {

namespace {
// A wake-up token: one pending token is enough, a stale one only costs the waiter another look.
using Wakeup = asio::experimental::concurrent_channel<void(std::error_code, bool)>;

// Does nothing until that side has waited at least once and created its channel.
void wake(const std::shared_ptr<Wakeup>& wakeup) {
    if (wakeup) wakeup->try_send(std::error_code(), true);
}
}  // namespace

struct RouteQueue::State {
    // A capacity of 0 is raised to 1, so a push can still succeed.
    explicit State(std::size_t capacity) : capacity(std::max<std::size_t>(capacity, 1)) {}

    mutable std::mutex mutex;
    const std::size_t capacity;
    std::deque<RouteItem> items;
    bool finished = false;   // the producer will push nothing more
    bool abandoned = false;  // the consumer will take nothing more
    // Created on first wait, on the waiter's executor.
    std::shared_ptr<Wakeup> producer_wakeup;
    std::shared_ptr<Wakeup> consumer_wakeup;

    // Caller holds the mutex.
    std::optional<Taken> take_locked() {
        if (!items.empty()) {
            Taken taken{Taken::Kind::Item, std::move(items.front())};
            items.pop_front();
            wake(producer_wakeup);
            return taken;
        }
        if (finished) return Taken{Taken::Kind::Ended, std::nullopt};
        return std::nullopt;
    }
};

RouteQueue::RouteQueue(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

RouteQueue::~RouteQueue() = default;

asio::awaitable<bool> RouteQueue::push(RouteItem item) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        std::shared_ptr<Wakeup> wakeup;
        {
            std::lock_guard lock(state_->mutex);
            // Once abandoned, the item is discarded and the producer learns it should stop.
            if (state_->abandoned) co_return false;
            if (state_->items.size() < state_->capacity) {
                state_->items.push_back(std::move(item));
                wake(state_->consumer_wakeup);
                co_return true;
            }
            if (!state_->producer_wakeup) {
                state_->producer_wakeup = std::make_shared<Wakeup>(executor, 1);
            }
            wakeup = state_->producer_wakeup;
        }
        // The wait happens outside the lock; after waking, the loop looks again, since the token
        // may be stale and the queue still full.
        auto [ec, woken] = co_await wakeup->async_receive(use_nothrow);
        (void)woken;
        if (ec) co_return false;
    }
}

void RouteQueue::finish() {
    std::lock_guard lock(state_->mutex);
    state_->finished = true;
    wake(state_->consumer_wakeup);
}

asio::awaitable<RouteQueue::Taken> RouteQueue::pop(std::optional<Clock::time_point> deadline) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        std::shared_ptr<Wakeup> wakeup;
        {
            std::lock_guard lock(state_->mutex);
            if (auto taken = state_->take_locked()) co_return std::move(*taken);
            if (!state_->consumer_wakeup) {
                state_->consumer_wakeup = std::make_shared<Wakeup>(executor, 1);
            }
            wakeup = state_->consumer_wakeup;
        }
        if (!deadline) {
            // The result is ignored here because the loop re-checks the queue after every wake-up.
            co_await wakeup->async_receive(use_nothrow);
            continue;
        }
        // A deadline already passed with nothing to take returns TimedOut without starting a
        // timer.
        if (Clock::now() >= *deadline) co_return Taken{Taken::Kind::TimedOut, std::nullopt};
        // Only the wake-up token races the timer; items are taken under the lock, so a timeout
        // never swallows one.
        auto woken = co_await until(*deadline, wakeup->async_receive(use_nothrow));
        // The timer won: one last look under the lock returns an item pushed right at the
        // deadline.
        if (!woken) {
            std::lock_guard lock(state_->mutex);
            if (auto taken = state_->take_locked()) co_return std::move(*taken);
            co_return Taken{Taken::Kind::TimedOut, std::nullopt};
        }
    }
}

std::optional<RouteQueue::Taken> RouteQueue::try_pop() {
    std::lock_guard lock(state_->mutex);
    return state_->take_locked();
}

void RouteQueue::abandon() {
    // Declared outside the lock's scope, so the dropped items are destroyed only after the mutex
    // is released.
    std::deque<RouteItem> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->abandoned = true;
        dropped.swap(state_->items);
        wake(state_->producer_wakeup);
    }
}

std::size_t RouteQueue::size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
}

}  // namespace tavrel::knxip
