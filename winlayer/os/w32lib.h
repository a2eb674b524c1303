// The Windows build's restart flags and library checks (the library flag word
// is the disk library's, kslib.h).
#pragma once

#include <cstdint>

int ksCheckForDOSSession();  // always 0: no DOS session shares the disks
int ksIsRebootNeeded();
void ksClearRebootNeededFlag();
// Sets the restart-needed flag when the system is not of the NT family or bit
// 0 of the request is set.
void ksSetRebootNeededFlag(uint32_t request);
int enIsInRebootProcess();
int LibCloseMem();
