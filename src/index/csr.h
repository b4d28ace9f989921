// The corpus matrix in compressed sparse row form, its validation, and the two
// structures derived from it at build time: the term-major inverted index and
// the row norms.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/fixed_point.h"
#include "core/reduction.h"
#include "core/sparse.h"
#include "index/bulk_array.h"

namespace vandrel {

inline constexpr const char* kIndexSizesNegative = "n_docs and n_terms must be non-negative";
inline constexpr const char* kIndptrLength = "indptr must have length n_docs + 1";
inline constexpr const char* kCsrLengthMismatch = "indices and values must be the same length";
inline constexpr const char* kCsrNotCanonical =
    "the CSR matrix is not canonical: indices must be strictly ascending within each row and lie in [0, n_terms)";

// Row d holds entries indptr[d] to indptr[d + 1] - 1 of indices and values.
struct CsrView {
    std::span<const std::int64_t> indptr;
    std::span<const std::int32_t> indices;
    std::span<const double> values;
    std::int32_t n_docs = 0;
    std::int32_t n_terms = 0;

    // Only meaningful once the matrix has passed require_valid_csr.
    SparseVectorView row(std::int32_t d) const {
        const auto begin = static_cast<std::size_t>(indptr[d]);
        const auto count = static_cast<std::size_t>(indptr[d + 1] - indptr[d]);
        return SparseVectorView{indices.subspan(begin, count), values.subspan(begin, count), n_terms};
    }
};

// Fails on the first of: negative sizes, an indptr of the wrong length,
// indices and values of different lengths, an indptr that does not start at
// 0, end at nnz and never decrease. The rows' own canonical form is tested
// as build_index reads them.
void require_valid_csr_shape(const CsrView& csr);

// The transpose of the matrix: the postings of term t are positions
// term_ptr[t] to term_ptr[t + 1] - 1 of docs and weights, in ascending document order.
struct InvertedIndex {
    BulkArray<std::int64_t> term_ptr;
    BulkArray<std::int32_t> docs;
    BulkArray<double> weights;
    std::int32_t n_docs = 0;
    std::int32_t n_terms = 0;
    // Per term, once the first query under exact needs them (find_exponents):
    // the exponents of its weights, which decide before a query's walk whether
    // its sums fit 128 bits. Found then rather than at build, so that an index
    // never scored under exact, and the build's peak, do without them. A
    // cache of what the weights already say, so filling it changes nothing an
    // index answers: an inverted index shared between indexes stays shared.
    mutable std::vector<ExponentRange> exponents;

    std::int64_t postings_count(std::int32_t term) const { return term_ptr[term + 1] - term_ptr[term]; }
    void find_exponents() const;
};

// Tests every row of a matrix that passed require_valid_csr_shape (failing
// with kCsrNotCanonical), copies it into indices and values (of its nnz
// entries) as it reads it, transposes it (count, prefix sum, scatter) and
// takes the Euclidean norm of every row under the policy, its squares in
// stored order.
void build_index(const CsrView& csr, ReductionPolicy policy, std::span<std::int32_t> indices,
                 std::span<double> values, InvertedIndex& inverted, BulkArray<double>& norms);

// The norm of one row; the per-row step of build_index.
double row_norm(std::span<const double> values, ReductionPolicy policy, Path path = Path::fast);

// The norms of every row of a matrix that passed build_index, under another
// policy: the same bits build_index gives under that policy.
void row_norms(const CsrView& csr, ReductionPolicy policy, BulkArray<double>& norms);

}  // namespace vandrel
