/*
 * Implements the bounded event queue: the runtime thread pushes telegrams, drop counts and a final
 * loss, and a consumer takes them in batches, all under one mutex and woken through one condition
 * variable. Only telegram events count against the capacity; telegrams_ tracks them and take
 * decrements it as they leave. Once finished or closed, the producer calls do nothing. The room
 * hook is copied under the lock but run after it is released, so the hook may call back into the
 * monitor without deadlocking on mutex_.
 */
#include "knxip/session_monitor.hpp"

#include <algorithm>
#include <utility>

namespace tavrel::knxip {

SessionEvent SessionEvent::telegram(const core::GroupTelegram& heard, double timestamp) {
    SessionEvent event;
    event.kind = Kind::Telegram;
    event.apci = heard.apci;
    event.source = heard.source.raw();
    event.destination = heard.destination.raw();
    event.payload = heard.payload;
    event.timestamp = timestamp;
    return event;
}

// A system_clock duration counted as double seconds keeps the fraction, so 1.5 s after the epoch
// reads 1.5.
double wall_clock_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A capacity of 0 becomes 1, so a non-full queue always has room for at least one telegram.
SessionMonitor::SessionMonitor(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)) {}

bool SessionMonitor::try_push(SessionEvent& telegram) {
    {
        std::lock_guard lock(mutex_);
        if (closed_ || finished_) return true;  // nobody will take it; not a drop
        // Only telegrams are compared to the capacity; drop and loss events are never refused.
        if (telegrams_ >= capacity_) return false;
        events_.push_back(std::move(telegram));
        ++telegrams_;
    }
    ready_.notify_all();
    return true;
}

void SessionMonitor::add_dropped(std::uint64_t count) {
    if (count == 0) return;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || finished_) return;
        // Merging only into the last event keeps order: drops of 3 then 2 with nothing between
        // become one event of 5, while a telegram queued between them starts a new event.
        if (!events_.empty() && events_.back().kind == SessionEvent::Kind::Dropped) {
            events_.back().dropped += count;
        } else {
            SessionEvent event;
            event.kind = SessionEvent::Kind::Dropped;
            event.dropped = count;
            events_.push_back(std::move(event));
        }
    }
    ready_.notify_all();
}

void SessionMonitor::finish(std::optional<SessionError> last) {
    {
        std::lock_guard lock(mutex_);
        if (closed_ || finished_) return;
        finished_ = true;
        // A finish without an error queues nothing, so takers simply get nullopt once the queue is
        // drained.
        if (last) {
            SessionEvent event;
            event.kind = SessionEvent::Kind::Lost;
            event.error = std::move(last);
            events_.push_back(std::move(event));
        }
    }
    ready_.notify_all();
}

void SessionMonitor::want_room() {
    std::lock_guard lock(mutex_);
    room_wanted_ = true;
}

void SessionMonitor::set_room_hook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    room_hook_ = std::move(hook);
}

std::optional<std::vector<SessionEvent>> SessionMonitor::take(
    std::size_t max, std::chrono::steady_clock::duration timeout) {
    std::function<void()> hook;
    std::vector<SessionEvent> batch;
    {
        std::unique_lock lock(mutex_);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // The predicate makes the wait ignore spurious wakeups; a zero timeout just checks the
        // current state once.
        ready_.wait_until(lock, deadline, [&] { return closed_ || finished_ || !events_.empty(); });
        if (closed_) return std::nullopt;
        if (events_.empty()) {
            // Finished and drained ends the stream; otherwise an empty batch tells the caller the
            // wait timed out.
            if (finished_) return std::nullopt;
            return batch;
        }
        // A max of 0 is treated as 1, so a non-empty queue always yields at least one event.
        const std::size_t count = std::min(std::max<std::size_t>(max, 1), events_.size());
        batch.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            if (events_.front().kind == SessionEvent::Kind::Telegram) --telegrams_;
            batch.push_back(std::move(events_.front()));
            events_.pop_front();
        }
        // The hook runs at most once per want_room, and only once a telegram slot is free; a take
        // of only Dropped events leaves telegrams_ unchanged.
        if (room_wanted_ && telegrams_ < capacity_) {
            room_wanted_ = false;
            hook = room_hook_;
        }
    }
    if (hook) hook();
    return batch;
}

void SessionMonitor::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // The count is reset with the queue so telegrams_ stays equal to the telegram events held;
        // dropping the hook means it is never called again.
        events_.clear();
        telegrams_ = 0;
        room_hook_ = nullptr;
    }
    ready_.notify_all();
}

}  // namespace tavrel::knxip
