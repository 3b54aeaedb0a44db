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

}  // namespace tavrel::core
