/*
 * Converts between Python values and the knxip session types shared by the tunnel and router
 * sessions. `read_send_arguments` checks the five `send()` arguments and turns them into a
 * `SendArguments`, and `transport_error` and `raise_session_error` turn a `SessionError` into a
 * `KnxTransportError`. `events_to_python` turns one batch of `SessionEvent`s into a list of
 * tuples, built by `event_tuple`. The tuples reuse the strings made once in the module `State` and
 * take a new reference to each one they hold.
 */
#include "python/native/sessions.hpp"

#include <string>

#include "python/py_ref.hpp"

namespace tavrel::python::native {

namespace {

// Returns a borrowed reference owned by `State`, so the caller must `Py_INCREF` it before storing
// it. A value that is neither `Read` nor `Response` falls out of the switch and reads as 'write'.
PyObject* service_name(State* state, core::GroupApci apci) {
    switch (apci) {
        case core::GroupApci::Read:
            return state->str_read;
        case core::GroupApci::Response:
            return state->str_response;
        case core::GroupApci::Write:
            break;
    }
    return state->str_write;
}

// Returns a new reference, or nullptr with the error set. `Absent` gives None, `Optimized` gives
// one byte (a value of 0x01 becomes b'\x01'), and `Octets` gives a copy of the octets.
PyObject* payload_object(const core::GroupPayload& payload) {
    switch (payload.kind()) {
        case core::GroupPayload::Kind::Absent:
            Py_RETURN_NONE;
        case core::GroupPayload::Kind::Optimized: {
            const char octet = static_cast<char>(payload.optimized_value());
            return PyBytes_FromStringAndSize(&octet, 1);
        }
        case core::GroupPayload::Kind::Octets:
            break;
    }
    const auto& octets = payload.octets();
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(octets.data()),
                                     static_cast<Py_ssize_t>(octets.size()));
}

// A `Telegram` becomes ('telegram', source, destination, service, payload, timestamp), `Dropped`
// becomes ('dropped', count), and `Lost` becomes ('lost', transport error instance).
PyObject* event_tuple(State* state, const knxip::SessionEvent& event) {
    using Kind = knxip::SessionEvent::Kind;
    switch (event.kind) {
        case Kind::Telegram: {
            PyObject* payload = payload_object(event.payload);
            if (payload == nullptr) return nullptr;
            PyObject* service = service_name(state, event.apci);
            // `PyTuple_SET_ITEM` steals references, and these two objects are borrowed from
            // `State`, so each needs a reference of its own.
            Py_INCREF(service);
            Py_INCREF(state->str_telegram);
            PyObject* tuple = PyTuple_New(6);
            if (tuple == nullptr) {
                Py_DECREF(payload);
                Py_DECREF(service);
                Py_DECREF(state->str_telegram);
                return nullptr;
            }
            PyTuple_SET_ITEM(tuple, 0, state->str_telegram);
            // A failed `PyLong` or `PyFloat` conversion stores nullptr here. The loop below finds
            // it, and freeing the tuple releases the slots that were set and skips the null ones.
            PyTuple_SET_ITEM(tuple, 1, PyLong_FromLong(event.source));
            PyTuple_SET_ITEM(tuple, 2, PyLong_FromLong(event.destination));
            PyTuple_SET_ITEM(tuple, 3, service);
            PyTuple_SET_ITEM(tuple, 4, payload);
            PyTuple_SET_ITEM(tuple, 5, PyFloat_FromDouble(event.timestamp));
            // The loop starts at 1 because slot 0 holds `str_telegram`, which is never null.
            for (Py_ssize_t i = 1; i < 6; ++i) {
                if (PyTuple_GET_ITEM(tuple, i) == nullptr) {
                    Py_DECREF(tuple);
                    return nullptr;
                }
            }
            return tuple;
        }
        case Kind::Dropped:
            return Py_BuildValue("(OK)", state->str_dropped,
                                 static_cast<unsigned long long>(event.dropped));
        case Kind::Lost:
            break;
    }
    // A `Lost` event without an error is reported as a `Closed` fault.
    const knxip::SessionError error =
        event.error.value_or(knxip::SessionError(knxip::SessionFault::Closed));
    // `PyTuple_Pack` takes its own references, so the `PyRef` dropping the instance at scope exit
    // leaves the tuple as its only owner.
    PyRef instance(transport_error(state, error.code(), error.message()));
    if (!instance) return nullptr;
    return PyTuple_Pack(2, state->str_lost, instance.get());
}

}  // namespace

// Builds the instance from the `Transport` class in the module's `ErrorClasses`.
PyObject* transport_error(State* state, std::string_view code, std::string_view message) {
    return error_instance(state->errors.get(ErrorClass::Transport), code, message);
}

PyObject* raise_session_error(State* state, const knxip::SessionError& error) {
    return raise_instance(transport_error(state, error.code(), error.message()));
}

// The service name must match exactly and is case sensitive, so 'Write' gets a ValueError.
bool read_send_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                         SendArguments& out) {
    static constexpr const char* kNames[] = {"service", "group", "payload", "small", "timeout"};
    PyObject* values[5];
    if (!read_arguments("send", kNames, args, nargs, kwnames, values)) return false;
    if (!PyUnicode_Check(values[0])) {
        PyErr_SetString(PyExc_TypeError, "send(): service must be a str");
        return false;
    }
    if (PyUnicode_CompareWithASCIIString(values[0], "write") == 0) {
        out.apci = core::GroupApci::Write;
    } else if (PyUnicode_CompareWithASCIIString(values[0], "response") == 0) {
        out.apci = core::GroupApci::Response;
    } else if (PyUnicode_CompareWithASCIIString(values[0], "read") == 0) {
        out.apci = core::GroupApci::Read;
    } else {
        PyErr_Format(PyExc_ValueError,
                     "send(): service must be 'write', 'response' or 'read', not %R", values[0]);
        return false;
    }
    // The group is the raw 16-bit address. 0x0A03 passes, while -1 or 70000 gets a ValueError
    // before the narrowing cast.
    const long group = PyLong_AsLong(values[1]);
    if (group == -1 && PyErr_Occurred()) return false;
    if (group < 0 || group > 0xFFFF) {
        PyErr_Format(PyExc_ValueError, "send(): group must be a raw 16-bit address, not %ld",
                     group);
        return false;
    }
    out.destination = core::GroupAddress::from_raw(static_cast<std::uint16_t>(group));
    // The truth test of `small` can itself raise, so it runs before the payload is looked at.
    const int small = PyObject_IsTrue(values[3]);
    if (small < 0) return false;
    if (!seconds_value(values[4], "send(): timeout", out.timeout)) return false;

    PyObject* payload = values[2];
    // A read must carry None, and a write or response must carry bytes.
    if (out.apci == core::GroupApci::Read) {
        if (payload != Py_None) {
            PyErr_SetString(PyExc_ValueError, "send(): a read carries no payload (pass None)");
            return false;
        }
        out.payload = core::GroupPayload::absent();
        return true;
    }
    if (payload == Py_None) {
        PyErr_SetString(PyExc_ValueError, "send(): a write or response needs a payload");
        return false;
    }
    Py_buffer view;
    // `PyBUF_SIMPLE` takes any contiguous byte buffer, such as bytes, bytearray or memoryview. The
    // octets are copied and the view is released at once, so no buffer stays held while the
    // session later runs without the interpreter lock.
    if (PyObject_GetBuffer(payload, &view, PyBUF_SIMPLE) < 0) return false;
    const auto* octets = static_cast<const std::uint8_t*>(view.buf);
    std::vector<std::uint8_t> copy(octets, octets + view.len);
    PyBuffer_Release(&view);
    // A small payload is exactly one octet of at most 0x3F. b'\x01' passes, while b'\x40' or
    // b'\x01\x02' is rejected.
    if (small) {
        if (copy.size() != 1 || copy[0] > 0x3F) {
            PyErr_SetString(PyExc_ValueError,
                            "send(): a small payload is one octet of at most 0x3F");
            return false;
        }
        out.payload = core::GroupPayload::optimized(copy[0]);
        return true;
    }
    // An ordinary payload must hold from 1 up to `kMaxPayloadOctets` octets, so an empty one is
    // rejected.
    if (copy.empty() || copy.size() > core::cemi::kMaxPayloadOctets) {
        PyErr_Format(PyExc_ValueError, "send(): a payload is 1 to %zu octets, not %zu",
                     core::cemi::kMaxPayloadOctets, copy.size());
        return false;
    }
    out.payload = core::GroupPayload::octets(std::move(copy));
    return true;
}

// No value means the session has ended, which gives None. The list is sized up front, and if a
// tuple fails partway through, `PyRef` frees the list together with the items already placed in
// it.
PyObject* events_to_python(State* state, std::optional<std::vector<knxip::SessionEvent>> events) {
    if (!events) Py_RETURN_NONE;
    PyRef list(PyList_New(static_cast<Py_ssize_t>(events->size())));
    if (!list) return nullptr;
    Py_ssize_t index = 0;
    for (const auto& event : *events) {
        PyObject* item = event_tuple(state, event);
        if (item == nullptr) return nullptr;
        // `PyList_SET_ITEM` steals the reference to `item`.
        PyList_SET_ITEM(list.get(), index++, item);
    }
    return list.release();
}

}  // namespace tavrel::python::native
