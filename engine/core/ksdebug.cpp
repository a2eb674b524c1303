/*
 * Formats debug text once on the stack, then writes the same bytes to whichever outputs are
 * enabled at that call.
 */
#include "engine/core/ksdebug.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kDebugBufSize = 1024;

FILE* g_debugLog = nullptr;

bool DebuggerAttached() {
  const char* v = std::getenv("VT_DEBUG");
  return v && *v;
}

}  // namespace

int dprintf(const char* fmt, ...) {
  if (!fmt) return 0;
  char buf[kDebugBufSize];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return 0;
  // vsnprintf returns the uncut length: 3000 becomes 1023 here, which keeps the writes within buf.
  if (n >= kDebugBufSize) n = kDebugBufSize - 1;
  const size_t len = static_cast<size_t>(n);
  if (DebuggerAttached()) std::fwrite(buf, 1, len, stderr);
  if (g_debugLog) {
    std::fwrite(buf, 1, len, g_debugLog);
    std::fflush(g_debugLog);
  }
  return n;
}

bool ksDebugOpen(const char* path) {
  // Runs before the path check, so a null or empty path also ends the current log.
  ksDebugClose();
  if (!path || !*path) return false;
  g_debugLog = std::fopen(path, "ae");
  return g_debugLog != nullptr;
}

void ksDebugClose() {
  if (g_debugLog) std::fclose(g_debugLog);
  g_debugLog = nullptr;
}
