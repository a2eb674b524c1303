// Boot-time services of the native OS layer: the boot screen banner, keeping
// the program resident, holding the Windows partition until the restart, the
// BOOT.INI of the quick restart and reading the MBR disk signature.
//
// The boot-stage flags are in ntstage.h.
#pragma once

#include <cstdint>

#include "engine/core/kernel/kserrtab.h"
#include "engine/core/disks/ksdisk.h"
#include "engine/core/os/ntbootentry.h"  // ntCreateBootEntry

// Texts of the boot screen come from the program's message catalogue; the
// engine keeps none.  The boot-time program installs its lookup at start; by
// default every id gives the empty text.
using NT_BOOT_TEXT_FN = const char* (*)(uint32_t id);
extern NT_BOOT_TEXT_FN ntBootText;

// Message ids used here.
constexpr uint32_t NTBOOT_MSG_BANNER = 593;    // "     Vantorel 4.0 BOOT-TIME App for WinNT \r\n"
constexpr uint32_t NTBOOT_MSG_REBOOTING = 594; // "Rebooting..."
constexpr uint32_t NTBOOT_MSG_COMPLETE = 595;  // "\r\nVantorel 4.0 BOOT-TIME App for WinNT complete.\r\n\r\n"

// Stage 1: the banner between two lines of 54 "_"; any other stage: the
// closing text.  Shown through ksShowStr (the boot screen).
void ntBootDisplaySplashScreen(int stage);

// Sets the working-set quotas (4,000,000 / 5,000,000 bytes).  The program's
// pages need no locking on this machine, so the section walk of the image is
// not made.  0, or the converted NT status of the quota calls.
int ntCommitAndLockImage();

// Opens and locks the Windows partition and releases the lock with the
// quarantine, so that it stays held until the restart.  27 when there is no
// Windows partition; else the open or lock result.
int ntQuarantineWinDir();

// Restarts the machine (enReboot with message 594), after a five-second pause
// when the first disk's active primary holds FAT, FAT32 or NTFS.  Returns only
// when the restart did not happen, with its result.
int ntQuickBoot();

// Puts BOOT.KSB back over BOOT.INI in the root of the first disk's active
// primary partition.  0 as well when there is nothing to restore: no such
// partition, a file system other than FAT, FAT32 or NTFS, no BOOT.KSB, or an
// empty one.  Otherwise the first error of opening, reading or writing.
int ntQuickBootRestore();

// The 32-bit word at byte 440 of sector 0; 0 when it cannot be read.  (Forming
// and writing a new signature belong to the disk registry data, ntdiskinfo.h.)
uint32_t ntReadMbrDiskSignature(disk_info_tag* disk);
