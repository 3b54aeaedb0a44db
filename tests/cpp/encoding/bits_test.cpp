// Bit spans against a bit-by-bit reading of the same octets: every width from 1 to 64 at every
// offset within an octet, so spans inside one octet, across several and a 64-bit span off an
// octet boundary (nine octets) are all met, and a write leaves every bit outside its span alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "encoding/bits.hpp"

namespace tavrel::encoding {
namespace {

using Octets = std::vector<std::uint8_t>;

bool bit_at(const Octets& octets, std::uint32_t position) {
    return ((octets[position / 8] >> (7 - position % 8)) & 1u) != 0;
}

void set_bit(Octets& octets, std::uint32_t position, bool on) {
    const auto mask = static_cast<std::uint8_t>(1u << (7 - position % 8));
    octets[position / 8] =
        static_cast<std::uint8_t>(on ? octets[position / 8] | mask : octets[position / 8] & ~mask);
}

std::uint64_t reference_read(const Octets& octets, std::uint32_t position, std::uint32_t width) {
    std::uint64_t value = 0;
    for (std::uint32_t i = 0; i < width; ++i) value = (value << 1) | bit_at(octets, position + i);
    return value;
}

void reference_write(Octets& octets, std::uint32_t position, std::uint32_t width,
                     std::uint64_t value) {
    for (std::uint32_t i = 0; i < width; ++i) {
        set_bit(octets, position + i, ((value >> (width - 1 - i)) & 1u) != 0);
    }
}

TEST(BitSpans, ReadAndWriteAgreeWithTheBitByBitReading) {
    std::mt19937_64 random(20261213);
    for (std::uint32_t position = 0; position < 24; ++position) {
        for (std::uint32_t width = 1; width <= 64; ++width) {
            Octets payload(12);
            for (auto& octet : payload) octet = static_cast<std::uint8_t>(random());
            const auto read = read_bits(payload, position, width, "f");
            ASSERT_TRUE(read.has_value()) << position << "+" << width;
            EXPECT_EQ(*read, reference_read(payload, position, width)) << position << "+" << width;

            // High bits beyond the width are not part of the value written.
            const std::uint64_t value = random();
            Octets written = payload;
            Octets expected = payload;
            ASSERT_TRUE(write_bits(written, position, width, value, "f").has_value());
            reference_write(expected, position, width, value);
            EXPECT_EQ(written, expected) << position << "+" << width;
        }
    }
}

TEST(BitSpans, ASpanPastThePayloadIsRefusedAndLeavesItAlone) {
    struct Case {
        std::size_t octets;
        std::uint32_t position;
        std::uint32_t width;
        bool fits;
    };
    const Case cases[] = {
        {1, 0, 8, true},  {1, 1, 8, false},  {2, 4, 12, true}, {2, 5, 12, false},
        {9, 7, 64, true}, {9, 9, 64, false}, {3, 0, 0, false}, {9, 0, 65, false},
    };
    for (const Case& c : cases) {
        Octets payload(c.octets, 0x5A);
        EXPECT_EQ(read_bits(payload, c.position, c.width, "f").has_value(), c.fits)
            << c.octets << " " << c.position << "+" << c.width;
        EXPECT_EQ(write_bits(payload, c.position, c.width, ~std::uint64_t{0}, "f").has_value(),
                  c.fits);
        if (!c.fits) {
            EXPECT_EQ(payload, Octets(c.octets, 0x5A));
        }
    }
}

}  // namespace
}  // namespace tavrel::encoding
