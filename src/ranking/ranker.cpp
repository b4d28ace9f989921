#include "ranking/ranker.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <stdexcept>

#include "ranking/finite.h"

namespace vandrel {

using ranking::kMaxKeyAttrs;
using ranking::SortKey;

namespace {

// The comparators as function objects rather than function pointers, so that
// each sort is instantiated with the comparison inlined.
constexpr auto by_key = [](const SortKey& a, const SortKey& b) { return ranking::key_less(a, b); };
constexpr auto by_key_reversed = [](const SortKey& a, const SortKey& b) { return ranking::key_greater(a, b); };

}  // namespace

SelectionStrategy check_selection(std::int32_t value) {
    if (static_cast<std::uint32_t>(value) > 4u) throw std::invalid_argument(kSelectionOutOfRange);
    return static_cast<SelectionStrategy>(value);
}

Ranker::Ranker(std::span<const std::int32_t> ranks, std::span<const std::int32_t> id_ranks,
               std::span<const std::int32_t> priority, std::int32_t n_attrs) {
    if (id_ranks.empty()) throw std::invalid_argument(kEmptyCorpus);
    if (id_ranks.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::invalid_argument(kCorpusTooLarge);
    }
    const auto n_docs = static_cast<std::int32_t>(id_ranks.size());
    if (n_attrs < 0) throw std::invalid_argument(kRankMatrixShape);
    // With no attributes the matrix is never read (no priority entry can name
    // one), so its length is not held against anything.
    if (n_attrs > 0) {
        if (ranks.size() % static_cast<std::size_t>(n_attrs) != 0) throw std::invalid_argument(kRankMatrixShape);
        const std::uint64_t expected = static_cast<std::uint64_t>(n_attrs) * static_cast<std::uint64_t>(n_docs);
        if (static_cast<std::uint64_t>(ranks.size()) != expected) throw std::invalid_argument(kRankMatrixSize);
    }
    if (priority.size() > static_cast<std::size_t>(kMaxKeyAttrs)) throw std::invalid_argument(kPriorityTooLong);

    ranks_.assign(ranks.begin(), ranks.end());
    id_ranks_.assign(id_ranks.begin(), id_ranks.end());
    n_docs_ = n_docs;
    n_attrs_ = n_attrs;
    priority_.assign(priority.begin(), priority.end());

    // Distinct identifier ranks make key_less a strict total order, which is
    // what lets every strategy agree on one permutation.
    std::vector<std::uint8_t> seen(static_cast<std::size_t>(n_docs_), 0);
    for (const std::int32_t id : id_ranks_) {
        if (id < 0 || id >= n_docs_ || seen[static_cast<std::size_t>(id)] != 0) {
            throw std::invalid_argument(kIdRanksNotBijection);
        }
        seen[static_cast<std::size_t>(id)] = 1;
    }
    for (const std::int32_t attr : priority_) {
        if (attr < 0 || attr >= n_attrs_) throw std::invalid_argument(kPriorityUnknownAttr);
    }
}

void Ranker::fill_keys(std::span<const double> scores) {
    const auto n = static_cast<std::size_t>(n_docs_);
    keys_.resize(n);
    // The matrix row of each priority slot, found once instead of per document.
    const std::int32_t* rows[kMaxKeyAttrs] = {};
    const std::size_t n_slots = priority_.size();
    for (std::size_t j = 0; j < n_slots; ++j) {
        rows[j] = ranks_.data() + static_cast<std::size_t>(priority_[j]) * n;
    }
    for (std::size_t d = 0; d < n; ++d) {
        SortKey& key = keys_[d];
        key.neg_score = -scores[d];  // negation is exact: it flips the sign bit only
        for (int j = 0; j < kMaxKeyAttrs; ++j) key.attr_ranks[j] = 0;
        for (std::size_t j = 0; j < n_slots; ++j) key.attr_ranks[j] = rows[j][d];
        key.id_rank = id_ranks_[d];
        key.doc = static_cast<std::int32_t>(d);
    }
}

void Ranker::rebuild_keys(std::span<const double> scores) {
    if (scores.size() != static_cast<std::size_t>(n_docs_)) throw std::invalid_argument(kScoreCountMismatch);
    fill_keys(require_finite(scores));
}

std::vector<std::int32_t> Ranker::read_back(std::size_t count) const {
    std::vector<std::int32_t> docs(count);
    for (std::size_t i = 0; i < count; ++i) docs[i] = keys_[i].doc;
    return docs;
}

std::vector<std::int32_t> Ranker::rank(std::span<const double> scores, std::int32_t selection) {
    rebuild_keys(scores);
    const SelectionStrategy strategy = check_selection(selection);
    const auto first = keys_.begin();
    const auto last = keys_.end();
    switch (strategy) {
        case SelectionStrategy::stable_sort:
            // Falls back to merging in place when no temporary buffer can be had.
            std::stable_sort(first, last, by_key);
            break;
        case SelectionStrategy::bounded_heap:
            // Under the reversed order the best key tops the heap and sort_heap leaves
            // the keys worst first.
            std::make_heap(first, last, by_key_reversed);
            std::sort_heap(first, last, by_key_reversed);
            std::reverse(first, last);
            break;
        case SelectionStrategy::full_sort:
        case SelectionStrategy::partial_sort:
        case SelectionStrategy::nth_element:
            std::sort(first, last, by_key);
            break;
    }
    return read_back(keys_.size());
}

std::vector<std::int32_t> Ranker::top_k(std::span<const double> scores, std::int32_t m, std::int32_t selection) {
    rebuild_keys(scores);
    if (m < 0) throw std::invalid_argument(kNegativeM);
    if (m > n_docs_) throw std::invalid_argument(kMTooLarge);
    const SelectionStrategy strategy = check_selection(selection);
    const auto first = keys_.begin();
    const auto middle = first + m;
    const auto last = keys_.end();
    switch (strategy) {
        case SelectionStrategy::partial_sort:
            std::partial_sort(first, middle, last, by_key);
            break;
        case SelectionStrategy::nth_element:
            if (middle != last) std::nth_element(first, middle, last, by_key);
            std::sort(first, middle, by_key);
            break;
        case SelectionStrategy::full_sort:
        case SelectionStrategy::stable_sort:
        case SelectionStrategy::bounded_heap:
            std::sort(first, last, by_key);
            break;
    }
    return read_back(static_cast<std::size_t>(m));
}

}  // namespace vandrel
