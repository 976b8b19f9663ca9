// Zoom curves of the three zoom lenses: motor position (0 at the wide end up to the lens's last
// step at the tele end) to optical zoom factor and field-of-view factor, and a wanted zoom factor
// back to a position by a search between tabulated anchors. The lens type is known by its number
// of steps (Maxopticalstep). Pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace mountd::lens {

// Steps of the three lens types; the 1xxxx variants share the curves but have no anchor table.
constexpr uint32_t lens_10x_steps = 1824;
constexpr uint32_t lens_20x_steps = 2432;
constexpr uint32_t lens_30x_steps = 2976;
constexpr uint32_t lens_variant_offset = 10000;

// The search's results besides a position.
constexpr int zoom_search_not_found = -3;  // no position of the anchor interval matches
constexpr int zoom_search_no_table = -1;   // no anchor table for this lens type
// How close z(position) must come to the wanted factor for the search to take it.
constexpr double zoom_search_tolerance = 0.04;

// The unfloored optical zoom z(d) and field-of-view factor k(d) at position d, in double
// precision; nullopt when the lens type has no curve.
struct zoom_curve_value {
  double z;
  double k;
};
std::optional<zoom_curve_value> zoom_curve(uint32_t max_steps, double d);

// Optical zoom z and field-of-view factor k at a position, stored as 32-bit reals, both at least
// 1 (a curve value of 1 or below gives exactly 1). Both are 1 without a curve.
void len_pos_to_zoom_value(uint32_t max_steps, int position, float& z, float& k);

// Anchor positions of each whole zoom factor (entry i is factor i); empty without a table.
std::span<const uint16_t> zoom_anchor_table(uint32_t max_steps);

// The first position, upwards from anchor[index] to anchor[index + 1] inclusive, whose unfloored
// z lies within 0.04 of `wanted`; zoom_search_not_found when none does or when the anchor pair
// lies outside the table; zoom_search_no_table for lens types without a table.
int from_zoom_value_search_len_pos(uint32_t max_steps, int index, double wanted);

// The whole part of a wanted factor as a table index: -1 for a negative or non-finite factor (so
// the search finds nothing), capped far above any table otherwise.
int zoom_index(double wanted);

// Where to send the lens when the search finds nothing: the anchor of the whole factor nearest
// to `wanted`, clamped to the table and to 0..max_steps. -1 for lens types without a table.
int zoom_fallback_position(uint32_t max_steps, double wanted);

}  // namespace mountd::lens
