// discover_gateways_json: one search on a runtime that lives for the call.
#include <chrono>
#include <variant>

#include "compose/events_json.hpp"
#include "compose/options.hpp"
#include "knxip/discovery.hpp"
#include "python/client_common.hpp"
#include "python/client_object.hpp"
#include "python/module.hpp"

namespace tavrel::python {

PyObject* discover_gateways_json(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
    // `judged_options` reads and checks the options argument, and a null result means its
    // exception is already set.
    auto judged = judged_options("discover_gateways_json", args, nargs, kwnames,
                                 compose::judge_discovery_options);
    if (!judged) return nullptr;

    auto timeout = compose::option_duration(judged->timeout_ms);
    // The lambda works only on C++ values. It starts its own runtime, which ends when the lambda
    // returns, so each call performs a fresh search.
    auto outcome = without_gil<std::string>([&]() -> Outcome<std::string> {
        auto runtime = knxip::Runtime::start();
        if (!runtime) return std::unexpected(Failure::runtime(runtime.error().message()));
        auto gateways = (*runtime)->block_on(
            knxip::discover_gateways(judged->local_bind, judged->search, timeout));
        if (!gateways) return std::unexpected(compose::refusal_of(gateways.error()));
        return compose::gateways_to_json(*gateways);
    });
    // A failure is raised with the error classes from this module's state.
    if (!outcome) return raise_failure(state_of(module)->errors, outcome.error());
    return text_object(*outcome);
}

}  // namespace tavrel::python
