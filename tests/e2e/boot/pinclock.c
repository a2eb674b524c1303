/* Preloaded into every program of a boot-time digest run (ntmachine, autovtnt,
 * mkfs.fat, mtools, hivex, sfdisk): the wall clock stands still at
 * VT_PIN_EPOCH and random bytes come from a fixed sequence, so that two runs
 * of the same batch write the same bytes (volume serials, directory-entry
 * times, hive key times).  The monotonic clocks are left alone: timeouts
 * still run out.  Built without sanitizers: it is loaded into tools that
 * carry no sanitizer runtime. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>

static time_t PinnedSeconds(void) {
  const char* s = getenv("VT_PIN_EPOCH");
  return s && *s ? (time_t)strtoll(s, NULL, 10) : (time_t)946684800; /* 2000-01-01 */
}

static int IsWallClock(clockid_t id) {
  return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE || id == CLOCK_TAI;
}

int clock_gettime(clockid_t id, struct timespec* ts) {
  if (IsWallClock(id)) {
    ts->tv_sec = PinnedSeconds();
    ts->tv_nsec = 0;
    return 0;
  }
  static int (*real)(clockid_t, struct timespec*) = NULL;
  if (!real) real = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
  return real ? real(id, ts) : -1;
}

int gettimeofday(struct timeval* tv, void* tz) {
  (void)tz;
  tv->tv_sec = PinnedSeconds();
  tv->tv_usec = 0;
  return 0;
}

time_t time(time_t* out) {
  const time_t t = PinnedSeconds();
  if (out) *out = t;
  return t;
}

/* One fixed stream per process: the same calls give the same bytes. */
static uint64_t gState = 0x9E3779B97F4A7C15ull;

static uint64_t Next(void) {
  gState ^= gState << 13;
  gState ^= gState >> 7;
  gState ^= gState << 17;
  return gState;
}

ssize_t getrandom(void* buf, size_t n, unsigned int flags) {
  (void)flags;
  unsigned char* p = (unsigned char*)buf;
  for (size_t i = 0; i < n; ++i) p[i] = (unsigned char)(Next() >> 24);
  return (ssize_t)n;
}

/* Some tools mix these into what getrandom gave them, seeded by pid and time. */
long random(void) { return (long)(Next() >> 33); }
void srandom(unsigned int seed) { (void)seed; }
int rand(void) { return (int)(Next() >> 33); }
void srand(unsigned int seed) { (void)seed; }
long jrand48(unsigned short xsubi[3]) {
  (void)xsubi;
  return (long)(int32_t)(Next() >> 32);
}
