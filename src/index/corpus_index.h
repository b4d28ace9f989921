// The fitted corpus: the CSR matrix copied from the caller, validated, with its
// inverted index and row norms derived once at construction, plus the scratch
// that term-at-a-time scoring reuses between calls.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/reduction.h"
#include "index/csr.h"
#include "index/scoring.h"

namespace vandrel {

inline constexpr const char* kTermOutOfRange = "term identifier out of range";

// What every policy reads the same: the matrix and its transpose. Never
// changed once built, so indexes of several policies hold one between them
// (CorpusIndex::with_reduction) instead of a copy each.
struct Postings {
    BulkArray<std::int64_t> indptr;
    BulkArray<std::int32_t> indices;
    BulkArray<double> values;
    std::int32_t n_docs = 0;
    std::int32_t n_terms = 0;
    InvertedIndex inverted;

    CsrView csr() const { return CsrView{indptr, indices, values, n_docs, n_terms}; }
};

class CorpusIndex {
public:
    // Copies indptr, then checks the policy before anything else, then the
    // matrix's shape (require_valid_csr_shape); then tests its rows while it
    // copies them and builds the inverted index and the norms (build_index).
    CorpusIndex(std::span<const std::int64_t> indptr, std::span<const std::int32_t> indices,
                std::span<const double> values, std::int32_t n_docs, std::int32_t n_terms, std::int32_t reduction);

    // An index of another policy over the same postings: it takes the row
    // norms under its own policy, exactly as the constructor would, and starts
    // with scratch of its own. Checks the policy first.
    CorpusIndex with_reduction(std::int32_t reduction) const;

    std::int32_t n_documents() const { return postings_->n_docs; }
    std::int32_t n_features() const { return postings_->n_terms; }
    std::int64_t nnz() const { return static_cast<std::int64_t>(postings_->values.size()); }
    std::int32_t reduction() const { return static_cast<std::int32_t>(reduction_); }
    // A copy, so that the caller cannot change the index through it.
    std::vector<double> norms() const { return {norms_.begin(), norms_.end()}; }

    // Documents that store the term, stored zeros included; out_of_range outside [0, n_terms).
    std::int64_t df(std::int32_t term) const;

    // One cosine score per document. Checks, in order: the query's lengths, its
    // canonical form, then (after its norm) the algorithm. Term-at-a-time
    // scoring reuses the scratch, which is why this is not const.
    // Path::fallback takes every sum by the plain code, for comparison.
    ResultArray<double> score(std::span<const std::int32_t> q_indices, std::span<const double> q_values,
                              std::int32_t algorithm, Path path = Path::fast);

    CsrView csr() const { return postings_->csr(); }
    const InvertedIndex& inverted() const { return postings_->inverted; }

private:
    CorpusIndex(std::shared_ptr<const Postings> postings, ReductionPolicy reduction);

    std::shared_ptr<const Postings> postings_;
    ReductionPolicy reduction_ = ReductionPolicy::naive;
    BulkArray<double> norms_;
    ScoreAccumulator scratch_;
};

}  // namespace vandrel
