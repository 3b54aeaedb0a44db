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

struct RouterObject {
    PyObject_HEAD
    knxip::RouterSession* session;
};

RouterObject* router(PyObject* self) { return reinterpret_cast<RouterObject*>(self); }

bool read_address(const char* text, const char* what, asio::ip::address_v4& out) {
    std::error_code ec;
    out = asio::ip::make_address_v4(text, ec);
    if (ec) {
        PyErr_Format(PyExc_ValueError, "%s must be a numeric IPv4 address, not '%s'", what, text);
        return false;
    }
    return true;
}

PyObject* router_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"multicast_group", "port", "local_ip", "source", "loopback",
                                  "ttl", "monitor_capacity", nullptr};
    const char* group = "224.0.23.12";
    int port = 3671;
    const char* local_ip = nullptr;
    const char* source = nullptr;
    int loopback = 0;
    PyObject* ttl = Py_None;
    Py_ssize_t capacity = 4096;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|si$zzpOn:RouterSession",
                                     const_cast<char**>(names), &group, &port, &local_ip, &source,
                                     &loopback, &ttl, &capacity)) {
        return nullptr;
    }
    knxip::RouterSessionOptions options;
    if (!read_address(group, "multicast_group", options.group)) return nullptr;
    if (!options.group.is_multicast()) {
        PyErr_Format(PyExc_ValueError, "multicast_group must be a multicast address, not '%s'",
                     group);
        return nullptr;
    }
    if (port < 1 || port > 0xFFFF) {
        PyErr_Format(PyExc_ValueError, "port must be 1 to 65535, not %d", port);
        return nullptr;
    }
    options.port = static_cast<std::uint16_t>(port);
    if (local_ip != nullptr) {
        asio::ip::address_v4 local;
        if (!read_address(local_ip, "local_ip", local)) return nullptr;
        options.local_ip = local;
    }
    if (source != nullptr) {
        auto parsed = core::IndividualAddress::parse(source);
        if (!parsed) {
            PyErr_Format(PyExc_ValueError, "source must be an individual address like '1.1.250', "
                         "not '%s'", source);
            return nullptr;
        }
        options.source = *parsed;
    }
    if (ttl != Py_None) {
        const long value = PyLong_AsLong(ttl);
        if (value == -1 && PyErr_Occurred()) return nullptr;
        if (value < 0 || value > 255) {
            PyErr_Format(PyExc_ValueError, "ttl must be 0 to 255, not %ld", value);
            return nullptr;
        }
        options.ttl = static_cast<int>(value);
    }
    if (capacity < 1) {
        PyErr_SetString(PyExc_ValueError, "monitor_capacity must be at least 1");
        return nullptr;
    }
    options.loopback = loopback != 0;
    options.monitor_capacity = static_cast<std::size_t>(capacity);

    State* state = state_by_type(type);
    if (state == nullptr) return nullptr;
    std::expected<std::unique_ptr<knxip::RouterSession>, knxip::SessionError> opened =
        std::unexpected(knxip::SessionError(knxip::SessionFault::Closed));
    Py_BEGIN_ALLOW_THREADS;
    opened = knxip::RouterSession::open(options);
    Py_END_ALLOW_THREADS;
    if (!opened) return raise_session_error(state, opened.error());

    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        Py_BEGIN_ALLOW_THREADS;
        opened->reset();
        Py_END_ALLOW_THREADS;
        return nullptr;
    }
    router(self)->session = opened->release();
    return self;
}

void router_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    if (knxip::RouterSession* session = router(self)->session) {
        router(self)->session = nullptr;
        Py_BEGIN_ALLOW_THREADS;
        delete session;
        Py_END_ALLOW_THREADS;
    }
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* router_send(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    SendArguments arguments;
    if (!read_send_arguments(args, nargs, kwnames, arguments)) return nullptr;
    knxip::RouterSession* session = router(self)->session;
    std::expected<void, knxip::SessionError> sent;
    Py_BEGIN_ALLOW_THREADS;
    sent = session->send(arguments.apci, arguments.destination, std::move(arguments.payload));
    Py_END_ALLOW_THREADS;
    if (!sent) return raise_session_error(state_by_type(Py_TYPE(self)), sent.error());
    Py_RETURN_NONE;
}

PyObject* router_next(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    double timeout = 0;
    if (!read_timeout_argument("next", args, nargs, kwnames, timeout)) return nullptr;
    knxip::RouterSession* session = router(self)->session;
    std::optional<std::vector<knxip::SessionEvent>> events;
    Py_BEGIN_ALLOW_THREADS;
    events = session->next(kEventsPerCall, seconds_argument(timeout));
    Py_END_ALLOW_THREADS;
    return events_to_python(state_by_type(Py_TYPE(self)), std::move(events));
}

PyObject* router_close(PyObject* self, PyObject*) {
    knxip::RouterSession* session = router(self)->session;
    Py_BEGIN_ALLOW_THREADS;
    session->close();
    Py_END_ALLOW_THREADS;
    Py_RETURN_NONE;
}

PyObject* router_connected(PyObject* self, void*) {
    return PyBool_FromLong(router(self)->session->connected());
}

PyObject* router_stats(PyObject* self, void*) {
    const knxip::RouterStats stats = router(self)->session->stats();
    return Py_BuildValue("{sKsKsK}", "sent", static_cast<unsigned long long>(stats.sent),
                         "received", static_cast<unsigned long long>(stats.received), "dropped",
                         static_cast<unsigned long long>(stats.dropped));
}

PyMethodDef kMethods[] = {
    {"send", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(router_send)),
     METH_FASTCALL | METH_KEYWORDS,
     "send($self, service, group, payload, small, timeout)\n--\n\n"
     "Multicasts one group telegram; returns once it is sent."},
    {"next", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(router_next)),
     METH_FASTCALL | METH_KEYWORDS,
     "next($self, timeout)\n--\n\n"
     "The queued events, waiting up to `timeout` seconds for one; [] on timeout, None once the\n"
     "session is closed."},
    {"close", router_close, METH_NOARGS,
     "close($self, /)\n--\n\nLeaves the group and stops the session's thread. Closing twice is a "
     "no-op."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kProperties[] = {
    {"connected", router_connected, nullptr,
     "Open, and the last send (if any) succeeded.", nullptr},
    {"stats", router_stats, nullptr, "Counters: sent, received, dropped.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(router_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(router_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kProperties},
    {Py_tp_doc, const_cast<char*>(
                    "RouterSession(multicast_group='224.0.23.12', port=3671, *, local_ip=None, "
                    "source=None, loopback=False, ttl=None, monitor_capacity=4096)\n--\n\n"
                    "KNXnet/IP routing on a multicast group with a thread of its own.")},
    {0, nullptr},
};

PyType_Spec kSpec = {
    "tavrel._native.RouterSession",
    sizeof(RouterObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    kSlots,
};

}  // namespace

int add_router_type(PyObject* module, State* state) {
    state->router_session_type = PyType_FromModuleAndSpec(module, &kSpec, nullptr);
    if (state->router_session_type == nullptr) return -1;
    return PyModule_AddObjectRef(module, "RouterSession", state->router_session_type);
}

}  // namespace tavrel::python::native
