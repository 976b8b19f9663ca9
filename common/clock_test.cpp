/*
 * Sets the virtual clock before 1970, near the present and past 2038, and checks that reads follow
 * it while the machine's clock stays put. The mode and the offset belong to the whole process, so
 * the test undoes both at its end.
 */
#include "common/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "common/settings.h"

namespace {

TEST(Clock, AVirtualClockKeepsTheOffsetInTheProcess) {
  // Must come before the first SetClock, which would otherwise try to set the machine's own clock.
  setenv("PAYLOAD_CLOCK", "virtual", 1);
  common::ReloadSettings();
  const time_t machine_before = time(nullptr);

  EXPECT_EQ(common::SetClock(-5 * 3600), 0);
  int64_t now = common::ClockNow();
  // The virtual clock runs on after being set, so a read may come slightly later than -18000.
  EXPECT_GE(now, -18000);
  EXPECT_LE(now, -18000 + 5);

  EXPECT_EQ(common::SetClock(1700000000), 0);
  EXPECT_GE(common::ClockNow(), 1700000000);
  EXPECT_LE(common::ClockNow(), 1700000000 + 5);

  // Past 2038, which a 32-bit time_t does not reach.
  EXPECT_EQ(common::SetClock(4102444800), 0);
  EXPECT_GE(common::ClockNow(), 4102444800);
  EXPECT_LE(common::ClockNow(), 4102444800 + 5);

  // The machine's clock did not move.
  EXPECT_LE(std::llabs(static_cast<long long>(time(nullptr) - machine_before)), 5);

  common::ResetVirtualClock();
  EXPECT_LE(std::llabs(static_cast<long long>(common::ClockNow() - time(nullptr))), 1);
  unsetenv("PAYLOAD_CLOCK");
  common::ReloadSettings();
}

}  // namespace
