// Roundings of the Staple tracker, each the one its step asks for.
#pragma once

#include <algorithm>
#include <cmath>

namespace staple {

// Nearest, halves away from zero.
inline int roundAway(double v) { return static_cast<int>(std::round(v)); }

// Nearest, halves to even.
inline int roundEven(double v) { return static_cast<int>(std::nearbyint(std::clamp(v, -1e9, 1e9))); }

// Toward zero, saturating (a centre may drift far off the image over a long track); NaN gives 0.
inline int truncToInt(double v) {
  constexpr double kLimit = 1 << 30;
  if (std::isnan(v)) return 0;
  return static_cast<int>(std::clamp(v, -kLimit, kLimit));
}

}  // namespace staple
