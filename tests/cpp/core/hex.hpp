// Octets written as hex text ("06 10 02 01"), the form every wire test states its expectations in.
#pragma once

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

}  // namespace tavrel::test
