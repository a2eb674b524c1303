// Engine entry points on volumes: check, convert, move, resize, format,
// label, bad-sector retest and copy, with the resize dispatch and the copy
// beneath them.  The batch and the Windows program call them.  Everything a
// file system does for them goes through its driver record (fsdriver.h); a
// file system without the slot answers "not available" (1).
#pragma once

#include <cstdint>
#include <functional>

#include "engine/core/disks/ksdisk.h"
#include "engine/core/kernel/fsdriver.h"
#include "engine/core/kernel/kserrtab.h"

class PARTITION_LIMITS;

// Room a partition has to move: toward the disk's start, its size, toward the end.
struct move_info_tag {
  uint32_t ulDown = 0;
  uint32_t ulSize = 0;
  uint32_t ulUp = 0;
};

// Smallest and largest size a file system lets its partition take.
struct resize_info_tag {
  uint32_t ulMinSize = 0;
  uint32_t ulMaxSize = 0;
};

// Text ids (boot-time catalogue).
constexpr uint32_t EN_TEXT_CONVERT_HPFS_TITLE = 521;  // "Converting to HPFS"
constexpr uint32_t EN_TEXT_CONVERT_HPFS = 520;        // "Only OS/2 and Windows NT 3.X will be able to ..."
constexpr uint32_t EN_TEXT_PAST_1023_TITLE = 567;     // "Resizing past cylinder 1023"
constexpr uint32_t EN_TEXT_PAST_1023 = 566;           // "The partition may not be bootable. ..."
constexpr uint32_t EN_TEXT_CONVERTING = 649;          // "Converting partition"
constexpr uint32_t EN_TEXT_MOVING = 657;              // "Moving partition"
constexpr uint32_t EN_TEXT_RESIZING = 658;            // "Resizing partition"

// Mode bits of ksCopyPartition.
constexpr uint32_t KSCOPY_TEST_BAD_SECTS = 0x1;
constexpr uint32_t KSCOPY_NEW_SERIAL = 0x800;
constexpr uint32_t KSCOPY_KEEP_SIZE = 0x1000;
constexpr uint32_t KSCOPY_SKIP_CHECKED_SOURCE = 0x2000;
constexpr uint32_t KSCOPY_SKIP_FINAL_CHECK = 0x4000;
constexpr uint32_t KSCOPY_SKIP_BOOT_FIXUP = 0x8000;

// ---- check, convert, move ------------------------------------------------

// Checks the partition under a lock for the front end (a partition in use is
// checked unlocked after error 993 is logged).  0 or the check's error.
int enCheck(partition_info_tag* pi, uint32_t unused);
// The check every resize and move uses: the record's check slot.  Only a
// check that ran and passed sets PI_CHECKED; a file system without a check
// answers 1 and stays unmarked.  The bad-MBR record logs its table error.
int ksCheckFs(partition_info_tag* pi, int unlocked);
// The check ahead of a resize: the record's checkBefore when it has one (it
// writes nothing unless the volume passes), else as ksCheckFs.
int ksCheckFsBefore(partition_info_tag* pi);
// Converts the volume in place through the record's convert slot, after the
// user's yes.  1 for a file system without one.
int enConvert(partition_info_tag* pi, const convert_info_tag* info);
// Moves the partition to a new first sector (ksMove).
int enMove(partition_info_tag* pi, uint32_t newStart, uint32_t mode);
// How far the partition may move toward either end of the disk.  Always 0.
int enGetMoveInfo(partition_info_tag* pi, move_info_tag* info);
// The type byte a not-formatted partition's size and place call for.
int UpdateUnformatted(partition_info_tag* pi);
// *type made hidden when the record's present type is a known hidden one.  0.
int FixupPartitionType(partition_info_tag* pi, uint8_t* type);

// ---- resize --------------------------------------------------------------

// 1 for file systems that size through their own limits object and for
// those without resize limits.
int enGetResizeInfo(partition_info_tag* pi, resize_info_tag* info);
// A new limits object (the caller's) with the size range and the move room.
int enGetResizeLimits(partition_info_tag* pi, PARTITION_LIMITS** limits, uint32_t mode);
// Carries the planned start and size out: lock, check, move, resize, check.
// A failure of the work itself leaves the partition quarantined.
int enResize(partition_info_tag* pi, PARTITION_LIMITS* limits, uint32_t mode);
// The geometry change of a resize on a plan (limits, mode bit 0: test the
// sectors gained): 0, or the file system's code (2008 asks for the steps).
using EN_GEOMETRY_CHANGE = std::function<int(PARTITION_LIMITS* limits, uint32_t mode)>;
// enResize with the geometry change made by `change` (a volume the caller
// holds) in place of the record's changeGeometry slot; null: enResize.
int enResizeWith(partition_info_tag* pi, PARTITION_LIMITS* limits, uint32_t mode, const EN_GEOMETRY_CHANGE& change);
// The resize of a locked partition: rounded to cylinders within the limits,
// then the file system's resize (or the table entry alone).  *out from the
// file system.  1 for file systems resized through their own limits object.
int ksResize(partition_info_tag* pi, uint32_t newSize, uint32_t mode, uint32_t* out);

// ---- format, label -------------------------------------------------------

int enFormat(partition_info_tag* pi, uint8_t fsType, const char* label, uint32_t mode);
// enFormat with the engine's own writer, also for a file system the system
// formats itself: the system's formatter program writes through it.
int ksFormatPartition(partition_info_tag* pi, uint8_t fsType, const char* label, uint32_t mode);
// An empty or null label removes it.
int enLabel(partition_info_tag* pi, const char* label);

// ---- retest, copy --------------------------------------------------------

int enRetestBadSectors(partition_info_tag* pi);
int enCopyPartition(partition_info_tag* source, partition_info_tag* freePi, uint32_t offset, uint32_t mode,
                    char letter);
int ksCopyPartition(partition_info_tag* source, partition_info_tag* freePi, uint32_t offset, uint32_t mode,
                    char letter);
// The record's place, size, table slot and codes as they are now.
void SaveState(partition_info_tag* pi);
// Writes a serial number into the volume open on `handle` through the record
// of `fsType`.  1 for a code whose file system keeps no serial a copy changes.
int AssignSerialNumber(uint32_t handle, uint32_t serial, uint8_t fsType, uint32_t size);

// ---- shared --------------------------------------------------------------

// Free, used sectors and file count from the record's file system.  0 also
// when the file system cannot tell (the record keeps its figures).
int ksQueryPartFreeSects(partition_info_tag* pi);
// After a change of the first disk's MBR: the antivirus copies of the old one go (ksbootfix.h).
int FirstMbrChanged();
// Logs "\n<name> complete (ksRet == N)" and returns ret.
int enComplete(const char* name, int ret);
bool enOnFirstDiskMbr(const partition_info_tag* pi);
// 510 for a volume of a newer version of its file system (nothing is done to
// it, whatever the operation), else 0.
int enRefuseNotSupported(const partition_info_tag* pi);
