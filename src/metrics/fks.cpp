#include "metrics/fks.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/reduction.h"
#include "metrics/kendall.h"

namespace vandrel {

namespace {

// Wider than fks_max's k because normalisation passes a list length; k^2 is
// exact in 64 bits for any length a list could have.
double ceiling(std::int64_t k, double penalty) {
    if (k <= 0) return 0.0;
    const double within_lists = (static_cast<double>(k) * penalty) * static_cast<double>(k - 1);
    return within_lists + static_cast<double>(k * k);
}

// The pair loop adds only 1.0, 0.0 and p: this many pairs add 1.0, this many p.
struct PairCounts {
    std::uint64_t ones = 0;
    std::uint64_t penalties = 0;
};

constexpr std::int32_t kOnlyHere = -2;

// The pairs of each kind, in O(m log m) for m identifiers:
// - both lists hold both: the discordant ones, as the inversions of the
//   b-positions of the shared identifiers taken in the order of a;
// - one list holds both, the other one of them: those where the first list
//   ranks the missing one ahead, found by counting, along that list, the
//   identifiers only it holds before each shared one;
// - one only in a, the other only in b: all of them;
// - both in one list only: all of them, at p each.
PairCounts count_pairs(const ListUnion& u) {
    // Along each list, at the last occurrence of every identifier: in a, the
    // identifier's position in b (or kOnlyHere); in b, kOnlyHere or not.
    std::vector<std::int32_t> along_a(u.index_a.size(), kAbsent);
    std::vector<std::int32_t> along_b(u.index_b.size(), kAbsent);
    for (const Placement& p : u.placements) {
        if (p.in_a != kAbsent) along_a[static_cast<std::size_t>(p.in_a)] = p.in_b == kAbsent ? kOnlyHere : p.in_b;
        if (p.in_b != kAbsent) along_b[static_cast<std::size_t>(p.in_b)] = p.in_a == kAbsent ? kOnlyHere : 0;
    }
    PairCounts c;
    std::vector<std::int32_t> b_positions;
    b_positions.reserve(u.shared);
    std::uint64_t only_seen = 0;
    for (const std::int32_t x : along_a) {
        if (x == kOnlyHere) {
            only_seen += 1;
        } else if (x != kAbsent) {
            b_positions.push_back(x);
            c.ones += only_seen;
        }
    }
    only_seen = 0;
    for (const std::int32_t x : along_b) {
        if (x == kOnlyHere) {
            only_seen += 1;
        } else if (x != kAbsent) {
            c.ones += only_seen;
        }
    }
    c.ones += static_cast<std::uint64_t>(inversion_count(b_positions));
    const std::uint64_t only_a = u.in_a - u.shared;
    const std::uint64_t only_b = u.in_b - u.shared;
    c.ones += only_a * only_b;
    c.penalties = only_a * (only_a - 1) / 2 + only_b * (only_b - 1) / 2;  // 0 when 0: the product is 0
    return c;
}

// True when ones ones and penalties copies of p add up to the same double in
// any order. Write p = odd * 2^-shift with odd odd: every partial sum of i ones
// and j copies of p is (i * 2^shift + j * odd) units of 2^-shift, and when the
// largest of them, for all ones and all copies, is at most 2^53 units, every
// partial sum is a double and no addition rounds. Then
// double(ones) + double(penalties) * p is exact too, and equal to the sum.
// test_fks_sum_of_counts_at_its_exactness_boundary (tests/test_metrics.py)
// holds both sides of that limit to the pair loop.
bool adds_up_exactly(std::uint64_t ones, std::uint64_t penalties, double p) {
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 53;
    if (penalties == 0 || p == 0.0) return ones <= kLimit;
    int exponent = 0;
    const double fraction = std::frexp(p, &exponent);  // p = fraction * 2^exponent, 0.5 <= fraction < 1
    auto odd = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    int shift = 53 - exponent;
    const int zeros = std::countr_zero(odd);
    odd >>= zeros;
    shift -= zeros;  // p <= 1, so shift >= 0
    // A single one is 2^shift units.
    if (ones > 0 && shift > 53) return false;
    __extension__ typedef unsigned __int128 Wide;
    Wide units = static_cast<Wide>(penalties) * odd;
    if (ones > 0) units += static_cast<Wide>(ones) << shift;
    return units <= kLimit;
}

// The sum as the distance defines it: pair by pair, in the order of the union.
double pair_by_pair(const std::vector<Placement>& place, double penalty) {
    // Where a pair may or may not count, 0.0 is added when it does not: that
    // leaves every bit of the total as it was (the total is never -0.0 or NaN)
    // and spares branches that shuffled lists mispredict half the time.
    NaiveAccumulator total;
    const std::size_t m = place.size();
    for (std::size_t i = 0; i + 1 < m; ++i) {
        const Placement x = place[i];
        const bool x_in_a = x.in_a != kAbsent;
        const bool x_in_b = x.in_b != kAbsent;
        for (std::size_t j = i + 1; j < m; ++j) {
            const Placement y = place[j];
            const bool y_in_a = y.in_a != kAbsent;
            const bool y_in_b = y.in_b != kAbsent;
            if (x_in_a && y_in_a) {
                if (x_in_b && y_in_b) {
                    // Ranked by both lists: counts when they disagree on the order.
                    total.add(static_cast<double>((x.in_a < y.in_a) != (x.in_b < y.in_b)));
                } else if (!x_in_b && !y_in_b) {
                    total.add(penalty);
                } else {
                    // b holds one of them: counts when a ranks the other one ahead.
                    const Placement& lacking = x_in_b ? y : x;
                    const Placement& holding = x_in_b ? x : y;
                    total.add(static_cast<double>(lacking.in_a < holding.in_a));
                }
            } else if (x_in_b && y_in_b) {
                if (!x_in_a && !y_in_a) {
                    total.add(penalty);
                } else {
                    // a holds one of them: counts when b ranks the other one ahead.
                    const Placement& lacking = x_in_a ? y : x;
                    const Placement& holding = x_in_a ? x : y;
                    total.add(static_cast<double>(lacking.in_b < holding.in_b));
                }
            } else {
                // One only in a, the other only in b.
                total.add(1.0);
            }
        }
    }
    return total.result();
}

}  // namespace

void check_fks_penalty(double penalty) {
    if (!(penalty >= 0.0 && penalty <= 1.0)) throw std::invalid_argument(kFksPenaltyOutOfRange);
}

double fks_max(std::int32_t k, double penalty) {
    check_fks_penalty(penalty);
    return ceiling(k, penalty);
}

double kendall_fks(const ListUnion& u, double penalty, bool normalise) {
    const PairCounts c = count_pairs(u);
    const double t = adds_up_exactly(c.ones, c.penalties, penalty)
                         ? static_cast<double>(c.ones) + static_cast<double>(c.penalties) * penalty
                         : pair_by_pair(u.placements, penalty);
    if (!normalise) return t;
    const double ceil = ceiling(static_cast<std::int64_t>(std::max(u.index_a.size(), u.index_b.size())), penalty);
    return ceil > 0.0 ? t / ceil : 0.0;
}

double kendall_fks(std::span<const std::int32_t> a, std::span<const std::int32_t> b, double penalty,
                   bool normalise) {
    check_fks_penalty(penalty);
    return kendall_fks(unite(a, b), penalty, normalise);
}

}  // namespace vandrel
