// A judged write composed into the payload of a group telegram. The write carries the proof of
// its row (contract::WriteForm::support), so composition builds from that proof and never searches
// the catalogue again; every refusal is the contract's Refusal, ready for the caller.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "contract/contract.hpp"
#include "contract/refusal.hpp"
#include "core/cemi.hpp"
#include "semantic/pipeline.hpp"

namespace tavrel::compose {

// The octets after the APCI octet that one group telegram carries.
inline constexpr std::size_t kTelegramBudget = 253;

// What a text longer than the telegram carries becomes: refused, or cut to what fits.
enum class TextOverflow : std::uint8_t { Refuse, Truncate };

std::expected<core::GroupPayload, contract::Refusal> compose_payload(
    const contract::WriteForm& form, TextOverflow overflow);

// Room for the payload of any group telegram.
using PayloadBuffer = std::array<std::uint8_t, kTelegramBudget>;
// The same composition into the caller's buffer: the octets of the result are the first ones of
// `out`, for a caller that copies them anyway.
std::expected<semantic::GroupValue, contract::Refusal> compose_payload_into(
    const contract::WriteForm& form, TextOverflow overflow, PayloadBuffer& out);

// The text, shortened to the row's capacity under Truncate; never splits a UTF-8 character.
std::span<const std::uint8_t> clip_text(const semantic::Support& support,
                                        std::span<const std::uint8_t> text, TextOverflow overflow);

// The row's trailing top-level variable text field.
std::optional<std::string_view> tail_name(const semantic::Support& support);

}  // namespace tavrel::compose
