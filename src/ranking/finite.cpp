#include "ranking/finite.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace vandrel {

std::span<const double> require_finite(std::span<const double> scores) {
    constexpr double kLargest = std::numeric_limits<double>::max();
    for (const double v : scores) {
        // Written as "not (|v| <= largest)" so that NaN, whose comparisons are
        // all false, fails together with the infinities.
        if (!(std::fabs(v) <= kLargest)) throw std::invalid_argument(kScoresNotFinite);
    }
    return scores;
}

}  // namespace vandrel
