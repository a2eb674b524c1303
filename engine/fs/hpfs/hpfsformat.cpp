// HPFS format and free space.
#include "engine/fs/hpfs/hpfsformat.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/le.h"
#include "engine/core/kernel/progress.h"
#include "engine/core/os/ntdiskinfo.h"
#include "engine/fs/hpfs/hpfsalloc.h"
#include "engine/fs/hpfs/hpfsdisk.h"
#include "engine/fs/hpfs/hpfsvol.h"
#include "engine/fs/hpfs/hpfswrite.h"

namespace {

constexpr uint32_t kSmallVolume = 0x7FFF;   // up to here the small-volume placements
constexpr uint32_t kSpareDirblks = 20;

// Builds an empty volume in HpfsVars and writes it, asking GetBestRun for a place near a suggested
// sector for most structures. Bad sectors leave the bitmap before anything is placed, the super
// and spare fields are filled as places are found, and the bitmaps and checksums go out near the
// end. Errors return at once and leave the cleanup to FormatHpfsPartition.
int FormatBody(partition_info_tag* pi, uint32_t h, const char* label, uint32_t test, BAD_SECT_LIST& bad,
               PROGRESS& progress) {
  HPFSVARS& v = HpfsVars;
  v.Reset();
  const uint32_t sects = pi->ulSize & ~3u;
  if (sects < HPFS_MIN_SECTS) return KSERR_HPFS_TOO_SMALL;
  put_le32(v.SuperBlk, SB_SECTS_ON_VOL, sects);
  v.ulBlocks = HpfsBitmapBlocks(sects);
  const uint32_t listSects = HpfsBitmapListSects(sects);
  std::vector<uint8_t> scratch(size_t{std::max<uint32_t>(10, listSects)} * HPFS_SECT + 813, 0);
  v.bitmap.assign(size_t{v.ulBlocks} * HPFS_BITMAP_BYTES, 0);
  v.blockDirty.assign(v.ulBlocks, 1);
  v.bitmapLsns.assign(size_t{v.ulBlocks} + 1, 0);
  v.dirbandBitmap.assign(HPFS_BITMAP_BYTES, 0);
  // A set bit means free. For 1004 sectors, 125 bytes become 0xFF and the loop sets bits 1000 to
  // 1003; bits past the volume's end stay 0 and so read as used.
  std::memset(v.bitmap.data(), 0xFF, sects / 8);
  for (uint32_t s = sects / 8 * 8; s < sects; ++s) v.bitmap[s >> 3] |= static_cast<uint8_t>(1u << (s & 7));
  HpfsAssignInit(sects);
  progress.Update(10, 0);

  if (test) {
    PROGRESS sub;
    sub.SetRange(10, 70);
    int rc = bad.TestSects(h, 0, sects, KSTXT_CHECKING_BAD_SECTORS, BAD_SECT_NO_LIMIT);
    if (rc != 0) return rc;
    // Marked used now so that no structure placed below lands on a bad sector; the list on disk
    // gets them near the end.
    for (uint32_t i = 0; i < bad.GetCount(); ++i)
      if (bad.GetSect(i) < sects) AllocBits(bad.GetSect(i), 1);
  }
  // The super block at 16 and the spare block at 17 cannot move, so a single bad sector in this
  // area ends the format.
  for (uint32_t s = 0; s < HPFS_SYSTEM_SECTS; ++s)
    if (!HpfsIsFree(s)) return KSERR_HPFS_BAD_SYSTEM_AREA;
  AllocBits(0, HPFS_SYSTEM_SECTS);
  globalSmallCacheInit(h);

  uint32_t lsn = 0;
  if (int rc = GetBestRun(HPFS_SYSTEM_SECTS, &lsn, listSects, HPFS_ASSIGN_UP_RUN)) return rc;
  put_le32(v.SuperBlk, SB_BITMAP_LIST, lsn);
  // Fills v.bitmapLsns, which the loop below copies into the bitmap list, so it has to run first.
  if (int rc = LayoutDataBands()) return rc;
  std::memset(scratch.data(), 0, size_t{listSects} * HPFS_SECT);
  for (uint32_t i = 0; i < v.ulBlocks; ++i) put_le32(scratch.data(), size_t{i} * 4, v.bitmapLsns[i]);
  if (int rc = SmallCacheWrite(get_le32(v.SuperBlk, SB_BITMAP_LIST), scratch.data(), listSects)) return rc;

  if (int rc = GetBestRun(28, &lsn, 4, HPFS_ASSIGN_UP_RUN)) return rc;
  put_le32(v.SuperBlk, SB_BAD_LIST, lsn);
  // A zero first word ends the chain and zero slots are empty, so this is an empty list that
  // ReserveUpdateBadSectors can extend.
  std::memset(scratch.data(), 0, 4 * HPFS_SECT);
  if (int rc = SmallCacheWrite(lsn, scratch.data(), 4)) return rc;
  progress.Update(75, 0);

  if (int rc = GetBestRun(get_le32(v.SuperBlk, SB_BAD_LIST), &lsn, 4, HPFS_ASSIGN_UP_RUN)) return rc;
  put_le32(v.SpareBlk, SP_HOTFIX_LIST, lsn);
  if (int rc = ConvertHotFixes(scratch.data())) return rc == KSERR_NO_DISK_SPACE ? KSERR_HPFS_NO_SECTOR : rc;

  HpfsAssignSuggest(lsn, 1);
  if (int rc = ConvertCodePage(scratch.data(), 0x01)) return rc == KSERR_NO_DISK_SPACE ? KSERR_HPFS_NO_SECTOR : rc;
  HpfsAssignReset(sects);
  progress.Update(80, 0);

  const uint32_t bandSects = DirbandSects(sects);
  uint32_t bandStart = 0;
  // Suggests the volume's middle rounded down to a multiple of 16384: 1000000 sectors give 500000,
  // then 491520. Below 32768 sectors the suggestion is 0.
  if (int rc = GetBestRun((sects >> 1) & 0x7FFFC000u, &bandStart, bandSects, HPFS_ASSIGN_UP_RUN)) return rc;
  put_le32(v.SuperBlk, SB_DIRBAND_SECTS, bandSects);
  put_le32(v.SuperBlk, SB_DIRBAND_START, bandStart);
  put_le32(v.SuperBlk, SB_DIRBAND_END, bandStart + bandSects - 1);

  put_le32(v.SpareBlk, SP_SPARE_DIRBLKS_FREE, kSpareDirblks);
  put_le32(v.SpareBlk, SP_SPARE_DIRBLKS, kSpareDirblks);
  for (uint32_t i = 0; i < kSpareDirblks; ++i) {
    if (int rc = GetBestRun(bandStart + bandSects - 1, &lsn, 4, HPFS_ASSIGN_UP_RUN)) return rc;
    put_le32(v.SpareBlk, SP_SPARE_DIRBLK + 4 * size_t{i}, lsn);
  }
  progress.Update(85, 0);

  const uint32_t dbSugg = sects > kSmallVolume ? bandStart - 12 : (sects - 4) >> 1;
  uint32_t lsnDb = 0;
  if (int rc = GetBestRun(dbSugg, &lsnDb, 4, HPFS_ASSIGN_UP_RUN)) return rc;
  put_le32(v.SuperBlk, SB_DIRBAND_BITMAP, lsnDb);
  std::memset(v.dirbandBitmap.data(), 0, HPFS_BITMAP_BYTES);
  // One set bit for each free dirblk of 4 sectors; bits past the band stay 0 and read as used.
  for (uint32_t i = 0; i < bandSects / 4; ++i) v.dirbandBitmap[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
  std::memset(v.dirbandDirty, 1, sizeof v.dirbandDirty);

  if (int rc = ConvertUserID(scratch.data(), sects > kSmallVolume ? sects / 2 - 6 : lsnDb, HPFS_ASSIGN_UP_RUN))
    return rc;
  HpfsAssignReset(sects);
  progress.Update(86, 0);

  uint32_t root = 0, rootDb = 0;
  if (sects > kSmallVolume) {
    if (int rc = GetBestRun(bandStart - 4, &root, 1, HPFS_ASSIGN_DOWN_RUN)) return rc;
  } else {
    if (int rc = GetBestRun(get_le32(v.SuperBlk, SB_USER_ID_TABLE), &root, 1, HPFS_ASSIGN_UP_RUN)) return rc;
  }
  put_le32(v.SuperBlk, SB_ROOT_FNODE, root);
  if (int rc = GetBestRun(lsnDb, &rootDb, 4, sects <= kSmallVolume ? HPFS_ASSIGN_DOWN_RUN : HPFS_ASSIGN_UP_RUN))
    return rc;
  if (int rc = CreateRootFnodeDirblk(scratch.data(), rootDb)) return rc;
  if (int rc = CreateHpfsBoot(pi, h, label)) return rc;
  CreateSuperSpare(test ? 1 : 0);

  // ReserveUpdateBadSectors reads the bad sector list with ksLogRead, not through the small cache,
  // so the cache is ended before it runs.
  if (int rc = SmallCacheKill()) return rc;
  progress.Update(90, 0);
  if (int rc = UpdateBitmaps(h)) return rc;
  if (int rc = ReserveUpdateBadSectors(h, &bad)) return rc;
  // Has to follow ReserveUpdateBadSectors, which raises SB_BAD_SECTS; a checksum taken earlier
  // would no longer match the super block.
  if (int rc = HpfsUpdateChksums(h, v.SuperBlk, v.SpareBlk)) return rc;
  progress.Update(97, 0);
  int flag = 0;
  NotifyPartitionSize(pi, v.Bs, &flag, 0);
  UpdatePiVolume(pi, v.Bs);
  return 0;
}

}  // namespace

int LayoutDataBands() {
  HPFSVARS& v = HpfsVars;
  const uint32_t sects = v.SectsOnVol();
  for (uint32_t b = 0; b < v.ulBlocks; ++b) {
    const bool odd = b & 1;
    // Even bands aim at their first sector and odd ones at their last 4, so bitmaps meet in pairs:
    // band 1 aims at 32764 and band 2 at 32768, which leaves longer unbroken runs between the
    // pairs.
    uint64_t sugg = uint64_t{b} * HPFS_BAND_SECTS + (odd ? 16380 : 0);
    if (sugg > sects - 1) sugg = sects - 1;
    uint32_t lsn = 0;
    if (int rc = GetBestRun(static_cast<uint32_t>(sugg), &lsn, 4, odd ? HPFS_ASSIGN_DOWN_RUN : HPFS_ASSIGN_UP_RUN))
      return rc;
    v.bitmapLsns[b] = lsn;
  }
  return 0;
}

// Appends the sectors to the volume's bad sector chain and marks them used. A block is 512 words:
// word 0 is the next block's sector, or 0 at the end, and words 1 to 511 are bad sectors.
// SB_BAD_SECTS changes only in memory, so the caller must write the super block afterwards.
int ReserveUpdateBadSectors(uint32_t handle, const BAD_SECT_LIST* list) {
  HPFSVARS& v = HpfsVars;
  if (!list || list->GetCount() == 0) return UpdateBitmaps(handle);
  const uint32_t sects = v.SectsOnVol();
  std::vector<uint8_t> buf(2 * HPFS_DIRBLK_BYTES, 0);
  uint8_t* cur = buf.data();
  uint32_t lsn = get_le32(v.SuperBlk, SB_BAD_LIST);
  // To the last block of the chain; a chain that loops or leaves the volume
  // is not followed.
  for (uint32_t guard = 0;; ++guard) {
    // The volume has room for at most sects / 4 blocks, so more steps mean a loop; the 64-bit sum
    // keeps an lsn near the 32-bit limit from wrapping past the test.
    if (guard > sects / 4 || uint64_t{lsn} + 4 > sects) return KSERR_HPFS_BAD_SECT_LIST;
    if (int rc = ksLogRead(handle, lsn, cur, 4)) return rc;
    const uint32_t next = get_le32(cur, 0);
    if (next == 0) break;
    lsn = next;
  }
  // Zero marks the first empty slot; a full block gives 512, so the first new sector opens another
  // block.
  uint32_t slot = 1;
  while (slot < 512 && get_le32(cur, 4 * size_t{slot}) != 0) ++slot;
  for (uint32_t i = 0; i < list->GetCount(); ++i) {
    const uint32_t s = list->GetSect(i);
    if (s >= sects) continue;
    if (slot > 511) {
      uint32_t next = 0;
      if (HpfsAssignSect(&next, 4, HPFS_ASSIGN_UP_RUN) != 0) return KSERR_HPFS_NO_SECTOR;
      put_le32(cur, 0, next);
      uint8_t* fresh = buf.data() + HPFS_DIRBLK_BYTES;
      std::memset(fresh, 0, HPFS_DIRBLK_BYTES);
      // The empty new block is written before the block that links to it, so a failure in between
      // leaves no link to unwritten sectors.
      if (int rc = ksLogWrite(handle, next, fresh, 4)) return rc;
      if (int rc = ksLogWrite(handle, lsn, cur, 4)) return rc;
      std::memset(cur, 0, HPFS_DIRBLK_BYTES);
      lsn = next;
      slot = 1;
    }
    put_le32(cur, 4 * size_t{slot++}, s);
    put_le32(v.SuperBlk, SB_BAD_SECTS, get_le32(v.SuperBlk, SB_BAD_SECTS) + 1);
    AllocBits(s, 1);
  }
  if (int rc = ksLogWrite(handle, lsn, cur, 4)) return rc;
  return UpdateBitmaps(handle);
}

int FormatHpfsPartition(partition_info_tag* pi, const char* label, uint32_t test) {
  if (!pi || !pi->pDisk) return KSERR_BAD_ARGUMENT;
  if (!(pi->ulFlags & PI_LOCKED)) return KSERR_LOCK_VIOLATION;
  dprintf("\nFormatHpfsPartition ...");
  BAD_SECT_LIST bad;
  PROGRESS progress;
  progress.Update(1, 0);
  uint32_t h = 0;
  int rc = ksLogOpen(pi, &h);
  if (rc == 0) {
    rc = FormatBody(pi, h, label, test, bad, progress);
    // Covers the early returns of FormatBody, which ends the cache itself only once the layout is
    // done. The first error is the one kept.
    const int killed = SmallCacheKill();
    if (rc == 0) rc = killed;
    ksLogClose(h);
  }
  HpfsFreeBitmaps();
  if (rc == KSERR_HPFS_NO_SECTOR) rc = KSERR_HPFS_TOO_SMALL;
  if (rc == 0) progress.Done();
  dprintf("\nFormatHpfsPartition complete (ksRet == %lu)", static_cast<unsigned long>(static_cast<uint32_t>(rc)));
  return rc;
}

uint32_t GuesstimateHpfsDirEntries() {
  const HPFSVARS& v = HpfsVars;
  if (v.dirbandBitmap.size() < HPFS_BITMAP_BYTES) return 0;
  const uint32_t dirblks = std::min<uint32_t>(get_le32(v.SuperBlk, SB_DIRBAND_SECTS) / 4, HPFS_BITMAP_BYTES * 8);
  const uint32_t used = dirblks - CountSetBits(v.dirbandBitmap.data(), 0, dirblks);
  // Counts 22 entries for each used dirblk and for one more: 100 used give 2222, and an empty band
  // still gives 22.
  return 22 * (used + 1);
}

// The caller's *files is read too: an estimate replaces it only when it is below 2. On failure
// both outputs keep their values.
int HpfsQueryFreeSects(partition_info_tag* pi, uint32_t* freeSects, uint32_t* files) {
  if (!pi || !freeSects || !files) return KSERR_BAD_ARGUMENT;
  int rc = ksInitHpfsParms(pi);
  if (rc == 0) {
    const uint32_t sects = HpfsVars.SectsOnVol();
    const uint32_t free = CountAvailable(0, sects);
    const uint32_t reserve = HpfsDirReserve(sects);
    *freeSects = free > reserve ? free - reserve : 0;
    if (*files < 2)
      if (const uint32_t guess = GuesstimateHpfsDirEntries()) *files = guess;
  }
  HpfsFreeBitmaps();
  return rc;
}
