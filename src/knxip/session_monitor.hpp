// The monitor of a tunnel or router session: the bounded queue between the session's runtime
// thread, which hears telegrams, and the consumer, which takes them in batches.
//
// Contract: at most `capacity` telegrams are held. A telegram that finds the queue full is not
// queued; the producer decides what happens to it (the tunnel withholds its acknowledgement, the
// router drops it) and reports a drop with `add_dropped`, which queues a ("dropped", n) event in
// order without counting against the capacity (consecutive drops merge into one event). `finish`
// queues the last event, if any; takers then drain what is queued and see the end. `close`
// discards everything and ends every take at once. Any thread may push or take; the one hook
// (`set_room_hook`) is called outside the lock, on the taking thread, after a take freed room
// that the producer asked for with `want_room`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "core/cemi.hpp"
#include "knxip/session_error.hpp"

namespace tavrel::knxip {

struct SessionEvent {
    enum class Kind : std::uint8_t { Telegram, Dropped, Lost };

    Kind kind = Kind::Telegram;
    // Telegram
    core::GroupApci apci = core::GroupApci::Read;
    std::uint16_t source = 0;
    std::uint16_t destination = 0;
    core::GroupPayload payload = core::GroupPayload::absent();
    double timestamp = 0;  // seconds since the epoch, at receipt
    // Dropped
    std::uint64_t dropped = 0;
    // Lost
    std::optional<SessionError> error;

    // A group telegram heard at `timestamp`.
    static SessionEvent telegram(const core::GroupTelegram& heard, double timestamp);
};

// Seconds since the epoch, as Python's time.time() reads the clock.
double wall_clock_now();

class SessionMonitor {
  public:
    explicit SessionMonitor(std::size_t capacity);

    // Producer side.
    // Moves the telegram in; false, leaving it untouched, when full.
    bool try_push(SessionEvent& telegram);
    void add_dropped(std::uint64_t count);
    void finish(std::optional<SessionError> last);
    // Ask for the room hook to run once a take frees room.
    void want_room();
    void set_room_hook(std::function<void()> hook);

    // Consumer side. Waits up to `timeout` for at least one event and takes at most `max`;
    // an empty batch on timeout; nullopt once closed, or finished and drained.
    std::optional<std::vector<SessionEvent>> take(std::size_t max,
                                                  std::chrono::steady_clock::duration timeout);
    void close();

  private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<SessionEvent> events_;
    std::size_t telegrams_ = 0;  // telegram events in `events_`
    bool finished_ = false;
    bool closed_ = false;
    bool room_wanted_ = false;
    std::function<void()> room_hook_;
};

}  // namespace tavrel::knxip
