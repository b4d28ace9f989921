// Order comparison of identifier lists: the inversion count of a sequence, and
// the normalised Kendall tau distance between two orderings of the same
// multiset of identifiers.
//
// An identifier list is any sequence of int32 values (document numbers, say);
// every value is a valid identifier, negative ones included, and a list may
// repeat one.
#pragma once

#include <cstdint>
#include <span>

namespace vandrel {

inline constexpr const char* kKendallSetsDiffer =
    "kendall_tau_distance requires two orderings of the same set, with the same multiplicities; for top-k "
    "lists that may differ in membership use kendall_fks (spec_addenda G2)";

// Pairs i < j with sequence[i] > sequence[j] (equal values never count), by a
// bottom-up merge count on a private copy: O(n log n), two arrays of n elements.
std::int64_t inversion_count(std::span<const std::int32_t> sequence);

// The fraction of pairs that the two lists order oppositely: 0.0 for equal
// orderings, 1.0 when one reverses the other, 0.0 for fewer than two elements.
// The lists must hold the same identifiers with the same multiplicities; the
// k-th occurrence of an identifier in a stands for the same item as its k-th
// occurrence in b, so a list compared with itself is always at distance 0.0.
double kendall_tau_distance(std::span<const std::int32_t> a, std::span<const std::int32_t> b);

}  // namespace vandrel
