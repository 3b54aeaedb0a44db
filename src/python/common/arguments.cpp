/*
 * Reads the arguments of vectorcall functions, where positional values come first in `args` and
 * each keyword's value follows at `args[nargs + k]`, in `kwnames` order. Every reader sets a
 * Python exception before it returns false or nullptr, so a caller only has to pass that result
 * on. `single_argument` and `read_arguments` match values to names by position or keyword. The
 * other readers then check and convert one value each, and `seconds_argument` turns a checked
 * count of seconds into a steady_clock wait.
 */
#include "python/common/arguments.hpp"

#include <cmath>

namespace tavrel::python {

PyObject* single_argument(const char* function, const char* name, PyObject* const* args,
                          Py_ssize_t nargs, PyObject* kwnames) {
    // `kwnames` is null when the call passed no keywords, so the keyword count is zero in that
    // case.
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nargs + nkw != 1) {
        PyErr_Format(PyExc_TypeError, "%s() takes exactly one argument (%zd given)", function,
                     nargs + nkw);
        return nullptr;
    }
    // With one positional value and no keywords, that value is the argument.
    if (nargs == 1) return args[0];
    PyObject* key = PyTuple_GET_ITEM(kwnames, 0);
    if (PyUnicode_CompareWithASCIIString(key, name) != 0) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function,
                     key);
        return nullptr;
    }
    // Otherwise `nargs` is 0 and `nkw` is 1, so the keyword's value is at `args[nargs + 0]`, which
    // is `args[0]`.
    return args[0];
}

bool single_text_argument(const char* function, const char* name, PyObject* const* args,
                          Py_ssize_t nargs, PyObject* kwnames, std::string_view& out) {
    PyObject* value = single_argument(function, name, args, nargs, kwnames);
    // The `&&` runs `text_argument` only when an argument was found, and either failing step
    // leaves its own exception set.
    return value != nullptr && text_argument(value, function, name, out);
}

bool read_arguments(const char* function, std::span<const char* const> names, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> out) {
    const auto expected = static_cast<Py_ssize_t>(names.size());
    if (nargs > expected) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional arguments but %zd were given",
                     function, expected, nargs);
        return false;
    }
    // Slots past the positional count start as null so the keyword loop can tell a filled slot
    // from a free one. For example, with names {a, b} and one positional value, `out` becomes
    // {args[0], null}.
    for (std::size_t i = 0; i < names.size(); ++i)
        out[i] = i < static_cast<std::size_t>(nargs) ? args[i] : nullptr;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        std::size_t index = 0;
        // This is a linear search of `names` that compares each keyword as ASCII text.
        while (index < names.size() && PyUnicode_CompareWithASCIIString(key, names[index]) != 0) {
            ++index;
        }
        if (index == names.size()) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function,
                         key);
            return false;
        }
        // This catches a keyword that names a slot already filled, either by position or by an
        // earlier keyword.
        if (out[index] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function,
                         names[index]);
            return false;
        }
        // Keyword values follow the positional ones in `args`, in the same order as `kwnames`.
        out[index] = args[nargs + k];
    }
    // A slot that is still null was never supplied, and the first such slot in `names` order is
    // the one reported.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (out[i] == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", function,
                         names[i]);
            return false;
        }
    }
    return true;
}

bool text_argument(PyObject* value, const char* function, const char* name, std::string_view& out) {
    if (!PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str, not %.50s", function, name,
                     Py_TYPE(value)->tp_name);
        return false;
    }
    Py_ssize_t size = 0;
    // The pointer refers to the str's own UTF-8 buffer, which is why `out` is valid only while
    // `value` lives. The call returns null with the error set, for example for a str holding lone
    // surrogates.
    const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
    if (utf8 == nullptr) return false;
    out = std::string_view(utf8, static_cast<std::size_t>(size));
    return true;
}

bool timeout_ms_argument(PyObject* value, const char* function, unsigned long long& out) {
    if (!PyLong_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s() argument 'timeout_ms' must be int, not %.50s", function,
                     Py_TYPE(value)->tp_name);
        return false;
    }
    // A negative int or one above 2^64-1 sets OverflowError and returns all ones. Because 2^64-1
    // is also a valid value, the check below needs `PyErr_Occurred` to tell the two apart.
    out = PyLong_AsUnsignedLongLong(value);
    return !(out == static_cast<unsigned long long>(-1) && PyErr_Occurred());
}

bool seconds_value(PyObject* value, const char* what, double& out) {
    // This accepts floats and objects convertible to float. A result of -1.0 is a real value, so
    // it means failure only when an error is set. Infinities pass through unchanged.
    out = PyFloat_AsDouble(value);
    if (out == -1.0 && PyErr_Occurred()) return false;
    if (std::isnan(out)) {
        PyErr_Format(PyExc_ValueError, "%s must be a number of seconds, not NaN", what);
        return false;
    }
    return true;
}

bool read_seconds_argument(const char* function, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames, double& out) {
    // A single name lets `read_arguments` accept `timeout` either by position or as a keyword.
    static constexpr const char* kNames[] = {"timeout"};
    PyObject* value;
    if (!read_arguments(function, kNames, args, nargs, kwnames, {&value, 1})) return false;
    return seconds_value(value, "timeout", out);
}

std::chrono::steady_clock::duration seconds_argument(double seconds) {
    // About thirty years: long enough to mean "no limit", short enough not to overflow a clock.
    constexpr double kLongest = 1e9;
    // The negated comparison sends zero, negative values and NaN to a zero wait; for example, -3.0
    // gives zero.
    if (!(seconds > 0)) return std::chrono::steady_clock::duration::zero();
    // For example, 1e12 or infinity is cut to 1e9 seconds before the conversion.
    if (seconds > kLongest) seconds = kLongest;
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
}

bool ipv4_argument(const char* text, const char* what, asio::ip::address_v4& out) {
    std::error_code ec;
    // This parses the text as a dotted numeric address without any name lookup, and it reports
    // failure through `ec` instead of throwing.
    out = asio::ip::make_address_v4(text, ec);
    if (ec) {
        PyErr_Format(PyExc_ValueError, "%s must be a numeric IPv4 address, not '%s'", what, text);
        return false;
    }
    return true;
}

}  // namespace tavrel::python
