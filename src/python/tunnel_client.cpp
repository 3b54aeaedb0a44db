// NativeTunnelClient: one KNXnet/IP tunnelling connection, driven from Python.
#include <chrono>
#include <variant>

#include "compose/events_json.hpp"
#include "compose/options.hpp"
#include "compose/send.hpp"
#include "contract/contract.hpp"
#include "knxip/tunnel.hpp"
#include "python/client_object.hpp"
#include "python/module.hpp"

namespace tavrel::python {
namespace {

using Parts = compose::ClientParts<knxip::TunnelClient, knxip::TunnelMonitor>;

// The judged tunnel options are copied field by field into TunnelOptions. The acknowledgement
// timeout is given in milliseconds and converted by option_duration, and the server, local bind,
// control and data endpoints pass through unchanged.
PyObject* tunnel_connect(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto judged = judged_options("connect", args, nargs, kwnames, compose::judge_tunnel_options);
    if (!judged) return nullptr;

    knxip::TunnelOptions options;
    options.ack_timeout = compose::option_duration(judged->ack_timeout_ms);
    options.server_control_endpoint = judged->server;
    options.local_bind_endpoint = judged->local_bind;
    options.control_endpoint = judged->control_endpoint;
    options.data_endpoint = judged->data_endpoint;

    // Unlike routing, no monitor settings are stored, because the monitor is later taken from the
    // connected client itself.
    auto parts = std::make_unique<Parts>();
    parts->subject = "tunnel client";
    parts->text_overflow = judged->text_overflow;
    // The lambda captures `options` by reference, so it must be used before tunnel_connect
    // returns.
    return connect_client(&State::tunnel_client_type, std::move(parts),
                          [&] { return knxip::TunnelClient::connect_with_options(options); });
}

// One body serves both write and respond. kRespond picks the method name used in argument errors
// and also whether compose::respond or compose::write builds the telegram. Because the plan is
// judged before with_client runs, a refused plan never reaches the client.
template <bool kRespond>
PyObject* tunnel_send_value(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    auto plan = judged_write(self, kRespond ? "respond" : "write", args, nargs, kwnames);
    if (!plan) return nullptr;
    Parts& parts = parts_of<Parts>(self);
    return none_or_raise(
        self, with_client<Done>(parts, [&](knxip::TunnelClient& client) -> Outcome<Done> {
            // The compose error is wrapped as a refusal, so a write that the client itself rejects
            // raises the same way a judged refusal would.
            auto sent = parts.runtime->block_on(
                kRespond ? compose::respond(client, *plan, parts.text_overflow)
                         : compose::write(client, *plan, parts.text_overflow));
            if (!sent) return std::unexpected(Failure::refused(std::move(sent.error())));
            return Done{};
        }));
}

// read_request takes exactly one argument, `group`. A value that is not text is rejected by
// text_argument, and bad address text raises ValueError from the parse error. Both checks happen
// before the client is reached.
PyObject* tunnel_read_request(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    static constexpr const char* kNames[] = {"group"};
    // There is one slot per entry in kNames, and read_arguments fills it positionally or by
    // keyword.
    PyObject* values[1];
    if (!read_arguments("read_request", kNames, args, nargs, kwnames, values)) return nullptr;
    std::string_view text;
    if (!text_argument(values[0], "read_request", "group", text)) return nullptr;
    auto group = core::GroupAddress::parse(text);
    if (!group) return to_py_value_error(group.error().display());
    Parts& parts = parts_of<Parts>(self);
    return none_or_raise(
        self, with_client<Done>(parts, [&](knxip::TunnelClient& client) -> Outcome<Done> {
            auto sent = parts.runtime->block_on(client.group_read_request(*group));
            // A failed read request is converted by refusal_of, unlike write, whose compose error
            // goes through Failure::refused.
            if (!sent) return std::unexpected(compose::refusal_of(sent.error()));
            return Done{};
        }));
}

// The callback blocks on the disconnect request and casts its result to void, so a failure or
// timeout there never stops close_client from finishing teardown.
PyObject* tunnel_close(PyObject* self, PyObject*) {
    Parts& parts = parts_of<Parts>(self);
    return close_client<Parts>(self, [&](knxip::TunnelClient& client) {
        // The gateway frees its slot on this; an error or a silent gateway changes nothing.
        (void)parts.runtime->block_on(client.disconnect());
    });
}

// The events are read inside with_client, so on a closed client this raises rather than returning
// an empty array. text_or_raise turns the JSON text into a Python str.
PyObject* tunnel_lifecycle_events_json(PyObject* self, PyObject*) {
    Parts& parts = parts_of<Parts>(self);
    return text_or_raise(
        self,
        with_client<std::string>(parts, [&](knxip::TunnelClient& client) -> Outcome<std::string> {
            return compose::lifecycle_events_to_json(client.lifecycle_events());
        }));
}

// with_client supplies the client first, and the monitor mutex is then taken inside. Nothing is
// bound: the monitor is a subscription taken from the client, so only events arriving after this
// call reach it.
PyObject* tunnel_monitor_start(PyObject* self, PyObject*) {
    Parts& parts = parts_of<Parts>(self);
    return none_or_raise(
        self, with_client<Done>(parts, [&](knxip::TunnelClient& client) -> Outcome<Done> {
            PoisoningMutex::Guard guard(parts.monitor_mutex);
            if (!guard.usable()) return std::unexpected(Parts::monitor_unavailable());
            // A stored monitor or a set busy flag both mean already started, and either way
            // parts.monitor is left untouched.
            if (parts.monitor || parts.busy.load()) {
                return std::unexpected(
                    Failure::runtime(std::string(compose::kMonitorAlreadyStarted)));
            }
            parts.monitor.emplace(client.monitor());
            return Done{};
        }));
}

// A Lagged item raises with the item's own error, or with monitor_lagged when the item carries
// none, so dropped events are never skipped silently. Every other item is dereferenced as an
// event, so non-lagged items must carry one.
PyObject* tunnel_monitor_next_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
    using Item = knxip::MonitorItem;
    return client_monitor_next_json<Parts>(
        self, args, nargs, kwnames, [](const Item& item) -> Outcome<std::string> {
            if (item.kind == Item::Kind::Lagged) {
                return std::unexpected(
                    compose::refusal_of(item.error.value_or(knxip::KnxIpError::monitor_lagged())));
            }
            return compose::group_event_to_json(*item.event);
        });
}

// These flags mark the vector-call functions that as_method casts into the table.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// Docstrings use CPython's text-signature form: the signature, a "--" line, then a blank line. The
// all-null entry ends the table.
PyMethodDef kMethods[] = {
    {"connect", as_method(tunnel_connect), kFast | METH_STATIC, "connect(options_json)\n--\n\n"},
    {"write", as_method(tunnel_send_value<false>), kFast,
     "write($self, group, dpt, value_json)\n--\n\n"
     "Writes a group value through the semantic pipeline.\n\nThe whole judgement - the identifier, "
     "the address, the row's\nregistered encode support, the standard's group-transport rule\nand "
     "the document itself - happens before the GIL is released,\nso a refused write touches no "
     "socket and advances no sequence\ncounter. What reaches the wire is composed from the row's\n"
     "declared fields and transmitted in the form the row's declared\nwidth chooses."},
    {"read_request", as_method(tunnel_read_request), kFast,
     "read_request($self, group)\n--\n\n"
     "Send a GroupValueRead request without waiting for a response\n(fire-and-forget; completes "
     "after the tunnelling ack). Any\nanswer arrives as a bus indication via the monitor stream."},
    {"respond", as_method(tunnel_send_value<true>), kFast,
     "respond($self, group, dpt, value_json)\n--\n\n"
     "Send a GroupValueResponse telegram (answering a group read).\n\nThe same composition "
     "contract as `write`, with the response\nservice."},
    {"close", tunnel_close, METH_NOARGS,
     "close($self)\n--\n\n"
     "Best-effort orderly shutdown.\n\nWhen connected, sends `DISCONNECT_REQUEST` so the gateway "
     "can free the\ntunnel slot. The request is timeout-bounded and runs without the GIL; a\n"
     "missing or late response does not fail teardown. Closing twice is a no-op."},
    {"is_closed", client_is_closed<Parts>, METH_NOARGS, "is_closed($self)\n--\n\n"},
    {"lifecycle_events_json", tunnel_lifecycle_events_json, METH_NOARGS,
     "lifecycle_events_json($self)\n--\n\n"
     "Recorded connection lifecycle events as a JSON array of objects:\n{\"type\": \"connected\", "
     "\"channel_id\": n} | {\"type\": \"disconnected\"} |\n{\"type\": \"reconnecting\", "
     "\"attempt\": n, \"delay_ms\": n} |\n{\"type\": \"reconnected\", \"attempt\": n, "
     "\"channel_id\": n}."},
    {"monitor_start", tunnel_monitor_start, METH_NOARGS,
     "monitor_start($self)\n--\n\n"
     "Subscribe to incoming group telegrams (bus indications).\n\nEvents arriving before this "
     "call are not delivered (broadcast\nsemantics). Errors if the client is closed or a monitor "
     "is\nalready started."},
    {"monitor_started", client_monitor_started<Parts>, METH_NOARGS,
     "monitor_started($self)\n--\n\n"},
    {"monitor_next_json", as_method(tunnel_monitor_next_json), kFast,
     "monitor_next_json($self, timeout_ms)\n--\n\n"
     "Block until the next incoming group telegram, the timeout, or an\nerror. Returns a JSON "
     "object {\"source\", \"destination\", \"apci\",\n\"payload\", \"message_code\", "
     "\"confirmation\"} with apci one of\n\"group_value_read\" / \"group_value_response\" / "
     "\"group_value_write\"\nand message_code \"l_data_ind\" for a telegram the bus indicated "
     "or\n\"l_data_con\" for the gateway confirming a frame this client sent.\nOn a "
     "confirmation, confirmation is \"ok\" or \"error\" - what the\nserver reports about the "
     "transmission it performed; null on an\nindication. A lagged monitor (events dropped "
     "because the consumer\nfell behind) raises rather than silently skipping."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// No class docstring is given here, so nullptr is passed where routing passes kClassDoc.
int add_tunnel_client_class(PyObject* module, PyObject*& out) {
    return add_client_class<Parts>(module, "NativeTunnelClient", kMethods, nullptr, out);
}

}  // namespace tavrel::python
