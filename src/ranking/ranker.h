// A corpus's tie-break data under one operator's priority, and the rankings
// built from it. Every selection strategy orders the same keys under the same
// strict total order (sort_key.h), so they differ in cost only, never in the result.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/choices.h"
#include "ranking/sort_key.h"

namespace vandrel {

enum class SelectionStrategy : std::uint32_t {
    full_sort = 0,
    stable_sort = 1,
    partial_sort = 2,
    nth_element = 3,
    bounded_heap = 4,
};

inline constexpr auto kSelectionStrategies = std::to_array<Choice<SelectionStrategy>>({
    {"full_sort", SelectionStrategy::full_sort},
    {"stable_sort", SelectionStrategy::stable_sort},
    {"partial_sort", SelectionStrategy::partial_sort},
    {"nth_element", SelectionStrategy::nth_element},
    {"bounded_heap", SelectionStrategy::bounded_heap},
});
static_assert(numbered_in_order(kSelectionStrategies));

// The longest priority a ranker accepts.
inline constexpr int kMaxKeyAttrs = 4;

inline constexpr const char* kEmptyCorpus = "cannot rank an empty corpus";
inline constexpr const char* kCorpusTooLarge = "the corpus has more documents than a 32-bit index can address";
inline constexpr const char* kRankMatrixShape = "the rank matrix is not n_attrs * n_docs";
inline constexpr const char* kRankMatrixSize = "the rank matrix does not match n_docs";
inline constexpr const char* kPriorityTooLong = "more attributes than the sort key can carry";
inline constexpr const char* kIdRanksNotBijection =
    "identifier ranks must be a bijection onto 0..n_docs-1; without that the sort key is not injective and the "
    "ranking is not uniquely determined";
inline constexpr const char* kPriorityUnknownAttr = "priority names an attribute that does not exist";
inline constexpr const char* kScoreCountMismatch = "score count does not match the ranker's document count";
inline constexpr const char* kNegativeM = "m must be non-negative";
inline constexpr const char* kMTooLarge = "m exceeds the number of ranked documents";
inline constexpr const char* kSelectionOutOfRange = "selection strategy out of range";

// Throws std::invalid_argument unless the value names a strategy.
SelectionStrategy check_selection(std::int32_t value);

class Ranker {
public:
    // ranks is attribute-major: element a * n_docs + d is document d's rank under
    // attribute a. Validates, then folds the ranks under the priority and the
    // identifier ranks into one tie rank per document; throws std::invalid_argument.
    Ranker(std::span<const std::int32_t> ranks, std::span<const std::int32_t> id_ranks,
           std::span<const std::int32_t> priority, std::int32_t n_attrs);

    std::int32_t n_documents() const { return n_docs_; }

    // Every document index, best first.
    std::vector<std::int32_t> rank(std::span<const double> scores, std::int32_t selection);
    // The first m entries of rank(scores).
    std::vector<std::int32_t> top_k(std::span<const double> scores, std::int32_t m, std::int32_t selection);

private:
    std::span<ranking::SortKey> gather(std::span<const double> scores, std::size_t m);
    std::vector<std::int32_t> read_back(std::size_t count) const;

    std::int32_t n_docs_ = 0;
    // Document d's place when the documents are ordered by their attribute ranks
    // in priority order, then by identifier rank.
    std::vector<std::uint32_t> tie_ranks_;
    // Scratch of every ranking call: rewritten before it is read, and kept so
    // that repeated rankings of one corpus do not reallocate it.
    std::vector<ranking::SortKey> keys_;
};

}  // namespace vandrel
