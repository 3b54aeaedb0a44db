/*
 * Maps each EncodingError kind to a fixed table entry holding a code string, a flag for whether
 * the message names a field, and a message template with "{name}" holes. The table is static and
 * constexpr, and a compile-time assertion checks it with core::in_kind_order. code and names_field
 * read their entry directly. message fills the entry's template from the error's own members. No
 * state changes after compilation, so no call depends on another having run first.
 */
#include "encoding/error.hpp"

#include "core/message.hpp"

namespace tavrel::encoding {

namespace {

using Kind = EncodingError::Kind;

// One row of the table, and the only place an error kind's code, field flag and wording are
// stated.
struct Entry {
    Kind kind;
    // The view refers to a string literal, which has static storage duration, so the view code()
    // returns stays valid after the error object is gone.
    std::string_view code;
    // In every entry of the table, this is true exactly when the message template has a "{field}"
    // hole; a new entry should keep the two in step.
    bool names_field;
    // "{name}" holes name the members of EncodingError that fill them.
    std::string_view message;
};

// Entries follow the order of the Kind enumerators, from Length to UnreachableRepeatNesting; a new
// Kind needs its entry added here in the same place.
constexpr Entry kEntries[] = {
    {Kind::Length, "semantic/encoding/length", false,
     "payload octet count must be {expected}, got {actual}"},
    {Kind::ReservedViolation, "semantic/encoding/reserved-violation", true,
     "reserved bits of `{field}` at octet {octet} must be zero: mask 0x{mask}, got 0x{got}"},
    {Kind::MissingTerminator, "semantic/encoding/missing-terminator", false,
     "variable payload must end with its declared terminator"},
    {Kind::EarlyTerminator, "semantic/encoding/early-terminator", false,
     "terminator before the final position: tail byte {index}"},
    {Kind::UnterminatedContent, "semantic/encoding/unterminated-content", true,
     "`{field}` holds no terminator octet, which its declared form requires at every content "
     "length"},
    {Kind::CharCountExceeded, "semantic/encoding/char-count-exceeded", false,
     "character content must have at most {count} octets"},
    {Kind::UnknownField, "semantic/encoding/unknown-field", false, "no field of this name"},
    {Kind::InsideRepeatedGroup, "semantic/encoding/inside-repeated-group", false,
     "the field lives inside a repeated group and is reachable only per instance"},
    {Kind::KindMismatch, "semantic/encoding/kind-mismatch", false,
     "the field does not have the requested kind"},
    {Kind::RowFormMismatch, "semantic/encoding/row-form-mismatch", false,
     "the operation does not fit the row's declared form"},
    {Kind::IndexOutOfRange, "semantic/encoding/index-out-of-range", false,
     "repeat index at or beyond the declared count"},
    {Kind::ValueTooWide, "semantic/encoding/value-too-wide", true,
     "value does not fit the declared width of `{field}`"},
    {Kind::NotSettable, "semantic/encoding/not-settable", true,
     "`{field}` is reserved and transmits as zero"},
    {Kind::CharCountMismatch, "semantic/encoding/char-count-mismatch", false,
     "character content must have exactly {count} elements (a declared count, or a prefixed tail's "
     "derived width)"},
    {Kind::TrailingPad, "semantic/encoding/trailing-pad", false,
     "padded content must not end with the pad byte 0x{pad}"},
    {Kind::UnrepresentableLayout, "semantic/encoding/unrepresentable-layout", false,
     "a sub-octet row must declare 1 to 6 bits, got {bits}"},
    {Kind::UnrepresentableWidth, "semantic/encoding/unrepresentable-width", true,
     "the declared width of `{field}` is {bits} bits, outside the 1 to 64 bits a value span "
     "carries"},
    {Kind::UnrepresentablePlacement, "semantic/encoding/unrepresentable-placement", true,
     "the declared placement of `{field}` is inside a fixed-width row, which carries no "
     "variable-length field"},
    {Kind::UnrepresentableAlignment, "semantic/encoding/unrepresentable-alignment", true,
     "the declared placement of `{field}` starts at bit {bits}, not on the octet boundary a "
     "character container is addressed by"},
    {Kind::UnrepresentableSpan, "semantic/encoding/unrepresentable-span", true,
     "the declared span of `{field}` leaves the payload bit positions"},
    {Kind::UnrepresentableNesting, "semantic/encoding/unrepresentable-nesting", false,
     "the field tree nests deeper than the {limit} levels the traversal enters"},
    {Kind::UnrepresentableTree, "semantic/encoding/unrepresentable-tree", false,
     "the field tree declares {leaves} leaves, more than the {bits} bit positions the payload "
     "width holds"},
    {Kind::UnboundedTraversal, "semantic/encoding/unbounded-traversal", true,
     "the field tree gives `{field}` no leaf count to bound the walk it declares"},
    {Kind::UnwalkableTree, "semantic/encoding/unwalkable-tree", false,
     "the field tree declares more repeated node visits than the {limit} a walk of it performs, so "
     "it is refused rather than walked"},
    {Kind::DuplicateFieldName, "semantic/encoding/duplicate-field-name", true,
     "the field tree gives the name `{field}` to more than 1 addressable declaration, so it "
     "identifies no single one"},
    {Kind::UnjudgedFieldNames, "semantic/encoding/unjudged-field-names", false,
     "the field tree addresses more than the {limit} declarations the name judgement scans, so it "
     "is refused rather than admitted unjudged"},
    {Kind::UnjudgedNameLength, "semantic/encoding/unjudged-name-length", false,
     "the field tree declares a name of more than {limit} bytes, which every comparison of that "
     "name would cost, so it is refused rather than admitted unjudged"},
    {Kind::DuplicateZ8Control, "semantic/encoding/duplicate-z8-control", true,
     "the field tree declares `{field}` as a second control octet, and a row's reading resolves 1"},
    {Kind::UnreachableZ8Control, "semantic/encoding/unreachable-z8-control", true,
     "the declared placement of `{field}` is inside a repeated group, which no reading of a "
     "control octet reaches"},
    {Kind::UnpairedZ8Control, "semantic/encoding/unpaired-z8-control", false,
     "the field tree declares {value_fields} value fields at its top level beside its control "
     "octet and designates {mains} as `main`; the coupling resolves a sole value field or exactly "
     "1 designated main"},
    {Kind::TreeWidthMismatch, "semantic/encoding/tree-width-mismatch", false,
     "the declared field tree computes {computed} bits, the row declares {declared}"},
    {Kind::NestedZ8Control, "semantic/encoding/nested-z8-control", true,
     "the declared placement of `{field}` is inside an embedded record, and a control octet is "
     "declared only at a row's top level"},
    {Kind::UnreachableRepeatChars, "semantic/encoding/unreachable-repeat-chars", true,
     "the declared placement of `{field}` is inside a repeated group, whose per-instance surface "
     "carries value bits and no character content"},
    {Kind::UnreachableRepeatNesting, "semantic/encoding/unreachable-repeat-nesting", true,
     "the field tree declares `{field}` as a repeated group inside a repeated group, which no "
     "per-instance view reaches"},
};
// A table whose order fails core::in_kind_order stops the build, before entry_of can ever be
// called on it.
static_assert(core::in_kind_order(kEntries));

// The result refers into the static table, so callers may keep the reference for the life of the
// program.
const Entry& entry_of(Kind kind) {
    return core::row_of(kEntries, kind);
}

}  // namespace

// The result views the entry's string literal, not storage owned by the error.
std::string_view EncodingError::code() const {
    return entry_of(kind).code;
}

// True for kinds whose message shows the error's field member, for example ReservedViolation, and
// false for kinds such as Length.
bool EncodingError::names_field() const {
    return entry_of(kind).names_field;
}

// Every call passes an argument for every hole, and each template uses only some of them. For
// example, Length uses only {expected} and {actual}: with expected 4 and actual 3, the template
// "payload octet count must be {expected}, got {actual}" is filled from those two members and the
// other arguments go unused.
std::string EncodingError::message() const {
    using core::decimal_hole;
    // The arguments cover every hole name in the table. mask, got and pad go through hex_hole, and
    // their templates already write the "0x" before the hole. Every other number goes through
    // decimal_hole. A new hole name in a template needs its own argument added here.
    return core::fill_holes(
        entry_of(kind).message, core::text_hole("field", field),
        core::hex_hole("mask", mask, 1, true), core::hex_hole("got", got, 1, true),
        core::hex_hole("pad", pad, 2, true), decimal_hole("expected", expected),
        decimal_hole("actual", actual), decimal_hole("octet", octet), decimal_hole("index", index),
        decimal_hole("count", count), decimal_hole("bits", bits), decimal_hole("limit", limit),
        decimal_hole("leaves", leaves), decimal_hole("value_fields", value_fields),
        decimal_hole("mains", mains), decimal_hole("computed", computed),
        decimal_hole("declared", declared));
}

}  // namespace tavrel::encoding
