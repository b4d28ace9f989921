#include "ranking/margins.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <stdexcept>
#include <utility>

#include "ranking/finite.h"
#include "ranking/sort_key.h"

namespace vandrel {

void require_tolerance(double tau) {
    if (!(tau >= 0.0)) throw std::invalid_argument(kTauNegative);
}

namespace {

constexpr int kDigitBits = 11;
constexpr int kDigits = (64 + kDigitBits - 1) / kDigitBits;
constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;

std::size_t digit(double x, int d) {
    return static_cast<std::size_t>(ranking::descending_score_key(x) >> (d * kDigitBits)) & (kBuckets - 1);
}

}  // namespace

// A least-significant-digit radix sort on the keys of the sort key (sort_key.h),
// whose ascending order is descending score order with 0.0 and -0.0 equal. Each
// pass is stable, so equal values keep their input order, as a comparison sort
// that puts a value first only when it is strictly greater would leave them.
std::vector<double> sorted_scores_desc(std::span<const double> scores) {
    require_finite(scores);
    const std::size_t n = scores.size();
    std::vector<double> sorted(scores.begin(), scores.end());
    std::vector<std::array<std::size_t, kBuckets>> start(kDigits);
    for (const double x : sorted) {
        for (int d = 0; d < kDigits; ++d) ++start[d][digit(x, d)];
    }
    std::vector<double> moved;
    for (int d = 0; d < kDigits; ++d) {
        std::array<std::size_t, kBuckets>& at = start[d];
        // A digit that every value shares would leave the order as it is.
        if (std::find(at.begin(), at.end(), n) != at.end()) continue;
        std::size_t total = 0;
        for (std::size_t& s : at) total += std::exchange(s, total);
        moved.resize(n);
        for (const double x : sorted) moved[at[digit(x, d)]++] = x;
        sorted.swap(moved);
    }
    return sorted;
}

namespace {

std::int32_t effective_k(std::int32_t k, std::size_t n) {
    // k is positive here, so the smaller of the two fits in 32 bits.
    return static_cast<std::size_t>(k) < n ? k : static_cast<std::int32_t>(n);
}

}  // namespace

MarginResult boundary_margin(std::span<const double> sorted_scores, std::int32_t k) {
    if (k <= 0) throw std::invalid_argument(kKNotPositive);
    const std::span<const double> s = require_finite(sorted_scores);
    MarginResult result;
    result.k_effective = effective_k(k, s.size());
    const auto boundary = static_cast<std::size_t>(k);
    if (boundary < s.size()) {
        result.value = s[boundary - 1] - s[boundary];
        result.defined = true;
    }
    return result;
}

MarginResult min_adjacent_margin_top(std::span<const double> sorted_scores, std::int32_t k) {
    if (k <= 0) throw std::invalid_argument(kKNotPositive);
    const std::span<const double> s = require_finite(sorted_scores);
    MarginResult result;
    result.k_effective = effective_k(k, s.size());
    if (result.k_effective < 2) return result;
    double smallest = std::numeric_limits<double>::infinity();
    // The gap across the boundary, after position k_effective - 1, is not ours.
    const auto top = static_cast<std::size_t>(result.k_effective);
    for (std::size_t i = 0; i + 1 < top; ++i) {
        const double d = s[i] - s[i + 1];
        if (d < smallest) smallest = d;
    }
    result.value = smallest;
    result.defined = true;
    return result;
}

PositionRange tie_ball_interval(std::span<const double> sorted_scores, std::int32_t j, double tau) {
    if (j < 0 || static_cast<std::size_t>(j) >= sorted_scores.size()) throw std::out_of_range(kRankIndexOutOfRange);
    require_tolerance(tau);
    const std::span<const double> s = require_finite(sorted_scores);
    const double v = s[static_cast<std::size_t>(j)];

    // First position in [0, j) whose excess over v is at most tau, else j.
    std::size_t lo = 0;
    std::size_t hi = static_cast<std::size_t>(j);
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (s[mid] - v <= tau) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    const std::size_t lower = lo;

    // First position in [j, n) whose shortfall below v exceeds tau, else n.
    lo = static_cast<std::size_t>(j);
    hi = s.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (v - s[mid] > tau) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return {static_cast<std::int32_t>(lower), static_cast<std::int32_t>(lo)};
}

}  // namespace vandrel
