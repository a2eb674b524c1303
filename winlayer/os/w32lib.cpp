// The Win32 back end's small library services: the restart flags and the
// checks the Windows build answers itself.
#include "engine/core/disks/kslib.h"
#include "winlayer/os/w32lib.h"

int ksCheckForDOSSession() { return 0; }

int ksIsRebootNeeded() { return (gulLibFlags & KSLIB_REBOOT_NEEDED) ? 1 : 0; }

void ksClearRebootNeededFlag() { gulLibFlags &= ~KSLIB_REBOOT_NEEDED; }

void ksSetRebootNeededFlag(uint32_t request) {
  // Windows NT lets go of a volume when asked; the others need a restart.
  if (!(osGetVersion() & 0x00FF0000u) || (request & 1)) gulLibFlags |= KSLIB_REBOOT_NEEDED;
}

int enIsInRebootProcess() { return (gulLibFlags & KSLIB_IN_REBOOT) ? 1 : 0; }

int LibCloseMem() { return 0; }
