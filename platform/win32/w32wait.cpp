// Waits of a program: Sleep.  A machine that skips pauses (SkipPauses=, or
// VT_SKIP_PAUSES) ends them at once, as the boot-time program's waits do.
#include <cerrno>
#include <ctime>

#include "platform/win32/w32internal.h"

using namespace w32impl;

void Sleep(DWORD milliseconds) {
  {
    auto lock = Lock();
    vtm::Machine* m = MachineLocked();
    if (m && m->SkipPauses()) return;
  }
  timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}
