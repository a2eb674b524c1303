// The engine's OS layer: every call through which the engine reaches the
// operating system.  The engine library holds none of them.  Each program
// links exactly one back end that supplies all of them: the native NT one
// (engine/core/native, for the boot-time program) or the Win32 one (for the
// Windows programs).  The engine calls either the same way and gets the same
// engine status codes back: 0 for success, an engine code, or
// KSERR_NT_BASE + s for a system status s that has no code of its own.
//
// The engine's records cross this boundary as they are.  The handles a back
// end keeps in them (disk_info_tag::hDevice, partition_info_tag::hVolume) and
// hands out (host files, the debug log) mean something only to that back end.
#pragma once

#include <cstdint>

#include "engine/core/os/ostypes.h"

struct disk_info_tag;
struct partition_info_tag;
class FILE_BASE;

// ---------------------------------------------------------------------------
// Opening the library.

// The back end's step of ksLibOpen before the memory layer opens: logs which
// system the engine runs on and may refuse it.  0, or the status that ends
// the open.
int osOpenLibrary();

// ---------------------------------------------------------------------------
// Disks and sector I/O.

// A disk's geometry as the system reports it.  A back end hands out only
// geometries the engine can use: 512-byte sectors, fewer than 2^32
// cylinders, heads and sectors per track from 1 to 65535.
struct KS_DISK_GEOMETRY {
  uint64_t ullCylinders;
  uint32_t ulHeads;          // tracks per cylinder
  uint32_t ulSectsPerTrack;
};

// osOpenDisk's answer for a disk number where the disks end.
constexpr int KS_OSDISK_END = -1;

// How many disk numbers the library tries, from 0 (it stops earlier at the
// first number osOpenDisk ends the disks at).
uint32_t osQueryNumDisks();
// Opens disk `diskNum` for sector I/O and reads its geometry.  0 with the
// handle and the geometry; KS_OSDISK_END when there is no usable disk of that
// number (the disks read so far are kept, later numbers are not tried); else
// the status that ends the whole open.  Logged by the back end.
int osOpenDisk(uint32_t diskNum, HANDLE* handle, KS_DISK_GEOMETRY* geometry);
// Closes a disk or volume handle of the back end; null is ignored.
void osCloseHandle(HANDLE handle);

// Absolute sector I/O on a whole disk: count x 512 bytes at sector x 512
// (64-bit offset) on the disk's handle.  0, or the status; 4 for a null disk
// or buffer.
int phyRead(disk_info_tag* disk, uint32_t sector, void* buf, uint32_t count);
int phyWrite(disk_info_tag* disk, uint32_t sector, const void* buf, uint32_t count);
// Reads the sectors from the medium as phyRead does, with its errors, without
// handing the data back (a surface check).
int phyVerify(disk_info_tag* disk, uint32_t sector, uint32_t count);

// The engine status for a system status (logged "\nOS Error %X converted to %X").
int ksConvertNtStatusErr(NTSTATUS status);

// ---------------------------------------------------------------------------
// Volume locks.  ksLogLock and ksLogUnlock (kslib.h) keep the logical lock,
// the quarantine and the checks both systems share; these take and give back
// the system's own hold on a lettered partition.

// Called for a lettered partition that the program does not run from.  Takes
// what the system needs to keep others from writing the volume, keeping its
// handle in pi->hVolume (null when the system needs none).  0, 117 when the
// system does not know the letter, 27 when the volume cannot be held.
int osLockVolume(partition_info_tag* pi);
// Called for a lettered partition when its lock is released without
// quarantine.  Gives back what osLockVolume took; 0 or the status.
int osUnlockVolume(partition_info_tag* pi);

// ---------------------------------------------------------------------------
// Restart.

// Enables the shutdown privilege, closes the debug log (ksDisableDebugMessages)
// and asks the system to restart the machine; failures are logged under
// `who`.  0 when the request was made, else the converted status.
int ksRequestRestart(const char* who);
// Restarts the machine, showing `text` while it goes down.  Returns only when
// the restart did not take the program down, with its status.
int ksReboot(const char* text);

// ---------------------------------------------------------------------------
// Local date and time.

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
// The current time as NTFS stamps it: 100-ns units since 1601.
uint64_t ntfsGetCurrentTime();

// ---------------------------------------------------------------------------
// Memory.  The engine heap (ksmem.h) sits on these.

// A block of `size` bytes (not cleared), or null when there is no room.
void* osHeapAlloc(uint32_t size);
// Gives a block back.  False, with nothing freed, when the block is not one
// the heap handed out and still holds: a stale or foreign pointer is refused,
// never freed.
bool osHeapFree(void* block);
// 0 when the pointer is usable, 6 when it is not.
int CheckPtr(void* p);
// Bytes of physical memory; bytes the engine may use; bytes it should use.
uint32_t QueryCorePhys();
uint32_t ksQueryCoreAvail();
uint32_t ksQueryCoreOpt();

// ---------------------------------------------------------------------------
// The engine's debug log file (ksEnableDebugMessages).

// Opens an existing file of the machine ("X:\path") for appending; null when
// it cannot be opened.
HANDLE osDebugLogOpen(const char* path);
// Appends the text; false when the write failed or was short.
bool osDebugLogWrite(HANDLE log, const char* text, uint32_t length);
void osDebugLogClose(HANDLE log);

// ---------------------------------------------------------------------------
// Host files: files of the running system, not read through the engine's own
// file-system code.

// A new, not yet initialised, file object of the system's file layer, which
// ksFileOpen (ksfile.h) picks for a file without a partition or on a
// partition the system has mounted; null when memory is short.
FILE_BASE* osNewHostFile();

// Plain files by path ("X:\path").  The first character of the mode text
// chooses: 'a' append (open or create), 'd' read, write and delete (created
// anew, deleted on close), 'w' write (create or overwrite), anything else read
// an existing file.  Null when the file cannot be opened.
HANDLE ksFileOpen(const char* path, const char* mode);
// 0, or -1 (all bits set) when closing failed.
int ksFileClose(HANDLE file);
// Bytes transferred, 0 on failure.
uint32_t ksFileRead(HANDLE file, void* buf, uint32_t length);
uint32_t ksFileWrite(HANDLE file, const void* buf, uint32_t length);

// ---------------------------------------------------------------------------
// Devices, drive letters and the running system.  Buffers hold the system's
// little-endian records (osdevice.h gives their sizes); lengths are in bytes.

// The disk's drive layout into `buf` (logged with ntPrintDriveLayout).
int ntGetDriveLayout(HANDLE disk, void* buf, uint32_t length);
// The partition-information record of a volume handle, or of a drive letter's
// volume (986 when the letter has none).
int ntGetPartitionInfo(HANDLE volume, void* buf, uint32_t length);
int ntGetPartitionInfoFromDL(char letter, void* buf, uint32_t length);
// Makes "X:" name the partition (disk, the system's partition number); 0 as
// well when the letter already names one.  Removes a letter C to Z (either
// case); any other letter is left alone with 0.
int ntCreateSymbolicLink(char letter, int diskNum, int partNum);
int ntDeleteSymbolicLink(char letter);
// The disk and first sector of the partition behind drive letter number
// `letterNum` (3 = C .. 26 = Z).  0, or 255 when the letter is not a
// partition.
int GetDriveAndSector(int letterNum, int* diskNum, uint32_t* startSect);
// The Windows directory ("C:\WINNT") and the system directory beneath it: the
// length including the terminator; 0 on failure.  GetWindowsDirectory returns
// the needed length without copying when the buffer is too short,
// GetSystemDirectory returns 0 then.
uint32_t GetWindowsDirectory(char* buf, uint32_t length);
uint32_t GetSystemDirectory(char* buf, uint32_t length);
int IsWindowsRunning();
int IsDosShellRunning();
// Non-zero when drive letter `letter` names a network drive (the batch file
// then goes to C:\, which the boot-time program can reach).
int osIsNetworkDrive(char letter);
// The system's version word (NT words have bits in 0x00FF0000; Windows 9x
// words are 64, 256, 512 and 1024).
uint32_t osGetVersion();

// Telling the system about partition changes.
int osNotifyMount(partition_info_tag* pi);
int osNotifyDelete(partition_info_tag* pi);
int osNotifyDismount(partition_info_tag* pi);
int osNotifyCreate(partition_info_tag* pi, int kind, char letter);

// ---------------------------------------------------------------------------
// Formats the system writes itself.

// Non-zero when a format of file-system code `fsType` is the system's own
// (the Windows programs format NTFS through the system's formatter); the
// engine's writer makes every other one.
int osFormatsItself(uint8_t fsType);
// The system's format of the partition as `fsType` (label in the engine's
// text code page, may be null; mode bit 0: full format): 0, or the format's
// status.  The partition's record is the caller's to bring up to date.
// 1 for a code the system does not format itself.
int osFormatVolume(partition_info_tag* pi, uint8_t fsType, const char* label, uint32_t mode);

// ---------------------------------------------------------------------------
// The system's disk registry data (ntdiskinfo.h describes the value).

// Reads the DISK value "Information" into a new block (free it with
// ntDiskInfoFree) and logs it.  0; 85 for a value whose areas do not fit in
// it; or the converted status.
int ntDiskInfoRead(uint8_t** block, uint32_t* length);
void ntDiskInfoFree(uint8_t** block);
// Writes the block as the DISK value "VirtualInfo" (virtualInfo set) or
// "Information", with its stored length (which must lie within `length`;
// else 4).  0 or the converted status.
int ntDiskInfoWrite(const uint8_t* block, uint32_t length, int virtualInfo);
// A new MBR disk signature: bits 16-47 of the system time (100 ns units) plus 1.
uint32_t ntFormDiskSignature(disk_info_tag* disk);
