// Programs started by name: the machine maps none yet, so a start fails as
// Windows fails it for a program that is not there.
#include <cstring>

#include "platform/win32/w32internal.h"

DWORD WinExec(const char* cmdLine, DWORD) {
  if (!cmdLine || !*cmdLine) return w32impl::Fail(w32err::kInvalidParameter, 0u);
  return w32impl::Fail(w32err::kFileNotFound, w32err::kFileNotFound);
}
