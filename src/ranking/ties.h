// Two readings of "tied within tau" over a descending score vector. Chains are
// transitive: neighbours within tau link, however far the ends of a chain drift
// apart. Cliques are not: every member lies within tau of every other. Order is
// expected, not checked.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ranking/margins.h"

namespace vandrel {

// The consecutive runs that break wherever a neighbour gap exceeds tau; they
// partition the positions. Throws std::invalid_argument for a bad tau (first)
// or a non-finite score.
std::vector<PositionRange> tie_chains(std::span<const double> sorted_scores, double tau);

// The maximal runs whose first score minus last score is at most tau, in
// increasing order of both ends; they may overlap and cover every position.
// Same failures as tie_chains.
std::vector<PositionRange> tie_cliques(std::span<const double> sorted_scores, double tau);

// Longest chain over longest clique; kUndefined for an empty vector. Same
// failures as tie_chains.
double chain_inflation_ratio(std::span<const double> sorted_scores, double tau);

// lo0, hi0, lo1, hi1, ...: the form in which groups leave the module.
std::vector<std::int32_t> flatten_ranges(std::span<const PositionRange> ranges);

}  // namespace vandrel
