// Order comparison of identifier lists: the inversion count of a sequence, the
// map from identifier to its last position in a list, and the normalised Kendall
// tau distance between two orderings of the same multiset of identifiers.
//
// An identifier list is any sequence of int32 values (document numbers, say);
// every value is a valid identifier, negative ones included, and a list may
// repeat one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>

namespace vandrel {

// The standard library hashes an integer to itself, so identifiers that share a
// residue modulo the bucket count (multiples of one prime, say) pile into one
// bucket and turn every set operation quadratic. A fixed mixing function spreads
// any such pattern; no result depends on the iteration order of these sets.
struct IdentifierHash {
    std::size_t operator()(std::int32_t identifier) const noexcept {
        std::uint64_t z = static_cast<std::uint32_t>(identifier) + 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return static_cast<std::size_t>(z ^ (z >> 31));
    }
};

using IdentifierSet = std::unordered_set<std::int32_t, IdentifierHash>;

inline constexpr const char* kKendallSetsDiffer =
    "kendall_tau_distance requires two orderings of the same set, with the same multiplicities; for top-k "
    "lists that may differ in membership use kendall_fks (spec_addenda G2)";

// Identifier -> 0-based position of its last occurrence in one list.
class PositionMap {
public:
    explicit PositionMap(std::span<const std::int32_t> list);

    // The position of the identifier's last occurrence, or nothing when the list lacks it.
    std::optional<std::int32_t> find(std::int32_t identifier) const;

private:
    std::unordered_map<std::int32_t, std::int32_t, IdentifierHash> positions_;
};

// Pairs i < j with sequence[i] > sequence[j] (equal values never count), by a
// top-down merge count on a private copy: O(n log n), two arrays of n elements.
std::int64_t inversion_count(std::span<const std::int32_t> sequence);

// The fraction of pairs that the two lists order oppositely: 0.0 for equal
// orderings, 1.0 when one reverses the other, 0.0 for fewer than two elements.
// The lists must hold the same identifiers with the same multiplicities; the
// k-th occurrence of an identifier in a stands for the same item as its k-th
// occurrence in b, so a list compared with itself is always at distance 0.0.
double kendall_tau_distance(std::span<const std::int32_t> a, std::span<const std::int32_t> b);

}  // namespace vandrel
