// The finiteness test every score vector passes before it is ranked or measured.
#pragma once

#include <cmath>
#include <limits>
#include <span>

namespace vandrel {

inline constexpr const char* kScoresNotFinite = "scores must all be finite";

// The test of one value, written as "|v| <= largest" so that NaN, whose
// comparisons are all false, fails together with the infinities. Loops that
// read the scores anyway fold it in instead of calling require_finite.
inline bool is_finite_score(double v) { return std::fabs(v) <= std::numeric_limits<double>::max(); }

// Returns the view unchanged when every value is finite (subnormals and both
// zeros included); otherwise throws std::invalid_argument. An empty view passes.
std::span<const double> require_finite(std::span<const double> scores);

}  // namespace vandrel
