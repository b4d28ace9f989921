// The Fagin-Kumar-Sivakumar generalised Kendall distance between two top-k
// lists that may rank different identifiers, with its penalty p for a pair that
// only one list ranks, and the ceiling that normalises it.
#pragma once

#include <cstdint>
#include <span>

#include "metrics/list_union.h"

namespace vandrel {

// The default penalty, and the one the top-k comparison always uses.
inline constexpr double kFksPenalty = 0.5;

inline constexpr const char* kFksPenaltyOutOfRange = "the case-4 penalty must lie in [0, 1]";

// Accepts 0 <= p <= 1; NaN fails both comparisons and is refused.
void check_fks_penalty(double penalty);

// ((k * p) * (k - 1)) + k^2, the distance of two disjoint lists of k
// identifiers; 0.0 for k <= 0. The penalty is checked first.
double fks_max(std::int32_t k, double penalty);

// The sum over all pairs of distinct identifiers of either list, in order of
// first appearance (all of a, then what b adds), of each pair's contribution,
// added one at a time. Repeated identifiers count at their last occurrence.
// Normalised by the ceiling of the longer list's length (0.0 when that is 0).
double kendall_fks(std::span<const std::int32_t> a, std::span<const std::int32_t> b, double penalty,
                   bool normalise);

// kendall_fks of the two lists that u unites; the penalty is not checked.
double kendall_fks(const ListUnion& u, double penalty, bool normalise);

}  // namespace vandrel
