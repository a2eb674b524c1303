// Engine pieces only the Windows programs need: the type name and revision
// text of the GUI, size estimates of new volumes, the partition behind a
// drive letter, file attributes through the engine's file layer, the NT time
// of the run time's clock, the Windows stop, the root-directory record of the
// batch file and the FAT resize entry's held-FAT choice.
#pragma once

#include <cstdint>

#include "engine/core/batch/ksbatchops.h"
#include "engine/core/disks/ksdisk.h"

class PARTITION_LIMITS;

// The display name of the partition's type (the type-name table without the
// hidden-type variants); the text is the engine's.
const char* enGetPtName(partition_info_tag* pi);
// Copies the part of a revision stamp after its first ':' and before the next
// '$' ("$Revision: 102 $" gives " 102 "); an empty text without them.
// Returns the end of the copied text.
char* ExtractRevisionNumber(const char* source, char* dest);

// Estimated sectors in use on a new volume (0xFFFFFFFF: too small for ext2).
// NTFS: sectors per cluster 0 takes the default for the size.
uint32_t ntfsEstimateNewVolumeSects(uint32_t sects, uint32_t sectsPerClust, uint32_t files);
uint32_t ext2EstimateNewVolumeSects(uint32_t sects, uint32_t sectsPerBlock, uint32_t files);
uint32_t HpfsEstimateNewVolumeSects(uint32_t sects, uint32_t files);

// The name in the file-name attribute of NTFS file record `frsNumber`, in the
// Windows code page: 0 and a new 256-byte text from the engine heap (the
// caller frees it with ksFreeMemory); 4 for no partition, not NTFS or no
// output; 1522 when the attribute is not resident; else the volume's status.
int ntfsGetFrsFileName(partition_info_tag* pi, uint32_t frsNumber, char** name);

// The partition whose letter is `letter` (either case) on any disk, or null.
partition_info_tag* ksFindPartByDL(char letter);
// Attributes through the engine's file layer: 4 without a path, 312 / 311
// when the file cannot be opened, else the file object's status.
int ksFileGetAttributes(const char* path, uint32_t* attributes, partition_info_tag* pi);
int ksFileSetAttributes(const char* path, uint32_t attributes, partition_info_tag* pi);

// Seconds since 1970 as NT time, with the offset the engine's NTFS code
// subtracts again.
constexpr uint64_t KS_POSIX_TO_NT_OFFSET = 0x019DB1DED538EF35ull;
uint64_t ntfsPosixToNtTime(uint64_t seconds);

// The Windows stop: the live layout's DISK data rebuilt (never the hive swap,
// which belongs after the batch has run), then enStopEngine.
int enStopEngineWindows();

// A batch record carrying a new root-directory capacity; nothing creates one
// and the reader refuses its line.
class KSBatchResizeRoot : public KSBatchOperation {
 public:
  KSBatchResizeRoot(const UNIQUE_PARTITION_ID& id, uint32_t rootEntries);
  uint16_t GetOperationType() override { return KSB_RESIZE_ROOT; }
  // The identity with a continuing end, then " %lu" and CR LF.
  int WriteOp(HANDLE file, int endOfLine) override;
  // Sets the restart indication to 0 and returns 0.
  int ExecuteOp(uint16_t opNum, uint16_t opCount, int* reboot) override;

  uint32_t ulRootEntries;
};

// The Windows program's FAT resize and cluster-size entry: mounts the FAT
// volume and holds its FAT writes when "EA DATA. SF" is missing (clears the
// hold when it is there), then carries the plan of `limits` (a FAT_LIMITS from
// enGetResizeLimits) out as enResize does, the geometry change on that volume
// taking its held course: the EA handles of the directory entries cleared
// first.  0; 4; 1 for a partition that is not FAT; the mount's, the
// look-up's or the resize's error.
int enNoFailResize(partition_info_tag* pi, PARTITION_LIMITS* limits, uint32_t mode);
// The same first step, then the FAT record's smallest and largest size for
// the partition: 0 with both, 4, 1 for a partition that is not FAT, or the
// step's or the limits' error.
int enGetNoFailResizeLimits(partition_info_tag* pi, uint32_t* minSize, uint32_t* maxSize);
