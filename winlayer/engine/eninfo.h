// Partition information for the information dialog: the place of a
// partition on its disk and, per file system, what its headers say.
#pragma once

#include <cstdint>

#include "engine/core/disks/ksdisk.h"
#include "engine/fs/hpfs/hpfsinfo.h"
#include "engine/fs/swap/lswap.h"

// Kinds of the information record.
constexpr uint8_t EN_INFO_NONE = 0;
constexpr uint8_t EN_INFO_FAT = 1;
constexpr uint8_t EN_INFO_HPFS = 2;
constexpr uint8_t EN_INFO_NTFS = 3;
constexpr uint8_t EN_INFO_EXT2 = 4;
constexpr uint8_t EN_INFO_SWAP = 5;

// Where the partition lies (every kind, and the place-only form).
struct EN_INFO_PLACE {
  uint32_t ulFirstSect;
  uint32_t ulLastSect;
  uint16_t usFirstCyl, usFirstHead, usFirstSect;
  uint16_t usLastCyl, usLastHead, usLastSect;
  uint32_t ulNumSects;
  uint16_t usDiskCyls;
};

// The FAT and FAT32 kind record; sector counts in 512-byte sectors.
struct EN_INFO_FAT_REC {
  uint8_t ucPartType;
  uint32_t ulUsedSects, ulFreeSects, ulBadSects, ulTotalSects;
  uint16_t usBytesPerSect;
  uint8_t ucSectsPerClust;
  uint8_t ucNumFats;
  uint16_t usSectsPerFat;
  uint16_t usRootEntries;
  uint16_t usRootSects;
  uint16_t usFirstFatSect;
  uint32_t ulFirstDataSect;
  uint32_t ulFirstRootSect;
};

// Kinds 2 to 5 (HPFS, NTFS, ext2, Linux swap) as their driver records tell
// them: the label, the free sectors, used = total - free, total = the
// partition's sectors.  What only the file system's own headers hold
// (versions, dates, bands, cluster geometry, bad sectors) is not asked here
// and stays 0.
struct EN_INFO_VOLUME_REC {
  char szLabel[256];
  uint32_t ulUsedSects, ulFreeSects, ulBadSects, ulTotalSects;
};

// The NTFS kind record, from the volume's boot sector, $Volume, $Bitmap and
// $BadClus; sector counts in 512-byte sectors.
struct EN_INFO_NTFS_REC {
  uint16_t usFrsSize;
  uint8_t ucMajorVersion, ucMinorVersion;
  uint32_t ulUsedSects, ulFreeSects, ulBadSects, ulTotalSects;
  uint16_t usBytesPerSect;
  uint8_t ucSectsPerClust;
  uint32_t ulMftClust;
};

// The ext2 kind record, from the superblock and the bad-block list; sector
// counts in 512-byte sectors.
struct EN_INFO_EXT2_REC {
  uint8_t ucRevision, ucMinorRevision;
  uint32_t ulUsedSects, ulFreeSects, ulBadSects, ulTotalSects;
  uint16_t usBytesPerSect;  // 512
  uint8_t ucSectsPerBlock;
};

struct EN_INFO {
  uint8_t ucKind;
  uint8_t ucFilled;  // 1 when a file-system reader filled the record
  EN_INFO_PLACE place;
  EN_INFO_FAT_REC fat;         // kind 1
  EN_INFO_VOLUME_REC volume;   // kinds 2 to 5
  EN_INFO_NTFS_REC ntfs;       // kind 3, beside `volume`
  EN_INFO_EXT2_REC ext2;       // kind 4, beside `volume`
  EN_INFO_HPFS_REC hpfs;       // kind 2, beside `volume` (engine/fs/hpfs/hpfsinfo.h)
  lswap_info_tag swap;         // kind 5, beside `volume` (engine/fs/swap/lswap.h)
};

// Fills the record: the place always; for a partition inside the disk's
// addressable area the file system's reader.  The reader's status; 1 (filled
// 0) when the file system's record cannot tell its free sectors.
int enInfo(partition_info_tag* pi, EN_INFO* info);
int GetFatInfo(partition_info_tag* pi, EN_INFO_FAT_REC* rec);
// An NTFS volume of our own on the partition (read only, no lock asked):
// 1524 for a volume of more than 2^32 sectors, else the mount's status.
int GetNtfsInfo(partition_info_tag* pi, EN_INFO_NTFS_REC* rec);
// An ext2 volume of our own on the partition: the mount's status (library
// errors translated).
int GetExt2Info(partition_info_tag* pi, EN_INFO_EXT2_REC* rec);
// The reader of kinds 2 to 5 through the file system's driver record.
int GetVolumeInfo(partition_info_tag* pi, EN_INFO_VOLUME_REC* rec);
// The HPFS and swap kind records through their driver records' info slots:
// the reader's status; 1 when the record has no reader.
int GetHpfsInfo(partition_info_tag* pi, EN_INFO_HPFS_REC* rec);
int GetSwapInfo(partition_info_tag* pi, lswap_info_tag* rec);

// Opens, locks and at once unlocks the volume, so that Windows writes what it
// holds cached; nothing more when the lock fails.  0, or the open's status.
int FlushOSCache(partition_info_tag* pi);
// Walks the file system with its check: the partition opened and locked (a
// refused lock does not stop the walk: the check then reads a volume Windows
// may change, and repairs nothing), the error list set up, Windows' cache
// flushed.  The check's status; 0 for a file system without a check, 1
// without a record.  `checkInfo` (may be null; EN_CHECK_INFO_BYTES) gets
// each file system's own form: FAT and FAT32 a FAT_CHECK_INFO (engine/
// fs/fat/fatvol.h) from the walk's counters, HPFS an hpfs_chkdsk_tag
// (engine/fs/hpfs/hpfscheck.h, filled whatever the status; a status above
// 1000 is also logged with severity 128), NTFS an ntfs_chkdsk_tag (engine/
// fs/ntfs/ntfscheck.h, only when the check passed).  The ext2 and swap
// checks leave it as it is.
int enInfoCheck(partition_info_tag* pi, void* checkInfo);
// The size of the check-information buffer: room for every form.
constexpr size_t EN_CHECK_INFO_BYTES = 128;
