// The HPFS kind record and check report of the partition information call.
#include "engine/fs/hpfs/hpfsinfo.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/le.h"
#include "engine/fs/hpfs/hpfscheck.h"
#include "engine/fs/hpfs/hpfsdisk.h"
#include "engine/fs/hpfs/hpfsformat.h"
#include "engine/fs/hpfs/hpfsvol.h"

namespace {

// The super block's times of the last check and the last optimisation.
constexpr size_t SB_LAST_CHECK = 40, SB_LAST_OPTIMIZE = 44;

}  // namespace

void HpfsTimeToDate(uint8_t date[8], uint32_t seconds) {
  std::memset(date, 0, 8);
  if (seconds == 0) return;
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  // The date was zeroed first, so a time that cannot be converted reads the same as one never
  // stamped.
  if (!gmtime_r(&t, &tm)) return;
  // tm_year counts from 1900, so 1970 becomes 0. A time of 86400 gives year 0, month 0, day 2 and
  // zeros for the rest. The largest 32-bit time falls in 2106, which is 136 and still fits the
  // byte.
  date[0] = static_cast<uint8_t>(tm.tm_year - 70);
  date[1] = static_cast<uint8_t>(tm.tm_mon);
  date[2] = static_cast<uint8_t>(tm.tm_mday);
  date[3] = static_cast<uint8_t>(tm.tm_hour);
  date[4] = static_cast<uint8_t>(tm.tm_min);
  date[5] = static_cast<uint8_t>(tm.tm_sec);
}

int HpfsInfo(partition_info_tag* pi, void* out, size_t size) {
  if (!pi || !out || size < sizeof(EN_INFO_HPFS_REC)) return KSERR_BAD_ARGUMENT;
  EN_INFO_HPFS_REC* rec = static_cast<EN_INFO_HPFS_REC*>(out);
  std::memset(rec, 0, sizeof *rec);
  const int rc = ksInitHpfsParms(pi);
  // The bitmaps are released on this path too, since a failed load may have left some behind.
  if (rc != 0) {
    HpfsFreeBitmaps();
    return rc;
  }
  const HPFSVARS& v = HpfsVars;
  const uint32_t sects = v.SectsOnVol();
  const uint32_t available = CountAvailable(0, sects);
  const uint32_t reserve = HpfsDirReserve(sects);
  // The reserve can exceed what is free, so the difference stops at 0: on 100000 sectors the
  // reserve is 2000, and 1500 available sectors are reported as 0 free.
  const uint32_t free = available > reserve ? available - reserve : 0;
  const uint32_t bad = std::min(get_le32(v.SuperBlk, SB_BAD_SECTS), sects);
  rec->ucVersion = v.SuperBlk[SB_VERSION];
  rec->ulTotalSects = sects;
  rec->ulFreeSects = free;
  rec->ulBadSects = bad;
  // The sum is formed in 64 bits so that it cannot wrap. The directory reserve was taken off the
  // free figure, so it counts as used here.
  rec->ulUsedSects = sects >= uint64_t{free} + bad ? sects - free - bad : 0;

  const uint8_t flags = v.SpareBlk[SP_FLAGS];
  rec->ulStatus = (flags & SPF_DIRTY) ? HPFS_STATUS_DIRTY : HPFS_STATUS_NOT_ACTIVE;
  if (flags & SPF_HOTFIXES) rec->ulStatus |= HPFS_STATUS_HOTFIXES;
  if (flags & SPF_CORRUPT) rec->ulStatus |= HPFS_STATUS_CORRUPT;
  HpfsTimeToDate(rec->lastCheck, get_le32(v.SuperBlk, SB_LAST_CHECK));
  HpfsTimeToDate(rec->lastOptimize, get_le32(v.SuperBlk, SB_LAST_OPTIMIZE));

  // The band's bitmap holds one bit a dirblk; a band larger than the bitmap
  // can describe is counted only as far as the bitmap goes.
  const uint32_t bandSects = get_le32(v.SuperBlk, SB_DIRBAND_SECTS);
  rec->ulDirbandFirst = get_le32(v.SuperBlk, SB_DIRBAND_START);
  rec->ulDirbandLast = get_le32(v.SuperBlk, SB_DIRBAND_END);
  rec->ulDirblks = bandSects / HPFS_DIRBLK_SECTS;
  // Without a full bitmap the count keeps the 0 from the memset.
  if (v.dirbandBitmap.size() >= HPFS_BITMAP_BYTES)
    rec->ulFreeDirblks = CountSetBits(v.dirbandBitmap.data(), 0, std::min(rec->ulDirblks, HPFS_BITMAP_BYTES * 8));
  rec->ulHotfixesUsed = get_le32(v.SpareBlk, SP_HOTFIXES_USED);
  rec->ulHotfixes = get_le32(v.SpareBlk, SP_MAX_HOTFIXES);
  const uint32_t spare = get_le32(v.SpareBlk, SP_SPARE_DIRBLKS);
  const uint32_t spareFree = get_le32(v.SpareBlk, SP_SPARE_DIRBLKS_FREE);
  rec->ulSpareDirblks = spare;
  rec->ulSpareDirblksUsed = spare > spareFree ? spare - spareFree : 0;
  // The bitmaps go last because the dirblk count above still reads them.
  HpfsFreeBitmaps();
  return 0;
}

int HpfsCheckInfo(partition_info_tag* pi, void* record, size_t size, int) {
  // A null record is accepted whatever the size; a record that is given must have room for the
  // whole report.
  if (!pi || (record && size < sizeof(hpfs_chkdsk_tag))) return KSERR_BAD_ARGUMENT;
  return ksHpfsCheckDisk(pi, static_cast<hpfs_chkdsk_tag*>(record));
}
