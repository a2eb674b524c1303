// Partition information for the information dialog: the place of a
// partition on its disk and, per file system, what its headers say.
#pragma once

#include <cstdint>

#include "engine/core/disks/ksdisk.h"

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

struct EN_INFO {
  uint8_t ucKind;
  uint8_t ucFilled;  // 1 when a file-system reader filled the record
  EN_INFO_PLACE place;
  EN_INFO_FAT_REC fat;  // kind 1
};

// Fills the record: the place always; for a partition inside the disk's
// addressable area the file system's reader.  The FAT reader's status; 1 for
// the file systems whose readers this build does not have yet.
int enInfo(partition_info_tag* pi, EN_INFO* info);
int GetFatInfo(partition_info_tag* pi, EN_INFO_FAT_REC* rec);
