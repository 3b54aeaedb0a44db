// Readings as the caller sees them: a payload read as a value document (JSON text in the shape
// the write contract takes), and a read fault as a refusal naming the identifier.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "catalog/id.hpp"
#include "contract/document.hpp"
#include "contract/refusal.hpp"
#include "semantic/read_error.hpp"

namespace tavrel::contract {

// "`9.001`: " and the fault's message, its code, the identifier and the field.
Refusal read_refusal(catalog::DptId id, const semantic::ReadFault& fault);

// The row of `id` for reading; every row reads, whatever its transport rules.
std::expected<const catalog::Row*, Refusal> readable_row(catalog::DptId id);

// The value of `payload` as compact JSON text with exact number text.
std::expected<std::string, Refusal> read_json(catalog::DptId id,
                                              std::span<const std::uint8_t> payload, bool strict);

// A reading gives null for a field its validity flag marks invalid, which the write contract
// takes only for a field with an invalid-data code. Drops every row-level null whose field a
// flag of the same document marks invalid, so that the field is written as zero and the flag
// carries the meaning; other nulls are left for the contract to judge.
void settle_invalidated(const catalog::Row& row, Doc& document);

}  // namespace tavrel::contract
