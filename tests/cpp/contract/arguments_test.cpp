/*
 * Checks how the contract parses a group address and a datapoint identifier from text. Each test
 * takes one accepted text and the exact refusal for malformed input.
 */
#include "contract/arguments.hpp"

#include <gtest/gtest.h>

namespace tavrel::contract {
namespace {

TEST(Arguments, GroupAddressText) {
    auto ok = group_address("01/2/3");
    ASSERT_TRUE(ok.has_value());
    // Three-level form: main group from bit 11 up, middle group in bits 8 to 10, sub group in the
    // low byte. "01/2/3" gives 2048 + 512 + 3 = 2563, so a leading zero is accepted.
    EXPECT_EQ(ok->raw(), (1u << 11) | (2u << 8) | 3u);
    auto bad = group_address("1/2");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(),
              (Refusal{"`1/2` is not a group address: invalid address: missing group sub",
                       code::malformed_address, std::nullopt, std::nullopt}));
}

TEST(Arguments, DatapointText) {
    auto ok = datapoint("9.001");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, (catalog::DptId{9, 1}));
    auto bad = datapoint("9");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(),
              (Refusal{"`9` is not a datapoint identifier: identifier has no `.` separator",
                       code::malformed_datapoint, std::nullopt, std::nullopt}));
    // 65536 is one past the largest value a 16-bit component holds.
    auto wide = datapoint("9.65536");
    ASSERT_FALSE(wide.has_value());
    EXPECT_EQ(wide.error().message,
              "`9.65536` is not a datapoint identifier: identifier component exceeds 65535");
}

}  // namespace
}  // namespace tavrel::contract
