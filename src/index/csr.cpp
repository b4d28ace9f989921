#include "index/csr.h"

#include <stdexcept>

namespace vandrel {

void require_valid_csr(const CsrView& csr) {
    if (csr.n_docs < 0 || csr.n_terms < 0) throw std::invalid_argument(kIndexSizesNegative);
    const auto n_docs = static_cast<std::size_t>(csr.n_docs);
    if (csr.indptr.size() != n_docs + 1) throw std::invalid_argument(kIndptrLength);
    if (csr.indices.size() != csr.values.size()) throw std::invalid_argument(kCsrLengthMismatch);

    const auto nnz = static_cast<std::int64_t>(csr.values.size());
    if (csr.indptr[0] != 0) throw std::invalid_argument(kCsrNotCanonical);
    if (csr.indptr[n_docs] != nnz) throw std::invalid_argument(kCsrNotCanonical);
    for (std::size_t k = 1; k <= n_docs; ++k) {
        if (csr.indptr[k] < csr.indptr[k - 1]) throw std::invalid_argument(kCsrNotCanonical);
    }
    // The pointer tests above keep every row slice inside [0, nnz).
    for (std::int32_t d = 0; d < csr.n_docs; ++d) {
        if (!csr.row(d).is_canonical()) throw std::invalid_argument(kCsrNotCanonical);
    }
}

InvertedIndex build_inverted_index(const CsrView& csr) {
    InvertedIndex inv;
    inv.n_docs = csr.n_docs;
    inv.n_terms = csr.n_terms;
    const auto n_terms = static_cast<std::size_t>(csr.n_terms);

    inv.term_ptr.assign(n_terms + 1, 0);
    for (const std::int32_t t : csr.indices) inv.term_ptr[static_cast<std::size_t>(t) + 1] += 1;
    for (std::size_t t = 0; t < n_terms; ++t) inv.term_ptr[t + 1] += inv.term_ptr[t];

    inv.docs.resize(csr.indices.size());
    inv.weights.resize(csr.values.size());
    std::vector<std::int64_t> cursor(inv.term_ptr.begin(), inv.term_ptr.end() - 1);
    // Visiting documents in ascending order leaves every postings list sorted.
    for (std::int32_t d = 0; d < csr.n_docs; ++d) {
        const auto end = static_cast<std::size_t>(csr.indptr[d + 1]);
        for (auto k = static_cast<std::size_t>(csr.indptr[d]); k < end; ++k) {
            const auto p = static_cast<std::size_t>(cursor[static_cast<std::size_t>(csr.indices[k])]++);
            inv.docs[p] = d;
            inv.weights[p] = csr.values[k];
        }
    }
    return inv;
}

std::vector<double> row_norms(const CsrView& csr, ReductionPolicy policy) {
    std::vector<double> norms(static_cast<std::size_t>(csr.n_docs));
    // One dispatch on the policy, then a fresh accumulator of that type per row.
    with_accumulator(policy, [&]<class Accumulator>(Accumulator) {
        for (std::int32_t d = 0; d < csr.n_docs; ++d) {
            norms[static_cast<std::size_t>(d)] = canonical_nan(l2_norm_with(Accumulator{}, csr.row(d)));
        }
    });
    return norms;
}

}  // namespace vandrel
