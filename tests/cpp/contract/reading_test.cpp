// Readings of worked payloads: each case is the payload a gateway delivers and the exact value
// document, or the exact refusal code, the caller sees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contract/reading.hpp"

namespace tavrel::contract {
namespace {

// One worked reading: the datapoint type text, the payload octets, whether strict checks apply,
// and the outcome. field names the refused part and stays empty for accepted payloads and for
// refusals without a field, since it is compared against value_or("").
struct Case {
    const char* dpt;
    std::vector<std::uint8_t> payload;
    bool strict;
    const char* outcome;  // the JSON text, or the refusal code
    const char* field = "";
};

// Several payloads appear once strict and once lenient. Strict mode refuses reserved bits,
// out-of-range values and unknown codes, naming the part, while lenient mode returns a value for
// the same octets. Wrong payload lengths are refused in both modes.
const Case kCases[] = {
    {"1.001", {0x01}, true, "true"},
    {"1.001", {0x03}, true, "semantic/reserved-bits", "b"},
    {"1.001", {0x03}, false, "true"},
    {"1.001", {0x01, 0x00}, false, "semantic/payload-length"},
    {"2.001", {0x02}, true, R"({"c":true,"v":false})"},
    {"3.007", {0x0B}, true, R"({"c":true,"StepCode":3})"},
    {"5.001", {0x01}, true, "0.4"},
    {"5.001", {0x7F}, true, "49.8"},
    {"5.001", {0x80}, true, "50"},
    {"5.001", {0xFF}, true, "100"},
    {"5.001", {0x00}, true, "0"},
    {"5.003", {0x80}, true, "181"},
    {"5.010", {0xFF}, true, "255"},
    {"5.006", {0xFF}, true, "semantic/range", "UnsignedValue"},
    {"5.006", {0xFF}, false, "255"},
    {"6.010", {0x80}, true, "-128"},
    {"7.003", {0xFF, 0xFF}, true, "655350"},
    {"8.010", {0xFF, 0xCE}, true, "-0.5"},
    {"9.001", {0x0C, 0x33}, true, "21.5"},
    {"9.001", {0xAC, 0xAB}, true, "-272.96"},
    {"9.001", {0xA1, 0x56}, true, "-272.96"},
    {"9.001", {0x7F, 0xFF}, true, "null"},
    {"9.001", {0x7F, 0xFE}, true, "670433.28"},
    {"9.001", {0xF8, 0x00}, true, "semantic/range", "FloatValue"},
    {"9.001", {0xF8, 0x00}, false, "-671088.64"},
    {"9.001", {0x0C}, false, "semantic/payload-length"},
    {"14.068", {0x3D, 0xCC, 0xCC, 0xCD}, true, "0.1"},
    {"14.068", {0x00, 0x00, 0x00, 0x01}, true, "1e-45"},
    {"14.068", {0x7F, 0xC0, 0x00, 0x00}, true, "semantic/range", "Value"},
    {"14.068", {0x7F, 0xC0, 0x00, 0x00}, false, "null"},
    {"16.000", {'A', 'B', 'C', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true, R"("ABC")"},
    {"16.000",
     {'A', 0, 'C', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
     true,
     "semantic/reserved-bits",
     "Characters"},
    {"16.000", {0xE9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true, "semantic/range", "Characters"},
    {"16.000", {0xE9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, "\"\xC3\xA9\""},
    {"16.001", {0xE9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true, "\"\xC3\xA9\""},
    {"20.102", {0x01}, true, "1"},
    {"20.102", {0x05}, true, "semantic/unknown-code", "HVACMode"},
    {"20.102", {0x05}, false, "5"},
    {"24.001", {'h', 'i', 0}, true, R"("hi")"},
    {"24.001", {'h', 'i'}, true, "semantic/payload-length"},
    {"19.001",
     {124, 5, 17, 12, 0, 0, 0x00, 0x00},
     true,
     R"({"Year":2024,"Month":5,"DayOfMonth":17,"DayOfWeek":0,"HourOfDay":12,"Minutes":0,)"
     R"("Seconds":0,"F":false,"WD":false,"NWD":false,"NY":false,"ND":false,"NDoW":false,)"
     R"("NT":false,"SUTI":false,"CLQ":false})"},
    {"19.001", {124, 5, 17, 24, 30, 0, 0x00, 0x00}, true, "semantic/relation", "HourOfDay"},
    {"19.001",
     {0, 5, 17, 12, 0, 0, 0x10, 0x00},
     true,
     R"({"Year":null,"Month":5,"DayOfMonth":17,"DayOfWeek":0,"HourOfDay":12,"Minutes":0,)"
     R"("Seconds":0,"F":false,"WD":false,"NWD":false,"NY":true,"ND":false,"NDoW":false,)"
     R"("NT":false,"SUTI":false,"CLQ":false})"},
    {"19.001", {124, 0x15, 17, 12, 0, 0, 0, 0}, true, "semantic/reserved-bits", "reserved1"},
    {"235.001",
     {0, 0, 0, 10, 3, 0x00},
     true,
     R"({"ActiveElectricalEnergy":10,"Tariff":3,"E":true,"T":true})"},
    {"235.001",
     {0, 0, 0, 10, 0xFF, 0x01},
     true,
     R"({"ActiveElectricalEnergy":10,"Tariff":null,"E":true,"T":false})"},
};

// Each type text must parse, and the reading's JSON text or refusal code is folded into one string
// for comparison. A refusal must also carry the parsed identifier and a message starting with its
// backquoted display form and ": ".
TEST(Reading, WorkedPayloads) {
    for (const Case& c : kCases) {
        auto id = catalog::DptId::parse(c.dpt);
        ASSERT_TRUE(id) << c.dpt;
        auto json = read_json(*id, c.payload, c.strict);
        std::string got = json ? *json : std::string(json.error().code);
        EXPECT_EQ(got, c.outcome) << c.dpt << (c.strict ? " strict" : " lenient") << " "
                                  << testing::PrintToString(c.payload);
        if (!json) {
            EXPECT_EQ(json.error().field.value_or(""), c.field) << c.dpt;
            EXPECT_EQ(json.error().dpt, *id);
            EXPECT_TRUE(json.error().message.starts_with("`" + id->display() + "`: "))
                << json.error().message;
        }
    }
}

// Subtype 999 of main type 9 is not known, so the refusal code must belong to the resolve family.
// Only the part before the first '/' is compared.
TEST(Reading, UnknownIdentifierIsRefusedAsTheWritePathRefusesIt) {
    auto json = read_json(catalog::DptId{9, 999}, std::vector<std::uint8_t>{0, 0}, true);
    ASSERT_FALSE(json);
    EXPECT_EQ(json.error().code.substr(0, json.error().code.find('/')), "resolve");
}

}  // namespace
}  // namespace tavrel::contract
