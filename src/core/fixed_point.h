// Exact sums of doubles as integers, and their one rounding back to a double.
//
// Every finite double is an integer multiple of 2^-1074: x = m * 2^(e - 52)
// with m its 53-bit significand. Sums of such multiples are integers, exact in
// a wide enough register, and rounding the final integer to nearest, ties to
// even, gives the correctly rounded sum of the terms, whatever their order.
// The exact policy's partials return that same double whenever none of them
// overflows (see ExactAccumulator), so both the superaccumulator and the
// 128-bit sums below are used only where that is guaranteed, and fall back to
// the partials elsewhere.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace vandrel {

using int128 = __int128;
using uint128 = unsigned __int128;

inline constexpr std::uint64_t kFractionMask = (std::uint64_t{1} << 52) - 1;
inline constexpr std::uint64_t kImplicitBit = std::uint64_t{1} << 52;

// The binary exponent of a finite non-zero double, floor(log2 |x|), subnormals included.
inline int exponent_of(double x) {
    const auto u = std::bit_cast<std::uint64_t>(x);
    const auto biased = static_cast<int>((u >> 52) & 0x7ff);
    if (biased != 0) return biased - 1023;
    return static_cast<int>(std::bit_width(u & kFractionMask)) - 1075;
}

// The double nearest to (head + f) * 2^head_exp, ties to even, negated when
// `negative`, where f is 0 when `sticky` is false and lies strictly between 0
// and 1 otherwise. Callers keep head_exp >= -1074 and the result finite; when
// sticky is set, head holds 64 significant bits.
inline double round_half_even(bool negative, std::uint64_t head, int head_exp, bool sticky) {
    double r = 0.0;
    if (head != 0) {
        const int top = 63 - std::countl_zero(head);
        if (top <= 52) {
            // Fewer than 54 bits and nothing below: exact, subnormal or not.
            r = std::ldexp(static_cast<double>(head), head_exp);
        } else {
            const int shift = top - 52;
            std::uint64_t m = head >> shift;
            const std::uint64_t rest = head & ((std::uint64_t{1} << shift) - 1);
            const std::uint64_t half = std::uint64_t{1} << (shift - 1);
            if (rest > half || (rest == half && (sticky || (m & 1) != 0))) m = m + 1;
            int exp = head_exp + shift;
            if (m == (kImplicitBit << 1)) {
                m = m >> 1;
                exp = exp + 1;
            }
            // m has 53 bits and its lowest sits at 2^exp >= 2^-1073: a normal double.
            r = std::bit_cast<double>((static_cast<std::uint64_t>(exp + 52 + 1023) << 52) | (m & kFractionMask));
        }
    }
    return negative ? -r : r;
}

// The double nearest to v * 2^lsb_exp, ties to even; +0.0 for v = 0.
inline double round_int128(int128 v, int lsb_exp) {
    const bool negative = v < 0;
    const uint128 mag = negative ? uint128(0) - static_cast<uint128>(v) : static_cast<uint128>(v);
    const auto high = static_cast<std::uint64_t>(mag >> 64);
    if (high == 0) return round_half_even(negative, static_cast<std::uint64_t>(mag), lsb_exp, false);
    const int z = std::countl_zero(high);
    const uint128 aligned = mag << z;
    return round_half_even(negative, static_cast<std::uint64_t>(aligned >> 64), lsb_exp + 64 - z,
                           static_cast<std::uint64_t>(aligned) != 0);
}

// The exponents of a set of doubles' non-zero members, and whether all are
// finite. Small, since the index keeps one per term.
struct ExponentRange {
    std::int16_t lo = INT16_MAX;  // lo > hi: no non-zero member yet
    std::int16_t hi = INT16_MIN;
    bool finite = true;

    void include(double x) {
        if (!(std::fabs(x) <= 1.7976931348623157e308)) {
            finite = false;
        } else if (x != 0.0) {
            const auto e = static_cast<std::int16_t>(exponent_of(x));
            lo = e < lo ? e : lo;
            hi = e > hi ? e : hi;
        }
    }
    bool empty() const { return lo > hi; }
};

// Bounds on the terms of many short exact sums, known before any is taken: the
// exponents of their non-zero terms lie in [lo, hi] and no sum has more than
// `terms` terms. fits() tells whether a signed 128-bit integer in units of
// 2^(lo - 52) holds every such sum exactly and the partials could not have
// overflowed on them, so that Fixed128Sum gives the partials' bits.
struct ExponentBounds {
    int lo = 0;
    int hi = 0;
    bool fits(std::uint64_t terms) const {
        // A term is below 2^(hi + 1) and at least 2^lo, so it is normal when
        // lo >= -1022 and a multiple of the unit 2^(lo - 52). A sum stays below
        // terms * 2^(hi + 1); the partials' carries stay below three times that.
        const int carries = static_cast<int>(std::bit_width(terms));
        return lo >= -1022 && (hi + 1) - (lo - 52) + carries <= 126 && hi + 1 + carries + 2 <= 1023;
    }
};

// One exact sum of terms whose exponents lie within ExponentBounds that fit.
// Zero terms add nothing, as they add nothing to the exact sum.
struct Fixed128Sum {
    int128 value = 0;

    // unit_biased: the biased exponent field that the unit 2^(lo - 52) belongs
    // to, lo + 1023. A term's significand m sits (its biased exponent - unit_biased) bits up.
    void add(double x, int unit_biased) {
        const auto u = std::bit_cast<std::uint64_t>(x);
        const auto biased = static_cast<int>((u >> 52) & 0x7ff);
        const std::uint64_t m = (u & kFractionMask) | (biased != 0 ? kImplicitBit : 0);
        const int shift = biased > unit_biased ? biased - unit_biased : 0;  // zero terms have m = 0
        const int128 term = static_cast<int128>(m) << shift;
        value = (u >> 63) != 0 ? value - term : value + term;
    }
    double result(int lo) const { return round_int128(value, lo - 52); }
};

}  // namespace vandrel
