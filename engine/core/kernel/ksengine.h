// Bringing the engine up and down: the start from a command line, the first
// stock-taking of the disks, the stop, the restart of the machine, and small
// services the front ends and the engine's log lines use.
//
// The boot-time program calls enStartEngine when it starts and enStopEngine
// when it ends (also after a failed start); the Windows programs do the same
// with their own command lines.
#pragma once

#include <cstdint>

#include "engine/core/disks/ksdisk.h"
#include "engine/core/kernel/ksswitch.h"  // start flags KSCMD_UNSPLIT / KSCMD_SPLIT

// Starts the engine.  flags: KSCMD_UNSPLIT with cmdLine asks the engine to
// split the line into an argument table of its own; KSCMD_SPLIT hands over
// argc/argv (entry 0 is the program).  Both, or neither, may be absent: switch
// lookups then find nothing.  What is handed over stays the caller's and must
// live until enStopEngine.  *status (may be null) is set to 0.
// Reads the switches DBG, UVM, NBS and CBS, opens the disk library, takes
// stock of the disks and makes the engine's PREFERENCES object (gPrefs).
// 0; 3 when memory is short (the split, or the preferences object); or the
// first error of ksLibOpen or enInitializeEngine.
int enStartEngine(uint32_t flags, char* cmdLine, int argc, char** argv, uint32_t* status);

// Closes the disk library, releases an argument table the engine made and
// the preferences object, and turns debug messages off.  The result of
// ksLibClose.  Safe after a failed start.
int enStopEngine();

// Takes the Boot Manager names into the records, works out legal operations
// (and, where the file systems allow, used and free sectors and labels) and
// logs the partition report.  0, 3 when the Boot Manager object cannot be
// made, or the first error of ksGetDiskInfo or BOOT_MANAGER::GetPartName.
int enInitializeEngine();

// The head of the disk list: the result of ksGetDiskInfo.
int enGetDiskInfo(disk_info_tag** disk);

// Restarts the machine with `message` (ksReboot; returns only on failure).
// With the switch NRB: nothing happens and the result is 0.
int enReboot(const char* message);

// value rounded (KS_ROUND_UP / KS_ROUND_DOWN / KS_ROUND_NEAREST) on the
// partition's cylinder grid: ksRoundSize with the record's sectors to the next
// cylinder as base and its sectors per cylinder as unit.
uint32_t enRoundSize(const partition_info_tag* pi, uint32_t value, int mode);

// 1 for a logical drive (state bit PI_LOGICAL) that is neither the extended
// partition nor an extended boot record, else 0.
int enIsLogical(const partition_info_tag* pi);

// A name for log lines: "%c:%s" (drive letter and label) when the partition
// has a letter or a label, else "partition at %lu" with its first sector.
// One engine-wide buffer: the next call overwrites it.
const char* ksID(const partition_info_tag* pi);

// The environment answers recorded at engine start.
extern int gWindowsRunning;   // always 1 in this engine
extern int gDesqViewRunning;  // always 0
extern int gDosShellRunning;  // always 0

// Test hook: called by enStartEngine right before it makes the preferences
// object (null by default), so that a test can make that one allocation fail.
using EN_HOOK_FN = void (*)();
extern EN_HOOK_FN enBeforePreferencesForTesting;
