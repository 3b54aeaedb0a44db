// Structural rules every catalogue row keeps, checked over the whole table: the encoder and the
// semantic layer rely on them without re-checking.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/schema.hpp"

namespace tavrel::catalog {
namespace {

// Builds failure labels such as "19.001 / Month"; an empty field name gives the row id alone.
std::string where(const Row& row, std::string_view field = {}) {
    std::string out = row.id.display();
    if (!field.empty()) {
        out += " / ";
        out += field;
    }
    return out;
}

// Returns a node's width in bits. VariableText counts as 0, so a Variable row's total covers only
// its fixed prefix. A RepeatedGroup multiplies its children's sum by count, e.g. 48 bits × 4 = 192
// for the registers in 277.1200.
std::uint64_t width(const FieldNode& node) {
    switch (node.kind) {
        case NodeKind::Scalar:
            return node.scalar.bits;
        case NodeKind::Reserved:
        case NodeKind::BitGroup:
            return node.bits;
        case NodeKind::Chars:
            return 8u * node.count;
        case NodeKind::TerminatedText:
            return 8u * node.octets;
        case NodeKind::VariableText:
            return 0;
        case NodeKind::ControlOctet:
            return 8;
        case NodeKind::Record:
        case NodeKind::RepeatedGroup: {
            std::uint64_t sum = 0;
            for (const FieldNode& child : node.children) {
                sum += width(child);
            }
            return node.kind == NodeKind::Record ? sum : sum * node.count;
        }
    }
    return 0;
}

// Collects names, depth and the bit offset of every node; flags structural faults as it goes.
struct Walk {
    // The reference to the row being walked is used only for failure labels.
    const Row& row;
    // Holds field names and named-bit names in visiting order, duplicates included, so the test
    // can spot repeats afterwards.
    std::vector<std::string_view> names;
    std::set<std::string_view> scalar_names;
    std::set<std::string_view> bit_names;
    // The repeated group enclosing each name (nullptr outside any): an edge or a relation may
    // only join names read in the same instance.
    std::map<std::string_view, const FieldNode*> scope;
    // The repeated group currently being walked. It is saved and restored around each recursion so
    // siblings after a group are back outside it.
    const FieldNode* repeat = nullptr;
    std::size_t max_depth = 0;
    // The bit position from the row's start at which the next node begins.
    std::uint64_t offset = 0;

    void node(const FieldNode& n, std::size_t depth, bool in_repeat) {
        max_depth = std::max(max_depth, depth);
        names.push_back(n.name);
        // emplace keeps the first scope recorded for a repeated name; the repeat itself is
        // reported by the name check in the test.
        scope.emplace(n.name, repeat);
        const bool character = n.kind == NodeKind::Chars || n.kind == NodeKind::TerminatedText ||
                               n.kind == NodeKind::VariableText;
        if (character) {
            EXPECT_EQ(offset % 8, 0u) << where(row, n.name) << ": text off an octet boundary";
            EXPECT_FALSE(in_repeat) << where(row, n.name) << ": text inside a repeated group";
        }
        if (n.kind == NodeKind::RepeatedGroup) {
            EXPECT_FALSE(in_repeat) << where(row, n.name) << ": nested repeated group";
            EXPECT_GE(n.count, 1u) << where(row, n.name);
        }
        if (n.kind == NodeKind::ControlOctet) {
            // The test starts top-level fields at depth 1, so 1 means a direct field of the row.
            EXPECT_EQ(depth, 1u) << where(row, n.name) << ": control octet below the top level";
        }
        if (n.kind == NodeKind::VariableText) {
            EXPECT_EQ(depth, 1u) << where(row, n.name);
        }
        if (n.kind == NodeKind::Scalar) {
            scalar_names.insert(n.name);
            scalar(n);
        }
        if (n.kind == NodeKind::Reserved) {
            EXPECT_GE(n.bits, 1u) << where(row, n.name);
        }
        if (n.kind == NodeKind::BitGroup) {
            group(n);
        }
        if (n.kind == NodeKind::Record || n.kind == NodeKind::RepeatedGroup) {
            EXPECT_FALSE(n.children.empty()) << where(row, n.name);
            // The children are walked once, but afterwards offset jumps to start + width(n). A
            // group of four therefore advances past all copies: in 277.1200, from 96 to 96 + 192 =
            // 288.
            const std::uint64_t start = offset;
            const FieldNode* outer = repeat;
            if (n.kind == NodeKind::RepeatedGroup) {
                repeat = &n;
            }
            for (const FieldNode& child : n.children) {
                node(child, depth + 1, in_repeat || n.kind == NodeKind::RepeatedGroup);
            }
            repeat = outer;
            offset = start + width(n);
            return;
        }
        offset += width(n);
    }

    // The default branch limits Unsigned and Enumeration scalars to 1..32 bits; only Signed may
    // reach 64.
    void scalar(const FieldNode& n) {
        const Scalar& s = n.scalar;
        switch (s.carrier) {
            case Carrier::Boolean:
                EXPECT_EQ(s.bits, 1u) << where(row, n.name);
                break;
            case Carrier::Float16:
                EXPECT_EQ(s.bits, 16u) << where(row, n.name);
                break;
            case Carrier::Float32:
                EXPECT_EQ(s.bits, 32u) << where(row, n.name);
                break;
            case Carrier::Signed:
                EXPECT_TRUE(s.bits >= 1 && s.bits <= 64) << where(row, n.name);
                break;
            default:
                EXPECT_TRUE(s.bits >= 1 && s.bits <= 32) << where(row, n.name);
        }
        if (s.range.bounded) {
            // Equal bounds pass; only a minimum greater than the maximum fails.
            EXPECT_NE(Decimal::value_cmp(s.range.min, s.range.max), std::strong_ordering::greater)
                << where(row, n.name);
        }
        // The largest raw value that fits the field, e.g. 255 for 8 bits. The 64-bit case is taken
        // apart because shifting by 64 is undefined.
        const std::uint64_t limit = s.bits >= 64 ? ~0ull : (1ull << s.bits) - 1;
        for (const SpecialValue& sv : s.special_values) {
            EXPECT_LE(sv.raw, limit) << where(row, n.name) << ": special value wider than field";
            EXPECT_TRUE(sv.meaning == SpecialMeaning::IgnoreMessage ||
                        sv.meaning == SpecialMeaning::InvalidData ||
                        sv.meaning == SpecialMeaning::Ordinary)
                << where(row, n.name);
        }
        if (s.code_table != nullptr) {
            std::set<std::uint16_t> values;
            for (const CodeEntry& e : s.code_table->entries) {
                EXPECT_LE(e.value, limit) << where(row, n.name);
                // insert().second is false when the value is already present, which flags a
                // duplicate code.
                EXPECT_TRUE(values.insert(e.value).second) << where(row, n.name) << ": code twice";
                EXPECT_FALSE(e.text.empty()) << where(row, n.name);
                // Every entry is checked against every band, so codes and bands never overlap:
                // HVACMode's codes 0..4 stay outside its 5..255 band.
                for (const Band& b : s.code_table->bands) {
                    EXPECT_FALSE(e.value >= b.low && e.value <= b.high)
                        << where(row, n.name) << ": code " << e.value << " inside a band";
                }
            }
            for (const Band& b : s.code_table->bands) {
                EXPECT_LE(b.low, b.high) << where(row, n.name);
                EXPECT_LE(b.high, limit) << where(row, n.name);
                EXPECT_TRUE(b.kind == BandKind::NoEffect || b.kind == BandKind::Undefined)
                    << where(row, n.name);
            }
        }
        if (s.carrier == Carrier::Enumeration) {
            // An ASSERT failure here returns only from scalar(). The walk goes on with the next
            // node, and the node's remaining checks are skipped.
            ASSERT_NE(s.code_table, nullptr) << where(row, n.name) << ": enumeration without codes";
            EXPECT_FALSE(s.code_table->entries.empty()) << where(row, n.name);
        }
        // Both bounds must be whole multiples of an exact step: 7.003's 0..655350 with step 10
        // gives quotients 0 and 65535.
        if (s.descriptor.kind == DescriptorKind::Quantity) {
            ASSERT_NE(s.resolution, nullptr) << where(row, n.name);
            EXPECT_FALSE(s.resolution->approximate) << where(row, n.name);
            ASSERT_TRUE(s.range.bounded) << where(row, n.name);
            // Both bounds lie on the grid.
            EXPECT_TRUE(Decimal::exact_quotient(s.range.min, s.resolution->step).has_value())
                << where(row, n.name);
            EXPECT_TRUE(Decimal::exact_quotient(s.range.max, s.resolution->step).has_value())
                << where(row, n.name);
        }
        // Linear scalars are octets with an approximate step, like 5.001's "resolution ~0.4".
        if (s.descriptor.kind == DescriptorKind::Linear) {
            EXPECT_EQ(s.bits, 8u) << where(row, n.name);
            ASSERT_NE(s.resolution, nullptr) << where(row, n.name);
            EXPECT_TRUE(s.resolution->approximate) << where(row, n.name);
        }
        // Every Float16 shares the same upper bound, 67043328 at exponent -2, a lower bound not
        // below -67108864 at that exponent, and exactly one special value, 0x7FFF, meaning
        // InvalidData.
        if (s.carrier == Carrier::Float16) {
            ASSERT_TRUE(s.range.bounded) << where(row, n.name);
            EXPECT_EQ(Decimal::value_cmp(s.range.max, Decimal{67043328, -2}),
                      std::strong_ordering::equal)
                << where(row, n.name);
            EXPECT_NE(Decimal::value_cmp(s.range.min, Decimal{-67108864, -2}),
                      std::strong_ordering::less)
                << where(row, n.name);
            ASSERT_EQ(s.special_values.size(), 1u) << where(row, n.name);
            EXPECT_EQ(s.special_values[0].raw, 0x7FFFu) << where(row, n.name);
            EXPECT_EQ(s.special_values[0].meaning, SpecialMeaning::InvalidData)
                << where(row, n.name);
        }
        // Float32 scalars carry no range and no resolution, which is why 14.068 renders as just
        // "Value: Scalar Float32 32".
        if (s.carrier == Carrier::Float32) {
            EXPECT_FALSE(s.range.bounded) << where(row, n.name);
            EXPECT_EQ(s.resolution, nullptr) << where(row, n.name);
        }
    }

    void group(const FieldNode& n) {
        // If the group is missing, the ASSERT returns from group() before the dereferences below.
        ASSERT_NE(n.group, nullptr) << where(row, n.name);
        EXPECT_TRUE(n.bits >= 1 && n.bits <= 32) << where(row, n.name);
        // Bits 0..n.bits-1 set; the 32-bit case is spelled out rather than shifted.
        const std::uint64_t all = n.bits >= 32 ? 0xFFFFFFFFull : (1ull << n.bits) - 1;
        EXPECT_EQ(n.group->reserved_mask & ~all, 0u) << where(row, n.name) << ": mask too wide";
        EXPECT_FALSE(n.group->unchecked) << where(row, n.name);
        // used starts from the reserved bits, so a named bit on a reserved position fails the same
        // overlap check as a doubled bit.
        std::uint64_t used = n.group->reserved_mask;
        for (const NamedBit& bit : n.group->bits) {
            names.push_back(bit.name);
            bit_names.insert(bit.name);
            // Named bits get a scope as well, because validity edges may use them as flags or
            // targets.
            scope.emplace(bit.name, repeat);
            EXPECT_LT(bit.position, n.bits) << where(row, bit.name);
            EXPECT_TRUE(bit.active_state == 0 || bit.active_state == 1) << where(row, bit.name);
            const std::uint64_t mask = 1ull << bit.position;
            EXPECT_EQ(used & mask, 0u) << where(row, bit.name) << ": bit used twice or reserved";
            used |= mask;
        }
        // Every bit of a group is either named or reserved.
        EXPECT_EQ(used, all) << where(row, n.name);
    }
};

TEST(CatalogInvariants, EveryRowKeepsTheStructuralRules) {
    for (const Row& row : rows()) {
        Walk walk{row};
        std::uint64_t total = 0;
        for (const FieldNode& n : row.fields) {
            walk.node(n, 1, false);
            // total sums the top-level widths only; width() already counts nested nodes.
            total += width(n);
        }
        // Checked after the loop; with no fields the loop simply did nothing.
        ASSERT_FALSE(row.fields.empty()) << where(row);
        EXPECT_FALSE(row.name.empty()) << where(row);

        std::set<std::string_view> unique;
        for (std::string_view name : walk.names) {
            EXPECT_FALSE(name.empty()) << where(row);
            EXPECT_LE(name.size(), 64u) << where(row, name);
            // Field names and bit names share one namespace per row, across every nesting level.
            EXPECT_TRUE(unique.insert(name).second) << where(row, name) << ": name used twice";
        }
        EXPECT_LE(walk.names.size(), 1024u) << where(row);
        EXPECT_LE(walk.max_depth, 8u) << where(row);

        switch (row.form.kind) {
            case RowForm::Kind::SubOctet:
                // A SubOctet size counts bits, not octets: 3.007 is 4 = 1 + 3 bits.
                EXPECT_TRUE(row.form.size >= 1 && row.form.size <= 6) << where(row);
                EXPECT_EQ(total, row.form.size) << where(row);
                break;
            case RowForm::Kind::Octets:
                EXPECT_GE(row.form.size, 1u) << where(row);
                EXPECT_EQ(total, 8u * row.form.size) << where(row);
                break;
            case RowForm::Kind::Variable: {
                // The fixed prefix must be whole octets and the row must end in VariableText, as
                // in 267.001's 64-bit Record followed by its text.
                EXPECT_EQ(total % 8, 0u) << where(row);
                EXPECT_EQ(row.fields.back().kind, NodeKind::VariableText) << where(row);
                // The prefix holds only fixed-width values, never a second text.
                for (std::size_t i = 0; i + 1 < row.fields.size(); ++i) {
                    const NodeKind k = row.fields[i].kind;
                    EXPECT_TRUE(k == NodeKind::Scalar || k == NodeKind::Reserved ||
                                k == NodeKind::BitGroup || k == NodeKind::Record)
                        << where(row, row.fields[i].name);
                    if (k == NodeKind::Record) {
                        for (const FieldNode& c : row.fields[i].children) {
                            EXPECT_TRUE(c.kind == NodeKind::Scalar ||
                                        c.kind == NodeKind::Reserved ||
                                        c.kind == NodeKind::BitGroup)
                                << where(row, c.name);
                        }
                    }
                }
                break;
            }
        }
        // Only Variable rows may hold VariableText at the top level; node() already keeps it out
        // of nested levels.
        if (row.form.kind != RowForm::Kind::Variable) {
            for (const FieldNode& n : row.fields) {
                EXPECT_NE(n.kind, NodeKind::VariableText) << where(row, n.name);
            }
        }

        // Control octet: at most one; either a single plain scalar beside it or several with
        // exactly one marked main.
        std::size_t controls = 0;
        std::size_t scalars = 0;
        std::size_t mains = 0;
        for (const FieldNode& n : row.fields) {
            // Only top-level fields are counted; a scalar inside a Record is neither a scalar nor
            // a main here.
            controls += n.kind == NodeKind::ControlOctet;
            if (n.kind == NodeKind::Scalar) {
                ++scalars;
                mains += n.scalar.main;
            }
        }
        EXPECT_LE(controls, 1u) << where(row);
        if (controls == 1) {
            EXPECT_GE(scalars, 1u) << where(row);
            // With one scalar, as in 201.100's HVACMode, none is marked main. With several, as in
            // 229.001's CountVal and ValInfField, exactly one is.
            EXPECT_EQ(mains, scalars == 1 ? 0u : 1u) << where(row);
            EXPECT_EQ(row.availability, Availability::NotForGroupCommunication) << where(row);
            EXPECT_EQ(row.context, ContextRequirement::ServiceSelected) << where(row);
        } else {
            // Without a control octet, no scalar may be main and the row needs no context.
            EXPECT_EQ(mains, 0u) << where(row);
            EXPECT_EQ(row.context, ContextRequirement::None) << where(row);
        }

        for (const ValidityEdge& edge : row.validity_edges) {
            EXPECT_TRUE(walk.bit_names.contains(edge.flag)) << where(row, edge.flag);
            EXPECT_TRUE(walk.scalar_names.contains(edge.target) ||
                        walk.bit_names.contains(edge.target))
                << where(row, edge.target);
            EXPECT_NE(edge.flag, edge.target) << where(row, edge.flag);
            // Scopes must match, so a flag and its target sit in the same repeated-group instance.
            // operator[] yields nullptr for a name the walk never saw, but the contains checks
            // above already report such a name.
            EXPECT_EQ(walk.scope[edge.flag], walk.scope[edge.target]) << where(row, edge.target);
        }
        for (const CrossFieldRelation& rel : row.relations) {
            // IgnoreMessage is the only relation kind the catalogue may use.
            EXPECT_EQ(rel.kind, RelationKind::IgnoreMessage) << where(row);
            EXPECT_TRUE(walk.scalar_names.contains(rel.field)) << where(row, rel.field);
            for (std::string_view op : rel.operands) {
                EXPECT_TRUE(walk.scalar_names.contains(op)) << where(row, op);
                // The field and each operand must be read within the same repeated group, or both
                // outside any.
                EXPECT_EQ(walk.scope[rel.field], walk.scope[op]) << where(row, op);
            }
        }
    }
}

}  // namespace
}  // namespace tavrel::catalog
