/*
 * Makes 32-bit identifiers by multiplying a running call counter by the clock's seconds plus one,
 * modulo 2^32.
 */
#include "engine/core/kernel/uniqueid.h"

#include "engine/core/os/oslayer.h"

namespace {

// Seconds since 1970 of the engine's date and time.
uint32_t SecondsNow() {
  KS_DATE d{};
  KS_TIME t{};
  if (ksDateGet(&d) != 0 || ksTimeGet(&t) != 0) return 0;
  // Days from the civil date (proleptic Gregorian).
  int64_t y = d.usYear;
  const int64_t m = d.ucMonth ? d.ucMonth : 1;
  const int64_t day = d.ucDay ? d.ucDay : 1;
  // January and February count with the year before, so a leap day ends its year: 1 March 2000
  // gives doe 0 and days 11017.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = era * 146097 + doe - 719468;
  const int64_t secs = days * 86400 + int64_t{t.ucHour} * 3600 + int64_t{t.ucMinute} * 60 + t.ucSecond;
  return static_cast<uint32_t>(secs);
}

uint32_t g_uniqueCounter = 0;

}  // namespace

uint32_t GimmeUniqueID() {
  ++g_uniqueCounter;
  const uint32_t now = SecondsNow();
  // A failed clock reads 0; the added 1 then still yields 1, 2, 3.
  const uint32_t id = (now + 1) * g_uniqueCounter;
  return id ? id : now;
}
