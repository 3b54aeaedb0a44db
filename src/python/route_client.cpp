// NativeRouteClient: KNXnet/IP routing indications to and from a multicast group, from Python.
#include <variant>

#include "compose/events_json.hpp"
#include "compose/options.hpp"
#include "compose/send.hpp"
#include "contract/contract.hpp"
#include "knxip/routing.hpp"
#include "python/client_object.hpp"
#include "python/module.hpp"

namespace tavrel::python {
namespace {

// Adds what routing needs on top of the shared client parts. The monitor settings are kept here
// until monitor_start binds a RouteMonitor from them, and `source` is the individual address
// handed to every try_route and route call in send.
struct RouteParts : compose::ClientParts<knxip::RouteSender, knxip::RouteEvents> {
    knxip::RouteMonitorSettings monitor_settings;
    core::IndividualAddress source;
};

// Only checks that the sender is still there, under its mutex.
std::optional<Failure> check_open(RouteParts& parts) {
    // The guard's usability is checked before the client, so a mutex that is not usable reports
    // unavailable even when the client has also been released.
    PoisoningMutex::Guard guard(parts.client_mutex);
    if (!guard.usable()) return parts.unavailable();
    if (!parts.client) return parts.closed();
    return std::nullopt;
}

// Options are judged before anything is built, and a failed judgement returns nullptr at once. The
// sender binds to any IPv4 address on port 0, which lets the operating system choose the port, and
// it multicasts to the judged group and port.
PyObject* route_connect(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto judged = judged_options("connect", args, nargs, kwnames, compose::judge_routing_options);
    if (!judged) return nullptr;

    knxip::RouteSenderSettings sender;
    sender.ttl = judged->ttl;
    sender.bind = knxip::Endpoint(asio::ip::address_v4::any(), 0);
    sender.group = knxip::Endpoint(judged->group, judged->port);
    sender.interface = judged->interface;
    sender.loopback = judged->loopback;

    // The monitor reuses the sender's group, port, interface and loopback but has its own bind.
    // Only settings are stored here: no monitor socket exists until monitor_start.
    auto parts = std::make_unique<RouteParts>();
    parts->subject = "routing client";
    parts->text_overflow = judged->text_overflow;
    parts->monitor_settings.group = judged->group;
    parts->monitor_settings.bind = judged->monitor_bind;
    parts->monitor_settings.port = judged->port;
    parts->monitor_settings.interface = judged->interface;
    parts->monitor_settings.loopback = judged->loopback;
    parts->source = judged->source;
    // The lambda captures `sender` by reference, so it is only valid while route_connect is still
    // running.
    return connect_client(&State::route_client_type, std::move(parts),
                          [&] { return knxip::RouteSender::bind(sender); });
}

// The plan is judged before without_gil is entered, so a refused argument returns nullptr without
// taking the client mutex or touching a socket.
PyObject* route_send(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto plan = judged_write(self, "send", args, nargs, kwnames);
    if (!plan) return nullptr;
    RouteParts& parts = parts_of<RouteParts>(self);
    auto outcome = without_gil<std::size_t>([&]() -> Outcome<std::size_t> {
        PoisoningMutex::Guard guard(parts.client_mutex);
        if (!guard.usable()) return std::unexpected(parts.unavailable());
        if (!parts.client) return std::unexpected(parts.closed());
        // try_route either fails, finishes the send at once and yields a count, or yields an empty
        // optional. Only in that last case is the asynchronous route run to completion on the
        // runtime. Both paths return the same std::size_t, which becomes the Python int.
        auto now = compose::try_route(*parts.client, *plan, parts.source, parts.text_overflow);
        if (!now) return std::unexpected(Failure::refused(std::move(now.error())));
        if (*now) return **now;
        // The client mutex stays held across block_on, so the sender cannot be released mid-send
        // by any code that takes the same mutex.
        auto sent = parts.runtime->block_on(
            compose::route(*parts.client, *plan, parts.source, parts.text_overflow));
        if (!sent) return std::unexpected(Failure::refused(std::move(sent.error())));
        return *sent;
    });
    if (!outcome) return raise_failure(self, outcome.error());
    return PyLong_FromSize_t(*outcome);
}

// check_open takes and releases the client mutex before the monitor mutex is taken, so the two are
// never held together here.
PyObject* route_monitor_start(PyObject* self, PyObject*) {
    RouteParts& parts = parts_of<RouteParts>(self);
    return none_or_raise(
        self, without_gil<Done>([&]() -> Outcome<Done> {
            if (auto failure = check_open(parts)) return std::unexpected(std::move(*failure));
            // Held while binding, so a concurrent start waits and then finds the monitor started.
            PoisoningMutex::Guard guard(parts.monitor_mutex);
            if (!guard.usable()) return std::unexpected(RouteParts::monitor_unavailable());
            // A busy flag counts as started, as well as a stored monitor, so a second start is
            // refused even while the monitor is in use.
            if (parts.monitor || parts.busy.load()) {
                return std::unexpected(
                    Failure::runtime(std::string(compose::kMonitorAlreadyStarted)));
            }
            auto monitor =
                parts.runtime->block_on(knxip::RouteMonitor::bind(parts.monitor_settings));
            if (!monitor) return std::unexpected(compose::refusal_of(monitor.error()));
            parts.monitor.emplace(std::move(*monitor));
            return Done{};
        }));
}

// Each item the shared next loop receives is converted here: an Error item becomes a refusal, and
// any other item is taken to carry an event, which is rendered as JSON.
PyObject* route_monitor_next_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
    using Next = knxip::RouteEvents::Next;
    return client_monitor_next_json<RouteParts>(
        self, args, nargs, kwnames, [](const Next& item) -> Outcome<std::string> {
            if (item.kind == Next::Kind::Error)
                return std::unexpected(compose::refusal_of(*item.error));
            return compose::route_event_to_json(*item.event);
        });
}

// The teardown callback is empty because close_client does the releasing, and no frame is sent.
PyObject* route_close(PyObject* self, PyObject*) {
    // Routing has no connection to end: releasing the sender closes its socket.
    return close_client<RouteParts>(self, [](knxip::RouteSender&) {});
}

// Fastcall-with-keywords functions have a different signature from PyCFunction, which is why each
// one goes through as_method.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// connect is METH_STATIC, so it is called on the class itself. Each docstring starts with the
// signature followed by a "--" line, the form CPython reads as the text signature. The all-null
// entry ends the table.
PyMethodDef kMethods[] = {
    {"connect", as_method(route_connect), kFast | METH_STATIC, "connect(options_json)\n--\n\n"},
    {"send", as_method(route_send), kFast,
     "send($self, group, dpt, value_json)\n--\n\n"
     "Multicast a GroupValueWrite RoutingIndication for `value`.\n\nThe same datapoint contract "
     "as the tunnelling write, over the\nrouting wire form. Routing has no sequence counter to "
     "prove a\nrefusal by, so the property is structural: the plan is built\nbefore the GIL is "
     "released, and a refused plan never reaches\nthe send below."},
    {"monitor_start", route_monitor_start, METH_NOARGS,
     "monitor_start($self)\n--\n\nJoin the multicast group and start receiving "
     "RoutingIndications."},
    {"monitor_started", client_monitor_started<RouteParts>, METH_NOARGS,
     "monitor_started($self)\n--\n\n"},
    {"monitor_next_json", as_method(route_monitor_next_json), kFast,
     "monitor_next_json($self, timeout_ms)\n--\n\n"
     "Block until the next RoutingIndication, the timeout, or an error.\nReturns "
     "{\"source\",\"destination\",\"apci\",\"payload\",\"message_code\",\"received_from\"}."},
    {"close", route_close, METH_NOARGS,
     "close($self)\n--\n\n"
     "Release the routing sockets. Idempotent; routing is connectionless\nso there is no "
     "disconnect frame to send."},
    {"is_closed", client_is_closed<RouteParts>, METH_NOARGS, "is_closed($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char kClassDoc[] =
    "Native KNXnet/IP ROUTING client (connectionless UDP multicast).\n\n"
    "Mirrors NativeTunnelClient: `send` multicasts a GroupValueWrite RoutingIndication, the\n"
    "lazily started monitor delivers RouteEvents read from the wire, and `close` drops the\n"
    "sockets, because routing is connectionless and has no disconnect frame. Every blocking\n"
    "call releases the GIL.";

}  // namespace

// The class is registered through the same helper the tunnel client uses, and `out` is the slot
// that add_client_class fills.
int add_route_client_class(PyObject* module, PyObject*& out) {
    return add_client_class<RouteParts>(module, "NativeRouteClient", kMethods, kClassDoc, out);
}

}  // namespace tavrel::python
