// The record that stands for one document while a ranking is built, and the one
// order over such records.
//
// A ranking orders documents by higher score, then by lower rank under each
// attribute of the priority in turn, then by lower identifier rank. Everything
// after the score depends only on the corpus and the priority, so the ranker
// folds it once into one tie rank per document (0 for the document that wins
// every tie). A key then packs, from the most significant bit down, the score as
// an unsigned integer whose ascending order is descending score order, the tie
// rank, and the document index; integer comparison of keys is the ranking order.
// Tie ranks are distinct, so no two keys are equal and every correct sort of
// the keys yields the same permutation.
#pragma once

#include <bit>
#include <cstdint>

namespace vandrel {
namespace ranking {

__extension__ typedef unsigned __int128 PackedKey;

struct SortKey {
    PackedKey packed = 0;
};

// An unsigned integer whose ascending order is the descending order of finite
// scores under IEEE comparison: -0.0 is taken for +0.0 first, since the two
// compare equal and must fall to the tie-breaks. (NaN gets some key; no ranking
// keeps a key built from one.)
inline std::uint64_t descending_score_key(double score) {
    constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
    std::uint64_t bits = std::bit_cast<std::uint64_t>(score);
    bits = bits == kSign ? 0 : bits;
    // Ascending order of doubles as integers: negative values have every bit
    // flipped, the others only the sign bit. Flipping all of that reverses it.
    const std::uint64_t ascending = bits ^ (static_cast<std::uint64_t>(static_cast<std::int64_t>(bits) >> 63) | kSign);
    return ~ascending;
}

inline SortKey make_key(std::uint64_t score_key, std::uint32_t tie_rank, std::uint32_t doc) {
    return {(static_cast<PackedKey>(score_key) << 64) | (static_cast<PackedKey>(tie_rank) << 32) | doc};
}

inline std::uint64_t score_key_of(SortKey key) { return static_cast<std::uint64_t>(key.packed >> 64); }
inline std::int32_t doc_of(SortKey key) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(key.packed)); }

// True when a ranks strictly before b.
inline bool key_less(const SortKey& a, const SortKey& b) { return a.packed < b.packed; }

// key_less with its arguments swapped: under it the best key is the largest,
// which is what puts the best key on top of a standard heap.
inline bool key_greater(const SortKey& a, const SortKey& b) { return b.packed < a.packed; }

}  // namespace ranking
}  // namespace vandrel
