/*
 * Turns a caller's ScalarValue into the raw unsigned number a field of a given width carries, and
 * reads a Quantity or Float16 raw number back as an exact decimal. write_scalar checks the value's
 * kind against the field's carrier and descriptor, then hands it to Int, Quantity or Linear; each
 * returns the raw number masked to the width, or a SemanticError. Range and carrier-fit checks run
 * before masking, so a value that does not fit is refused rather than truncated. LinearScale holds
 * the linear arithmetic, so Linear::write and a caller probing many values on one field round the
 * same way. No function keeps state between calls.
 */
#include "semantic/mapping.hpp"

#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>

namespace tavrel::semantic {

using catalog::Carrier;
using catalog::Decimal;
using catalog::DescriptorKind;
using catalog::Scalar;

namespace {

// Wraps an error so each refusal is a single return expression into any Result<T>.
std::unexpected<SemanticError> fail(SemanticError e) {
    return std::unexpected(e);
}

// A shift by 64 is undefined, so widths of 64 or more take the all-ones mask directly; width 5
// gives 0x1F, width 0 gives 0.
std::uint64_t low_mask(std::uint32_t width) {
    return width >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
}

// Whether `n` fits the field's carrier at `width` bits.
bool fits_carrier(Carrier carrier, std::int64_t n, std::uint32_t width) {
    // Two's-complement span of the width: width 8 admits -128..127, and width 0 admits nothing.
    if (carrier == Carrier::Signed) {
        if (width >= 64) return true;
        if (width == 0) return false;
        std::int64_t lo = -(std::int64_t{1} << (width - 1));
        std::int64_t hi = (std::int64_t{1} << (width - 1)) - 1;
        return n >= lo && n <= hi;
    }
    // Negatives never fit an unsigned carrier; width 8 admits 0..255, and width 0 admits only 0.
    if (n < 0) return false;
    if (width >= 64) return true;
    return static_cast<std::uint64_t>(n) < (std::uint64_t{1} << width);
}

// An unbounded range admits everything; otherwise both ends are inclusive and compared exactly,
// without going through doubles.
bool in_range(const Scalar& scalar, Decimal value) {
    if (!scalar.range.bounded) return true;
    return Decimal::value_cmp(value, scalar.range.min) >= 0 &&
           Decimal::value_cmp(value, scalar.range.max) <= 0;
}

// The first band whose inclusive [low, high] holds the code; its text lets an unknown-code error
// name the band the code falls in.
std::optional<std::string_view> band_of(const catalog::CodeTable& table, std::int64_t code) {
    for (const catalog::Band& band : table.bands) {
        if (code >= band.low && code <= band.high) return band.text;
    }
    return std::nullopt;
}

}  // namespace

// Only the exponent's magnitude is built into the power. For mantissa 1234 and exponent -3 the
// power is 1000, and the result is 1234 / 1000 = 1.234.
double decimal_to_f64(Decimal d) {
    int e = d.exponent < 0 ? -static_cast<int>(d.exponent) : d.exponent;
    double power = 1.0;
    while (e >= 8) {
        power *= 1e8;
        e -= 8;
    }
    while (e > 0) {
        power *= 10.0;
        --e;
    }
    double m = static_cast<double>(d.mantissa);
    return d.exponent >= 0 ? m * power : m / power;
}

// Flipping the sign bit and then subtracting it extends the sign: width 4 and raw 0xE give masked
// 0xE, XOR 0x8 gives 0x6, and 6 - 8 = -2. Width 0 reads as 0.
std::int64_t sign_extend(std::uint64_t raw, std::uint32_t width) {
    if (width == 0) return 0;
    if (width >= 64) return static_cast<std::int64_t>(raw);
    std::uint64_t masked = raw & low_mask(width);
    std::uint64_t sign = std::uint64_t{1} << (width - 1);
    return static_cast<std::int64_t>(masked ^ sign) - static_cast<std::int64_t>(sign);
}

// A carrier the switch does not list leaves ok false, so it is also reported as MappingWidth.
Result<void> carrier_bits(Carrier carrier, std::uint32_t width, std::string_view field) {
    bool ok = false;
    switch (carrier) {
        case Carrier::Boolean:
        case Carrier::Enumeration:
        case Carrier::Unsigned:
            ok = width >= 1 && width <= 32;
            break;
        case Carrier::Signed:
            ok = width >= 1 && width <= 64;
            break;
        case Carrier::Float16:
            ok = width == 16;
            break;
        case Carrier::Float32:
            ok = width == 32;
            break;
    }
    if (!ok) return fail(SemanticError::mapping_width(field, width));
    return {};
}

Result<Decimal> read_quantity(const Scalar& scalar, std::string_view field, std::uint64_t raw,
                              std::uint32_t width) {
    // Float16 layout: bit 15 is the sign of a 12-bit two's-complement mantissa whose low 11 bits
    // are bits 0..10, and bits 11..14 hold E. Raw 0x0864 gives M 100 and E 1, so 200 x 0.01 =
    // 2.00. Raw 0x87FF gives 2047 - 2048 = -1 with E 0, so -0.01.
    if (scalar.carrier == Carrier::Float16) {
        std::int64_t mantissa = static_cast<std::int64_t>(raw & 0x7FF);
        if (raw & 0x8000) mantissa -= 2048;
        std::uint32_t exponent = static_cast<std::uint32_t>((raw >> 11) & 0xF);
        return Decimal{mantissa * (std::int64_t{1} << exponent), -2};
    }
    // Outside Float16, only an integer carrier with a Quantity descriptor has a decimal reading.
    bool integer_carrier = scalar.carrier == Carrier::Unsigned || scalar.carrier == Carrier::Signed;
    if (!integer_carrier || scalar.descriptor.kind != DescriptorKind::Quantity) {
        return fail(SemanticError::kind_mismatch(field));
    }
    // An approximate step has no exact product, so only an exact resolution is read.
    if (scalar.resolution == nullptr || scalar.resolution->approximate) {
        return fail(SemanticError::kind_mismatch(field));
    }
    std::int64_t n = 0;
    if (scalar.carrier == Carrier::Signed) {
        n = sign_extend(raw, width);
    } else {
        // An unsigned raw number above int64 max cannot be multiplied as a signed mantissa, so it
        // is refused.
        std::uint64_t value = raw & low_mask(width);
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return fail(SemanticError::unrepresentable(field));
        }
        n = static_cast<std::int64_t>(value);
    }
    std::int64_t mantissa = 0;
    // The value is raw x step, kept on the step's exponent: raw 250 with step {5, -1} gives
    // Decimal{1250, -1}, which is 125.0. A product that overflows is refused.
    if (__builtin_mul_overflow(n, scalar.resolution->step.mantissa, &mantissa)) {
        return fail(SemanticError::unrepresentable(field));
    }
    return Decimal{mantissa, scalar.resolution->step.exponent};
}

Result<void> check_range(const Scalar& scalar, std::string_view field, Decimal value) {
    if (!in_range(scalar, value)) {
        return fail(
            SemanticError::range(field, scalar.range.min, scalar.range.max, decimal_to_f64(value)));
    }
    return {};
}

// Both bounds become doubles, so a value very close to a bound is judged at double precision. NaN
// is let through here; each caller decides on it itself.
Result<void> check_range_f64(const Scalar& scalar, std::string_view field, double value) {
    if (!scalar.range.bounded || std::isnan(value)) return {};
    double lo = decimal_to_f64(scalar.range.min);
    double hi = decimal_to_f64(scalar.range.max);
    if (value < lo || value > hi) {
        return fail(SemanticError::range(field, scalar.range.min, scalar.range.max, value));
    }
    return {};
}

Result<std::uint64_t> Int::write(const Scalar& scalar, std::string_view field, std::int64_t value,
                                 std::uint32_t width) {
    std::int64_t raw = 0;
    // The descriptor first turns the caller's number into the stored number. Offset subtracts the
    // argument, so argument 10 and value 25 store 15. TwoDigitYear stores 1990..1999 as 90..99 and
    // 2000..2089 as 0..89, so each stored 0..99 means one year: 1995 is 95 and 2024 is 24.
    switch (scalar.descriptor.kind) {
        case DescriptorKind::Int:
        case DescriptorKind::StepCode:
            raw = value;
            break;
        case DescriptorKind::Offset:
            if (__builtin_sub_overflow(value, std::int64_t{scalar.descriptor.argument}, &raw)) {
                return fail(SemanticError::unrepresentable(field));
            }
            break;
        case DescriptorKind::TwoDigitYear:
            if (value >= 1990 && value <= 1999) {
                raw = value - 1900;
            } else if (value >= 2000 && value <= 2089) {
                raw = value - 2000;
            } else {
                return fail(SemanticError::unrepresentable(field));
            }
            break;
        default:
            return fail(SemanticError::kind_mismatch(field));
    }
    // The carrier is checked only after the descriptor mapping; any carrier other than Unsigned or
    // Signed is refused.
    if (scalar.carrier != Carrier::Unsigned && scalar.carrier != Carrier::Signed) {
        return fail(SemanticError::kind_mismatch(field));
    }
    // The catalogue range is applied to the stored number after the mapping, so for Offset and
    // TwoDigitYear it bounds the stored value, not the year or unshifted value the caller gave.
    if (!in_range(scalar, Decimal{raw, 0})) {
        return fail(SemanticError::range(field, scalar.range.min, scalar.range.max,
                                         static_cast<double>(raw)));
    }
    if (!fits_carrier(scalar.carrier, raw, width)) {
        return fail(SemanticError::unrepresentable(field));
    }
    // A negative in range goes out as two's complement over the width: -1 at width 8 becomes 0xFF.
    return static_cast<std::uint64_t>(raw) & low_mask(width);
}

Result<std::uint64_t> Quantity::write(const Scalar& scalar, std::string_view field, Decimal value,
                                      std::uint32_t width) {
    // The range is checked on the exact decimal before it is split into hundredths q. E then rises
    // from 0 while q stays divisible by 2^E. 40.96 gives q 4096; at E 0 and E 1 the mantissa
    // (4096, 2048) is too large, and at E 2 it is 1024, which gives raw 0x1400. The loop stops at
    // the first E that does not divide q, because no larger power of two can divide it either.
    if (scalar.carrier == Carrier::Float16) {
        if (auto r = check_range(scalar, field, value); !r) return std::unexpected(r.error());
        auto q = Decimal::exact_quotient(value, Decimal{1, -2});
        if (!q) return fail(SemanticError::unrepresentable(field));
        // The smallest exponent keeps the most precision; nothing is ever rounded.
        for (std::int64_t e = 0; e <= 15; ++e) {
            std::int64_t scale = std::int64_t{1} << e;
            if (*q % scale != 0) break;
            std::int64_t mantissa = *q / scale;
            if (mantissa >= -2048 && mantissa <= 2047) {
                // Sign bit, exponent and low 11 mantissa bits, the inverse of read_quantity: -1 at
                // E 0 becomes 0x87FF.
                std::uint64_t raw = (mantissa < 0 ? 0x8000u : 0u) |
                                    (static_cast<std::uint64_t>(e) << 11) |
                                    (static_cast<std::uint64_t>(mantissa) & 0x7FF);
                return raw;
            }
        }
        return fail(SemanticError::unrepresentable(field));
    }
    // The kind is refused before the range is checked, and the range before the resolution, so a
    // mismatched field reports kind_mismatch even for an out-of-range value.
    bool integer_carrier = scalar.carrier == Carrier::Unsigned || scalar.carrier == Carrier::Signed;
    if (!integer_carrier || scalar.descriptor.kind != DescriptorKind::Quantity) {
        return fail(SemanticError::kind_mismatch(field));
    }
    if (auto r = check_range(scalar, field, value); !r) return std::unexpected(r.error());
    if (scalar.resolution == nullptr || scalar.resolution->approximate) {
        return fail(SemanticError::kind_mismatch(field));
    }
    // A missing quotient or one outside the carrier's span is unrepresentable; otherwise the count
    // of steps is the raw number.
    auto n = Decimal::exact_quotient(value, scalar.resolution->step);
    if (!n || !fits_carrier(scalar.carrier, *n, width)) {
        return fail(SemanticError::unrepresentable(field));
    }
    return static_cast<std::uint64_t>(*n) & low_mask(width);
}

Result<std::uint64_t> Linear::write(const Scalar& scalar, std::string_view field, double value,
                                    std::uint32_t width) {
    // Only an Unsigned Linear field with a bounded range maps this way. The same condition sets
    // LinearScale::linear.
    if (scalar.carrier != Carrier::Unsigned || scalar.descriptor.kind != DescriptorKind::Linear ||
        !scalar.range.bounded) {
        return fail(SemanticError::kind_mismatch(field));
    }
    const LinearScale scale = LinearScale::of(scalar, width);
    // Unlike check_range_f64, NaN is refused here, as are values outside the bounds taken as
    // doubles.
    if (std::isnan(value) || value < scale.lo || value > scale.hi) {
        return fail(SemanticError::range(field, scalar.range.min, scalar.range.max, value));
    }
    return scale.scaled(value);
}

LinearScale LinearScale::of(const Scalar& scalar, std::uint32_t width) {
    LinearScale scale;
    scale.linear = scalar.carrier == Carrier::Unsigned &&
                   scalar.descriptor.kind == DescriptorKind::Linear && scalar.range.bounded;
    scale.lo = decimal_to_f64(scalar.range.min);
    scale.hi = decimal_to_f64(scalar.range.max);
    // steps is the largest raw value, 2^width - 1: 255 at width 8.
    scale.steps = std::ldexp(1.0, static_cast<int>(width)) - 1.0;
    return scale;
}

std::optional<std::uint64_t> LinearScale::raw(double value) const {
    // Refuses in exactly the cases Linear::write refuses, so a probe and the real write agree.
    if (!linear || std::isnan(value) || value < lo || value > hi) return std::nullopt;
    return scaled(value);
}

std::uint64_t LinearScale::scaled(double value) const {
    // Rounds half up. With lo 0, hi 100 and width 8, value 50 gives 50 x 255 / 100 = 127.5, plus
    // 0.5 floors to 128.
    double scaled = std::floor((value - lo) * steps / (hi - lo) + 0.5);
    // Saturating conversion: a degenerate range cannot produce an out-of-bounds cast.
    if (std::isnan(scaled) || scaled <= 0.0) return std::uint64_t{0};
    // Converting a double of 2^64 or more to uint64 is undefined, so it saturates instead. Equal
    // lo and hi divide by zero, and the NaN or infinity that results lands in one of these
    // branches.
    if (scaled >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(scaled);
}

Result<std::uint64_t> write_scalar(const Scalar& scalar, std::string_view field,
                                   const ScalarValue& value, std::uint32_t width) {
    using Kind = ScalarValue::Kind;
    // Each carrier demands one ScalarValue kind and refuses any other as kind_mismatch. A Boolean
    // writes 1 or 0 whatever the width.
    switch (scalar.carrier) {
        case Carrier::Boolean:
            if (value.kind != Kind::Boolean) return fail(SemanticError::kind_mismatch(field));
            return std::uint64_t{value.boolean ? 1u : 0u};
        case Carrier::Enumeration: {
            if (value.kind != Kind::Integer) return fail(SemanticError::kind_mismatch(field));
            std::int64_t v = value.integer;
            // A code must lie in 0..65535 and be listed in the field's code table. An unlisted
            // code reports the band it falls in, if any.
            if (v < 0 || v > 65535) return fail(SemanticError::unrepresentable(field));
            if (scalar.code_table == nullptr) return fail(SemanticError::kind_mismatch(field));
            for (const catalog::CodeEntry& entry : scalar.code_table->entries) {
                if (entry.value == v) return static_cast<std::uint64_t>(v);
            }
            return fail(SemanticError::unknown_code(field, static_cast<std::uint64_t>(v),
                                                    band_of(*scalar.code_table, v)));
        }
        case Carrier::Float32: {
            if (value.kind != Kind::Real) return fail(SemanticError::kind_mismatch(field));
            double x = value.real;
            // A finite value beyond single precision's span has no float to convert to.
            if (std::isfinite(x) && std::fabs(x) > static_cast<double>(FLT_MAX)) {
                return fail(SemanticError::unrepresentable(field));
            }
            // The double must round-trip through float unchanged, so 0.1 is refused and NaN, being
            // unequal to itself, is refused too. Infinities pass the FLT_MAX test and convert
            // exactly.
            float f = static_cast<float>(x);
            if (static_cast<double>(f) != x) return fail(SemanticError::unrepresentable(field));
            if (auto r = check_range_f64(scalar, field, x); !r) return std::unexpected(r.error());
            return std::uint64_t{std::bit_cast<std::uint32_t>(f)};
        }
        case Carrier::Float16:
            if (value.kind != Kind::Decimal) return fail(SemanticError::kind_mismatch(field));
            return Quantity::write(scalar, field, value.decimal, width);
        case Carrier::Unsigned:
        case Carrier::Signed:
            // On an integer carrier the descriptor picks the value kind: Linear takes Real,
            // Quantity takes Decimal, and every other descriptor takes Integer. Int::write then
            // refuses descriptors it does not map.
            switch (scalar.descriptor.kind) {
                case DescriptorKind::Linear:
                    if (value.kind != Kind::Real) return fail(SemanticError::kind_mismatch(field));
                    return Linear::write(scalar, field, value.real, width);
                case DescriptorKind::Quantity:
                    if (value.kind != Kind::Decimal) {
                        return fail(SemanticError::kind_mismatch(field));
                    }
                    return Quantity::write(scalar, field, value.decimal, width);
                default:
                    if (value.kind != Kind::Integer) {
                        return fail(SemanticError::kind_mismatch(field));
                    }
                    return Int::write(scalar, field, value.integer, width);
            }
    }
    // Reached only for a carrier value none of the cases names.
    return fail(SemanticError::kind_mismatch(field));
}

}  // namespace tavrel::semantic
