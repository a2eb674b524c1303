// Times: FILETIME (100 ns since 1601, UTC unless said otherwise) and its
// calendar form.  Local time is the host's time zone (TZ), as the machine has
// no zone of its own.
#include <sys/time.h>

#include <cstdint>
#include <ctime>

#include "platform/win32/w32internal.h"

using namespace w32impl;

namespace {

constexpr int64_t kUnixEpoch = 116444736000000000ll;  // 1970-01-01 in FILETIME units
constexpr int64_t kPerSecond = 10000000ll;

// A value with the top bit set comes out negative; the converters below refuse it.
int64_t Get(const FILETIME& t) {
  return static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

void Put(int64_t v, FILETIME* t) {
  t->dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(v));
  t->dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(v) >> 32);
}

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last. 1970-01-01 becomes year 1969, era
  // 4, yoe 369, doy 306, doe 135080; 584388 + 135080 - 719468 is day 0.
  y -= m <= 2;
  // Rounds down for negative years too; plain division would round toward zero.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // For March and later, -3 wraps as unsigned and the sum wraps back: month 3 gives 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. Day 0 has doe 135080: 134991 / 365 gives 369.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

// The host zone's offset from UTC, in seconds, at a UTC instant.
int64_t ZoneOffset(int64_t unixSeconds) {
  const time_t t = static_cast<time_t>(unixSeconds);
  tm local{};
  // A failed conversion counts as UTC.
  if (!localtime_r(&t, &local)) return 0;
  return local.tm_gmtoff;
}

}  // namespace

void GetSystemTimeAsFileTime(FILETIME* now) {
  if (!now) return;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  Put(kUnixEpoch + static_cast<int64_t>(ts.tv_sec) * kPerSecond + ts.tv_nsec / 100, now);
}

BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local) {
  if (!utc || !local) return Fail(w32err::kInvalidParameter, 0);
  const int64_t v = Get(*utc);
  if (v < 0) return Fail(w32err::kInvalidParameter, 0);
  // Whole seconds only choose the offset; it is added to v itself, so fractions survive.
  const int64_t seconds = (v - kUnixEpoch) / kPerSecond;
  Put(v + ZoneOffset(seconds) * kPerSecond, local);
  return 1;
}

BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc) {
  if (!utc || !local) return Fail(w32err::kInvalidParameter, 0);
  const int64_t v = Get(*local);
  if (v < 0) return Fail(w32err::kInvalidParameter, 0);
  // The offset of the instant the local time names (one guess, then the offset there).
  const int64_t seconds = (v - kUnixEpoch) / kPerSecond;
  // Near a clock change the first offset may be wrong. With -5 h turning to -4 h at 07:00 UTC,
  // local 03:30 first gives -5 h and guess 08:30; the offset there is -4 h, so the result is
  // 07:30.
  const int64_t guess = seconds - ZoneOffset(seconds);
  Put(v - ZoneOffset(guess) * kPerSecond, utc);
  return 1;
}

BOOL FileTimeToSystemTime(const FILETIME* time, SYSTEMTIME* out) {
  if (!time || !out) return Fail(w32err::kInvalidParameter, 0);
  const int64_t v = Get(*time);
  if (v < 0) return Fail(w32err::kInvalidParameter, 0);
  const int64_t units = v - kUnixEpoch;
  int64_t days = units / (86400 * kPerSecond);
  int64_t rest = units % (86400 * kPerSecond);
  // Division rounds toward zero, so times before 1970 borrow a day: -1 unit becomes day -1,
  // 23:59:59.999.
  if (rest < 0) {
    rest += 86400 * kPerSecond;
    --days;
  }
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  // Refused before any field of out is written.
  if (y > 30827) return Fail(w32err::kInvalidParameter, 0);
  out->wYear = static_cast<WORD>(y);
  out->wMonth = static_cast<WORD>(m);
  out->wDay = static_cast<WORD>(d);
  // Adding 7 keeps the sum positive before 1970: day -1 gives 10 % 7 = 3, Wednesday.
  out->wDayOfWeek = static_cast<WORD>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  const int64_t seconds = rest / kPerSecond;
  out->wHour = static_cast<WORD>(seconds / 3600);
  out->wMinute = static_cast<WORD>(seconds / 60 % 60);
  out->wSecond = static_cast<WORD>(seconds % 60);
  out->wMilliseconds = static_cast<WORD>(rest % kPerSecond / 10000);
  return 1;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* in, FILETIME* time) {
  if (!in || !time) return Fail(w32err::kInvalidParameter, 0);
  static const unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (in->wYear % 4 == 0 && in->wYear % 100 != 0) || in->wYear % 400 == 0;
  // The month is checked before it indexes kDays. Year 1601 is the FILETIME epoch, so accepted
  // dates never give a negative time. wDayOfWeek is ignored.
  if (in->wYear < 1601 || in->wMonth < 1 || in->wMonth > 12 || in->wDay < 1 ||
      in->wDay > (in->wMonth == 2 && !leap ? 28u : kDays[in->wMonth - 1]) || in->wHour > 23 || in->wMinute > 59 ||
      in->wSecond > 59 || in->wMilliseconds > 999)
    return Fail(w32err::kInvalidParameter, 0);
  const int64_t days = DaysFromCivil(in->wYear, in->wMonth, in->wDay);
  const int64_t seconds = days * 86400 + in->wHour * 3600 + in->wMinute * 60 + in->wSecond;
  Put(kUnixEpoch + seconds * kPerSecond + in->wMilliseconds * 10000ll, time);
  return 1;
}
