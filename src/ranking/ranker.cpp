#include "ranking/ranker.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <utility>

#include "ranking/finite.h"
#include "ranking/key_sorts.h"

namespace vandrel {

using ranking::SortKey;

namespace {

// Sorts entries by their high 32 bits, stably, one byte at a time from the
// lowest (moved is the scratch). All four byte counts are taken in one read; a
// byte that every entry shares would leave the order as it is, and is skipped.
void radix_sort_high_halves(std::vector<std::uint64_t>& entries, std::vector<std::uint64_t>& moved) {
    std::array<std::array<std::size_t, 256>, 4> start{};
    for (const std::uint64_t x : entries) {
        for (int b = 0; b < 4; ++b) ++start[b][(x >> (32 + 8 * b)) & 0xff];
    }
    for (int b = 0; b < 4; ++b) {
        std::array<std::size_t, 256>& at = start[b];
        if (std::find(at.begin(), at.end(), entries.size()) != at.end()) continue;
        std::size_t total = 0;
        for (std::size_t& s : at) total += std::exchange(s, total);
        const int shift = 32 + 8 * b;
        for (const std::uint64_t x : entries) moved[at[(x >> shift) & 0xff]++] = x;
        entries.swap(moved);
    }
}

// Places of the documents in the order of the tie-breaks: lower rank under
// priority[0] first, then under priority[1], and so on, then lower identifier
// rank. A least-significant-first radix sort: the documents start in identifier
// rank order, and each attribute, from the last of the priority to the first,
// is a stable sort of that order. An attribute repeated later in the priority
// never decides (its earlier entry tied), so only first occurrences count.
std::vector<std::uint32_t> combined_tie_ranks(std::span<const std::int32_t> ranks,
                                              std::span<const std::int32_t> id_ranks,
                                              std::span<const std::int32_t> priority) {
    std::vector<std::int32_t> attrs;
    for (const std::int32_t a : priority) {
        if (std::find(attrs.begin(), attrs.end(), a) == attrs.end()) attrs.push_back(a);
    }
    // With no attribute to consult, the identifier ranks are the tie ranks.
    if (attrs.empty()) return {id_ranks.begin(), id_ranks.end()};

    const std::size_t n = id_ranks.size();
    std::vector<std::uint32_t> order(n);
    for (std::size_t d = 0; d < n; ++d) order[static_cast<std::size_t>(id_ranks[d])] = static_cast<std::uint32_t>(d);
    std::vector<std::uint64_t> entries(n);
    std::vector<std::uint64_t> moved(entries.size());
    for (auto a = attrs.rbegin(); a != attrs.rend(); ++a) {
        const std::int32_t* row = ranks.data() + static_cast<std::size_t>(*a) * n;
        for (std::size_t i = 0; i < n; ++i) {
            // Flipping the sign bit makes unsigned order the signed order of ranks.
            const std::uint32_t rank = static_cast<std::uint32_t>(row[order[i]]) ^ 0x80000000u;
            entries[i] = (static_cast<std::uint64_t>(rank) << 32) | order[i];
        }
        radix_sort_high_halves(entries, moved);
        for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(entries[i]);
    }

    std::vector<std::uint32_t> tie_ranks(n);
    for (std::size_t i = 0; i < n; ++i) tie_ranks[order[i]] = static_cast<std::uint32_t>(i);
    return tie_ranks;
}

// Scores looked at together before any is kept.
constexpr std::size_t kScanBlock = 32;

// Below this many candidates a selection pass costs more than it saves.
constexpr std::size_t kFewestCandidates = 1024;

// Keeps the m best of keys[0, count), the m-th of them at keys[m - 1], and
// every key tied on score with it, at the front; returns how many are kept.
std::size_t keep_best(SortKey* keys, std::size_t count, std::size_t m) {
    std::nth_element(keys, keys + (m - 1), keys + count,
                     [](const SortKey& a, const SortKey& b) { return ranking::key_less(a, b); });
    const std::uint64_t threshold = ranking::score_key_of(keys[m - 1]);
    SortKey* kept = keys + m;
    for (SortKey* p = keys + m; p < keys + count; ++p) {
        *kept = *p;
        kept += ranking::score_key_of(*p) == threshold;
    }
    return static_cast<std::size_t>(kept - keys);
}

}  // namespace

SelectionStrategy check_selection(std::int32_t value) {
    return check_choice(kSelectionStrategies, value, kSelectionOutOfRange);
}

Ranker::Ranker(std::span<const std::int32_t> ranks, std::span<const std::int32_t> id_ranks,
               std::span<const std::int32_t> priority, std::int32_t n_attrs) {
    if (id_ranks.empty()) throw std::invalid_argument(kEmptyCorpus);
    if (id_ranks.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::invalid_argument(kCorpusTooLarge);
    }
    const auto n_docs = static_cast<std::int32_t>(id_ranks.size());
    if (n_attrs < 0) throw std::invalid_argument(kRankMatrixShape);
    // With no attributes the matrix is never read (no priority entry can name
    // one), so its length is not held against anything.
    if (n_attrs > 0) {
        if (ranks.size() % static_cast<std::size_t>(n_attrs) != 0) throw std::invalid_argument(kRankMatrixShape);
        const std::uint64_t expected = static_cast<std::uint64_t>(n_attrs) * static_cast<std::uint64_t>(n_docs);
        if (static_cast<std::uint64_t>(ranks.size()) != expected) throw std::invalid_argument(kRankMatrixSize);
    }
    if (priority.size() > static_cast<std::size_t>(kMaxKeyAttrs)) throw std::invalid_argument(kPriorityTooLong);

    // Distinct identifier ranks make the tie ranks distinct, which is what lets
    // every strategy agree on one permutation.
    std::vector<std::uint8_t> seen(static_cast<std::size_t>(n_docs), 0);
    for (const std::int32_t id : id_ranks) {
        if (id < 0 || id >= n_docs || seen[static_cast<std::size_t>(id)] != 0) {
            throw std::invalid_argument(kIdRanksNotBijection);
        }
        seen[static_cast<std::size_t>(id)] = 1;
    }
    for (const std::int32_t attr : priority) {
        if (attr < 0 || attr >= n_attrs) throw std::invalid_argument(kPriorityUnknownAttr);
    }
    n_docs_ = n_docs;
    tie_ranks_ = combined_tie_ranks(ranks, id_ranks, priority);
}

// Writes, in document order, a key for every document that may rank among the
// first m (all of them when m is a large share of the corpus) and returns those
// keys; throws when a score is not finite. A document is dropped only when m
// documents seen before it have higher scores, so the first m of the returned
// keys under key_less are the first m of the whole ranking. The tie ranks are
// filled in once the candidates are known.
std::span<SortKey> Ranker::gather(std::span<const double> scores, std::size_t m) {
    const auto n = static_cast<std::size_t>(n_docs_);
    keys_.resize(n);
    SortKey* keys = keys_.data();
    const double* s = scores.data();
    bool bad = false;
    std::size_t count = 0;
    if (4 * m >= n) {
        for (std::size_t d = 0; d < n; ++d) {
            bad |= !is_finite_score(s[d]);
            keys[d] = ranking::make_key(ranking::descending_score_key(s[d]), tie_ranks_[d], static_cast<std::uint32_t>(d));
        }
        count = n;
    } else {
        std::size_t capacity = std::min(n, std::max(4 * m, kFewestCandidates));
        // Documents scoring below it cannot be among the first m. A block whose
        // scores all lie below it is passed over after one vectorisable look.
        double floor = -std::numeric_limits<double>::infinity();
        for (std::size_t start = 0; start < n; start += kScanBlock) {
            const std::size_t end = std::min(n, start + kScanBlock);
            bool any = false;
            bool finite = true;
            for (std::size_t d = start; d < end; ++d) {
                any |= s[d] >= floor;
                finite &= is_finite_score(s[d]);
            }
            bad |= !finite;
            if (!any) continue;
            for (std::size_t d = start; d < end; ++d) {
                // Written always, kept only when the count moves past it.
                keys[count] = ranking::make_key(ranking::descending_score_key(s[d]), 0, static_cast<std::uint32_t>(d));
                count += s[d] >= floor;
                if (count == capacity) {
                    count = keep_best(keys, count, m);
                    floor = s[ranking::doc_of(keys[m - 1])];
                    // Ties at the floor can fill most of the room: give them more.
                    if (count > capacity / 2) capacity = std::min(n, 2 * capacity);
                }
            }
        }
        for (std::size_t i = 0; i < count; ++i) {
            const SortKey k = keys[i];
            const auto d = static_cast<std::size_t>(ranking::doc_of(k));
            keys[i] = ranking::make_key(ranking::score_key_of(k), tie_ranks_[d], static_cast<std::uint32_t>(d));
        }
    }
    if (bad) throw std::invalid_argument(kScoresNotFinite);
    return {keys, count};
}

std::vector<std::int32_t> Ranker::read_back(std::size_t count) const {
    std::vector<std::int32_t> docs(count);
    for (std::size_t i = 0; i < count; ++i) docs[i] = ranking::doc_of(keys_[i]);
    return docs;
}

std::vector<std::int32_t> Ranker::rank(std::span<const double> scores, std::int32_t selection) {
    if (scores.size() != static_cast<std::size_t>(n_docs_)) throw std::invalid_argument(kScoreCountMismatch);
    const std::span<SortKey> keys = gather(scores, static_cast<std::size_t>(n_docs_));
    switch (check_selection(selection)) {
        case SelectionStrategy::stable_sort:
            merge_sort(keys);
            break;
        case SelectionStrategy::bounded_heap:
            heap_sort(keys);
            break;
        case SelectionStrategy::full_sort:
        case SelectionStrategy::partial_sort:
        case SelectionStrategy::nth_element:
            introsort(keys);
            break;
    }
    return read_back(keys.size());
}

std::vector<std::int32_t> Ranker::top_k(std::span<const double> scores, std::int32_t m, std::int32_t selection) {
    if (scores.size() != static_cast<std::size_t>(n_docs_)) throw std::invalid_argument(kScoreCountMismatch);
    if (m < 0 || m > n_docs_ || !names_choice(kSelectionStrategies, selection)) {
        // The scores are tested first, as when every argument is good.
        require_finite(scores);
        if (m < 0) throw std::invalid_argument(kNegativeM);
        if (m > n_docs_) throw std::invalid_argument(kMTooLarge);
        check_selection(selection);
    }
    const auto count = static_cast<std::size_t>(m);
    if (count == 0) {
        require_finite(scores);
        return {};
    }
    switch (check_selection(selection)) {
        case SelectionStrategy::partial_sort:
            partial_sort(gather(scores, count), count);
            break;
        case SelectionStrategy::nth_element:
            select_then_sort(gather(scores, count), count);
            break;
        case SelectionStrategy::full_sort:
        case SelectionStrategy::stable_sort:
        case SelectionStrategy::bounded_heap:
            introsort(gather(scores, static_cast<std::size_t>(n_docs_)));
            break;
    }
    return read_back(count);
}

}  // namespace vandrel
