/*
 * Tests compose_payload, which turns a WriteForm (its kind, settings composition, text and the
 * row's encode support) into a group payload or a contract Refusal. form_of builds forms straight
 * from the support without the contract's checks. This makes it possible to hand a row a form kind
 * of another shape and check the refusal. The tests cover fixed and sub-octet rows, where refusal
 * codes come from, the telegram budget for whole-row text under Refuse and Truncate, a prefixed
 * date-time followed by text, and that a judged write looks up the catalogue once.
 */
#include "compose/payload.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "catalog/schema.hpp"
#include "compose/refusal.hpp"

namespace tavrel::compose {
namespace {

using catalog::DptId;
using contract::Composition;
using contract::Setting;
using contract::WriteForm;
using semantic::ScalarValue;

semantic::Support support_of(DptId id) {
    // Dereferenced unchecked, so every identifier used must have group encode support.
    return *semantic::group_support(id, semantic::Direction::Encode);
}

// A form as the contract would hand it over, or one it never would (a shape the row lacks).
WriteForm form_of(DptId id, WriteForm::Kind kind, std::initializer_list<Setting> settings = {},
                  std::string text = {}) {
    // No contract validation happens here, so any pairing of kind, settings and text can be built.
    return WriteForm{kind, Composition{std::vector<Setting>(settings)}, std::move(text),
                     support_of(id)};
}

WriteForm text_form(DptId id, std::string text) {
    return form_of(id, WriteForm::Kind::Text, {}, std::move(text));
}

constexpr auto kRefuse = TextOverflow::Refuse;
constexpr auto kTruncate = TextOverflow::Truncate;

// 21.5 is given as 2150 × 10^-2 and composes to 0C 33. A true 1.001 becomes optimized value 1,
// carried in the APCI octet rather than as payload octets.
TEST(ComposePayload, FixedAndSubOctetRows) {
    auto two_octets = compose_payload(
        form_of({9, 1}, WriteForm::Kind::Settings,
                {Setting::named("FloatValue", ScalarValue::of_decimal({2150, -2}))}),
        kRefuse);
    ASSERT_TRUE(two_octets.has_value()) << two_octets.error().message;
    EXPECT_EQ(*two_octets, core::GroupPayload::octets({0x0C, 0x33}));

    auto one_bit = compose_payload(form_of({1, 1}, WriteForm::Kind::Settings,
                                           {Setting::named("b", ScalarValue::of_boolean(true))}),
                                   kRefuse);
    ASSERT_TRUE(one_bit.has_value()) << one_bit.error().message;
    EXPECT_EQ(*one_bit, core::GroupPayload::optimized(1));
}

TEST(ComposePayload, RefusalsKeepTheirOrigin) {
    // A Settings form on the whole-row text row 28.001 is refused before any composing.
    auto variable = compose_payload(form_of({28, 1}, WriteForm::Kind::Settings), kRefuse);
    ASSERT_FALSE(variable.has_value());
    EXPECT_EQ(variable.error().code, "transport/variable-row");

    // A value the semantic layer refuses keeps its own code and names the identifier.
    auto out_of_range =
        compose_payload(form_of({5, 10}, WriteForm::Kind::Settings,
                                {Setting::named("UnsignedValue", ScalarValue::of_integer(256))}),
                        kRefuse);
    ASSERT_FALSE(out_of_range.has_value());
    // Only the prefix is checked: the semantic layer's own code passes through, and the message
    // begins with the identifier's display form.
    EXPECT_TRUE(out_of_range.error().code.starts_with("semantic/")) << out_of_range.error().code;
    EXPECT_EQ(out_of_range.error().dpt, (DptId{5, 10}));
    EXPECT_EQ(out_of_range.error().message.rfind("`5.010`: ", 0), 0u);

    // An unknown identifier never gets as far: without a row there is no proof to compose from.
    auto unknown = contract::group_write({1, 20}, "true");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().code, "resolve/not-in-catalogue");
}

TEST(ComposePayload, EachFormRefusesTheOtherShapes) {
    struct Case {
        const char* what;
        WriteForm form;
        std::string_view code;
        const char* message;
    };
    const Case cases[] = {
        {"text on a fixed row", text_form({9, 1}, "abc"), "transport/fixed-row",
         "`9.001` is not a whole-row variable row; a declared width composes with "
         "`group_write`, a prefixed row through `group_write_prefixed`"},
        {"text on a prefixed row", text_form({267, 1}, "abc"), "transport/prefixed-row",
         "`267.001` is a prefixed-variable row; compose its prefix and content through "
         "`group_write_prefixed`"},
        {"prefixed on a fixed row", form_of({9, 1}, WriteForm::Kind::SettingsAndText, {}, "abc"),
         "transport/fixed-row", nullptr},
        {"prefixed on a whole-row text",
         form_of({28, 1}, WriteForm::Kind::SettingsAndText, {}, "abc"), "transport/variable-row",
         "`28.001` has no declared width; a whole-row variable row writes its content with "
         "`group_write_text`, a prefixed row composes through `group_write_prefixed`"},
    };
    // Every case must be refused with its code and the form's own identifier. The message is
    // checked only where a case gives one.
    for (const auto& c : cases) {
        auto result = compose_payload(c.form, kRefuse);
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_EQ(result.error().code, c.code) << c.what;
        EXPECT_EQ(result.error().dpt, c.form.dpt()) << c.what;
        if (c.message != nullptr) {
            EXPECT_EQ(result.error().message, c.message) << c.what;
        }
    }
}

TEST(ComposeText, TelegramBudget) {
    // 252 characters plus the terminator make 253 octets, the most a telegram carries. One more
    // character needs 254 and is refused.
    auto accepted = compose_payload(text_form({28, 1}, std::string(252, 'a')), kRefuse);
    ASSERT_TRUE(accepted.has_value()) << accepted.error().message;
    ASSERT_EQ(accepted->octets().size(), 253u);
    EXPECT_EQ(accepted->octets().back(), 0x00);

    auto refused = compose_payload(text_form({28, 1}, std::string(253, 'a')), kRefuse);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              (contract::Refusal{"`28.001` needs 254 octets, a group telegram carries at most 253",
                                 "transport/payload-budget", DptId{28, 1}, std::nullopt}));
}

TEST(ComposeText, TruncationCutsToCapacityWithoutSplittingCharacters) {
    // Truncation keeps 252 text octets plus the terminator, which is 253.
    auto cut = compose_payload(text_form({24, 1}, std::string(300, 'x')), kTruncate);
    ASSERT_TRUE(cut.has_value()) << cut.error().message;
    EXPECT_EQ(cut->octets().size(), 253u);

    // 251 ASCII octets then "é" (two octets): the capacity boundary (252) falls inside it.
    auto clipped =
        compose_payload(text_form({28, 1}, std::string(251, 'x') + "\xc3\xa9" + "yz"), kTruncate);
    ASSERT_TRUE(clipped.has_value()) << clipped.error().message;
    EXPECT_EQ(clipped->octets().size(), 252u);  // 251 octets of text and the terminator

    const std::string short_text = "h\xc3\xa9llo";
    // Text within capacity composes the same under both modes: its UTF-8 octets followed by one 0.
    for (TextOverflow overflow : {kRefuse, kTruncate}) {
        auto same = compose_payload(text_form({28, 1}, short_text), overflow);
        ASSERT_TRUE(same.has_value());
        std::vector<std::uint8_t> expected(short_text.begin(), short_text.end());
        expected.push_back(0);
        EXPECT_EQ(same->octets(), expected);
    }
}

TEST(ComposePrefixed, DateTimeWithText) {
    std::initializer_list<Setting> fields = {
        Setting::named("Year", ScalarValue::of_integer(2024)),
        Setting::named("Month", ScalarValue::of_integer(5)),
        Setting::named("DayOfMonth", ScalarValue::of_integer(17)),
        Setting::named("DayOfWeek", ScalarValue::of_integer(5)),
        Setting::named("HourOfDay", ScalarValue::of_integer(12)),
        Setting::named("Minutes", ScalarValue::of_integer(30)),
        Setting::named("Seconds", ScalarValue::of_integer(0)),
    };
    const std::string text = "ok";
    // 267.001 composes an 8-octet date-time prefix, then the text, then a terminator: 8 + 2 + 1 =
    // 11 octets.
    auto payload =
        compose_payload(form_of({267, 1}, WriteForm::Kind::SettingsAndText, fields, text), kRefuse);
    ASSERT_TRUE(payload.has_value()) << payload.error().message;
    const auto& octets = payload->octets();
    ASSERT_EQ(octets.size(), 8u + text.size() + 1);
    // Octet 0 holds the year less 1900, so 2024 gives 124.
    EXPECT_EQ(octets[0], 2024 - 1900);
    EXPECT_EQ(octets[8], 'o');
    EXPECT_EQ(octets.back(), 0x00);
}

// The judge finds the row once and hands its proof on; composing the payload searches the
// catalogue no more, whatever form the write takes.
TEST(ComposePayload, AWriteResolvesItsRowOnce) {
    const struct {
        const char* dpt;
        const char* value;
    } cases[] = {
        {"1.001", "true"},
        {"9.001", "21.5"},
        {"28.001", "\"hello\""},
        {"267.001", R"({"Year": 2024, "Month": 5, "DayOfMonth": 17, "UTF-8 String": "ok"})"},
        {"235.001", R"({"ActiveElectricalEnergy": 1, "Tariff": 2, "E": false, "T": false})"},
    };
    for (const auto& c : cases) {
        // The counter is read around both the judging and the composing, so the difference of
        // exactly one covers the whole write.
        const std::size_t before = catalog::lookup_count();
        auto judged = contract::judge_group_write("1/2/3", c.dpt, c.value);
        ASSERT_TRUE(judged.has_value()) << c.dpt << ": " << judged.error().message;
        auto payload = compose_payload(judged->form, kRefuse);
        ASSERT_TRUE(payload.has_value()) << c.dpt << ": " << payload.error().message;
        EXPECT_EQ(catalog::lookup_count() - before, 1u) << c.dpt;
    }
}

}  // namespace
}  // namespace tavrel::compose
