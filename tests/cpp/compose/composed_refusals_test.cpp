// Documents the contract accepts but whose values the composition refuses: the caller receives the
// whole refusal (message, code, identifier, field) the builder's fault becomes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compose/payload.hpp"
#include "contract/contract.hpp"
#include "semantic/pipeline.hpp"

namespace tavrel::contract {
namespace {

// The parse result is dereferenced unchecked, so every text passed here must parse.
catalog::DptId dpt(const char* text) {
    return *catalog::DptId::parse(text);
}

// The accepted document composed as the clients compose it; the refusal, if any.
std::optional<Refusal> compose(const WriteForm& form) {
    // Refuse mode makes oversized text fail rather than be cut. A payload that composes yields
    // nullopt, meaning no refusal.
    auto payload = compose::compose_payload(form, compose::TextOverflow::Refuse);
    if (payload) return std::nullopt;
    return payload.error();
}

// An empty code marks a document that must compose, such as 1e38 for 14.000. In 9.001, -273 lies
// within range but falls off the grid, and so does 100.01. A 19.001 document with only Year leaves
// Month at 0, outside 1 to 12. Year 2156 stores 256, which is outside 0 to 255. For 277.1200, the
// faulty Tariff in the third register is named by its field alone, with no index.
TEST(ComposedRefusals, TheCallerSeesTheWholeRefusal) {
    const struct {
        const char* dpt;
        std::string document;
        std::string message;
        std::string_view code;
        std::optional<std::string> field;
    } cases[] = {
        {"1.001", "null", "`1.001`: `b` does not have this access kind", "semantic/kind-mismatch",
         "b"},
        {"9.001", "-273.01",
         "`9.001`: `FloatValue` must be between -273 and 670433.28, got -273.01", "semantic/range",
         "FloatValue"},
        {"9.001", "100.01",
         "`9.001`: value is not representable on the declared grid of `FloatValue`",
         "semantic/unrepresentable", "FloatValue"},
        {"9.001", "-273",
         "`9.001`: value is not representable on the declared grid of `FloatValue`",
         "semantic/unrepresentable", "FloatValue"},
        {"5.001", "100.5", "`5.001`: `UnsignedValue` must be between 0 and 100, got 100.5",
         "semantic/range", "UnsignedValue"},
        {"14.000", "1e38", std::string(), "",
         std::nullopt},  // accepted: 1e38 is finite in binary32
        {"19.001", R"({"Year": 2024})", "`19.001`: `Month` must be between 1 and 12, got 0",
         "semantic/range", "Month"},
        {"19.001", R"({"Month": 1, "DayOfMonth": 1, "HourOfDay": 24, "Seconds": 1})",
         "`19.001`: `HourOfDay` composes an ignore-the-message value",
         "semantic/disposition-on-encode", "HourOfDay"},
        {"19.001", R"({"Year": 2156, "ND": true})",
         "`19.001`: `Year` must be between 0 and 255, got 256", "semantic/range", "Year"},
        {"11.001", R"({"Day": 1, "Month": 1, "Year": 1989})",
         "`11.001`: value is not representable on the declared grid of `Year`",
         "semantic/unrepresentable", "Year"},
        {"20.102", "5",
         "`20.102`: `HVACMode` code 5 falls in the declared band `reserved` rather than a defined "
         "entry",
         "semantic/unknown-code", "HVACMode"},
        {"6.020", "{}", "`6.020`: `f` has no defined code 0", "semantic/unknown-code", "f"},
        {"232.600", R"({"G": 256})", "`232.600`: `G` must be between 0 and 255, got 256",
         "semantic/range", "G"},
        {"235.001", R"({"Tariff": 255})", "`235.001`: `Tariff` must be between 0 and 254, got 255",
         "semantic/range", "Tariff"},
        {"267.001", R"({"UTF-8 String": "x"})",
         "`267.001`: `Month` must be between 1 and 12, got 0", "semantic/range", "Month"},
        {"277.1200", R"({"EnergyRegisters": [{}, {}, {"Tariff": 255}, {}]})",
         "`277.1200`: `Tariff` must be between 0 and 254, got 255", "semantic/range", "Tariff"},
        {"3.007", R"({"StepCode": 8})", "`3.007`: `StepCode` must be between 0 and 7, got 8",
         "semantic/range", "StepCode"},
    };
    for (const auto& c : cases) {
        // The trace labels every failure in this iteration with the identifier and the document.
        SCOPED_TRACE(std::string(c.dpt) + " " + c.document);
        auto form = group_write(dpt(c.dpt), c.document);
        // ASSERT, because the form is dereferenced next. Composition is only meaningful for a
        // document the contract accepted.
        ASSERT_TRUE(form.has_value()) << form.error().message;
        const std::optional<Refusal> refusal = compose(*form);
        if (c.code.empty()) {
            // The message is streamed only when the expectation fails, which means the refusal
            // exists.
            EXPECT_FALSE(refusal.has_value()) << refusal->message;
            continue;
        }
        ASSERT_TRUE(refusal.has_value());
        // The expected refusal is compared as a whole, with the identifier parsed again from the
        // case's text.
        EXPECT_EQ(*refusal, (Refusal{c.message, c.code, dpt(c.dpt), c.field}));
    }
}

}  // namespace
}  // namespace tavrel::contract
