// The _tavrel module: its ten functions, the two client classes and the exception classes.
// Multi-phase initialisation keeps them in module state, one set per interpreter.
#include "python/module.hpp"

#include <string>

#include "core/address.hpp"

namespace tavrel::python {
namespace {

// Parses `text` as `Address` and returns the integer form when `want_raw` is set, or the display
// text otherwise. The parse and format functions therefore share this path, which normalises the
// text.
template <class Address>
PyObject* parse_address(const char* function, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames, bool want_raw) {
    std::string_view text;
    if (!single_text_argument(function, "value", args, nargs, kwnames, text)) return nullptr;
    auto address = Address::parse(text);
    // A parse failure becomes a ValueError carrying the parse error's display text.
    if (!address) return to_py_value_error(address.error().display());
    if (want_raw) return PyLong_FromUnsignedLong(address->raw());
    return text_object(address->display());
}

template <class Address>
PyObject* address_from_raw(const char* function, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
    PyObject* value = single_argument(function, "raw", args, nargs, kwnames);
    if (value == nullptr) return nullptr;
    if (!PyLong_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s() argument 'raw' must be int, not %.50s", function,
                     Py_TYPE(value)->tp_name);
        return nullptr;
    }
    // A negative int makes this call raise OverflowError.
    unsigned long raw = PyLong_AsUnsignedLong(value);
    if (raw == static_cast<unsigned long>(-1) && PyErr_Occurred()) return nullptr;
    // Addresses hold 16 bits: 65535 passes this check, and 65536 is refused here.
    if (raw > 0xFFFF) {
        PyErr_SetString(PyExc_OverflowError, "raw address is greater than 65535");
        return nullptr;
    }
    return text_object(Address::from_raw(static_cast<std::uint16_t>(raw)).display());
}

// Casting through a plain function pointer lets the compiler accept the cast from the fastcall
// signature to PyCFunction. `kFlags` tells Python how to call the function.
#define TAVREL_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

PyObject* parse_individual_address(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    return parse_address<core::IndividualAddress>("parse_individual_address", a, n, k, false);
}
PyObject* format_individual_address(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    return parse_address<core::IndividualAddress>("format_individual_address", a, n, k, false);
}
PyObject* parse_group_address(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    return parse_address<core::GroupAddress>("parse_group_address", a, n, k, false);
}
PyObject* format_group_address(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    return parse_address<core::GroupAddress>("format_group_address", a, n, k, false);
}
PyObject* group_address_to_raw(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    return parse_address<core::GroupAddress>("group_address_to_raw", a, n, k, true);
}
PyObject* group_address_from_raw(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    return address_from_raw<core::GroupAddress>("group_address_from_raw", a, n, k);
}
PyObject* individual_address_to_raw(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    return parse_address<core::IndividualAddress>("individual_address_to_raw", a, n, k, true);
}
PyObject* individual_address_from_raw(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    return address_from_raw<core::IndividualAddress>("individual_address_from_raw", a, n, k);
}

constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

// Each docstring of the form "name(args)\n--\n\n" gives Python a text signature for introspection.
// The null entry at the end closes the table.
PyMethodDef kFunctions[] = {
    {"parse_individual_address", TAVREL_FASTCALL(parse_individual_address), kFlags,
     "parse_individual_address(value)\n--\n\n"},
    {"format_individual_address", TAVREL_FASTCALL(format_individual_address), kFlags,
     "format_individual_address(value)\n--\n\n"},
    {"parse_group_address", TAVREL_FASTCALL(parse_group_address), kFlags,
     "parse_group_address(value)\n--\n\n"},
    {"format_group_address", TAVREL_FASTCALL(format_group_address), kFlags,
     "format_group_address(value)\n--\n\n"},
    {"load_knxproj_json", TAVREL_FASTCALL(load_knxproj_json), kFlags,
     "load_knxproj_json(path)\n--\n\n"},
    {"group_address_to_raw", TAVREL_FASTCALL(group_address_to_raw), kFlags,
     "group_address_to_raw(value)\n--\n\n"},
    {"group_address_from_raw", TAVREL_FASTCALL(group_address_from_raw), kFlags,
     "group_address_from_raw(raw)\n--\n\n"},
    {"individual_address_to_raw", TAVREL_FASTCALL(individual_address_to_raw), kFlags,
     "individual_address_to_raw(value)\n--\n\n"},
    {"individual_address_from_raw", TAVREL_FASTCALL(individual_address_from_raw), kFlags,
     "individual_address_from_raw(raw)\n--\n\n"},
    {"discover_gateways_json", TAVREL_FASTCALL(discover_gateways_json), kFlags,
     "discover_gateways_json(options_json)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Where an interpreter keeps its first _tavrel module. Importing again after the module left
// sys.modules hands out that module's objects, so classes and functions keep their identity, as a
// module made once per process did.
constexpr const char* kRegistryKey = "_tavrel.module";

// Returns the interpreter's borrowed dict, or null with an error set.
PyObject* registry() {
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    // When the interpreter returns null without setting an error, one is set here so that callers
    // can simply return -1.
    if (dict == nullptr && !PyErr_Occurred()) {
        PyErr_SetString(PyExc_RuntimeError, "_tavrel: no interpreter state to keep the module in");
    }
    return dict;
}

// Copies the first module's non-dunder globals into the new module and takes new references to its
// classes. This way each state owns the references that its clear releases.
int adopt(PyObject* module, PyObject* first) {
    PyObject* from = PyModule_GetDict(first);
    PyObject* into = PyModule_GetDict(module);
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(from, &position, &key, &value)) {
        // Names that begin with two underscores are skipped.
        if (PyUnicode_Check(key) && PyUnicode_READ_CHAR(key, 0) == '_' &&
            PyUnicode_GET_LENGTH(key) > 1 && PyUnicode_READ_CHAR(key, 1) == '_') {
            continue;  // the import system sets the dunders of each module object itself
        }
        if (PyDict_SetItem(into, key, value) < 0) return -1;
    }
    const State* source = state_of(first);
    State* state = state_of(module);
    for (int i = 0; i < static_cast<int>(ErrorClass::Count); ++i) {
        state->errors.classes[i] = Py_NewRef(source->errors.classes[i]);
    }
    state->tunnel_client_type = Py_NewRef(source->tunnel_client_type);
    state->route_client_type = Py_NewRef(source->route_client_type);
    return 0;
}

int module_exec(PyObject* module) {
    PyObject* modules = registry();
    if (modules == nullptr) return -1;
    PyRef key(PyUnicode_FromString(kRegistryKey));
    if (!key) return -1;
    // This is a borrowed reference. A null result means either that the key is absent or that the
    // lookup failed, and the next check tells the two apart.
    PyObject* first = PyDict_GetItemWithError(modules, key.get());
    if (first != nullptr) return adopt(module, first);
    if (PyErr_Occurred()) return -1;
    State* state = state_of(module);
    if (add_tunnel_client_class(module, state->tunnel_client_type) < 0) return -1;
    if (add_route_client_class(module, state->route_client_type) < 0) return -1;
    if (create_exception_classes(module, state->errors) < 0) return -1;
    // The registry holds a strong reference to the first module, which keeps it alive after it
    // leaves sys.modules.
    return PyDict_SetItem(modules, key.get(), module);
}

int module_traverse(PyObject* module, visitproc visit, void* arg) {
    const State* state = state_of(module);
    // When `state_of` yields null there is nothing to visit.
    if (state == nullptr) return 0;
    for (PyObject* type : {state->tunnel_client_type, state->route_client_type}) Py_VISIT(type);
    return state->errors.traverse(visit, arg);
}

int module_clear(PyObject* module) {
    if (State* state = state_of(module)) {
        // `Py_CLEAR` nulls each pointer, so this function can run again from m_free without
        // releasing a reference twice.
        for (PyObject** type : {&state->tunnel_client_type, &state->route_client_type}) {
            Py_CLEAR(*type);
        }
        state->errors.clear();
    }
    return 0;
}

}  // namespace

// The state is `sizeof(State)` bytes and Python zero-fills it, so its pointers start out null. The
// m_free slot reuses `module_clear`.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_tavrel",    "",
    sizeof(State),         kFunctions,   exec_slots<module_exec>,
    module_traverse,       module_clear, free_module<module_clear>,
};

// Gives the state of the first `_tavrel` module in this interpreter, which exists only after
// `module_exec` has run there. `PyDict_GetItemString` does not report lookup errors, so any null
// result is treated as not initialised.
State* interpreter_state() {
    PyObject* modules = registry();
    if (modules == nullptr) return nullptr;
    PyObject* first = PyDict_GetItemString(modules, kRegistryKey);
    if (first == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "_tavrel is not initialised in this interpreter");
        return nullptr;
    }
    return state_of(first);
}

}  // namespace tavrel::python

// Multi-phase initialisation returns only the definition here, and Python runs `module_exec`
// afterwards.
PyMODINIT_FUNC PyInit__tavrel() {
    return PyModuleDef_Init(&tavrel::python::module_def);
}
