/*
 * Reads and writes unsigned fields of 1 to 64 bits at any bit position of a payload. Bits are
 * numbered from the most significant bit of octet 0, so a field's first bit is its most
 * significant. check_span guards both directions: the width must fit a uint64, the end must not
 * overflow 32 bits, and the payload must reach the field's last octet. Fields lying on whole
 * octets take a big-endian octet loop; any other field is moved in chunks that never cross an
 * octet.
 */
#include "encoding/bits.hpp"

#include <algorithm>

namespace tavrel::encoding {

Result<void> check_span(std::size_t payload_octets, std::uint32_t position, std::uint32_t width,
                        std::string_view field) {
    if (width == 0 || width > 64) {
        return std::unexpected(EncodingError::unrepresentable_width(field, width));
    }
    std::uint32_t end = 0;
    if (__builtin_add_overflow(position, width, &end)) {
        return std::unexpected(EncodingError::unrepresentable_span(field));
    }
    // These are the octets covering bits [position, end): position 3, width 7 gives end 10 and
    // needs 2 octets.
    std::uint64_t needed = (std::uint64_t{end} + 7) / 8;
    if (payload_octets < needed) {
        return std::unexpected(EncodingError::length(needed, payload_octets));
    }
    return {};
}

Result<std::uint64_t> read_bits(std::span<const std::uint8_t> payload, std::uint32_t position,
                                std::uint32_t width, std::string_view field) {
    if (auto r = check_span(payload.size(), position, width, field); !r) {
        return std::unexpected(r.error());
    }
    std::uint64_t value = 0;
    if (position % 8 == 0 && width % 8 == 0) {  // whole octets, the common case
        for (std::uint32_t at = position / 8, end = at + width / 8; at < end; ++at) {
            value = (value << 8) | payload[at];
        }
        return value;
    }
    std::uint32_t remaining = width;
    while (remaining > 0) {
        // Each pass takes the shorter of what is left of the current octet and what is left of the
        // field. For position 3, width 7, it takes 5 bits from octet 0 (shift 0), then 2 bits from
        // the top of octet 1 (shift 6), giving value = first << 2 | second.
        std::uint32_t offset = position % 8;
        std::uint32_t take = std::min<std::uint32_t>(8 - offset, remaining);
        std::uint32_t octet = payload[position / 8];
        std::uint32_t chunk = (octet >> (8 - offset - take)) & ((1u << take) - 1);
        value = (value << take) | chunk;
        position += take;
        remaining -= take;
    }
    return value;
}

Result<void> write_bits(std::span<std::uint8_t> payload, std::uint32_t position,
                        std::uint32_t width, std::uint64_t value, std::string_view field) {
    if (auto r = check_span(payload.size(), position, width, field); !r) return r;
    if (position % 8 == 0 && width % 8 == 0) {  // whole octets, the common case
        // The lowest octet of value goes into the field's last octet and the loop walks back. Bits
        // of value above the width are dropped here, so write_value refuses them first.
        for (std::uint32_t at = position / 8 + width / 8, shift = 0; at > position / 8;
             shift += 8) {
            payload[--at] = static_cast<std::uint8_t>(value >> shift);
        }
        return {};
    }
    std::uint32_t remaining = width;
    while (remaining > 0) {
        std::uint32_t offset = position % 8;
        std::uint32_t take = std::min<std::uint32_t>(8 - offset, remaining);
        std::uint32_t shift = 8 - offset - take;
        std::uint32_t mask = ((1u << take) - 1) << shift;
        // The chunk is the next take bits of value below those already written. The mask keeps the
        // octet's bits outside the field as they were.
        auto chunk = static_cast<std::uint32_t>((value >> (remaining - take)) & ((1u << take) - 1));
        std::uint8_t& octet = payload[position / 8];
        octet = static_cast<std::uint8_t>((octet & ~mask) | (chunk << shift));
        position += take;
        remaining -= take;
    }
    return {};
}

}  // namespace tavrel::encoding
