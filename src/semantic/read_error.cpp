#include "semantic/read_error.hpp"

#include <array>
#include <utility>

namespace tavrel::semantic {

namespace {

struct FaultText {
    ReadFaultKind kind;
    std::string_view code;
};

constexpr std::array kFaults{
    FaultText{ReadFaultKind::PayloadLength, "semantic/payload-length"},
    FaultText{ReadFaultKind::ReservedBits, "semantic/reserved-bits"},
    FaultText{ReadFaultKind::Range, "semantic/range"},
    FaultText{ReadFaultKind::UnknownCode, "semantic/unknown-code"},
    FaultText{ReadFaultKind::Relation, "semantic/relation"},
};

static_assert([] {
    for (std::size_t i = 0; i < kFaults.size(); ++i) {
        if (static_cast<std::size_t>(kFaults[i].kind) != i) return false;
    }
    return true;
}());

std::string quoted(std::string_view name) {
    std::string s = "`";
    s += name;
    s += '`';
    return s;
}

ReadFault make(ReadFaultKind kind, std::string_view field) {
    ReadFault f;
    f.kind = kind;
    f.field = field;
    return f;
}

}  // namespace

ReadFault ReadFault::payload_length(std::uint64_t expected, std::uint64_t got) {
    ReadFault f = make(ReadFaultKind::PayloadLength, {});
    f.expected = expected;
    f.got = got;
    return f;
}

ReadFault ReadFault::reserved_bits(std::string_view field) {
    return make(ReadFaultKind::ReservedBits, field);
}

ReadFault ReadFault::range(std::string_view field, std::string value) {
    ReadFault f = make(ReadFaultKind::Range, field);
    f.value = std::move(value);
    return f;
}

ReadFault ReadFault::range(std::string_view field, std::string value, catalog::Decimal min,
                           catalog::Decimal max) {
    ReadFault f = range(field, std::move(value));
    f.min = min;
    f.max = max;
    f.bounded = true;
    return f;
}

ReadFault ReadFault::unknown_code(std::string_view field, std::uint64_t code) {
    ReadFault f = make(ReadFaultKind::UnknownCode, field);
    f.got = code;
    return f;
}

ReadFault ReadFault::relation(std::string_view field, std::uint64_t value,
                              std::string_view operand) {
    ReadFault f = make(ReadFaultKind::Relation, field);
    f.got = value;
    f.other = operand;
    return f;
}

std::string_view ReadFault::code() const {
    return kFaults[static_cast<std::size_t>(kind)].code;
}

std::string ReadFault::message() const {
    switch (kind) {
        case ReadFaultKind::PayloadLength:
            if (expected == 0) {
                return "the payload of " + std::to_string(got) +
                       " octets is not a complete value of this variable-length row";
            }
            return "the row takes " + std::to_string(expected) + " octets, the payload has " +
                   std::to_string(got);
        case ReadFaultKind::ReservedBits:
            return "reserved bits of " + quoted(field) + " are set";
        case ReadFaultKind::Range:
            if (bounded) {
                return quoted(field) + " reads " + value + ", outside its declared range " +
                       min.display() + " to " + max.display();
            }
            return quoted(field) + " reads " + value + ", which it cannot carry";
        case ReadFaultKind::UnknownCode:
            return quoted(field) + " reads code " + std::to_string(got) +
                   ", which the row does not define";
        case ReadFaultKind::Relation:
            return quoted(field) + " reads " + std::to_string(got) + ", which requires " +
                   quoted(other) + " to be zero";
    }
    return {};
}

}  // namespace tavrel::semantic
