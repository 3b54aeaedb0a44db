// The encoding engine's faults: one kind per fault, each with a stable refusal code, the data the
// message shows, and (for kinds that concern one field) the field's name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrel::encoding {

// A plain value: each factory sets `kind` plus the members that kind uses, and leaves every other
// member at its zero default.
struct EncodingError {
    // Every enumerator carries its number explicitly, 0 through 33 with no gap, so adding or
    // reordering lines cannot shift an existing kind's value. The uint8_t base leaves room up to
    // 255.
    enum class Kind : std::uint8_t {
        Length = 0,
        ReservedViolation = 1,
        MissingTerminator = 2,
        EarlyTerminator = 3,
        UnterminatedContent = 4,
        CharCountExceeded = 5,
        UnknownField = 6,
        InsideRepeatedGroup = 7,
        KindMismatch = 8,
        RowFormMismatch = 9,
        IndexOutOfRange = 10,
        ValueTooWide = 11,
        NotSettable = 12,
        CharCountMismatch = 13,
        TrailingPad = 14,
        UnrepresentableLayout = 15,
        UnrepresentableWidth = 16,
        UnrepresentablePlacement = 17,
        UnrepresentableAlignment = 18,
        UnrepresentableSpan = 19,
        UnrepresentableNesting = 20,
        UnrepresentableTree = 21,
        UnboundedTraversal = 22,
        UnwalkableTree = 23,
        DuplicateFieldName = 24,
        UnjudgedFieldNames = 25,
        UnjudgedNameLength = 26,
        DuplicateZ8Control = 27,
        UnreachableZ8Control = 28,
        UnpairedZ8Control = 29,
        TreeWidthMismatch = 30,
        NestedZ8Control = 31,
        UnreachableRepeatChars = 32,
        UnreachableRepeatNesting = 33,
    };

    // A default-built error is UnknownField with an empty field and all numbers zero, which is
    // exactly what unknown_field() returns, so the two compare equal.
    Kind kind = Kind::UnknownField;
    // Kinds that concern one field name it here; it borrows the row's static name text.
    std::string_view field{};
    // The numbers a kind carries; only the members listed for the kind are meaningful.
    std::uint64_t expected = 0;  // Length
    std::uint64_t actual = 0;    // Length
    std::uint16_t octet = 0;     // ReservedViolation
    std::uint64_t mask = 0;      // ReservedViolation
    std::uint64_t got = 0;       // ReservedViolation
    std::uint64_t index = 0;     // EarlyTerminator
    std::uint16_t count = 0;     // CharCountExceeded (the maximum), CharCountMismatch
    std::uint8_t pad = 0;        // TrailingPad
    // UnrepresentableLayout (declared bits), UnrepresentableWidth (width),
    // UnrepresentableAlignment (bit position), UnrepresentableTree (payload bits)
    std::uint32_t bits = 0;
    // Sixty-four bits wide so unwalkable_tree's 64-bit limit fits; the other limit factories take
    // 32-bit values that widen into it.
    std::uint64_t limit = 0;         // UnrepresentableNesting, UnwalkableTree, UnjudgedFieldNames,
                                     // UnjudgedNameLength
    std::uint32_t leaves = 0;        // UnrepresentableTree
    std::uint32_t value_fields = 0;  // UnpairedZ8Control
    std::uint32_t mains = 0;         // UnpairedZ8Control
    std::uint32_t computed = 0;      // TreeWidthMismatch
    std::uint32_t declared = 0;      // TreeWidthMismatch

    // Designated initializers must name members in declaration order, which is why each factory
    // lists them in the order of the fields above.
    static EncodingError length(std::uint64_t expected, std::uint64_t actual) {
        return {.kind = Kind::Length, .expected = expected, .actual = actual};
    }
    static EncodingError reserved_violation(std::string_view field, std::uint16_t octet,
                                            std::uint64_t mask, std::uint64_t got) {
        return {.kind = Kind::ReservedViolation,
                .field = field,
                .octet = octet,
                .mask = mask,
                .got = got};
    }
    // Kinds that carry nothing beyond themselves differ only by kind, so any two built by the same
    // factory compare equal.
    static EncodingError missing_terminator() { return {.kind = Kind::MissingTerminator}; }
    static EncodingError early_terminator(std::uint64_t index) {
        return {.kind = Kind::EarlyTerminator, .index = index};
    }
    // Records just the field, whereas missing_terminator names none.
    static EncodingError unterminated_content(std::string_view field) {
        return {.kind = Kind::UnterminatedContent, .field = field};
    }
    // The maximum goes into `count`, the same member char_count_mismatch fills, so only `kind`
    // tells the two readings apart.
    static EncodingError char_count_exceeded(std::uint16_t maximum) {
        return {.kind = Kind::CharCountExceeded, .count = maximum};
    }
    static EncodingError unknown_field() { return {.kind = Kind::UnknownField}; }
    static EncodingError inside_repeated_group() { return {.kind = Kind::InsideRepeatedGroup}; }
    static EncodingError kind_mismatch() { return {.kind = Kind::KindMismatch}; }
    static EncodingError row_form_mismatch() { return {.kind = Kind::RowFormMismatch}; }
    static EncodingError index_out_of_range() { return {.kind = Kind::IndexOutOfRange}; }
    static EncodingError value_too_wide(std::string_view field) {
        return {.kind = Kind::ValueTooWide, .field = field};
    }
    static EncodingError not_settable(std::string_view field) {
        return {.kind = Kind::NotSettable, .field = field};
    }
    static EncodingError char_count_mismatch(std::uint16_t count) {
        return {.kind = Kind::CharCountMismatch, .count = count};
    }
    static EncodingError trailing_pad(std::uint8_t pad) {
        return {.kind = Kind::TrailingPad, .pad = pad};
    }
    static EncodingError unrepresentable_layout(std::uint8_t bits) {
        return {.kind = Kind::UnrepresentableLayout, .bits = bits};
    }
    // Width faults keep the offending width in `bits` next to the field name.
    static EncodingError unrepresentable_width(std::string_view field, std::uint32_t bits) {
        return {.kind = Kind::UnrepresentableWidth, .field = field, .bits = bits};
    }
    static EncodingError unrepresentable_placement(std::string_view field) {
        return {.kind = Kind::UnrepresentablePlacement, .field = field};
    }
    static EncodingError unrepresentable_alignment(std::string_view field, std::uint32_t bit) {
        // The bit position shares the `bits` member with the widths and bit counts of other kinds.
        return {.kind = Kind::UnrepresentableAlignment, .field = field, .bits = bit};
    }
    static EncodingError unrepresentable_span(std::string_view field) {
        return {.kind = Kind::UnrepresentableSpan, .field = field};
    }
    // The 32-bit limit widens into the 64-bit `limit` member shared with UnwalkableTree and the
    // name limits.
    static EncodingError unrepresentable_nesting(std::uint32_t limit) {
        return {.kind = Kind::UnrepresentableNesting, .limit = limit};
    }
    static EncodingError unrepresentable_tree(std::uint32_t leaves, std::uint32_t bits) {
        // `bits` precedes `leaves` in the member list, so it must come first here although the
        // parameters run the other way; e.g. unrepresentable_tree(5, 40) stores leaves = 5 and
        // bits = 40.
        return {.kind = Kind::UnrepresentableTree, .bits = bits, .leaves = leaves};
    }
    static EncodingError unbounded_traversal(std::string_view field) {
        return {.kind = Kind::UnboundedTraversal, .field = field};
    }
    static EncodingError unwalkable_tree(std::uint64_t limit) {
        return {.kind = Kind::UnwalkableTree, .limit = limit};
    }
    static EncodingError duplicate_field_name(std::string_view field) {
        return {.kind = Kind::DuplicateFieldName, .field = field};
    }
    static EncodingError unjudged_field_names(std::uint32_t limit) {
        return {.kind = Kind::UnjudgedFieldNames, .limit = limit};
    }
    static EncodingError unjudged_name_length(std::uint32_t limit) {
        return {.kind = Kind::UnjudgedNameLength, .limit = limit};
    }
    static EncodingError duplicate_z8_control(std::string_view field) {
        return {.kind = Kind::DuplicateZ8Control, .field = field};
    }
    static EncodingError unreachable_z8_control(std::string_view field) {
        return {.kind = Kind::UnreachableZ8Control, .field = field};
    }
    // value_fields and mains are separate members that no other kind uses.
    static EncodingError unpaired_z8_control(std::uint32_t value_fields, std::uint32_t mains) {
        return {.kind = Kind::UnpairedZ8Control, .value_fields = value_fields, .mains = mains};
    }
    // computed and declared are stored as given and are not checked against each other here; only
    // this kind uses them.
    static EncodingError tree_width_mismatch(std::uint32_t computed, std::uint32_t declared) {
        return {.kind = Kind::TreeWidthMismatch, .computed = computed, .declared = declared};
    }
    static EncodingError nested_z8_control(std::string_view field) {
        return {.kind = Kind::NestedZ8Control, .field = field};
    }
    static EncodingError unreachable_repeat_chars(std::string_view field) {
        return {.kind = Kind::UnreachableRepeatChars, .field = field};
    }
    static EncodingError unreachable_repeat_nesting(std::string_view field) {
        return {.kind = Kind::UnreachableRepeatNesting, .field = field};
    }

    // The stable refusal code, e.g. "semantic/encoding/length".
    std::string_view code() const;
    // Whether this kind concerns one field (then `field` holds its name, possibly empty).
    bool names_field() const;
    // The display text shown to users; the only operation here that allocates.
    std::string message() const;

    // Compares every member, the field by its characters rather than its pointer, so two errors
    // match only when kind, name and all numbers agree. The factories zero every unused member,
    // which keeps stray values out of the comparison.
    friend bool operator==(const EncodingError&, const EncodingError&) = default;
};

}  // namespace tavrel::encoding
