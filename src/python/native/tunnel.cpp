// tavrel._native.TunnelSession: one tunnelling connection (knxip::TunnelSession) for the Python
// clients. Every blocking call releases the interpreter lock.
#include <asio/ip/address_v4.hpp>
#include <memory>

#include "knxip/tunnel_session.hpp"
#include "python/native/sessions.hpp"
#include "python/native/types.hpp"
#include "python/py_ref.hpp"

namespace tavrel::python::native {

namespace {

// The check is written as `value > 0`, so NaN fails it along with zero and negative numbers.
bool positive(double value, const char* name) {
    if (value > 0) return true;
    PyErr_Format(PyExc_ValueError, "%s must be a positive number of seconds", name);
    return false;
}

// Only `host` is required, `port` may be positional, and the rest are keyword-only. `host` goes
// through `ipv4_argument`, the same check `local_ip` uses.
PyObject* tunnel_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {
        "host",        "port",      "local_ip",         "route_back", "connect_timeout",
        "ack_timeout", "heartbeat", "monitor_capacity", nullptr};
    const char* host = nullptr;
    int port = 3671;
    const char* local_ip = nullptr;
    int route_back = 0;
    // These defaults must match the signature written in `kDocs`.
    double connect_timeout = 5.0;
    double ack_timeout = 1.0;
    double heartbeat = 60.0;
    Py_ssize_t capacity = 4096;
    if (!PyArg_ParseTupleAndKeywords(
            args, kwargs, "s|i$zpdddn:TunnelSession", const_cast<char**>(names), &host, &port,
            &local_ip, &route_back, &connect_timeout, &ack_timeout, &heartbeat, &capacity)) {
        return nullptr;
    }
    knxip::TunnelSessionOptions options;
    if (!ipv4_argument(host, "host", options.gateway)) return nullptr;
    // 'i' accepts any C int, so 70000 is rejected here rather than wrapped by the cast.
    if (port < 1 || port > 0xFFFF) {
        PyErr_Format(PyExc_ValueError, "port must be 1 to 65535, not %d", port);
        return nullptr;
    }
    options.port = static_cast<std::uint16_t>(port);
    if (local_ip != nullptr) {
        asio::ip::address_v4 local;
        if (!ipv4_argument(local_ip, "local_ip", local)) return nullptr;
        options.local_ip = local;
    }
    // The checks short-circuit, so when both timeouts are bad only the `connect_timeout` error is
    // reported.
    if (!positive(connect_timeout, "connect_timeout") || !positive(ack_timeout, "ack_timeout")) {
        return nullptr;
    }
    // The check is negated rather than written as `heartbeat < 0`, so that NaN is rejected as
    // well. Zero passes and means no heartbeat.
    if (!(heartbeat >= 0)) {
        PyErr_SetString(PyExc_ValueError, "heartbeat must be a number of seconds, 0 for none");
        return nullptr;
    }
    // The capacity is checked while it is still signed, because a negative value would wrap to a
    // huge `size_t`.
    if (capacity < 1) {
        PyErr_SetString(PyExc_ValueError, "monitor_capacity must be at least 1");
        return nullptr;
    }
    options.route_back = route_back != 0;
    // The timeouts are converted to durations only after every check has passed.
    options.connect_timeout = seconds_argument(connect_timeout);
    options.ack_timeout = seconds_argument(ack_timeout);
    options.heartbeat = seconds_argument(heartbeat);
    options.monitor_capacity = static_cast<std::size_t>(capacity);

    // On failure `open_session` raises the session error as a `KnxTransportError`.
    return open_session<knxip::TunnelSession>(type, options);
}

// Returns the channel id the session reports as a plain int.
PyObject* tunnel_channel(PyObject* self, void*) {
    return PyLong_FromLong(session_of<knxip::TunnelSession>(self)->channel());
}

// Returns the address as its raw 16-bit integer, not as dotted text.
PyObject* tunnel_individual_address(PyObject* self, void*) {
    return PyLong_FromLong(session_of<knxip::TunnelSession>(self)->individual_address().raw());
}

// Copies the five counters once, so they all come from the same moment.
PyObject* tunnel_stats(PyObject* self, void*) {
    const knxip::TunnelStats stats = session_of<knxip::TunnelSession>(self)->stats();
    return Py_BuildValue("{sKsKsKsKsK}", "sent", static_cast<unsigned long long>(stats.sent),
                         "received", static_cast<unsigned long long>(stats.received), "repeats",
                         static_cast<unsigned long long>(stats.repeats), "dropped",
                         static_cast<unsigned long long>(stats.dropped), "withheld",
                         static_cast<unsigned long long>(stats.withheld));
}

// No property has a setter, so all of them are read-only.
PyGetSetDef kProperties[] = {
    {"connected", session_connected<knxip::TunnelSession>, nullptr, "Whether the connection is up.",
     nullptr},
    {"channel", tunnel_channel, nullptr, "The channel id the gateway assigned.", nullptr},
    {"individual_address", tunnel_individual_address, nullptr,
     "The individual address the gateway assigned, raw 16-bit.", nullptr},
    {"stats", tunnel_stats, nullptr, "Counters: sent, received, repeats, dropped, withheld.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The "name(...)\n--\n\n" heads give each docstring a signature that `inspect` can read. They must
// stay in step with the format string in `tunnel_new`.
constexpr SessionDocs kDocs = {
    "TunnelSession(host, port=3671, *, local_ip=None, route_back=False, "
    "connect_timeout=5.0, ack_timeout=1.0, heartbeat=60.0, "
    "monitor_capacity=4096)\n--\n\n"
    "One KNXnet/IP tunnelling connection with a thread of its own.",
    "send($self, service, group, payload, small, timeout)\n--\n\n"
    "Sends one group telegram and returns once the gateway acknowledged it.",
    "next($self, timeout)\n--\n\n"
    "The queued events, waiting up to `timeout` seconds for one; [] on timeout, None once the\n"
    "session is closed, or finished and drained.",
    "close($self, /)\n--\n\n"
    "Disconnects if connected and stops the session's thread. Closing twice is a no-op.",
};

}  // namespace

// Keeps the new type in `state->tunnel_session_type` for the life of the module state.
int add_tunnel_type(PyObject* module, State* state) {
    return add_session_type<knxip::TunnelSession>(module, "TunnelSession", tunnel_new, kProperties,
                                                  kDocs, state->tunnel_session_type);
}

}  // namespace tavrel::python::native
