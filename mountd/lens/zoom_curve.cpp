/*
 * Converts between motor positions and zoom factors with fitted polynomials one way and a
 * table-guided search the other. The step count selects both the curve and the anchor table, but
 * the two selections differ: variants with 10000 added find a curve and no table. For the way
 * back, a caller turns the wanted factor into an index with zoom_index, searches that anchor
 * interval, and uses zoom_fallback_position when nothing matches. There is no mutable state, so
 * the order of calls matters only through the values passed on.
 */
#include "mountd/lens/zoom_curve.h"

#include <array>
#include <cmath>

namespace mountd::lens {

namespace {

enum class lens_type { none, x10, x20, x30 };

// Positions of each whole zoom factor; entries 0 and 1 are the wide end, the last two the last
// step, so the search for the largest factor has a pair to look in.
constexpr std::array<uint16_t, 12> anchors_10x = {0, 0, 596, 970, 1166, 1335, 1456, 1571, 1664, 1747, 1824, 1824};
constexpr std::array<uint16_t, 22> anchors_20x = {0,    0,    753,  1062, 1304, 1503, 1630, 1773, 1882, 1971, 2049,
                                                  2118, 2177, 2228, 2271, 2307, 2339, 2366, 2391, 2412, 2432, 2432};
constexpr std::array<uint16_t, 32> anchors_30x = {0,    0,    860,  1275, 1560, 1756, 1903, 2025, 2124, 2210, 2285,
                                                  2354, 2423, 2480, 2529, 2572, 2619, 2661, 2702, 2743, 2778, 2810,
                                                  2838, 2862, 2884, 2903, 2921, 2935, 2951, 2964, 2976, 2976};
// Ties each table's end to its lens's step count, so that changing one without the other fails to
// compile and the fallback cannot stop short of the tele end.
static_assert(anchors_10x.back() == lens_10x_steps && anchors_20x.back() == lens_20x_steps &&
              anchors_30x.back() == lens_30x_steps);

// Where the 20x and 30x fits change from the wide-end polynomial to the tele-end one.
constexpr double split_20x = 1517;
constexpr double split_30x = 2389;

lens_type curve_type(uint32_t max_steps) {
  switch (max_steps) {
    case lens_10x_steps:
    case lens_10x_steps + lens_variant_offset:
      return lens_type::x10;
    case lens_20x_steps:
    case lens_20x_steps + lens_variant_offset:
      return lens_type::x20;
    case lens_30x_steps:
    case lens_30x_steps + lens_variant_offset:
      return lens_type::x30;
    default:
      return lens_type::none;
  }
}

// The fitted polynomials, term by term as the fit gives them (real powers of d), so a reference
// evaluated in the same order gives the same doubles.
zoom_curve_value curve_10x(double d) {
  return {1.6631e-9 * std::pow(d, 3) - 1.3293411e-6 * std::pow(d, 2) + 0.001811 * d + 1.026,
          1.22388e-9 * std::pow(d, 3) - 9.78259876e-7 * std::pow(d, 2) + 0.0013328272 * d + 1};
}

zoom_curve_value curve_20x(double d) {
  // The split belongs to the wide-end polynomial: 1517 itself still uses the quadratic, and the
  // higher-order fit begins just above it.
  if (d > split_20x)
    return {8.0949187e-14 * std::pow(d, 5) - 7.65233e-10 * std::pow(d, 4) + 2.89058e-6 * std::pow(d, 3) -
                0.005443622 * std::pow(d, 2) + 5.1116696 * d - 1910.7841,
            6.06293889e-11 * std::pow(d, 4) - 4.79723657e-7 * std::pow(d, 3) + 0.00142807256 * std::pow(d, 2) -
                1.88709768 * d + 936.22};
  return {1.77148219e-6 * std::pow(d, 2) + 2.83359957e-6 * d + 1,
          1.19365988e-6 * std::pow(d, 2) + 1.90933567e-6 * d + 1};
}

zoom_curve_value curve_30x(double d) {
  if (d > split_30x)
    return {2.9201317e-10 * std::pow(d, 4) - 3.0458717e-6 * std::pow(d, 3) + 0.011916839 * std::pow(d, 2) -
                20.704211 * d + 13478.664,
            1.270625e-12 * std::pow(d, 5) - 1.7250138e-8 * std::pow(d, 4) + 9.3682655e-5 * std::pow(d, 3) -
                0.25438511 * std::pow(d, 2) + 345.36252 * d - 187533.26};
  return {7.6432333e-13 * std::pow(d, 4) - 2.4359488e-9 * std::pow(d, 3) + 3.5510497e-6 * std::pow(d, 2) -
              0.00057487854 * d + 1,
          4.7966609e-13 * std::pow(d, 4) - 1.5287275e-9 * std::pow(d, 3) + 2.2285309e-6 * std::pow(d, 2) -
              0.00036077631 * d + 1};
}

// The fits can dip below 1 near the wide end: the 30x curve gives about 0.976 at position 100,
// which is stored as 1. The search compares unfloored values, so it does not see this limit.
float at_least_one(double v) { return v <= 1 ? 1.0f : static_cast<float>(v); }

// Far above the largest table index, small enough for int arithmetic on it.
constexpr double index_cap = 1000;

}  // namespace

std::optional<zoom_curve_value> zoom_curve(uint32_t max_steps, double d) {
  switch (curve_type(max_steps)) {
    case lens_type::x10:
      return curve_10x(d);
    case lens_type::x20:
      return curve_20x(d);
    case lens_type::x30:
      return curve_30x(d);
    case lens_type::none:
      break;
  }
  return std::nullopt;
}

void len_pos_to_zoom_value(uint32_t max_steps, int position, float& z, float& k) {
  std::optional<zoom_curve_value> v = zoom_curve(max_steps, static_cast<double>(position));
  z = v ? at_least_one(v->z) : 1.0f;
  k = v ? at_least_one(v->k) : 1.0f;
}

std::span<const uint16_t> zoom_anchor_table(uint32_t max_steps) {
  // Only the exact step counts match, so 11824 gets an empty span although curve_type accepts it.
  // The spans refer to constants with static storage and stay valid after the return.
  switch (max_steps) {
    case lens_10x_steps:
      return anchors_10x;
    case lens_20x_steps:
      return anchors_20x;
    case lens_30x_steps:
      return anchors_30x;
    default:
      return {};
  }
}

int from_zoom_value_search_len_pos(uint32_t max_steps, int index, double wanted) {
  std::span<const uint16_t> anchors = zoom_anchor_table(max_steps);
  if (anchors.empty()) return zoom_search_no_table;
  // The sign is tested before the cast, since a negative index would turn into a huge unsigned
  // one. An interval needs two entries: with the 12 entries of the 10x table, index 10 is the last
  // usable one.
  if (index < 0 || static_cast<size_t>(index) + 1 >= anchors.size()) return zoom_search_not_found;
  for (int pos = anchors[index]; pos <= anchors[index + 1]; ++pos) {
    // The dereference is sound because each step count with an anchor table also has a curve.
    // Scanning upwards makes the lowest matching position win when several lie within the
    // tolerance.
    if (std::fabs(zoom_curve(max_steps, pos)->z - wanted) < zoom_search_tolerance) return pos;
  }
  return zoom_search_not_found;
}

int zoom_index(double wanted) {
  // Written as a negation because comparisons with NaN are false, so NaN takes this branch too.
  // Positive infinity passes and is capped to 1000, an index that no table reaches.
  if (!(wanted >= 0)) return -1;  // negative or NaN
  return static_cast<int>(std::fmin(wanted, index_cap));
}

int zoom_fallback_position(uint32_t max_steps, double wanted) {
  std::span<const uint16_t> anchors = zoom_anchor_table(max_steps);
  if (anchors.empty()) return -1;
  const double last = static_cast<double>(anchors.size() - 1);
  // NaN needs its own case: fmin would return the other operand and send the lens to the tele end,
  // whereas 0 selects the wide end. Otherwise a 10x lens asked for 3.6 rounds to entry 4 and goes
  // to 1166.
  const double nearest = std::isnan(wanted) ? 0 : std::round(std::fmax(0.0, std::fmin(wanted, last)));
  const int pos = anchors[static_cast<size_t>(nearest)];
  return pos > static_cast<int>(max_steps) ? static_cast<int>(max_steps) : pos;
}

}  // namespace mountd::lens
