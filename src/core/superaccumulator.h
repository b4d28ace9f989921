// The exact sum of many doubles at a few nanoseconds a term: one 64-bit integer
// per sign and binary exponent holds the sum of the significands met there.
//
// The exact policy's partials give the correctly rounded sum of finite terms
// whenever no partial overflows (fixed_point.h), so where that is certain this
// gives the same bits at a fraction of the cost. It is certain when every term
// is finite and the sum of their magnitudes is at most 2^1021: the partials
// (non-overlapping, so none exceeds the running sum by more than an ulp) and
// every value formed while a term passes through them stay below three times
// that sum. The tables hold each sign's magnitudes apart, so exact() reads
// that sum from them afterwards; a sum that fails it must be taken again by
// the partials, from the first term.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/fixed_point.h"

namespace vandrel {

class SuperAccumulator {
public:
    // Below this many terms the partials cost less than clearing the tables.
    static constexpr std::size_t kMinTerms = 1024;

    SuperAccumulator();

    // Two tables, so that runs of terms with one exponent do not wait on each
    // other's store: add() feeds the first, add_pair() one term to each.
    void add(double x) { add_to(table_.get(), x); }
    void add_pair(double x, double y) {
        add_to(table_.get(), x);
        add_to(table_.get() + kEntries, y);
    }

    template <class Term>
    void add_each(std::size_t n, Term&& term) {
        std::size_t i = 0;
        for (; i + 1 < n; i += 2) add_pair(term(i), term(i + 1));
        if (i < n) add(term(i));
    }

    // True when every term was finite and the partials could not have
    // overflowed on them, so that result() is their sum's bits.
    bool exact() const;
    // The exact sum rounded to nearest, ties to even (+0.0 when it is zero).
    double result() const;

private:
    // Index: the term's top 12 bits, sign and biased exponent E. An entry holds
    // a sum of significands, each below 2^53, in units of 2^(max(E, 1) - 1075),
    // and is kept below 2^62 by carrying into the entry of the same sign 53
    // exponents up, whose unit is 2^53 times larger (2^52 from E = 0); carries
    // from the top 53 exponents go to entries above the finite ones (above_).
    static constexpr std::size_t kEntries = 4096;
    static constexpr std::size_t kAbove = 64;
    static constexpr int kCarryLimitBit = 62;

    void add_to(std::uint64_t* table, double x) {
        const auto u = std::bit_cast<std::uint64_t>(x);
        const std::uint64_t index = u >> 52;
        const std::uint64_t m = (u & kFractionMask) | (static_cast<std::uint64_t>((index & 0x7ff) != 0) << 52);
        const std::uint64_t sum = table[index] + m;
        table[index] = sum;
        if ((sum >> kCarryLimitBit) != 0) [[unlikely]]
            carry(table, index);
    }
    void carry(std::uint64_t* table, std::uint64_t index);

    std::unique_ptr<std::uint64_t[]> table_;  // two tables of kEntries
    // Per table and sign, exponents 2047 to 2110, which only carries reach.
    std::uint64_t above_[2][2][kAbove] = {};
    bool lost_ = false;  // an entry above would have needed a carry of its own
};

}  // namespace vandrel
