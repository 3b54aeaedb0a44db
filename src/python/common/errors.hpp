// The exception classes rooted at _tavrel.KnxError, held by each module's state, and the helpers
// that turn error values into Python exceptions. Both extensions raise through these, so a code
// selects the same class whichever module refused. Each raising helper sets the Python error
// indicator and returns nullptr, so a caller can write `return refused(classes, r);`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "contract/refusal.hpp"
#include "python/py_ref.hpp"

namespace tavrel::python {

enum class ErrorClass { Base, Resolve, Transport, Semantic, Adapter, Count };

struct ErrorClasses {
    PyObject* classes[static_cast<int>(ErrorClass::Count)] = {};

    PyObject* get(ErrorClass which) const { return classes[static_cast<int>(which)]; }
    // The class a code's first segment selects.
    PyObject* for_code(std::string_view code) const;

    int traverse(visitproc visit, void* arg) const;
    void clear();
};

// Makes the five classes and adds them to `module` in their documented order; -1 on failure.
int create_exception_classes(PyObject* module, ErrorClasses& out);
// Takes the five classes from the module `_tavrel` already made them in; -1 on failure.
int take_exception_classes(PyObject* low_level, ErrorClasses& out);

// A new instance of `type` with its `code`, `dpt` and `field` attributes; nullptr with the Python
// error set.
PyObject* error_instance(PyObject* type, std::string_view code, std::string_view message,
                         const std::optional<std::string>& dpt = std::nullopt,
                         const std::optional<std::string>& field = std::nullopt);

// Raises `instance` (a new reference, or nullptr when building it failed) as its own class.
PyObject* raise_instance(PyObject* instance);

// Raises the refusal as the class its code selects.
PyObject* refused(const ErrorClasses& classes, const contract::Refusal& refusal);

PyObject* to_py_value_error(std::string_view message);
PyObject* to_py_runtime_error(std::string_view message);

// A UTF-8 text as a str; nullptr with the Python error set.
inline PyObject* text_object(std::string_view value) {
    return PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
}

}  // namespace tavrel::python
