// tavrel._native: the native half of the tavrel package, for what _tavrel does not expose.
// Multi-phase initialisation: module_exec fills the module state; traverse, clear and free keep
// the references visible to the garbage collector and release them with the module.
#include "python/native/state.hpp"
#include "python/native/types.hpp"

#include "python/native/codec.hpp"

#include "catalog/schema.hpp"
#include "python/native/project.hpp"

namespace tavrel::python::native {
namespace {

constexpr const char* kModuleDoc =
    "Native half of the tavrel package.\n\n"
    "Takes and returns Python objects (numbers, bytes, tuples, dicts); the public API is the\n"
    "tavrel package, which wraps this module.";

PyObject* catalogue_size(PyObject*, PyObject*) {
    return PyLong_FromSize_t(catalog::rows().size());
}

PyMethodDef kMethods[] = {
    {"catalogue_size", catalogue_size, METH_NOARGS,
     "catalogue_size()\n--\n\nThe number of datapoint types in the compiled catalogue."},
    {"discover", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(discover)),
     METH_VARARGS | METH_KEYWORDS,
     "discover(timeout=3.0, local_ip=None, target=None)\n--\n\n"
     "Searches for gateways: a SEARCH_REQUEST to 224.0.23.12:3671 on local_ip's interface, or\n"
     "to target (host, port). Returns (gateways, skipped)."},
    {"load_project", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(load_project)),
     METH_VARARGS | METH_KEYWORDS,
     "load_project(path, password=None)\n--\n\nReads an ETS project archive; returns a dict of "
     "tuples for tavrel.project."},
    {nullptr, nullptr, 0, nullptr},
};

int take_exception(PyObject* low_level, const char* name, PyObject** slot) {
    PyObject* value = PyObject_GetAttrString(low_level, name);
    if (value == nullptr) return -1;
    if (!PyExceptionClass_Check(value)) {
        Py_DECREF(value);
        PyErr_Format(PyExc_ImportError, "_tavrel.%s is not an exception class", name);
        return -1;
    }
    *slot = value;
    return 0;
}

int module_exec(PyObject* module) {
    State* state = state_of(module);
    PyObject* low_level = PyImport_ImportModule("_tavrel");
    if (low_level == nullptr) return -1;
    int result = 0;
    if (take_exception(low_level, "KnxError", &state->knx_error) < 0 ||
        take_exception(low_level, "KnxResolveError", &state->resolve_error) < 0 ||
        take_exception(low_level, "KnxTransportError", &state->transport_error) < 0 ||
        take_exception(low_level, "KnxSemanticError", &state->semantic_error) < 0 ||
        take_exception(low_level, "KnxAdapterError", &state->adapter_error) < 0) {
        result = -1;
    }
    Py_DECREF(low_level);
    if (result < 0) return -1;
    struct Interned {
        PyObject** slot;
        const char* text;
    };
    for (auto [slot, text] : {Interned{&state->str_telegram, "telegram"},
                              Interned{&state->str_dropped, "dropped"},
                              Interned{&state->str_lost, "lost"},
                              Interned{&state->str_write, "write"},
                              Interned{&state->str_response, "response"},
                              Interned{&state->str_read, "read"}}) {
        *slot = PyUnicode_InternFromString(text);
        if (*slot == nullptr) return -1;
    }
    if (add_tunnel_type(module, state) < 0 || add_router_type(module, state) < 0) return -1;
    if (result == 0) result = PyModule_AddFunctions(module, kCodecMethods);
    if (result == 0) result = project_exec(module, state);
    return result;
}

int module_traverse(PyObject* module, visitproc visit, void* arg) {
    State* state = state_of(module);
    if (state == nullptr) return 0;
    Py_VISIT(state->knx_error);
    Py_VISIT(state->resolve_error);
    Py_VISIT(state->transport_error);
    Py_VISIT(state->semantic_error);
    Py_VISIT(state->adapter_error);
    Py_VISIT(state->tunnel_session_type);
    Py_VISIT(state->router_session_type);
    Py_VISIT(state->str_telegram);
    Py_VISIT(state->str_dropped);
    Py_VISIT(state->str_lost);
    Py_VISIT(state->str_write);
    Py_VISIT(state->str_response);
    Py_VISIT(state->str_read);
    Py_VISIT(state->code_type);
    Py_VISIT(state->code_cache);
    Py_VISIT(state->project_error);
    Py_VISIT(state->project_password_error);
    return 0;
}

int module_clear(PyObject* module) {
    State* state = state_of(module);
    if (state == nullptr) return 0;
    Py_CLEAR(state->knx_error);
    Py_CLEAR(state->resolve_error);
    Py_CLEAR(state->transport_error);
    Py_CLEAR(state->semantic_error);
    Py_CLEAR(state->adapter_error);
    Py_CLEAR(state->tunnel_session_type);
    Py_CLEAR(state->router_session_type);
    Py_CLEAR(state->str_telegram);
    Py_CLEAR(state->str_dropped);
    Py_CLEAR(state->str_lost);
    Py_CLEAR(state->str_write);
    Py_CLEAR(state->str_response);
    Py_CLEAR(state->str_read);
    Py_CLEAR(state->code_type);
    Py_CLEAR(state->code_cache);
    release_codec_state(state);
    Py_CLEAR(state->project_error);
    Py_CLEAR(state->project_password_error);
    return 0;
}

void module_free(void* module) {
    module_clear(static_cast<PyObject*>(module));
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

}  // namespace

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "tavrel._native", kModuleDoc,  sizeof(State), kMethods, kSlots,
    module_traverse,       module_clear,     module_free,
};

}  // namespace tavrel::python::native

PyMODINIT_FUNC PyInit__native() {
    return PyModuleDef_Init(&tavrel::python::native::module_def);
}
