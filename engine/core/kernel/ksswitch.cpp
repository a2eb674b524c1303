#include "engine/core/kernel/ksswitch.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <strings.h>

#include "engine/core/kernel/kserror.h"
#include "engine/core/kernel/ksmem.h"

uint32_t gulCmdLineFlags = 0;
char* gpcCmdLine = nullptr;
int giArgc = 0;
char** gpacArgv = nullptr;

namespace {

// Set when the argument table was made by the engine's own split and must be
// released by it.
bool g_ownsArgTable = false;

// Walks a command line by the splitting rule and hands each argument, as a
// piece of the line, to `take`.  Every argument is a contiguous piece: a quote
// restarts the argument after it, so nothing before the quote survives.
template <typename Take>
void WalkCommandLine(const char* line, Take take) {
  const char* start = line;  // the first argument begins at the very start
  bool inArg = true;
  bool inQuote = false;
  const char* p = line;
  for (; *p; ++p) {
    const char c = *p;
    if (inQuote) {
      if (c == '"') {
        take(start, static_cast<size_t>(p - start));
        inQuote = false;
        inArg = false;
      }
    } else if (c == ' ') {
      if (inArg) {
        take(start, static_cast<size_t>(p - start));
        inArg = false;
      }
    } else if (c == '"') {
      start = p + 1;
      inArg = true;
      inQuote = true;
    } else if (!inArg) {
      start = p;
      inArg = true;
    }
  }
  if (inArg) take(start, static_cast<size_t>(p - start));
}

void FreeTable(char** table, int count) {
  for (int i = 0; i < count; ++i) {
    void* block = table[i];
    ksFreeMemory(&block);
    table[i] = nullptr;
  }
}

}  // namespace

int ksCheckForSwitch(const char* name, const char** out, uint32_t options) {
  const char* result = nullptr;
  if (out) *out = nullptr;
  if (!(gulCmdLineFlags & KSCMD_SPLIT)) return (gulCmdLineFlags & KSCMD_UNSPLIT) ? 1 : 0;
  if (!name || !gpacArgv) return 0;
  const size_t nameLen = std::strlen(name);
  int rc = 0;
  for (int i = 1; i < giArgc; ++i) {
    const char* arg = gpacArgv[i];
    if (!arg || (arg[0] != '/' && arg[0] != '-')) continue;
    if (strncasecmp(arg + 1, name, nameLen) != 0) continue;
    if (options & KSSW_NEXT_WORD) {
      if (i + 1 >= giArgc || !gpacArgv[i + 1]) {
        // The last occurrence has no word after it: nothing to hand out.
        result = nullptr;
        rc = KSERR_BAD_ARGUMENT;
        break;
      }
      ++i;  // the search goes on after the word handed out
      result = gpacArgv[i];
    } else {
      result = arg;
    }
  }
  if (out) *out = result;
  return rc;
}

int CountCommandLineArgs(const char* line) {
  if (!line) return 0;
  int count = 0;
  // Saturates rather than wraps; a table that large cannot be made anyway.
  WalkCommandLine(line, [&](const char*, size_t) {
    if (count < INT_MAX) ++count;
  });
  return count;
}

int CreateCommandLineArgList(const char* line, char** table) {
  if (!line || !table) return KSERR_BAD_ARGUMENT;
  int made = 0;
  bool failed = false;
  WalkCommandLine(line, [&](const char* piece, size_t len) {
    if (failed || made == INT_MAX) return;
    void* block = nullptr;
    if (len > 0xFFFFFFFEu || ksGetMemory(static_cast<uint32_t>(len + 1), &block) != 0) {
      failed = true;
      return;
    }
    char* text = static_cast<char*>(block);
    std::memcpy(text, piece, len);
    text[len] = '\0';
    table[made++] = text;
  });
  if (failed) {
    FreeTable(table, made);
    return KSERR_NO_MEMORY;
  }
  return 0;
}

int ksSetCommandLine(uint32_t flags, char* cmdLine, int argc, char** argv) {
  ksReleaseCommandLine();
  gulCmdLineFlags = flags;
  gpcCmdLine = cmdLine;
  giArgc = argc > 0 ? argc : 0;
  gpacArgv = argv;
  if (!cmdLine || !(flags & KSCMD_UNSPLIT)) return 0;

  const int count = CountCommandLineArgs(cmdLine);
  const uint64_t tableBytes = static_cast<uint64_t>(count) * sizeof(char*);
  void* block = nullptr;
  if (tableBytes > UINT32_MAX || ksGetMemory(static_cast<uint32_t>(tableBytes), &block) != 0) {
    // Keep what was handed over; lookups then answer "unsplit".
    giArgc = 0;
    gpacArgv = nullptr;
    return KSERR_NO_MEMORY;
  }
  char** table = static_cast<char**>(block);
  if (CreateCommandLineArgList(cmdLine, table) != 0) {
    ksFreeMemory(&block);
    giArgc = 0;
    gpacArgv = nullptr;
    return KSERR_NO_MEMORY;
  }
  gpacArgv = table;
  giArgc = count;
  g_ownsArgTable = true;
  gulCmdLineFlags = (flags & ~KSCMD_UNSPLIT) | KSCMD_SPLIT;
  return 0;
}

void ksReleaseCommandLine() {
  if (g_ownsArgTable && gpacArgv) {
    FreeTable(gpacArgv, giArgc);
    void* block = gpacArgv;
    ksFreeMemory(&block);
  }
  g_ownsArgTable = false;
  gpacArgv = nullptr;
  giArgc = 0;
  gpcCmdLine = nullptr;
  gulCmdLineFlags = 0;
}
