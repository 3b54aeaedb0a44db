/*
 * Checks the contract's `group_write` judgement of a JSON value document for a row. The result is
 * either a `WriteForm` with ordered settings and text octets, or a `Refusal` with a code, message,
 * row and field. `render` flattens an accepted form to one line, so each accepted case is a single
 * string comparison, and `expect_refusals` compares a refused case's whole `Refusal`. Further
 * tests cover key matching against synthetic item lists through `read_document` and
 * `fixed_write_allowing`, and the order in which `judge_group_write` checks its three arguments.
 */
#include "contract/contract.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "semantic/pipeline.hpp"

namespace tavrel::contract {
namespace {

// Dereferences the parse result directly, so it only suits identifier literals that parse.
catalog::DptId dpt(const char* text) {
    return *catalog::DptId::parse(text);
}

// Decimals print as mantissa `e` exponent, so 21.5 reads `215e-1` and the scale a document used
// stays visible. Reals get a `real` prefix and 17 significant digits, which is enough to tell any
// two doubles apart.
std::string render(const semantic::ScalarValue& v) {
    char buffer[64];
    switch (v.kind) {
        case semantic::ScalarValue::Kind::Boolean:
            return v.boolean ? "true" : "false";
        case semantic::ScalarValue::Kind::Integer:
            return std::to_string(v.integer);
        case semantic::ScalarValue::Kind::Decimal:
            return std::to_string(v.decimal.mantissa) + "e" + std::to_string(v.decimal.exponent);
        case semantic::ScalarValue::Kind::Real:
            std::snprintf(buffer, sizeof buffer, "real %.17g", v.real);
            return buffer;
    }
    return "?";
}

// Uppercase two-digit octets with single spaces between them, so "AB" gives "41 42". Four bytes of
// buffer hold a space, two digits and the terminator.
std::string hex(std::string_view octets) {
    std::string out;
    char buffer[4];
    for (unsigned char c : octets) {
        std::snprintf(buffer, sizeof buffer, out.empty() ? "%02X" : " %02X", c);
        out += buffer;
    }
    return out;
}

// One line per setting, so a table row states the whole composition.
std::string render(const WriteForm& form) {
    std::string out;
    switch (form.kind) {
        case WriteForm::Kind::Settings:
            out = "settings";
            break;
        case WriteForm::Kind::Text:
            out = "text [" + hex(form.text) + "]";
            break;
        case WriteForm::Kind::SettingsAndText:
            out = "settings+text [" + hex(form.text) + "]";
            break;
    }
    for (const Setting& s : form.composition.settings) {
        out += "; ";
        // The `group[index].` prefix is built for every setting but only the indexed kinds use it.
        const std::string at = std::string(s.group) + "[" + std::to_string(s.index) + "].";
        switch (s.kind) {
            case Setting::Kind::Named:
                out += std::string(s.name) + "=" + render(s.value);
                break;
            case Setting::Kind::NamedAt:
                out += at + std::string(s.name) + "=" + render(s.value);
                break;
            // A JSON null on a field becomes this kind, with no value to print.
            case Setting::Kind::InvalidNamed:
                out += std::string(s.name) + "=invalid";
                break;
            case Setting::Kind::FlagNamed:
                out += std::string(s.name) + (s.on ? "=on" : "=off");
                break;
            case Setting::Kind::FlagNamedAt:
                out += at + std::string(s.name) + (s.on ? "=on" : "=off");
                break;
            case Setting::Kind::TextNamed:
                out += std::string(s.name) + "=[" + hex(s.octets) + "]";
                break;
        }
    }
    return out;
}

// The expected part of a refusal. The row is added by `expect_refusals` from the case's
// identifier.
struct Refused {
    std::string_view code;
    std::string message;
    std::optional<std::string> field;
};

struct RefusalCase {
    const char* dpt;
    std::string document;
    Refused refused;
};

// Fails a case that is accepted and prints the form it got. Otherwise it compares the whole
// `Refusal`. The expected row is the case's row even for JSON syntax errors, so those refusals
// also carry the row.
void expect_refusals(const std::vector<RefusalCase>& cases) {
    for (const auto& c : cases) {
        auto form = group_write(dpt(c.dpt), c.document);
        if (form.has_value()) {
            ADD_FAILURE() << c.dpt << " " << c.document << " accepted: " << render(*form);
            continue;
        }
        EXPECT_EQ(form.error(),
                  (Refusal{c.refused.message, c.refused.code, dpt(c.dpt), c.refused.field}))
            << c.dpt << " " << c.document << "\n  got: " << form.error().code << " | "
            << form.error().message;
    }
}

// Notes on the cases: `1e0` is refused for an enumeration because exponent notation is not taken
// as an exact integer. 9223372036854775808 is 2^63, one past the signed 64-bit maximum. 1e39 lies
// beyond the binary32 maximum of about 3.4e38.
TEST(GroupWrite, RefusesScalarsOfTheWrongKind) {
    expect_refusals({
        // Booleans take JSON booleans only.
        {"1.001", "1", {code::kind_mismatch, "`b` takes a boolean", "b"}},
        {"1.001", "\"true\"", {code::kind_mismatch, "`b` takes a boolean", "b"}},
        {"1.001", R"({"b": 1})", {code::kind_mismatch, "`b` takes a boolean", "b"}},
        {"1.001", "[true]", {code::kind_mismatch, "`b` takes a boolean", "b"}},
        {"1.001",
         R"({"x": true})",
         {code::unknown_field, "`1.001` declares no item named `x`", "x"}},
        // Enumerations take their code by number, never by name.
        {"20.102", "\"Auto\"", {code::kind_mismatch, "`HVACMode` takes a number", "HVACMode"}},
        {"20.102", "1.5", {code::kind_mismatch, "`HVACMode` takes an exact integer", "HVACMode"}},
        {"20.102", "1e0", {code::kind_mismatch, "`HVACMode` takes an exact integer", "HVACMode"}},
        // Quantities take exact decimals.
        {"9.001", "\"21.5\"", {code::kind_mismatch, "`FloatValue` takes a number", "FloatValue"}},
        {"9.001", "true", {code::kind_mismatch, "`FloatValue` takes a number", "FloatValue"}},
        {"9.001",
         "1e200",
         {code::kind_mismatch, "`FloatValue` takes an exact decimal quantity", "FloatValue"}},
        {"9.001",
         "12345678901234567890",
         {code::kind_mismatch, "`FloatValue` takes an exact decimal quantity", "FloatValue"}},
        {"9.001",
         "1.8e308",
         {code::kind_mismatch, "`FloatValue` takes an exact decimal quantity", "FloatValue"}},
        // Integers.
        {"5.010",
         "255.0",
         {code::kind_mismatch, "`UnsignedValue` takes an exact integer", "UnsignedValue"}},
        {"5.010",
         "9223372036854775808",
         {code::kind_mismatch, "`UnsignedValue` takes an exact integer", "UnsignedValue"}},
        // Linear percentages take any number, but a number.
        {"5.001",
         "\"50\"",
         {code::kind_mismatch, "`UnsignedValue` takes a number", "UnsignedValue"}},
        {"5.001",
         "null]",
         {code::invalid_json,
          "the value is not JSON: The document root must not be followed by "
          "other values at line 1 column 5",
          std::nullopt}},
        // Single-precision values must stay finite.
        {"14.000",
         "1e39",
         {code::off_grid,
          "`Value` takes a number the binary32 carrier represents; `1e39` overflows it", "Value"}},
        {"14.068",
         "-1.8e308",
         {code::off_grid,
          "`Value` takes a number the binary32 carrier represents; `-1.8e308` overflows it",
          "Value"}},
        {"14.068", "\"1.5\"", {code::kind_mismatch, "`Value` takes a number", "Value"}},
    });
}

TEST(GroupWrite, RefusesTexts) {
    // The shared tail for every refusal of U+0000, in both fixed and variable text rows.
    const std::string nul =
        "U+0000 is reserved by this field's declared text shape (its pad or terminator) and "
        "cannot be carried";
    // `16.000` allows 14 octets of ASCII and `16.001` allows 14 of ISO-8859-1. So 15 `é` fail on
    // the budget, not the repertoire, because each `é` is one Latin-1 octet. For `277.1200`,
    // "ééééää" is six characters but needs 12 octets because each one takes two in UTF-8. For
    // `267.001`, the text is judged before anything else: the document holding U+0000, the unknown
    // `Zzz` and a string `Year` is refused for its text.
    expect_refusals({
        {"16.000",
         "\"ABCDEFGHIJKLMNO\"",
         {code::text_budget,
          "`Characters` carries at most 14 octets of content, the value needs 15", "Characters"}},
        {"16.000",
         "\"grün\"",
         {code::text_repertoire,
          "`Characters` cannot carry this content: U+00FC is above U+007F and has no ASCII octet",
          "Characters"}},
        {"16.000",
         "\"a\\u0000\"",
         {code::text_repertoire, "`Characters` cannot carry this content: " + nul, "Characters"}},
        {"16.000",
         "42",
         {code::kind_mismatch, "`Characters` is a character item and takes a string",
          "Characters"}},
        {"16.000",
         R"({"Characters": 42})",
         {code::kind_mismatch, "`Characters` is a character item and takes a string",
          "Characters"}},
        {"16.001",
         "\"€\"",
         {code::text_repertoire,
          "`Characters` cannot carry this content: U+20AC is above U+00FF and has no ISO-8859-1 "
          "octet",
          "Characters"}},
        // 15 characters of one octet each in Latin-1.
        {"16.001",
         "\"ééééééééééééééé\"",
         {code::text_budget,
          "`Characters` carries at most 14 octets of content, the value needs 15", "Characters"}},
        {"24.001",
         R"({"Characters": "x", "y": 1})",
         {code::unknown_field, "`24.001` declares no item named `y`", "y"}},
        {"24.001",
         "42",
         {code::kind_mismatch, "`Characters` is a character item and takes a string",
          "Characters"}},
        {"24.001",
         R"({"Characters": null})",
         {code::kind_mismatch, "`Characters` is a character item and takes a string",
          "Characters"}},
        {"24.001",
         "\"€\"",
         {code::text_repertoire,
          "`Characters` cannot carry this content: U+20AC is above U+00FF and has no ISO-8859-1 "
          "octet",
          "Characters"}},
        {"28.001",
         "\"a\\u0000b\"",
         {code::text_repertoire, "`Characters` cannot carry this content: " + nul, "Characters"}},
        // A prefixed row takes only an object, and its text is judged before anything else.
        {"267.001",
         "\"text\"",
         {code::kind_mismatch, "`UTF-8 String` is a character item and takes a string",
          "UTF-8 String"}},
        {"267.001",
         R"({"UTF-8 String": 5})",
         {code::kind_mismatch, "`UTF-8 String` is a character item and takes a string",
          "UTF-8 String"}},
        {"267.001",
         R"({"UTF-8 String": "x", "Zzz": 1})",
         {code::unknown_field, "`267.001` declares no item named `Zzz`", "Zzz"}},
        {"267.001",
         R"({"UTF-8 String": "\u0000", "Zzz": 1, "Year": "x"})",
         {code::text_repertoire, "`UTF-8 String` cannot carry this content: " + nul,
          "UTF-8 String"}},
        {"267.001", R"({"Year": "2024"})", {code::kind_mismatch, "`Year` takes a number", "Year"}},
        {"277.1200",
         R"({"Text": "twelve chars"})",
         {code::text_budget, "`Text` carries at most 11 octets of content, the value needs 12",
          "Text"}},
        {"277.1200",
         R"({"Text": "ééééää"})",
         {code::text_budget, "`Text` carries at most 11 octets of content, the value needs 12",
          "Text"}},
    });
}

// The row takes 4 group instances, so 3 and 5 are both refused, and so is a null member, since
// members have no per-instance invalid marker. Keys match case-sensitively, which is why `C` is
// unknown, and unknown keys are reported in byte order, which is why `a` is named before `b`.
TEST(GroupWrite, RefusesRecordsAndGroupsOfTheWrongShape) {
    expect_refusals({
        {"19.001", R"({"ND": 1})", {code::kind_mismatch, "`ND` takes a boolean", "ND"}},
        {"19.001",
         "2024",
         {code::kind_mismatch, "`19.001` composes from an object of its declared item names",
          std::nullopt}},
        {"3.007",
         "3",
         {code::kind_mismatch, "`3.007` composes from an object of its declared item names",
          std::nullopt}},
        {"2.001",
         "true",
         {code::kind_mismatch, "`2.001` composes from an object of its declared item names",
          std::nullopt}},
        {"3.007",
         R"({"c": true, "StepCode": 3, "x": 1})",
         {code::unknown_field, "`3.007` declares no item named `x`", "x"}},
        // Unknown keys are reported in the byte order of the keys.
        {"3.007",
         R"({"b": 1, "a": 2})",
         {code::unknown_field, "`3.007` declares no item named `a`", "a"}},
        {"3.007",
         R"({"StepCode": 3, "C": true})",
         {code::unknown_field, "`3.007` declares no item named `C`", "C"}},
        {"277.1200",
         R"({"EnergyRegisters": [{}, {}, {}]})",
         {code::group_count, "`EnergyRegisters` declares 4 instances, the value carries 3",
          "EnergyRegisters"}},
        {"277.1200",
         R"({"EnergyRegisters": [{}, {}, {}, {}, {}]})",
         {code::group_count, "`EnergyRegisters` declares 4 instances, the value carries 5",
          "EnergyRegisters"}},
        {"277.1200",
         R"({"EnergyRegisters": {}})",
         {code::kind_mismatch,
          "`EnergyRegisters` is a repeated group and takes an array of objects",
          "EnergyRegisters"}},
        {"277.1200",
         R"({"EnergyRegisters": [{}, 1, {}, {}]})",
         {code::kind_mismatch,
          "each instance of `EnergyRegisters` is an object of its declared items",
          "EnergyRegisters"}},
        {"277.1200",
         R"({"EnergyRegisters": [{"Tariff": null}, {}, {}, {}]})",
         {code::kind_mismatch, "`Tariff` has no per-instance invalid-marker setting", "Tariff"}},
        {"277.1200",
         R"({"EnergyRegisters": [{}, {}, {}, {"Text": "a"}]})",
         {code::unknown_field, "`277.1200` declares no item named `Text`", "Text"}},
        {"277.1200",
         R"({"EnergyRegisters": [{}, {"E": 1}, {}, {}]})",
         {code::kind_mismatch, "`E` takes a boolean", "E"}},
        {"277.1200",
         R"({"EnergyRegisters": [{}, {"Tariff": 1.5}, {}, {}]})",
         {code::kind_mismatch, "`Tariff` takes an exact integer", "Tariff"}},
        // Members of a group are not row-level keys.
        {"277.1200",
         R"({"Tariff": 1})",
         {code::unknown_field, "`277.1200` declares no item named `Tariff`", "Tariff"}},
        {"277.1200",
         "[]",
         {code::kind_mismatch, "`277.1200` composes from an object of its declared item names",
          std::nullopt}},
    });
}

// These codes come from the pipeline, so they are written as literal strings. The deeper cases
// show that the JSON is read first: `tru` on an uncatalogued row gives `invalid_json`, and eight
// nested arrays trip the depth limit before the row is judged.
TEST(GroupWrite, RefusesRowsThePipelineRefuses) {
    expect_refusals({
        {"1.020",
         "true",
         {"resolve/not-in-catalogue", "`1.020` is not a catalogued subtype", std::nullopt}},
        {"201.100",
         R"({"HVACMode": 1})",
         {"pipeline/group-transport-forbidden",
          "`201.100` is not available for standard group communication", std::nullopt}},
        {"200.100",
         "{}",
         {"pipeline/group-transport-forbidden",
          "`200.100` is not available for standard group communication", std::nullopt}},
        {"229.001",
         "{}",
         {"pipeline/group-transport-forbidden",
          "`229.001` is not available for standard group communication", std::nullopt}},
        {"7.003",
         "650",
         {"pipeline/parameters-and-diagnostics-only",
          "`7.003` is confined to parameters and diagnostic data", std::nullopt}},
        // The document is read before the row is looked at.
        {"1.020",
         "tru",
         {code::invalid_json, "the value is not JSON: Invalid value at line 1 column 4",
          std::nullopt}},
        {"201.100",
         "[[[[[[[[1]]]]]]]]",
         {code::document_too_deep, "the value nests deeper than 8 levels", std::nullopt}},
        {"9.001",
         "",
         {code::invalid_json, "the value is not JSON: The document is empty at line 1 column 1",
          std::nullopt}},
        {"9.001",
         "21.5 1",
         {code::invalid_json,
          "the value is not JSON: The document root must not be followed by other values at line "
          "1 column 6",
          std::nullopt}},
    });
}

// `form` is the `render` line the accepted document must produce.
struct AcceptCase {
    const char* dpt;
    std::string document;
    std::string form;
};

TEST(GroupWrite, AcceptedDocumentsBecomeSettingsInItemOrder) {
    // The cases show these rules. A duplicate key keeps its last value. `{}` sets nothing. `21.50`
    // keeps its scale as `2150e-2`, and `-0` becomes `0e0`. `5.001` reads a real, not a decimal.
    // Settings follow the row's item order, not the document's: `c` comes before `StepCode`, and
    // `Year` comes first for `19.001`. `267.001` carries its text and also sets `Year` and `SRC`.
    const AcceptCase cases[] = {
        {"1.001", "true", "settings; b=true"},
        {"1.001", R"({"b": true})", "settings; b=true"},
        {"1.001", R"({"b": false, "b": true})", "settings; b=true"},
        {"1.001", "null", "settings; b=invalid"},
        {"1.001", "{}", "settings"},
        {"9.001", "21.5", "settings; FloatValue=215e-1"},
        {"9.001", "21.50", "settings; FloatValue=2150e-2"},
        {"9.001", "-0", "settings; FloatValue=0e0"},
        {"9.001", "null", "settings; FloatValue=invalid"},
        {"5.010", "255", "settings; UnsignedValue=255"},
        {"5.010", "-0", "settings; UnsignedValue=0"},
        {"5.001", "50", "settings; UnsignedValue=real 50"},
        {"5.001", "1e-99999", "settings; UnsignedValue=real 0"},
        {"20.102", "3", "settings; HVACMode=3"},
        // Read in single precision before composition, so the exactness check downstream passes.
        {"14.000", "0.1", "settings; Value=real 0.10000000149011612"},
        {"14.068", "1e-99999", "settings; Value=real 0"},
        {"3.007", R"({"StepCode": 3, "c": true})", "settings; c=true; StepCode=3"},
        {"2.001", R"({"v": false, "c": true})", "settings; c=on; v=off"},
        {"19.001",
         R"({"NDoW": true, "Seconds": 0, "Minutes": 0, "HourOfDay": 12, "DayOfMonth": 17,
             "Month": 5, "Year": 2024})",
         "settings; Year=2024; Month=5; DayOfMonth=17; HourOfDay=12; Minutes=0; Seconds=0; "
         "NDoW=on"},
        {"16.000", "\"ABC\"", "settings; Characters=[41 42 43]"},
        {"16.000", R"({"Characters": ""})", "settings; Characters=[]"},
        {"16.001", "\"Grüße\"", "settings; Characters=[47 72 FC DF 65]"},
        {"16.001", "\"éééééééééééééé\"",
         "settings; Characters=[E9 E9 E9 E9 E9 E9 E9 E9 E9 E9 E9 E9 E9 E9]"},
        {"24.001", "\"x\"", "text [78]"},
        {"24.001", R"({"Characters": "ü"})", "text [FC]"},
        {"24.001", "{}", "text []"},
        {"28.001", "\"€\"", "text [E2 82 AC]"},
        // No capacity check for variable texts: the transport judges the telegram budget.
        {"28.001", "\"" + std::string(400, 'a') + "\"",
         "text [" + hex(std::string(400, 'a')) + "]"},
        {"267.001", R"({"UTF-8 String": "x"})", "settings+text [78]"},
        {"267.001", "{}", "settings+text []"},
        {"267.001", R"({"Year": 2024, "UTF-8 String": "€", "SRC": true})",
         "settings+text [E2 82 AC]; Year=2024; SRC=on"},
        {"277.1200",
         R"({"EnergyRegisters": [{"Tariff": 2, "E": true}, {}, {}, {"ActiveElectricalEnergy": -5}],
             "Text": "ab"})",
         "settings; Text=[61 62]; EnergyRegisters[0].Tariff=2; EnergyRegisters[0].E=on; "
         "EnergyRegisters[3].ActiveElectricalEnergy=-5"},
        {"6.020", R"({"f": null, "a": true})", "settings; a=on; f=invalid"},
    };
    for (const auto& c : cases) {
        auto form = group_write(dpt(c.dpt), c.document);
        // Stops at the first refusal and prints its message, since rendering a missing form would
        // be meaningless.
        ASSERT_TRUE(form.has_value()) << c.dpt << " " << c.document << ": " << form.error().message;
        EXPECT_EQ(render(*form), c.form) << c.dpt << " " << c.document;
    }
}

// Item lists of any length: a row's own few and a list longer than any row declares, with extra
// key names after the items.
TEST(GroupWrite, AnObjectKeyIsJudgedAgainstEveryItemAndExtraName) {
    // Builds integer scalar items named `k0` to `k(count-1)`. The names are stored in the caller's
    // vector, which lives for the whole case.
    const auto make_items = [](std::size_t count, std::vector<std::string>& names) {
        names.clear();
        for (std::size_t i = 0; i < count; ++i) names.push_back("k" + std::to_string(i));
        std::vector<semantic::ComposeItem> items;
        for (const std::string& name : names) {
            semantic::ComposeItem item;
            item.name = name;
            item.kind = semantic::ItemKind::Scalar;
            item.input = semantic::InputKind::Integer;
            items.push_back(item);
        }
        return items;
    };
    struct Case {
        std::size_t items;
        std::string document;
        // An empty `refused` means the document is accepted.
        std::string refused;  // the unknown key, or empty when accepted
    };
    // With 3 items, `k3` is one past the last. With 100 items, `k99` is accepted and `k100` is
    // refused. `zz` is named even though `k50` is valid, and `extra` passes only because it is in
    // the extra list.
    const Case cases[] = {
        {3, R"({"k2": 1, "k0": 2})", ""},
        {3, R"({"k2": 1, "extra": "x"})", ""},
        {3, R"({"k3": 1})", "k3"},
        {100, R"({"k99": 1, "k0": 2, "extra": "x"})", ""},
        {100, R"({"k99": 1, "k100": 2})", "k100"},
        {100, R"({"zz": 1, "k50": 1})", "zz"},
    };
    const std::string_view extra[] = {"extra"};
    for (const Case& c : cases) {
        std::vector<std::string> names;
        const auto items = make_items(c.items, names);
        // `7.001` only serves to read the document. The items being judged are the synthetic ones.
        auto document = read_document(dpt("7.001"), c.document);
        ASSERT_TRUE(document.has_value()) << c.document;
        // Keys are checked against the synthetic items plus the names in `extra`.
        auto composition = fixed_write_allowing(dpt("7.001"), items, *document, extra);
        if (c.refused.empty()) {
            EXPECT_TRUE(composition.has_value()) << c.items << " " << c.document;
        } else {
            ASSERT_FALSE(composition.has_value()) << c.items << " " << c.document;
            EXPECT_EQ(composition.error().field, c.refused) << c.items << " " << c.document;
        }
    }
}

TEST(JudgeGroupWrite, ParsesAddressThenIdentifierThenValue) {
    auto ok = judge_group_write("1/2/3", "9.001", "21.5");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->group.display(), "1/2/3");
    EXPECT_EQ(ok->dpt(), dpt("9.001"));
    EXPECT_EQ(render(ok->form), "settings; FloatValue=215e-1");

    // Every argument is malformed here, so the address refusal shows the address is checked first.
    // The next case shows the identifier is checked before the value.
    auto bad_group = judge_group_write("1/2/3/4", "x", "{");
    ASSERT_FALSE(bad_group.has_value());
    EXPECT_EQ(bad_group.error().code, code::malformed_address);
    auto bad_dpt = judge_group_write("1/2/3", "9.0x1", "{");
    ASSERT_FALSE(bad_dpt.has_value());
    EXPECT_EQ(bad_dpt.error().code, code::malformed_datapoint);
    EXPECT_EQ(bad_dpt.error().message,
              "`9.0x1` is not a datapoint identifier: identifier component contains a non-digit "
              "byte");
    auto bad_value = judge_group_write("1/2/3", "9.001", "{");
    ASSERT_FALSE(bad_value.has_value());
    EXPECT_EQ(bad_value.error().code, code::invalid_json);
    // Once the identifier parses, a value refusal carries that row.
    EXPECT_EQ(bad_value.error().dpt, dpt("9.001"));
}

}  // namespace
}  // namespace tavrel::contract
