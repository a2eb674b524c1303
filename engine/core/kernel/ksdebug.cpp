/*
 * Formats debug text once and passes the same buffer to up to four outputs: standard error, a host
 * file, a callback and the engine's log. File-scope state switches the last three on and off,
 * while an environment variable read on every call governs standard error. The open, close and set
 * functions change that state and dprintf only reads it, with no lock around either.
 */
#include "engine/core/kernel/ksdebug.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/core/disks/kslib.h"

namespace {

constexpr int kDebugBufSize = 1024;

FILE* g_debugLog = nullptr;
KS_DEBUG_SINK_FN g_sink = nullptr;

// The engine's debug log: the OS layer's handle and the name it was opened by.
HANDLE gDebugFileHandle = nullptr;
std::string gDebugFileName;

bool DebuggerAttached() {
  const char* v = std::getenv("VT_DEBUG");
  return v && *v;
}

void WriteEngineLog(const char* text, uint32_t len) {
  // Reported through ksShowStr, since dprintf would write to the same failing log and come back
  // here.
  if (!osDebugLogWrite(gDebugFileHandle, text, len))
    ksShowStr("\nDPRINTF: ksFileWrite error writing debug output to file.");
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
  // vsnprintf returns the untruncated length: for 3000 characters n becomes 1023, the bytes buf
  // really holds before its NUL.
  if (n >= kDebugBufSize) n = kDebugBufSize - 1;
  const size_t len = static_cast<size_t>(n);
  if (DebuggerAttached()) std::fwrite(buf, 1, len, stderr);
  if (g_sink) g_sink(buf);
  if (g_debugLog) {
    std::fwrite(buf, 1, len, g_debugLog);
    std::fflush(g_debugLog);
  }
  if (gDebugFileHandle && len > 0) WriteEngineLog(buf, static_cast<uint32_t>(len));
  return n;
}

bool ksDebugOpen(const char* path) {
  ksDebugClose();
  if (!path || !*path) return false;
  g_debugLog = std::fopen(path, "ae");
  return g_debugLog != nullptr;
}

void ksDebugClose() {
  if (g_debugLog) std::fclose(g_debugLog);
  g_debugLog = nullptr;
}

void ksSetDebugSink(KS_DEBUG_SINK_FN sink) { g_sink = sink; }

const char* ksDebugFileName() { return gDebugFileHandle ? gDebugFileName.c_str() : nullptr; }

void ksEnableDebugMessages(const char* switchText) {
  // dprintf does not test this flag; without an "=" part the call sets it and leaves any open log
  // alone.
  gulLibFlags |= KSLIB_DEBUG;
  if (!switchText) return;
  const char* eq = std::strchr(switchText, '=');
  if (!eq) return;
  if (gDebugFileHandle) {
    osDebugLogClose(gDebugFileHandle);
    gDebugFileHandle = nullptr;
  }
  gDebugFileName = eq + 1;
  gDebugFileHandle = osDebugLogOpen(gDebugFileName.c_str());
  // The handle is null here, so this message reaches the other outputs only; the name is cleared
  // after it is printed.
  if (!gDebugFileHandle) {
    dprintf("\nksEnableDebugMessages: Error open file %s", gDebugFileName.c_str());
    gDebugFileName.clear();
    return;
  }
  dprintf("\n\n***** BEGIN DEBUG - NT BOOT (%s) *****\n\n", gDebugFileName.c_str());
}

void ksDisableDebugMessages() {
  gulLibFlags &= ~KSLIB_DEBUG;
  if (gDebugFileHandle) osDebugLogClose(gDebugFileHandle);
  gDebugFileHandle = nullptr;
  gDebugFileName.clear();
}
