/*
 * Turns the per-exponent tables into one correctly rounded double. Each added term touches a
 * single entry; once an entry reaches 2^62, carry() moves its high bits to the entry 53 exponents
 * up, or into above_ past the top finite exponent. exact() reads the total magnitude back from the
 * tables. result() merges the signed entries of both tables into 32-bit digits, normalises them,
 * then rounds the top 64 bits with a sticky bit.
 */
#include "core/superaccumulator.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace vandrel {

namespace {

// index & 0x7ff is the biased exponent and index >> 11 the sign; an exponent of 0x7ff marks
// infinities and NaNs.
constexpr std::uint64_t kExponentMask = 0x7ff;
constexpr std::uint64_t kNonFinite = 0x7ff;

// The exact sum as 32-bit digits in units of 2^-1074, each digit held in a
// signed 64-bit integer until normalised. 2109 + 64 bits of entries, their
// carries and the sign fit in 70 digits.
constexpr std::size_t kDigits = 70;
using Digits = std::array<std::int64_t, kDigits>;

// Leaves every digit but the last in [0, 2^32), the last carrying the sign.
void normalise(Digits& digits) {
    // Each step keeps the low 32 bits and passes the rest up exactly: digits[i] - low is a
    // multiple of 2^32, so a digit of -1 becomes 0xffffffff with -1 carried.
    for (std::size_t i = 0; i + 1 < kDigits; ++i) {
        const std::int64_t low = digits[i] & 0xffffffff;
        digits[i + 1] += (digits[i] - low) / (std::int64_t{1} << 32);
        digits[i] = low;
    }
}

// 64 bits of the magnitude from bit `from` up.
std::uint64_t bits_from(const Digits& digits, int from) {
    const auto k = static_cast<std::size_t>(from >> 5);
    uint128 window = 0;
    // Digits k to k + 2 (capped at the last) give a 96-bit window, so a shift below 32 still
    // leaves 64 bits.
    for (std::size_t j = std::min(k + 2, kDigits - 1) + 1; j-- > k;) {
        window = (window << 32) | static_cast<std::uint32_t>(digits[j]);
    }
    return static_cast<std::uint64_t>(window >> (from & 31));
}

bool any_bit_below(const Digits& digits, int bit) {
    const auto k = static_cast<std::size_t>(bit >> 5);
    for (std::size_t j = 0; j < k; ++j) {
        if (digits[j] != 0) return true;
    }
    // The sticky bit: any set bit in the whole digits below k, or in digit k under the bit's
    // place.
    return (static_cast<std::uint64_t>(digits[k]) & ((std::uint64_t{1} << (bit & 31)) - 1)) != 0;
}

}  // namespace

SuperAccumulator::SuperAccumulator() : table_(std::make_unique<std::uint64_t[]>(2 * kEntries)) {}

void SuperAccumulator::carry(std::uint64_t* table, std::uint64_t index) {
    // Carries can chain, since each one may push the entry 53 exponents up past 2^62 in turn.
    while ((table[index] >> kCarryLimitBit) != 0) {
        const std::uint64_t e = index & kExponentMask;
        // E = 0 shares its unit with E = 1, so the entry 53 up is only 2^52 times larger.
        const int shift = e == 0 ? 52 : 53;
        const std::uint64_t high = table[index] >> shift;
        table[index] &= (std::uint64_t{1} << shift) - 1;
        // Below 2047 the sign bit of index is untouched, so the carry stays in the same sign's
        // half.
        if (e + 53 < kNonFinite) {
            index = index + 53;
            table[index] += high;
            continue;
        }
        const std::size_t t = table == table_.get() ? 0 : 1;
        // Indexed by table, sign (index >> 11) and exponent past 2046, which is at most 52 (from E
        // = 2046).
        std::uint64_t& above = above_[t][index >> 11][e + 53 - kNonFinite];
        above += high;
        // Each carry adds below 2^11: this would take 2^51 of them.
        if ((above >> kCarryLimitBit) != 0) lost_ = true;
        return;
    }
}

bool SuperAccumulator::exact() const {
    if (lost_) return false;
    // The sum of the magnitudes, rounded a few thousand times at most: the
    // bound 2^1021 keeps a factor of two in hand for that.
    double magnitudes = 0.0;
    for (std::size_t t = 0; t < 2 * kEntries; t += kEntries) {
        for (std::size_t sign = 0; sign < kEntries; sign += kEntries / 2) {
            const std::uint64_t* entries = table_.get() + t + sign;
            // Carries never reach exponent 2047, so a non-zero entry there comes only from an
            // infinity or NaN.
            if (entries[kNonFinite] != 0) return false;
            for (std::size_t e = 0; e < kNonFinite; ++e) {
                if (entries[e] != 0) {
                    const int unit = static_cast<int>(std::max<std::size_t>(e, 1)) - 1075;
                    magnitudes = magnitudes + std::ldexp(static_cast<double>(entries[e]), unit);
                }
            }
            for (std::size_t k = 0; k < kAbove; ++k) {
                const std::uint64_t above = above_[t / kEntries][sign / (kEntries / 2)][k];
                if (above != 0) {
                    const int unit = static_cast<int>(kNonFinite + k) - 1075;
                    magnitudes = magnitudes + std::ldexp(static_cast<double>(above), unit);
                }
            }
        }
    }
    return magnitudes <= 0x1p1021;
}

double SuperAccumulator::result() const {
    Digits digits{};
    // d units of 2^(at - 1074), |d| < 2^64, into the digits.
    const auto put = [&digits](int128 d, int at) {
        const int128 w = d << (at & 31);
        const auto k = static_cast<std::size_t>(at >> 5);
        digits[k] += static_cast<std::int64_t>(w & 0xffffffff);
        digits[k + 1] += static_cast<std::int64_t>((w >> 32) & 0xffffffff);
        digits[k + 2] += static_cast<std::int64_t>(w >> 64);
    };
    const std::uint64_t* t = table_.get();
    for (std::size_t e = 0; e < kNonFinite; ++e) {
        const int128 d = static_cast<int128>(t[e]) + t[kEntries + e] - t[kEntries / 2 + e] - t[kEntries + kEntries / 2 + e];
        // For 1.0, e = 1023 and d = 2^52: w = 2^82 at k = 31 lands as 2^18 in digit 33, bit 1074,
        // worth 2^0.
        if (d != 0) put(d, static_cast<int>(std::max<std::size_t>(e, 1) - 1));
    }
    for (std::size_t k = 0; k < kAbove; ++k) {
        const int128 d = static_cast<int128>(above_[0][0][k]) + above_[1][0][k] - above_[0][1][k] - above_[1][1][k];
        // Entry k above stands for exponent 2047 + k.
        if (d != 0) put(d, static_cast<int>(kNonFinite + k - 1));
    }
    normalise(digits);
    // After normalising only the last digit can be negative, and its sign is the sum's.
    const bool negative = digits[kDigits - 1] < 0;
    if (negative) {
        for (auto& d : digits) d = -d;
        normalise(digits);
    }
    std::size_t h = kDigits;
    while (h > 0 && digits[h - 1] == 0) --h;
    if (h == 0) return 0.0;
    const int top = static_cast<int>(32 * (h - 1)) + 31 - std::countl_zero(static_cast<std::uint32_t>(digits[h - 1]));
    // Under 64 bits the whole magnitude fits from bit 0, so nothing is below it.
    if (top < 64) return round_half_even(negative, bits_from(digits, 0), -1074, false);
    const int from = top - 63;
    // For 1.0, top = 1074 and from = 1011, giving 2^63 at scale 2^-63.
    return round_half_even(negative, bits_from(digits, from), -1074 + from, any_bit_below(digits, from));
}

}  // namespace vandrel
