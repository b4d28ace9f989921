// Cosine scoring of one query against every document, by two traversals that
// feed each document's products into the same accumulator in the same order:
// term-at-a-time over the inverted index, document-at-a-time over the rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/choices.h"
#include "core/fixed_point.h"
#include "core/reduction.h"
#include "core/sparse.h"
#include "index/csr.h"

namespace vandrel {

enum class ScoringAlgorithm : std::uint32_t { taat = 0, daat = 1 };

inline constexpr auto kScoringAlgorithms = std::to_array<Choice<ScoringAlgorithm>>({
    {"taat", ScoringAlgorithm::taat},
    {"daat", ScoringAlgorithm::daat},
});
static_assert(numbered_in_order(kScoringAlgorithms));

inline constexpr const char* kQueryNotCanonical =
    "the query is not canonical: indices must be strictly ascending and lie in [0, n_features)";
inline constexpr const char* kScoringAlgorithmOutOfRange = "scoring algorithm out of range";

// Throws std::invalid_argument unless the value names an algorithm.
ScoringAlgorithm check_scoring_algorithm(std::int32_t value);

// The query as a view over n_terms. Fails on different lengths
// ("query indices and values must be the same length"), then on a query that
// is not canonical.
SparseVectorView make_query_view(std::span<const std::int32_t> q_indices, std::span<const double> q_values,
                                 std::int32_t n_terms);

// The index's working memory for term-at-a-time scoring, kept between calls so
// that a call clears only what the previous one wrote.
//
// Invariant between calls, failed calls included: slot[d] is kNoSlot and
// wide[d] is 0 for every document d not among the first `listed` entries of
// touched. Only the arrays the last call's kind of sum needed are sized
// (Layout); the others are empty.
struct ScoreAccumulator {
    static constexpr std::int32_t kNoSlot = -1;

    // What a call keeps per document: nothing under naive, whose sums are
    // the result array itself; its position in the call's dense array of
    // accumulators (the other policies), or its sum as a 128-bit integer
    // (exact, when the query's products allow one).
    enum class Layout { sums, slots, wide };

    std::vector<std::int32_t> slot;
    std::vector<int128> wide;
    // The documents reached, in the order first reached, are its first
    // `listed` entries; the rest is room, so that the walk appends without an
    // allocation per posting.
    std::vector<std::int32_t> touched;
    std::size_t listed = 0;
    // One bit per document, all clear between calls: order_reached() sorts
    // touched through it, and naive's listed pass marks the documents it scored.
    std::vector<std::uint64_t> seen;

    // Clears the entries of the listed documents, then the list.
    void reset();
    // Fresh zeros for n documents in the layout; all or nothing.
    void resize(std::size_t n, Layout layout);
    // reset() when already sized so, resize() otherwise.
    void prepare(std::size_t n, Layout layout);
    // Room in touched for at least n more documents.
    void make_room(std::size_t n);
    // Lists each reached document once, in ascending order, so that the
    // passes over them (the scores, the next call's reset) read and write
    // memory in order rather than at random.
    void order_reached();
    std::span<const std::int32_t> reached() const { return {touched.data(), listed}; }
};

// Both traversals write every one of result's n_docs entries, whatever they
// held on entry: the score of each document they compute, 0.0 for the others.
// Path::fallback
// takes every sum by the plain code: the merge join per document for
// document-at-a-time, the partials under exact, and for term-at-a-time the
// list of reached documents however many the query reaches.
void score_daat(const CsrView& csr, const InvertedIndex& inverted, std::span<const double> norms,
                ReductionPolicy policy, const SparseVectorView& query, double qnorm, std::span<double> result,
                Path path = Path::fast);
void score_taat(const InvertedIndex& inverted, std::span<const double> norms, ReductionPolicy policy,
                const SparseVectorView& query, double qnorm, ScoreAccumulator& scratch, std::span<double> result,
                Path path = Path::fast);

}  // namespace vandrel
