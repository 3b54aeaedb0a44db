// What the two client classes share at the Python boundary: the interpreter-lock release around
// blocking work, raising its failures, and reading the arguments of connect and the writes.
#pragma once

#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "compose/client_parts.hpp"
#include "contract/contract.hpp"
#include "contract/refusal.hpp"
#include "python/common/arguments.hpp"
#include "python/common/errors.hpp"
#include "python/py_ref.hpp"

namespace tavrel::python {

using compose::Done;
using compose::Failure;
using compose::Outcome;
using compose::PoisoningMutex;

// Raises the failure (the lock must be held); always returns nullptr.
PyObject* raise_failure(const ErrorClasses& classes, const Failure& failure);

// The (group, dpt, value_json) arguments of a group write, judged before any lock is released;
// nothing with the Python error set.
std::optional<contract::GroupWrite> judged_write(const ErrorClasses& classes, const char* function,
                                                 PyObject* const* args, Py_ssize_t nargs,
                                                 PyObject* kwnames);

// Runs `work` with the interpreter lock released; exceptions escaping `work` become a
// RuntimeError outcome.
template <class T, class Work>
Outcome<T> without_gil(Work&& work) {
    Outcome<T> outcome = std::unexpected(Failure::runtime("internal error"));
    Py_BEGIN_ALLOW_THREADS;
    try {
        outcome = std::forward<Work>(work)();
    } catch (const std::exception& error) {
        outcome = std::unexpected(Failure::runtime(error.what()));
    } catch (...) {
        outcome = std::unexpected(Failure::runtime("unexpected failure"));
    }
    Py_END_ALLOW_THREADS;
    return outcome;
}

// The options JSON of `function(options_json)` as `judge` reads it; nothing with TypeError or, for
// a refused option, ValueError set.
template <class Judge>
auto judged_options(const char* function, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, Judge&& judge)
    -> std::optional<typename decltype(judge(std::string_view()))::value_type> {
    std::string_view json;
    if (!single_text_argument(function, "options_json", args, nargs, kwnames, json)) return {};
    auto judged = judge(json);
    if (!judged) {
        to_py_value_error(judged.error());
        return {};
    }
    return std::move(*judged);
}

// Builds a heap type of `module` from `spec` (its __module__ "_tavrel"), adds it to the module and
// hands it to `out` (a strong reference).
int add_client_type(PyObject* module, PyType_Spec* spec, const char* name, PyObject*& out);

}  // namespace tavrel::python
