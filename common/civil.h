// Calendar arithmetic on 64-bit seconds. The device's C library keeps a 32-bit time_t, whose
// timegm and gmtime_r end in January 2038; these go on for any date a tm can hold.
#pragma once

#include <cstdint>
#include <ctime>

namespace common {

// Days since 1970-01-01 of the proleptic Gregorian date year-month-day (month 1..12).
int64_t DaysFromCivil(int64_t year, int month, int day);

// Seconds since the epoch of the UTC time in `t` (its year, month, day, hour, minute and
// second fields; fields out of their range carry over as with timegm).
int64_t UtcSeconds(const tm& t);

// The UTC calendar time of `seconds` since the epoch, weekday and day of the year included.
// False when the year does not fit a tm.
bool UtcTime(int64_t seconds, tm& out);

}  // namespace common
