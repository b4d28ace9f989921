#include "metrics/kendall.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "metrics/list_union.h"

namespace vandrel {

namespace {

// The inversions between two sorted runs, merging them into o: every key taken
// from the right run is smaller than each key still left in the left run. The
// left key goes first on a tie, so equal values never count. The run whose last
// key goes out first runs out first, so the loop tests only that run's end;
// choices are made without branches, which on shuffled input mispredict half
// the time.
std::int64_t merge_counting(const std::int32_t* i, const std::int32_t* i_end, const std::int32_t* j,
                            const std::int32_t* j_end, std::int32_t* o) {
    std::int64_t count = 0;
    const auto step = [&] {
        const std::int32_t x = *i;
        const std::int32_t y = *j;
        const bool take_j = y < x;
        *o++ = take_j ? y : x;
        count += (i_end - i) & -static_cast<std::int64_t>(take_j);
        j += take_j;
        i += !take_j;
    };
    if (i != i_end && j != j_end) {
        if (!(j_end[-1] < i_end[-1])) {
            while (i != i_end) step();
        } else {
            while (j != j_end) step();
        }
    }
    o = std::copy(i, i_end, o);
    std::copy(j, j_end, o);
    return count;
}

// Sorts four values and returns their inversions. Equal values are alike, so
// the order of the exchanges does not matter.
std::int64_t sort4_counting(std::int32_t* v) {
    std::int64_t count = 0;
    for (int p = 0; p < 4; ++p) {
        for (int q = p + 1; q < 4; ++q) count += v[q] < v[p];
    }
    const auto exchange = [v](int p, int q) {
        const std::int32_t lo = std::min(v[p], v[q]);
        v[q] = std::max(v[p], v[q]);
        v[p] = lo;
    };
    exchange(0, 1);
    exchange(2, 3);
    exchange(0, 2);
    exchange(1, 3);
    exchange(1, 2);
    return count;
}

// Merges runs of width `from`, then twice as wide, ... through buffer until
// a[0, n) is one sorted run; returns the inversions between the runs merged.
std::int64_t merge_passes_counting(std::int32_t* a, std::int32_t* buffer, std::size_t n, std::size_t from) {
    std::int64_t count = 0;
    std::int32_t* src = a;
    std::int32_t* dst = buffer;
    for (std::size_t w = from; w < n; w *= 2) {
        for (std::size_t lo = 0; lo < n; lo += 2 * w) {
            const std::size_t mid = std::min(n, lo + w);
            const std::size_t hi = std::min(n, lo + 2 * w);
            count += merge_counting(src + lo, src + mid, src + mid, src + hi, dst + lo);
        }
        std::swap(src, dst);
    }
    if (src != a) std::copy(src, src + n, a);
    return count;
}

// Stretches that, with their share of the buffer, stay in the second-level
// cache while they are sorted; only the last passes go to memory.
constexpr std::size_t kCachedStretch = 32768;

// Sorts w through scratch (both of one length) and returns the inversions of w:
// the sum of the inversions inside the runs of four and between every pair of
// runs merged, which counts each inverted pair exactly once.
std::int64_t sort_counting(std::span<std::int32_t> w, std::span<std::int32_t> scratch) {
    const std::size_t n = w.size();
    std::int64_t count = 0;
    for (std::size_t start = 0; start < n; start += kCachedStretch) {
        const std::size_t length = std::min(kCachedStretch, n - start);
        std::int32_t* a = w.data() + start;
        std::size_t r = 0;
        for (; r + 4 <= length; r += 4) count += sort4_counting(a + r);
        count += merge_passes_counting(a + r, scratch.data() + start + r, length - r, 1);
        count += merge_passes_counting(a, scratch.data() + start, length, 4);
    }
    return count + merge_passes_counting(w.data(), scratch.data(), n, kCachedStretch);
}

// Pairs the k-th occurrence of each value in a with its k-th occurrence in b
// and returns, in the order of a, the positions in b so paired. Values are
// given as offsets in [0, range) by offset_of (anything else is foreign to b).
// Throws when the lists are not the same multiset.
template <class OffsetOf>
std::vector<std::int32_t> paired_positions(std::span<const std::int32_t> a, std::span<const std::int32_t> b,
                                           std::size_t range, OffsetOf offset_of) {
    // The positions of each value in b, in order, one block per value.
    std::vector<std::int32_t> end(range, 0);
    for (const std::int32_t x : b) ++end[offset_of(x)];
    std::vector<std::int32_t> next(range);
    std::int32_t total = 0;
    for (std::size_t v = 0; v < range; ++v) {
        next[v] = total;
        total += end[v];
        end[v] = next[v];
    }
    std::vector<std::int32_t> occurrences(b.size());
    for (std::size_t i = 0; i < b.size(); ++i) occurrences[static_cast<std::size_t>(end[offset_of(b[i])]++)] = static_cast<std::int32_t>(i);

    // Each element of a takes the next unused position of its value: never past
    // the end of its block, so every position is taken once and the lengths
    // being equal, a holds what b holds.
    std::vector<std::int32_t> s(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::size_t v = offset_of(a[i]);
        if (v >= range || next[v] == end[v]) throw std::invalid_argument(kKendallSetsDiffer);
        s[i] = occurrences[static_cast<std::size_t>(next[v]++)];
    }
    return s;
}

// Identifiers this close together are counted through plain arrays indexed by
// value; sparser ones are numbered through a hash table first.
constexpr std::size_t kDenseSpread = 2;

std::vector<std::int32_t> paired_positions(std::span<const std::int32_t> a, std::span<const std::int32_t> b) {
    const auto [lowest, highest] = std::minmax_element(b.begin(), b.end());
    const std::int64_t spread = static_cast<std::int64_t>(*highest) - *lowest + 1;
    if (static_cast<std::uint64_t>(spread) <= kDenseSpread * b.size() + 64) {
        const auto base = static_cast<std::uint32_t>(*lowest);
        // Wraps below the lowest value, so a foreign value lands past the range.
        return paired_positions(a, b, static_cast<std::size_t>(spread), [base](std::int32_t x) {
            return static_cast<std::size_t>(static_cast<std::uint32_t>(x) - base);
        });
    }
    IdentifierTable table(b.size());
    std::vector<std::int32_t> index_b(b.size());
    std::int32_t distinct = 0;
    bool added = false;
    for (std::size_t i = 0; i < b.size(); ++i) {
        index_b[i] = table.insert(b[i], distinct, &added);
        distinct += added;
    }
    std::vector<std::int32_t> index_a(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) index_a[i] = table.find(a[i]);
    // kAbsent becomes the largest offset, past the range.
    return paired_positions(index_a, index_b, static_cast<std::size_t>(distinct),
                            [](std::int32_t x) { return static_cast<std::size_t>(static_cast<std::uint32_t>(x)); });
}

}  // namespace

std::int64_t inversion_count(std::span<const std::int32_t> sequence) {
    std::vector<std::int32_t> work(sequence.begin(), sequence.end());
    std::vector<std::int32_t> scratch(sequence.size());
    return sort_counting(work, scratch);
}

double kendall_tau_distance(std::span<const std::int32_t> a, std::span<const std::int32_t> b) {
    if (a.size() != b.size()) throw std::invalid_argument(kKendallSetsDiffer);
    if (a.empty()) return 0.0;
    // s lists, in the order of a, the places b gives the same items.
    std::vector<std::int32_t> s = paired_positions(a, b);
    const std::size_t n = a.size();
    if (n < 2) return 0.0;
    std::vector<std::int32_t> scratch(n);
    const std::int64_t discordant = sort_counting(s, scratch);
    const std::int64_t pairs = static_cast<std::int64_t>(n) * static_cast<std::int64_t>(n - 1) / 2;
    return static_cast<double>(discordant) / static_cast<double>(pairs);
}

}  // namespace vandrel
