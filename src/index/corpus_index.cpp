/*
 * Builds the index from the caller's CSR arrays, derives indexes of other policies over the same
 * postings, and scores queries. The public constructor assigns postings_ only after build_index
 * returns; the private one shares postings and recomputes only the norms.
 */
#include "index/corpus_index.h"

#include <stdexcept>
#include <utility>

namespace vandrel {

CorpusIndex::CorpusIndex(std::span<const std::int64_t> indptr, std::span<const std::int32_t> indices,
                         std::span<const double> values, std::int32_t n_docs, std::int32_t n_terms,
                         std::int32_t reduction) {
    auto postings = std::make_shared<Postings>();
    postings->indptr.assign(indptr.begin(), indptr.end());
    postings->n_docs = n_docs;
    postings->n_terms = n_terms;
    reduction_ = check_reduction_policy(reduction);
    // Checked on the caller's arrays, which the build then copies row by row
    // as it reads them.
    const CsrView source{postings->indptr, indices, values, n_docs, n_terms};
    require_valid_csr_shape(source);
    // BulkAllocator leaves these elements uninitialised, so build_index must write every one.
    postings->indices.resize(indices.size());
    postings->values.resize(values.size());
    build_index(source, reduction_, postings->indices, postings->values, postings->inverted, norms_);
    postings_ = std::move(postings);
}

CorpusIndex::CorpusIndex(std::shared_ptr<const Postings> postings, ReductionPolicy reduction)
    : postings_(std::move(postings)), reduction_(reduction) {
    // Only the norms are recomputed, under the new policy; scratch_ starts default-constructed.
    row_norms(postings_->csr(), reduction_, norms_);
}

CorpusIndex CorpusIndex::with_reduction(std::int32_t reduction) const {
    return CorpusIndex(postings_, check_reduction_policy(reduction));
}

std::int64_t CorpusIndex::df(std::int32_t term) const {
    // Checked before the inverted index is read, so an out-of-range term never indexes it.
    if (term < 0 || term >= n_features()) throw std::out_of_range(kTermOutOfRange);
    return inverted().postings_count(term);
}

ResultArray<double> CorpusIndex::score(std::span<const std::int32_t> q_indices, std::span<const double> q_values,
                                       std::int32_t algorithm, Path path) {
    const InvertedIndex& inverted = postings_->inverted;
    const SparseVectorView query = make_query_view(q_indices, q_values, n_features());
    const double qnorm = l2_norm(query, reduction_, path);
    // Not zeroed: the traversal writes every document's score, and writing
    // the array twice cost as much as a short query's whole walk.
    ResultArray<double> result(static_cast<std::size_t>(n_documents()));
    const ScoringAlgorithm traversal = check_scoring_algorithm(algorithm);
    // An empty or zero-norm query still reaches the traversal, which writes every score; it only
    // skips find_exponents.
    const bool scores_anything = qnorm != 0.0 && !query.indices.empty();
    if (reduction_ == ReductionPolicy::exact && path == Path::fast && scores_anything) inverted.find_exponents();
    switch (traversal) {
        case ScoringAlgorithm::taat:
            score_taat(inverted, norms_, reduction_, query, qnorm, scratch_, result, path);
            break;
        case ScoringAlgorithm::daat:
            score_daat(csr(), inverted, norms_, reduction_, query, qnorm, result, path);
            break;
    }
    return result;
}

}  // namespace vandrel
