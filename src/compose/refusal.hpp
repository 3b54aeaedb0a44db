// Refusals of the write bridge: what composition refuses ("transport/payload-budget" and the row
// shapes) and every client error, translated here once because this layer knows both the client's
// error and the contract's Refusal. The codes are fixed: callers match on them and the Python
// surface picks its exception class from the first segment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "catalog/id.hpp"
#include "contract/refusal.hpp"
#include "knxip/error.hpp"

namespace tavrel::compose {

// The composition's own refusals; each names the identifier it concerns.
enum class Refused : std::uint8_t {
    PayloadBudget,  // the payload exceeds what a group telegram carries
    VariableRow,    // a declared-width form asked of a row without one
    FixedRow,       // a text form asked of a row that is not a whole-row text
    PrefixedRow,    // a whole-row text form asked of a prefixed row
    NoValue,        // a group read request asked for a value
    Unavailable,    // a client or monitor whose lock was left unusable
    Closed,         // a call on a client after its close
};

contract::Refusal refusal(Refused kind, catalog::DptId dpt);
// PayloadBudget: `needed` octets against the telegram's `budget`.
contract::Refusal payload_budget(catalog::DptId dpt, std::size_t needed, std::size_t budget);

// A client error as the caller sees it: the error's display text under its "transport/..." code.
contract::Refusal from_client(const knxip::KnxIpError& error);

// A client or monitor whose lock was left unusable; `subject` names it ("tunnel client").
contract::Refusal unavailable(std::string_view subject);
// A call on a client after its close; `subject` names it ("routing client").
contract::Refusal closed(std::string_view subject);

// The code of each refusal made here, for tests and documentation.
std::string_view code_of(Refused kind);
std::string_view code_of(knxip::KnxIpError::Kind kind);

}  // namespace tavrel::compose
