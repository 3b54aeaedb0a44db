#include "semantic/read_error.hpp"

#include "core/message.hpp"

namespace tavrel::semantic {

namespace {

struct Entry {
    ReadFaultKind kind;
    std::string_view code;
    // "{name}" holes name the members of ReadFault that fill them. `alternate` is the message of
    // the kind's second form: a length against a variable-length row, a range the field does not
    // declare.
    std::string_view message;
    std::string_view alternate;
};

using K = ReadFaultKind;

constexpr Entry kEntries[] = {
    {K::PayloadLength, "semantic/payload-length",
     "the row takes {expected} octets, the payload has {got}",
     "the payload of {got} octets is not a complete value of this variable-length row"},
    {K::ReservedBits, "semantic/reserved-bits", "reserved bits of `{field}` are set", ""},
    {K::Range, "semantic/range",
     "`{field}` reads {value}, outside its declared range {min} to {max}",
     "`{field}` reads {value}, which it cannot carry"},
    {K::UnknownCode, "semantic/unknown-code",
     "`{field}` reads code {got}, which the row does not define", ""},
    {K::Relation, "semantic/relation", "`{field}` reads {got}, which requires `{other}` to be zero",
     ""},
};
static_assert(core::in_kind_order(kEntries));

}  // namespace

std::string_view ReadFault::code() const {
    return core::row_of(kEntries, kind).code;
}

std::string ReadFault::message() const {
    const Entry& entry = core::row_of(kEntries, kind);
    const bool second_form =
        (kind == K::PayloadLength && expected == 0) || (kind == K::Range && !bounded);
    return core::fill_holes(
        second_form ? entry.alternate : entry.message, core::text_hole("field", field),
        core::text_hole("other", other), core::text_hole("value", value),
        core::decimal_hole("expected", expected), core::decimal_hole("got", got),
        core::shown_hole("min", min), core::shown_hole("max", max));
}

}  // namespace tavrel::semantic
