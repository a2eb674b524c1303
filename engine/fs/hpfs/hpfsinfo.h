// What the partition information call reports of an HPFS volume: the kind
// record from the super and spare blocks and the bitmaps, and the check with
// its report (hpfs_chkdsk_tag).  Both are reached through the HPFS driver
// record's info and checkInfo slots.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/core/disks/ksdisk.h"

// Status bits of the kind record.
constexpr uint32_t HPFS_STATUS_DIRTY = 0x2;       // the spare block's dirty flag
constexpr uint32_t HPFS_STATUS_CORRUPT = 0x4;     // its bad-sector flag
constexpr uint32_t HPFS_STATUS_HOTFIXES = 0x8;    // its hot-fixes-used flag
constexpr uint32_t HPFS_STATUS_NOT_ACTIVE = 0x10; // not dirty

// The HPFS kind record; sector counts in 512-byte sectors.
struct EN_INFO_HPFS_REC {
  uint8_t ucVersion;
  uint32_t ulUsedSects, ulFreeSects, ulBadSects, ulTotalSects;
  uint32_t ulStatus;
  uint8_t lastCheck[8];     // HpfsTimeToDate
  uint8_t lastOptimize[8];
  uint32_t ulDirbandFirst, ulDirbandLast;
  uint32_t ulFreeDirblks;   // free in the band's bitmap
  uint32_t ulDirblks;       // band sectors / 4
  uint32_t ulHotfixesUsed, ulHotfixes;
  uint32_t ulSpareDirblksUsed, ulSpareDirblks;
};

// Seconds since 1970 (UTC) as the information record's 8-byte date: years
// since 1970, month 0-11, day, hour, minute, second, two zero bytes.  A time
// of 0 (never stamped) gives all zeros.
void HpfsTimeToDate(uint8_t date[8], uint32_t seconds);

// The kind record (`size`: the room at `rec`): total = the
// volume's sectors, free = the free sectors the engine counts for the
// partition (the bitmap's less the directory reserve), bad = the bad-sector
// list's count, used = the rest.  Reads only; the bitmaps are freed after.
int HpfsInfo(partition_info_tag* pi, void* rec, size_t size);
// The check with its report (`size`: the room at `record`, may be null);
// the check never writes, whatever the lock.
int HpfsCheckInfo(partition_info_tag* pi, void* record, size_t size, int lockFlag);
