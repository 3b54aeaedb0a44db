// tavrel._native.load_project: the project reader run without the interpreter lock, its model
// handed to Python as plain tuples, lists and a dict for tavrel.project to shape into records.
// Indices between records (object -> device, group -> objects) stay indices; the package turns
// them into references.
#include "python/native/project.hpp"

#include <initializer_list>
#include <new>
#include <optional>
#include <string>

#include "project/model.hpp"
#include "python/py_ref.hpp"

namespace tavrel::python::native {
namespace {

using project::ProjectImportError;
using project::ProjectModel;

// Each builder returns a new reference or null with a Python error set.
PyObject* str(const std::string& text) {
    // Invalid UTF-8 bytes become U+FFFD rather than raising, so a malformed name in the project
    // does not fail the whole load.
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* boolean(bool value) {
    return PyBool_FromLong(value ? 1 : 0);
}

PyObject* integer(unsigned long value) {
    return PyLong_FromUnsignedLong(value);
}

// Py_RETURN_NONE returns a new reference to None, matching the other builders.
PyObject* none() {
    Py_RETURN_NONE;
}

// Steals every item, including on failure.
PyObject* tuple(std::initializer_list<PyObject*> items) {
    // The argument builders run before tuple does, so any of them may have returned null. In that
    // case nothing is allocated and each non-null item is released: {str("a"), nullptr} drops "a"
    // and returns null with the failing builder's error still set.
    bool failed = false;
    for (PyObject* item : items) failed = failed || item == nullptr;
    // If PyTuple_New itself fails, out is null and the loop below releases every item the same
    // way.
    PyObject* out = failed ? nullptr : PyTuple_New(static_cast<Py_ssize_t>(items.size()));
    Py_ssize_t i = 0;
    for (PyObject* item : items) {
        if (out == nullptr) {
            Py_XDECREF(item);
        } else {
            PyTuple_SET_ITEM(out, i++, item);
        }
    }
    return out;
}

template <typename Range, typename Make>
PyObject* sequence(const Range& range, Make make) {
    // make must return a new reference or null. On null, the partly filled tuple is dropped by the
    // PyRef, and tuple deallocation skips the still-empty slots.
    PyRef out(PyTuple_New(static_cast<Py_ssize_t>(range.size())));
    if (!out) return nullptr;
    Py_ssize_t i = 0;
    for (const auto& item : range) {
        PyObject* value = make(item);
        if (value == nullptr) return nullptr;
        // PyTuple_SET_ITEM steals value, so the tuple now owns it.
        PyTuple_SET_ITEM(out.get(), i++, value);
    }
    return out.release();
}

template <typename Range>
PyObject* integers(const Range& range) {
    // Each element goes through integer's unsigned long parameter, so the range's element type
    // must convert to it.
    return sequence(range, [](auto value) { return integer(value); });
}

PyObject* address(std::uint16_t raw) {
    // Always three-level text, whatever style the project uses; the project's own style appears
    // separately in group_addresses.
    return str(project::group_text(raw, project::AddressStyle::ThreeLevel));
}

PyObject* addresses(const std::vector<std::uint16_t>& raws) {
    return sequence(raws, address);
}

PyObject* dpt(const project::DptRef& ref) {
    return str(project::dpt_text(ref));
}

PyObject* range(const project::GroupRangeRecord& record) {
    // Tuple of (name, start, end, addresses, nested ranges). The last field recurses through range
    // for each sub-range, to any depth.
    return tuple({str(record.name), integer(record.start), integer(record.end),
                  addresses(record.addresses), sequence(record.ranges, range)});
}

// Devices by individual address: the caller's record refers to devices that way.
struct Devices {
    // Referenced, not copied: a Devices must not outlive the model's device vector. Indices are
    // used unchecked, so each must be below devices.size().
    const std::vector<project::DeviceRecord>& devices;
    PyObject* operator()(const std::vector<std::uint32_t>& indices) const {
        return sequence(indices,
                        [&](std::uint32_t i) { return str(devices[i].address.display()); });
    }
};

PyObject* location(const project::LocationRecord& record, const Devices& devices) {
    // Tuple of (id, type, name, description, number, device addresses, function indices,
    // children). Functions stay integer indices, and children recurse with the same Devices.
    return tuple({str(record.id), str(record.type), str(record.name), str(record.description),
                  str(record.number), devices(record.devices), integers(record.functions),
                  sequence(record.children, [&](const project::LocationRecord& child) {
                      return location(child, devices);
                  })});
}

const char* style_text(project::AddressStyle style) {
    // ThreeLevel, and any value the switch does not list, fall through to "three-level".
    switch (style) {
        case project::AddressStyle::TwoLevel:
            return "two-level";
        case project::AddressStyle::Free:
            return "free";
        case project::AddressStyle::ThreeLevel:
            break;
    }
    return "three-level";
}

PyObject* model_to_python(const ProjectModel& model) {
    const project::ProjectInfo& info = model.info;
    // Built once and shared by the lines and locations lambdas, which capture it by reference.
    const Devices devices{model.devices};
    const project::AddressStyle style = info.address_style;
    PyRef out(PyDict_New());
    if (!out) return nullptr;
    // put takes ownership of value in every case. A null value fails without touching the dict;
    // otherwise the dict adds its own reference and this one is dropped.
    auto put = [&](const char* key, PyObject* value) {
        if (value == nullptr) return false;
        int failed = PyDict_SetItemString(out.get(), key, value);
        Py_DECREF(value);
        return failed == 0;
    };
    // The && chain stops at the first failed put, leaving that Python error set. out is then
    // released by its PyRef and null is returned.
    bool ok =
        put("info", tuple({str(info.id), str(info.name), str(info.created_by),
                           str(info.tool_version), str(info.guid), str(info.last_modified),
                           integer(static_cast<unsigned long>(info.schema)),
                           PyUnicode_FromString(style_text(info.address_style)),
                           boolean(info.is_protected)})) &&
        put("group_addresses",
            sequence(model.group_addresses,
                     [&](const project::GroupAddressRecord& record) {
                         // A DPT with a subtype goes out as text in field six, and one with only a
                         // main number goes out as that integer in field seven. No DPT gives None
                         // in both, and main 9 without a subtype gives None then 9.
                         const bool full = record.dpt && record.dpt->sub;
                         const bool main_only = record.dpt && !record.dpt->sub;
                         // raw appears three times: as three-level text, as the integer, and as
                         // text in the project's own style from info.address_style.
                         return tuple({address(record.raw), integer(record.raw),
                                       str(project::group_text(record.raw, style)),
                                       str(record.name), str(record.description),
                                       full ? dpt(*record.dpt) : none(),
                                       main_only ? integer(record.dpt->main) : none(),
                                       integers(record.objects)});
                     })) &&
        put("group_ranges", sequence(model.group_ranges, range)) &&
        put("areas",
            sequence(model.areas,
                     [&](const project::AreaRecord& area) {
                         // Area tuple of (address, name, description, lines); each line is
                         // (address, name, description, medium, device addresses).
                         return tuple({integer(area.address), str(area.name), str(area.description),
                                       sequence(area.lines, [&](const project::LineRecord& line) {
                                           return tuple({integer(line.address), str(line.name),
                                                         str(line.description), str(line.medium),
                                                         devices(line.devices)});
                                       })});
                     })) &&
        put("devices", sequence(model.devices,
                                [](const project::DeviceRecord& device) {
                                    // The device's individual address in display form leads, so
                                    // objects, lines and locations refer to devices by that same
                                    // text.
                                    return tuple({str(device.address.display()), str(device.id),
                                                  str(device.name), str(device.description),
                                                  str(device.manufacturer), str(device.product),
                                                  str(device.order_number), str(device.application),
                                                  integers(device.objects)});
                                })) &&
        put("objects",
            sequence(model.objects,
                     [&](const project::ObjectRecord& object) {
                         const project::Flags& f = object.flags;
                         // object.device indexes model.devices unchecked. The flags tuple keeps
                         // the order communication, read, write, transmit, update, read_on_init.
                         return tuple({str(model.devices[object.device].address.display()),
                                       integer(object.number), str(object.name), str(object.text),
                                       str(object.function_text), sequence(object.dpts, dpt),
                                       tuple({boolean(f.communication), boolean(f.read),
                                              boolean(f.write), boolean(f.transmit),
                                              boolean(f.update), boolean(f.read_on_init)}),
                                       addresses(object.group_addresses)});
                     })) &&
        put("locations", sequence(model.locations,
                                  [&](const project::LocationRecord& record) {
                                      return location(record, devices);
                                  })) &&
        put("functions",
            sequence(model.functions,
                     [](const project::FunctionRecord& function) {
                         return tuple({str(function.id), str(function.name), str(function.type),
                                       str(function.location),
                                       sequence(function.group_addresses,
                                                [](const project::FunctionRecord::Member& member) {
                                                    // Each member is (group address in three-level text,
                                                    // role, name).
                                                    return tuple({address(member.address),
                                                                  str(member.role),
                                                                  str(member.name)});
                                                })});
                     })) &&
        put("warnings", sequence(model.warnings, str));
    return ok ? out.release() : nullptr;
}

// read fills exactly one of model, error or out_of_memory.
struct Outcome {
    std::optional<ProjectModel> model;
    std::optional<ProjectImportError> error;
    bool out_of_memory = false;
};

// Runs without the interpreter lock: it touches no Python object.
Outcome read(const std::string& path, const std::optional<std::string>& password) {
    // Only std::bad_alloc is caught. It is turned into a flag because raising a Python exception
    // needs the interpreter lock, which is not held here.
    try {
        auto model = project::read_project(path, password);
        // A failed read carries the reader's error kind and message back, to be mapped to a Python
        // exception.
        if (!model) return {std::nullopt, std::move(model.error())};
        return {std::move(*model)};
    } catch (const std::bad_alloc&) {
        return {std::nullopt, std::nullopt, true};
    }
}

}  // namespace

PyObject* load_project(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const char* kKeywords[] = {"path", "password", nullptr};
    PyObject* encoded = nullptr;
    PyObject* password_object = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&|O:load_project",
                                     const_cast<char**>(kKeywords), PyUnicode_FSConverter, &encoded,
                                     &password_object)) {
        return nullptr;
    }
    // PyUnicode_FSConverter turns str, bytes or path-like arguments into a new bytes reference in
    // encoded. The PyRef owns that reference for the rest of the call, while path copies its
    // bytes.
    PyRef path_bytes(encoded);
    std::string path(PyBytes_AS_STRING(encoded),
                     static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
    std::optional<std::string> password;
    if (password_object != Py_None) {
        if (!PyUnicode_Check(password_object)) {
            return PyErr_Format(PyExc_TypeError, "password must be str or None, not %s",
                                Py_TYPE(password_object)->tp_name);
        }
        Py_ssize_t size = 0;
        // Fails for strings that cannot be encoded as UTF-8, such as ones holding lone surrogates.
        const char* text = PyUnicode_AsUTF8AndSize(password_object, &size);
        if (text == nullptr) return nullptr;
        password.emplace(text, static_cast<std::size_t>(size));
    }

    // path and password are std::string copies made while the lock was held, so read needs no
    // Python object while other threads run.
    PyThreadState* thread = PyEval_SaveThread();
    Outcome outcome = read(path, password);
    PyEval_RestoreThread(thread);

    // Raised only after the lock is back, since PyErr_NoMemory needs it.
    if (outcome.out_of_memory) return PyErr_NoMemory();
    if (outcome.error) {
        const ProjectImportError& error = *outcome.error;
        const std::string message = error.display();
        State* state = state_of(module);
        // The I/O kind becomes OSError, both password kinds become ProjectPasswordError, and every
        // other kind becomes ProjectError, each with the error's display text.
        switch (error.kind) {
            case ProjectImportError::Kind::Io:
                PyErr_SetString(PyExc_OSError, message.c_str());
                break;
            case ProjectImportError::Kind::PasswordRequired:
            case ProjectImportError::Kind::WrongPassword:
                PyErr_SetString(state->project_password_error, message.c_str());
                break;
            default:
                PyErr_SetString(state->project_error, message.c_str());
                break;
        }
        return nullptr;
    }
    return model_to_python(*outcome.model);
}

int project_exec(PyObject* module, State* state) {
    // ProjectError derives from ValueError and ProjectPasswordError from ProjectError, so catching
    // ProjectError also catches password failures.
    state->project_error = PyErr_NewExceptionWithDoc(
        "tavrel.ProjectError",
        "An ETS project archive that cannot be read: a broken archive or XML member (named in "
        "the message), a size limit passed, or no project inside.",
        PyExc_ValueError, nullptr);
    // On failure the slot stays null, which Py_CLEAR and Py_VISIT in module_clear and
    // module_traverse accept.
    if (state->project_error == nullptr) return -1;
    state->project_password_error = PyErr_NewExceptionWithDoc(
        "tavrel.ProjectPasswordError",
        "A protected ETS project opened without its password (\"password required\") or with a "
        "wrong one (\"wrong password\").",
        state->project_error, nullptr);
    if (state->project_password_error == nullptr) return -1;
    // The module gets its own references; the state's references are released separately in
    // module_clear.
    if (PyModule_AddObjectRef(module, "ProjectError", state->project_error) < 0) return -1;
    return PyModule_AddObjectRef(module, "ProjectPasswordError", state->project_password_error);
}

}  // namespace tavrel::python::native
