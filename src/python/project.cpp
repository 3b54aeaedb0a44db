// load_knxproj_json: imports an ETS project file and renders it as one compact JSON object.
#include <new>
#include <optional>
#include <string>

#include "contract/writer.hpp"
#include "project/json.hpp"
#include "project/project.hpp"
#include "python/module.hpp"

namespace tavrel::python {
namespace {

struct Outcome {
    std::optional<project::ProjectImportError> error;
    bool out_of_memory = false;
};

// Runs without the interpreter lock: it touches no Python object. Running out of memory on a
// large project must become a Python MemoryError, not end the process.
Outcome import_as_json(const std::string& path, contract::JsonWriter& out) {
    try {
        auto project = project::Project::from_knxproj_path(path);
        if (!project) return {std::move(project.error())};
        project::write_json(out, *project);
        return {};
    } catch (const std::bad_alloc&) {
        return {std::nullopt, true};
    }
}

}  // namespace

PyObject* load_knxproj_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* kFunction = "load_knxproj_json";
    PyObject* argument = single_argument(kFunction, "path", args, nargs, kwnames);
    if (argument == nullptr) return nullptr;
    if (!PyUnicode_Check(argument)) {
        std::string_view ignored;
        text_argument(argument, kFunction, "path", ignored);  // raises the TypeError naming `path`
        return nullptr;
    }
    // The file system's encoding, so that names Python decoded with surrogate escapes reach the
    // same file again.
    PyRef encoded(PyUnicode_EncodeFSDefault(argument));
    if (!encoded) return nullptr;
    std::string path(PyBytes_AS_STRING(encoded.get()),
                     static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
    if (path.find('\0') != std::string::npos) {
        return to_py_value_error("embedded null character in path");
    }

    contract::JsonWriter out;
    PyThreadState* thread = PyEval_SaveThread();
    Outcome outcome = import_as_json(path, out);
    PyEval_RestoreThread(thread);

    if (outcome.out_of_memory) return PyErr_NoMemory();
    if (outcome.error) {
        if (outcome.error->kind == project::ProjectImportError::Kind::Io) {
            // Only the system's own text, so Python makes a plain OSError with no errno.
            PyRef message(
                PyUnicode_FromStringAndSize(outcome.error->detail.data(),
                                            static_cast<Py_ssize_t>(outcome.error->detail.size())));
            if (message) PyErr_SetObject(PyExc_OSError, message.get());
            return nullptr;
        }
        return to_py_value_error(outcome.error->display());
    }
    const std::string_view json = out.view();
    return PyUnicode_FromStringAndSize(json.data(), static_cast<Py_ssize_t>(json.size()));
}

}  // namespace tavrel::python
