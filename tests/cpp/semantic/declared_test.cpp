/*
 * Checks the declared-work gate, the field lookups and the Z8 octet rules against the shipped
 * catalogue and a small hand-made row. check_declared_work runs on every catalogue row and on
 * fixture rows built from kFields with chosen validity edges and cross-field relations. Each
 * refusal is compared by code and, where one is given, by exact message. The lookup tests read
 * catalogue rows through testing::row_of and check main_field, z8_field and the scalar, bit and
 * repeat searches against known names, and check that edge_flag agrees with find_named_bit. The Z8
 * tests drive check_status, status_main_value, Z8Status::active and command with single octets.
 */
#include "semantic/declared.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "semantic/fields.hpp"
#include "semantic/z8.hpp"
#include "support.hpp"

namespace tavrel::semantic {
namespace {

using catalog::BitGroupDef;
using catalog::Carrier;
using catalog::CrossFieldRelation;
using catalog::FieldNode;
using catalog::NamedBit;
using catalog::NodeKind;
using catalog::Row;
using catalog::ValidityEdge;

// A small hand-made table that the declared checks must judge: a value, a bit group of two flags,
// and a repeated group holding a value and a flag of its own.
const NamedBit kFlags[] = {{.name = "Flag", .position = 0}, {.name = "Other", .position = 1}};
// 0xFC reserves bits 2 to 7, which leaves only positions 0 and 1, where Flag and Other are
// declared.
const BitGroupDef kFlagGroup{.bits = kFlags, .reserved_mask = 0xFC};
const NamedBit kInnerFlags[] = {{.name = "InnerFlag", .position = 0}};
// 0xFE leaves only bit 0 free, and that is the position of InnerFlag.
const BitGroupDef kInnerGroup{.bits = kInnerFlags, .reserved_mask = 0xFE};

// Every plain value in these fixtures is an 8-bit unsigned scalar, so no case here depends on a
// value's width or carrier.
FieldNode scalar(std::string_view name) {
    return FieldNode{.name = name,
                     .kind = NodeKind::Scalar,
                     .scalar = {.carrier = Carrier::Unsigned, .bits = 8}};
}

// Children of the repeated group. Inner and InnerFlag live in the group's scope, apart from Value
// and Flag at the top level, and that split gives the cross-scope cases.
const FieldNode kInner[] = {
    scalar("Inner"),
    FieldNode{.name = "InnerFlags", .kind = NodeKind::BitGroup, .bits = 8, .group = &kInnerGroup},
};
// Six octets in all: Value and Flags take one each, and Group repeats its two one-octet children
// twice. That total is the form that fixture declares.
const FieldNode kFields[] = {
    scalar("Value"),
    FieldNode{.name = "Flags", .kind = NodeKind::BitGroup, .bits = 8, .group = &kFlagGroup},
    FieldNode{.name = "Group", .kind = NodeKind::RepeatedGroup, .count = 2, .children = kInner},
};

// Every fixture row shares one identifier and the six-octet form, and the rows differ only in the
// edges and relations handed in.
Row fixture(catalog::Slice<ValidityEdge> edges, catalog::Slice<CrossFieldRelation> relations) {
    return Row{.id = {999, 1},
               .name = "Fixture",
               .fields = kFields,
               .form = {catalog::RowForm::Kind::Octets, 6},
               .validity_edges = edges,
               .relations = relations};
}

// A fatal assertion in a helper returns only from the helper, so error() is never read from an
// accepted result. The calling test goes on to its next check.
void expect_refusal(const Result<void>& r, std::string_view code, std::string_view message) {
    ASSERT_FALSE(r.has_value()) << "accepted";
    EXPECT_EQ(r.error().code(), code);
    EXPECT_EQ(r.error().message(), message);
}

// The streamed text is evaluated only when the expectation fails, so r.error() is read only from a
// refused row.
TEST(DeclaredChecksTest, EveryCatalogueRowPasses) {
    for (const Row& row : catalog::rows()) {
        auto r = check_declared_work(row);
        EXPECT_TRUE(r.has_value()) << row.id.display() << ": " << r.error().message();
    }
}

// Each case puts one edge alone on the fixture row, so the code comes from that edge. A flag may
// gate a value or another bit of its own group, and an edge between InnerFlag and Inner resolves
// inside the repeated group's scope.
TEST(DeclaredChecksTest, ValidityEdgesMustResolveInOneScope) {
    const struct {
        ValidityEdge edge;
        const char* code;  // nullptr: accepted
        const char* message;
    } cases[] = {
        {{"Flag", "Value", true}, nullptr, nullptr},
        {{"InnerFlag", "Inner", false}, nullptr, nullptr},
        {{"Flag", "Other", true}, nullptr, nullptr},
        {{"Flag", "Flag", true},
         "semantic/self-gating-validity-flag",
         "the validity edge names `Flag` as its own target, and a flag cannot gate itself"},
        {{"Value", "Flag", true},
         "semantic/unresolved-validity-flag",
         "`Value` gates a declared validity edge and is not a named bit any reader of that edge "
         "resolves"},
        {{"Nope", "Value", true}, "semantic/unresolved-validity-flag", nullptr},
        {{"Flag", "Flags", true},
         "semantic/unqueried-validity-target",
         "`Flags` is gated by a declared validity edge and is not a declaration any reader asks "
         "about"},
        {{"Flag", "Nope", true}, "semantic/unqueried-validity-target", nullptr},
        {{"Flag", "Inner", true},
         "semantic/split-validity-scope",
         "the declared validity edge from `Flag` to `Inner` crosses a repeated group, and no "
         "reader opens both scopes"},
    };
    for (const auto& c : cases) {
        // The trace names the edge as flag and target, so a failure inside the loop shows which
        // case broke.
        SCOPED_TRACE(std::string(c.edge.flag) + " -> " + std::string(c.edge.target));
        const ValidityEdge edges[] = {c.edge};
        Row row = fixture(edges, {});
        auto r = check_declared_work(row);
        // A null code means the edge must be accepted. A null message checks only the code, as for
        // the unknown name `Nope`, where the kind of refusal is what matters.
        if (c.code == nullptr) {
            EXPECT_TRUE(r.has_value()) << r.error().message();
        } else {
            // The assert stops the test before error() could be read from an accepted result.
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().code(), c.code);
            if (c.message) {
                EXPECT_EQ(r.error().message(), c.message);
            }
        }
    }
}

// Operands must be value fields of the relation's own scope. `Flag` is a named bit, so it is
// refused as unresolved. Value and Inner sit in different repeated-group scopes, so they are
// refused in either direction. Only Inner against Inner stays in one scope and passes.
TEST(DeclaredChecksTest, CrossFieldOperandsMustBeValueFieldsOfTheSameScope) {
    const std::string_view to_flag[] = {"Flag"};
    const std::string_view to_inner[] = {"Inner"};
    const std::string_view to_value[] = {"Value"};
    const CrossFieldRelation flag[] = {{.field = "Value", .operands = to_flag, .value = 1}};
    const CrossFieldRelation split[] = {{.field = "Value", .operands = to_inner, .value = 1}};
    const CrossFieldRelation fine[] = {{.field = "Inner", .operands = to_inner, .value = 1}};
    const CrossFieldRelation back[] = {{.field = "Inner", .operands = to_value, .value = 1}};
    expect_refusal(check_declared_work(fixture({}, flag)), "semantic/unresolved-cross-field-name",
                   "`Flag` names an operand of a declared cross-field relation and is not a value "
                   "field of the scope that relation is read in");
    expect_refusal(check_declared_work(fixture({}, split)), "semantic/split-cross-field-scope",
                   "the declared cross-field relation from `Value` reaches `Inner` in a different "
                   "repeated-group scope, and no reader opens both scopes");
    expect_refusal(check_declared_work(fixture({}, back)), "semantic/split-cross-field-scope",
                   "the declared cross-field relation from `Inner` reaches `Value` in a different "
                   "repeated-group scope, and no reader opens both scopes");
    EXPECT_TRUE(check_declared_work(fixture({}, fine)).has_value());
}

TEST(DeclaredChecksTest, ListWorkBudget) {
    // 1024 list entries are admitted, 1025 are not, however they are made up.
    std::vector<ValidityEdge> edges(1024, ValidityEdge{"Flag", "Value", true});
    // An edge counts as one list entry: 1024 of them pass, and the 1025th is refused.
    EXPECT_TRUE(check_declared_work(fixture(edges, {})).has_value());
    edges.push_back(ValidityEdge{"Flag", "Value", true});
    expect_refusal(check_declared_work(fixture(edges, {})), "semantic/unwalkable-lists",
                   "the row declares more list work than the 1024 this layer admits, so it is "
                   "refused rather than walked");

    // Each relation here counts two list entries, its field and its single operand. 512 relations
    // fill the 1024 alone and pass. One added edge makes 1025, and the refusal's number reports
    // the 1024 limit.
    const std::string_view ops[] = {"Value"};
    std::vector<CrossFieldRelation> relations(
        512, CrossFieldRelation{"Value", ops, 1, catalog::RelationKind::IgnoreMessage});
    EXPECT_TRUE(check_declared_work(fixture({}, relations)).has_value());
    edges.assign(1, ValidityEdge{"Flag", "Value", true});
    auto r = check_declared_work(fixture(edges, relations));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().number, 1024u);

    // A scalar's own lists count too.
    std::vector<catalog::CodeEntry> entries(1024);
    // A code table of 1024 entries fills the whole list budget by itself, once the enumeration
    // scalar brings it into the count.
    catalog::CodeTable table{.entries = entries};
    FieldNode coded[] = {
        FieldNode{.name = "Value",
                  .kind = NodeKind::Scalar,
                  .scalar = {.carrier = Carrier::Enumeration, .bits = 8, .code_table = &table}}};
    Row row{.id = {999, 2}, .fields = coded, .form = {catalog::RowForm::Kind::Octets, 1}};
    EXPECT_TRUE(check_declared_work(row).has_value());
    // The edge names an unknown flag, yet the refusal is UnwalkableLists rather than an unresolved
    // name. The budget is therefore judged before any name is resolved.
    const ValidityEdge bad[] = {{"Nope", "Value", true}};
    row.validity_edges = bad;
    r = check_declared_work(row);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, SemanticErrorKind::UnwalkableLists);
}

// A group of 4096 Inner scalars makes each list entry cost a walk over thousands of nodes. The
// instance and total budgets are reached here while the list count stays far under 1024.
TEST(DeclaredChecksTest, InstanceAndTotalWorkBudgets) {
    const FieldNode many_inner[] = {scalar("Inner")};
    const FieldNode many[] = {
        scalar("Value"),
        FieldNode{.name = "Flags", .kind = NodeKind::BitGroup, .bits = 8, .group = &kFlagGroup},
        FieldNode{.name = "Group",
                  .kind = NodeKind::RepeatedGroup,
                  .count = 4096,
                  .children = many_inner},
    };
    // 4098 octets are one each for Value and Flags plus one for each of the 4096 Inner instances.
    Row row{.id = {999, 3}, .fields = many, .form = {catalog::RowForm::Kind::Octets, 4098}};

    // 4097 scalar visits x 2 x 16 x 6 names stays below the total budget; 101 passes do not.
    std::vector<ValidityEdge> edges(1, ValidityEdge{"Flag", "Value", true});
    row.validity_edges = edges;
    EXPECT_TRUE(check_declared_work(row).has_value());
    // 100 edges are well under the 1024-entry list limit, yet they pass the total of 16777216.
    edges.assign(100, ValidityEdge{"Flag", "Value", true});
    row.validity_edges = edges;
    expect_refusal(check_declared_work(row), "semantic/unwalkable-lists",
                   "the row declares more list work than the 16777216 this layer admits, so it "
                   "is refused rather than walked");
    // 1024 list entries x 4099 node visits exceeds the instance budget.
    edges.assign(1024, ValidityEdge{"Flag", "Value", true});
    row.validity_edges = edges;
    auto r = check_declared_work(row);
    ASSERT_FALSE(r.has_value());
    // The refusal carries 4194304, which is 1024 × 4096.
    EXPECT_EQ(r.error().number, 4194304u);
}

// A ControlOctet field is refused while row.context is left unset. Declaring ServiceSelected is
// enough for the same fields to pass.
TEST(DeclaredChecksTest, AControlOctetNeedsADeclaredContext) {
    const FieldNode fields[] = {
        scalar("Value"), FieldNode{.name = "Status/Command", .kind = NodeKind::ControlOctet}};
    Row row{.id = {999, 4}, .fields = fields, .form = {catalog::RowForm::Kind::Octets, 2}};
    expect_refusal(check_declared_work(row), "semantic/undeclared-z8-context",
                   "the row declares the control octet `Status/Command` and no context "
                   "requirement, so no reading of that octet is derived");
    row.context = catalog::ContextRequirement::ServiceSelected;
    EXPECT_TRUE(check_declared_work(row).has_value());
}

// Catalogue rows with and without a main field or a control octet. A null in a case means the
// lookup must return nullptr.
TEST(FieldLookupTest, MainFieldsControlOctetsAndNames) {
    const struct {
        const char* id;
        const char* main;  // nullptr: none
        const char* control;
    } cases[] = {
        {"229.001", "CountVal", "Status/Command"},
        {"201.100", "HVACMode", "Status/Command"},
        {"200.100", "Heat/Cool", "Status/Command"},
        {"9.001", "FloatValue", nullptr},
        {"19.001", nullptr, nullptr},
        {"2.001", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        const auto& fields = testing::row_of(c.id).fields;
        const FieldNode* main = main_field(fields);
        const FieldNode* control = z8_field(fields);
        // A nullptr on either side is compared as an empty name, so one EXPECT_EQ covers both the
        // found and the not-found cases.
        EXPECT_EQ(main ? main->name : "", c.main ? c.main : "") << c.id;
        EXPECT_EQ(control ? control->name : "", c.control ? c.control : "") << c.id;
    }

    const auto& fields = testing::row_of("277.1200").fields;
    const FieldNode* tariff = find_named_scalar(fields, "Tariff");
    ASSERT_NE(tariff, nullptr);
    EXPECT_EQ(tariff->scalar.bits, 8);
    EXPECT_EQ(find_named_scalar(fields, "Validity"), nullptr);  // a bit group, not a scalar
    // E is found as bit 1 of the Validity group. Tariff is a scalar, so it is no named bit.
    NamedBitRef e = find_named_bit(fields, "E");
    ASSERT_TRUE(e);
    EXPECT_EQ(e.group->name, "Validity");
    EXPECT_EQ(e.bit->position, 1);
    EXPECT_FALSE(find_named_bit(fields, "Tariff"));
    const FieldNode* group = find_repeat(fields, "EnergyRegisters");
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->count, 4);
    EXPECT_EQ(find_repeat(fields, "Text"), nullptr);
    // declared_name matches case-sensitively. count_declarations counts T once although
    // EnergyRegisters repeats it four times, so it counts declarations, not instances.
    EXPECT_TRUE(declared_name(fields, "EnergyRegisters"));
    EXPECT_TRUE(declared_name(fields, "T"));
    EXPECT_FALSE(declared_name(fields, "t"));
    EXPECT_EQ(count_declarations(fields, "T"), 1u);
    EXPECT_EQ(count_declarations(fields, "Nope"), 0u);
    // enclosing_repeat gives the repeat node for a child of the group and nullptr for a top-level
    // field such as Text.
    EXPECT_EQ(enclosing_repeat(fields, "T"), group);
    EXPECT_EQ(enclosing_repeat(fields, "Text"), nullptr);
}

// The remembered flag of every catalogue edge is the one the search finds, asked twice so the
// second answer comes from memory, and a row outside the catalogue is searched.
TEST(FieldLookupTest, EdgeFlagsAgreeWithTheSearch) {
    // Edges are counted over both passes, so the test cannot pass vacuously on a catalogue that
    // declares no edges.
    std::size_t edges = 0;
    for (int pass = 0; pass < 2; ++pass) {
        for (const Row& row : catalog::rows()) {
            for (const catalog::ValidityEdge& edge : row.validity_edges) {
                NamedBitRef searched = find_named_bit(row.fields, edge.flag);
                NamedBitRef remembered = edge_flag(row, edge);
                EXPECT_EQ(remembered.bit, searched.bit) << row.id.display() << " " << edge.flag;
                EXPECT_EQ(remembered.group, searched.group) << row.id.display() << " " << edge.flag;
                ++edges;
            }
        }
    }
    EXPECT_GT(edges, 0u);

    const Row& original = testing::row_of("277.1200");
    ASSERT_FALSE(original.validity_edges.empty());
    // The copy keeps the same fields and edges under another object, and the bit edge_flag gives
    // must still be the one the search finds.
    const Row copy = original;
    for (const catalog::ValidityEdge& edge : copy.validity_edges) {
        EXPECT_EQ(edge_flag(copy, edge).bit, find_named_bit(copy.fields, edge.flag).bit);
    }
}

// Each status octet is either refused with its code and exact message or accepted. When accepted,
// status_main_value must report whether the main value is excluded. 0x01 and 0x02 exclude it,
// while 0x06, faulty with overridden (0x04, as 0x05 shows), does not.
TEST(Z8Test, StatusAndCommandOctets) {
    const struct {
        std::uint8_t octet;
        const char* fault;  // nullptr: accepted
        const char* message;
        bool main_excluded;
    } statuses[] = {
        {0x00, nullptr, nullptr, false},
        {0x01, nullptr, nullptr, true},   // out of service
        {0x02, nullptr, nullptr, true},   // faulty
        {0x06, nullptr, nullptr, false},  // faulty but overridden
        {0x1C, nullptr, nullptr, false},
        {0x21, "semantic/z8-reserved", "reserved Z8 status bits must be zero: mask 0xE0, got 0x21",
         false},
        {0x80, "semantic/z8-reserved", "reserved Z8 status bits must be zero: mask 0xE0, got 0x80",
         false},
        {0x03, "semantic/z8-illegal-combination",
         "illegal Z8 status combination: OutOfService with Fault", false},
        {0x05, "semantic/z8-illegal-combination",
         "illegal Z8 status combination: OutOfService with Overridden", false},
    };
    for (const auto& c : statuses) {
        SCOPED_TRACE(static_cast<int>(c.octet));
        auto r = check_status(c.octet);
        if (c.fault == nullptr) {
            EXPECT_TRUE(r.has_value());
            EXPECT_EQ(status_main_value(c.octet), c.main_excluded);
        } else {
            // 0x21 and 0x80 both touch the reserved 0xE0 bits, and the message echoes the whole
            // octet, not just the offending bits.
            expect_refusal(r, c.fault, c.message);
        }
    }
    // active tests a bit by its name: 0x10 holds AlarmUnAck and 0x08 holds InAlarm. An unknown
    // name is inactive even with every bit set.
    EXPECT_TRUE(Z8Status::active(0x10, "AlarmUnAck"));
    EXPECT_TRUE(Z8Status::active(0x08, "InAlarm"));
    EXPECT_FALSE(Z8Status::active(0x08, "AlarmUnAck"));
    EXPECT_FALSE(Z8Status::active(0xFF, "NoSuchBit"));

    // Commands 0 to 6 are defined, and of these 2, 3, 5 and 6 ignore the main value. 7, 9 and 255
    // are refused with a message naming the octet in decimal.
    const struct {
        std::uint8_t octet;
        bool known;
        bool ignores_main;
    } commands[] = {
        {0, true, false},  {1, true, false},    {2, true, true}, {3, true, true},
        {4, true, false},  {5, true, true},     {6, true, true}, {7, false, false},
        {9, false, false}, {255, false, false},
    };
    for (const auto& c : commands) {
        auto r = command(c.octet);
        // The assert ends the test if known differs, so r-> and r.error() are each read only on
        // the matching side of the result.
        ASSERT_EQ(r.has_value(), c.known) << static_cast<int>(c.octet);
        if (r) {
            EXPECT_EQ(r->ignores_main, c.ignores_main) << static_cast<int>(c.octet);
        } else {
            EXPECT_EQ(r.error().message(), "no defined Z8 command " + std::to_string(c.octet));
        }
    }
}

}  // namespace
}  // namespace tavrel::semantic
