// Scheduling the boot-time program from Windows: its entry first in the
// Session Manager's BootExecute, the quick restart (BOOT.INI straight to the
// running installation, the user's file kept as BOOT.KSB) and the restart.
#pragma once

#include <cstdint>
#include <string>

#include "engine/core/os/ntbootentry.h"  // ntCreateBootEntry

// Where the Session Manager's list lives (under HKEY_LOCAL_MACHINE).
inline constexpr const char* kSessionManagerKey = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
// The value is built in a buffer of this many bytes; a longer one is refused.
constexpr uint32_t kBootExecuteBuffer = 16384;
// A boot entry ("multi(0)disk(0)rdisk(n)partition(m)\dir") fits 99 characters.
constexpr uint32_t kBootEntryBuffer = 100;

// Puts "autocheck autovtnt /bat=PATH[ /log=LOG][ /dbg=DEBUGLOG]" first in
// BootExecute (dropping older entries of ours, keeping the plain disk check),
// runs the quick restart and asks for the machine restart.  0 once the restart
// is requested; 958 without a batch path; 4 when a path holds a blank (the
// entry is split at blanks); 352-356 for another boot-time job; the converted
// registry error; or the restart's refusal, after BootExecute and BOOT.INI
// are put back as they were.  A refusal changes nothing.
int ksBootAndProcessBatch(const char* batchPath, const char* logPath);
// The engine entry: 4 without a batch path, else ksBootAndProcessBatch.
int enBootAndProcessBatch(const char* batchPath, const char* logPath);

// Rewrites BOOT.INI for the quick restart when the first disk's active primary
// holds FAT, FAT32 or NTFS, then restarts (enReboot).  0, or the restart's
// status with BOOT.INI put back.
int ntQuickBoot();
// The quick-restart BOOT.INI for a boot entry.
std::string QuickBootIniText(const std::string& entry);
