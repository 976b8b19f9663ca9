/*
 * Checks Timeline with stamps that must pass unchanged and with sequences holding one jump each,
 * which must count as one discontinuity.
 */
#include "libs/videopacket/timeline.h"

#include <gtest/gtest.h>

#include <vector>

namespace videopacket {
namespace {

TEST(Timeline, KeepsStampsThatAdvanceWithinTheGap) {
  Timeline line;
  std::vector<int64_t> out;
  // The largest step, 1100 to 4100, is 3000 ms and stays under the default 5000 ms gap.
  for (int64_t stamp : {0, 33, 66, 100, 1100, 4100}) out.push_back(line.Next(stamp));
  EXPECT_EQ(out, (std::vector<int64_t>{0, 33, 66, 100, 1100, 4100}));
  EXPECT_EQ(line.Discontinuities(), 0u);
}

TEST(Timeline, ReplacesStepsBackRepeatsAndLeapsByOneInterval) {
  struct Case {
    const char* what;
    std::vector<int64_t> in;
    std::vector<int64_t> out;
  };
  // The 64-bit first factor keeps the product from overflowing int.
  const int64_t years = int64_t{55} * 365 * 24 * 3600 * 1000;
  // In "step back", 80 to 10 is replaced by the last step of 40, giving 120; 10 to 50 then adds
  // 40.
  const Case cases[] = {
      {"step back", {0, 40, 80, 10, 50}, {0, 40, 80, 120, 160}},
      {"repeat", {0, 33, 33, 66}, {0, 33, 66, 99}},
      {"leap of years", {100, 133, 133 + years, 166 + years}, {100, 133, 166, 199}},
      {"first interval unknown", {500, 400}, {500, 533}},
      {"far negative", {0, 20, INT64_MIN, INT64_MIN + 20}, {0, 20, 40, 60}},
  };
  for (const Case& c : cases) {
    Timeline line;
    std::vector<int64_t> out;
    for (int64_t stamp : c.in) out.push_back(line.Next(stamp));
    EXPECT_EQ(out, c.out) << c.what;
    EXPECT_EQ(line.Discontinuities(), 1u) << c.what;
  }
}

}  // namespace
}  // namespace videopacket
