#include "metrics/overlap.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "metrics/fks.h"
#include "metrics/kendall.h"
#include "metrics/list_union.h"

namespace vandrel {

namespace {

// Two sets are equal when they are as large as what they share.
bool sets_differ(const ListUnion& u) { return !(u.in_a == u.shared && u.in_b == u.shared); }

// |A or B| is |A| + |B| - |A and B|: the union's size without building it.
double jaccard_of(const ListUnion& u) {
    const std::size_t union_size = u.in_a + u.in_b - u.shared;
    if (union_size == 0) return 0.0;
    return 1.0 - (static_cast<double>(u.shared) / static_cast<double>(union_size));
}

// The elements of one list that both lists hold, in order, with their
// repetitions, each by its union index (index_of is the list so renamed).
std::vector<std::int32_t> shared_part(const std::vector<std::int32_t>& index_of, const ListUnion& u) {
    std::vector<std::int32_t> kept;
    kept.reserve(index_of.size());
    for (const std::int32_t at : index_of) {
        const Placement& p = u.placements[static_cast<std::size_t>(at)];
        if (p.in_a != kAbsent && p.in_b != kAbsent) kept.push_back(at);
    }
    return kept;
}

}  // namespace

bool top_k_disagreement(std::span<const std::int32_t> a, std::span<const std::int32_t> b) {
    return sets_differ(unite(a, b));
}

double jaccard_distance(std::span<const std::int32_t> a, std::span<const std::int32_t> b) {
    return jaccard_of(unite(a, b));
}

TopKComparison compare_top_k(std::span<const std::int32_t> a, std::span<const std::int32_t> b, std::int32_t k) {
    if (k < 0) throw std::invalid_argument(kNegativeK);
    const std::size_t limit = static_cast<std::size_t>(k);
    const ListUnion u = unite(a.first(std::min(a.size(), limit)), b.first(std::min(b.size(), limit)));

    TopKComparison r;
    r.k = k;
    r.sets_differ = sets_differ(u);
    r.fks = kendall_fks(u, kFksPenalty, true);
    r.intersection_size = static_cast<std::int32_t>(u.shared);
    r.jaccard = jaccard_of(u);
    r.swapped = static_cast<std::int32_t>(std::max(u.in_a, u.in_b) - u.shared);
    if (u.shared >= 2) {
        // The union indices name the identifiers one to one, so the distance
        // of the renamed lists is that of the lists themselves.
        r.kendall_intersection = kendall_tau_distance(shared_part(u.index_a, u), shared_part(u.index_b, u));
    }
    return r;
}

}  // namespace vandrel
