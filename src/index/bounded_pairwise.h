// The pairwise accumulator cut down for a sum with a known bound on its term
// count. Term-at-a-time scoring keeps one accumulator per reached document, and
// a document receives at most one term per query entry, so its stack never
// grows past bit_width(query entries / 128) groups. Sizing the stack to that
// bound shrinks the state from about 1 KB to 16 bytes for a query of fewer than
// 128 entries, while every rounded operation stays the one PairwiseAccumulator
// performs, in the same order, so the sums are the same bits.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "core/reduction.h"

namespace vandrel {

// Holds at most kDepth group sums: enough for fewer than 128 * 2^kDepth terms.
template <int kDepth>
struct BoundedPairwiseAccumulator {
    static constexpr std::uint32_t kBlockSize = PairwiseAccumulator::kBlockSize;

    double block_sum = 0.0;
    std::uint32_t terms = 0;
    // The open groups, oldest (largest) first. Their block counts are not
    // stored: they are the set bits of the number of completed blocks.
    std::array<double, kDepth> group_sums{};

    void add(double x) {
        block_sum = x + block_sum;
        terms = terms + 1;
        if constexpr (kDepth > 0) {
            if (terms % kBlockSize == 0) close_block();
        }
    }

    double result() const {
        double r = 0.0;
        for (int k = depth(terms / kBlockSize); k > 0; --k) r = r + group_sums[k - 1];
        return r + block_sum;
    }

private:
    static int depth(std::uint32_t blocks) { return std::popcount(blocks); }

    // Adding one block to a binary count of blocks merges one group per
    // trailing one bit, newest sum first, exactly as the full stack does.
    void close_block() {
        const std::uint32_t before = terms / kBlockSize - 1;
        int top = depth(before);
        double v = block_sum;
        for (int merges = std::countr_one(before); merges > 0; --merges) {
            v = v + group_sums[top - 1];
            top = top - 1;
        }
        group_sums[top] = v;
        block_sum = 0.0;
    }
};

// A query has fewer than 2^31 entries, so 24 groups always suffice.
inline constexpr int kMaxBoundedPairwiseDepth = 24;

// Calls f with a fresh BoundedPairwiseAccumulator deep enough for max_terms
// terms. A few stack sizes cover every bound without a copy of the caller per size.
template <class F>
decltype(auto) with_bounded_pairwise(std::size_t max_terms, F&& f) {
    const int needed = static_cast<int>(std::bit_width(max_terms / PairwiseAccumulator::kBlockSize));
    if (needed == 0) return f(BoundedPairwiseAccumulator<0>{});
    if (needed <= 1) return f(BoundedPairwiseAccumulator<1>{});
    if (needed <= 2) return f(BoundedPairwiseAccumulator<2>{});
    if (needed <= 4) return f(BoundedPairwiseAccumulator<4>{});
    if (needed <= 8) return f(BoundedPairwiseAccumulator<8>{});
    return f(BoundedPairwiseAccumulator<kMaxBoundedPairwiseDepth>{});
}

}  // namespace vandrel
