/*
 * Each Builder setter resolves a field name in the row's field tree, locates that field through
 * the encoding Writer, turns the value into raw bits and stores them in the caller's buffer. When
 * a look-up misses, unresolved sorts the name into a kind mismatch if it is declared as something
 * else, or an unknown field otherwise. finish reads the written payload back with interpret and
 * refuses any special disposition it finds. row_builder creates the Writer and proves the row's
 * declared work before it hands out a Builder.
 */
#include "semantic/builder.hpp"

#include "semantic/declared.hpp"
#include "semantic/fields.hpp"
#include "semantic/items.hpp"

namespace tavrel::semantic {

using catalog::FieldNode;

namespace {

// There are two overloads, so call sites can write `return fail(...)` for both semantic and
// encoding errors, and the encoding one is converted with from_encoding.
std::unexpected<SemanticError> fail(SemanticError e) {
    return std::unexpected(e);
}
std::unexpected<SemanticError> fail(const encoding::EncodingError& e) {
    return std::unexpected(SemanticError::from_encoding(e));
}

// A name the setter's look-up did not find: declared as something else, or not at all.
std::unexpected<SemanticError> unresolved(catalog::Slice<FieldNode> fields, std::string_view name) {
    if (auto declared = declaration_text(fields, name)) {
        return fail(SemanticError::kind_mismatch(*declared));
    }
    return fail(encoding::EncodingError::unknown_field());
}

// The bit group's value with the flag's bit set to its active state (on) or the opposite.
Result<std::uint64_t> with_flag(const NamedBitRef& flag, std::uint64_t group_value, bool on) {
    // The position must lie inside the group's width and be at most 63, because shifting a 64-bit
    // one by 64 or more is undefined.
    std::uint32_t position = flag.bit->position;
    if (position >= flag.group->bits || position > 63) {
        return fail(SemanticError::named_bit_position(flag.bit->name, position));
    }
    // active_state must be 0 or 1, because it is used directly as the bit's value and 1u minus it
    // must be the other state.
    if (flag.bit->active_state > 1) {
        return fail(SemanticError::named_bit_polarity(flag.bit->name, flag.bit->active_state));
    }
    // For example, with position 3, active_state 0 and on=true, the bit state is 0, so 0b1111
    // becomes 0b0111; with on=false the state is 1 and the value stays 0b1111. The other bits of
    // the group are always kept.
    std::uint64_t state = on ? flag.bit->active_state : 1u - flag.bit->active_state;
    std::uint64_t bit = std::uint64_t{1} << position;
    return (group_value & ~bit) | (state << position);
}

}  // namespace

// The steps run in a fixed order: look-up, place, bits_at, carrier width, write_scalar, store.
// bits_at only proves that the placed field can be located, and its value is unused. carrier_bits
// already returns a Result<void>, so its error is passed on as is.
Result<void> Builder::set_named(std::string_view name, const ScalarValue& value) {
    const FieldNode* node = find_named_scalar(row_->fields, name);
    if (node == nullptr) return unresolved(row_->fields, name);
    auto field = writer_.place(node->name);
    if (!field) return fail(field.error());
    if (auto located = writer_.bits_at(*field); !located) return fail(located.error());
    const catalog::Scalar& s = node->scalar;
    if (auto w = carrier_bits(s.carrier, s.bits, node->name); !w) return w;
    auto raw = write_scalar(s, node->name, value, s.bits);
    if (!raw) return std::unexpected(raw.error());
    if (auto r = writer_.set_bits_at(*field, *raw); !r) return fail(r.error());
    return {};
}

// The name is looked up among row-level fields, but repeat_bits decides whether `group`, `index`
// and that name form a real repeated member. It therefore rejects a bad group or index before any
// value is converted.
Result<void> Builder::set_named_at(std::string_view group, std::uint16_t index,
                                   std::string_view name, const ScalarValue& value) {
    const FieldNode* node = find_named_scalar(row_->fields, name);
    if (node == nullptr) return unresolved(row_->fields, name);
    if (auto located = writer_.repeat_bits(group, index, node->name); !located) {
        return fail(located.error());
    }
    const catalog::Scalar& s = node->scalar;
    if (auto w = carrier_bits(s.carrier, s.bits, node->name); !w) return w;
    auto raw = write_scalar(s, node->name, value, s.bits);
    if (!raw) return std::unexpected(raw.error());
    if (auto r = writer_.set_repeat_bits(group, index, node->name, *raw); !r) {
        return fail(r.error());
    }
    return {};
}

// A name declared two or more times is refused as a kind mismatch even though a bit was found, so
// an ambiguous name never silently writes the first match. The whole group is read, one bit is
// changed and the group is written back.
Result<void> Builder::set_flag_named(std::string_view name, bool on) {
    NamedBitRef flag = find_named_bit(row_->fields, name);
    if (!flag) return unresolved(row_->fields, name);
    if (count_declarations(row_->fields, name) >= 2) {
        return fail(SemanticError::kind_mismatch(flag.bit->name));
    }
    auto current = writer_.bits(flag.group->name);
    if (!current) return fail(current.error());
    auto next = with_flag(flag, *current, on);
    if (!next) return std::unexpected(next.error());
    if (auto r = writer_.set_bits(flag.group->name, *next); !r) return fail(r.error());
    return {};
}

// The row-level look-up supplies the existence and ambiguity checks. When `group` names a repeat,
// the index is checked against its count and the bit is looked up again among its children.
// Otherwise the row-level flag is used and repeat_bits rejects the group.
Result<void> Builder::set_flag_named_at(std::string_view group, std::uint16_t index,
                                        std::string_view name, bool on) {
    NamedBitRef flag = find_named_bit(row_->fields, name);
    if (!flag) return unresolved(row_->fields, name);
    if (count_declarations(row_->fields, name) >= 2) {
        return fail(SemanticError::kind_mismatch(flag.bit->name));
    }
    if (const FieldNode* repeat = find_repeat(row_->fields, group)) {
        if (index >= repeat->count) return fail(encoding::EncodingError::index_out_of_range());
        NamedBitRef member = find_named_bit(repeat->children, name);
        if (!member) return fail(encoding::EncodingError::unknown_field());
        flag = member;
    }
    auto current = writer_.repeat_bits(group, index, flag.group->name);
    if (!current) return fail(current.error());
    auto next = with_flag(flag, *current, on);
    if (!next) return std::unexpected(next.error());
    if (auto r = writer_.set_repeat_bits(group, index, flag.group->name, *next); !r) {
        return fail(r.error());
    }
    return {};
}

// Only the first special value whose meaning is InvalidData is written. A scalar with no such
// value is refused as a kind mismatch, and the raw code is stored with set_bits without going
// through place.
Result<void> Builder::set_invalid_named(std::string_view name) {
    const FieldNode* node = find_named_scalar(row_->fields, name);
    if (node == nullptr) return unresolved(row_->fields, name);
    const catalog::Scalar& s = node->scalar;
    if (auto w = carrier_bits(s.carrier, s.bits, node->name); !w) return w;
    for (const catalog::SpecialValue& special : s.special_values) {
        if (special.meaning != catalog::SpecialMeaning::InvalidData) continue;
        if (auto r = writer_.set_bits(node->name, special.raw); !r) return fail(r.error());
        return {};
    }
    return fail(SemanticError::kind_mismatch(node->name));
}

// The items are walked in compose order, and the first item with the name decides. If that item is
// not fixed or variable text, the loop breaks and unresolved reports a kind mismatch.
Result<void> Builder::set_text_named(std::string_view name, std::span<const std::uint8_t> octets) {
    ComposeItems items(row_->fields);
    while (auto item = items.next()) {
        if (item->name != name) continue;
        if (item->kind != ItemKind::VariableText && item->kind != ItemKind::FixedText) break;
        if (auto r = writer_.set_chars(item->name, octets); !r) return fail(r.error());
        return {};
    }
    return unresolved(row_->fields, name);
}

// The payload is read back with no service reading. A FoundDisposition means some field decodes to
// a special meaning, which is refused on encode, so only a plain Value is returned and validated.
Result<Value> Builder::finish() const {
    auto encoded = writer_.finish();
    if (!encoded) return fail(encoded.error());
    auto read = interpret(*encoded, ServiceReading::None);
    if (!read) return std::unexpected(read.error());
    if (const auto* found = std::get_if<FoundDisposition>(&*read)) {
        return fail(SemanticError::disposition_on_encode(found->field, found->disposition));
    }
    return Value::validated(std::get<Value>(*read));
}

// The Writer is created before the work proof, so a buffer or row the Writer rejects fails with an
// encoding error first.
Result<Builder> row_builder(const catalog::Row& row, std::span<std::uint8_t> buffer) {
    auto writer = encoding::Writer::create(row, buffer);
    if (!writer) return fail(writer.error());
    if (auto r = check_declared_work(row); !r) return std::unexpected(r.error());
    return Builder(row, *writer);
}

}  // namespace tavrel::semantic
