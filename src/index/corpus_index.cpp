#include "index/corpus_index.h"

#include <stdexcept>

namespace vandrel {

CorpusIndex::CorpusIndex(std::span<const std::int64_t> indptr, std::span<const std::int32_t> indices,
                         std::span<const double> values, std::int32_t n_docs, std::int32_t n_terms,
                         std::int32_t reduction)
    : indptr_(indptr.begin(), indptr.end()),
      indices_(indices.begin(), indices.end()),
      values_(values.begin(), values.end()),
      n_docs_(n_docs),
      n_terms_(n_terms) {
    reduction_ = check_reduction_policy(reduction);
    const CsrView matrix = csr();
    require_valid_csr_shape(matrix);
    build_index(matrix, reduction_, inverted_, norms_);
}

std::int64_t CorpusIndex::df(std::int32_t term) const {
    if (term < 0 || term >= n_terms_) throw std::out_of_range(kTermOutOfRange);
    return inverted_.postings_count(term);
}

std::vector<double> CorpusIndex::score(std::span<const std::int32_t> q_indices, std::span<const double> q_values,
                                       std::int32_t algorithm, Path path) {
    const SparseVectorView query = make_query_view(q_indices, q_values, n_terms_);
    const double qnorm = l2_norm(query, reduction_, path);
    std::vector<double> result(static_cast<std::size_t>(n_docs_), 0.0);
    const ScoringAlgorithm traversal = check_scoring_algorithm(algorithm);
    const bool scores_anything = qnorm != 0.0 && !query.indices.empty();
    if (reduction_ == ReductionPolicy::exact && path == Path::fast && scores_anything) inverted_.find_exponents();
    switch (traversal) {
        case ScoringAlgorithm::taat:
            score_taat(inverted_, norms_, reduction_, query, qnorm, scratch_, result, path);
            break;
        case ScoringAlgorithm::daat:
            score_daat(csr(), inverted_, norms_, reduction_, query, qnorm, result, path);
            break;
    }
    return result;
}

}  // namespace vandrel
