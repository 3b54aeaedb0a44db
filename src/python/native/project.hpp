// Project import for tavrel._native (see project.cpp).
#pragma once

#include "python/native/state.hpp"

namespace tavrel::python::native {

// load_project(path, password=None) -> dict of tuples; METH_VARARGS | METH_KEYWORDS.
PyObject* load_project(PyObject* module, PyObject* args, PyObject* kwargs);

// Creates the project exception classes in the module state and adds them to the module.
int project_exec(PyObject* module, State* state);

}  // namespace tavrel::python::native
