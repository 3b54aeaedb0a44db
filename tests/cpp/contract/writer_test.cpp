/*
 * Checks JsonWriter by writing one sample document through begin_object, key, the value calls,
 * list with a per-element callback, and end_object. The output is compared in compact form and
 * with a two-space indent. natural and integer reach the uint64 and int64 extremes, number copies
 * its text verbatim, and text escapes quote, backslash and line break while passing UTF-8 octets
 * through.
 */
#include "contract/writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::contract {
namespace {

// One document with every kind of value, an empty list and a nested object.
void write_sample(JsonWriter& out) {
    out.begin_object();
    out.key("big");
    out.natural(std::numeric_limits<std::uint64_t>::max());
    out.key("low");
    out.integer(std::numeric_limits<std::int64_t>::min());
    out.key("exact");
    out.number("0.10");
    out.key("text");
    out.text("a\"b\\\n\xC3\xA9");
    out.key("none");
    // An empty list stays [] on one line even when indenting, unlike the two-item list.
    out.list(std::vector<int>{}, [](JsonWriter& w, int v) { w.integer(v); });
    out.key("items");
    out.list(std::vector<std::string_view>{"x", "y"},
             [](JsonWriter& w, std::string_view v) { w.text(v); });
    out.key("inner");
    out.begin_object();
    out.key("on");
    out.boolean(true);
    out.key("off");
    out.null();
    out.end_object();
    out.end_object();
}

TEST(JsonWriterTest, CompactAndIndentedFormsOfOneDocument) {
    struct Case {
        std::optional<unsigned> indent;
        std::string json;
    };
    const Case cases[] = {
        {std::nullopt, R"({"big":18446744073709551615,"low":-9223372036854775808,"exact":0.10,)"
                       R"("text":"a\"b\\\n)"
                       "\xC3\xA9"
                       R"(","none":[],"items":["x","y"],"inner":{"on":true,"off":null}})"},
        {2u,
         "{\n"
         "  \"big\": 18446744073709551615,\n"
         "  \"low\": -9223372036854775808,\n"
         "  \"exact\": 0.10,\n"
         "  \"text\": \"a\\\"b\\\\\\n\xC3\xA9\",\n"
         "  \"none\": [],\n"
         "  \"items\": [\n"
         "    \"x\",\n"
         "    \"y\"\n"
         "  ],\n"
         "  \"inner\": {\n"
         "    \"on\": true,\n"
         "    \"off\": null\n"
         "  }\n"
         "}"},
    };
    for (const Case& c : cases) {
        // view reads the text in place; take is checked after it and must return the same text.
        JsonWriter out = c.indent ? JsonWriter(*c.indent) : JsonWriter();
        write_sample(out);
        EXPECT_EQ(out.view(), c.json);
        EXPECT_EQ(out.take(), c.json);
    }
}

}  // namespace
}  // namespace tavrel::contract
