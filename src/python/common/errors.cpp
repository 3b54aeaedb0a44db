/*
 * Makes the five exception classes, KnxError and four subclasses of it, from a table kept in
 * ErrorClass order, and holds strong references to them in ErrorClasses. The classes are either
 * created fresh in `_tavrel` or taken from a module that already made them. The first
 * slash-separated segment of a refusal code selects the class. `error_instance` builds an instance
 * that carries `code`, `dpt` and `field`, and `raise_instance` sets it as the current exception
 * and drops its own reference.
 */
#include "python/common/errors.hpp"

namespace tavrel::python {
namespace {

struct ClassSpec {
    const char* qualified_name;
    const char* short_name;
    const char* doc;
};

// The rows must stay in ErrorClass order, because index 0 is the base class that every later row
// derives from.
constexpr ClassSpec kSpecs[] = {
    {"_tavrel.KnxError", "KnxError",
     "A refused KNX operation, carrying `code`, `dpt` and `field`."},
    {"_tavrel.KnxResolveError", "KnxResolveError",
     "The datapoint identifier does not resolve to a row this build writes."},
    {"_tavrel.KnxTransportError", "KnxTransportError",
     "The transport or the standard's transport rules refused the operation."},
    {"_tavrel.KnxSemanticError", "KnxSemanticError",
     "The value does not satisfy the datapoint's declared semantics."},
    {"_tavrel.KnxAdapterError", "KnxAdapterError",
     "The document does not answer the datapoint's declared composition items."},
};

PyObject* raise_with_message(PyObject* type, std::string_view message) {
    // If building the text fails, that error stays set and nothing else is raised.
    PyRef value(text_object(message));
    if (value) PyErr_SetObject(type, value.get());
    return nullptr;
}

}  // namespace

PyObject* ErrorClasses::for_code(std::string_view code) const {
    // When there is no slash, `find` returns npos and the whole code is used. For example,
    // "semantic/range" gives "semantic", while "timeout" selects Base.
    std::string_view segment = code.substr(0, code.find('/'));
    if (segment == "resolve") return get(ErrorClass::Resolve);
    if (segment == "adapter") return get(ErrorClass::Adapter);
    if (segment == "semantic") return get(ErrorClass::Semantic);
    // Both the "pipeline" and "transport" segments select the transport class.
    if (segment == "pipeline" || segment == "transport") return get(ErrorClass::Transport);
    return get(ErrorClass::Base);
}

int ErrorClasses::traverse(visitproc visit, void* arg) const {
    for (PyObject* type : classes) Py_VISIT(type);
    return 0;
}

void ErrorClasses::clear() {
    for (PyObject*& type : classes) Py_CLEAR(type);
}

int create_exception_classes(PyObject* module, ErrorClasses& out) {
    for (int index = 0; index < static_cast<int>(ErrorClass::Count); ++index) {
        // Index 0 derives from Exception, and every later class derives from `classes[0]`, which
        // the first iteration made.
        PyObject* base = index == 0 ? PyExc_Exception : out.classes[0];
        const ClassSpec& spec = kSpecs[index];
        out.classes[index] =
            PyErr_NewExceptionWithDoc(spec.qualified_name, spec.doc, base, nullptr);
        if (out.classes[index] == nullptr) return -1;
        // `PyModule_AddObjectRef` adds its own reference, so the state's reference is kept
        // separately from the module's.
        if (PyModule_AddObjectRef(module, spec.short_name, out.classes[index]) < 0) return -1;
    }
    return 0;
}

int take_exception_classes(PyObject* low_level, ErrorClasses& out) {
    for (int index = 0; index < static_cast<int>(ErrorClass::Count); ++index) {
        // The attribute lookup returns a new reference, and `out` keeps that reference.
        PyObject* value = PyObject_GetAttrString(low_level, kSpecs[index].short_name);
        if (value == nullptr) return -1;
        if (!PyExceptionClass_Check(value)) {
            Py_DECREF(value);
            PyErr_Format(PyExc_ImportError, "%s is not an exception class",
                         kSpecs[index].qualified_name);
            return -1;
        }
        out.classes[index] = value;
    }
    return 0;
}

PyObject* error_instance(PyObject* type, std::string_view code, std::string_view message,
                         const std::optional<std::string>& dpt,
                         const std::optional<std::string>& field) {
    PyRef text(text_object(message));
    if (!text) return nullptr;
    // The class is called with the message as its only argument.
    PyRef instance(PyObject_CallOneArg(type, text.get()));
    if (!instance) return nullptr;
    struct Attribute {
        const char* name;
        std::optional<std::string_view> value;
    };
    // Each `std::optional<std::string>` converts to a view of the caller's string, and those
    // strings outlive the loop.
    for (auto [name, value] :
         {Attribute{"code", code}, Attribute{"dpt", dpt}, Attribute{"field", field}}) {
        // An absent value becomes None, so all three attributes always exist on the instance.
        PyRef object = value ? PyRef(text_object(*value)) : PyRef::borrow(Py_None);
        if (!object || PyObject_SetAttrString(instance.get(), name, object.get()) < 0) {
            // On failure, the `instance` PyRef releases the partly built object.
            return nullptr;
        }
    }
    return instance.release();
}

PyObject* raise_instance(PyObject* instance) {
    if (instance != nullptr) {
        // The instance is raised as its own type, so a handler for KnxError also catches the
        // subclasses.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance)), instance);
        Py_DECREF(instance);
    }
    return nullptr;
}

PyObject* refused(const ErrorClasses& classes, const contract::Refusal& refusal) {
    std::optional<std::string> dpt;
    if (refusal.dpt) dpt = refusal.dpt->display();
    return raise_instance(error_instance(classes.for_code(refusal.code), refusal.code,
                                         refusal.message, dpt, refusal.field));
}

PyObject* to_py_value_error(std::string_view message) {
    return raise_with_message(PyExc_ValueError, message);
}

PyObject* to_py_runtime_error(std::string_view message) {
    return raise_with_message(PyExc_RuntimeError, message);
}

}  // namespace tavrel::python
