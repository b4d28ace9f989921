#include "metrics/kendall.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace vandrel {

PositionMap::PositionMap(std::span<const std::int32_t> list) {
    positions_.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) positions_[list[i]] = static_cast<std::int32_t>(i);
}

std::optional<std::int32_t> PositionMap::find(std::int32_t identifier) const {
    const auto it = positions_.find(identifier);
    if (it == positions_.end()) return std::nullopt;
    return it->second;
}

namespace {

// Counts the inversions of w[lo, hi) and leaves that range sorted, merging
// through s[lo, hi). Taking the left element on ties keeps equal values from
// being counted.
std::int64_t count_and_merge(std::span<std::int32_t> w, std::span<std::int32_t> s, std::size_t lo, std::size_t hi) {
    if (hi - lo <= 1) return 0;
    const std::size_t mid = (lo + hi) / 2;
    std::int64_t c = count_and_merge(w, s, lo, mid) + count_and_merge(w, s, mid, hi);
    std::size_t i = lo;
    std::size_t j = mid;
    std::size_t o = lo;
    while (i < mid && j < hi) {
        if (w[i] > w[j]) {
            s[o] = w[j];
            j += 1;
            c += static_cast<std::int64_t>(mid - i);
        } else {
            s[o] = w[i];
            i += 1;
        }
        o += 1;
    }
    while (i < mid) s[o++] = w[i++];
    while (j < hi) s[o++] = w[j++];
    for (std::size_t q = lo; q < hi; ++q) w[q] = s[q];
    return c;
}

// Each element of a list as one 64-bit key: its identifier in the high half
// (offset so that unsigned key order is signed identifier order) and its
// position in the low half. Sorted, the keys list the identifiers in ascending
// order, and the occurrences of one identifier in the order of the list.
std::vector<std::uint64_t> sorted_occurrences(std::span<const std::int32_t> list) {
    std::vector<std::uint64_t> keys(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::uint64_t identifier = static_cast<std::uint32_t>(list[i]) ^ 0x80000000u;
        keys[i] = (identifier << 32) | static_cast<std::uint64_t>(i);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

std::uint64_t identifier_of(std::uint64_t key) { return key >> 32; }
std::uint32_t position_of(std::uint64_t key) { return static_cast<std::uint32_t>(key & 0xffffffffu); }

}  // namespace

std::int64_t inversion_count(std::span<const std::int32_t> sequence) {
    std::vector<std::int32_t> work(sequence.begin(), sequence.end());
    std::vector<std::int32_t> scratch(sequence.size());
    return count_and_merge(work, scratch, 0, work.size());
}

double kendall_tau_distance(std::span<const std::int32_t> a, std::span<const std::int32_t> b) {
    if (a.size() != b.size()) throw std::invalid_argument(kKendallSetsDiffer);
    const std::vector<std::uint64_t> in_a = sorted_occurrences(a);
    const std::vector<std::uint64_t> in_b = sorted_occurrences(b);
    for (std::size_t r = 0; r < in_a.size(); ++r) {
        if (identifier_of(in_a[r]) != identifier_of(in_b[r])) throw std::invalid_argument(kKendallSetsDiffer);
    }

    const std::size_t n = a.size();
    if (n < 2) return 0.0;

    // The r-th key of a and the r-th key of b are the same occurrence of the same
    // identifier, so s lists, in the order of a, the places b gives its elements.
    std::vector<std::int32_t> s(n);
    for (std::size_t r = 0; r < n; ++r) s[position_of(in_a[r])] = static_cast<std::int32_t>(position_of(in_b[r]));

    const std::int64_t discordant = inversion_count(s);
    const std::int64_t pairs = static_cast<std::int64_t>(n) * static_cast<std::int64_t>(n - 1) / 2;
    return static_cast<double>(discordant) / static_cast<double>(pairs);
}

}  // namespace vandrel
