#include "semantic/read_error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::semantic {
namespace {

using catalog::Decimal;

struct FaultCase {
    ReadFault fault;
    std::string code;
    std::string message;
};

// Both forms of the kinds that have two: a length against a fixed or a variable-length row, a
// range the field declares or one it only carries.
TEST(ReadFaultTest, EveryKindHasItsCodeAndMessage) {
    const FaultCase cases[] = {
        {ReadFault::payload_length(2, 3), "semantic/payload-length",
         "the row takes 2 octets, the payload has 3"},
        {ReadFault::payload_length(0, 5), "semantic/payload-length",
         "the payload of 5 octets is not a complete value of this variable-length row"},
        {ReadFault::reserved_bits("b"), "semantic/reserved-bits", "reserved bits of `b` are set"},
        {ReadFault::range("FloatValue", "-300", Decimal{-273, 0}, Decimal{67043328, -2}),
         "semantic/range", "`FloatValue` reads -300, outside its declared range -273 to 670433.28"},
        {ReadFault::range("Character", "U+0100"), "semantic/range",
         "`Character` reads U+0100, which it cannot carry"},
        {ReadFault::unknown_code("Mode", 18446744073709551615u), "semantic/unknown-code",
         "`Mode` reads code 18446744073709551615, which the row does not define"},
        {ReadFault::relation("Field", 7, "Operand"), "semantic/relation",
         "`Field` reads 7, which requires `Operand` to be zero"},
        // Braces in a name are its own text, not a place for a member.
        {ReadFault::reserved_bits("{got}"), "semantic/reserved-bits",
         "reserved bits of `{got}` are set"},
    };
    for (const FaultCase& c : cases) {
        EXPECT_EQ(c.fault.code(), c.code) << c.message;
        EXPECT_EQ(c.fault.message(), c.message);
    }
}

}  // namespace
}  // namespace tavrel::semantic
