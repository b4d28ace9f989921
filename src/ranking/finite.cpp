/*
 * Rejects a score view holding any NaN or infinity, else returns it unchanged.
 */
#include "ranking/finite.h"

#include <stdexcept>

namespace vandrel {

std::span<const double> require_finite(std::span<const double> scores) {
    for (const double v : scores) {
        // Throws at the first failing value; the rest are not read.
        if (!is_finite_score(v)) throw std::invalid_argument(kScoresNotFinite);
    }
    return scores;
}

}  // namespace vandrel
