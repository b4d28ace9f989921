#include "core/sparse.h"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

namespace {

// add_dot_terms for canonical views, four indices of each at a time. A step
// compares a block of a with a block of b, all sixteen pairs at once, adds the
// product of each match in a's order, and moves on past the block whose last
// index is the smaller (both when equal). A shared index lies in one block of
// each, and every later step's matches lie beyond this step's, so each product
// enters once and in ascending order of the index, as the merge adds it. The
// last few indices go through the merge itself, which pairs none of them with
// an index already passed. Under naive the merge also adds +0.0 where the
// indices differ, which leaves the sum as it is.
template <class Accumulator>
void add_dot_terms_by_blocks(Accumulator& acc, const SparseVectorView& a, const SparseVectorView& b) {
    std::size_t j = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    const std::int32_t* const ai = a.indices.data();
    const std::int32_t* const bi = b.indices.data();
    const std::size_t na = a.indices.size();
    const std::size_t nb = b.indices.size();
    const auto matches = [](__m128i x, __m128i y) {
        return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(x, y))));
    };
    while (na - j >= 4 && nb - i >= 4) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ai + j));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bi + i));
        // Bit k of by[r] is set when a[j + k] equals b[i + (k + r) % 4].
        const unsigned by0 = matches(va, vb);
        const unsigned by1 = matches(va, _mm_shuffle_epi32(vb, 0x39));
        const unsigned by2 = matches(va, _mm_shuffle_epi32(vb, 0x4e));
        const unsigned by3 = matches(va, _mm_shuffle_epi32(vb, 0x93));
        for (unsigned any = by0 | by1 | by2 | by3; any != 0; any &= any - 1) {
            const auto k = static_cast<unsigned>(std::countr_zero(any));
            const unsigned r = ((by1 >> k) & 1U) | (((by2 >> k) & 1U) << 1) | (((by3 >> k) & 1U) * 3U);
            acc.add(a.values[j + k] * b.values[i + ((k + r) & 3U)]);
        }
        const std::int32_t a_last = ai[j + 3];
        const std::int32_t b_last = bi[i + 3];
        j += a_last <= b_last ? 4 : 0;
        i += b_last <= a_last ? 4 : 0;
    }
#endif
    const SparseVectorView a_rest{a.indices.subspan(j), a.values.subspan(j), a.dim};
    const SparseVectorView b_rest{b.indices.subspan(i), b.values.subspan(i), b.dim};
    add_dot_terms(acc, a_rest, b_rest);
}

}  // namespace

double sparse_dot(const SparseVectorView& a, const SparseVectorView& b, ReductionPolicy policy, Path path) {
    const std::size_t max_terms = std::min(a.indices.size(), b.indices.size());
    if (path == Path::fallback) {
        return sum_terms(policy, max_terms, [&](auto& acc) { add_dot_terms(acc, a, b); }, path);
    }
    return sum_terms(policy, max_terms, [&](auto& acc) { add_dot_terms_by_blocks(acc, a, b); }, path);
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
