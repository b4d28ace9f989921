#include "ranking/ties.h"

#include <cstddef>

#include "ranking/finite.h"

namespace vandrel {

namespace {

// The unchecked passes, shared by the public functions and the ratio.

std::vector<PositionRange> chains_of(std::span<const double> s, double tau) {
    std::vector<PositionRange> chains;
    const std::size_t n = s.size();
    if (n == 0) return chains;
    std::size_t lo = 0;
    for (std::size_t i = 1; i < n; ++i) {
        if (s[i - 1] - s[i] > tau) {
            chains.push_back({static_cast<std::int32_t>(lo), static_cast<std::int32_t>(i)});
            lo = i;
        }
    }
    chains.push_back({static_cast<std::int32_t>(lo), static_cast<std::int32_t>(n)});
    return chains;
}

std::vector<PositionRange> cliques_of(std::span<const double> s, double tau) {
    std::vector<PositionRange> cliques;
    const std::size_t n = s.size();
    // last is one past the end of the last emitted run; a run from j is kept only
    // when it reaches beyond it, so runs inside an earlier one are skipped. On
    // descending input everything before reach is within tau of s[j] already,
    // so the scan resumes there and never moves back.
    std::size_t last = 0;
    std::size_t reach = 0;
    for (std::size_t j = 0; j < n; ++j) {
        std::size_t i = (reach > j ? reach : j) + 1;
        while (i < n && s[j] - s[i] <= tau) i = i + 1;
        reach = i - 1;
        if (reach + 1 > last) {
            cliques.push_back({static_cast<std::int32_t>(j), static_cast<std::int32_t>(i)});
            last = reach + 1;
        }
    }
    return cliques;
}

std::int32_t longest(const std::vector<PositionRange>& ranges) {
    std::int32_t length = 0;
    for (const PositionRange& r : ranges) {
        if (r.hi - r.lo > length) length = r.hi - r.lo;
    }
    return length;
}

}  // namespace

std::vector<PositionRange> tie_chains(std::span<const double> sorted_scores, double tau) {
    require_tolerance(tau);
    return chains_of(require_finite(sorted_scores), tau);
}

std::vector<PositionRange> tie_cliques(std::span<const double> sorted_scores, double tau) {
    require_tolerance(tau);
    return cliques_of(require_finite(sorted_scores), tau);
}

double chain_inflation_ratio(std::span<const double> sorted_scores, double tau) {
    require_tolerance(tau);
    const std::span<const double> s = require_finite(sorted_scores);
    const std::vector<PositionRange> chains = chains_of(s, tau);
    const std::vector<PositionRange> cliques = cliques_of(s, tau);
    if (chains.empty() || cliques.empty()) return kUndefined;
    return static_cast<double>(longest(chains)) / static_cast<double>(longest(cliques));
}

std::vector<std::int32_t> flatten_ranges(std::span<const PositionRange> ranges) {
    std::vector<std::int32_t> flat;
    flat.reserve(2 * ranges.size());
    for (const PositionRange& r : ranges) {
        flat.push_back(r.lo);
        flat.push_back(r.hi);
    }
    return flat;
}

}  // namespace vandrel
