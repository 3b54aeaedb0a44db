// Why a payload does not read as a value of its row. Reading refuses on five grounds only, each
// with a code of its own; a lenient reading refuses only the first and returns everything else
// as read. A ReadFault is a plain value borrowing its names from the static catalogue.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "catalog/decimal.hpp"

namespace tavrel::semantic {

enum class ReadFaultKind : std::uint8_t {
    PayloadLength = 0,  // the octets are not a payload of the row (length, terminator)
    ReservedBits = 1,   // a reserved bit, reserved status bit or text tail is not zero
    Range = 2,          // a field outside its declared range, or a character outside the repertoire
    UnknownCode = 3,    // a code the row does not define, or one of a band it refuses
    Relation = 4,       // fields that together break a declared relation
};

struct ReadFault {
    ReadFaultKind kind = ReadFaultKind::PayloadLength;
    std::string_view field;      // none for the length
    std::string_view other;      // Relation: the operand that must be zero
    std::uint64_t expected = 0;  // PayloadLength: octets the row takes (0: variable)
    std::uint64_t got = 0;   // PayloadLength: octets given; UnknownCode, Relation: the raw value
    std::string value;       // Range: the value as read
    catalog::Decimal min{};  // Range, when bounded
    catalog::Decimal max{};
    bool bounded = false;

    static ReadFault payload_length(std::uint64_t expected, std::uint64_t got) {
        return {.kind = ReadFaultKind::PayloadLength, .expected = expected, .got = got};
    }
    static ReadFault reserved_bits(std::string_view field) {
        return {.kind = ReadFaultKind::ReservedBits, .field = field};
    }
    static ReadFault range(std::string_view field, std::string value) {
        return {.kind = ReadFaultKind::Range, .field = field, .value = std::move(value)};
    }
    static ReadFault range(std::string_view field, std::string value, catalog::Decimal min,
                           catalog::Decimal max) {
        return {.kind = ReadFaultKind::Range,
                .field = field,
                .value = std::move(value),
                .min = min,
                .max = max,
                .bounded = true};
    }
    static ReadFault unknown_code(std::string_view field, std::uint64_t code) {
        return {.kind = ReadFaultKind::UnknownCode, .field = field, .got = code};
    }
    static ReadFault relation(std::string_view field, std::uint64_t value,
                              std::string_view operand) {
        return {.kind = ReadFaultKind::Relation, .field = field, .other = operand, .got = value};
    }

    // "semantic/payload-length", ... from the one table of read faults.
    std::string_view code() const;
    // The display form, without the identifier.
    std::string message() const;
};

}  // namespace tavrel::semantic
