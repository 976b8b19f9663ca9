/*
 * Checks the calendar arithmetic against a table of known instants, converting each row both ways,
 * and then against fields outside their range and a year too large for a tm. Both directions are
 * compared with fixed numbers, so matching errors in the two functions cannot cancel out. No clock
 * or time zone is involved.
 */
#include "common/civil.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// Year and month are written as people read them, while wday (Sunday is 0) and yday (from 0) count
// as in tm: 1 March 2100 has yday 59, which is 31 + 28.
struct Date {
  int64_t seconds;
  int year, month, day, hour, minute, second, wday, yday;
};

// Across the epoch, the 32-bit end of 2038, leap and non-leap centuries and far out.
constexpr Date kDates[] = {
    {0, 1970, 1, 1, 0, 0, 0, 4, 0},
    {-1, 1969, 12, 31, 23, 59, 59, 3, 364},
    {951782400, 2000, 2, 29, 0, 0, 0, 2, 59},
    {2147483647, 2038, 1, 19, 3, 14, 7, 2, 18},
    {2147483648, 2038, 1, 19, 3, 14, 8, 2, 18},
    {4102444800, 2100, 1, 1, 0, 0, 0, 5, 0},
    {4107542399, 2100, 2, 28, 23, 59, 59, 0, 58},
    {4107542400, 2100, 3, 1, 0, 0, 0, 1, 59},
    {253402300799, 9999, 12, 31, 23, 59, 59, 5, 364},
    {-2208988800, 1900, 1, 1, 0, 0, 0, 1, 0},
};

TEST(Civil, SecondsAndCalendarAgreeBothWays) {
  for (const Date& d : kDates) {
    tm t{};
    t.tm_year = d.year - 1900;
    t.tm_mon = d.month - 1;
    t.tm_mday = d.day;
    t.tm_hour = d.hour;
    t.tm_min = d.minute;
    t.tm_sec = d.second;
    EXPECT_EQ(common::UtcSeconds(t), d.seconds) << d.year << "-" << d.month << "-" << d.day;

    tm back{};
    ASSERT_TRUE(common::UtcTime(d.seconds, back)) << d.seconds;
    EXPECT_EQ(back.tm_year, d.year - 1900) << d.seconds;
    EXPECT_EQ(back.tm_mon, d.month - 1) << d.seconds;
    EXPECT_EQ(back.tm_mday, d.day) << d.seconds;
    EXPECT_EQ(back.tm_hour, d.hour) << d.seconds;
    EXPECT_EQ(back.tm_min, d.minute) << d.seconds;
    EXPECT_EQ(back.tm_sec, d.second) << d.seconds;
    EXPECT_EQ(back.tm_wday, d.wday) << d.seconds;
    EXPECT_EQ(back.tm_yday, d.yday) << d.seconds;
  }
}

TEST(Civil, FieldsOutOfRangeCarryOver) {
  tm t{};
  t.tm_year = 2099 - 1900;
  t.tm_mon = 12;   // January of the next year
  t.tm_mday = 0;   // the day before the first
  t.tm_hour = 24;  // which is then the first
  EXPECT_EQ(common::UtcSeconds(t), 4102444800);
  t = tm{};
  t.tm_year = 70;
  t.tm_mon = -1;
  t.tm_mday = 1;
  // Month -1 carries to December 1969, whose first day lies 31 days before the epoch.
  EXPECT_EQ(common::UtcSeconds(t), -31 * 86400);
}

TEST(Civil, AYearPastTheTmRangeIsRefused) {
  tm t{};
  // About 146 billion years in seconds, far beyond what the int tm_year can hold.
  EXPECT_FALSE(common::UtcTime(INT64_MAX / 2, t));
}

}  // namespace
