// tavrel._native: the native half of the tavrel package, for what _tavrel does not expose.
// Multi-phase initialisation: module_exec fills the module state; traverse, clear and free keep
// the references visible to the garbage collector and release them with the module.
#include "python/native/state.hpp"
#include "python/native/types.hpp"

#include "python/native/codec.hpp"

#include "catalog/schema.hpp"
#include "python/native/project.hpp"
#include "python/py_ref.hpp"

namespace tavrel::python::native {
namespace {

constexpr const char* kModuleDoc =
    "Native half of the tavrel package.\n\n"
    "Takes and returns Python objects (numbers, bytes, tuples, dicts); the public API is the\n"
    "tavrel package, which wraps this module.";

// Counts the rows of the compiled catalogue and takes no arguments (METH_NOARGS).
PyObject* catalogue_size(PyObject*, PyObject*) {
    return PyLong_FromSize_t(catalog::rows().size());
}

// Holds only the functions defined outside the codec. module_exec adds kCodecMethods later, so
// both lists end up on the same module.
PyMethodDef kMethods[] = {
    {"catalogue_size", catalogue_size, METH_NOARGS,
     "catalogue_size()\n--\n\nThe number of datapoint types in the compiled catalogue."},
    {"discover", as_method(discover), METH_VARARGS | METH_KEYWORDS,
     "discover(timeout=3.0, local_ip=None, target=None)\n--\n\n"
     "Searches for gateways: a SEARCH_REQUEST to 224.0.23.12:3671 on local_ip's interface, or\n"
     "to target (host, port). Returns (gateways, skipped)."},
    {"load_project", as_method(load_project), METH_VARARGS | METH_KEYWORDS,
     "load_project(path, password=None)\n--\n\nReads an ETS project archive; returns a dict of "
     "tuples for tavrel.project."},
    {nullptr, nullptr, 0, nullptr},
};

int module_exec(PyObject* module) {
    State* state = state_of(module);
    // The whole initialisation fails if _tavrel cannot be imported, since the exception classes
    // held in state->errors are taken from it.
    PyRef low_level(PyImport_ImportModule("_tavrel"));
    if (!low_level || take_exception_classes(low_level.get(), state->errors) < 0) return -1;
    int result = 0;
    struct Interned {
        PyObject** slot;
        const char* text;
    };
    // Each interned string goes straight into its state slot. On a failure midway, the slots
    // already filled stay owned by the state, where module_clear releases them.
    for (auto [slot, text] :
         {Interned{&state->str_telegram, "telegram"}, Interned{&state->str_dropped, "dropped"},
          Interned{&state->str_lost, "lost"}, Interned{&state->str_write, "write"},
          Interned{&state->str_response, "response"}, Interned{&state->str_read, "read"}}) {
        *slot = PyUnicode_InternFromString(text);
        if (*slot == nullptr) return -1;
    }
    // Order: the session types first, then the codec functions, then the project exceptions. Each
    // step runs only if the previous one returned 0.
    if (add_tunnel_type(module, state) < 0 || add_router_type(module, state) < 0) return -1;
    if (result == 0) result = PyModule_AddFunctions(module, kCodecMethods);
    if (result == 0) result = project_exec(module, state);
    return result;
}

// Must visit every Python reference that module_clear releases, or the collector cannot see cycles
// through the module state.
int module_traverse(PyObject* module, visitproc visit, void* arg) {
    State* state = state_of(module);
    // Nothing to visit when the module has no state.
    if (state == nullptr) return 0;
    if (int visited = state->errors.traverse(visit, arg)) return visited;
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
    state->errors.clear();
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
    // Codec state is released here but not visited in traverse, since it is released through
    // release_codec_state rather than by a visit.
    release_codec_state(state);
    Py_CLEAR(state->project_error);
    Py_CLEAR(state->project_password_error);
    return 0;
}

}  // namespace

// The module state is one State of sizeof(State) bytes. exec_slots<module_exec> gives multi-phase
// init, and free_module<module_clear> builds the free hook from module_clear.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "tavrel._native", kModuleDoc,
    sizeof(State),         kMethods,         exec_slots<module_exec>,
    module_traverse,       module_clear,     free_module<module_clear>,
};

}  // namespace tavrel::python::native

// Returns the definition, not a module; the interpreter creates the module and then runs
// module_exec.
PyMODINIT_FUNC PyInit__native() {
    return PyModuleDef_Init(&tavrel::python::native::module_def);
}
