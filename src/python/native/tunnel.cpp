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

struct TunnelObject {
    PyObject_HEAD
    knxip::TunnelSession* session;
};

TunnelObject* tunnel(PyObject* self) { return reinterpret_cast<TunnelObject*>(self); }

State* state_of_self(PyObject* self) { return state_by_type(Py_TYPE(self)); }

bool read_address(const char* text, const char* what, asio::ip::address_v4& out) {
    std::error_code ec;
    out = asio::ip::make_address_v4(text, ec);
    if (ec) {
        PyErr_Format(PyExc_ValueError, "%s must be a numeric IPv4 address, not '%s'", what, text);
        return false;
    }
    return true;
}

bool positive(double value, const char* name) {
    if (value > 0) return true;
    PyErr_Format(PyExc_ValueError, "%s must be a positive number of seconds", name);
    return false;
}

PyObject* tunnel_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"host",        "port",         "local_ip",  "route_back",
                                  "connect_timeout", "ack_timeout", "heartbeat", "monitor_capacity",
                                  nullptr};
    const char* host = nullptr;
    int port = 3671;
    const char* local_ip = nullptr;
    int route_back = 0;
    double connect_timeout = 5.0;
    double ack_timeout = 1.0;
    double heartbeat = 60.0;
    Py_ssize_t capacity = 4096;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|i$zpdddn:TunnelSession",
                                     const_cast<char**>(names), &host, &port, &local_ip,
                                     &route_back, &connect_timeout, &ack_timeout, &heartbeat,
                                     &capacity)) {
        return nullptr;
    }
    knxip::TunnelSessionOptions options;
    if (!read_address(host, "host", options.gateway)) return nullptr;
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
    if (!positive(connect_timeout, "connect_timeout") || !positive(ack_timeout, "ack_timeout")) {
        return nullptr;
    }
    if (!(heartbeat >= 0)) {
        PyErr_SetString(PyExc_ValueError, "heartbeat must be a number of seconds, 0 for none");
        return nullptr;
    }
    if (capacity < 1) {
        PyErr_SetString(PyExc_ValueError, "monitor_capacity must be at least 1");
        return nullptr;
    }
    options.route_back = route_back != 0;
    options.connect_timeout = seconds_argument(connect_timeout);
    options.ack_timeout = seconds_argument(ack_timeout);
    options.heartbeat = seconds_argument(heartbeat);
    options.monitor_capacity = static_cast<std::size_t>(capacity);

    State* state = state_by_type(type);
    if (state == nullptr) return nullptr;
    std::expected<std::unique_ptr<knxip::TunnelSession>, knxip::SessionError> opened =
        std::unexpected(knxip::SessionError(knxip::SessionFault::Closed));
    Py_BEGIN_ALLOW_THREADS;
    opened = knxip::TunnelSession::open(options);
    Py_END_ALLOW_THREADS;
    if (!opened) return raise_session_error(state, opened.error());

    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        Py_BEGIN_ALLOW_THREADS;
        opened->reset();
        Py_END_ALLOW_THREADS;
        return nullptr;
    }
    tunnel(self)->session = opened->release();
    return self;
}

void tunnel_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    if (knxip::TunnelSession* session = tunnel(self)->session) {
        tunnel(self)->session = nullptr;
        // Closing may wait for the gateway's answer; nobody else can reach this object now.
        Py_BEGIN_ALLOW_THREADS;
        delete session;
        Py_END_ALLOW_THREADS;
    }
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* tunnel_send(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    SendArguments arguments;
    if (!read_send_arguments(args, nargs, kwnames, arguments)) return nullptr;
    knxip::TunnelSession* session = tunnel(self)->session;
    std::expected<void, knxip::SessionError> sent;
    Py_BEGIN_ALLOW_THREADS;
    sent = session->send(arguments.apci, arguments.destination, std::move(arguments.payload),
                         seconds_argument(arguments.timeout));
    Py_END_ALLOW_THREADS;
    if (!sent) return raise_session_error(state_of_self(self), sent.error());
    Py_RETURN_NONE;
}

PyObject* tunnel_next(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    double timeout = 0;
    if (!read_timeout_argument("next", args, nargs, kwnames, timeout)) return nullptr;
    knxip::TunnelSession* session = tunnel(self)->session;
    std::optional<std::vector<knxip::SessionEvent>> events;
    Py_BEGIN_ALLOW_THREADS;
    events = session->next(kEventsPerCall, seconds_argument(timeout));
    Py_END_ALLOW_THREADS;
    return events_to_python(state_of_self(self), std::move(events));
}

PyObject* tunnel_close(PyObject* self, PyObject*) {
    knxip::TunnelSession* session = tunnel(self)->session;
    Py_BEGIN_ALLOW_THREADS;
    session->close();
    Py_END_ALLOW_THREADS;
    Py_RETURN_NONE;
}

PyObject* tunnel_connected(PyObject* self, void*) {
    return PyBool_FromLong(tunnel(self)->session->connected());
}

PyObject* tunnel_channel(PyObject* self, void*) {
    return PyLong_FromLong(tunnel(self)->session->channel());
}

PyObject* tunnel_individual_address(PyObject* self, void*) {
    return PyLong_FromLong(tunnel(self)->session->individual_address().raw());
}

PyObject* tunnel_stats(PyObject* self, void*) {
    const knxip::TunnelStats stats = tunnel(self)->session->stats();
    return Py_BuildValue("{sKsKsKsKsK}", "sent", static_cast<unsigned long long>(stats.sent),
                         "received", static_cast<unsigned long long>(stats.received), "repeats",
                         static_cast<unsigned long long>(stats.repeats), "dropped",
                         static_cast<unsigned long long>(stats.dropped), "withheld",
                         static_cast<unsigned long long>(stats.withheld));
}

PyMethodDef kMethods[] = {
    {"send", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tunnel_send)),
     METH_FASTCALL | METH_KEYWORDS,
     "send($self, service, group, payload, small, timeout)\n--\n\n"
     "Sends one group telegram and returns once the gateway acknowledged it."},
    {"next", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tunnel_next)),
     METH_FASTCALL | METH_KEYWORDS,
     "next($self, timeout)\n--\n\n"
     "The queued events, waiting up to `timeout` seconds for one; [] on timeout, None once the\n"
     "session is closed, or finished and drained."},
    {"close", tunnel_close, METH_NOARGS,
     "close($self, /)\n--\n\n"
     "Disconnects if connected and stops the session's thread. Closing twice is a no-op."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kProperties[] = {
    {"connected", tunnel_connected, nullptr, "Whether the connection is up.", nullptr},
    {"channel", tunnel_channel, nullptr, "The channel id the gateway assigned.", nullptr},
    {"individual_address", tunnel_individual_address, nullptr,
     "The individual address the gateway assigned, raw 16-bit.", nullptr},
    {"stats", tunnel_stats, nullptr,
     "Counters: sent, received, repeats, dropped, withheld.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(tunnel_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(tunnel_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kProperties},
    {Py_tp_doc, const_cast<char*>(
                    "TunnelSession(host, port=3671, *, local_ip=None, route_back=False, "
                    "connect_timeout=5.0, ack_timeout=1.0, heartbeat=60.0, "
                    "monitor_capacity=4096)\n--\n\n"
                    "One KNXnet/IP tunnelling connection with a thread of its own.")},
    {0, nullptr},
};

PyType_Spec kSpec = {
    "tavrel._native.TunnelSession",
    sizeof(TunnelObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    kSlots,
};

}  // namespace

int add_tunnel_type(PyObject* module, State* state) {
    state->tunnel_session_type = PyType_FromModuleAndSpec(module, &kSpec, nullptr);
    if (state->tunnel_session_type == nullptr) return -1;
    return PyModule_AddObjectRef(module, "TunnelSession", state->tunnel_session_type);
}

}  // namespace tavrel::python::native
