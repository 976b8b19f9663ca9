/*
 * Checks the zoom curve, the position search and its fallback for three lenses, first against a
 * Python reference and then against fixed numbers. Each reference line carries either the bits of
 * one curve point or the result of one search, and the line counts at the end guard against output
 * that stops early. The later tests take the edges: lens types without a curve, factors below 1,
 * the last position of a lens, NaN and infinity. A search starts from the index that zoom_index
 * gives for the wanted factor, and zoom_fallback_position covers the searches that find nothing.
 */
#include "mountd/lens/zoom_curve.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <map>
#include <string>
#include <tuple>

#include "testing/run.h"

using namespace mountd::lens;

namespace {

// Runs the Python reference (zoom_curve_ref.py, evaluated apart from this code) and gives its
// lines; empty when it did not run to a good end.
std::string run_reference() {
  const testkit::RunResult r = testkit::Run({"python3", ZOOM_CURVE_REF});
  return r.status == 0 ? r.out : std::string();
}

TEST(ZoomCurve, EveryTablePositionOfAllThreeLensesEqualsThePythonReferenceRoundedToFloat) {
  const std::string ref = run_reference();
  ASSERT_FALSE(ref.empty()) << "python3 reference did not run";
  std::map<uint32_t, int> curve_lines, search_lines;
  size_t start = 0;
  while (start < ref.size()) {
    size_t end = ref.find('\n', start);
    // The last line may lack its newline; with end left at npos, end + 1 would wrap to 0 and the
    // loop would start over.
    if (end == std::string::npos) end = ref.size();
    const std::string line = ref.substr(start, end - start);
    start = end + 1;
    unsigned steps = 0, zbits = 0, kbits = 0;
    int pos = 0, i = 0, found = 0;
    // The reference gives floats as the hex of their 32 bits, so the comparison is exact and no
    // decimal rounding comes between.
    if (sscanf(line.c_str(), "C %u %d %x %x", &steps, &pos, &zbits, &kbits) == 4) {
      float z = 0, k = 0;
      len_pos_to_zoom_value(steps, pos, z, k);
      ASSERT_EQ(std::bit_cast<uint32_t>(z), zbits) << line << " z=" << z;
      ASSERT_EQ(std::bit_cast<uint32_t>(k), kbits) << line << " k=" << k;
      ++curve_lines[steps];
    } else if (sscanf(line.c_str(), "S %u %d %d", &steps, &i, &found) == 3) {
      // i counts tenths: 35 becomes 3.5f, for which zoom_index gives 3.
      const float wanted = static_cast<float>(i / 10.0);
      ASSERT_EQ(from_zoom_value_search_len_pos(steps, zoom_index(wanted), wanted), found) << line;
      ++search_lines[steps];
    } else {
      FAIL() << "unexpected reference line: " << line;
    }
  }
  // Positions start at 0, so each count is one more than the lens's last position: 1824, 2432 and
  // 2976.
  EXPECT_EQ(curve_lines[lens_10x_steps], 1825);
  EXPECT_EQ(curve_lines[lens_20x_steps], 2433);
  EXPECT_EQ(curve_lines[lens_30x_steps], 2977);
  EXPECT_EQ(search_lines.size(), 3u);
}

TEST(ZoomCurve, TheTenTimesLensRunsFromItsWideEndToAboutTen) {
  float z = 0, k = 0;
  len_pos_to_zoom_value(lens_10x_steps, 0, z, k);
  EXPECT_EQ(z, 1.026f);
  EXPECT_EQ(k, 1.0f);
  len_pos_to_zoom_value(lens_10x_steps, 1824, z, k);
  EXPECT_NEAR(z, 10.0, 0.01);
  // The 1xxxx variant shares the curve.
  float z2 = 0, k2 = 0;
  len_pos_to_zoom_value(lens_10x_steps + lens_variant_offset, 1824, z2, k2);
  EXPECT_EQ(z2, z);
  EXPECT_EQ(k2, k);
}

TEST(ZoomCurve, TheTwentyTimesLensChangesFitAfter1517) {
  // The fit that holds up to 1517, where it gives about 5.08. The first check below is for
  // equality, so the coefficients and the order of operations matter to the last bit.
  auto lower = [](double d) { return 1.77148219e-6 * std::pow(d, 2) + 2.83359957e-6 * d + 1; };
  EXPECT_EQ(zoom_curve(lens_20x_steps, 1517)->z, lower(1517));
  EXPECT_NE(zoom_curve(lens_20x_steps, 1518)->z, lower(1518));
  EXPECT_NEAR(zoom_curve(lens_20x_steps, 1518)->z, lower(1518), 0.3);  // the two fits meet near there
}

TEST(ZoomCurve, LensTypesWithoutACurveGiveOneAndValuesBelowOneAreOne) {
  for (uint32_t steps : {0u, 1000u, 1825u, 3000u}) {
    SCOPED_TRACE(steps);
    // Starting from 0 shows that the call itself writes the 1s.
    float z = 0, k = 0;
    len_pos_to_zoom_value(steps, 500, z, k);
    EXPECT_EQ(z, 1.0f);
    EXPECT_EQ(k, 1.0f);
    EXPECT_EQ(from_zoom_value_search_len_pos(steps, 2, 2.0), zoom_search_no_table);
    EXPECT_EQ(zoom_fallback_position(steps, 2.0), -1);
  }
  // The 30x lens's wide-end fit dips below 1 just after 0.
  ASSERT_LT(zoom_curve(lens_30x_steps, 100)->z, 1.0);
  // zoom_curve returns the raw fit; the raise to 1 happens in len_pos_to_zoom_value, which then
  // sets k to 1 as well.
  float z = 0, k = 0;
  len_pos_to_zoom_value(lens_30x_steps, 100, z, k);
  EXPECT_EQ(z, 1.0f);
  EXPECT_EQ(k, 1.0f);
}

TEST(ZoomSearch, FindsTheFirstPositionWithinTheToleranceInsideTheAnchorPair) {
  struct Case {
    uint32_t steps;
    int index;
    double wanted;
    int want;
  } cases[] = {
      {lens_10x_steps, 10, 10.0, 1824},                   // only 1824 is tried
      {lens_10x_steps, 9, 10.0, 1822},                    // the first hit, not the closest (1824)
      {lens_10x_steps, 11, 11.0, zoom_search_not_found},  // beyond the largest factor
      {lens_10x_steps, 40, 40.0, zoom_search_not_found},
      {lens_10x_steps, -1, -1.0, zoom_search_not_found},
      {lens_10x_steps + lens_variant_offset, 2, 2.0, zoom_search_no_table},
      {lens_20x_steps, 20, 20.0, 2432},
      {lens_20x_steps, 21, 21.0, zoom_search_not_found},
      {lens_30x_steps, 31, 31.0, zoom_search_not_found},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.steps << " " << c.index << " " << c.wanted);
    int pos = from_zoom_value_search_len_pos(c.steps, c.index, c.wanted);
    EXPECT_EQ(pos, c.want);
    if (pos >= 0) {
      EXPECT_LT(std::fabs(zoom_curve(c.steps, pos)->z - c.wanted), zoom_search_tolerance);
      // At the anchor itself the search has no earlier position to try, so only a later hit must
      // have a predecessor outside the tolerance. That is what proves it the first hit.
      if (pos > zoom_anchor_table(c.steps)[c.index]) {
        EXPECT_GE(std::fabs(zoom_curve(c.steps, pos - 1)->z - c.wanted), zoom_search_tolerance);
      }
    }
  }
}

TEST(ZoomSearch, AFailedSearchFallsBackToTheNearestAnchorInsideTheLensRange) {
  // The fallback rounds to the nearest whole factor: 3.4 lands on 970 like 3.0, while 3.6 lands on
  // 1166. Factors outside the lens's range go to its first or last position, and NaN goes to 0.
  struct Case {
    uint32_t steps;
    double wanted;
    int want;
  } cases[] = {
      {lens_10x_steps, 3.0, 970},   {lens_10x_steps, 3.4, 970},       {lens_10x_steps, 3.6, 1166},
      {lens_10x_steps, 0.2, 0},     {lens_10x_steps, -5, 0},          {lens_10x_steps, 25, 1824},
      {lens_10x_steps, NAN, 0},     {lens_10x_steps, INFINITY, 1824}, {lens_20x_steps, 99, 2432},
      {lens_30x_steps, 29.6, 2976},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.steps << " " << c.wanted);
    EXPECT_EQ(zoom_fallback_position(c.steps, c.wanted), c.want);
  }
  EXPECT_EQ(zoom_index(NAN), -1);
  // Plain truncation would turn -0.5 into 0, a valid index.
  EXPECT_EQ(zoom_index(-0.5), -1);
  EXPECT_EQ(zoom_index(3.99), 3);
  // A huge factor is capped, since converting a double that does not fit an int is undefined.
  EXPECT_EQ(zoom_index(1e30), 1000);
}

}  // namespace
