// The finiteness test every score vector passes before it is ranked or measured.
#pragma once

#include <span>

namespace vandrel {

inline constexpr const char* kScoresNotFinite = "scores must all be finite";

// Returns the view unchanged when every value is finite (subnormals and both
// zeros included); otherwise throws std::invalid_argument. An empty view passes.
std::span<const double> require_finite(std::span<const double> scores);

}  // namespace vandrel
