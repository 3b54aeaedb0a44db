/*
 * Builds the contract's Refusals for the write bridge. It does this from two constant tables: one
 * maps each Refused kind to a code and a message template, the other maps each client error kind
 * to a code. The public helpers all go through make, which fills the template's {dpt}, {needed},
 * {budget} and {subject} holes. from_client keeps the client error's own display text and adds
 * only the code. Refusals about a transport rather than a row carry no identifier.
 */
#include "compose/refusal.hpp"

#include <optional>
#include <string>

#include "core/message.hpp"

namespace tavrel::compose {
namespace {

using contract::Refusal;
using ClientKind = knxip::KnxIpError::Kind;

struct Entry {
    Refused kind;
    std::string_view code;
    std::string_view message;
};

// Each template uses only the holes it needs, and make supplies all four every time. Unavailable
// and Closed name no {dpt}, so their empty identifier is never printed.
constexpr Entry kRefusals[] = {
    {Refused::PayloadBudget, "transport/payload-budget",
     "{dpt} needs {needed} octets, a group telegram carries at most {budget}"},
    {Refused::VariableRow, "transport/variable-row",
     "{dpt} has no declared width; a whole-row variable row writes its content with "
     "`group_write_text`, a prefixed row composes through `group_write_prefixed`"},
    {Refused::FixedRow, "transport/fixed-row",
     "{dpt} is not a whole-row variable row; a declared width composes with `group_write`, a "
     "prefixed row through `group_write_prefixed`"},
    {Refused::PrefixedRow, "transport/prefixed-row",
     "{dpt} is a prefixed-variable row; compose its prefix and content through "
     "`group_write_prefixed`"},
    {Refused::NoValue, "transport/no-value",
     "the telegram asked for {dpt} and carries no value: it is a group read request"},
    {Refused::Unavailable, "transport/unavailable", "the transport is unavailable: {subject}"},
    {Refused::Closed, "transport/closed", "the {subject} is closed"},
};
// Checked at compile time: the rows follow the order of Refused, the order core::in_kind_order
// tests against the table's kind column.
static_assert(core::in_kind_order(kRefusals));

struct ClientEntry {
    ClientKind kind;
    std::string_view code;
};

// The message of a client error is its own display text; only the code is added here.
constexpr ClientEntry kClientCodes[] = {
    {ClientKind::Io, "transport/io"},
    {ClientKind::Core, "transport/core"},
    {ClientKind::Timeout, "transport/timeout"},
    {ClientKind::AckTimeout, "transport/ack-timeout"},
    {ClientKind::HeartbeatTimeout, "transport/heartbeat-timeout"},
    {ClientKind::DisconnectTimeout, "transport/disconnect-timeout"},
    {ClientKind::GatewayStatus, "transport/gateway-status"},
    {ClientKind::ReceiveLoopStopped, "transport/receive-loop-stopped"},
    {ClientKind::UnsupportedIpv6, "transport/unsupported-ipv6"},
    {ClientKind::ReconnectAttemptsExhausted, "transport/reconnect-attempts-exhausted"},
    {ClientKind::InvalidResponse, "transport/invalid-response"},
    {ClientKind::MonitorLagged, "transport/monitor-lagged"},
};
// The same compile-time order check, applied to the client error kinds.
static_assert(core::in_kind_order(kClientCodes));

// For example, payload_budget(dpt, 254, 253) fills the PayloadBudget template to read "`<dpt
// display>` needs 254 octets, a group telegram carries at most 253".
Refusal make(Refused kind, std::optional<catalog::DptId> dpt, std::size_t needed = 0,
             std::size_t budget = 0, std::string_view subject = {}) {
    const Entry& entry = core::row_of(kRefusals, kind);
    // The identifier is quoted in backticks. An absent identifier leaves an empty pair of
    // backticks.
    const core::Hole quoted{"dpt", [&dpt](std::string& out) {
                                out += '`';
                                if (dpt) out += dpt->display();
                                out += '`';
                            }};
    // The fourth member, the field, is always empty here, because these refusals concern a whole
    // row or a transport rather than an item.
    return Refusal{
        core::fill_holes(entry.message, quoted, core::decimal_hole("needed", needed),
                         core::decimal_hole("budget", budget), core::text_hole("subject", subject)),
        entry.code, dpt, std::nullopt};
}

}  // namespace

std::string_view code_of(Refused kind) {
    return core::row_of(kRefusals, kind).code;
}

std::string_view code_of(ClientKind kind) {
    return core::row_of(kClientCodes, kind).code;
}

Refusal refusal(Refused kind, catalog::DptId dpt) {
    return make(kind, dpt);
}

Refusal payload_budget(catalog::DptId dpt, std::size_t needed, std::size_t budget) {
    return make(Refused::PayloadBudget, dpt, needed, budget);
}

// Unavailable and Closed concern a client or monitor, not a row, so they carry no identifier and
// zero counts.
Refusal unavailable(std::string_view subject) {
    return make(Refused::Unavailable, std::nullopt, 0, 0, subject);
}

Refusal closed(std::string_view subject) {
    return make(Refused::Closed, std::nullopt, 0, 0, subject);
}

// Carries no identifier and no field; the code comes from kClientCodes by the error's kind.
Refusal from_client(const knxip::KnxIpError& error) {
    return Refusal{error.display(), code_of(error.kind()), std::nullopt, std::nullopt};
}

}  // namespace tavrel::compose
