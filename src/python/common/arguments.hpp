// Reading the arguments of METH_FASTCALL|METH_KEYWORDS calls, for both extensions: names given by
// position or keyword, texts, timeouts and numeric addresses. Each reader returns false (or
// nullptr) with TypeError, ValueError or OverflowError set.
#pragma once

#include <asio/ip/address_v4.hpp>
#include <chrono>
#include <span>
#include <string_view>

#include "python/py_ref.hpp"

namespace tavrel::python {

// The single argument of a one-argument function, passed by position or as the keyword `name`;
// a borrowed reference.
PyObject* single_argument(const char* function, const char* name, PyObject* const* args,
                          Py_ssize_t nargs, PyObject* kwnames);

// The single str argument of a one-argument function, as UTF-8 text.
bool single_text_argument(const char* function, const char* name, PyObject* const* args,
                          Py_ssize_t nargs, PyObject* kwnames, std::string_view& out);

// Fills `out` (borrowed references) from arguments given by position or keyword; every one is
// required.
bool read_arguments(const char* function, std::span<const char* const> names, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> out);

// A str argument as UTF-8 text, valid while `value` lives.
bool text_argument(PyObject* value, const char* function, const char* name, std::string_view& out);

// A timeout_ms argument: int in 0..2^64-1.
bool timeout_ms_argument(PyObject* value, const char* function, unsigned long long& out);

// A number of seconds (any real but NaN); `what` names it in the message.
bool seconds_value(PyObject* value, const char* what, double& out);

// The one `timeout` argument of `function(timeout)`, in seconds.
bool read_seconds_argument(const char* function, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames, double& out);

// Seconds as a wait: negative is no wait, huge is a very long one.
std::chrono::steady_clock::duration seconds_argument(double seconds);

// A numeric IPv4 address text; `what` names the argument in the ValueError.
bool ipv4_argument(const char* text, const char* what, asio::ip::address_v4& out);

}  // namespace tavrel::python
