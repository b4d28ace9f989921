#include "metrics/fks.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "core/reduction.h"
#include "metrics/kendall.h"

namespace vandrel {

namespace {

// Wider than fks_max's k because normalisation passes a list length; k^2 is
// exact in 64 bits for any length a pair loop could ever finish.
double ceiling(std::int64_t k, double penalty) {
    if (k <= 0) return 0.0;
    const double within_lists = (static_cast<double>(k) * penalty) * static_cast<double>(k - 1);
    return within_lists + static_cast<double>(k * k);
}

// The distinct identifiers of both lists: those of a in the order of a, then
// those that only b holds, in the order of b.
std::vector<std::int32_t> union_in_order(std::span<const std::int32_t> a, std::span<const std::int32_t> b) {
    std::vector<std::int32_t> u;
    u.reserve(a.size() + b.size());
    IdentifierSet seen;
    seen.reserve(a.size() + b.size());
    for (const std::int32_t x : a) {
        if (seen.insert(x).second) u.push_back(x);
    }
    for (const std::int32_t x : b) {
        if (seen.insert(x).second) u.push_back(x);
    }
    return u;
}

constexpr std::int32_t kMissing = -1;

// Where one union element sits in each list (its last occurrence), or kMissing.
struct Placement {
    std::int32_t in_a;
    std::int32_t in_b;
};

}  // namespace

void check_fks_penalty(double penalty) {
    if (!(penalty >= 0.0 && penalty <= 1.0)) throw std::invalid_argument(kFksPenaltyOutOfRange);
}

double fks_max(std::int32_t k, double penalty) {
    check_fks_penalty(penalty);
    return ceiling(k, penalty);
}

double kendall_fks(std::span<const std::int32_t> a, std::span<const std::int32_t> b, double penalty,
                   bool normalise) {
    check_fks_penalty(penalty);

    const std::vector<std::int32_t> u = union_in_order(a, b);
    const PositionMap positions_a(a);
    const PositionMap positions_b(b);

    // The pair loop visits every element m - 1 times; looking its places up once
    // here keeps hashing out of it.
    std::vector<Placement> place(u.size());
    for (std::size_t i = 0; i < u.size(); ++i) {
        place[i].in_a = positions_a.find(u[i]).value_or(kMissing);
        place[i].in_b = positions_b.find(u[i]).value_or(kMissing);
    }

    // Where a pair may or may not count, 0.0 is added when it does not: that
    // leaves every bit of the total as it was (the total is never -0.0 or NaN)
    // and spares branches that shuffled lists mispredict half the time.
    NaiveAccumulator total;
    const std::size_t m = place.size();
    for (std::size_t i = 0; i + 1 < m; ++i) {
        const Placement x = place[i];
        const bool x_in_a = x.in_a != kMissing;
        const bool x_in_b = x.in_b != kMissing;
        for (std::size_t j = i + 1; j < m; ++j) {
            const Placement y = place[j];
            const bool y_in_a = y.in_a != kMissing;
            const bool y_in_b = y.in_b != kMissing;
            if (x_in_a && y_in_a) {
                if (x_in_b && y_in_b) {
                    // Ranked by both lists: counts when they disagree on the order.
                    total.add(static_cast<double>((x.in_a < y.in_a) != (x.in_b < y.in_b)));
                } else if (!x_in_b && !y_in_b) {
                    total.add(penalty);
                } else {
                    // b holds one of them: counts when a ranks the other one ahead.
                    const Placement& lacking = x_in_b ? y : x;
                    const Placement& holding = x_in_b ? x : y;
                    total.add(static_cast<double>(lacking.in_a < holding.in_a));
                }
            } else if (x_in_b && y_in_b) {
                if (!x_in_a && !y_in_a) {
                    total.add(penalty);
                } else {
                    // a holds one of them: counts when b ranks the other one ahead.
                    const Placement& lacking = x_in_a ? y : x;
                    const Placement& holding = x_in_a ? x : y;
                    total.add(static_cast<double>(lacking.in_b < holding.in_b));
                }
            } else {
                // One only in a, the other only in b.
                total.add(1.0);
            }
        }
    }

    const double t = total.result();
    if (!normalise) return t;
    const double c = ceiling(static_cast<std::int64_t>(std::max(a.size(), b.size())), penalty);
    return c > 0.0 ? t / c : 0.0;
}

}  // namespace vandrel
