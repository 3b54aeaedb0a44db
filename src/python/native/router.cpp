// tavrel._native.RouterSession: routing on a multicast group (knxip::RouterSession) for the Python
// clients. Every blocking call releases the interpreter lock.
#include <asio/ip/address_v4.hpp>
#include <memory>

#include "core/address.hpp"
#include "knxip/router_session.hpp"
#include "python/native/sessions.hpp"
#include "python/native/types.hpp"

namespace tavrel::python::native {

namespace {

// Builds `RouterSessionOptions` from the constructor arguments and checks each one, then opens the
// session. In "|si$zzpOn" every argument is optional, only `multicast_group` and `port` may be
// positional, and `local_ip` and `source` accept None.
PyObject* router_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"multicast_group", "port", "local_ip",         "source",
                                  "loopback",        "ttl",  "monitor_capacity", nullptr};
    // These defaults must match the signature written in `kDocs`.
    const char* group = "224.0.23.12";
    int port = 3671;
    const char* local_ip = nullptr;
    const char* source = nullptr;
    int loopback = 0;
    // `ttl` is kept as an object so that None can be told apart from a number and leaves
    // `options.ttl` as `RouterSessionOptions` sets it.
    PyObject* ttl = Py_None;
    Py_ssize_t capacity = 4096;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|si$zzpOn:RouterSession",
                                     const_cast<char**>(names), &group, &port, &local_ip, &source,
                                     &loopback, &ttl, &capacity)) {
        return nullptr;
    }
    knxip::RouterSessionOptions options;
    if (!ipv4_argument(group, "multicast_group", options.group)) return nullptr;
    if (!options.group.is_multicast()) {
        PyErr_Format(PyExc_ValueError, "multicast_group must be a multicast address, not '%s'",
                     group);
        return nullptr;
    }
    // 'i' accepts any C int, so the range is checked before narrowing to 16 bits. 70000 is
    // rejected rather than wrapped.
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
    if (source != nullptr) {
        auto parsed = core::IndividualAddress::parse(source);
        // An empty result from `parse` means the text is not a valid individual address.
        if (!parsed) {
            PyErr_Format(PyExc_ValueError,
                         "source must be an individual address like '1.1.250', "
                         "not '%s'",
                         source);
            return nullptr;
        }
        options.source = *parsed;
    }
    if (ttl != Py_None) {
        const long value = PyLong_AsLong(ttl);
        // `PyLong_AsLong` returns -1 with an error set for a non-integer or an overflow. Checking
        // `PyErr_Occurred` tells that case apart from a real -1, which the range check below then
        // rejects.
        if (value == -1 && PyErr_Occurred()) return nullptr;
        if (value < 0 || value > 255) {
            PyErr_Format(PyExc_ValueError, "ttl must be 0 to 255, not %ld", value);
            return nullptr;
        }
        options.ttl = static_cast<int>(value);
    }
    // The capacity is checked while it is still signed, because a negative value would wrap to a
    // huge `size_t`.
    if (capacity < 1) {
        PyErr_SetString(PyExc_ValueError, "monitor_capacity must be at least 1");
        return nullptr;
    }
    options.loopback = loopback != 0;
    options.monitor_capacity = static_cast<std::size_t>(capacity);

    // On failure `open_session` raises the session error as a `KnxTransportError`.
    return open_session<knxip::RouterSession>(type, options);
}

// Copies the counters once, so all three values come from the same moment.
PyObject* router_stats(PyObject* self, void*) {
    const knxip::RouterStats stats = session_of<knxip::RouterSession>(self)->stats();
    return Py_BuildValue("{sKsKsK}", "sent", static_cast<unsigned long long>(stats.sent),
                         "received", static_cast<unsigned long long>(stats.received), "dropped",
                         static_cast<unsigned long long>(stats.dropped));
}

// No property has a setter, so all of them are read-only.
PyGetSetDef kProperties[] = {
    {"connected", session_connected<knxip::RouterSession>, nullptr,
     "Open, and the last send (if any) succeeded.", nullptr},
    {"stats", router_stats, nullptr, "Counters: sent, received, dropped.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The "name(...)\n--\n\n" heads give each docstring a signature that `inspect` can read. They must
// stay in step with the parse format and `read_send_arguments`.
constexpr SessionDocs kDocs = {
    "RouterSession(multicast_group='224.0.23.12', port=3671, *, local_ip=None, "
    "source=None, loopback=False, ttl=None, monitor_capacity=4096)\n--\n\n"
    "KNXnet/IP routing on a multicast group with a thread of its own.",
    "send($self, service, group, payload, small, timeout)\n--\n\n"
    "Multicasts one group telegram; returns once it is sent.",
    "next($self, timeout)\n--\n\n"
    "The queued events, waiting up to `timeout` seconds for one; [] on timeout, None once the\n"
    "session is closed.",
    "close($self, /)\n--\n\nLeaves the group and stops the session's thread. Closing twice is a "
    "no-op.",
};

}  // namespace

// Keeps the new type in `state->router_session_type` for the life of the module state.
int add_router_type(PyObject* module, State* state) {
    return add_session_type<knxip::RouterSession>(module, "RouterSession", router_new, kProperties,
                                                  kDocs, state->router_session_type);
}

}  // namespace tavrel::python::native
