// What the two client classes share: the interpreter-lock release around blocking work, the slot
// mutexes, and the outcome of work done without the lock.
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "contract/contract.hpp"
#include "contract/refusal.hpp"
#include "python/common/arguments.hpp"
#include "python/common/errors.hpp"
#include "python/py_ref.hpp"

namespace tavrel::python {

// What work done without the interpreter lock can end in, besides success.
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

// Raises the failure (the lock must be held); always returns nullptr.
PyObject* raise_failure(const ErrorClasses& classes, const Failure& failure);

// The (group, dpt, value_json) arguments of a group write, judged before any lock is released;
// nothing with the Python error set.
std::optional<contract::GroupWrite> judged_write(const ErrorClasses& classes, const char* function,
                                                 PyObject* const* args, Py_ssize_t nargs,
                                                 PyObject* kwnames);

// Runs `work` with the interpreter lock released; exceptions escaping `work` become a
// RuntimeError outcome.
template <class T, class Work>
Outcome<T> without_gil(Work&& work) {
    Outcome<T> outcome = std::unexpected(Failure::runtime("internal error"));
    Py_BEGIN_ALLOW_THREADS;
    try {
        outcome = std::forward<Work>(work)();
    } catch (const std::exception& error) {
        outcome = std::unexpected(Failure::runtime(error.what()));
    } catch (...) {
        outcome = std::unexpected(Failure::runtime("unexpected failure"));
    }
    Py_END_ALLOW_THREADS;
    return outcome;
}

// A mutex that becomes unusable when work under it ends abnormally (an exception escaping while
// it is held), so later callers are refused instead of seeing half-changed state.
class SlotMutex {
  public:
    class Guard {
      public:
        explicit Guard(SlotMutex& owner)
            : owner_(owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
        ~Guard() {
            if (std::uncaught_exceptions() > exceptions_) owner_.unusable_.store(true);
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        bool usable() const { return !owner_.unusable_.load(); }

      private:
        SlotMutex& owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

  private:
    std::mutex mutex_;
    std::atomic<bool> unusable_{false};
};

// Python-visible texts of the monitor protocol.
inline constexpr std::string_view kMonitorAlreadyStarted = "monitor already started";
inline constexpr std::string_view kMonitorNotStarted = "monitor not started";
inline constexpr std::string_view kMonitorBusy = "monitor busy: another monitor_next is pending";
inline constexpr std::string_view kMonitorEnded = "monitor stream ended";
inline constexpr std::string_view kMonitorTimeout = "monitor timeout: no telegram received";

// The options JSON of `function(options_json)` as `judge` reads it; nothing with TypeError or, for
// a refused option, ValueError set.
template <class Judge>
auto judged_options(const char* function, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, Judge&& judge)
    -> std::optional<typename decltype(judge(std::string_view()))::value_type> {
    std::string_view json;
    if (!single_text_argument(function, "options_json", args, nargs, kwnames, json)) return {};
    auto judged = judge(json);
    if (!judged) {
        to_py_value_error(judged.error());
        return {};
    }
    return std::move(*judged);
}

// Builds a heap type of `module` from `spec` (its __module__ "_tavrel"), adds it to the module and
// hands it to `out` (a strong reference).
int add_client_type(PyObject* module, PyType_Spec* spec, const char* name, PyObject*& out);

}  // namespace tavrel::python
