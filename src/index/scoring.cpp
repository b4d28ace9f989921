#include "index/scoring.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <limits>
#include <optional>
#include <stdexcept>

#include "index/bounded_pairwise.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vandrel {

ScoringAlgorithm check_scoring_algorithm(std::int32_t value) {
    return check_choice(kScoringAlgorithms, value, kScoringAlgorithmOutOfRange);
}

SparseVectorView make_query_view(std::span<const std::int32_t> q_indices, std::span<const double> q_values,
                                 std::int32_t n_terms) {
    const SparseVectorView query = make_sparse_vector_view(q_indices, q_values, n_terms, "query");
    if (!query.is_canonical()) throw std::invalid_argument(kQueryNotCanonical);
    return query;
}

void ScoreAccumulator::reset() {
    for (const std::int32_t d : reached()) {
        const auto i = static_cast<std::size_t>(d);
        if (!slot.empty()) slot[i] = kNoSlot;
        if (!wide.empty()) wide[i] = 0;
    }
    listed = 0;
}

void ScoreAccumulator::resize(std::size_t n, Layout layout) {
    // Built aside and swapped in, so a failed allocation leaves the old state whole.
    std::vector<std::int32_t> fresh_slot(layout == Layout::slots ? n : 0, kNoSlot);
    std::vector<int128> fresh_wide(layout == Layout::wide ? n : 0, 0);
    std::vector<std::int32_t> fresh_touched(n / 8 + 16);
    std::vector<std::uint64_t> fresh_seen(n / 64 + 1, 0);
    seen.swap(fresh_seen);
    slot.swap(fresh_slot);
    wide.swap(fresh_wide);
    touched.swap(fresh_touched);
    listed = 0;
}

void ScoreAccumulator::prepare(std::size_t n, Layout layout) {
    const bool sized = slot.size() == (layout == Layout::slots ? n : 0) &&
                       wide.size() == (layout == Layout::wide ? n : 0) && seen.size() == n / 64 + 1;
    if (sized) {
        reset();
    } else {
        resize(n, layout);
    }
}

void ScoreAccumulator::make_room(std::size_t n) {
    if (touched.size() - listed < n) touched.resize(listed + n);
}

void ScoreAccumulator::order_reached() {
    for (const std::int32_t d : reached()) {
        const auto i = static_cast<std::size_t>(d);
        seen[i / 64] |= std::uint64_t{1} << (i % 64);
    }
    // At most as many documents as were listed, so touched is rewritten only
    // where it has been read already.
    std::size_t k = 0;
    for (std::size_t w = 0; w < seen.size(); ++w) {
        if (seen[w] == 0) continue;
        for (std::uint64_t bits = seen[w]; bits != 0; bits &= bits - 1) {
            touched[k++] = static_cast<std::int32_t>(64 * w + static_cast<std::size_t>(std::countr_zero(bits)));
        }
        seen[w] = 0;
    }
    listed = k;
}

namespace {

// ---------------------------------------------------------------------------
// Which sums may be taken in 128 bits.

// Bounds on the exponents of every product q * w that the query's walk forms,
// from the exponents of each query value and of its term's weights, when they
// show that every document's sum fits Fixed128Sum; none otherwise (a
// non-finite value or weight, a product that could be subnormal or overflow,
// or a span too wide). A zero q or w makes a zero product, which adds nothing.
std::optional<ExponentBounds> product_bounds(const InvertedIndex& inverted, const SparseVectorView& query) {
    int lo = INT_MAX;
    int hi = INT_MIN;
    for (std::size_t k = 0; k < query.indices.size(); ++k) {
        const double q = query.values[k];
        const ExponentRange& w = inverted.exponents[static_cast<std::size_t>(query.indices[k])];
        if (!(std::fabs(q) <= 1.7976931348623157e308) || !w.finite) return std::nullopt;
        if (q == 0.0 || w.empty()) continue;
        // q * w lies in [2^(eq + ew), 2^(eq + ew + 2)] for q in [2^eq, 2^(eq + 1)), w alike.
        const int eq = exponent_of(q);
        lo = std::min(lo, eq + w.lo);
        hi = std::max(hi, eq + w.hi + 2);
    }
    if (lo > hi) return ExponentBounds{0, 0};  // every product is zero
    const ExponentBounds bounds{lo, hi};
    // A document takes at most one product per query entry.
    if (!bounds.fits(query.indices.size())) return std::nullopt;
    return bounds;
}

// ---------------------------------------------------------------------------
// Per-document sums of one term-at-a-time call: one accumulator per reached
// document, kept densely in the order the documents are first reached.

template <class Accumulator>
struct PlainLanes {
    std::vector<Accumulator> sums;
    void open() { sums.emplace_back(); }
    void add(std::size_t s, double x) { sums[s].add(x); }
    double result(std::size_t s) const { return sums[s].result(); }
};

// ---------------------------------------------------------------------------
// The accumulators that term-at-a-time scoring walks the postings into. Each
// takes the postings of one query term (accumulate) and, after the walk,
// answers the sum of every document it reached (sum_of). Each keeps the
// scratch's invariant, on which ScoreAccumulator::reset relies.

// The postings of one term, for sums kept per document: add(i, p) adds
// posting p's product to document i's sum and tells whether that sum was zero
// before, and then the document is listed. Within each piece touched has room
// for one document per posting, so the loop neither tests capacity nor
// allocates, and nothing in it can fail between an update and its listing.
template <class Add>
void add_and_list(ScoreAccumulator& scratch, std::span<const std::int32_t> docs, Add add) {
    std::size_t p = 0;
    while (p < docs.size()) {
        if (scratch.listed == scratch.touched.size()) scratch.make_room(scratch.listed / 2 + 16);
        const std::size_t end = std::min(docs.size(), p + (scratch.touched.size() - scratch.listed));
        std::int32_t* const list = scratch.touched.data();
        std::size_t listed = scratch.listed;
        for (; p < end; ++p) {
            if (add(static_cast<std::size_t>(docs[p]), p)) list[listed++] = docs[p];
        }
        scratch.listed = listed;
    }
}

// Under naive the sums are the result array itself: a band's entries are
// set to 0.0 before its postings arrive (begin_band), so that the band's
// first touch of the result and its sums are one write, in cache, and the
// final pass turns each sum into its score where it lies. A document is
// listed with its first product; an entry that comes back to exactly 0.0 is
// listed again when the next term arrives, and the listed pass scores it once.
class NaiveScores {
public:
    NaiveScores(ScoreAccumulator& scratch, std::span<double> result) : scratch_(scratch), sums_(result.data()) {}

    void begin_band(std::size_t lo, std::size_t hi) { std::fill(sums_ + lo, sums_ + hi, 0.0); }
    void accumulate(std::span<const std::int32_t> docs, std::span<const double> weights, double q) {
        double* const acc = sums_;
        add_and_list(scratch_, docs, [acc, weights, q](std::size_t i, std::size_t p) {
            const double before = acc[i];
            acc[i] = weights[p] * q + before;
            return before == 0.0;
        });
    }
    // The walk of a dense pass, which lists nothing.
    void accumulate_unlisted(std::span<const std::int32_t> docs, std::span<const double> weights, double q) {
        double* const acc = sums_;
        for (std::size_t p = 0; p < docs.size(); ++p) {
            const auto i = static_cast<std::size_t>(docs[p]);
            acc[i] = weights[p] * q + acc[i];
        }
    }
    double* sums() { return sums_; }
    // The final pass overwrites the sum with the score: nothing to clear.
    double take(std::size_t d) const { return sums_[d]; }

private:
    ScoreAccumulator& scratch_;
    double* sums_;
};

// Under exact, when product_bounds holds: each document's sum is a 128-bit
// integer in scratch.wide, a document's whole state in one cache line. A
// document is listed whenever its sum is 0 before a product arrives (it may be
// listed twice, as under naive, and is then scored twice alike).
class WideScores {
public:
    WideScores(ScoreAccumulator& scratch, ExponentBounds bounds) : scratch_(scratch), bounds_(bounds) {}

    void accumulate(std::span<const std::int32_t> docs, std::span<const double> weights, double q) {
        int128* const wide = scratch_.wide.data();
        const int unit = bounds_.lo + 1023;
        add_and_list(scratch_, docs, [wide, weights, q, unit](std::size_t i, std::size_t p) {
            Fixed128Sum sum{wide[i]};
            const bool fresh = sum.value == 0;
            sum.add(q * weights[p], unit);
            wide[i] = sum.value;
            return fresh;
        });
    }
    void accumulate_unlisted(std::span<const std::int32_t> docs, std::span<const double> weights, double q) {
        int128* const wide = scratch_.wide.data();
        const int unit = bounds_.lo + 1023;
        for (std::size_t p = 0; p < docs.size(); ++p) {
            const auto i = static_cast<std::size_t>(docs[p]);
            Fixed128Sum sum{wide[i]};
            sum.add(q * weights[p], unit);
            wide[i] = sum.value;
        }
    }
    double sum_of(std::size_t d) const { return Fixed128Sum{scratch_.wide[d]}.result(bounds_.lo); }
    void prefetch(std::size_t d) const { __builtin_prefetch(scratch_.wide.data() + d, 1); }
    double take(std::size_t d) {
        const double sum = sum_of(d);
        scratch_.wide[d] = 0;
        return sum;
    }

private:
    ScoreAccumulator& scratch_;
    ExponentBounds bounds_;
};

// Under the other policies scratch.slot maps a document to its accumulator;
// touched doubles as the inverse map.
template <class Lanes>
class PerDocumentScores {
public:
    PerDocumentScores(ScoreAccumulator& scratch, Lanes& lanes, std::size_t reach) : scratch_(scratch), lanes_(lanes) {
        lanes_.sums.reserve(reach);  // with touched's room, the walk never reallocates
    }

    void accumulate(std::span<const std::int32_t> docs, std::span<const double> weights, double q) {
        for (std::size_t p = 0; p < docs.size(); ++p) {
            const std::int32_t d = docs[p];
            std::int32_t s = scratch_.slot[static_cast<std::size_t>(d)];
            if (s == ScoreAccumulator::kNoSlot) {
                s = static_cast<std::int32_t>(scratch_.listed);
                scratch_.touched[scratch_.listed++] = d;
                scratch_.slot[static_cast<std::size_t>(d)] = s;
                lanes_.open();
            }
            lanes_.add(static_cast<std::size_t>(s), q * weights[p]);
        }
    }
    double sum_of(std::size_t d) const { return lanes_.result(static_cast<std::size_t>(scratch_.slot[d])); }

private:
    ScoreAccumulator& scratch_;
    Lanes& lanes_;
};

// 2^17 documents: a band's sums take 1 MB under naive, 2 MB as 128-bit integers.
constexpr std::int32_t kBandDocuments = std::int32_t{1} << 17;

// The score of a document from its sum; one formula for every final pass.
double score_of(double sum, double norm, double qnorm) {
    return norm == 0.0 ? 0.0 : canonical_nan(sum / (norm * qnorm));
}

// Whether document d holds one of the query's terms: a search of each term's
// postings, which are in document order.
bool reaches(const InvertedIndex& inverted, const SparseVectorView& query, std::int32_t d) {
    for (const std::int32_t t : query.indices) {
        const auto begin = inverted.docs.begin() + inverted.term_ptr[static_cast<std::size_t>(t)];
        const auto end = inverted.docs.begin() + inverted.term_ptr[static_cast<std::size_t>(t) + 1];
        if (std::binary_search(begin, end, d)) return true;
    }
    return false;
}

// Whether a document's score would be NaN for a sum of 0.0: a non-zero norm
// whose product with the query's norm is 0.0 or NaN.
bool zero_sum_scores_nan(double norm, double qnorm) { return norm != 0.0 && !(norm * qnorm > 0.0); }

// The dense pass over documents [lo, hi) once their postings are in: each sum
// is read once (and cleared for the next call where it is kept apart from the
// result), and its score written, in document order while the band's sums
// are still in cache. A document never reached has the sum 0.0 and so the
// score 0.0 it keeps under the listed pass, except where zero_sum_scores_nan:
// those alone are looked up afterwards.
template <class Scores>
void score_band(const InvertedIndex& inverted, const SparseVectorView& query, Scores& scores, std::int32_t lo,
                std::int32_t hi, std::span<const double> norms, double qnorm, std::span<double> result) {
    auto i = static_cast<std::size_t>(lo);
    const auto end = static_cast<std::size_t>(hi);
    bool doubtful = false;
    if constexpr (requires { scores.sums(); }) {
#if defined(__SSE2__)
        // Two documents a step, each lane performing score_of's operations on its own document.
        double* const acc = scores.sums();
        const __m128d zero = _mm_setzero_pd();
        const __m128d q = _mm_set1_pd(qnorm);
        const __m128d nan = _mm_set1_pd(std::numeric_limits<double>::quiet_NaN());
        __m128d doubt = zero;
        for (; end - i >= 2; i += 2) {
            const __m128d sum = _mm_loadu_pd(acc + i);
            const __m128d norm = _mm_loadu_pd(norms.data() + i);
            const __m128d denominator = _mm_mul_pd(norm, q);
            __m128d score = _mm_div_pd(sum, denominator);
            const __m128d is_nan = _mm_cmpunord_pd(score, score);
            score = _mm_or_pd(_mm_and_pd(is_nan, nan), _mm_andnot_pd(is_nan, score));
            const __m128d nonzero_norm = _mm_cmpneq_pd(norm, zero);
            _mm_storeu_pd(result.data() + i, _mm_and_pd(nonzero_norm, score));
            doubt = _mm_or_pd(doubt, _mm_andnot_pd(_mm_cmpgt_pd(denominator, zero), nonzero_norm));
        }
        doubtful = _mm_movemask_pd(doubt) != 0;
#endif
    }
    for (; i < end; ++i) {
        result[i] = score_of(scores.take(i), norms[i], qnorm);
        doubtful = doubtful || zero_sum_scores_nan(norms[i], qnorm);
    }
    if (!doubtful) return;
    for (auto d = lo; d < hi; ++d) {
        const auto k = static_cast<std::size_t>(d);
        if (zero_sum_scores_nan(norms[k], qnorm) && !reaches(inverted, query, d)) result[k] = 0.0;
    }
}

// Far enough ahead to cover a miss at the rate the final pass scores documents.
constexpr std::size_t kReachedAhead = 16;
// 64 documents, eight cache lines of scores.
constexpr std::size_t kZeroBlock = 64;

// The final pass of a walk that listed the documents it reached: in document
// order, a block of documents at a time, it writes the block's zeros and then
// the scores of the block's reached documents over them while the block is
// still in cache, so the whole result is written in one sweep and no zero
// fill goes before it. The reached documents lie far apart, so each sum and
// norm is a miss of its own: they are fetched kReachedAhead documents ahead.
template <class Scores>
void score_listed(Scores& scores, ScoreAccumulator& scratch, std::span<const double> norms, double qnorm,
                  std::span<double> result) {
    scratch.order_reached();
    const std::span<const std::int32_t> reached = scratch.reached();
    std::size_t k = 0;
    for (std::size_t block = 0; block < result.size(); block += kZeroBlock) {
        const std::size_t end = std::min(result.size(), block + kZeroBlock);
        std::fill(result.begin() + static_cast<std::ptrdiff_t>(block),
                  result.begin() + static_cast<std::ptrdiff_t>(end), 0.0);
        for (; k < reached.size() && static_cast<std::size_t>(reached[k]) < end; ++k) {
            if (k + kReachedAhead < reached.size()) {
                const auto ahead = static_cast<std::size_t>(reached[k + kReachedAhead]);
                if constexpr (requires { scores.prefetch(ahead); }) scores.prefetch(ahead);
                __builtin_prefetch(norms.data() + ahead);
            }
            const auto i = static_cast<std::size_t>(reached[k]);
            if constexpr (requires { scores.take(i); }) {
                result[i] = score_of(scores.take(i), norms[i], qnorm);
            } else {
                result[i] = score_of(scores.sum_of(i), norms[i], qnorm);
            }
        }
    }
    // take() has cleared every sum the walk wrote: nothing is left for reset().
    if constexpr (requires { scores.take(std::size_t{0}); }) scratch.listed = 0;
}

// The listed pass of a band whose sums lie in the result itself, once the
// band's postings are in: the band's zeros are there already, and each
// reached document's sum becomes its score in place while the band is still
// in cache. The list is taken as it stands, the band's bits only telling a
// document listed twice (its sum came back to 0.0) from one not yet scored:
// cheaper than ordering it, which buys nothing once the band is in cache.
// Each norm is a miss of its own, fetched kReachedAhead documents ahead.
void score_listed_in_place(ScoreAccumulator& scratch, std::int32_t lo, std::int32_t hi,
                           std::span<const double> norms, double qnorm, std::span<double> result) {
    const std::span<const std::int32_t> reached = scratch.reached();
    std::uint64_t* const scored = scratch.seen.data();
    for (std::size_t k = 0; k < reached.size(); ++k) {
        if (k + kReachedAhead < reached.size()) __builtin_prefetch(norms.data() + reached[k + kReachedAhead]);
        const auto i = static_cast<std::size_t>(reached[k]);
        const std::uint64_t bit = std::uint64_t{1} << (i % 64);
        if ((scored[i / 64] & bit) != 0) continue;
        scored[i / 64] |= bit;
        result[i] = score_of(result[i], norms[i], qnorm);
    }
    // The band's words, and the one its end may share with the next band.
    const auto words = std::span(scratch.seen).subspan(static_cast<std::size_t>(lo) / 64);
    std::fill_n(words.begin(), std::min(words.size(), static_cast<std::size_t>(hi - lo) / 64 + 1), 0);
    scratch.listed = 0;  // nothing of the band is kept in the scratch
}

// How the walk ends: by the reached documents' list, or by one pass in document order over every document of each band
// once its postings are in, which then neither lists nor orders anything.
enum class FinalPass { listed, dense };

// The term-at-a-time walk: the query's entries in order and, for each, the
// postings of its term in order; then the score of every reached document.
template <class Scores>
void walk_postings(const InvertedIndex& inverted, const SparseVectorView& query, Scores& scores,
                   ScoreAccumulator& scratch, std::span<const double> norms, double qnorm,
                   std::span<double> result, FinalPass pass) {
    // The documents are walked in bands, each band's sums few enough to stay
    // in cache while the band's postings land on them at random. A band holds
    // all of a document's postings, which it takes in the query's order as
    // before, so every sum is the same; cursor[k] is where entry k's postings
    // of the next band start.
    const bool dense = pass == FinalPass::dense && requires { scores.take(std::size_t{0}); };
    std::vector<std::size_t> cursor(query.indices.size());
    for (std::size_t k = 0; k < cursor.size(); ++k) {
        cursor[k] = static_cast<std::size_t>(inverted.term_ptr[static_cast<std::size_t>(query.indices[k])]);
    }
    const std::span<const std::int32_t> docs(inverted.docs);
    for (std::int32_t band = 0; band < inverted.n_docs; band += std::min(kBandDocuments, inverted.n_docs - band)) {
        const std::int32_t band_end = band + std::min(kBandDocuments, inverted.n_docs - band);
        const bool last = band_end == inverted.n_docs;
        if constexpr (requires { scores.begin_band(0, 0); }) {
            scores.begin_band(static_cast<std::size_t>(band), static_cast<std::size_t>(band_end));
        }
        for (std::size_t k = 0; k < cursor.size(); ++k) {
            const auto begin = cursor[k];
            auto end = static_cast<std::size_t>(inverted.term_ptr[static_cast<std::size_t>(query.indices[k]) + 1]);
            if (!last) {
                end = static_cast<std::size_t>(std::lower_bound(docs.begin() + begin, docs.begin() + end, band_end) -
                                               docs.begin());
            }
            const auto band_docs = docs.subspan(begin, end - begin);
            const auto band_weights = std::span(inverted.weights).subspan(begin, end - begin);
            if constexpr (requires { scores.take(std::size_t{0}); }) {
                if (dense) {
                    scores.accumulate_unlisted(band_docs, band_weights, query.values[k]);
                } else {
                    scores.accumulate(band_docs, band_weights, query.values[k]);
                }
            } else {
                scores.accumulate(band_docs, band_weights, query.values[k]);
            }
            cursor[k] = end;
        }
        if constexpr (requires { scores.take(std::size_t{0}); }) {
            if (dense) score_band(inverted, query, scores, band, band_end, norms, qnorm, result);
        }
        if constexpr (requires { scores.begin_band(0, 0); }) {
            if (!dense) score_listed_in_place(scratch, band, band_end, norms, qnorm, result);
        }
    }
    if constexpr (!requires { scores.begin_band(0, 0); }) {
        if (!dense) score_listed(scores, scratch, norms, qnorm, result);
    }
}

// The postings a query walks, capped at the number of documents: an upper
// bound on the documents it reaches.
std::size_t reach_bound(const InvertedIndex& inverted, const SparseVectorView& query) {
    std::int64_t postings = 0;
    for (const std::int32_t t : query.indices) postings += inverted.postings_count(t);
    return static_cast<std::size_t>(std::min<std::int64_t>(postings, inverted.n_docs));
}

// The cheaper way to end a walk that reaches at most `reach` documents. The
// dense pass reads every norm and divides for every document, so under naive
// it pays once the postings may reach about three tenths of the documents:
// measured at 5 * 10^5 documents on Zipf-drawn and frequent-term queries of
// 1 to 500 terms, dense took 1.16 to 1.6 times listing's time up to a bound of
// 29 %, 1.01 at 31 %, 0.92 to 0.95 at 34 to 38 %, and 0.6 to 0.9 beyond. A
// 128-bit sum costs more to read than it saves, so it goes dense only where
// the postings may reach every document. Sums kept in slots have no order to
// read them in, and a NaN query norm would send every document to the dense
// pass's look-up.
FinalPass final_pass(ScoreAccumulator::Layout layout, std::size_t reach, std::int32_t n_docs, double qnorm) {
    const auto documents = static_cast<std::size_t>(n_docs);
    const bool dense = qnorm > 0.0 && ((layout == ScoreAccumulator::Layout::sums && reach >= documents / 10 * 3) ||
                                       (layout == ScoreAccumulator::Layout::wide && reach >= documents));
    return dense ? FinalPass::dense : FinalPass::listed;
}

// ---------------------------------------------------------------------------
// Document-at-a-time.

// The old traversal, kept as the fallback: the merge join of the query with every row.
void score_daat_merge(const CsrView& csr, std::span<const double> norms, ReductionPolicy policy,
                      const SparseVectorView& query, double qnorm, std::span<double> result) {
    with_accumulator(policy, [&]<class Accumulator>(Accumulator) {
        for (std::int32_t d = 0; d < csr.n_docs; ++d) {
            const auto i = static_cast<std::size_t>(d);
            if (norms[i] == 0.0) {
                result[i] = 0.0;
            } else {
                const double dot = sparse_dot_with(OneByOne<Accumulator>{}, query, csr.row(d));
                result[i] = canonical_nan(dot / (norms[i] * qnorm));
            }
        }
    });
}

// 64 values, eight cache lines, ahead of the row walk.
constexpr std::size_t kValuesAhead = 64;

// Each row is walked once, up to the query's largest term; slot_of maps a term
// to its position in the query (or kNoSlot), so the matched terms enter in
// ascending order as q * w, exactly as the merge would feed them.
template <class MakeSum>
void score_daat_table(const CsrView& csr, std::span<const double> norms, const SparseVectorView& query,
                      double qnorm, std::span<double> result, MakeSum make_sum) {
    const std::int32_t last = query.indices.back();
    std::vector<std::int32_t> slot_of(static_cast<std::size_t>(last) + 1, ScoreAccumulator::kNoSlot);
    for (std::size_t k = 0; k < query.indices.size(); ++k) {
        slot_of[static_cast<std::size_t>(query.indices[k])] = static_cast<std::int32_t>(k);
    }
    const std::size_t nnz = csr.values.size();
    for (std::int32_t d = 0; d < csr.n_docs; ++d) {
        const auto i = static_cast<std::size_t>(d);
        if (norms[i] == 0.0) {
            result[i] = 0.0;
            continue;
        }
        auto sum = make_sum();
        const auto end = static_cast<std::size_t>(csr.indptr[i + 1]);
        for (auto j = static_cast<std::size_t>(csr.indptr[i]); j < end; ++j) {
            // The values are read only where a term matches, a pattern the
            // hardware's prefetchers do not follow: fetch them ahead of the walk.
            if (j + kValuesAhead < nnz) __builtin_prefetch(csr.values.data() + j + kValuesAhead);
            const std::int32_t t = csr.indices[j];
            if (t > last) break;
            const std::int32_t s = slot_of[static_cast<std::size_t>(t)];
            if (s != ScoreAccumulator::kNoSlot) sum.add(query.values[static_cast<std::size_t>(s)] * csr.values[j]);
        }
        result[i] = canonical_nan(sum.result() / (norms[i] * qnorm));
    }
}

// A Fixed128Sum with its bounds, for the table walk.
struct BoundedFixedSum {
    const ExponentBounds* bounds;
    Fixed128Sum sum;
    void add(double x) { sum.add(x, bounds->lo + 1023); }
    double result() const { return sum.result(bounds->lo); }
};

}  // namespace

void score_daat(const CsrView& csr, const InvertedIndex& inverted, std::span<const double> norms,
                ReductionPolicy policy, const SparseVectorView& query, double qnorm, std::span<double> result,
                Path path) {
    if (qnorm == 0.0 || query.indices.empty()) {
        std::fill(result.begin(), result.end(), 0.0);
        return;
    }
    if (path == Path::fallback) {
        score_daat_merge(csr, norms, policy, query, qnorm, result);
        return;
    }
    const auto table = [&](auto make_sum) { score_daat_table(csr, norms, query, qnorm, result, make_sum); };
    switch (policy) {
        case ReductionPolicy::naive: return table([] { return NaiveAccumulator{}; });
        case ReductionPolicy::neumaier: return table([] { return NeumaierAccumulator{}; });
        case ReductionPolicy::pairwise:
            // A document takes at most one term per query entry.
            return with_bounded_pairwise(query.indices.size(), [&]<class Accumulator>(Accumulator) {
                table([] { return Accumulator{}; });
            });
        case ReductionPolicy::exact:
            if (const auto bounds = product_bounds(inverted, query)) {
                return table([&] { return BoundedFixedSum{&*bounds, {}}; });
            }
            return table([] { return ExactAccumulator{}; });
    }
}

void score_taat(const InvertedIndex& inverted, std::span<const double> norms, ReductionPolicy policy,
                const SparseVectorView& query, double qnorm, ScoreAccumulator& scratch, std::span<double> result,
                Path path) {
    if (query.indices.empty() || qnorm == 0.0) {
        std::fill(result.begin(), result.end(), 0.0);
        return;
    }

    // Under exact, whether the query's products allow 128-bit sums decides the layout.
    const auto bounds = policy == ReductionPolicy::exact && path == Path::fast ? product_bounds(inverted, query)
                                                                                : std::nullopt;
    using Layout = ScoreAccumulator::Layout;
    const Layout layout = policy == ReductionPolicy::naive ? Layout::sums : bounds ? Layout::wide : Layout::slots;
    scratch.prepare(static_cast<std::size_t>(inverted.n_docs), layout);
    const std::size_t reach = reach_bound(inverted, query);
    const FinalPass pass = path == Path::fast ? final_pass(layout, reach, inverted.n_docs, qnorm) : FinalPass::listed;
    if (pass == FinalPass::listed) scratch.make_room(reach);

    const auto walk = [&](auto& scores) {
        walk_postings(inverted, query, scores, scratch, norms, qnorm, result, pass);
    };
    const auto per_document = [&](auto lanes) {
        PerDocumentScores<decltype(lanes)> scores(scratch, lanes, reach);
        walk(scores);
    };
    switch (policy) {
        case ReductionPolicy::naive: {
            NaiveScores scores(scratch, result);
            walk(scores);
            return;
        }
        case ReductionPolicy::neumaier: return per_document(PlainLanes<NeumaierAccumulator>{});
        case ReductionPolicy::pairwise:
            // A document takes at most one term per query entry.
            return with_bounded_pairwise(query.indices.size(), [&]<class Accumulator>(Accumulator) {
                per_document(PlainLanes<Accumulator>{});
            });
        case ReductionPolicy::exact:
            if (bounds) {
                WideScores scores(scratch, *bounds);
                walk(scores);
                return;
            }
            return per_document(PlainLanes<ExactAccumulator>{});
    }
}

}  // namespace vandrel
