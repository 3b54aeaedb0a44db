// What the tunnel and router session types share: reading their arguments, raising their errors
// as _tavrel's KnxTransportError with a code, and handing their events over as tuples.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "core/cemi.hpp"
#include "knxip/session_error.hpp"
#include "knxip/session_monitor.hpp"
#include "python/native/state.hpp"

namespace tavrel::python::native {

// A KnxTransportError instance carrying `code` (and dpt/field None, as _tavrel's have); nullptr
// with the Python error set when it cannot be built.
PyObject* transport_error(State* state, std::string_view code, std::string_view message);
// Raises the session error; always returns nullptr.
PyObject* raise_session_error(State* state, const knxip::SessionError& error);

// Seconds from Python as a wait: negative is no wait, huge is a very long one.
std::chrono::steady_clock::duration seconds_argument(double seconds);

// The telegram `send(service, group, payload, small, timeout)` asks for; false with ValueError or
// TypeError set.
struct SendArguments {
    core::GroupApci apci = core::GroupApci::Read;
    core::GroupAddress destination;
    core::GroupPayload payload = core::GroupPayload::absent();
    double timeout = 0;
};
bool read_send_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                         SendArguments& out);

// One argument of `next(timeout)`.
bool read_timeout_argument(const char* function, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames, double& out);

// The list `next` returns, or None for an ended session.
PyObject* events_to_python(State* state,
                           std::optional<std::vector<knxip::SessionEvent>> events);

}  // namespace tavrel::python::native
