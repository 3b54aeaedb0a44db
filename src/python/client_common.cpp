/*
 * Glue shared by the client classes: a Failure becomes a Python exception, group-write arguments
 * are read and judged while the interpreter lock is still held, and each client heap type is
 * created and added to the module.
 */
#include "python/client_common.hpp"

#include "python/common/arguments.hpp"

namespace tavrel::python {

PyObject* raise_failure(const ErrorClasses& classes, const Failure& failure) {
    // A refusal is raised through the module's own error classes; any other failure becomes a
    // RuntimeError carrying its message.
    if (failure.kind == Failure::Kind::Refused) return refused(classes, failure.refusal);
    return to_py_runtime_error(failure.message);
}

std::optional<contract::GroupWrite> judged_write(const ErrorClasses& classes, const char* function,
                                                 PyObject* const* args, Py_ssize_t nargs,
                                                 PyObject* kwnames) {
    static constexpr const char* kNames[] = {"group", "dpt", "value_json"};
    PyObject* values[3];
    if (!read_arguments(function, kNames, args, nargs, kwnames, values)) return std::nullopt;
    std::string_view texts[3];
    for (int i = 0; i < 3; ++i) {
        // The first argument that is not text stops the call with the Python error already set.
        if (!text_argument(values[i], function, kNames[i], texts[i])) return std::nullopt;
    }
    auto plan = contract::judge_group_write(texts[0], texts[1], texts[2]);
    if (!plan) {
        // Only the exception it sets matters here; its return value is dropped.
        refused(classes, plan.error());
        return std::nullopt;
    }
    return std::move(*plan);
}

int add_client_type(PyObject* module, PyType_Spec* spec, const char* name, PyObject*& out) {
    PyRef type(PyType_FromModuleAndSpec(module, spec, nullptr));
    if (!type) return -1;
    // The dotted spec name gives the type its __module__ (a dotless one leaves it without, which
    // pydoc and pickle trip over); re-setting __name__ keeps the type's own name unprefixed.
    PyRef short_name(PyUnicode_FromString(name));
    if (!short_name) return -1;
    if (PyObject_SetAttrString(type.get(), "__name__", short_name.get()) < 0) return -1;
    // PyModule_AddObjectRef does not steal the reference, so the module holds its own and `out`
    // receives the one released from `type`; on any earlier failure `out` is left untouched.
    if (PyModule_AddObjectRef(module, name, type.get()) < 0) return -1;
    out = type.release();
    return 0;
}

}  // namespace tavrel::python
