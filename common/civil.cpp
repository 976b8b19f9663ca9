#include "common/civil.h"

#include <climits>

namespace common {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Floor division: whole units before zero count down, as the calendar does.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

// Eras of 400 years repeat exactly; within one, the year starting in March puts the leap day
// last, so a day of the year follows from the month by one formula.
int64_t DaysFromCivil(int64_t year, int month, int day) {
  const int64_t y = year - (month <= 2);
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t mp = (month + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int64_t UtcSeconds(const tm& t) {
  // Months out of range carry into the year first, the rest through plain seconds.
  const int64_t year = int64_t{t.tm_year} + 1900 + FloorDiv(t.tm_mon, 12);
  const int month = static_cast<int>(t.tm_mon - FloorDiv(t.tm_mon, 12) * 12) + 1;
  const int64_t days = DaysFromCivil(year, month, 1) + (int64_t{t.tm_mday} - 1);
  return days * kSecondsPerDay + int64_t{t.tm_hour} * 3600 + int64_t{t.tm_min} * 60 + t.tm_sec;
}

bool UtcTime(int64_t seconds, tm& out) {
  const int64_t z = FloorDiv(seconds, kSecondsPerDay);
  const int64_t secs = seconds - z * kSecondsPerDay;
  const int64_t zz = z + 719468;
  const int64_t era = FloorDiv(zz, 146097);
  const int64_t doe = zz - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2);
  if (year - 1900 > INT_MAX || year - 1900 < INT_MIN) return false;
  out = tm{};
  out.tm_year = static_cast<int>(year - 1900);
  out.tm_mon = static_cast<int>(month - 1);
  out.tm_mday = static_cast<int>(day);
  out.tm_hour = static_cast<int>(secs / 3600);
  out.tm_min = static_cast<int>(secs / 60 % 60);
  out.tm_sec = static_cast<int>(secs % 60);
  out.tm_wday = static_cast<int>(((z + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
  out.tm_yday = static_cast<int>(z - DaysFromCivil(year, 1, 1));
  return true;
}

}  // namespace common
