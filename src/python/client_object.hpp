// The Python object shape and the methods both client classes share: creation from `connect`,
// destruction, `is_closed`, `monitor_started`, and locked access to the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "compose/refusal.hpp"
#include "knxip/error.hpp"
#include "knxip/runtime.hpp"
#include "python/client_common.hpp"
#include "python/common/arguments.hpp"
#include "python/module.hpp"

namespace tavrel::python {

template <class Parts>
struct ClientObject {
    PyObject_HEAD Parts* parts;
};

template <class Parts>
Parts& parts_of(PyObject* self) {
    return *reinterpret_cast<ClientObject<Parts>*>(self)->parts;
}

// Raises the failure as the classes of the module that defined `self`'s type.
inline PyObject* raise_failure(PyObject* self, const Failure& failure) {
    State* state = state_of_object(self);
    return state == nullptr ? nullptr : raise_failure(state->errors, failure);
}

inline PyObject* none_or_raise(PyObject* self, const Outcome<Done>& outcome) {
    if (!outcome) return raise_failure(self, outcome.error());
    Py_RETURN_NONE;
}

inline PyObject* text_or_raise(PyObject* self, const Outcome<std::string>& outcome) {
    if (!outcome) return raise_failure(self, outcome.error());
    return text_object(*outcome);
}

inline PyObject* bool_or_raise(PyObject* self, const Outcome<bool>& outcome) {
    if (!outcome) return raise_failure(self, outcome.error());
    return PyBool_FromLong(*outcome);
}

// The judged write of `function(group, dpt, value_json)` on `self`'s class.
inline std::optional<contract::GroupWrite> judged_write(PyObject* self, const char* function,
                                                        PyObject* const* args, Py_ssize_t nargs,
                                                        PyObject* kwnames) {
    State* state = state_of_object(self);
    if (state == nullptr) return std::nullopt;
    return judged_write(state->errors, function, args, nargs, kwnames);
}

// Runs `work(client)` under the client mutex with the interpreter lock released; an unusable
// mutex or a closed client refuses first.
template <class T, class Parts, class Work>
Outcome<T> with_client(Parts& parts, Work&& work) {
    return without_gil<T>([&]() -> Outcome<T> {
        PoisoningMutex::Guard guard(parts.client_mutex);
        if (!guard.usable()) return std::unexpected(parts.unavailable());
        if (!parts.client) return std::unexpected(parts.closed());
        return work(*parts.client);
    });
}

// Builds the object's runtime, connects on it with `open(runtime)` (an awaitable of the client or
// a KnxIpError) and wraps the result in a new Python object of the class `type_of(state)`.
template <class Parts, class Open>
PyObject* connect_client(PyObject* State::*type_of, std::unique_ptr<Parts> parts, Open&& open) {
    State* state = interpreter_state();
    if (state == nullptr) return nullptr;
    auto* type = reinterpret_cast<PyTypeObject*>(state->*type_of);
    auto outcome = without_gil<Done>([&]() -> Outcome<Done> {
        auto runtime = knxip::Runtime::start();
        if (!runtime) return std::unexpected(Failure::runtime(runtime.error().message()));
        auto client = (*runtime)->block_on(open());
        if (!client) return std::unexpected(compose::refusal_of(client.error()));
        parts->client.emplace(std::move(*client));
        parts->runtime = std::move(*runtime);
        return Done{};
    });
    if (!outcome) return raise_failure(state->errors, outcome.error());
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        Py_BEGIN_ALLOW_THREADS;
        parts.reset();
        Py_END_ALLOW_THREADS;
        return nullptr;
    }
    reinterpret_cast<ClientObject<Parts>*>(self)->parts = parts.release();
    return self;
}

// The runtime goes first, so background tasks stop before the connection and the monitor are
// released; nothing is sent to the peer.
template <class Parts>
void dealloc_client(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    Parts* parts = reinterpret_cast<ClientObject<Parts>*>(self)->parts;
    if (parts != nullptr) {
        Py_BEGIN_ALLOW_THREADS;
        if (parts->runtime) parts->runtime->shutdown();
        delete parts;
        Py_END_ALLOW_THREADS;
    }
    type->tp_free(self);
    Py_DECREF(type);
}

template <class Parts>
PyObject* client_is_closed(PyObject* self, PyObject*) {
    Parts& parts = parts_of<Parts>(self);
    return bool_or_raise(self, without_gil<bool>([&]() -> Outcome<bool> {
                             PoisoningMutex::Guard guard(parts.client_mutex);
                             if (!guard.usable()) return std::unexpected(parts.unavailable());
                             return !parts.client.has_value();
                         }));
}

template <class Parts>
PyObject* client_monitor_started(PyObject* self, PyObject*) {
    Parts& parts = parts_of<Parts>(self);
    return bool_or_raise(self, with_client<bool>(parts, [&](auto&) -> Outcome<bool> {
                             PoisoningMutex::Guard guard(parts.monitor_mutex);
                             if (!guard.usable())
                                 return std::unexpected(Parts::monitor_unavailable());
                             return parts.monitor.has_value() || parts.busy.load();
                         }));
}

// close: the connection is released (after `farewell(client)` when there is one), then the
// monitor stream. Closing twice finds nothing and returns None.
template <class Parts, class Farewell>
PyObject* close_client(PyObject* self, Farewell&& farewell) {
    Parts& parts = parts_of<Parts>(self);
    return none_or_raise(self, without_gil<Done>([&]() -> Outcome<Done> {
                             PoisoningMutex::Guard client_guard(parts.client_mutex);
                             if (!client_guard.usable())
                                 return std::unexpected(parts.unavailable());
                             parts.closing.store(true);
                             if (parts.client) {
                                 farewell(*parts.client);
                                 parts.client.reset();
                             }
                             PoisoningMutex::Guard monitor_guard(parts.monitor_mutex);
                             if (!monitor_guard.usable())
                                 return std::unexpected(Parts::monitor_unavailable());
                             parts.monitor.reset();
                             return Done{};
                         }));
}

// monitor_next_json(timeout_ms): the next item of the monitor as `render(item)` makes it JSON; an
// ended stream and a timeout raise the same RuntimeErrors for both clients.
template <class Parts, class Render>
PyObject* client_monitor_next_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames, Render&& render) {
    static constexpr const char* kNames[] = {"timeout_ms"};
    PyObject* values[1];
    if (!read_arguments("monitor_next_json", kNames, args, nargs, kwnames, values)) return nullptr;
    unsigned long long timeout_ms = 0;
    if (!timeout_ms_argument(values[0], "monitor_next_json", timeout_ms)) return nullptr;
    Parts& parts = parts_of<Parts>(self);
    return text_or_raise(
        self, without_gil<std::string>([&]() -> Outcome<std::string> {
            auto item = monitor_next(parts, timeout_ms);
            if (!item) return std::unexpected(std::move(item.error()));
            using Kind = typename std::remove_cvref_t<decltype(*item)>::Kind;
            if (item->kind == Kind::Ended) {
                return std::unexpected(Failure::runtime(std::string(compose::kMonitorEnded)));
            }
            if (item->kind == Kind::TimedOut) {
                return std::unexpected(Failure::runtime(std::string(compose::kMonitorTimeout)));
            }
            return render(*item);
        }));
}

// Adds the client class `name` ("NativeTunnelClient") with its methods and its docstring, if any.
template <class Parts>
int add_client_class(PyObject* module, const char* name, PyMethodDef* methods, const char* doc,
                     PyObject*& out) {
    static PyType_Slot type_slots[] = {
        {Py_tp_methods, methods},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_client<Parts>)},
        {doc == nullptr ? 0 : Py_tp_doc, const_cast<char*>(doc)},
        {0, nullptr},
    };
    static std::string qualified = std::string("_tavrel.") + name;
    static PyType_Spec spec = {
        qualified.c_str(),
        sizeof(ClientObject<Parts>),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        type_slots,
    };
    return add_client_type(module, &spec, name, out);
}

}  // namespace tavrel::python
