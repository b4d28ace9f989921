// How close the scores of a ranking lie to one another, read off a score vector
// sorted in descending order (sorted_scores_desc makes one). None of these
// functions checks the order: on other input each returns what its arithmetic
// gives.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace vandrel {

// The value of every undefined result: the one quiet NaN whose payload is zero.
inline constexpr double kUndefined = std::numeric_limits<double>::quiet_NaN();
static_assert(std::bit_cast<std::uint64_t>(kUndefined) == 0x7ff8000000000000ull);

inline constexpr const char* kKNotPositive = "k must be positive";
inline constexpr const char* kRankIndexOutOfRange = "rank index out of range";
inline constexpr const char* kTauNegative = "tau must be non-negative";

// A half-open run [lo, hi) of positions in a sorted score vector.
struct PositionRange {
    std::int32_t lo = 0;
    std::int32_t hi = 0;
};

struct MarginResult {
    double value = kUndefined;  // kUndefined whenever defined is false
    bool defined = false;
    std::int32_t k_effective = 0;  // min(k, n)
};

// Throws std::invalid_argument unless tau >= 0; NaN fails, -0.0 passes.
void require_tolerance(double tau);

// A sorted copy: a value goes first only when strictly greater, so equal values
// (0.0 and -0.0 among them) keep their input order.
std::vector<double> sorted_scores_desc(std::span<const double> scores);

// s[k-1] - s[k], undefined when no score lies below the top k.
MarginResult boundary_margin(std::span<const double> sorted_scores, std::int32_t k);

// The smallest s[i] - s[i+1] among the first min(k, n) positions, undefined when
// they hold fewer than two scores.
MarginResult min_adjacent_margin_top(std::span<const double> sorted_scores, std::int32_t k);

// The positions whose score lies within tau of s[j], found by two binary
// searches; throws std::out_of_range when j is not a position.
PositionRange tie_ball_interval(std::span<const double> sorted_scores, std::int32_t j, double tau);

}  // namespace vandrel
