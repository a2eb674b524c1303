// NT's disk registry data: the REG_BINARY value "Information" under
// HKLM\SYSTEM\DISK that keys NT's drive letters and fault-tolerant sets by disk
// signature and partition offset.
//
// Two ways keep it in step with the partitions.  The full rebuild writes a new
// "Information" from NT's current drive layouts.  The boot-time program, which
// runs while the registry is already loaded, instead edits the SYSTEM hive
// files on disk: "Information" becomes "Backup_Info" and the value the Windows
// program prepared before the restart, "VirtualInfo", becomes "Information".
//
// The registry access itself is the OS layer's; everything here works on the
// value's bytes and on the hive files through the engine's file layer.
//
// A DISK value is untrusted data: every walk below is bounded by the length
// given with it, and a value whose areas do not fit is refused (85).
#pragma once

#include <cstdint>
#include <vector>

#include "engine/core/kernel/kserrtab.h"
#include "engine/core/disks/ksdisk.h"
#include "engine/core/os/oslayer.h"

// ---------------------------------------------------------------------------
// The DISK value's layout (NT's disk configuration header, disk registry and
// fault-tolerance registry), as byte offsets.

// Header, 44 bytes.
constexpr uint32_t DCH_VERSION = 0;
constexpr uint32_t DCH_CHECKSUM = 4;
constexpr uint32_t DCH_DIRTY_SHUTDOWN = 8;      // one byte and three spare ones
constexpr uint32_t DCH_DISK_INFO_OFFSET = 12;
constexpr uint32_t DCH_DISK_INFO_SIZE = 16;
constexpr uint32_t DCH_FT_INFO_OFFSET = 20;
constexpr uint32_t DCH_FT_INFO_SIZE = 24;
constexpr uint32_t DCH_FT_STRIPE_WIDTH = 28;
constexpr uint32_t DCH_FT_POOL_SIZE = 32;
constexpr uint32_t DCH_NAME_OFFSET = 36;
constexpr uint32_t DCH_NAME_SIZE = 40;
constexpr uint32_t DISK_CONFIG_HEADER_SIZE = 44;

// Disk information: disk count (u16) and a spare u16, then per disk the
// partition count (u16), a spare u16 and the MBR signature (u32), followed by
// one partition description per partition.
constexpr uint32_t DISK_REGISTRY_HEADER_SIZE = 4;
constexpr uint32_t DISK_DESCRIPTION_SIZE = 8;
constexpr uint32_t DD_PARTITION_COUNT = 0;
constexpr uint32_t DD_SIGNATURE = 4;

// Partition description (DISK_PARTITION), 52 bytes.
constexpr uint32_t DP_FT_TYPE = 0;
constexpr uint32_t DP_FT_STATE = 4;
constexpr uint32_t DP_STARTING_OFFSET = 8;      // bytes, 64 bits
constexpr uint32_t DP_LENGTH = 16;              // bytes, 64 bits
constexpr uint32_t DP_FT_LENGTH = 24;           // 64 bits
constexpr uint32_t DP_RESERVED = 32;            // two u32
constexpr uint32_t DP_DRIVE_LETTER = 40;
constexpr uint32_t DP_ASSIGN_DRIVE_LETTER = 41;
constexpr uint32_t DP_LOGICAL_NUMBER = 42;      // u16
constexpr uint32_t DP_FT_GROUP = 44;            // u16
constexpr uint32_t DP_FT_MEMBER = 46;           // u16
constexpr uint32_t DP_MODIFIED = 48;            // one byte and three spare ones
constexpr uint32_t DISK_PARTITION_SIZE = 52;

// Fault-tolerance types (DP_FT_TYPE) and states (DP_FT_STATE).
constexpr uint32_t FT_MIRROR = 0;
constexpr uint32_t FT_STRIPE = 1;
constexpr uint32_t FT_STRIPE_WITH_PARITY = 2;
constexpr uint32_t FT_VOLUME_SET = 3;
constexpr uint32_t FT_NOT_A_MEMBER = 4;
constexpr uint32_t FT_WHOLE_DISK = 5;

// Fault-tolerance information: component count (u16) and a spare u16, then
// per component a 12-byte head (member count u16 first) and 16 bytes per
// member; in a member the u16 at 2 is spare and the u32 at 8 is the byte
// offset of the member's partition description within the value.
constexpr uint32_t FT_REGISTRY_HEADER_SIZE = 4;
constexpr uint32_t FT_DESCRIPTION_SIZE = 12;
constexpr uint32_t FT_MEMBER_SIZE = 16;
constexpr uint32_t FTM_SPARE = 2;
constexpr uint32_t FTM_PARTITION_OFFSET = 8;


// ---------------------------------------------------------------------------
// Reading the value's structure.

// One disk description of a DISK value.
struct NT_DISK_DESC {
  uint32_t ulOffset;       // of the description within the value
  uint32_t ulPartitions;   // partition descriptions that follow it
  uint32_t ulSignature;
};

// The length a DISK value is stored with: disk-area offset + disk-area size +
// fault-tolerance size (64-bit sum, so that no field can wrap it).
uint64_t ntDiskInfoStoredLength(const uint8_t* data, uint32_t length);

// The disk descriptions of a DISK value, in order.  0 when the header, the
// disk area and the fault-tolerance area all lie inside the `length` bytes
// and every description with its partitions lies inside the disk area; else
// 85 with *out empty.  A disk area smaller than its 4-byte head holds no disks.
int ntDiskInfoDisks(const uint8_t* data, uint32_t length, std::vector<NT_DISK_DESC>* out);

// A sticky drive letter of the DISK value: a partition description that asks
// for a letter (assign flag set, letter A-Z in either case, given upper-case).
struct NT_STICKY_LETTER {
  uint32_t ulSignature;        // of the disk's MBR (bytes 440-443)
  uint64_t ullStartingOffset;  // of the partition, in bytes
  char cLetter;
};
// Every sticky letter of a DISK value, disks and partitions in the value's
// order.  0, or 85 (with *out empty) for a malformed value.  Depends on
// nothing but the standard library, so that the machine's boot can use it.
int ntDiskInfoLetters(const uint8_t* data, uint32_t length, std::vector<NT_STICKY_LETTER>* out);

// ---------------------------------------------------------------------------
// The engine's operations.

// Reading and writing the value itself (ntDiskInfoRead, ntDiskInfoWrite,
// ntDiskInfoFree) are the OS layer's.

// Writes every header field, disk and partition of the block to the debug log.
void ntDiskInfoShow(const uint8_t* block, uint32_t length);

// The partition description that starts at byte `offset` within the block
// (and the index of its disk), or null.
uint8_t* ntFindPartByOffset(uint8_t* block, uint32_t length, uint32_t offset, uint32_t* diskIndex);
// The partition description of disk `diskIndex` whose starting offset is
// `start` (bytes), or null.
uint8_t* ntFindPartByStart(uint8_t* block, uint32_t length, uint32_t diskIndex, uint64_t start);

// Renames a value of the DISK key inside a hive file on disk (the registry
// may have the hive loaded; this edits the file's bytes).  The file is opened
// through the engine's file layer (mode 66) on `pi`.  Both names must have the
// same length (else 4).  0; 301 when the file cannot be opened; 3 out of
// memory; 85 for a format error or a name not found; a file-layer code for a
// failed seek, write or close.
int ntRenameDiskKey(partition_info_tag* pi, const char* path, const char* name, const char* newName);

// Several renames of the DISK key's values in one hive file, all or none: the
// file is walked once and every old name must be found before the first
// rename is written.  *failed (when given) is the index of the rename that
// failed or whose name is missing, `count` when all were done.  Codes as
// ntRenameDiskKey's.
struct NT_VALUE_RENAME {
  const char* pszName;
  const char* pszNewName;
};
int ntRenameDiskKeys(partition_info_tag* pi, const char* path, const NT_VALUE_RENAME* renames, uint32_t count,
                     uint32_t* failed);

// Makes "VirtualInfo" the DISK key's "Information" and the old "Information"
// its "Backup_Info" inside a hive file on disk (opened as ntRenameDiskKey
// opens it); other values named "Backup_Info" are removed.  Made in small
// writes after each of which the key lists exactly one "Information", the old
// or the new, so that a power cut anywhere leaves NT its drive letters.
// Nothing is written unless both names are there.  *steps (when given) is the
// number of writes made; *failed (when given) which rename did not happen,
// as ntRenameDiskKeys gives it: 0 "Information", 1 "VirtualInfo".  Codes as
// ntRenameDiskKey's.
//
// The two values are marked in their cells' spare words before anything
// moves, so that a swap cut off by a restart goes on from where it stopped
// when called again.  With acceptDone, a key that shows a finished swap and
// no prepared value is done (0) rather than missing "VirtualInfo".
int ntSwapDiskValues(partition_info_tag* pi, const char* path, uint32_t* steps, uint32_t* failed = nullptr,
                     int acceptDone = 0);

// Brings the DISK data up to date: with the second-restart flag set (always
// in the boot-time program) the hive-file swap of "Information",
// "VirtualInfo" and "Backup_Info" in <windows directory>\SYSTEM32\CONFIG\system
// (and, logged only, in "system.alt"); otherwise the full rebuild of
// "Information" from NT's drive layouts.  The full rebuild gives a disk
// without an MBR signature (0) a new one and writes it into the MBR, unless
// formSignatures is 0: such a disk is then described with signature 0 and its
// MBR is left as it is (a program that only looks at the disks must not
// change them when it closes).
int ntDiskInfoRebuild(int formSignatures = 1);
// After a swap by ntDiskInfoRebuild that answered 85: whether it was only
// because the key holds no "VirtualInfo" (nothing was prepared, nothing was
// written), rather than a damaged hive.
int ntDiskSwapFoundNothingPrepared();

// The notices file-system code sends after changing a partition.
int NotifyPartitionSize(partition_info_tag* pi, const uint8_t* firstSector, int* flag, int sizeChanged);
int NotifyPartitionInfo(int kind, partition_info_tag* pi, int* flag, uint32_t oldSize, uint32_t newSize);

// ---------------------------------------------------------------------------
// MBR disk signatures, for disks that have none when the rebuild meets them.

// A new signature comes from the OS layer (ntFormDiskSignature).
// Stores the signature at byte 440 of sector 0.  0, 715 without a sector
// buffer, or the read or write error.
int ntWriteMbrDiskSignature(disk_info_tag* disk, uint32_t signature);
