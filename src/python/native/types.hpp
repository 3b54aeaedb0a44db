// The session types and functions of tavrel._native, each registered by its own file.
#pragma once

#include <cstddef>

#include "python/native/state.hpp"

namespace tavrel::python::native {

// At most this many events per next(), so one call never holds the interpreter lock for long.
inline constexpr std::size_t kEventsPerCall = 256;

int add_tunnel_type(PyObject* module, State* state);
int add_router_type(PyObject* module, State* state);
// discover(timeout=3.0, local_ip=None, target=None), METH_VARARGS | METH_KEYWORDS.
PyObject* discover(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace tavrel::python::native
