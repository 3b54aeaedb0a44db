/*
 * Tests the streaming XmlReader and the text helpers beside it. decode_attribute resolves
 * references and turns white space into spaces, parse_dpt and dpt_text convert datapoint type
 * texts to DptRef and back, and group_text prints a 16-bit group address in each AddressStyle. The
 * reader is pulled with next() until Eof or a fault. name(), depth(), attribute() and
 * default_namespace() describe the token that next() last returned.
 */
#include "project/xml_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "project/model.hpp"

namespace tavrel::project {
namespace {

TEST(DecodeAttributeTest, ReferencesAndWhiteSpace) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"A &amp; B", "A & B"},
        {"&lt;&gt;&quot;&apos;", "<>\"'"},
        {"&#228;&#x20AC;&#x1F600;", "ä€\xF0\x9F\x98\x80"},
        {"line&#10;break&#xD;", "line\nbreak\r"},
        {"tab\there\nand\rthere", "tab here and there"},
        // References that name nothing, or a character XML forbids, stay as written.
        {"&bogus; &#0; &#xD800; &#x110000; & alone", "&bogus; &#0; &#xD800; &#x110000; & alone"},
        {"&amp", "&amp"},
        {"", ""},
    };
    for (const auto& [raw, expected] : cases) EXPECT_EQ(decode_attribute(raw), expected) << raw;
}

// Renders each token as '<' for a start or '/' for an end, then the local name and depth, e.g.
// "<K1 <B2 /B2 /K1 ". A fault appends '!' and its message and stops, so the tokens read before it
// stay visible.
std::string tokens(std::string_view text) {
    XmlReader reader(text);
    std::string out;
    for (;;) {
        auto token = reader.next();
        if (!token) return out + "!" + token.error();
        if (*token == XmlReader::Token::Eof) return out;
        out += (*token == XmlReader::Token::Start ? "<" : "/") + std::string(reader.name()) +
               std::to_string(reader.depth()) + " ";
    }
}

// The first case yields no tokens for the byte-order mark, declaration, comment or CDATA and drops
// the prefix of a:K. A quoted '>' does not end the tag, unlike in StartTags.
TEST(XmlReaderTest, TokensAndFaults) {
    const std::pair<std::string, std::string> cases[] = {
        {"\xEF\xBB\xBF<?xml version=\"1.0\"?><a:K xmlns=\"u\"><B x='>'/><!-- <C> --><![CDATA[<D>]]>"
         "</a:K>",
         "<K1 <B2 /B2 /K1 "},
        {"<K><B></K>", "<K1 <B2 !end tag </K> closes no open element at offset 6"},
        {"<K><B>", "<K1 <B2 !element <B> is not closed at the end of the document"},
        {"<K a=\"1></K>", "!unterminated attribute value at offset 0"},
        {"<K a=1/>", "!malformed attribute at offset 0"},
        {"<K a=\"<\"/>", "!'<' in an attribute value at offset 0"},
        {"<K/><L/>", "<K1 /K1 !a second root element at offset 4"},
        {"<K><!-- open", "<K1 !unterminated comment at offset 3"},
        {"<K", "!unterminated tag at offset 0"},
        {"< K/>", "!a tag without a name at offset 0"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(tokens(text), expected) << text;
}

TEST(XmlReaderTest, AttributesByLocalNameAndNamespace) {
    XmlReader reader(
        "<KNX xmlns=\"http://knx.org/xml/project/21\" xmlns:x=\"y\" x:Id=\"P-1\" Name=\"n\"/>");
    ASSERT_EQ(reader.next(), XmlReader::Token::Start);
    EXPECT_EQ(reader.default_namespace(), "http://knx.org/xml/project/21");
    EXPECT_EQ(reader.attribute("Id"), "P-1");
    EXPECT_EQ(reader.attribute("Name"), "n");
    // Namespace declarations are not offered as attributes, and x:Id is found by its local name.
    EXPECT_EQ(reader.attribute("xmlns"), std::nullopt);
}

TEST(ParseDptTest, EveryFormEtsAndUsersWrite) {
    // DPST needs both numbers, while DPT may omit the sub number; DptRef{9, {}} means the main
    // type only. A trailing space, missing digits or a main number of 65536 is refused.
    const std::pair<std::string, std::optional<DptRef>> cases[] = {
        {"DPST-9-1", DptRef{9, 1}},  {"dpst-232-600", DptRef{232, 600}},
        {"DPT-9", DptRef{9, {}}},    {"DPT-9-1", DptRef{9, 1}},
        {"9.001", DptRef{9, 1}},     {"9", DptRef{9, {}}},
        {"DPST-9", std::nullopt},    {"DPST-x-1", std::nullopt},
        {"DPT-", std::nullopt},      {"9.", std::nullopt},
        {"DPT-65536", std::nullopt}, {"", std::nullopt},
        {"DPST-1-1 ", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_dpt(text), expected) << text;
    // dpt_text pads the sub number to three digits and omits it when absent.
    EXPECT_EQ(dpt_text({9, 1}), "9.001");
    EXPECT_EQ(dpt_text({232, 600}), "232.600");
    EXPECT_EQ(dpt_text({9, {}}), "9");
}

TEST(GroupTextTest, EveryStyle) {
    // 2563 is 1×2048 + 2×256 + 3: three-level splits 5, 3 and 8 bits into 1/2/3, two-level keeps
    // the low 11 bits as 515, and 0xFFFF gives the maxima 31/7/255.
    EXPECT_EQ(group_text(2563, AddressStyle::ThreeLevel), "1/2/3");
    EXPECT_EQ(group_text(2563, AddressStyle::TwoLevel), "1/515");
    EXPECT_EQ(group_text(2563, AddressStyle::Free), "2563");
    EXPECT_EQ(group_text(0xFFFF, AddressStyle::ThreeLevel), "31/7/255");
}

}  // namespace
}  // namespace tavrel::project
