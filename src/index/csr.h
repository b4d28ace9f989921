// The corpus matrix in compressed sparse row form, its validation, and the two
// structures derived from it at build time: the term-major inverted index and
// the row norms.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/reduction.h"
#include "core/sparse.h"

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
// indices and values of different lengths, a matrix that is not canonical
// (indptr starting at 0, ending at nnz, non-decreasing, and every row canonical).
void require_valid_csr(const CsrView& csr);

// The transpose of the matrix: the postings of term t are positions
// term_ptr[t] to term_ptr[t + 1] - 1 of docs and weights, in ascending document order.
struct InvertedIndex {
    std::vector<std::int64_t> term_ptr;
    std::vector<std::int32_t> docs;
    std::vector<double> weights;
    std::int32_t n_docs = 0;
    std::int32_t n_terms = 0;

    std::int64_t postings_count(std::int32_t term) const { return term_ptr[term + 1] - term_ptr[term]; }
};

// Counting transpose of a valid matrix: count, prefix sum, scatter.
InvertedIndex build_inverted_index(const CsrView& csr);

// The Euclidean norm of every row under the policy, its squares in stored order.
std::vector<double> row_norms(const CsrView& csr, ReductionPolicy policy);

}  // namespace vandrel
