// What the tunnel and router session types share: the object holding the session, opening it and
// every blocking call with the interpreter lock released, reading their arguments, raising their
// errors as _tavrel's KnxTransportError with a code, and handing their events over as tuples.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cemi.hpp"
#include "knxip/session_error.hpp"
#include "knxip/session_monitor.hpp"
#include "python/common/arguments.hpp"
#include "python/native/state.hpp"
#include "python/native/types.hpp"

namespace tavrel::python::native {

// A KnxTransportError instance carrying `code` (and dpt/field None, as _tavrel's have); nullptr
// with the Python error set when it cannot be built.
PyObject* transport_error(State* state, std::string_view code, std::string_view message);
// Raises the session error; always returns nullptr.
PyObject* raise_session_error(State* state, const knxip::SessionError& error);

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

// The list `next` returns, or None for an ended session.
PyObject* events_to_python(State* state, std::optional<std::vector<knxip::SessionEvent>> events);

// A Python object owning one session (knxip::TunnelSession or knxip::RouterSession).
template <class Session>
struct SessionObject {
    PyObject_HEAD Session* session;
};

template <class Session>
Session* session_of(PyObject* self) {
    return reinterpret_cast<SessionObject<Session>*>(self)->session;
}

// Opens the session with the interpreter lock released and wraps it in a new object of `type`.
template <class Session, class Options>
PyObject* open_session(PyTypeObject* type, const Options& options) {
    State* state = state_by_type(type);
    if (state == nullptr) return nullptr;
    std::expected<std::unique_ptr<Session>, knxip::SessionError> opened =
        std::unexpected(knxip::SessionError(knxip::SessionFault::Closed));
    Py_BEGIN_ALLOW_THREADS;
    opened = Session::open(options);
    Py_END_ALLOW_THREADS;
    if (!opened) return raise_session_error(state, opened.error());
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        Py_BEGIN_ALLOW_THREADS;
        opened->reset();
        Py_END_ALLOW_THREADS;
        return nullptr;
    }
    reinterpret_cast<SessionObject<Session>*>(self)->session = opened->release();
    return self;
}

template <class Session>
void session_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    if (Session* session = session_of<Session>(self)) {
        reinterpret_cast<SessionObject<Session>*>(self)->session = nullptr;
        // Closing may wait for the peer; nobody else can reach this object now.
        Py_BEGIN_ALLOW_THREADS;
        delete session;
        Py_END_ALLOW_THREADS;
    }
    type->tp_free(self);
    Py_DECREF(type);
}

// send(service, group, payload, small, timeout); a session whose send takes no wait ignores the
// timeout.
template <class Session>
PyObject* session_send(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    SendArguments arguments;
    if (!read_send_arguments(args, nargs, kwnames, arguments)) return nullptr;
    Session* session = session_of<Session>(self);
    std::expected<void, knxip::SessionError> sent;
    Py_BEGIN_ALLOW_THREADS;
    if constexpr (requires {
                      session->send(arguments.apci, arguments.destination,
                                    std::move(arguments.payload),
                                    seconds_argument(arguments.timeout));
                  }) {
        sent = session->send(arguments.apci, arguments.destination, std::move(arguments.payload),
                             seconds_argument(arguments.timeout));
    } else {
        sent = session->send(arguments.apci, arguments.destination, std::move(arguments.payload));
    }
    Py_END_ALLOW_THREADS;
    if (!sent) return raise_session_error(state_by_type(Py_TYPE(self)), sent.error());
    Py_RETURN_NONE;
}

template <class Session>
PyObject* session_next(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    double timeout = 0;
    if (!read_seconds_argument("next", args, nargs, kwnames, timeout)) return nullptr;
    Session* session = session_of<Session>(self);
    std::optional<std::vector<knxip::SessionEvent>> events;
    Py_BEGIN_ALLOW_THREADS;
    events = session->next(kEventsPerCall, seconds_argument(timeout));
    Py_END_ALLOW_THREADS;
    return events_to_python(state_by_type(Py_TYPE(self)), std::move(events));
}

template <class Session>
PyObject* session_close(PyObject* self, PyObject*) {
    Session* session = session_of<Session>(self);
    Py_BEGIN_ALLOW_THREADS;
    session->close();
    Py_END_ALLOW_THREADS;
    Py_RETURN_NONE;
}

template <class Session>
PyObject* session_connected(PyObject* self, void*) {
    return PyBool_FromLong(session_of<Session>(self)->connected());
}

// The docstrings of a session type and of its three methods.
struct SessionDocs {
    const char* type;
    const char* send;
    const char* next;
    const char* close;
};

// Makes the session type `name` of `module` (tavrel._native.<name>) with its constructor, the
// methods send, next and close, its properties and docstrings, adds it to the module and keeps it
// in `out`.
template <class Session>
int add_session_type(PyObject* module, const char* name, newfunc make, PyGetSetDef* properties,
                     const SessionDocs& docs, PyObject*& out) {
    constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
    static PyMethodDef methods[] = {
        {"send", as_method(session_send<Session>), kFast, docs.send},
        {"next", as_method(session_next<Session>), kFast, docs.next},
        {"close", session_close<Session>, METH_NOARGS, docs.close},
        {nullptr, nullptr, 0, nullptr},
    };
    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(make)},
        {Py_tp_dealloc, reinterpret_cast<void*>(session_dealloc<Session>)},
        {Py_tp_methods, methods},
        {Py_tp_getset, properties},
        {Py_tp_doc, const_cast<char*>(docs.type)},
        {0, nullptr},
    };
    static const std::string qualified = std::string("tavrel._native.") + name;
    static PyType_Spec spec = {
        qualified.c_str(),
        sizeof(SessionObject<Session>),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
        slots,
    };
    out = PyType_FromModuleAndSpec(module, &spec, nullptr);
    if (out == nullptr) return -1;
    return PyModule_AddObjectRef(module, name, out);
}

}  // namespace tavrel::python::native
