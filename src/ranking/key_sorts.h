// The sorting and selection algorithms that the selection strategies name, each
// over packed keys (sort_key.h). No two keys are equal, so they all leave the
// keys they order in the one order key_less defines.
#pragma once

#include <cstddef>
#include <span>

#include "ranking/sort_key.h"

namespace vandrel {

// Introspective sort: quicksort with a branch-free partition, insertion sort
// for short ranges, heap sort where the recursion grows too deep.
void introsort(std::span<ranking::SortKey> keys);

// Stable merge sort: bottom-up with branch-free merges through a temporary
// buffer. When no buffer can be had, std::stable_sort merges in place.
void merge_sort(std::span<ranking::SortKey> keys);

// Heap sort: a heap under key_greater (the best key on top), sorted under the
// same order, which leaves the keys worst first, then reversed.
void heap_sort(std::span<ranking::SortKey> keys);

// Partial sort: the m best keys, in order, at the front, by a heap of m keys.
void partial_sort(std::span<ranking::SortKey> keys, std::size_t m);

// Selection of the key of rank m (when m < size), then an introsort of the m
// keys before it.
void select_then_sort(std::span<ranking::SortKey> keys, std::size_t m);

}  // namespace vandrel
