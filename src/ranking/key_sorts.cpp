#include "ranking/key_sorts.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

namespace vandrel {

using ranking::key_greater;
using ranking::key_less;
using ranking::PackedKey;
using ranking::SortKey;

namespace {

// The comparators as function objects, so that the standard algorithms inline them.
constexpr auto by_key = [](const SortKey& a, const SortKey& b) { return key_less(a, b); };
constexpr auto by_key_reversed = [](const SortKey& a, const SortKey& b) { return key_greater(a, b); };

// yes when c, else no, without a branch: on shuffled keys every comparison is
// a coin toss, and a mispredicted branch costs more than both loads.
PackedKey select(bool c, PackedKey yes, PackedKey no) {
    const PackedKey mask = -static_cast<PackedKey>(c);
    return (yes & mask) | (no & ~mask);
}

void insertion_sort(SortKey* first, SortKey* last) {
    for (SortKey* i = first + 1; i < last; ++i) {
        const SortKey v = *i;
        SortKey* j = i;
        for (; j > first && key_less(v, j[-1]); --j) *j = j[-1];
        *j = v;
    }
}

void order3(SortKey* a, SortKey* b, SortKey* c) {
    if (key_less(*b, *a)) std::swap(*a, *b);
    if (key_less(*c, *b)) std::swap(*b, *c);
    if (key_less(*b, *a)) std::swap(*a, *b);
}

// Lomuto's partition of [first, last) around pivot, branch-free: every key is
// swapped with the first key not known to be smaller than the pivot, and that
// boundary moves on only when the key was smaller (swapping two keys of the
// larger side is harmless). Returns the boundary.
SortKey* partition_lomuto(SortKey* first, SortKey* last, const SortKey pivot) {
    SortKey* boundary = first;
    for (SortKey* p = first; p < last; ++p) {
        const bool smaller = key_less(*p, pivot);
        const SortKey x = *p;
        *p = *boundary;
        *boundary = x;
        boundary += smaller;
    }
    return boundary;
}

constexpr int kBlock = 32;

// Partitions [first, last) around the pivot *first and returns the pivot's
// place, after Edelkamp and Weiss's block partition: a block at each end is
// scanned for keys on the wrong side, their offsets recorded without
// branching, and wrong pairs swapped; what is left in the middle goes through
// Lomuto's partition.
SortKey* partition(SortKey* first, SortKey* last) {
    const SortKey pivot = *first;
    SortKey* l = first + 1;
    SortKey* r = last;
    std::uint8_t wrong_l[kBlock];
    std::uint8_t wrong_r[kBlock];
    int n_l = 0;
    int n_r = 0;
    int start_l = 0;
    int start_r = 0;
    while (r - l >= 2 * kBlock) {
        if (n_l == 0) {
            start_l = 0;
            for (int i = 0; i < kBlock; ++i) {
                wrong_l[n_l] = static_cast<std::uint8_t>(i);
                n_l += !key_less(l[i], pivot);
            }
        }
        if (n_r == 0) {
            start_r = 0;
            for (int i = 0; i < kBlock; ++i) {
                wrong_r[n_r] = static_cast<std::uint8_t>(i);
                n_r += key_less(r[-1 - i], pivot);
            }
        }
        const int swaps = std::min(n_l, n_r);
        for (int j = 0; j < swaps; ++j) std::swap(l[wrong_l[start_l + j]], r[-1 - wrong_r[start_r + j]]);
        n_l -= swaps;
        n_r -= swaps;
        start_l += swaps;
        start_r += swaps;
        // A block is done when none of its keys is left on the wrong side.
        if (n_l == 0) l += kBlock;
        if (n_r == 0) r -= kBlock;
    }
    SortKey* place = partition_lomuto(l, r, pivot) - 1;
    *first = *place;
    *place = pivot;
    return place;
}

constexpr std::ptrdiff_t kShortRange = 24;

void introsort_loop(SortKey* first, SortKey* last, int depth) {
    while (last - first > kShortRange) {
        if (depth-- == 0) {
            std::make_heap(first, last, by_key);
            std::sort_heap(first, last, by_key);
            return;
        }
        const std::ptrdiff_t n = last - first;
        SortKey* mid = first + n / 2;
        if (n > 128) {
            // Tukey's ninther: the median of three medians of three.
            const std::ptrdiff_t e = n / 8;
            order3(first, first + e, first + 2 * e);
            order3(mid - e, mid, mid + e);
            order3(last - 1 - 2 * e, last - 1 - e, last - 1);
            order3(first + e, mid, last - 1 - e);
        } else {
            order3(first, mid, last - 1);
        }
        std::swap(*first, *mid);
        SortKey* p = partition(first, last);
        // Recurse into the shorter side, loop on the longer: the stack stays O(log n).
        if (p - first < last - (p + 1)) {
            introsort_loop(first, p, depth);
            first = p + 1;
        } else {
            introsort_loop(p + 1, last, depth);
            last = p;
        }
    }
    insertion_sort(first, last);
}

// Merges two sorted runs into o, taking the left key on a tie. The run whose
// last key goes out first runs out first, so the loop tests only that run's end.
void merge(const SortKey* i, const SortKey* i_end, const SortKey* j, const SortKey* j_end, SortKey* o) {
    if (i != i_end && j != j_end) {
        if (!key_less(j_end[-1], i_end[-1])) {
            while (i != i_end) {
                const bool take_j = key_less(*j, *i);
                (o++)->packed = select(take_j, j->packed, i->packed);
                j += take_j;
                i += !take_j;
            }
        } else {
            while (j != j_end) {
                const bool take_j = key_less(*j, *i);
                (o++)->packed = select(take_j, j->packed, i->packed);
                j += take_j;
                i += !take_j;
            }
        }
    }
    o = std::copy(i, i_end, o);
    std::copy(j, j_end, o);
}

// Merges two sorted runs of n keys each into o[0, 2n) from both ends at once:
// the front takes the smaller key (the left one on a tie), the back the larger
// (the right one on a tie), n times each. After k < n steps neither end has
// taken more than k keys from one run, so neither reads past its run, and the
// two chains of dependent comparisons run side by side.
void merge_equal(const SortKey* l, const SortKey* r, std::size_t n, SortKey* o) {
    const SortKey* l_back = l + n - 1;
    const SortKey* r_back = r + n - 1;
    SortKey* o_back = o + 2 * n - 1;
    for (std::size_t k = 0; k < n; ++k) {
        const bool take_r = key_less(*r, *l);
        (o++)->packed = select(take_r, r->packed, l->packed);
        r += take_r;
        l += !take_r;
        const bool take_l = key_less(*r_back, *l_back);
        (o_back--)->packed = select(take_l, l_back->packed, r_back->packed);
        l_back -= take_l;
        r_back -= !take_l;
    }
}

// Merges neighbouring runs of width w from src into dst.
void merge_pass(const SortKey* src, SortKey* dst, std::size_t n, std::size_t w) {
    std::size_t lo = 0;
    for (; lo + 2 * w <= n; lo += 2 * w) merge_equal(src + lo, src + lo + w, w, dst + lo);
    if (lo < n) {
        const std::size_t mid = std::min(n, lo + w);
        merge(src + lo, src + mid, src + mid, src + n, dst + lo);
    }
}

// Sorts a[0, n) through buffer[0, n), widths from `from` up; the result ends in a.
void merge_passes(SortKey* a, SortKey* buffer, std::size_t n, std::size_t from) {
    SortKey* src = a;
    SortKey* dst = buffer;
    for (std::size_t w = from; w < n; w *= 2) {
        merge_pass(src, dst, n, w);
        std::swap(src, dst);
    }
    if (src != a) std::copy(src, src + n, a);
}

// Leaves the smaller of a and b in a, the larger in b, without a branch.
void compare_exchange(SortKey& a, SortKey& b) {
    const bool swap = key_less(b, a);
    const PackedKey lo = select(swap, b.packed, a.packed);
    const PackedKey hi = select(swap, a.packed, b.packed);
    a.packed = lo;
    b.packed = hi;
}

// Odd-even transposition of four keys: only neighbours are exchanged, and only
// when strictly out of order, so equal keys keep their order.
void sort4(SortKey* k) {
    for (int round = 0; round < 2; ++round) {
        compare_exchange(k[0], k[1]);
        compare_exchange(k[2], k[3]);
        compare_exchange(k[1], k[2]);
    }
}

// Stretches short enough that one and its share of the buffer stay in the
// second-level cache while they are merged; only the last passes go to memory.
constexpr std::size_t kCachedStretch = 8192;

struct FreeDeleter {
    void operator()(SortKey* p) const { std::free(p); }
};

}  // namespace

void introsort(std::span<SortKey> keys) {
    int depth = 0;
    for (std::size_t n = keys.size(); n > 1; n >>= 1) depth += 2;
    introsort_loop(keys.data(), keys.data() + keys.size(), depth);
}

void merge_sort(std::span<SortKey> keys) {
    const std::size_t n = keys.size();
    // Raw storage: the buffer is written before it is read, so it need not be
    // zeroed (SortKey is an implicit-lifetime aggregate).
    const std::unique_ptr<SortKey, FreeDeleter> buffer(static_cast<SortKey*>(std::malloc(n * sizeof(SortKey))));
    if (buffer == nullptr && n > 0) {
        std::stable_sort(keys.begin(), keys.end(), by_key);
        return;
    }
    SortKey* a = keys.data();
    for (std::size_t start = 0; start < n; start += kCachedStretch) {
        const std::size_t length = std::min(kCachedStretch, n - start);
        std::size_t r = 0;
        for (; r + 4 <= length; r += 4) sort4(a + start + r);
        insertion_sort(a + start + r, a + start + length);
        merge_passes(a + start, buffer.get() + start, length, 4);
    }
    merge_passes(a, buffer.get(), n, kCachedStretch);
}

void heap_sort(std::span<SortKey> keys) {
    std::make_heap(keys.begin(), keys.end(), by_key_reversed);
    std::sort_heap(keys.begin(), keys.end(), by_key_reversed);
    std::reverse(keys.begin(), keys.end());
}

void partial_sort(std::span<SortKey> keys, std::size_t m) {
    std::partial_sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(m), keys.end(), by_key);
}

void select_then_sort(std::span<SortKey> keys, std::size_t m) {
    const auto middle = keys.begin() + static_cast<std::ptrdiff_t>(m);
    if (middle != keys.end()) std::nth_element(keys.begin(), middle, keys.end(), by_key);
    introsort(keys.first(m));
}

}  // namespace vandrel
