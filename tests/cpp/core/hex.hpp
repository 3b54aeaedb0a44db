// Octets written as hex text ("06 10 02 01"), the form every wire test states its expectations in.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>

#include "core/bytes.hpp"

namespace tavrel::test {

inline core::Buffer hex(std::string_view text) {
    core::Buffer out;
    std::istringstream in{std::string(text)};
    std::string octet;
    while (in >> octet) out.push_back(static_cast<std::uint8_t>(std::stoul(octet, nullptr, 16)));
    return out;
}

inline std::string to_hex(core::Octets octets) {
    std::string out;
    char part[4];
    for (auto o : octets) {
        std::snprintf(part, sizeof part, out.empty() ? "%02X" : " %02X", o);
        out += part;
    }
    return out;
}

// A table of {octets as hex, outcome} rows: `describe` tells what the octets decode to, in the
// words of the outcome column; a failure names the row's input.
struct HexCase {
    const char* input;
    const char* outcome;
};

template <std::size_t N, class Describe>
void expect_outcomes(const HexCase (&cases)[N], Describe describe) {
    for (const auto& c : cases) {
        const core::Buffer octets = hex(c.input);
        EXPECT_EQ(describe(core::Octets(octets)), c.outcome) << c.input;
    }
}

}  // namespace tavrel::test
