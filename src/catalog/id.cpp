/*
 * Parses datapoint identifiers written as two decimal numbers joined at the first dot, each up to
 * 65535, and prints them back with the second number padded to three digits. Each parse failure
 * maps to a fixed message. The first rule a component breaks names the error, tested in this
 * order: empty, non-digit, too long, out of range.
 */
#include "catalog/id.hpp"

#include <cstdio>
#include <optional>

#include "core/message.hpp"

namespace tavrel::catalog {
namespace {

std::expected<std::uint16_t, ParseIdError> read_component(std::string_view part) {
    if (part.empty()) return std::unexpected(ParseIdError::EmptyComponent);
    for (char c : part) {
        if (c < '0' || c > '9') return std::unexpected(ParseIdError::NonDigit);
    }
    // Five digits at most keeps the value at or below 99999, which fits in 32 bits before the
    // range check.
    if (part.size() > 5) return std::unexpected(ParseIdError::TooManyDigits);
    std::uint32_t value = 0;
    for (char c : part) value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::unexpected(ParseIdError::OutOfRange);
    return static_cast<std::uint16_t>(value);
}

// The static assertion below holds these rows in the order of the error kinds, so adding a kind
// means adding its row at the matching place.
constexpr core::MessageRow<ParseIdError> kMessages[] = {
    {ParseIdError::MissingSeparator, "identifier has no `.` separator"},
    {ParseIdError::EmptyComponent, "identifier component is empty"},
    {ParseIdError::NonDigit, "identifier component contains a non-digit byte"},
    {ParseIdError::TooManyDigits, "identifier component has more than 5 digits"},
    {ParseIdError::OutOfRange, "identifier component exceeds 65535"},
};
static_assert(core::in_kind_order(kMessages));

}  // namespace

std::string_view message(ParseIdError error) {
    return core::row_of(kMessages, error).message;
}

std::expected<DptId, ParseIdError> DptId::parse(std::string_view text) {
    // Only the first dot splits the text. In "1.2.3" the sub part "2.3" is refused as NonDigit.
    auto dot = text.find('.');
    if (dot == std::string_view::npos) return std::unexpected(ParseIdError::MissingSeparator);
    auto main = read_component(text.substr(0, dot));
    if (!main) return std::unexpected(main.error());
    auto sub = read_component(text.substr(dot + 1));
    if (!sub) return std::unexpected(sub.error());
    return DptId{*main, *sub};
}

std::string DptId::display() const {
    char text[16];
    // {1, 1} prints "1.001". The longest result, "65535.65535", is 11 characters and fits the
    // 16-character buffer.
    std::snprintf(text, sizeof text, "%u.%03u", static_cast<unsigned>(main),
                  static_cast<unsigned>(sub));
    return text;
}

}  // namespace tavrel::catalog
