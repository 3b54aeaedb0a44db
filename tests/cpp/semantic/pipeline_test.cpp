/*
 * Exercises the group pipeline from support to wire octets. group_support judges an identifier or
 * a held row for one direction and yields a Support. The builders, group_write_text, group_value
 * and the capacity queries all take that Support. A refusal carries a code and a message naming
 * the identifier, and a field only when it comes from a semantic error. A value renders only with
 * its own row's support, from a row the catalogue owns, and into a buffer of the payload's exact
 * length.
 */
#include "semantic/pipeline.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "support.hpp"

namespace tavrel::semantic {
namespace {

using catalog::DptId;
using Octets = std::vector<std::uint8_t>;

// The parse result is dereferenced unchecked, so only well-formed identifier literals may be
// passed.
DptId id_of(std::string_view text) {
    return *DptId::parse(text);
}

// An accepted identifier must resolve to the catalogue's own row object. Every refusal must carry
// the requested identifier and no field.
TEST(PipelineTest, SupportChecksAndTheGroupTransportRule) {
    const struct {
        const char* id;
        const char* code;  // nullptr: supported
        const char* message;
    } cases[] = {
        {"9.001", nullptr, nullptr},
        {"1.001", nullptr, nullptr},
        {"206.100", nullptr, nullptr},
        {"284.1200", nullptr, nullptr},
        {"1.020", "resolve/not-in-catalogue", "`1.020` is not a catalogued subtype"},
        {"0.000", "resolve/not-in-catalogue", "`0.000` is not a catalogued subtype"},
        {"201.100", "pipeline/group-transport-forbidden",
         "`201.100` is not available for standard group communication"},
        {"229.001", "pipeline/group-transport-forbidden",
         "`229.001` is not available for standard group communication"},
        {"207.100", "pipeline/group-transport-forbidden",
         "`207.100` is not available for standard group communication"},
        {"7.003", "pipeline/parameters-and-diagnostics-only",
         "`7.003` is confined to parameters and diagnostic data"},
        {"20.004", "pipeline/parameters-and-diagnostics-only",
         "`20.004` is confined to parameters and diagnostic data"},
        {"31.101", "pipeline/parameters-and-diagnostics-only",
         "`31.101` is confined to parameters and diagnostic data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto s = group_support(id_of(c.id), Direction::Encode);
        if (c.code == nullptr) {
            ASSERT_TRUE(s.has_value()) << s.error().message();
            EXPECT_EQ(&s->row(), catalog::find(id_of(c.id)));
            continue;
        }
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().code(), c.code);
        EXPECT_EQ(s.error().message(), c.message);
        EXPECT_EQ(s.error().id, id_of(c.id));
        EXPECT_FALSE(s.error().field().has_value());
    }
}

// Only errors built from a semantic error carry a field, and their message puts the identifier
// before the semantic text. Encoding codes are nested under semantic/encoding.
TEST(PipelineTest, PipelineErrorsOfEveryKind) {
    const struct {
        PipelineError error;
        const char* code;
        const char* message;
        std::optional<std::string_view> field;
    } cases[] = {
        {PipelineError::make(PipelineError::Kind::NotImplemented, DptId{9, 1}),
         "resolve/not-implemented", "`9.001` is catalogued but not implemented", std::nullopt},
        {PipelineError::operation_unsupported(DptId{9, 1}, Direction::Decode),
         "resolve/operation-unsupported", "`9.001` is registered but does not support decode",
         std::nullopt},
        {PipelineError::operation_unsupported(DptId{1, 1200}, Direction::Encode),
         "resolve/operation-unsupported", "`1.1200` is registered but does not support encode",
         std::nullopt},
        {PipelineError::make(PipelineError::Kind::FormMismatch, DptId{1, 1}),
         "pipeline/form-mismatch", "`1.001` does not transmit in this group-value form",
         std::nullopt},
        {PipelineError::make(PipelineError::Kind::RowNotFromCatalogue, DptId{1, 1}),
         "pipeline/row-not-from-catalogue", "`1.001` is bound to a row the catalogue does not own",
         std::nullopt},
        {PipelineError::from_semantic(DptId{9, 1}, SemanticError::unrepresentable("FloatValue")),
         "semantic/unrepresentable",
         "`9.001`: value is not representable on the declared grid of `FloatValue`", "FloatValue"},
        {PipelineError::from_semantic(
             DptId{24, 1},
             SemanticError::from_encoding(encoding::EncodingError::row_form_mismatch())),
         "semantic/encoding/row-form-mismatch",
         "`24.001`: the operation does not fit the row's declared form", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.field(), c.field);
    }
}

// Text and prefixed rows refuse group_builder. 9.001 and 24.001 refuse the prefixed builder. All
// give the row-form-mismatch code with the identifier in the message.
TEST(PipelineTest, BuildersRefuseRowsOfTheOtherForm) {
    const struct {
        const char* id;
        bool prefixed;
    } cases[] = {{"24.001", false},
                 {"28.001", false},
                 {"267.001", false},
                 {"9.001", true},
                 {"24.001", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        std::array<std::uint8_t, 16> buf{};
        const Support support = testing::support_of(id_of(c.id));
        auto b = c.prefixed ? group_prefixed_builder(support, buf) : group_builder(support, buf);
        ASSERT_FALSE(b.has_value());
        EXPECT_EQ(b.error().code(), "semantic/encoding/row-form-mismatch");
        EXPECT_EQ(b.error().message(), "`" + std::string(c.id) +
                                           "`: the operation does not fit the row's declared form");
    }
    // A buffer of the wrong length is the encoding engine's refusal, with the identifier.
    std::array<std::uint8_t, 3> three{};
    // 9.001 takes two octets, so a three-octet buffer is refused before any field is set.
    auto b = group_builder(testing::support_of(id_of("9.001")), three);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().code(), "semantic/encoding/length");
    EXPECT_EQ(b.error().message(), "`9.001`: payload octet count must be 2, got 3");
}

// 1.001 renders as a single optimized octet. 9.001 renders as octets written into the caller's
// wire buffer, and 21.5, given as Decimal{215, -1}, becomes 0C 33.
TEST(PipelineTest, GroupValuesRenderCanonicalOctets) {
    std::array<std::uint8_t, 1> sw{};
    const Support switching = testing::support_of(id_of("1.001"));
    auto b = group_builder(switching, sw);
    ASSERT_TRUE(b.has_value());
    ASSERT_TRUE(b->set_named("b", ScalarValue::of_boolean(true)).has_value());
    auto v = b->finish();
    ASSERT_TRUE(v.has_value());
    std::array<std::uint8_t, 1> out{};
    auto g = group_value(switching, *v, out);
    ASSERT_TRUE(g.has_value()) << g.error().message();
    EXPECT_EQ(g->kind, GroupValue::Kind::Optimized);
    EXPECT_EQ(g->octet, 0x01);

    std::array<std::uint8_t, 2> temp{};
    const Support temperature = testing::support_of(id_of("9.001"));
    auto t = group_builder(temperature, temp);
    ASSERT_TRUE(t.has_value());
    ASSERT_TRUE(
        t->set_named("FloatValue", ScalarValue::of_decimal(catalog::Decimal{215, -1})).has_value());
    auto tv = t->finish();
    ASSERT_TRUE(tv.has_value());
    std::array<std::uint8_t, 2> wire{};
    auto tg = group_value(temperature, *tv, wire);
    ASSERT_TRUE(tg.has_value());
    EXPECT_EQ(tg->kind, GroupValue::Kind::Octets);
    EXPECT_EQ(Octets(tg->octets.begin(), tg->octets.end()), (Octets{0x0C, 0x33}));
    EXPECT_EQ(tg->octets.data(), wire.data());

    // The rendering buffer must have the payload's length.
    std::array<std::uint8_t, 3> wrong{};
    // Rendering needs a buffer of exactly the payload length, so three octets are refused for a
    // two-octet value.
    auto bad = group_value(temperature, *tv, wrong);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().code(), "semantic/encoding/length");

    // A value renders only with the proof of its own row.
    auto other = group_value(switching, *tv, wire);
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().code(), "pipeline/form-mismatch");
}

// A copy of the 9.001 row decodes and interprets normally. group_value still refuses the resulting
// value, even under 9.001's own support.
TEST(PipelineTest, ValuesBoundToARowTheCatalogueDoesNotOwnAreRefused) {
    const catalog::Row& original = testing::row_of("9.001");
    catalog::Row copy = original;
    Octets payload = {0x0C, 0x33};
    auto encoded = encoding::Encoded::decode(copy, payload);
    ASSERT_TRUE(encoded.has_value());
    auto read = interpret(*encoded, ServiceReading::None);
    ASSERT_TRUE(read.has_value());
    std::array<std::uint8_t, 2> out{};
    const Support temperature = testing::support_of(id_of("9.001"));
    auto g = group_value(temperature, std::get<Value>(*read), out);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().code(), "pipeline/row-not-from-catalogue");
    EXPECT_EQ(g.error().message(), "`9.001` is bound to a row the catalogue does not own");

    // A value of a restricted row never reaches the wire either.
    const catalog::Row& z8 = testing::row_of("201.100");
    Octets status = {1, 0};
    auto z = encoding::Encoded::decode(z8, status);
    ASSERT_TRUE(z.has_value());
    // 201.100 is read with the Status service reading. Under temperature's support the value is
    // refused by the transport rule, not as a form mismatch.
    auto zr = interpret(*z, ServiceReading::Status);
    ASSERT_TRUE(zr.has_value());
    auto zg = group_value(temperature, std::get<Value>(*zr), out);
    ASSERT_FALSE(zg.has_value());
    EXPECT_EQ(zg.error().code(), "pipeline/group-transport-forbidden");
}

// 28.001 appends the terminator, so five characters need six octets. 24.001 refuses a NUL before
// the end, and the fixed row 9.001 refuses text writes altogether.
TEST(PipelineTest, WholeRowTexts) {
    const std::uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
    std::array<std::uint8_t, 6> buf{};
    const Support text = testing::support_of(id_of("28.001"));
    auto v = group_write_text(text, hello, buf);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    std::array<std::uint8_t, 6> wire{};
    auto g = group_value(text, *v, wire);
    ASSERT_TRUE(g.has_value()) << g.error().message();
    EXPECT_EQ(Octets(g->octets.begin(), g->octets.end()), (Octets{'h', 'e', 'l', 'l', 'o', 0}));

    const std::uint8_t early[] = {'a', 0, 'b'};
    std::array<std::uint8_t, 4> four{};
    auto e = group_write_text(testing::support_of(id_of("24.001")), early, four);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().code(), "semantic/encoding/early-terminator");

    auto fixed = group_write_text(testing::support_of(id_of("9.001")), hello, buf);
    ASSERT_FALSE(fixed.has_value());
    EXPECT_EQ(fixed.error().code(), "semantic/encoding/row-form-mismatch");
}

TEST(PipelineTest, PrefixedRowsComposeTheirPrefixAndText) {
    auto support = group_support(id_of("267.001"), Direction::Encode);
    ASSERT_TRUE(support.has_value());
    // For three text octets, 267.001 needs 12: eight prefix octets, the three characters and a
    // terminator. In the rendered octets below, Year 2024 appears as 124.
    auto total = support->prefixed_octets(3);
    ASSERT_TRUE(total.has_value());
    EXPECT_EQ(*total, 12u);
    std::vector<std::uint8_t> buf(*total);
    auto b = group_prefixed_builder(*support, buf);
    ASSERT_TRUE(b.has_value()) << b.error().message();
    ASSERT_TRUE(b->set_named("Year", ScalarValue::of_integer(2024)).has_value());
    ASSERT_TRUE(b->set_named("Month", ScalarValue::of_integer(6)).has_value());
    ASSERT_TRUE(b->set_named("DayOfMonth", ScalarValue::of_integer(30)).has_value());
    const std::uint8_t text[] = {'U', 'T', 'C'};
    ASSERT_TRUE(b->set_text_named("UTF-8 String", text).has_value());
    auto v = b->finish();
    ASSERT_TRUE(v.has_value()) << v.error().message();
    std::vector<std::uint8_t> wire(*total);
    auto g = group_value(*support, *v, wire);
    ASSERT_TRUE(g.has_value()) << g.error().message();
    EXPECT_EQ(Octets(g->octets.begin(), g->octets.end()),
              (Octets{124, 6, 30, 0, 0, 0, 0, 0, 'U', 'T', 'C', 0}));
}

// A row already held is judged exactly as its identifier is: the same row or the same refusal.
TEST(PipelineTest, SupportOfAHeldRowMatchesItsIdentifier) {
    // Each row is judged in both directions, so a direction-specific refusal must match as well as
    // an acceptance.
    for (const catalog::Row& row : catalog::rows()) {
        for (Direction direction : {Direction::Decode, Direction::Encode}) {
            auto by_id = group_support(row.id, direction);
            auto held = group_support(row, direction);
            ASSERT_EQ(held.has_value(), by_id.has_value()) << row.id.display();
            if (held) {
                EXPECT_EQ(&held->row(), &by_id->row()) << row.id.display();
            } else {
                EXPECT_EQ(held.error().code(), by_id.error().code()) << row.id.display();
                EXPECT_EQ(held.error().message(), by_id.error().message()) << row.id.display();
            }
        }
    }
    // A row outside the catalogue is judged by its identifier.
    const catalog::Row copy = testing::row_of("9.001");
    auto held = group_support(copy, Direction::Encode);
    ASSERT_TRUE(held);
    // The copy is resolved by its identifier, so the support holds the catalogue's row rather than
    // the copy.
    EXPECT_EQ(&held->row(), &testing::row_of("9.001"));
}

// A budget is the octets available for the text. 28.001 spends one on its terminator, so 253
// leaves 252 and 1 leaves 0 on 24.001. 267.001 spends nine on prefix and terminator, so 253 leaves
// 244, 9 leaves 0, and 8 leaves no capacity at all. 9.001 and 16.001 give none.
TEST(PipelineTest, TextCapacities) {
    const struct {
        const char* id;
        std::size_t budget;
        std::optional<std::size_t> capacity;
    } cases[] = {
        {"28.001", 253, 252},
        {"24.001", 1, 0},
        {"28.001", 0, std::nullopt},
        {"267.001", 253, 244},
        {"267.001", 9, 0},
        {"267.001", 8, std::nullopt},
        {"9.001", 253, std::nullopt},
        {"16.001", 253, std::nullopt},
    };
    for (const auto& c : cases) {
        auto s = group_support(id_of(c.id), Direction::Encode);
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(s->text_capacity(c.budget), c.capacity) << c.id << " " << c.budget;
    }
}

}  // namespace
}  // namespace tavrel::semantic
