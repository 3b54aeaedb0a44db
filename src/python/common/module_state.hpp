// Reaching a multi-phase module's state: from the module object, or from a type the module defined
// (PyType_GetModuleByDef), as both extensions do.
#pragma once

#include "python/py_ref.hpp"

namespace tavrel::python {

template <class State>
State* module_state(PyObject* module) {
    return static_cast<State*>(PyModule_GetState(module));
}

// The state of the module `definition` made that defined `type`; nullptr with TypeError set for a
// foreign type.
template <class State>
State* defining_state(PyTypeObject* type, PyModuleDef* definition) {
    PyObject* module = PyType_GetModuleByDef(type, definition);
    return module == nullptr ? nullptr : module_state<State>(module);
}

// The m_free of a module whose m_clear releases all it holds.
template <inquiry clear>
void free_module(void* module) {
    clear(static_cast<PyObject*>(module));
}

// The m_slots of a module whose whole initialisation is `exec`.
template <int (*exec)(PyObject*)>
PyModuleDef_Slot exec_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
    {0, nullptr},
};

}  // namespace tavrel::python
