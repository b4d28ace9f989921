#include "core/sparse.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace vandrel {

bool strictly_ascending_below(std::span<const std::int32_t> indices, std::int32_t dim) {
    // Ascending throughout, the indices lie in [0, dim) when the first is at
    // least 0 and the last below dim; each step then compares two neighbours
    // only, which the compiler does many at a time.
    const std::size_t n = indices.size();
    if (n == 0) return true;
    unsigned ok = static_cast<unsigned>(indices[0] >= 0) & static_cast<unsigned>(indices[n - 1] < dim);
    for (std::size_t i = 1; i < n; ++i) ok &= static_cast<unsigned>(indices[i] > indices[i - 1]);
    return ok != 0;
}

bool SparseVectorView::is_canonical() const {
    if (indices.size() != values.size()) return false;
    std::int64_t previous = -1;
    for (const std::int32_t t : indices) {
        if (t <= previous || t >= dim) return false;
        previous = t;
    }
    return true;
}

SparseVectorView make_sparse_vector_view(std::span<const std::int32_t> indices, std::span<const double> values,
                                         std::int32_t dim, const char* name) {
    if (indices.size() != values.size()) throw std::invalid_argument(std::string(name) + kSparseLengthMismatch);
    return SparseVectorView{indices, values, dim};
}

void require_canonical(const SparseVectorView& v, const char* name) {
    if (!v.is_canonical()) throw std::invalid_argument(std::string(name) + kSparseNotCanonical);
}

double sparse_dot(const SparseVectorView& a, const SparseVectorView& b, ReductionPolicy policy, Path path) {
    const std::size_t max_terms = std::min(a.indices.size(), b.indices.size());
    return sum_terms(policy, max_terms, [&](auto& acc) { add_dot_terms(acc, a, b); }, path);
}

double l2_norm(const SparseVectorView& v, ReductionPolicy policy, Path path) {
    return std::sqrt(sum_terms(policy, v.values.size(), [&](auto& acc) { add_squares(acc, v.values); }, path));
}

double dot(std::span<const std::int32_t> a_indices, std::span<const double> a_values,
           std::span<const std::int32_t> b_indices, std::span<const double> b_values, std::int32_t dim,
           std::int32_t policy) {
    const SparseVectorView a = make_sparse_vector_view(a_indices, a_values, dim, "a");
    const SparseVectorView b = make_sparse_vector_view(b_indices, b_values, dim, "b");
    const ReductionPolicy p = check_reduction_policy(policy);
    // A merge join over unsorted or out-of-range indices silently drops matches,
    // so such vectors are refused rather than given a wrong product.
    require_canonical(a, "a");
    require_canonical(b, "b");
    return canonical_nan(sparse_dot(a, b, p));
}

double checked_l2_norm(std::span<const std::int32_t> indices, std::span<const double> values, std::int32_t dim,
                       std::int32_t policy) {
    const SparseVectorView v = make_sparse_vector_view(indices, values, dim, "vector");
    const ReductionPolicy p = check_reduction_policy(policy);
    // Where the squares form one chain of additions, the canonical test rides
    // along for free; where they are summed side by side (pairwise's lanes,
    // the superaccumulator's tables) it is a pass of its own without a branch.
    bool canonical = true;
    const double sum = sum_terms(p, values.size(), [&](auto& acc) {
        if constexpr (requires { acc.add_each(values.size(), [](std::size_t) { return 0.0; }); }) {
            canonical = strictly_ascending_below(indices, dim);
            add_squares(acc, values);
        } else {
            std::int32_t before = -1;
            for (std::size_t i = 0; i < values.size(); ++i) {
                canonical = canonical & (indices[i] > before) & (indices[i] < dim);
                before = indices[i];
                acc.add(values[i] * values[i]);
            }
        }
    });
    if (!canonical) require_canonical(v, "vector");
    return canonical_nan(std::sqrt(sum));
}

}  // namespace vandrel
