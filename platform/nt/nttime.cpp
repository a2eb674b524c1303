// System time in NT's form (100-nanosecond units since 1 January 1601 UTC)
// from the host clock, the host's local zone, and the calendar fields.
#include <time.h>

#include <cstdint>

#include "platform/nt/ntapi.h"

namespace {

constexpr int64_t kTicksPerSecond = 10'000'000;
constexpr int64_t kTicksPerDay = kTicksPerSecond * 86'400;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochDifferenceSeconds = 11'644'473'600;

// C++ division truncates toward zero, so an inexact negative quotient is lowered by one: tick -1
// falls in day -1, not day 0. That keeps the time of day non-negative for dates before 1601.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

}  // namespace

NTSTATUS NtQuerySystemTime(LARGE_INTEGER* time) {
  if (!time) return STATUS_INVALID_PARAMETER;
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return STATUS_UNSUCCESSFUL;
  time->QuadPart = (static_cast<int64_t>(ts.tv_sec) + kEpochDifferenceSeconds) * kTicksPerSecond + ts.tv_nsec / 100;
  return STATUS_SUCCESS;
}

NTSTATUS RtlSystemTimeToLocalTime(const LARGE_INTEGER* system, LARGE_INTEGER* local) {
  if (!system || !local) return STATUS_INVALID_PARAMETER;
  const time_t unixSeconds =
      static_cast<time_t>(FloorDiv(system->QuadPart, kTicksPerSecond) - kEpochDifferenceSeconds);
  tm parts{};
  if (!localtime_r(&unixSeconds, &parts)) return STATUS_INVALID_PARAMETER;
  // The zone offset is the one in force at that instant, daylight saving included; adding it to
  // the original ticks keeps the fraction of a second.
  local->QuadPart = system->QuadPart + static_cast<int64_t>(parts.tm_gmtoff) * kTicksPerSecond;
  return STATUS_SUCCESS;
}

void RtlTimeToTimeFields(const LARGE_INTEGER* time, TIME_FIELDS* fields) {
  if (!time || !fields) return;
  const int64_t t = time->QuadPart;
  const int64_t days = FloorDiv(t, kTicksPerDay);  // since 1601-01-01, a Monday
  int64_t rest = t - days * kTicksPerDay;
  fields->Milliseconds = static_cast<int16_t>((rest / 10'000) % 1000);
  // Milliseconds are taken first because this drops the fraction.
  rest /= kTicksPerSecond;
  fields->Second = static_cast<int16_t>(rest % 60);
  fields->Minute = static_cast<int16_t>((rest / 60) % 60);
  fields->Hour = static_cast<int16_t>(rest / 3600);
  // Adding 7 lifts the negative remainder of days before 1601: day -1 gives (-1 + 7 + 1) % 7 = 0,
  // a Sunday.
  fields->Weekday = static_cast<int16_t>(((days % 7) + 7 + 1) % 7);  // 0 = Sunday

  // Civil date from a day count, in 400-year eras starting on 1 March.
  const int64_t d = days + 584'694;  // 1601-01-01 is day 584694 after 0000-03-01
  const int64_t era = FloorDiv(d, 146'097);
  const int64_t doe = d - era * 146'097;                                   // [0, 146096]
  // Leap days are taken out before dividing by 365. The last term matters only on the era's final
  // day: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);             // [0, 365]
  // Months count from March, so the leap day ends the year; each five-month run from March has 153
  // days.
  const int64_t mp = (5 * doy + 2) / 153;                                  // [0, 11]
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next calendar year. Day 0 has era 4, doe 306, yoe 0 and mp
  // 10, giving 1 January 1601.
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  fields->Year = static_cast<int16_t>(year);
  fields->Month = static_cast<int16_t>(month);
  fields->Day = static_cast<int16_t>(day);
}
