#include "metrics/overlap.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "metrics/fks.h"
#include "metrics/kendall.h"

namespace vandrel {

namespace {

IdentifierSet identifier_set(std::span<const std::int32_t> list) {
    IdentifierSet set;
    set.reserve(list.size());
    set.insert(list.begin(), list.end());
    return set;
}

// The members of sa that sb holds too.
IdentifierSet intersection(const IdentifierSet& sa, const IdentifierSet& sb) {
    IdentifierSet shared;
    for (const std::int32_t x : sa) {
        if (sb.contains(x)) shared.insert(x);
    }
    return shared;
}

bool sets_equal(const IdentifierSet& sa, const IdentifierSet& sb) {
    if (sa.size() != sb.size()) return false;
    return std::all_of(sa.begin(), sa.end(), [&sb](std::int32_t x) { return sb.contains(x); });
}

// |SA or SB| is |SA| + |SB| - n: the union's size without building it.
double jaccard_of_sets(const IdentifierSet& sa, const IdentifierSet& sb, std::size_t n) {
    const std::size_t union_size = sa.size() + sb.size() - n;
    if (union_size == 0) return 0.0;
    return 1.0 - (static_cast<double>(n) / static_cast<double>(union_size));
}

// The elements of list that shared holds, in order, with their repetitions.
std::vector<std::int32_t> restricted_to(std::span<const std::int32_t> list, const IdentifierSet& shared) {
    std::vector<std::int32_t> kept;
    kept.reserve(list.size());
    for (const std::int32_t x : list) {
        if (shared.contains(x)) kept.push_back(x);
    }
    return kept;
}

}  // namespace

bool top_k_disagreement(std::span<const std::int32_t> a, std::span<const std::int32_t> b) {
    return !sets_equal(identifier_set(a), identifier_set(b));
}

double jaccard_distance(std::span<const std::int32_t> a, std::span<const std::int32_t> b) {
    const IdentifierSet sa = identifier_set(a);
    const IdentifierSet sb = identifier_set(b);
    const std::size_t n = static_cast<std::size_t>(
        std::count_if(sa.begin(), sa.end(), [&sb](std::int32_t x) { return sb.contains(x); }));
    return jaccard_of_sets(sa, sb, n);
}

TopKComparison compare_top_k(std::span<const std::int32_t> a, std::span<const std::int32_t> b, std::int32_t k) {
    if (k < 0) throw std::invalid_argument(kNegativeK);
    const std::size_t limit = static_cast<std::size_t>(k);
    const std::span<const std::int32_t> top_a = a.first(std::min(a.size(), limit));
    const std::span<const std::int32_t> top_b = b.first(std::min(b.size(), limit));

    const IdentifierSet sa = identifier_set(top_a);
    const IdentifierSet sb = identifier_set(top_b);
    const IdentifierSet shared = intersection(sa, sb);

    TopKComparison r;
    r.k = k;
    r.sets_differ = !sets_equal(sa, sb);
    r.fks = kendall_fks(top_a, top_b, kFksPenalty, true);
    r.intersection_size = static_cast<std::int32_t>(shared.size());
    r.jaccard = jaccard_of_sets(sa, sb, shared.size());
    r.swapped = static_cast<std::int32_t>(std::max(sa.size(), sb.size()) - shared.size());
    if (shared.size() >= 2) {
        r.kendall_intersection = kendall_tau_distance(restricted_to(top_a, shared), restricted_to(top_b, shared));
    }
    return r;
}

}  // namespace vandrel
