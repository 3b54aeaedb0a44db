/*
 * Renders semantic faults from a constant table with one entry per SemanticErrorKind, holding the
 * stable code, the member reported as the field, and message templates with {name}-style holes.
 * code, message and field each look up that entry by kind. For the Encoding kind, code and message
 * defer to the wrapped EncodingError, and field asks it whether it names a field. message picks
 * the kind's second template for a banded unknown code or an accept-without-action disposition,
 * then fills the holes from the error's members, with format_real giving the text of a double.
 */
#include "semantic/error.hpp"

#include <array>
#include <charconv>

#include "core/message.hpp"

namespace tavrel::semantic {

// With chars_format::fixed and no precision, to_chars writes the shortest digits that read back to
// the same double, in plain notation: 256.0 becomes "256" and -273.15 stays "-273.15".
std::string format_real(double value) {
    // Fixed notation of the largest double needs 309 integer digits; subnormals need up to 767
    // fractional ones in the shortest round-trip form.
    std::array<char, 1100> buf{};
    auto [end, ec] =
        std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
    // If to_chars reports an error, such as the buffer being too small, the text "nan" is returned
    // instead of partial digits.
    if (ec != std::errc{}) return "nan";
    return std::string(buf.data(), end);
}

namespace {

// Which name a refusal carries as its field.
enum class Field : std::uint8_t { None, Name, Other, Encoding };

struct Entry {
    SemanticErrorKind kind;
    std::string_view code;  // empty: the encoding fault's own
    // Selects which SemanticError member field() reports; for Encoding the wrapped fault decides.
    Field field;
    // "{name}" holes name the members of SemanticError that fill them. `alternate`, where there
    // is one, is the message of the kind's second form: an unknown code inside a declared band,
    // an accept-without-action disposition.
    std::string_view message;
    std::string_view alternate;
};

using K = SemanticErrorKind;

// One entry per kind, in the order of SemanticErrorKind's values from Encoding (0) to
// SelfGatingValidityFlag (23). The static_assert below runs core::in_kind_order over this table at
// build time, so a new kind's entry belongs at its own position.
constexpr Entry kEntries[] = {
    {K::Encoding, "", Field::Encoding, "", ""},
    {K::ContextMissing, "semantic/context-missing", Field::None,
     "the row requires a service-selected reading and none was supplied", ""},
    {K::ContextNotRequired, "semantic/context-not-required", Field::None,
     "the row declares no context requirement; a service reading was supplied", ""},
    {K::KindMismatch, "semantic/kind-mismatch", Field::Name,
     "`{name}` does not have this access kind", ""},
    {K::DescriptorMismatch, "semantic/descriptor-mismatch", Field::None,
     "descriptor belongs to {descriptor}, the value is bound to {value_id}", ""},
    {K::Range, "semantic/range", Field::Name,
     "`{name}` must be between {min} and {max}, got {value}", ""},
    {K::UnknownCode, "semantic/unknown-code", Field::Name, "`{name}` has no defined code {number}",
     "`{name}` code {number} falls in the declared band `{other}` rather than a defined entry"},
    {K::NoZ8Control, "semantic/no-z8-control", Field::None, "the row carries no Z8 control field",
     ""},
    {K::UnknownZ8Command, "semantic/unknown-z8-command", Field::None,
     "no defined Z8 command {number}", ""},
    {K::Z8Reserved, "semantic/z8-reserved", Field::None,
     "reserved Z8 status bits must be zero: mask 0x{mask}, got 0x{got}", ""},
    {K::Z8IllegalCombination, "semantic/z8-illegal-combination", Field::None,
     "illegal Z8 status combination: {name} with {other}", ""},
    {K::MappingWidth, "semantic/mapping-width", Field::Name,
     "the declared width of `{name}` is {number} bits, which is not a width its declared carrier "
     "is read and written at",
     ""},
    {K::NamedBitPosition, "semantic/named-bit-position", Field::Name,
     "the declared position of `{name}` is bit {number}, outside the positions its bit group spans "
     "in the 64-bit value carrier",
     ""},
    {K::NamedBitPolarity, "semantic/named-bit-polarity", Field::Name,
     "the declared active state of `{name}` is {number}, and a bit holds only 0 or 1", ""},
    {K::Unrepresentable, "semantic/unrepresentable", Field::Name,
     "value is not representable on the declared grid of `{name}`", ""},
    {K::UnwalkableLists, "semantic/unwalkable-lists", Field::None,
     "the row declares more list work than the {number} this layer admits, so it is refused rather "
     "than walked",
     ""},
    {K::UnresolvedValidityFlag, "semantic/unresolved-validity-flag", Field::Name,
     "`{name}` gates a declared validity edge and is not a named bit any reader of that edge "
     "resolves",
     ""},
    {K::UnqueriedValidityTarget, "semantic/unqueried-validity-target", Field::Name,
     "`{name}` is gated by a declared validity edge and is not a declaration any reader asks about",
     ""},
    {K::SplitValidityScope, "semantic/split-validity-scope", Field::Other,
     "the declared validity edge from `{name}` to `{other}` crosses a repeated group, and no "
     "reader opens both scopes",
     ""},
    {K::UnresolvedCrossFieldName, "semantic/unresolved-cross-field-name", Field::Name,
     "`{name}` names an operand of a declared cross-field relation and is not a value field of the "
     "scope that relation is read in",
     ""},
    {K::SplitCrossFieldScope, "semantic/split-cross-field-scope", Field::Other,
     "the declared cross-field relation from `{name}` reaches `{other}` in a different "
     "repeated-group scope, and no reader opens both scopes",
     ""},
    {K::UndeclaredZ8Context, "semantic/undeclared-z8-context", Field::Name,
     "the row declares the control octet `{name}` and no context requirement, so no reading of "
     "that octet is derived",
     ""},
    {K::DispositionOnEncode, "semantic/disposition-on-encode", Field::Name,
     "`{name}` composes an ignore-the-message value",
     "`{name}` composes an accept-without-action value"},
    {K::SelfGatingValidityFlag, "semantic/self-gating-validity-flag", Field::Name,
     "the validity edge names `{name}` as its own target, and a flag cannot gate itself", ""},
};
static_assert(core::in_kind_order(kEntries));

const Entry& entry_of(SemanticErrorKind kind) {
    return core::row_of(kEntries, kind);
}

}  // namespace

std::string_view SemanticError::code() const {
    // The Encoding entry's code is empty, so the wrapped fault's own code has to be returned here.
    if (kind == K::Encoding) return encoding.code();
    return entry_of(kind).code;
}

std::string SemanticError::message() const {
    if (kind == K::Encoding) return encoding.message();
    const Entry& entry = entry_of(kind);
    // The alternate template is used for an unknown code whose factory received a band (has_band)
    // and for an AcceptWithoutAction disposition. Every other case uses the first template.
    const bool second_form =
        (kind == K::UnknownCode && has_band) ||
        (kind == K::DispositionOnEncode && disposition == Disposition::AcceptWithoutAction);
    // The same hole list is passed for every kind, and each template names the holes it uses. mask
    // and got both render as hex, from number and number2; for z8_reserved those hold the mask and
    // the octet read.
    return core::fill_holes(
        second_form ? entry.alternate : entry.message, core::text_hole("name", name),
        core::text_hole("other", other), core::decimal_hole("number", number),
        core::hex_hole("mask", number, 2, true), core::hex_hole("got", number2, 2, true),
        core::shown_hole("descriptor", descriptor_id), core::shown_hole("value_id", value_id),
        core::shown_hole("min", min), core::shown_hole("max", max),
        core::Hole{"value", [this](std::string& out) { out += format_real(value); }});
}

std::optional<std::string_view> SemanticError::field() const {
    // Field::Other belongs to the two split-scope kinds, which report the second name (validity
    // target or cross-field operand) rather than the first.
    switch (entry_of(kind).field) {
        case Field::Name:
            return name;
        case Field::Other:
            return other;
        case Field::Encoding:
            // An encoding fault yields its field only when names_field() reports one; otherwise
            // the result is none.
            if (encoding.names_field()) return encoding.field;
            return std::nullopt;
        case Field::None:
            break;
    }
    return std::nullopt;
}

}  // namespace tavrel::semantic
