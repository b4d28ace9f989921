// The record that stands for one document while a ranking is built, and the one
// order over such records. The key carries everything the comparator reads, so
// the sorts move and compare plain 32-byte values and never look back at the
// rank matrix.
#pragma once

#include <cstdint>

namespace vandrel::ranking {

// The number of attribute slots in a key, and therefore the longest priority.
inline constexpr int kMaxKeyAttrs = 4;

struct SortKey {
    // The score with its sign bit flipped, so that ascending order here is
    // descending order of score.
    double neg_score = 0.0;
    // Slot j holds the rank under the j-th attribute of the priority; unused
    // slots are 0 in every key and so never decide.
    std::int32_t attr_ranks[kMaxKeyAttrs] = {};
    // Unique per document: the last tie-break, which makes the order strict.
    std::int32_t id_rank = 0;
    // The document index, carried only to read the ranking back.
    std::int32_t doc = 0;
};

// True when a ranks strictly before b: higher score, then lower attribute ranks
// slot by slot, then lower identifier rank. The score test is an IEEE comparison,
// so 0.0 and -0.0 tie; NaN is refused before any key is built.
inline bool key_less(const SortKey& a, const SortKey& b) {
    if (a.neg_score != b.neg_score) return a.neg_score < b.neg_score;
    for (int j = 0; j < kMaxKeyAttrs; ++j) {
        if (a.attr_ranks[j] != b.attr_ranks[j]) return a.attr_ranks[j] < b.attr_ranks[j];
    }
    return a.id_rank < b.id_rank;
}

// key_less with its arguments swapped: under it the best key is the largest,
// which is what puts the best key on top of a standard heap.
inline bool key_greater(const SortKey& a, const SortKey& b) { return key_less(b, a); }

}  // namespace vandrel::ranking
