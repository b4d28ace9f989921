#include "index/scoring.h"

#include <algorithm>
#include <stdexcept>

#include "index/bounded_pairwise.h"

namespace vandrel {

ScoringAlgorithm check_scoring_algorithm(std::int32_t value) {
    if (static_cast<std::uint32_t>(value) > 1u) throw std::invalid_argument(kScoringAlgorithmOutOfRange);
    return static_cast<ScoringAlgorithm>(value);
}

SparseVectorView make_query_view(std::span<const std::int32_t> q_indices, std::span<const double> q_values,
                                 std::int32_t n_terms) {
    const SparseVectorView query = make_sparse_vector_view(q_indices, q_values, n_terms, "query");
    if (!query.is_canonical()) throw std::invalid_argument(kQueryNotCanonical);
    return query;
}

void ScoreAccumulator::reset() {
    const bool with_slots = !slot.empty();
    for (const std::int32_t d : touched) {
        acc[static_cast<std::size_t>(d)] = 0.0;
        if (with_slots) slot[static_cast<std::size_t>(d)] = kNoSlot;
    }
    touched.clear();
}

void ScoreAccumulator::resize(std::size_t n, bool with_slots) {
    // Built aside and swapped in, so a failed allocation leaves the old state whole.
    std::vector<double> fresh_acc(n, 0.0);
    std::vector<std::int32_t> fresh_slot(with_slots ? n : 0, kNoSlot);
    std::vector<std::int32_t> fresh_touched;
    fresh_touched.reserve(n / 8 + 16);
    acc.swap(fresh_acc);
    slot.swap(fresh_slot);
    touched.swap(fresh_touched);
}

void ScoreAccumulator::prepare(std::size_t n, bool with_slots) {
    if (acc.size() == n && slot.size() == (with_slots ? n : 0)) {
        reset();
    } else {
        resize(n, with_slots);
    }
}

void score_daat(const CsrView& csr, std::span<const double> norms, ReductionPolicy policy,
                const SparseVectorView& query, double qnorm, std::span<double> result) {
    if (qnorm == 0.0 || query.indices.empty()) return;
    with_accumulator(policy, [&]<class Accumulator>(Accumulator) {
        for (std::int32_t d = 0; d < csr.n_docs; ++d) {
            const auto i = static_cast<std::size_t>(d);
            if (norms[i] == 0.0) {
                result[i] = 0.0;
            } else {
                result[i] = canonical_nan(sparse_dot_with(Accumulator{}, query, csr.row(d)) / (norms[i] * qnorm));
            }
        }
    });
}

namespace {

// The postings a query walks, capped at the number of documents: an upper
// bound on the documents it reaches.
std::size_t reach_bound(const InvertedIndex& inverted, const SparseVectorView& query) {
    std::int64_t postings = 0;
    for (const std::int32_t t : query.indices) postings += inverted.postings_count(t);
    return static_cast<std::size_t>(std::min<std::int64_t>(postings, inverted.n_docs));
}

// A document is listed in touched before its entry changes, so a failure while
// touched grows leaves the invariant intact. An entry that comes back to
// exactly 0.0 is listed again when the next term arrives; the final pass then
// writes the same score twice.
void accumulate_naive(const InvertedIndex& inverted, const SparseVectorView& query, ScoreAccumulator& scratch) {
    std::vector<double>& acc = scratch.acc;
    for (std::size_t k = 0; k < query.indices.size(); ++k) {
        const auto t = static_cast<std::size_t>(query.indices[k]);
        const double q = query.values[k];
        const auto end = static_cast<std::size_t>(inverted.term_ptr[t + 1]);
        for (auto p = static_cast<std::size_t>(inverted.term_ptr[t]); p < end; ++p) {
            const std::int32_t d = inverted.docs[p];
            const auto i = static_cast<std::size_t>(d);
            if (acc[i] == 0.0) scratch.touched.push_back(d);
            acc[i] = inverted.weights[p] * q + acc[i];
        }
    }
}

// One accumulator per reached document, kept densely in the order the
// documents are first reached, so the walk's memory grows with the documents
// the query reaches rather than with the corpus. scratch.slot maps a document
// to its accumulator; touched doubles as the inverse map.
template <class Accumulator>
void accumulate_per_document(const InvertedIndex& inverted, const SparseVectorView& query,
                             ScoreAccumulator& scratch, std::size_t reach) {
    std::vector<Accumulator> lanes;
    lanes.reserve(reach);  // with touched reserved as well, the walk never reallocates
    std::vector<std::int32_t>& slot = scratch.slot;
    std::vector<std::int32_t>& touched = scratch.touched;
    for (std::size_t k = 0; k < query.indices.size(); ++k) {
        const auto t = static_cast<std::size_t>(query.indices[k]);
        const double q = query.values[k];
        const auto end = static_cast<std::size_t>(inverted.term_ptr[t + 1]);
        for (auto p = static_cast<std::size_t>(inverted.term_ptr[t]); p < end; ++p) {
            const std::int32_t d = inverted.docs[p];
            std::int32_t s = slot[static_cast<std::size_t>(d)];
            if (s == ScoreAccumulator::kNoSlot) {
                s = static_cast<std::int32_t>(touched.size());
                touched.push_back(d);
                slot[static_cast<std::size_t>(d)] = s;
                lanes.emplace_back();
            }
            lanes[static_cast<std::size_t>(s)].add(q * inverted.weights[p]);
        }
    }
    for (std::size_t s = 0; s < touched.size(); ++s) {
        scratch.acc[static_cast<std::size_t>(touched[s])] = lanes[s].result();
    }
}

}  // namespace

void score_taat(const InvertedIndex& inverted, std::span<const double> norms, ReductionPolicy policy,
                const SparseVectorView& query, double qnorm, ScoreAccumulator& scratch, std::span<double> result) {
    if (query.indices.empty() || qnorm == 0.0) return;

    const bool per_document = policy != ReductionPolicy::naive;
    scratch.prepare(static_cast<std::size_t>(inverted.n_docs), per_document);
    const std::size_t reach = reach_bound(inverted, query);
    scratch.touched.reserve(reach);

    switch (policy) {
        case ReductionPolicy::naive:
            accumulate_naive(inverted, query, scratch);
            break;
        case ReductionPolicy::neumaier:
            accumulate_per_document<NeumaierAccumulator>(inverted, query, scratch, reach);
            break;
        case ReductionPolicy::pairwise:
            // A document takes at most one term per query entry.
            with_bounded_pairwise(query.indices.size(), [&]<class Accumulator>(Accumulator) {
                accumulate_per_document<Accumulator>(inverted, query, scratch, reach);
            });
            break;
        case ReductionPolicy::exact:
            accumulate_per_document<ExactAccumulator>(inverted, query, scratch, reach);
            break;
    }

    for (const std::int32_t d : scratch.touched) {
        const auto i = static_cast<std::size_t>(d);
        result[i] = norms[i] == 0.0 ? 0.0 : canonical_nan(scratch.acc[i] / (norms[i] * qnorm));
    }
}

}  // namespace vandrel
