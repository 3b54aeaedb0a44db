// Big-endian access to octet buffers: the one copy the wire formats (cEMI, KNXnet/IP) share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavrel::core {

using Octets = std::span<const std::uint8_t>;
using Buffer = std::vector<std::uint8_t>;

// The caller has checked that `at + 1` is inside `bytes`.
inline std::uint16_t read_be16(Octets bytes, std::size_t at) {
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

inline void append_be16(Buffer& buffer, std::uint16_t value) {
    buffer.push_back(static_cast<std::uint8_t>(value >> 8));
    buffer.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// The caller has checked that `at + 1` is inside `buffer`.
inline void write_be16(Buffer& buffer, std::size_t at, std::uint16_t value) {
    buffer[at] = static_cast<std::uint8_t>(value >> 8);
    buffer[at + 1] = static_cast<std::uint8_t>(value & 0xFF);
}

// A decoded structure and the octets that follow it (borrowed from the input).
template <class T>
struct Decoded {
    T value;
    Octets rest;
};

}  // namespace tavrel::core
