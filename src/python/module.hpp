// The module state of _tavrel and what the module frame needs from the other sources of the
// extension. Functions reach the state through their module object, methods through their defining
// type (PyType_GetModuleByDef); no Python object lives in a process global, so a second
// interpreter gets classes of its own.
#pragma once

#include "python/common/arguments.hpp"
#include "python/common/errors.hpp"
#include "python/common/module_state.hpp"
#include "python/py_ref.hpp"

namespace tavrel::python {

extern PyModuleDef module_def;

struct State {
    ErrorClasses errors;
    PyObject* tunnel_client_type;
    PyObject* route_client_type;
};

inline State* state_of(PyObject* module) {
    return module_state<State>(module);
}

// The state of the module that defined the class of `self`.
inline State* state_of_object(PyObject* self) {
    return defining_state<State>(Py_TYPE(self), &module_def);
}

// The state of this interpreter's _tavrel, for a static method, which is handed no object to
// find it through; nullptr with RuntimeError set before the module ran.
State* interpreter_state();

PyObject* load_knxproj_json(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames);
PyObject* discover_gateways_json(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames);

// Each makes its class for `module`, adds it, and keeps it in `out` (a strong reference).
int add_tunnel_client_class(PyObject* module, PyObject*& out);
int add_route_client_class(PyObject* module, PyObject*& out);

}  // namespace tavrel::python
