// Two identifier lists compared as sets, and the combined report on two top-k
// lists that draws on every ranking comparison metric.
#pragma once

#include <cstdint>
#include <limits>
#include <span>

namespace vandrel {

inline constexpr const char* kNegativeK = "k must be non-negative";

// The report of compare_top_k, fields in the order Python receives them.
struct TopKComparison {
    std::int32_t k = 0;                // as passed, not clamped to the lists
    bool sets_differ = false;          // the truncated lists hold different identifier sets
    double fks = 0.0;                  // normalised FKS distance with the default penalty
    double kendall_intersection = std::numeric_limits<double>::quiet_NaN();  // NaN below two shared identifiers
    std::int32_t intersection_size = 0;  // distinct identifiers both lists hold
    double jaccard = 0.0;
    std::int32_t swapped = 0;          // larger set size minus the intersection size
};

// True when the lists hold different sets of identifiers; order, lengths and
// repetitions play no part.
bool top_k_disagreement(std::span<const std::int32_t> a, std::span<const std::int32_t> b);

// 1 - |A and B| / |A or B| over the identifier sets; 0.0 when both are empty.
double jaccard_distance(std::span<const std::int32_t> a, std::span<const std::int32_t> b);

// Compares the first min(len, k) elements of each list. Fails for k < 0 before
// anything else, and with the Kendall tau message when the lists repeat a
// shared identifier a different number of times.
TopKComparison compare_top_k(std::span<const std::int32_t> a, std::span<const std::int32_t> b, std::int32_t k);

}  // namespace vandrel
