/*
 * Reads a finished payload back against the declared meaning of its row, and applies the transmit
 * rules that refuse values a receiver would ignore. interpret first checks the row's declared
 * work, the service context and (for unwritten payloads) the reserved bits, and reads the Z8
 * control octet, which may exclude the main field. It then walks every scalar through each_scalar
 * and sweep_field, then the cross-field relations; the first fault or disposition ends the
 * reading. ReadScope routes each bit read to the whole row or to one repeated-group instance, and
 * FlagGroups caches a validity flag group during the row-scope sweep. Value::validated walks the
 * payload again with scan_ignore and the IgnoreMessage relations, and ignores validity flags.
 */
#include "semantic/value.hpp"

#include <bit>
#include <utility>

#include "encoding/bits.hpp"
#include "encoding/traverse.hpp"
#include "semantic/declared.hpp"
#include "semantic/fields.hpp"
#include "semantic/z8.hpp"

namespace tavrel::semantic {

using catalog::Carrier;
using catalog::DescriptorKind;
using catalog::FieldNode;
using catalog::NodeKind;
using catalog::Row;
using catalog::Slice;

// Value's constructor is private and this struct is its friend, so this file can only build a
// Value here, once interpret has passed every check.
struct ValueAccess {
    static Value make(const encoding::Encoded& encoded, ServiceReading reading) {
        return Value(encoded, reading);
    }
};

namespace {

using Found = std::optional<FoundDisposition>;

// Both overloads wrap an error as std::unexpected, so any failing path can return it straight out
// of a Result function; encoding errors are first converted to a SemanticError.
std::unexpected<SemanticError> fail(SemanticError e) {
    return std::unexpected(e);
}
std::unexpected<SemanticError> fail(const encoding::EncodingError& e) {
    return std::unexpected(SemanticError::from_encoding(e));
}

// An engaged Found tells each_scalar and in_field_scopes to stop walking and hand this disposition
// up.
Found found(Disposition d, std::string_view field) {
    return FoundDisposition{d, field};
}

// Bands are inclusive at both ends and searched in declared order, so overlapping bands resolve to
// the first: with bands 10..20 and 15..30, raw 17 returns the 10..20 band.
const catalog::Band* band_of(const catalog::CodeTable& table, std::uint64_t raw) {
    for (const catalog::Band& band : table.bands) {
        if (raw >= band.low && raw <= band.high) return &band;
    }
    return nullptr;
}

bool is_entry(const catalog::CodeTable& table, std::uint64_t raw) {
    for (const catalog::CodeEntry& entry : table.entries) {
        if (entry.value == raw) return true;
    }
    return false;
}

// Only AcceptWithoutAction keeps its own disposition; every other relation kind reads as
// IgnoreMessage.
Disposition relation_disposition(catalog::RelationKind kind) {
    return kind == catalog::RelationKind::AcceptWithoutAction ? Disposition::AcceptWithoutAction
                                                              : Disposition::IgnoreMessage;
}

// 3, a meaning the table does not use, is read like AcceptWithoutAction.
constexpr catalog::SpecialMeaning kLikeAcceptWithoutAction{3};

// Calls visit(node, scope, position) for every Scalar in declaration order, with the bit position
// the field stands at: records in the current scope, each instance of a repeated group in its own.
// The walk knows where each field is, so the visitor reads it there instead of looking its name up
// again. The visitor returns Result<Found>; the first fault or disposition ends the walk.
template <class Visit>
Result<Found> each_scalar(const encoding::Encoded& encoded, Slice<FieldNode> nodes,
                          const ReadScope& scope, bool in_repeat, std::uint32_t depth,
                          std::uint32_t position, Visit&& visit) {
    // Callers start at depth 1, and each Record or RepeatedGroup adds one, so nesting is refused
    // before any field below the limit is visited.
    if (depth > encoding::kMaxDepth) {
        return fail(encoding::EncodingError::unrepresentable_nesting(encoding::kMaxDepth));
    }
    for (std::size_t at = 0; at < nodes.size(); ++at) {
        const FieldNode& node = nodes[at];
        // Starts as an empty Found, so a node that is none of the three kinds is passed over
        // without ending the walk.
        Result<Found> r = Found{};
        if (node.kind == NodeKind::Scalar) {
            r = visit(node, scope, position);
        } else if (node.kind == NodeKind::Record) {
            r = each_scalar(encoded, node.children, scope, in_repeat, depth + 1, position, visit);
        } else if (node.kind == NodeKind::RepeatedGroup) {
            // A repeated group inside another is refused, because an instance scope has no index
            // for an inner group.
            if (in_repeat) {
                return fail(encoding::EncodingError::inside_repeated_group());
            }
            auto repeat = encoded.repeat(node.name);
            if (!repeat) return fail(repeat.error());
            // Instance i starts at base + i * width: with base 16 and width 24, instance 2 is
            // walked from bit 64.
            for (std::uint16_t i = 0; i < repeat->count(); ++i) {
                ReadScope inner = ReadScope::instance(*repeat, i);
                r = each_scalar(encoded, node.children, inner, true, depth + 1,
                                repeat->base() + i * repeat->width(), visit);
                // A fault or a disposition in any instance ends the walk at once; the remaining
                // instances are not read.
                if (!r || r->has_value()) return r;
            }
        }
        if (!r || r->has_value()) return r;
        // No later sibling needs the next position, so the width of the last node is never
        // computed.
        if (at + 1 == nodes.size()) break;
        auto width = encoding::node_bits(node, depth);
        if (!width) return fail(width.error());
        position += *width;
    }
    return Found{};
}

// The raw number of a scalar the walk found at `position`.
Result<std::uint64_t> raw_at(std::span<const std::uint8_t> payload, const FieldNode& node,
                             std::uint32_t position) {
    // Reads node.scalar.bits bits at the walked position, so the field name is not looked up
    // again; the name is passed only for the error.
    auto raw = encoding::read_bits(payload, position, node.scalar.bits, node.name);
    if (!raw) return fail(raw.error());
    return *raw;
}

// Runs check(scope) once in the row scope, or once per instance when `field` lives in a group.
template <class Check>
Result<Found> in_field_scopes(const encoding::Encoded& encoded, std::string_view field,
                              Check&& check) {
    // A field outside any repeated group is checked once in the whole row; a field inside one is
    // checked in each instance in turn, stopping at the first fault or disposition.
    const FieldNode* group = enclosing_repeat(encoded.row().fields, field);
    if (group == nullptr) return check(ReadScope::whole(encoded));
    auto repeat = encoded.repeat(group->name);
    if (!repeat) return fail(repeat.error());
    for (std::uint16_t i = 0; i < repeat->count(); ++i) {
        auto r = check(ReadScope::instance(*repeat, i));
        if (!r || r->has_value()) return r;
    }
    return Found{};
}

// The bit group of the row's validity flags, read once for all the scalars of one read-back of
// the row scope: the payload does not change while it is read.
class FlagGroups {
  public:
    // Instance scopes always read fresh. In the row scope only the last group read is kept,
    // compared by node address, so reading a different group replaces it. A failed read is not
    // kept and is retried on the next call.
    Result<std::uint64_t> bits(const ReadScope& scope, const FieldNode& group) {
        if (!scope.whole_row()) return scope.bits(group.name);
        if (&group == group_) return raw_;
        auto raw = scope.bits(group.name);
        if (raw) {
            group_ = &group;
            raw_ = *raw;
        }
        return raw;
    }

  private:
    const FieldNode* group_ = nullptr;
    std::uint64_t raw_ = 0;
};

// `invalidated` for `row`, its flag groups read through `groups`.
Result<std::optional<std::string_view>> invalidated_in(const ReadScope& scope, const Row& row,
                                                       std::string_view target, FlagGroups& groups);

// The value checks of one scalar on read-back.
Result<Found> sweep_field(const encoding::Encoded& encoded, const FieldNode& node,
                          const ReadScope& scope, std::uint32_t position, FlagGroups& groups) {
    // A field switched off by its validity flag is passed over entirely: no special value, code
    // table or range applies to it.
    const Row& row = encoded.row();
    const catalog::Scalar& s = node.scalar;
    auto gone = invalidated_in(scope, row, node.name, groups);
    if (!gone) return std::unexpected(gone.error());
    if (gone->has_value()) return Found{};

    auto raw = raw_at(encoded.payload(), node, position);
    if (!raw) return std::unexpected(raw.error());
    // The carrier and bit width must agree before the raw value is given any meaning.
    if (auto w = carrier_bits(s.carrier, s.bits, node.name); !w) {
        return std::unexpected(w.error());
    }

    // Only the first special value with this raw counts. InvalidData ends the checks, the two
    // dispositions end the walk, and any other meaning falls through to the code and range checks
    // below.
    for (const catalog::SpecialValue& special : s.special_values) {
        if (special.raw != *raw) continue;
        using enum catalog::SpecialMeaning;
        switch (special.meaning) {
            case InvalidData:
                return Found{};  // no value to check
            case IgnoreMessage:
                return found(Disposition::IgnoreMessage, node.name);
            case AcceptWithoutAction:
                return found(Disposition::AcceptWithoutAction, node.name);
            default:
                // The unused meaning 3 ends the walk with AcceptWithoutAction, the same as
                // AcceptWithoutAction itself.
                if (special.meaning == kLikeAcceptWithoutAction) {
                    return found(Disposition::AcceptWithoutAction, node.name);
                }
                break;  // a named ordinary value
        }
        break;
    }

    // Float carriers never consult a code table or its bands.
    bool floating = s.carrier == Carrier::Float16 || s.carrier == Carrier::Float32;
    if (!floating) {
        const catalog::CodeTable* table = s.code_table;
        const catalog::Band* band = table ? band_of(*table, *raw) : nullptr;
        bool entry = table && is_entry(*table, *raw);
        switch (s.carrier) {
            // With a table, a Boolean raw that is neither an entry nor inside a band is an unknown
            // code. An IgnoreMessage band yields that disposition, and other band kinds are
            // accepted.
            case Carrier::Boolean:
                if (table && !entry) {
                    if (band == nullptr) {
                        return fail(SemanticError::unknown_code(node.name, *raw, std::nullopt));
                    }
                    if (band->kind == catalog::BandKind::IgnoreMessage) {
                        return found(Disposition::IgnoreMessage, node.name);
                    }
                }
                break;
            // An enumeration must have a table. A code outside the entries passes only in a
            // NoEffect band; an IgnoreMessage band gives the disposition, and any other band is
            // refused with its text.
            case Carrier::Enumeration:
                if (table == nullptr) return fail(SemanticError::kind_mismatch(node.name));
                if (!entry) {
                    if (band == nullptr) {
                        return fail(SemanticError::unknown_code(node.name, *raw, std::nullopt));
                    }
                    if (band->kind == catalog::BandKind::IgnoreMessage) {
                        return found(Disposition::IgnoreMessage, node.name);
                    }
                    if (band->kind != catalog::BandKind::NoEffect) {
                        return fail(SemanticError::unknown_code(node.name, *raw, band->text));
                    }
                }
                break;
            // For the other carriers the band is checked before the entry list, so even a listed
            // entry that falls in an IgnoreMessage band ends the walk with that disposition.
            default:
                if (band != nullptr && band->kind == catalog::BandKind::IgnoreMessage) {
                    return found(Disposition::IgnoreMessage, node.name);
                }
                if (table && !entry && band == nullptr) {
                    return fail(SemanticError::unknown_code(node.name, *raw, std::nullopt));
                }
                break;
        }
    }

    switch (s.carrier) {
        case Carrier::Float16: {
            auto q = read_quantity(s, node.name, *raw, s.bits);
            if (!q) return std::unexpected(q.error());
            if (auto r = check_range(s, node.name, *q); !r) return std::unexpected(r.error());
            return Found{};
        }
        case Carrier::Float32: {
            // The low 32 bits are taken as an IEEE single and widened to double for the range
            // check, which is exact for every float.
            float f = std::bit_cast<float>(static_cast<std::uint32_t>(*raw));
            if (auto r = check_range_f64(s, node.name, static_cast<double>(f)); !r) {
                return std::unexpected(r.error());
            }
            return Found{};
        }
        case Carrier::Unsigned:
        case Carrier::Signed:
            switch (s.descriptor.kind) {
                case DescriptorKind::Int:
                case DescriptorKind::Offset:
                case DescriptorKind::TwoDigitYear:
                case DescriptorKind::StepCode: {
                    // A signed field is sign-extended from its width: 8 bits with raw 0xFE read as
                    // -2, while an unsigned one keeps 254.
                    std::int64_t n = s.carrier == Carrier::Signed ? sign_extend(*raw, s.bits)
                                                                  : static_cast<std::int64_t>(*raw);
                    // The bounds are compared exactly as decimals with exponent 0; the double is
                    // built only for the error message.
                    if (s.range.bounded &&
                        (catalog::Decimal::value_cmp(catalog::Decimal{n, 0}, s.range.min) < 0 ||
                         catalog::Decimal::value_cmp(catalog::Decimal{n, 0}, s.range.max) > 0)) {
                        return fail(SemanticError::range(node.name, s.range.min, s.range.max,
                                                         static_cast<double>(n)));
                    }
                    return Found{};
                }
                case DescriptorKind::Quantity: {
                    auto q = read_quantity(s, node.name, *raw, s.bits);
                    if (!q) return std::unexpected(q.error());
                    if (auto r = check_range(s, node.name, *q); !r) {
                        return std::unexpected(r.error());
                    }
                    return Found{};
                }
                // Other descriptor kinds get no range check here.
                default:
                    return Found{};
            }
        default:
            return Found{};
    }
}

// Validity-aware cross-field relations.
Result<Found> check_cross_field(const encoding::Encoded& encoded) {
    // A relation fires only when its field is valid and holds exactly relation.value. Operands
    // switched off by their flags are skipped, and the first valid non-zero operand yields the
    // relation's disposition.
    const Row& row = encoded.row();
    for (const catalog::CrossFieldRelation& relation : row.relations) {
        auto r =
            in_field_scopes(encoded, relation.field, [&](const ReadScope& scope) -> Result<Found> {
                auto gone = invalidated(scope, row, relation.field);
                if (!gone) return std::unexpected(gone.error());
                if (gone->has_value()) return Found{};
                auto value = scope.bits(relation.field);
                if (!value) return std::unexpected(value.error());
                if (*value != relation.value) return Found{};
                for (std::string_view operand : relation.operands) {
                    auto skip = invalidated(scope, row, operand);
                    if (!skip) return std::unexpected(skip.error());
                    if (skip->has_value()) continue;
                    auto v = scope.bits(operand);
                    if (!v) return std::unexpected(v.error());
                    if (*v != 0) return found(relation_disposition(relation.kind), relation.field);
                }
                return Found{};
            });
        if (!r || r->has_value()) return r;
    }
    return Found{};
}

// Transmit rule for one scalar: no value of meaning "ignore the message".
Result<Found> scan_ignore(std::span<const std::uint8_t> payload, const FieldNode& node,
                          std::uint32_t position) {
    // Flags are never consulted here, because the transmit rules hold whether or not a field is
    // valid. The carrier width is checked only when special values need the raw to match them.
    const catalog::Scalar& s = node.scalar;
    if (!s.special_values.empty()) {
        if (auto w = carrier_bits(s.carrier, s.bits, node.name); !w) {
            return std::unexpected(w.error());
        }
    }
    auto raw = raw_at(payload, node, position);
    if (!raw) return std::unexpected(raw.error());
    for (const catalog::SpecialValue& special : s.special_values) {
        if (special.raw != *raw) continue;
        if (special.meaning == catalog::SpecialMeaning::IgnoreMessage) {
            return fail(
                SemanticError::disposition_on_encode(node.name, Disposition::IgnoreMessage));
        }
        // A special value with a meaning from AcceptWithoutAction up to 3 ends the check without
        // looking at the code table. The first matching special value with any other meaning falls
        // through to the band check.
        if (special.meaning >= catalog::SpecialMeaning::AcceptWithoutAction &&
            special.meaning <= kLikeAcceptWithoutAction) {
            return Found{};
        }
        break;
    }
    // Floats are not coded, so their raw bits are never looked up in a table.
    bool coded = s.carrier == Carrier::Boolean || s.carrier == Carrier::Enumeration ||
                 s.carrier == Carrier::Unsigned || s.carrier == Carrier::Signed;
    if (coded && s.code_table != nullptr && !is_entry(*s.code_table, *raw)) {
        const catalog::Band* band = band_of(*s.code_table, *raw);
        // An even kind other than Undefined: IgnoreMessage, or a code the table does not use.
        if (band != nullptr && std::to_underlying(band->kind) % 2 == 0 &&
            band->kind != catalog::BandKind::Undefined) {
            return fail(
                SemanticError::disposition_on_encode(node.name, Disposition::IgnoreMessage));
        }
    }
    return Found{};
}

Result<Found> transmit_rule_in(const Row& row, const catalog::CrossFieldRelation& relation,
                               const ReadScope& scope) {
    (void)row;
    // The same test as check_cross_field, but validity flags are ignored, and a violation is a
    // refusal to transmit rather than a disposition.
    auto value = scope.bits(relation.field);
    if (!value) return std::unexpected(value.error());
    if (*value != relation.value) return Found{};
    for (std::string_view operand : relation.operands) {
        auto v = scope.bits(operand);
        if (!v) return std::unexpected(v.error());
        if (*v != 0) {
            return fail(
                SemanticError::disposition_on_encode(relation.field, Disposition::IgnoreMessage));
        }
    }
    return Found{};
}

}  // namespace

// Reads by index within a repeat instance when one is set, and by name in the whole payload
// otherwise; encoding errors become SemanticErrors.
Result<std::uint64_t> ReadScope::bits(std::string_view name) const {
    encoding::Result<std::uint64_t> r =
        repeat_ != nullptr ? repeat_->bits(index_, name) : encoded_->bits(name);
    if (!r) return fail(r.error());
    return *r;
}

namespace {

// Edges are tried in declared order, and only those aimed at target count. An edge whose flag does
// not resolve is skipped. The group is read before the bit is checked, so a read error comes
// before a position or polarity error.
template <class FlagOf, class GroupBits>
Result<std::optional<std::string_view>> first_invalidating(Slice<catalog::ValidityEdge> edges,
                                                           std::string_view target, FlagOf flag_of,
                                                           GroupBits group_bits) {
    for (const catalog::ValidityEdge& edge : edges) {
        if (edge.target != target) continue;
        NamedBitRef flag = flag_of(edge);
        if (!flag) continue;
        auto group = group_bits(*flag.group);
        if (!group) return std::unexpected(group.error());
        std::uint32_t position = flag.bit->position;
        // The bit must lie inside its group and fit a 64-bit shift, and the active state must be 0
        // or 1.
        if (position >= flag.group->bits || position > 63) {
            return fail(SemanticError::named_bit_position(edge.flag, position));
        }
        if (flag.bit->active_state > 1) {
            return fail(SemanticError::named_bit_polarity(edge.flag, flag.bit->active_state));
        }
        // The flag is active when its bit equals active_state, and the edge fires when that
        // activity matches invalid_when_active. With active_state 0, a clear bit is active; if
        // invalid_when_active is set, the flag's name is returned.
        bool active = ((*group >> position) & 1u) == flag.bit->active_state;
        if (active == edge.invalid_when_active) return std::optional<std::string_view>(edge.flag);
    }
    return std::optional<std::string_view>{};
}

// Resolves each flag with edge_flag on the row and reads groups through the caller's FlagGroups,
// so a row-scope sweep reads a shared group once.
Result<std::optional<std::string_view>> invalidated_in(const ReadScope& scope, const Row& row,
                                                       std::string_view target,
                                                       FlagGroups& groups) {
    return first_invalidating(
        row.validity_edges, target,
        [&](const catalog::ValidityEdge& edge) { return edge_flag(row, edge); },
        [&](const FieldNode& group) { return groups.bits(scope, group); });
}

}  // namespace

// Resolves flags by name among the given fields and reads groups directly, with no cache.
Result<std::optional<std::string_view>> invalidated(const ReadScope& scope, Slice<FieldNode> fields,
                                                    Slice<catalog::ValidityEdge> edges,
                                                    std::string_view target) {
    return first_invalidating(
        edges, target,
        [&](const catalog::ValidityEdge& edge) { return find_named_bit(fields, edge.flag); },
        [&](const FieldNode& group) { return scope.bits(group.name); });
}

Result<std::optional<std::string_view>> invalidated(const ReadScope& scope, const Row& row,
                                                    std::string_view target) {
    // A fresh cache per call, so nothing is shared between separate calls.
    FlagGroups groups;
    return invalidated_in(scope, row, target, groups);
}

Result<Interpretation> interpret(const encoding::Encoded& encoded, ServiceReading reading) {
    const Row& row = encoded.row();
    if (auto r = check_declared_work(row); !r) return std::unexpected(r.error());

    // A ServiceSelected row requires a reading, and every other row forbids one; either mismatch
    // fails before the payload is read.
    bool selected = row.context == catalog::ContextRequirement::ServiceSelected;
    if (selected && reading == ServiceReading::None) return fail(SemanticError::context_missing());
    if (!selected && reading != ServiceReading::None) {
        return fail(SemanticError::context_not_required());
    }

    // A payload a Writer finished had these very octets checked there.
    if (!encoded.written()) {
        if (auto r = encoded.check_reserved(); !r) return fail(r.error());
    }

    const FieldNode* excluded = nullptr;
    // The control octet is read only when there is a reading. Under Command, a command that
    // ignores the main field excludes it; under Status, the octet is checked first, and a
    // status_main_value excludes it.
    if (const FieldNode* control = reading != ServiceReading::None ? z8_field(row.fields) : nullptr;
        control != nullptr) {
        auto octet = encoded.bits(control->name);
        if (!octet) return fail(octet.error());
        auto value = static_cast<std::uint8_t>(*octet);
        if (reading == ServiceReading::Command) {
            auto c = command(value);
            if (!c) return std::unexpected(c.error());
            if (c->ignores_main) excluded = main_field(row.fields);
        } else {
            if (auto r = check_status(value); !r) return std::unexpected(r.error());
            if (status_main_value(value)) excluded = main_field(row.fields);
        }
    }

    auto start = encoding::row_start(row);
    if (!start) return fail(start.error());
    // One cache serves the whole sweep; instance scopes bypass it, so only row-scope flag groups
    // are shared.
    FlagGroups groups;
    auto swept = each_scalar(encoded, row.fields, ReadScope::whole(encoded), false, 1, *start,
                             [&](const FieldNode& node, const ReadScope& scope,
                                 std::uint32_t position) -> Result<Found> {
                                 // Exclusion is by node address, so only the main field node
                                 // itself is passed over.
                                 if (&node == excluded) return Found{};
                                 return sweep_field(encoded, node, scope, position, groups);
                             });
    if (!swept) return std::unexpected(swept.error());
    // A disposition from the sweep is returned before any cross-field relation is checked.
    if (swept->has_value()) return Interpretation{**swept};

    auto related = check_cross_field(encoded);
    if (!related) return std::unexpected(related.error());
    if (related->has_value()) return Interpretation{**related};

    // A Value is built only after the sweep and the relations have both passed.
    return Interpretation{ValueAccess::make(encoded, reading)};
}

Result<Value> Value::validated(Value value) {
    const encoding::Encoded& encoded = value.encoded_;
    const Row& row = encoded.row();
    auto start = encoding::row_start(row);
    if (!start) return fail(start.error());
    // scan_ignore returns only faults or an empty Found, so only the error case is tested below.
    auto scanned =
        each_scalar(encoded, row.fields, ReadScope::whole(encoded), false, 1, *start,
                    [&](const FieldNode& node, const ReadScope&, std::uint32_t position) {
                        return scan_ignore(encoded.payload(), node, position);
                    });
    if (!scanned) return std::unexpected(scanned.error());
    for (const catalog::CrossFieldRelation& relation : row.relations) {
        // Only IgnoreMessage relations are transmit rules; relations of other kinds are not
        // checked before sending.
        if (relation.kind != catalog::RelationKind::IgnoreMessage) continue;
        auto r = in_field_scopes(encoded, relation.field, [&](const ReadScope& scope) {
            return transmit_rule_in(row, relation, scope);
        });
        if (!r) return std::unexpected(r.error());
    }
    return value;
}

}  // namespace tavrel::semantic
