// Module state of tavrel._native: every type and exception reference the module holds lives here,
// reached from a function through its module object and from a method through its defining type
// (PyType_GetModuleByDef), never through a process global. A second interpreter or a reloaded
// module gets a state of its own.
#pragma once

#include "python/common/errors.hpp"
#include "python/common/module_state.hpp"

namespace tavrel::python::native {

// The exception classes are _tavrel's own objects, so that `tavrel.KnxError is _tavrel.KnxError`
// and an except clause written for either module catches what the other raises.
struct State {
    ErrorClasses errors;
    // The session types, and the strings every event carries, made once.
    PyObject* tunnel_session_type;
    PyObject* router_session_type;
    PyObject* str_telegram;
    PyObject* str_dropped;
    PyObject* str_lost;
    PyObject* str_write;
    PyObject* str_response;
    PyObject* str_read;
    // tavrel.Code, registered by tavrel.codec at import; code-table readings are made of it.
    PyObject* code_type;
    // Code readings already made, keyed by code table and value: a Code is an immutable int, and
    // making one through its Python class costs more than the whole reading.
    PyObject* code_cache;
    // What the codec keeps between calls: the field names readings are keyed by and the
    // identifiers already resolved (codec.cpp).
    struct CodecCache* codec_cache;
    // The project import's own classes: ProjectError (a ValueError) and its subclass
    // ProjectPasswordError.
    PyObject* project_error;
    PyObject* project_password_error;
};

extern PyModuleDef module_def;

inline State* state_of(PyObject* module) {
    return module_state<State>(module);
}
inline State* state_by_type(PyTypeObject* type) {
    return defining_state<State>(type, &module_def);
}

}  // namespace tavrel::python::native
