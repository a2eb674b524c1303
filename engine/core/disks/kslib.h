// The disk library: the engine's lowest layer above the operating system.
//
// It opens every physical disk ("\Device\Harddisk%d\Partition0"), reads its
// geometry and its chain of partition tables into the records of ksdisk.h,
// offers absolute sector I/O (phyRead/phyWrite) and partition-relative I/O
// through 8 handle slots (ksLogOpen/ksLogRead/...), locks partitions (with the
// quarantine that lasts until the machine restarts), restarts the machine, and
// owns the library state word and the engine's debug log switch.
//
// Every function returns an engine status: 0 success, an engine code, or
// 10000 + s for an NT error status s (ksConvertNtStatusErr).
#pragma once

#include <cstdint>

#include "engine/core/disks/kscheck2.h"  // KS_CHS and the table codes (100, 121, 57, 715)
#include "engine/core/disks/ksdisk.h"
#include "platform/nt/ntdef.h"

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
// Status codes of the library.

constexpr int KSERR_NOT_APPLICABLE = 1;        // the operation does not apply to this file system
constexpr int KSERR_BAD_ARGUMENT = 4;          // "Bad argument/parameter"
constexpr int KSERR_BAD_HANDLE = 21;           // "Illegal handle, or no handles available"
constexpr int KSERR_CANNOT_LOCK = 27;          // "Cannot lock drive"
constexpr int KSERR_ALREADY_LOCKED = 29;       // "Cannot lock a locked drive"
constexpr int KSERR_ALREADY_UNLOCKED = 30;     // "Cannot unlock an unlocked drive"
constexpr int KSERR_REBOOT_NOW = 33;           // "The machine must be rebooted now"
constexpr int KSERR_RUNNING_FROM_PARTITION = 38;
constexpr int KSERR_LOCK_VIOLATION = 53;       // "Lock violation"
constexpr int KSERR_BEYOND_PARTITION = 56;     // "Unexpected internal error"
constexpr int KSERR_BOOT_SECTOR_WRITE = 58;    // "Unable to write to the boot sector."
constexpr int KSERR_NO_DRIVE_LETTER = 117;     // "Partition's drive letter can not be identified"
constexpr int KSERR_FORMATTED_SINCE = 119;     // "A drive has been formatted since starting"
constexpr int KSERR_NT_PART_NOT_FOUND = 986;   // partition lookups that find nothing
constexpr int KSERR_NT_BASE = 10000;           // NT error status s is reported as s + 10000

// ---------------------------------------------------------------------------
// Disks.

// The fixed array of disk records; record N is disk N.  The records in use are
// chained through pNext from diDisks[0].
extern disk_info_tag diDisks[KS_MAX_DISKS];

// Absolute sector I/O on a whole disk: count x 512 bytes at sector x 512.
// 0 on success (NT warning statuses count as success), else the converted NT
// status; 4 for a null disk or buffer.
int phyRead(disk_info_tag* disk, uint32_t sector, void* buf, uint32_t count);
int phyWrite(disk_info_tag* disk, uint32_t sector, const void* buf, uint32_t count);

// 1 stays 1; any other NT status s gives s + 10000 (modulo 2^32).  Logged.
int ksConvertNtStatusErr(NTSTATUS status);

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
// The disk count of the system's configuration; 32 when the query fails.
uint32_t QueryNumDisksNtBoot();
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
int ksLogOpen(partition_info_tag* pi, uint32_t* handle);
int ksLogClose(uint32_t handle);
int ksQueryLogPi(uint32_t handle, partition_info_tag** pi);
// Sector relative to the partition; 56 when sector + count exceeds the size.
int ksLogRead(uint32_t handle, uint32_t sector, void* buf, uint32_t count);
int ksLogWrite(uint32_t handle, uint32_t sector, const void* buf, uint32_t count);
// In file-system sectors of usSectScale disk sectors; 1 when the scale is 0.
int ksFatRead(uint32_t handle, uint32_t sector, void* buf, uint32_t count);
int ksFatWrite(uint32_t handle, uint32_t sector, const void* buf, uint32_t count);

constexpr uint32_t KSUNLOCK_QUARANTINE = 0x1;
int ksLogLock(uint32_t handle);
int ksLogUnlock(uint32_t handle, uint32_t flags);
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

// Restarts the machine: records the restart, shows the text and ends the process
// (ksExitProcess with KS_EXIT_RESTARTED).  Returns only on failure, with the
// converted NT status.
int ksReboot(const char* text);
void enSetInRebootProcess(int flag);
// Enables the shutdown privilege, closes the debug log and asks NT to restart
// the machine (the machine records the request); failures are logged under
// `who`.  The status
// of the shutdown call.
NTSTATUS ksRequestRestart(const char* who);

// Writes or (label null) removes the volume label through the label writer
// of the partition's file-system driver record (fsdriver.h), on a partition
// handle this call opens (the partition is not locked).  1 for a file system
// without a label writer.
int ksSetVolumeLabel(partition_info_tag* pi, const char* label);

struct KS_DATE {
  uint8_t ucDay;
  uint8_t ucMonth;
  uint16_t usYear;
  uint8_t ucWeekday;
};
struct KS_TIME {
  uint8_t ucHour;
  uint8_t ucMinute;
  uint8_t ucSecond;
  uint8_t ucHundredths;
};
int ksDateGet(KS_DATE* date);
int ksTimeGet(KS_TIME* time);

// ---------------------------------------------------------------------------
// Ending the process after a restart request.  The boot screen is not built
// yet: texts are shown through ksShowStr (standard output until the console
// takes it over).  Tests may replace both; when the exit function returns, the
// caller returns KSERR_REBOOT_NOW.

constexpr int KS_EXIT_RESTARTED = 0;          // ksReboot: the restart is recorded
constexpr int KS_EXIT_QUARANTINE_STOP = 33;   // ksLibClose with a quarantined partition

using KS_EXIT_FN = void (*)(int status);
using KS_SHOWSTR_FN = void (*)(const char* text);
extern KS_EXIT_FN ksExitProcess;   // std::exit by default
extern KS_SHOWSTR_FN ksShowStr;    // standard output by default
