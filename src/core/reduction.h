// The four reduction policies. Every sum the module takes goes through one of
// these accumulators, so a Python implementation that performs the same rounded
// operations in the same order reproduces every result bit for bit.
//
// The accumulators are written out operation by operation. The numeric flags of
// the build forbid contraction and reassociation, so each line below is exactly
// one IEEE 754 binary64 operation rounded to nearest-even.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "core/choices.h"
#include "core/superaccumulator.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vandrel {

enum class ReductionPolicy : std::uint32_t { naive = 0, neumaier = 1, pairwise = 2, exact = 3 };

inline constexpr auto kReductionPolicies = std::to_array<Choice<ReductionPolicy>>({
    {"naive", ReductionPolicy::naive},
    {"neumaier", ReductionPolicy::neumaier},
    {"pairwise", ReductionPolicy::pairwise},
    {"exact", ReductionPolicy::exact},
});
static_assert(numbered_in_order(kReductionPolicies));

inline constexpr const char* kReductionPolicyOutOfRange = "reduction policy out of range (expected 0..3)";
static_assert(states_range_of(kReductionPolicyOutOfRange, kReductionPolicies.size()));

// Throws std::invalid_argument unless the value names a policy.
ReductionPolicy check_reduction_policy(std::int32_t value);

struct NaiveAccumulator {
    double sum = 0.0;

    void add(double x) { sum = sum + x; }
    double result() const { return sum; }
};

// Compensated summation with the magnitude test on every term. When the test is
// false because of a NaN the second branch runs, as the comparison dictates.
struct NeumaierAccumulator {
    double sum = 0.0;
    double compensation = 0.0;

    void add(double x) {
        const double t = sum + x;
        // Both corrections are computed and one is chosen, so that the choice
        // is a select rather than a branch that random signs mispredict.
        const double sum_larger = (sum - t) + x;
        const double x_larger = (x - t) + sum;
        compensation = compensation + (std::fabs(sum) >= std::fabs(x) ? sum_larger : x_larger);
        sum = t;
    }

    // add(term(0)), ..., add(term(n - 1)), a block of terms at a time. The
    // running sum is one chain of additions, which the first loop runs alone,
    // keeping each term and each sum it passes through. The corrections
    // depend only on the sums before and after each term, so the second loop
    // forms them two at a time in the lanes of one register, each by add()'s
    // rounded operations and choice, and adds them to the compensation one
    // after the other. The two chains of additions then no longer wait on
    // each other, and the block is small enough that the processor runs one
    // block's corrections beside the next block's sums.
    template <class Term>
    void add_each(std::size_t n, Term&& term) {
        std::size_t i = 0;
#if defined(__SSE2__)
        constexpr std::size_t kBlock = 32;
        const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff));
        alignas(16) double terms[kBlock];
        alignas(16) double sums[kBlock + 2];  // sums[k] is the sum before terms[k]
        double s = sum;
        double c = compensation;
        for (; n - i >= kBlock; i += kBlock) {
            sums[0] = s;
            for (std::size_t k = 0; k < kBlock; ++k) {
                terms[k] = term(i + k);
                s = s + terms[k];
                sums[k + 1] = s;
            }
            for (std::size_t k = 0; k < kBlock; k += 2) {
                const __m128d x = _mm_load_pd(terms + k);
                const __m128d before = _mm_load_pd(sums + k);
                const __m128d after = _mm_loadu_pd(sums + k + 1);
                // Where |sum| >= |x| the correction is (sum - t) + x, elsewhere
                // (NaN included) (x - t) + sum: swap the two by the bits that differ.
                const __m128d sum_larger = _mm_cmpge_pd(_mm_and_pd(before, magnitude), _mm_and_pd(x, magnitude));
                const __m128d swap = _mm_and_pd(_mm_xor_pd(before, x), sum_larger);
                const __m128d larger = _mm_xor_pd(x, swap);
                const __m128d smaller = _mm_xor_pd(before, swap);
                const __m128d correction = _mm_add_pd(_mm_sub_pd(larger, after), smaller);
                c = c + _mm_cvtsd_f64(correction);
                c = c + _mm_cvtsd_f64(_mm_unpackhi_pd(correction, correction));
            }
        }
        sum = s;
        compensation = c;
#endif
        for (; i < n; ++i) add(term(i));
    }

    double result() const { return sum + compensation; }
};

// No hint of what a term loop reads next.
struct NothingAhead {
    void operator()(std::size_t) const {}
};

// The hint for a term loop whose term(k) reads data[k]: fetch that cache line now.
template <class T>
auto reading_ahead(const T* data) {
    return [data](std::size_t k) { __builtin_prefetch(data + k); };
}

// Blocks of 128 terms summed left to right, completed blocks combined like the
// carries of a binary counter. The stack holds group sums whose block counts are
// distinct powers of two, so 64 entries cover any 64-bit term count and the
// record never needs more memory.
struct PairwiseAccumulator {
    static constexpr std::uint64_t kBlockSize = 128;
    static constexpr int kStackSize = 64;

    double group_sums[kStackSize] = {};
    std::uint64_t block_counts[kStackSize] = {};
    std::uint64_t depth = 0;
    double block_sum = 0.0;
    std::uint64_t block_fill = 0;

    void add(double x) {
        block_sum = x + block_sum;
        block_fill = block_fill + 1;
        if (block_fill < kBlockSize) return;
        close_block(block_sum);
    }

    // add(term(0)), ..., add(term(n - 1)). Whole blocks are summed kLanes at a
    // time, each in a chain of its own and each still from its first term to
    // its last starting at +0.0, and then join the stack one after the other:
    // every rounded operation is the one add() performs, in the same order
    // within its block.
    //
    // The lanes read kLanes streams a block apart, which the hardware follows
    // poorly from memory; ahead(k), when given, is told that term(k) comes
    // next, one cache line of the next group per step, and reads nothing.
    template <class Term, class Ahead = NothingAhead>
    void add_each(std::size_t n, Term&& term, Ahead&& ahead = {}) {
        constexpr std::size_t kGroup = kLanes * kBlockSize;
        std::size_t i = 0;
        while (i < n && block_fill != 0) add(term(i++));
        for (; n - i >= kGroup; i += kGroup) {
            double sums[kLanes] = {};
            const bool next_group = n - i >= 2 * kGroup;
            for (std::size_t j = 0; j < kBlockSize; ++j) {
                if (next_group) ahead(i + kGroup + j * kLanes);
                for (std::size_t lane = 0; lane < kLanes; ++lane) {
                    sums[lane] = term(i + lane * kBlockSize + j) + sums[lane];
                }
            }
            for (const double s : sums) close_block(s);
        }
        for (; i < n; ++i) add(term(i));
    }

    double result() const {
        double r = 0.0;
        for (std::uint64_t k = depth; k > 0; --k) r = r + group_sums[k - 1];
        return r + block_sum;
    }

private:
    static constexpr std::size_t kLanes = 8;

    // Pushes a completed block's sum v, merging as the carries of a binary counter.
    void close_block(double v) {
        std::uint64_t b = 1;
        while (depth > 0 && block_counts[depth - 1] == b) {
            v = v + group_sums[depth - 1];
            depth = depth - 1;
            b = 2 * b;
        }
        group_sums[depth] = v;
        block_counts[depth] = b;
        depth = depth + 1;
        block_sum = 0.0;
        block_fill = 0;
    }
};

// Shewchuk's non-overlapping partials (the algorithm of Python's math.fsum), with
// no special handling of infinities, NaN or overflow: they flow through the same
// steps. For finite terms the partials are non-zero, ordered by increasing
// magnitude, and their exact sum is the exact sum of the terms, so their number
// is bounded by the exponent range, not by the number of terms.
class ExactAccumulator {
public:
    void add(double x) {
        // Once the top partial is NaN the sum is NaN whatever follows: every
        // later term meets that partial, keeps it and pushes one NaN more, so
        // the partials, and the cost of each term, would grow by one per term
        // (a single NaN in a million terms meant hours). Nothing later can
        // change the result, so nothing later is done.
        if (!partials_.empty() && std::isnan(partials_.back())) return;
        std::size_t i = 0;
        for (std::size_t k = 0; k < partials_.size(); ++k) {
            const double y = partials_[k];
            double large = x;
            double small = y;
            if (std::fabs(y) > std::fabs(x)) {
                large = y;
                small = x;
            }
            const double hi = small + large;
            const double lo = small - (hi - large);
            // lo != 0.0 also holds for NaN, which is kept as a partial.
            if (lo != 0.0) partials_[i++] = lo;
            x = hi;
        }
        partials_.resize(i);
        if (x != 0.0) partials_.push_back(x);
    }

    double result() const;

    const std::vector<double>& partials() const { return partials_; }

private:
    std::vector<double> partials_;
};

// acc.add(term(0)), ..., acc.add(term(n - 1)), through the accumulator's own
// faster loop where it has one, with the hint of what term() reads ahead
// where that loop takes one.
template <class Accumulator, class Term, class Ahead = NothingAhead>
void add_each(Accumulator& acc, std::size_t n, Term&& term, Ahead&& ahead = {}) {
    if constexpr (requires { acc.add_each(n, term, ahead); }) {
        acc.add_each(n, term, ahead);
    } else if constexpr (requires { acc.add_each(n, term); }) {
        acc.add_each(n, term);
    } else {
        for (std::size_t i = 0; i < n; ++i) acc.add(term(i));
    }
}

// Calls f with a fresh accumulator of the policy, so callers write their term
// loop once and get one inlined copy per accumulator type.
template <class F>
decltype(auto) with_accumulator(ReductionPolicy policy, F&& f) {
    switch (policy) {
        case ReductionPolicy::naive: return f(NaiveAccumulator{});
        case ReductionPolicy::neumaier: return f(NeumaierAccumulator{});
        case ReductionPolicy::pairwise: return f(PairwiseAccumulator{});
        case ReductionPolicy::exact: break;
    }
    return f(ExactAccumulator{});
}

// Which code takes a sum: the fast paths (lanes, the superaccumulator, the
// index's 128-bit sums), each used only where it gives the plain code's bits,
// or the plain code always: one add() per term, the partials under exact. The
// plain code is every fast path's fallback, and the oracle it is tested against.
enum class Path { fast, fallback };

// Hides an accumulator's own add_each, so that add_each() adds one term at a time.
template <class Accumulator>
struct OneByOne {
    Accumulator acc;
    void add(double x) { acc.add(x); }
    double result() const { return acc.result(); }
};

// The sum of the terms that feed(acc) adds to a fresh accumulator of the
// policy. feed adds at most max_terms terms and adds the same ones each time
// it is called: under exact it may be called twice, the superaccumulator
// first and, when its guard fails, the partials from the start.
template <class Feed>
double sum_terms(ReductionPolicy policy, std::size_t max_terms, Feed&& feed, Path path = Path::fast) {
    if (path == Path::fallback) {
        return with_accumulator(policy, [&](auto acc) {
            OneByOne<decltype(acc)> plain{std::move(acc)};
            feed(plain);
            return plain.result();
        });
    }
    if (policy == ReductionPolicy::exact && max_terms >= SuperAccumulator::kMinTerms) {
        SuperAccumulator fast;
        feed(fast);
        if (fast.exact()) return fast.result();
    }
    return with_accumulator(policy, [&](auto acc) {
        feed(acc);
        return acc.result();
    });
}

double reduce_terms(std::span<const double> terms, ReductionPolicy policy, Path path = Path::fast);

// IEEE arithmetic leaves open which operand's NaN an addition passes on, and the
// compiler may swap the operands of a commutative operation, so a NaN result's
// sign and payload are not reproducible. Every NaN that leaves the module as a
// sum, norm or score is therefore the one quiet NaN, 0x7ff8000000000000.
inline double canonical_nan(double x) { return x != x ? std::numeric_limits<double>::quiet_NaN() : x; }

// The Python-facing sum: checks the policy, then reduces the values in index order.
double reduce_sum(std::span<const double> values, std::int32_t policy);

}  // namespace vandrel
