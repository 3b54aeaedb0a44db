// The read direction of the pipeline: payload octets of a catalogue row become its value, in
// exactly the shape the write contract takes (the same keys, kinds and exact numbers), so that
// writing a reading gives the payload back, or its canonical form where a value has several
// encodings.
//
// The reading is handed to a ReadSink as it is walked, so a caller builds what it needs (Python
// objects, JSON text) without an intermediate tree. Numbers arrive as exact decimal text: the
// shortest decimal that writes back to the same raw value (nearest the exact value among equally
// short ones) for linear scalings and single-precision floats, the exact value for grids and
// 2-octet floats. A strict reading refuses the first fault in payload order; a lenient one
// refuses only a payload that is not one of the row and returns everything else as read.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "catalog/schema.hpp"
#include "semantic/read_error.hpp"

namespace tavrel::semantic {

// Receives one reading in document order. A sink that cannot go on (out of memory) records that
// itself and ignores the calls that follow; the reader does not ask.
class ReadSink {
  public:
    virtual void null() = 0;
    virtual void boolean(bool value) = 0;
    // An integral field; `codes` is the field's code table when it has one.
    virtual void integer(std::int64_t value, const catalog::CodeTable* codes) = 0;
    // An exact decimal, as JSON number text ("50", "-272.96", "1e-45"). `integral` says the
    // field only ever holds integers.
    virtual void number(std::string_view text, bool integral) = 0;
    // An exact decimal given as mantissa x 10^exponent, trailing fractional zeros removed, so
    // that a sink not writing text need not parse any.
    virtual void decimal(catalog::Decimal value, bool integral) = 0;
    virtual void text(std::string_view utf8) = 0;
    virtual void begin_object() = 0;
    virtual void key(std::string_view name) = 0;
    virtual void end_object() = 0;
    virtual void begin_list() = 0;
    virtual void end_list() = 0;

  protected:
    ~ReadSink() = default;
};

// Reads `payload` as a value of `row` into `sink`. The sink may have received part of a value
// when a fault is returned.
std::expected<void, ReadFault> read_value(const catalog::Row& row,
                                          std::span<const std::uint8_t> payload, bool strict,
                                          ReadSink& sink);

// `value` as JSON number text into `out` (at least 160 characters): plain digits, no exponent.
std::string_view decimal_text(catalog::Decimal value, char* out);

// The shortest decimal that a linear field writes back to `raw`; among equally short ones the
// nearest to the exact value.
catalog::Decimal linear_reading(const catalog::Scalar& scalar, std::uint64_t raw,
                                std::uint32_t width);

}  // namespace tavrel::semantic
