// What a client keeps between calls and the monitor protocol both client classes follow: the
// connection and the monitor stream, each guarded by a mutex that a failure under it poisons, a
// busy flag while a waiter has taken the stream out, and the checks around the wait. Lock order is
// always client mutex before monitor mutex; no wait happens while both are held. Nothing here
// touches Python: the binding runs these with the interpreter lock released and raises what they
// return.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "compose/payload.hpp"
#include "compose/refusal.hpp"
#include "contract/refusal.hpp"
#include "knxip/error.hpp"
#include "knxip/runtime.hpp"

namespace tavrel::compose {

// What a client's blocking work can end in, besides success.
struct Failure {
    enum class Kind { Refused, Runtime };
    Kind kind = Kind::Runtime;
    contract::Refusal refusal{};
    std::string message;  // Runtime

    static Failure refused(contract::Refusal refusal) {
        return {Kind::Refused, std::move(refusal), {}};
    }
    static Failure runtime(std::string message) { return {Kind::Runtime, {}, std::move(message)}; }
};

template <class T>
using Outcome = std::expected<T, Failure>;

using Done = std::monostate;

// A refusal of the wire side as the client raises it.
inline Failure refusal_of(const knxip::KnxIpError& error) {
    return Failure::refused(from_client(error));
}

// A mutex that becomes unusable when work under it ends abnormally (an exception escaping while
// it is held), so later callers are refused instead of seeing half-changed state.
class PoisoningMutex {
  public:
    class Guard {
      public:
        explicit Guard(PoisoningMutex& owner)
            : owner_(owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
        ~Guard() {
            if (std::uncaught_exceptions() > exceptions_) owner_.unusable_.store(true);
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        bool usable() const { return !owner_.unusable_.load(); }

      private:
        PoisoningMutex& owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

  private:
    std::mutex mutex_;
    std::atomic<bool> unusable_{false};
};

// The texts of the monitor protocol's RuntimeErrors.
inline constexpr std::string_view kMonitorAlreadyStarted = "monitor already started";
inline constexpr std::string_view kMonitorNotStarted = "monitor not started";
inline constexpr std::string_view kMonitorBusy = "monitor busy: another monitor_next is pending";
inline constexpr std::string_view kMonitorEnded = "monitor stream ended";
inline constexpr std::string_view kMonitorTimeout = "monitor timeout: no telegram received";

// A millisecond option as a duration: far beyond any real wait at most, so adding it to now
// cannot overflow the clock.
inline knxip::Clock::duration option_duration(std::uint64_t ms) {
    constexpr std::uint64_t kCap = 100ull * 365 * 24 * 3600 * 1000;
    return std::chrono::milliseconds(static_cast<std::int64_t>(ms < kCap ? ms : kCap));
}

// What a client class keeps for the protocol. `Client` is the optional connection (TunnelClient
// or RouteSender); `Stream` is the monitor's event stream.
template <class Client, class Stream>
struct ClientParts {
    std::unique_ptr<knxip::Runtime> runtime;
    PoisoningMutex client_mutex;
    std::optional<Client> client;
    PoisoningMutex monitor_mutex;
    std::optional<Stream> monitor;
    std::atomic<bool> busy{false};
    // Set by close, so a waiter holding the stream stops waiting instead of running to its
    // deadline on a client that no longer exists.
    std::atomic<bool> closing{false};
    std::string_view subject;  // "tunnel client" or "routing client"
    // Applied when a write's text is longer than a telegram carries.
    TextOverflow text_overflow = TextOverflow::Refuse;

    Failure unavailable() const { return Failure::refused(compose::unavailable(subject)); }
    Failure closed() const { return Failure::refused(compose::closed(subject)); }
    static Failure monitor_unavailable() {
        return Failure::refused(compose::unavailable("monitor"));
    }
};

// A deadline `timeout_ms` from now; none when it cannot be represented.
inline std::optional<knxip::Clock::time_point> deadline_after(unsigned long long timeout_ms) {
    using namespace std::chrono;
    auto now = knxip::Clock::now();
    auto room = duration_cast<milliseconds>(knxip::Clock::time_point::max() - now).count();
    if (room < 0 || timeout_ms >= static_cast<unsigned long long>(room)) return std::nullopt;
    return now + milliseconds(static_cast<long long>(timeout_ms));
}

// How often a waiter looks whether its client was closed meanwhile.
inline constexpr std::chrono::milliseconds kClosePoll{100};

// Takes the stream out, waits for its next item on the runtime, and puts it back; returns what the
// wait produced. An item already buffered is taken on the calling thread (`stream.try_next()`),
// sparing the round trip to the runtime's workers. The wait goes in slices so a close from another
// thread ends it promptly.
template <class Client, class Stream,
          class Item = std::remove_cvref_t<decltype(*std::declval<Stream&>().try_next())>>
Outcome<Item> monitor_next(ClientParts<Client, Stream>& parts, unsigned long long timeout_ms) {
    {
        PoisoningMutex::Guard guard(parts.client_mutex);
        if (!guard.usable()) return std::unexpected(parts.unavailable());
        if (!parts.client) return std::unexpected(parts.closed());
    }
    std::optional<Stream> stream;
    {
        PoisoningMutex::Guard guard(parts.monitor_mutex);
        if (!guard.usable()) return std::unexpected(parts.monitor_unavailable());
        if (!parts.monitor) {
            return std::unexpected(Failure::runtime(
                std::string(parts.busy.load() ? kMonitorBusy : kMonitorNotStarted)));
        }
        stream.emplace(std::move(*parts.monitor));
        parts.monitor.reset();
        parts.busy.store(true);
    }
    const auto deadline = deadline_after(timeout_ms);
    Item item = [&] {
        if (auto ready = stream->try_next()) return std::move(*ready);
        for (;;) {
            auto slice = knxip::Clock::now() + kClosePoll;
            bool last = deadline && *deadline <= slice;
            Item got = parts.runtime->block_on(stream->next(last ? *deadline : slice));
            if (last || got.kind != Item::Kind::TimedOut || parts.closing.load()) return got;
        }
    }();
    {
        PoisoningMutex::Guard guard(parts.client_mutex);
        if (!guard.usable() || !parts.client) {
            Failure failure = guard.usable() ? parts.closed() : parts.unavailable();
            stream.reset();
            parts.busy.store(false);
            return std::unexpected(std::move(failure));
        }
    }
    {
        PoisoningMutex::Guard guard(parts.monitor_mutex);
        if (!guard.usable()) {
            stream.reset();
            parts.busy.store(false);
            return std::unexpected(parts.monitor_unavailable());
        }
        parts.monitor.emplace(std::move(*stream));
    }
    parts.busy.store(false);
    return item;
}

}  // namespace tavrel::compose
