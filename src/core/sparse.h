// The sparse vector: parallel term identifiers and values seen through a view
// that owns nothing, with the merge-join dot product and the Euclidean norm.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <type_traits>

#include "core/reduction.h"

namespace vandrel {

// Appended to the vector's name ("a", "b", "vector") to form the message.
inline constexpr const char* kSparseLengthMismatch = " indices and values must be the same length";
inline constexpr const char* kSparseNotCanonical = " is not canonical: indices must be strictly ascending and lie in [0, dim)";

struct SparseVectorView {
    std::span<const std::int32_t> indices;
    std::span<const double> values;
    std::int32_t dim = 0;

    // Equal counts, every index in [0, dim), strictly ascending.
    bool is_canonical() const;
};

// Every index greater than the one before it (the first at least 0) and below dim;
// the index half of is_canonical(), without a branch per index.
bool strictly_ascending_below(std::span<const std::int32_t> indices, std::int32_t dim);

// Fails with "<name> indices and values must be the same length"; tests nothing else.
SparseVectorView make_sparse_vector_view(std::span<const std::int32_t> indices, std::span<const double> values,
                                         std::int32_t dim, const char* name);

// Fails with "<name> is not canonical: ..." unless the view passes is_canonical().
void require_canonical(const SparseVectorView& v, const char* name);

// One term per index that both vectors hold, entering acc in the order the walk
// meets them (ascending for canonical views). Inline so the index can feed its
// own accumulators through the same loop.
template <class Accumulator>
void add_dot_terms(Accumulator& acc, const SparseVectorView& a, const SparseVectorView& b) {
    std::size_t j = 0;
    std::size_t i = 0;
    const std::size_t na = a.indices.size();
    const std::size_t nb = b.indices.size();
    while (j < na && i < nb) {
        const std::int32_t ta = a.indices[j];
        const std::int32_t tb = b.indices[i];
        if constexpr (std::is_same_v<Accumulator, NaiveAccumulator>) {
            // A naive sum starts at +0.0 and so is never -0.0: adding +0.0
            // leaves it as it is, inf and NaN included. So every step adds
            // either its product or +0.0, and no branch waits on the match;
            // a product formed where the indices differ is thrown away.
            const double product = a.values[j] * b.values[i];
            acc.add(ta == tb ? product : 0.0);
        } else if (ta == tb) {
            acc.add(a.values[j] * b.values[i]);
        }
        j += ta <= tb ? 1 : 0;
        i += tb <= ta ? 1 : 0;
    }
}

template <class Accumulator>
double sparse_dot_with(Accumulator acc, const SparseVectorView& a, const SparseVectorView& b) {
    add_dot_terms(acc, a, b);
    return acc.result();
}

// The squares of the values in stored order.
template <class Accumulator>
void add_squares(Accumulator& acc, std::span<const double> values) {
    add_each(acc, values.size(), [values](std::size_t i) { return values[i] * values[i]; },
             reading_ahead(values.data()));
}

// The kernels, on views their caller has checked: sparse_dot's fast path
// takes both as canonical.
double sparse_dot(const SparseVectorView& a, const SparseVectorView& b, ReductionPolicy policy,
                  Path path = Path::fast);
double l2_norm(const SparseVectorView& v, ReductionPolicy policy, Path path = Path::fast);

// The Python-facing routines: they check their arguments, then return the
// kernel's result with its NaN made canonical. dot checks in order the lengths
// of a, the lengths of b, the policy, then the canonical form of a and of b.
double dot(std::span<const std::int32_t> a_indices, std::span<const double> a_values,
           std::span<const std::int32_t> b_indices, std::span<const double> b_values, std::int32_t dim,
           std::int32_t policy);
// Checks the lengths, the policy, then the canonical form; it sums the squares
// as l2_norm does, testing the form alongside, and refuses a vector that fails.
double checked_l2_norm(std::span<const std::int32_t> indices, std::span<const double> values, std::int32_t dim,
                       std::int32_t policy);

}  // namespace vandrel
