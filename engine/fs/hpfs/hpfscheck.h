// The HPFS check: reads the volume without writing, proves every sector is
// accounted for and ends at the first problem with its HPFS status code;
// the debug log says where.
#pragma once

#include <cstdint>

#include "engine/core/disks/ksdisk.h"

struct HPFS_STATS {
  uint32_t ulSerial;
  char szLabel[12];
  uint32_t ulTotalSects;
  uint64_t ulIdentifiedSects;
  uint32_t ulSystemSects;
  uint32_t ulDataSects;
  uint32_t ulFileFnodes;
  uint32_t ulFiles;
  uint64_t ulFileBytes;
  uint32_t ulAlsecs;
  uint32_t ulDirblkSects;
  uint32_t ulDirFnodes;
  uint32_t ulDirs;
  uint32_t ulDirbandUsedSects;
  uint32_t ulEaDataSects;
  uint32_t ulEaAllocSects;
  uint32_t ulBadSects;
  uint32_t ulDirReserve;
  uint32_t ulFreeSects;
  uint32_t ulCountdown;
};
extern HPFS_STATS HpfsStats;

// What the check found, for the caller's report (124 bytes).
#pragma pack(push, 4)
struct hpfs_chkdsk_tag {
  uint64_t fileBytes;
  uint64_t slackBytes;      // data sectors' bytes beyond the file sizes
  uint64_t dirblkBytes;
  uint64_t fnodeBytes;
  uint64_t systemBytes;
  uint64_t usedBytes;
  uint64_t freeBytes;
  uint64_t badBytes;
  uint64_t totalBytes;
  uint32_t dataSects;
  uint32_t dirblkSects;
  uint32_t fnodeSects;
  uint32_t systemSects;
  uint32_t usedSects;
  uint32_t freeSects;
  uint32_t badSects;
  uint32_t totalSects;
  uint32_t fileFnodes;
  uint32_t dirFnodes;
  uint32_t eaDataBytes;
  uint32_t fnodeSects2;
  uint32_t eaDataSects;
};
#pragma pack(pop)
static_assert(sizeof(hpfs_chkdsk_tag) == 124, "the check's report is 124 bytes");

// Walk flags.
constexpr uint32_t HPFS_WALK_LOG_DIRS = 0x01;
constexpr uint32_t HPFS_WALK_LOG_ENTRIES = 0x04;
constexpr uint32_t HPFS_WALK_CHECK = 0x32;

int ksHpfsCheckDisk(partition_info_tag* pi, hpfs_chkdsk_tag* report);
int HpfsCheckDisk(partition_info_tag* pi, uint32_t walkFlags);
// The driver record's check.
int HpfsCheckFs(partition_info_tag* pi);

// The drive text of the FAT to HPFS conversion under way, which leads the
// check's directory paths in the debug log: "X:" for a partition with the
// letter X, "(no drive:)" for one without ('*').  Cleared when the
// conversion ends; without one the paths start at the root's "\".
void HpfsSetDriveText(char letter);
void HpfsClearDriveText();
const char* HpfsDriveText();
