#include "index/csr.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

#include "index/bounded_pairwise.h"

namespace vandrel {

void require_valid_csr_shape(const CsrView& csr) {
    if (csr.n_docs < 0 || csr.n_terms < 0) throw std::invalid_argument(kIndexSizesNegative);
    const auto n_docs = static_cast<std::size_t>(csr.n_docs);
    if (csr.indptr.size() != n_docs + 1) throw std::invalid_argument(kIndptrLength);
    if (csr.indices.size() != csr.values.size()) throw std::invalid_argument(kCsrLengthMismatch);

    const auto nnz = static_cast<std::int64_t>(csr.values.size());
    if (csr.indptr[0] != 0) throw std::invalid_argument(kCsrNotCanonical);
    if (csr.indptr[n_docs] != nnz) throw std::invalid_argument(kCsrNotCanonical);
    for (std::size_t k = 1; k <= n_docs; ++k) {
        if (csr.indptr[k] < csr.indptr[k - 1]) throw std::invalid_argument(kCsrNotCanonical);
    }
}

double row_norm(std::span<const double> values, ReductionPolicy policy, Path path) {
    const auto root = [values](auto acc) {
        add_squares(acc, values);
        return std::sqrt(acc.result());
    };
    if (path == Path::fallback) {
        return with_accumulator(policy, [&](auto acc) { return root(OneByOne<decltype(acc)>{std::move(acc)}); });
    }
    switch (policy) {
        case ReductionPolicy::naive: return root(NaiveAccumulator{});
        case ReductionPolicy::neumaier: return root(NeumaierAccumulator{});
        // A row of n terms needs a stack for n terms only: the same sums as the
        // full one without clearing a kilobyte per row.
        case ReductionPolicy::pairwise: return with_bounded_pairwise(values.size(), root);
        case ReductionPolicy::exact: break;
    }
    {
        ExponentRange range;
        for (const double x : values) range.include(x);
        // x * x lies in [2^(2e), 2^(2e + 2)] for x in [2^e, 2^(e + 1)).
        const ExponentBounds squares{2 * range.lo, 2 * range.hi + 2};
        if (range.finite && range.empty()) return 0.0;  // zeros only: the partials stay empty
        if (range.finite && squares.fits(values.size())) {
            Fixed128Sum sum;
            for (const double x : values) sum.add(x * x, squares.lo + 1023);
            return std::sqrt(sum.result(squares.lo));
        }
    }
    return root(ExactAccumulator{});
}

namespace {

// Far enough ahead of the scatter for a fetched line to arrive (measured:
// 16 and 32 alike, the build 11 % quicker than without).
constexpr std::size_t kScatterAhead = 16;

// A row's norm as the index keeps it.
double stored_norm(std::span<const double> values, ReductionPolicy policy) {
    return canonical_nan(row_norm(values, policy));
}

}  // namespace

void row_norms(const CsrView& csr, ReductionPolicy policy, BulkArray<double>& norms) {
    norms.resize(static_cast<std::size_t>(csr.n_docs));
    for (std::int32_t d = 0; d < csr.n_docs; ++d) {
        norms[static_cast<std::size_t>(d)] = stored_norm(csr.row(d).values, policy);
    }
}

void build_index(const CsrView& csr, ReductionPolicy policy, std::span<std::int32_t> indices,
                 std::span<double> values, InvertedIndex& inv, BulkArray<double>& norms) {
    inv.n_docs = csr.n_docs;
    inv.n_terms = csr.n_terms;
    const auto n_terms = static_cast<std::size_t>(csr.n_terms);

    // One pass over the rows: test each, copy it, count its terms at
    // term_ptr[t + 2], take its norm. The copy rides on the pass that reads
    // the row anyway, rather than reading the whole matrix once more.
    try {
        inv.term_ptr.assign(n_terms + 2, 0);
    } catch (const std::bad_alloc&) {
        // The table is sized by the claimed term count before any row is read:
        // a malformed matrix must still be refused as such, not for its size.
        for (std::int32_t d = 0; d < csr.n_docs; ++d)
            if (!csr.row(d).is_canonical()) throw std::invalid_argument(kCsrNotCanonical);
        throw;
    }
    norms.resize(static_cast<std::size_t>(csr.n_docs));
    for (std::int32_t d = 0; d < csr.n_docs; ++d) {
        const SparseVectorView row = csr.row(d);
        if (!row.is_canonical()) throw std::invalid_argument(kCsrNotCanonical);
        const auto begin = static_cast<std::ptrdiff_t>(csr.indptr[d]);
        std::copy(row.indices.begin(), row.indices.end(), indices.begin() + begin);
        std::copy(row.values.begin(), row.values.end(), values.begin() + begin);
        for (const std::int32_t t : row.indices) inv.term_ptr[static_cast<std::size_t>(t) + 2] += 1;
        norms[static_cast<std::size_t>(d)] = stored_norm(row.values, policy);
    }
    // Now term_ptr[t + 1] is where term t's postings start: the scatter's
    // cursor, which it leaves where they end, at term_ptr[t + 1] as wanted.
    for (std::size_t t = 0; t < n_terms; ++t) inv.term_ptr[t + 2] += inv.term_ptr[t + 1];

    inv.docs.resize(csr.indices.size());
    inv.weights.resize(csr.values.size());
    // Visiting documents in ascending order leaves every postings list sorted.
    // Each posting lands where its term's cursor stands, a line of its own
    // for all but the most frequent terms: the lines of the posting
    // kScatterAhead entries on are fetched for writing first, so that the
    // misses overlap instead of stalling the scatter one at a time.
    const std::size_t nnz = csr.values.size();
    for (std::int32_t d = 0; d < csr.n_docs; ++d) {
        const auto end = static_cast<std::size_t>(csr.indptr[d + 1]);
        for (auto k = static_cast<std::size_t>(csr.indptr[d]); k < end; ++k) {
            if (k + kScatterAhead < nnz) {
                const auto t = static_cast<std::size_t>(csr.indices[k + kScatterAhead]);
                const auto ahead = static_cast<std::size_t>(inv.term_ptr[t + 1]);
                __builtin_prefetch(inv.docs.data() + ahead, 1);
                __builtin_prefetch(inv.weights.data() + ahead, 1);
            }
            const auto p = static_cast<std::size_t>(inv.term_ptr[static_cast<std::size_t>(csr.indices[k]) + 1]++);
            inv.docs[p] = d;
            inv.weights[p] = csr.values[k];
        }
    }
    inv.term_ptr.pop_back();
}

void InvertedIndex::find_exponents() const {
    if (exponents.size() == static_cast<std::size_t>(n_terms)) return;
    std::vector<ExponentRange> ranges(static_cast<std::size_t>(n_terms));
    for (std::size_t t = 0; t < ranges.size(); ++t) {
        const auto end = static_cast<std::size_t>(term_ptr[t + 1]);
        for (auto p = static_cast<std::size_t>(term_ptr[t]); p < end; ++p) ranges[t].include(weights[p]);
    }
    exponents.swap(ranges);
}

}  // namespace vandrel
