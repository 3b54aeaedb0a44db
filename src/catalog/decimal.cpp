/*
 * Compares and divides decimals of the form mantissa × 10^exponent exactly, and prints them as
 * plain digits. Comparison and division both bring the two values to the smaller of their
 * exponents in 128-bit integers through `align`, and either side can fail on overflow. Comparison
 * skips that work when the exponents match or the signs alone decide. It treats a side that
 * overflowed as the larger in magnitude.
 */
#include "catalog/decimal.hpp"

#include <cstdlib>

namespace tavrel::catalog {
namespace {

using i128 = __int128;

// mantissa x 10^places in 128 bits, or none on overflow.
std::optional<i128> scale(std::int64_t mantissa, int places) {
    i128 value = mantissa;
    // The largest positive 128-bit value: every bit set except the sign bit.
    static constexpr i128 kLimit = static_cast<i128>(~static_cast<unsigned __int128>(0) >> 1);
    for (int i = 0; i < places; ++i) {
        // Tested before multiplying, so `value * 10` can never leave the 128-bit range.
        if (value > kLimit / 10 || value < -(kLimit / 10)) return std::nullopt;
        value *= 10;
    }
    return value;
}

struct Aligned {
    std::optional<i128> a;
    std::optional<i128> b;
};

Aligned align(Decimal a, Decimal b) {
    // Only the value with the larger exponent is scaled up. For example, 15e-1 against 2e0 gives
    // common -1, so a stays 15 and b becomes 20.
    int common = a.exponent < b.exponent ? a.exponent : b.exponent;
    return {scale(a.mantissa, a.exponent - common), scale(b.mantissa, b.exponent - common)};
}

}  // namespace

std::strong_ordering Decimal::value_cmp(Decimal a, Decimal b) {
    // One exponent (the usual case: an integer against integer bounds) needs no alignment.
    if (a.exponent == b.exponent || a.mantissa == 0 || b.mantissa == 0 ||
        (a.mantissa < 0) != (b.mantissa < 0)) {
        return a.mantissa <=> b.mantissa;
    }
    Aligned aligned = align(a, b);
    // Only the side with the larger exponent is scaled, so an overflow means its magnitude exceeds
    // the other's and its sign decides the result.
    if (!aligned.a)
        return a.mantissa > 0 ? std::strong_ordering::greater : std::strong_ordering::less;
    if (!aligned.b)
        return b.mantissa > 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    return *aligned.a <=> *aligned.b;
}

std::optional<std::int64_t> Decimal::exact_quotient(Decimal dividend, Decimal divisor) {
    if (divisor.mantissa == 0) return std::nullopt;
    if (dividend.mantissa == 0) return 0;
    Aligned aligned = align(dividend, divisor);
    if (!aligned.a || !aligned.b) return std::nullopt;
    // A remainder means the quotient is not a whole number. For example, 3 over 0.5 aligns to 30
    // and 5, giving 6, while 1 over 0.3 aligns to 10 and 3 and is refused.
    if (*aligned.a % *aligned.b != 0) return std::nullopt;
    i128 quotient = *aligned.a / *aligned.b;
    // An exact quotient can still exceed int64, for example when a huge mantissa is divided by a
    // tiny one.
    if (quotient > INT64_MAX || quotient < INT64_MIN) return std::nullopt;
    return static_cast<std::int64_t>(quotient);
}

std::string Decimal::display() const {
    if (exponent >= 0) {
        if (mantissa == 0) return "0";
        // A non-negative exponent appends zeros: mantissa 12 with exponent 2 prints "1200".
        return std::to_string(mantissa) + std::string(static_cast<std::size_t>(exponent), '0');
    }
    std::size_t places = static_cast<std::size_t>(-static_cast<int>(exponent));
    // Negated as unsigned so that INT64_MIN gets its magnitude without signed overflow.
    std::uint64_t magnitude = mantissa < 0 ? 0 - static_cast<std::uint64_t>(mantissa)
                                           : static_cast<std::uint64_t>(mantissa);
    std::string digits = std::to_string(magnitude);
    std::string text = mantissa < 0 ? "-" : "";
    // Mantissa 1234 with exponent -2 prints "12.34". Mantissa -5 with exponent -3 has fewer digits
    // than places, so it is padded to "-0.005".
    if (digits.size() > places) {
        text += digits.substr(0, digits.size() - places);
        text += '.';
        text += digits.substr(digits.size() - places);
    } else {
        text += "0.";
        text += std::string(places - digits.size(), '0');
        text += digits;
    }
    return text;
}

}  // namespace tavrel::catalog
