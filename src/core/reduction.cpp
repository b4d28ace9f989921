#include "core/reduction.h"

#include <stdexcept>

namespace vandrel {

ReductionPolicy check_reduction_policy(std::int32_t value) {
    return check_choice(kReductionPolicies, value, kReductionPolicyOutOfRange);
}

double ExactAccumulator::result() const {
    if (partials_.empty()) return 0.0;
    std::size_t j = partials_.size() - 1;
    double hi = partials_[j];
    double lo = 0.0;
    // Sum from the top down until the first partial that does not fit into hi.
    while (j > 0) {
        j = j - 1;
        const double y = partials_[j];
        const double x = hi;
        hi = x + y;
        lo = y - (hi - x);
        if (lo != 0.0) break;
    }
    // hi is correctly rounded unless lo sits exactly half an ulp away and the
    // partials below it push the true sum past the halfway point: then round
    // away from hi, as half-even across all the remaining partials demands.
    if (lo != 0.0 && j > 0 && ((lo < 0.0 && partials_[j - 1] < 0.0) || (lo > 0.0 && partials_[j - 1] > 0.0))) {
        const double y = lo + lo;
        const double x = hi + y;
        if (x - hi == y) hi = x;
    }
    return hi;
}

double reduce_terms(std::span<const double> terms, ReductionPolicy policy, Path path) {
    return sum_terms(
        policy, terms.size(),
        [terms](auto& acc) {
            add_each(acc, terms.size(), [terms](std::size_t i) { return terms[i]; }, reading_ahead(terms.data()));
        },
        path);
}

double reduce_sum(std::span<const double> values, std::int32_t policy) {
    return canonical_nan(reduce_terms(values, check_reduction_policy(policy)));
}

}  // namespace vandrel
