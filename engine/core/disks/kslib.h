// The disk library: the engine's lowest layer above the OS layer (oslayer.h).
//
// It opens every physical disk through the OS layer, reads its geometry and
// its chain of partition tables into the records of ksdisk.h, offers
// partition-relative I/O through 8 handle slots (ksLogOpen/ksLogRead/...) over
// the OS layer's absolute sector I/O (phyRead/phyWrite), locks partitions
// (with the quarantine that lasts until the machine restarts), and owns the
// library state word and the engine's debug log switch.
//
// Every function returns an engine status: 0 success, an engine code, or
// 10000 + s for a system status s (ksConvertNtStatusErr).
#pragma once

#include <cstdint>

#include "engine/core/kernel/kserrtab.h"
#include "engine/core/disks/kscheck2.h"  // KS_CHS and the table codes (100, 121, 57, 715)
#include "engine/core/disks/ksdisk.h"
#include "engine/core/os/oslayer.h"

// ---------------------------------------------------------------------------
// Library state word.

constexpr uint32_t KSLIB_OPEN = 0x1;               // ksLibOpen succeeded
constexpr uint32_t KSLIB_REBOOT_NEEDED = 0x2;      // a quarantine or a change needs a restart
constexpr uint32_t KSLIB_IGNORE_PT_ERRORS = 0x4;   // switch IPE: table faults are only logged
constexpr uint32_t KSLIB_DEBUG = 0x8;              // switch DBG / ksEnableDebugMessages
constexpr uint32_t KSLIB_AMW = 0x10;               // switch AMW (nothing tests it)
constexpr uint32_t KSLIB_IEB = 0x20;               // switch IEB (nothing tests it)
constexpr uint32_t KSLIB_UEB = 0x40;               // switch UEB (nothing tests it)
constexpr uint32_t KSLIB_MOVE_UNKNOWN = 0x80;      // switch MUP: unknown types may be moved/copied
constexpr uint32_t KSLIB_IN_REBOOT = 0x100;        // enSetInRebootProcess

extern uint32_t gulLibFlags;

// ---------------------------------------------------------------------------
// Disks.

// The fixed array of disk records; record N is disk N.  The records in use are
// chained through pNext from diDisks[0]; LibOpenDisk counts them here.
extern disk_info_tag diDisks[KS_MAX_DISKS];
extern int giLibDisksOpen;

// Sector -> cylinder/head/sector (sector counted from 1) by the disk's
// geometry, full width (no 1024-cylinder limit).  A disk without a geometry
// gives 0/0/0.  ksLog2Chs keeps the low 16 bits of each and returns 0.
void log2chs(uint32_t sector, const disk_info_tag* disk, KS_CHS* chs);
int ksLog2Chs(uint32_t sector, const disk_info_tag* disk, uint16_t* cyl, uint16_t* head, uint16_t* sect);

// Opens the library: switches, error manager, memory layer, optional /PAM
// block, then every disk (LibOpenDisk).  0 or the first error.
int ksLibOpen();
// Opens every disk of the machine and reads its tables into diDisks.
int LibOpenDisk();
// LibOpenDisk's steps for one disk: fills the record of disk `diskNum` from
// its handle and geometry (cylinders beyond 65535 and sector counts beyond 32
// bits clamped, and logged), and reads its tables and checks them into its
// list.  ksReadDiskTables gives 0 or the code that ends the whole open.
void ksSetDiskGeometry(disk_info_tag* disk, uint32_t diskNum, HANDLE handle, uint64_t cylinders, uint32_t heads,
                       uint32_t sectsPerTrack);
int ksReadDiskTables(int diskIndex, disk_info_tag* disk);
// Reads one partition-table sector into *table.  A read error other than 57 is
// returned and the table left alone; otherwise the signature word is stored,
// and the rest only when it is 0xAA55 (sector 0 also sets ulDiskSignature).
// 715 when no sector buffer.
int ReadPartTable(InMemEPBR_tag* table, disk_info_tag* disk, uint32_t sector);
// Closes the library.  With a quarantined partition still listed it never
// returns: it records a restart of the machine, shows its message and ends the
// process (ksExitProcess with KS_EXIT_QUARANTINE_STOP).  33 when a restart is
// needed (the handle slots are then left open), else 0.
int ksLibClose();
// Head of the disk list (diDisks[0] once opened, null before); returns 0.
int ksGetDiskInfo(disk_info_tag** disk);
int ksGetDiskInfo(disk_info_tag** disk, uint32_t ignored);

// Cuts the text before its final run of blanks.
void StripTrailingSpaces(char* text);

// Debug messages: NAME=file turns them on and opens the file (see ksdebug.h).
void ksEnableDebugMessages(const char* switchText);
void ksDisableDebugMessages();

// Test hook: closes every disk handle, frees every record of every disk list,
// deletes the error manager and clears the library state (flags, disk array,
// handle slots), so that the next ksLibOpen/LibOpenDisk starts afresh.
void ksLibResetForTesting();

// ---------------------------------------------------------------------------
// Handle slots and logical volumes.

constexpr int KS_MAX_HANDLES = 8;
constexpr uint32_t KSH_FREE = 0;
constexpr uint32_t KSH_PHYSICAL = 3;   // in use | physical
constexpr uint32_t KSH_PARTITION = 5;  // in use | partition

struct KS_HANDLE_SLOT {
  uint32_t ulState;             // KSH_*
  partition_info_tag* pi;       // not owned
};
extern KS_HANDLE_SLOT ksHandleTable[KS_MAX_HANDLES];

int ksPhyClose(uint32_t handle);
// Frees every handle slot in use (ksLibClose does unless a restart is due).
void ksCloseHandleSlots();
int ksLogOpen(partition_info_tag* pi, uint32_t* handle);
int ksLogClose(uint32_t handle);
int ksQueryLogPi(uint32_t handle, partition_info_tag** pi);
// Sector relative to the partition; 56 when sector + count exceeds the size.
int ksLogRead(uint32_t handle, uint32_t sector, void* buf, uint32_t count);
int ksLogWrite(uint32_t handle, uint32_t sector, const void* buf, uint32_t count);
// ksLogRead's check and errors without the data: the sectors are read from the
// medium and dropped.
int ksLogVerify(uint32_t handle, uint32_t sector, uint32_t count);
// In file-system sectors of usSectScale disk sectors; 1 when the scale is 0.
int ksFatRead(uint32_t handle, uint32_t sector, void* buf, uint32_t count);
int ksFatWrite(uint32_t handle, uint32_t sector, const void* buf, uint32_t count);

constexpr uint32_t KSUNLOCK_QUARANTINE = 0x1;
int ksLogLock(uint32_t handle);
int ksLogUnlock(uint32_t handle, uint32_t flags);
// Whether ksLogLock would get the volume, asked without keeping the lock and
// without writing anything: the checks of ksLogLock and the system's lock,
// given back at once.  0 or ksLogLock's error.
int ksLogTestLock(uint32_t handle);
int ksReWriteBootSector(uint32_t handle);
int ksStillUnformatted(partition_info_tag* pi);
int TestReadSector(disk_info_tag* disk, uint32_t sector);

int ksCanMoveUnknownPartTypes();
int ksCanMovePartType(const partition_info_tag* pi);

// Operation kinds for ksSeeIfRebootNeededAndSetFlag (100: partition type changed).
int ksSeeIfRebootNeededAndSetFlag(int kind, const partition_info_tag* pi);
// Same rule with the OS version word given (the Windows back end's words 64,
// 256, 512, 1024; NT words have bits in 0x00FF0000 and never set the flag).
int ksSeeIfRebootNeededForVersion(uint32_t version, int kind, const partition_info_tag* pi);

void enSetInRebootProcess(int flag);

// Writes or (label null) removes the volume label through the label writer
// of the partition's file-system driver record (fsdriver.h), on a partition
// handle this call opens (the partition is not locked).  1 for a file system
// without a label writer.
int ksSetVolumeLabel(partition_info_tag* pi, const char* label);

// ---------------------------------------------------------------------------
// Ending the process after a restart request (ksReboot of the native back end,
// ksLibClose with a quarantined partition).  The boot screen is not built
// yet: texts are shown through ksShowStr (standard output until the console
// takes it over).  Tests may replace both; when the exit function returns, the
// caller returns KSERR_REBOOT_NOW.

constexpr int KS_EXIT_RESTARTED = 0;          // ksReboot: the restart is recorded
constexpr int KS_EXIT_QUARANTINE_STOP = 33;   // ksLibClose with a quarantined partition

using KS_EXIT_FN = void (*)(int status);
using KS_SHOWSTR_FN = void (*)(const char* text);
extern KS_EXIT_FN ksExitProcess;   // std::exit by default
extern KS_SHOWSTR_FN ksShowStr;    // standard output by default
