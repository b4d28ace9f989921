#include "ranking/ties.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "ranking/finite.h"

namespace vandrel {

namespace {

// The passes shared by the public functions and the ratio. chains_of tests the
// scores on its way (every score is read there anyway); cliques_of leaves that
// to its callers.

struct FreeDeleter {
    void operator()(std::int32_t* p) const { std::free(p); }
};

std::vector<PositionRange> chains_of(std::span<const double> s, double tau) {
    const std::size_t n = s.size();
    if (n == 0) return {};
    bool finite = is_finite_score(s[0]);
    // The positions where a chain breaks. Whether a gap breaks is a coin toss
    // on real scores, so each position is written and kept only by moving the
    // count past it. The storage is raw: only the part written is ever touched.
    const std::unique_ptr<std::int32_t[], FreeDeleter> breaks(static_cast<std::int32_t*>(std::malloc(n * sizeof(std::int32_t))));
    if (breaks == nullptr) throw std::bad_alloc();
    std::size_t count = 0;
    for (std::size_t i = 1; i < n; ++i) {
        breaks[count] = static_cast<std::int32_t>(i);
        count += s[i - 1] - s[i] > tau;
        finite &= is_finite_score(s[i]);
    }
    if (!finite) throw std::invalid_argument(kScoresNotFinite);
    std::vector<PositionRange> chains(count + 1);
    std::int32_t lo = 0;
    for (std::size_t c = 0; c < count; ++c) {
        chains[c] = {lo, breaks[c]};
        lo = breaks[c];
    }
    chains[count] = {lo, static_cast<std::int32_t>(n)};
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
    return chains_of(sorted_scores, tau);
}

std::vector<PositionRange> tie_cliques(std::span<const double> sorted_scores, double tau) {
    require_tolerance(tau);
    return cliques_of(require_finite(sorted_scores), tau);
}

double chain_inflation_ratio(std::span<const double> sorted_scores, double tau) {
    require_tolerance(tau);
    const std::vector<PositionRange> chains = chains_of(sorted_scores, tau);
    const std::vector<PositionRange> cliques = cliques_of(sorted_scores, tau);
    if (chains.empty() || cliques.empty()) return kUndefined;
    return static_cast<double>(longest(chains)) / static_cast<double>(longest(cliques));
}

std::vector<std::int32_t> flatten_ranges(std::span<const PositionRange> ranges) {
    // A PositionRange is two int32 without padding: the ranges already lie in
    // memory as lo0, hi0, lo1, hi1, ...
    static_assert(sizeof(PositionRange) == 2 * sizeof(std::int32_t));
    std::vector<std::int32_t> flat(2 * ranges.size());
    if (!ranges.empty()) std::memcpy(flat.data(), ranges.data(), ranges.size_bytes());
    return flat;
}

}  // namespace vandrel
