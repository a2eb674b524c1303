// FAT to HPFS conversion.
#include "engine/fs/convert/fat2hpfs.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "engine/core/disks/kscheck2.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/disks/kspart.h"
#include "engine/core/files/cpcvt.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/le.h"
#include "engine/core/kernel/progress.h"
#include "engine/core/os/ntdiskinfo.h"
#include "engine/fs/fat/fatea.h"
#include "engine/fs/fat/fatvol.h"
#include "engine/fs/hpfs/hpfsalloc.h"
#include "engine/fs/hpfs/hpfsassign.h"
#include "engine/fs/hpfs/hpfscheck.h"
#include "engine/fs/hpfs/hpfsdisk.h"
#include "engine/fs/convert/hpfsentry.h"
#include "engine/fs/hpfs/hpfsvol.h"
#include "engine/fs/hpfs/hpfswrite.h"

namespace {

constexpr uint32_t kSpareDirblks = 20;
// A block of the bad-sector list is 4 sectors, or 512 numbers of 32 bits; the first links to the
// next block, which leaves 511 for sectors.
constexpr uint32_t kBadPerBlock = 511;
// The partition type on disk during the switch-over. ksResumeFatToHpfs acts on no other type.
constexpr uint8_t kTypeInProgress = 0x3C;
constexpr uint8_t kFsInProgress = 14;
constexpr uint8_t kTypeHpfs = 0x07;
// As many sectors as the largest single use needs, the clearing of sectors 1 to 10.
constexpr uint32_t kScratchSects = 10;

// Flex record fields.
constexpr size_t FX_SIG = 0, FX_ONE = 4, FX_BUILDING = 8, FX_STATE = 10, FX_RESERVED = 16, FX_ROOT = 20;
// Record bytes 33 to 83 hold bytes 11 to 61 of the FAT boot sector; the label behind them starts
// at 96.
constexpr size_t FX_TMP_SUPER = 24, FX_TMP_SPARE = 28, FX_TYPE = 32, FX_BPB = 33, FX_BPB_LEN = 51;
// The label the HPFS boot sector gets (engine text, NUL-terminated).
constexpr size_t FX_LABEL = 96, FX_LABEL_LEN = 16;

// Set only while ConvertFatToHpfs runs, which owns the object; GetfeConverterAndFlags hands it out
// without ownership.
FAT_EA* g_converter = nullptr;
uint32_t g_lfnFlag = 0;

// About 20 sectors for each 2048 of the volume, between a floor of 200 and a ceiling of 16000:
// 204796 sectors give 99 * 20 = 1980. Each result is a multiple of 4, the size of a directory
// block. GuesstimateMinSpaceNeeded repeats this formula, so the two must change together.
uint32_t DirbandSects(uint32_t v) {
  if (v <= 0x4FFF) return 200;
  if (v < 1638401) return (v >> 11) * 20;
  return 16000;
}

int Assign(uint32_t* lsn, uint32_t count, uint32_t flags) {
  *lsn = 0;
  // Whatever the allocator's reason, callers see "no disk space". A success that leaves the sector
  // at 0 counts as a failure too.
  if (HpfsAssignSect(lsn, count, flags) != 0 || *lsn == 0) return KSERR_NO_DISK_SPACE;
  return 0;
}

// Everything the conversion holds until it ends.
struct Conversion {
  partition_info_tag* pi = nullptr;
  sFATVARS* fv = nullptr;
  uint32_t h = 0;
  // Each is set right after its step succeeds and tells ConvertFatToHpfs what to undo, so Body can
  // return from anywhere. `switched` also selects the quarantine.
  bool open = false, locked = false, cache = false, switched = false;
  // The partition's last sector, which holds the flex record. It lies outside the `sects` sectors
  // that HPFS gets, so no bitmap covers it.
  uint32_t lsnFlex = 0;
  uint32_t sects = 0;
  std::vector<uint8_t> scratch;
  uint8_t flex[HPFS_SECT] = {};
  uint8_t fatBoot[HPFS_SECT] = {};
  char label[16] = {};
  FAT_STATS stats{};
  uint32_t rootDirblk = 0;
  // Where the finished super and spare block wait while sectors 16 and 17 still belong to the FAT.
  uint32_t tmpSuper = 0, tmpSpare = 0;
};

void ConvertFatToHpfsInit(Conversion& c) {
  HPFSVARS& v = HpfsVars;
  const sFATVARS* fv = c.fv;
  // A zero bit means used. After the fill, only sectors below c.sects are set free, so the bits
  // past the end of the volume stay used.
  std::fill(v.bitmap.begin(), v.bitmap.end(), 0);
  UnallocBits(0, 0, c.sects);
  HpfsAssignInit(c.sects);
  // Reserves the FAT's own system area and at least sectors 0 to 19: with the first data sector at
  // 545, sectors 0 to 544. The FAT volume must stay whole until the switch-over.
  AllocBits(0, std::min<uint32_t>(std::max<uint32_t>(fv->firstDataSect, HPFS_SYSTEM_SECTS), c.sects));
  const uint32_t spc = fv->SectsPerClust();
  for (uint32_t cl = 2; cl <= fv->lastClust; ++cl) {
    const uint16_t e = fv->fat[cl];
    // A released cluster holds no data. Its part below sector 20 is still covered by the
    // reservation above.
    if (e == 0 || e == FV_RELEASED) continue;
    const uint32_t s = fv->ClustSect(cl);
    // The last cluster can reach past the HPFS size, which is cut to a multiple of 4, so its count
    // is clipped.
    if (s < c.sects) AllocBits(s, std::min(spc, c.sects - s));
  }
}

int WriteFlex(Conversion& c) { return ksLogWrite(c.h, c.lsnFlex, c.flex, 1); }

// Places one 4-sector bitmap for each block and writes the list of their positions. The bitmaps
// themselves follow from UpdateBitmaps in Body, once all allocations are made.
int ConvertBitmaps(uint32_t listSects) {
  HPFSVARS& v = HpfsVars;
  for (uint32_t b = 0; b < v.ulBlocks; ++b)
    if (int rc = Assign(&v.bitmapLsns[b], 4, 28)) return rc;
  uint32_t list = 0;
  if (int rc = Assign(&list, listSects, 28)) return rc;
  put_le32(v.SuperBlk, SB_BITMAP_LIST, list);
  std::vector<uint8_t> buf(size_t{listSects} * HPFS_SECT, 0);
  for (uint32_t b = 0; b < v.ulBlocks && size_t{b} * 4 + 4 <= buf.size(); ++b)
    put_le32(buf.data(), size_t{b} * 4, v.bitmapLsns[b]);
  return SmallCacheWrite(list, buf.data(), listSects);
}

int ConvertDirblkMap(Conversion& c) {
  HPFSVARS& v = HpfsVars;
  const uint32_t n = DirbandSects(c.sects);
  uint32_t start = 0, bm = 0;
  // The band must be one contiguous run, because the super block describes it only by its first
  // and last sector.
  if (int rc = Assign(&start, n, 28)) return rc;
  put_le32(v.SuperBlk, SB_DIRBAND_SECTS, n);
  put_le32(v.SuperBlk, SB_DIRBAND_START, start);
  // The end is inclusive: start 1000 with 200 sectors gives 1199.
  put_le32(v.SuperBlk, SB_DIRBAND_END, start + n - 1);
  if (int rc = Assign(&bm, 4, 28)) return rc;
  put_le32(v.SuperBlk, SB_DIRBAND_BITMAP, bm);
  std::fill(v.dirbandBitmap.begin(), v.dirbandBitmap.end(), 0);
  // One set bit for each free 4-sector directory block: 200 sectors give 50 bits, which fill bytes
  // 0 to 5 and set the low two bits of byte 6.
  for (uint32_t i = 0; i < n / 4; ++i) v.dirbandBitmap[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
  std::memset(v.dirbandDirty, 1, sizeof v.dirbandDirty);
  return 0;
}

int ConvertSpareDirblks() {
  HPFSVARS& v = HpfsVars;
  // None is in use yet, so the free count equals the total. The blocks are assigned one by one and
  // need not be neighbours.
  put_le32(v.SpareBlk, SP_SPARE_DIRBLKS_FREE, kSpareDirblks);
  put_le32(v.SpareBlk, SP_SPARE_DIRBLKS, kSpareDirblks);
  for (uint32_t i = 0; i < kSpareDirblks; ++i) {
    uint32_t lsn = 0;
    if (int rc = Assign(&lsn, 4, 28)) return rc;
    put_le32(v.SpareBlk, SP_SPARE_DIRBLK + 4 * size_t{i}, lsn);
  }
  return 0;
}

int ConvertBadBlks(Conversion& c) {
  HPFSVARS& v = HpfsVars;
  const sFATVARS* fv = c.fv;
  uint32_t lsn = 0;
  if (int rc = Assign(&lsn, 4, 28)) return rc;
  put_le32(v.SuperBlk, SB_BAD_LIST, lsn);
  std::vector<uint8_t> blk(HPFS_DIRBLK_BYTES, 0);
  // Slot 0 is the link to the next block and stays 0 in the last one.
  uint32_t slot = 1, count = 0;
  for (uint32_t cl = 2; cl <= fv->lastClust; ++cl) {
    if (fv->fat[cl] != FV_BAD) continue;
    // The list holds sectors, not clusters, so a bad cluster of 8 sectors takes 8 slots. Sectors
    // past the HPFS size are left out.
    for (uint32_t s = fv->ClustSect(cl), k = 0; k < fv->SectsPerClust() && s < c.sects; ++k, ++s) {
      // A further block is assigned only when another bad sector needs it: 511 fit in one block,
      // the 512th opens the second. The full block is written with its link before the buffer is
      // reused.
      if (slot > kBadPerBlock) {
        uint32_t next = 0;
        if (int rc = Assign(&next, 4, 28)) return rc;
        put_le32(blk.data(), 0, next);
        if (int rc = SmallCacheWrite(lsn, blk.data(), 4)) return rc;
        std::fill(blk.begin(), blk.end(), 0);
        lsn = next;
        slot = 1;
      }
      AllocBits(s, 1);
      put_le32(blk.data(), 4 * size_t{slot++}, s);
      ++count;
    }
  }
  put_le32(v.SuperBlk, SB_BAD_SECTS, count);
  // Writes the last block, which is the empty first one when the FAT has no bad clusters.
  return SmallCacheWrite(lsn, blk.data(), 4);
}

// What the FAT left behind is not needed by HPFS: its system area (less
// sectors 0-19) and the clusters still in a chain (directories, the EA file).
// Bad clusters stay used: they are in the bad-sector list.
void EliminateFatFromBitmaps(Conversion& c) {
  const sFATVARS* fv = c.fv;
  if (fv->firstDataSect > HPFS_SYSTEM_SECTS)
    UnallocBits(0, HPFS_SYSTEM_SECTS, std::min(fv->firstDataSect, c.sects) - HPFS_SYSTEM_SECTS);
  const uint32_t spc = fv->SectsPerClust();
  for (uint32_t cl = 2; cl <= fv->lastClust; ++cl) {
    const uint16_t e = fv->fat[cl];
    // What passes is an entry that links to a cluster or ends a chain. Such a chain counts as no
    // longer needed, so this must run after the walk in Body, when file data that stays in place
    // has left the table.
    if (e <= 1 || e == FV_BAD || (e > fv->lastClust && e < FV_EOC)) continue;
    const uint32_t s = fv->ClustSect(cl);
    if (s >= c.sects) continue;
    // Sectors 0-19 stay used whatever the FAT had there.
    const uint32_t from = std::max(s, HPFS_SYSTEM_SECTS);
    const uint32_t to = std::min(s + spc, c.sects);
    if (from < to) UnallocBits(0, from, to - from);
  }
}

// Checks the FAT, makes room, builds the HPFS structures in free space, and only then switches
// over. An error returns at once and leaves the cleanup to ConvertFatToHpfs, which reads the flags
// in `c`.
int Body(Conversion& c, uint32_t* space, uint32_t checkFlags, PROGRESS& top) {
  partition_info_tag* pi = c.pi;
  sFATVARS* fv = c.fv;
  HPFSVARS& v = HpfsVars;

  uint32_t stac = 0;
  if (int rc = IsStacHost(pi, &stac)) return rc;
  if (stac) return KSERR_HPFS_STAC_VOLUME;

  {
    PROGRESS sub;
    sub.SetRange(0, 20);
    // The counts gathered here size the space estimate and the fnode region later, and the FAT
    // held in `fv` is what the following steps work on.
    if (int rc = FatCheckDisk(pi, fv, &c.stats, checkFlags | FCD_KEEP_FAT, nullptr)) {
      FatShowStats(rc, &c.stats);
      return rc;
    }
  }
  top.Update(20, 0);
  char dos[12] = {};
  // A label that cannot be read is no error; the volume then gets an empty one.
  if (ksGetFatVol(pi, dos) == 0) {
    dos[11] = '\0';
    for (size_t n = std::strlen(dos); n > 0 && dos[n - 1] == ' '; --n) dos[n - 1] = '\0';
    // The boot sector's stand-in for a volume without a label.
    if (std::strcmp(dos, "NO NAME") == 0) dos[0] = '\0';
    cpcvt(CP_WIN, c.label, CP_DOS, dos, sizeof c.label);
    c.label[sizeof c.label - 1] = '\0';
  }

  if (int rc = ksLogOpen(pi, &c.h)) return rc;
  c.open = true;
  if (int rc = ksLogLock(c.h)) return rc;
  c.locked = true;

  v.Reset();
  std::memcpy(c.fatBoot, fv->boot, HPFS_SECT);
  // One sector more than the HPFS minimum, for the flex record.
  if (pi->ulSize < HPFS_MIN_SECTS + 1) return KSERR_NO_DISK_SPACE;
  c.lsnFlex = pi->ulSize - 1;
  // A partition of 204800 sectors keeps its record in sector 204799 and gives HPFS 204796.
  c.sects = (pi->ulSize - 1) & ~3u;
  put_le32(v.SuperBlk, SB_SECTS_ON_VOL, c.sects);
  v.ulBlocks = HpfsBitmapBlocks(c.sects);

  c.scratch.assign(size_t{kScratchSects} * HPFS_SECT, 0);
  put_le32(c.flex, FX_SIG, FLEX_SIG);
  put_le32(c.flex, FX_ONE, 1);
  // Decides what a restart does: while it is 1, ksResumeFatToHpfs goes back to the FAT; once it is
  // 0, it finishes the HPFS volume.
  put_le16(c.flex, FX_BUILDING, 1);
  put_le16(c.flex, FX_STATE, 2);
  put_le32(c.flex, FX_RESERVED, fv->Reserved());
  put_le32(c.flex, FX_ROOT, fv->firstRootSect);
  c.flex[FX_TYPE] = pi->ucType;
  std::memcpy(c.flex + FX_BPB, fv->boot + 11, FX_BPB_LEN);
  c.flex[510] = 'K';
  c.flex[511] = 'S';
  v.bitmap.assign(size_t{v.ulBlocks} * HPFS_BITMAP_BYTES, 0);
  v.blockDirty.assign(v.ulBlocks, 1);
  v.bitmapLsns.assign(size_t{v.ulBlocks} + 1, 0);
  v.dirbandBitmap.assign(HPFS_BITMAP_BYTES, 0);
  if (int rc = globalSmallCacheInit(c.h)) return rc;
  c.cache = true;
  HpfsAssignDirblkReset();

  ConvertFatToHpfsInit(c);
  uint32_t needed = 0, freeSects = 0;
  if (int rc = GuesstimateMinSpaceNeeded(fv, &c.stats, &needed, &freeSects)) return rc;
  if (space) *space = needed;
  if (int rc = PackFatDisk(pi, c.h, fv, needed)) return rc;
  // Packing has moved clusters, so the bitmap and the allocator are built again from the changed
  // FAT. With the old bitmap, new structures could land on moved data.
  ConvertFatToHpfsInit(c);

  if (int rc = g_converter->Init(pi)) return rc;

  if (int rc = ConvertBitmaps(HpfsBitmapListSects(c.sects))) return rc;
  if (int rc = ConvertDirblkMap(c)) return rc;
  {
    uint32_t lsn = 0;
    if (int rc = Assign(&lsn, 8, 30)) return rc;
    put_le32(v.SuperBlk, SB_USER_ID_TABLE, lsn);
    std::memset(c.scratch.data(), 0, 8 * HPFS_SECT);
    if (int rc = SmallCacheWrite(lsn, c.scratch.data(), 8)) return rc;
  }
  if (int rc = Assign(&c.rootDirblk, 4, 30)) return rc;
  if (int rc = ConvertSpareDirblks()) return rc;
  if (int rc = ConvertBadBlks(c)) return rc;
  uint32_t root = 0;
  if (int rc = Assign(&root, 1, 26)) return rc;
  put_le32(v.SuperBlk, SB_ROOT_FNODE, root);
  CreateSuperSpare(0);
  // Sectors 16 and 17 cannot be written yet, since they may hold FAT data, so both blocks get
  // temporary sectors, which the record names.
  if (int rc = Assign(&c.tmpSuper, 1, 18)) return rc;
  if (int rc = Assign(&c.tmpSpare, 1, 18)) return rc;
  put_le32(c.flex, FX_TMP_SUPER, c.tmpSuper);
  put_le32(c.flex, FX_TMP_SPARE, c.tmpSpare);
  if (int rc = ConvertCodePage(c.scratch.data(), 18)) return rc;
  if (int rc = SmallCacheWrite(c.tmpSpare, v.SpareBlk, 1)) return rc;
  if (int rc = SmallCacheWrite(c.tmpSuper, v.SuperBlk, 1)) return rc;
  if (int rc = CreateRootFnodeDirblk(c.scratch.data(), c.rootDirblk)) return rc;

  // The fnodes go together below the structures at the top.
  const uint32_t fnodes = std::max<uint32_t>(1, c.stats.dirs + c.stats.files + c.stats.hiddenFiles);
  uint32_t region = 0;
  // Not finding one run for all fnodes is no error; only the cursor is then left unset.
  if (HpfsAssignSect(&region, fnodes, HPFS_ASSIGN_DOWN | HPFS_ASSIGN_CONTIG) == 0) HpfsAssignFnodeCursor(region);
  {
    uint32_t lsn = 0;
    if (int rc = Assign(&lsn, 4, 26)) return rc;
    put_le32(v.SpareBlk, SP_HOTFIX_LIST, lsn);
  }

  top.Update(30, 0);
  HpfsEntryInit(root);
  {
    PROGRESS sub;
    sub.SetRange(30, 70);
    FAT_STATS walk{};
    // The second pass over the FAT does the conversion: it calls HpfsCreateDirentryFromFat for
    // what it finds. It counts into its own `walk`, so c.stats keeps the first result.
    if (int rc = FatCheckDisk(pi, fv, &walk, FAT2HPFS_WALK_FLAGS, HpfsCreateDirentryFromFat)) return rc;
  }
  top.Update(70, 0);
  EliminateFatFromBitmaps(c);
  if (int rc = ConvertHotFixes(c.scratch.data())) return rc;
  // The bitmap that goes to disk shows both temporary sectors as free, though they are still
  // needed until the switch-over ends. Nothing may be assigned after this point, or it could
  // overwrite them.
  UnallocBits(0, c.tmpSuper, 1);
  UnallocBits(0, c.tmpSpare, 1);
  std::fill(v.blockDirty.begin(), v.blockDirty.end(), 1);
  std::memset(v.dirbandDirty, 1, sizeof v.dirbandDirty);
  if (int rc = UpdateBitmaps(c.h)) return rc;
  // Cleared before the call, so that a failure here does not make ConvertFatToHpfs close the cache
  // a second time.
  c.cache = false;
  if (int rc = SmallCacheKill()) return rc;

  // The super and spare block as sectors 16 and 17 get them, and the label,
  // kept where the record names them: a switch-over cut short is finished
  // from these at the next start.
  HpfsSetChksums(v.SuperBlk, v.SpareBlk);
  // Written directly, as the cache is closed by now. SumsHold tests this pair after an
  // interruption, so the checksums must be set first.
  if (int rc = ksLogWrite(c.h, c.tmpSuper, v.SuperBlk, 1)) return rc;
  if (int rc = ksLogWrite(c.h, c.tmpSpare, v.SpareBlk, 1)) return rc;
  std::memcpy(c.flex + FX_LABEL, c.label, std::min(sizeof c.label, FX_LABEL_LEN));
  c.flex[FX_LABEL + FX_LABEL_LEN - 1] = '\0';

  // The switch-over.
  if (int rc = WriteFlex(c)) return rc;
  // Set before the type changes: from here even a failed conversion ends in quarantine.
  c.switched = true;
  // The type changes while the record still says "building", so a stop right here only needs the
  // old type put back.
  if (int rc = ksChangePartType(pi, kTypeInProgress, kFsInProgress)) return rc;
  put_le16(c.flex, FX_BUILDING, 0);
  // The point of no return. Sectors 0 to 19 must not be touched before this write has succeeded,
  // since the way back to the FAT relies on them.
  if (int rc = WriteFlex(c)) return rc;
  std::memset(c.scratch.data(), 0, c.scratch.size());
  // Clears sectors 1 to 19 in two writes, 10 and 9 sectors. Sector 0 stays until CreateHpfsBoot
  // replaces it.
  if (int rc = ksLogWrite(c.h, 1, c.scratch.data(), 10)) return rc;
  if (int rc = ksLogWrite(c.h, 11, c.scratch.data(), 9)) return rc;
  std::memcpy(v.Bs, c.fatBoot, HPFS_SECT);
  if (int rc = CreateHpfsBoot(pi, c.h, c.label)) return rc;
  if (int rc = HpfsUpdateChksums(c.h, v.SuperBlk, v.SpareBlk)) return rc;
  put_le16(c.flex, FX_STATE, 1);
  if (int rc = WriteFlex(c)) return rc;
  // The type the partition had before tells whether it was hidden, and the new type keeps that.
  const uint8_t type = ApplyHidden(kTypeHpfs, IsPartKnownHidden(c.flex[FX_TYPE]));
  if (int rc = ksChangePartType(pi, type, FS_HPFS)) return rc;
  // Cleared only after the final type is set. In the other order a stop in between would leave the
  // in-progress type without a record to finish from.
  if (int rc = ksLogWrite(c.h, c.lsnFlex, c.scratch.data(), 1)) return rc;
  uint8_t bs[HPFS_SECT];
  std::memcpy(bs, v.Bs, HPFS_SECT);
  int flag = 0;
  NotifyPartitionSize(pi, bs, &flag, 0);

  top.Update(80, 0);
  {
    PROGRESS sub;
    sub.SetRange(80, 100);
    hpfs_chkdsk_tag report{};
    const int rc = ksHpfsCheckDisk(pi, &report);
    // The conversion is complete by now, so a check that lacks memory does not make it fail. Any
    // other status is returned although the partition is already HPFS.
    if (rc == KSERR_NO_MEMORY) {
      dprintf("Ran out of memory after conversion -- cannot check drive!\n");
    } else if (rc != 0) {
      return rc;
    }
  }
  UpdatePiVolume(pi, bs);
  return 0;
}

}  // namespace

namespace {

bool HasSigs(const uint8_t* super, const uint8_t* spare) {
  return get_le32(super, SB_SIG1) == SB_SIG1_VALUE && get_le32(super, SB_SIG2) == SB_SIG2_VALUE &&
         get_le32(spare, SP_SIG1) == SP_SIG1_VALUE && get_le32(spare, SP_SIG2) == SP_SIG2_VALUE;
}

// Both checksums of the spare block hold: the pair was written whole.
bool SumsHold(const uint8_t* super, const uint8_t* spare) {
  // The spare block's own checksum is computed with its field at 0, so a copy is changed. The
  // super block's checksum is stored in the spare block too.
  uint8_t s[HPFS_SECT];
  std::memcpy(s, spare, HPFS_SECT);
  put_le32(s, SP_SPARE_CHKSUM, 0);
  return get_le32(spare, SP_SUPER_CHKSUM) == HpfsComputeChksum(super, HPFS_SECT) &&
         get_le32(spare, SP_SPARE_CHKSUM) == HpfsComputeChksum(s, HPFS_SECT);
}

// The switch-over's steps after the point of no return, again, from the
// record: each writes what it wrote the first time.
int FinishSwitchOver(partition_info_tag* pi, uint32_t h, uint8_t* flex, const uint8_t* super, const uint8_t* spare) {
  const uint32_t lsnFlex = pi->ulSize - 1;
  std::vector<uint8_t> zero(size_t{10} * HPFS_SECT, 0);
  if (int rc = ksLogWrite(h, 1, zero.data(), 10)) return rc;
  if (int rc = ksLogWrite(h, 11, zero.data(), 9)) return rc;
  HPFSVARS& v = HpfsVars;
  // Sector 0 may be overwritten already, so the boot sector starts from zeros and the 51 bytes
  // kept in the record, not from the disk.
  std::memset(v.Bs, 0, HPFS_SECT);
  std::memcpy(v.Bs + 11, flex + FX_BPB, FX_BPB_LEN);
  // One byte longer than the stored field, so the text ends even if all 16 bytes are used.
  char label[FX_LABEL_LEN + 1] = {};
  std::memcpy(label, flex + FX_LABEL, FX_LABEL_LEN);
  if (int rc = CreateHpfsBoot(pi, h, label)) return rc;
  std::memcpy(v.SuperBlk, super, HPFS_SECT);
  std::memcpy(v.SpareBlk, spare, HPFS_SECT);
  if (int rc = HpfsUpdateChksums(h, v.SuperBlk, v.SpareBlk)) return rc;
  put_le16(flex, FX_STATE, 1);
  if (int rc = ksLogWrite(h, lsnFlex, flex, 1)) return rc;
  const uint8_t type = ApplyHidden(kTypeHpfs, IsPartKnownHidden(flex[FX_TYPE]));
  if (int rc = ksChangePartType(pi, type, FS_HPFS)) return rc;
  return ksLogWrite(h, lsnFlex, zero.data(), 1);
}

}  // namespace

// FSD_NOT_AVAILABLE means that this is not an interrupted conversion or cannot be read as one.
// KSERR_HPFS_CONVERT_INTERRUPTED means that it is one but the data does not allow a repair.
// Otherwise the result is 0 or the status of a failed step.
int ksResumeFatToHpfs(partition_info_tag* pi, uint8_t recordedType) {
  if (!pi || pi->ucType != kTypeInProgress || pi->ulSize < HPFS_MIN_SECTS + 1) return FSD_NOT_AVAILABLE;
  uint32_t h = 0;
  if (ksLogOpen(pi, &h) != 0) return FSD_NOT_AVAILABLE;
  // Unlocks, if locked, and closes on every return. `locked` is set only after ksLogLock has
  // succeeded.
  struct Closer {
    uint32_t h;
    bool locked = false;
    ~Closer() {
      if (locked) ksLogUnlock(h, 0);
      ksLogClose(h);
    }
  } closer{h};
  uint8_t flex[HPFS_SECT], boot[HPFS_SECT];
  if (ksLogRead(h, pi->ulSize - 1, flex, 1) != 0 || ksLogRead(h, 0, boot, 1) != 0) return FSD_NOT_AVAILABLE;
  if (get_le32(flex, FX_SIG) != FLEX_SIG || get_le32(flex, FX_ONE) != 1 || flex[510] != 'K' || flex[511] != 'S')
    return FSD_NOT_AVAILABLE;
  const uint16_t building = get_le16(flex, FX_BUILDING);
  dprintf("\nksResumeFatToHpfs: the conversion of the partition at %lu to HPFS was cut short (building %u, state %u)",
          static_cast<unsigned long>(pi->ulStart), building, get_le16(flex, FX_STATE));
  const uint8_t ownType = flex[FX_TYPE];
  // A recordedType of 0 skips the comparison; any other value must equal the type stored in the
  // record.
  if (ownType == 0 || ownType == kTypeInProgress || (recordedType != 0 && recordedType != ownType))
    return KSERR_HPFS_CONVERT_INTERRUPTED;
  // The comparison covers boot sector bytes 11 to 31 and 36 to 61 and leaves out 32 to 35, the
  // 32-bit sector count.
  if (building != 0) {
    // Cut before the point of no return: the FAT volume is whole (its first
    // sector still the one the record copied), and only its type goes back.
    // (The record's copy has the 32-bit sector count filled in from the
    // 16-bit one.)
    if (std::memcmp(boot + 11, flex + FX_BPB, 21) != 0 || std::memcmp(boot + 36, flex + FX_BPB + 25, 26) != 0 ||
        boot[510] != 0x55 || boot[511] != 0xAA)
      return KSERR_HPFS_CONVERT_INTERRUPTED;
    if (int rc = ksLogLock(h)) return rc;
    closer.locked = true;
    // The type goes back before the record is cleared, because the record is what names it.
    if (int rc = ksChangePartType(pi, ownType, FS_FAT)) return rc;
    std::memset(flex, 0, sizeof flex);
    if (int rc = ksLogWrite(h, pi->ulSize - 1, flex, 1)) return rc;
    SetFSType(pi);
    return 0;
  }
  // Past it: the HPFS structures are complete, and the super and spare block
  // wait where the record names them.
  uint8_t super[HPFS_SECT], spare[HPFS_SECT];
  const uint32_t tmpSuper = get_le32(flex, FX_TMP_SUPER), tmpSpare = get_le32(flex, FX_TMP_SPARE);
  // Sectors below 20 may be wiped already and the last one is the record itself, so neither can
  // hold a waiting block. All of this is tested before the first write.
  if (tmpSuper < HPFS_SYSTEM_SECTS || tmpSpare < HPFS_SYSTEM_SECTS || tmpSuper >= pi->ulSize - 1 ||
      tmpSpare >= pi->ulSize - 1 || ksLogRead(h, tmpSuper, super, 1) != 0 || ksLogRead(h, tmpSpare, spare, 1) != 0 ||
      !HasSigs(super, spare) || !SumsHold(super, spare) || get_le32(super, SB_SECTS_ON_VOL) > pi->ulSize)
    return KSERR_HPFS_CONVERT_INTERRUPTED;
  if (int rc = ksLogLock(h)) return rc;
  closer.locked = true;
  HpfsVars.Reset();
  const int rc = FinishSwitchOver(pi, h, flex, super, spare);
  if (rc != 0) return rc;
  // Keeps closer from unlocking again after the quarantine release below. A failed finish returns
  // earlier and gets the plain unlock.
  closer.locked = false;
  ksLogUnlock(h, KSUNLOCK_QUARANTINE);
  SetFSType(pi);
  return 0;
}

void GetfeConverterAndFlags(FAT_EA** converter, uint32_t* lfnFlag) {
  if (converter) *converter = g_converter;
  if (lfnFlag) *lfnFlag = g_lfnFlag;
}

uint32_t LargestFatContigSects(const sFATVARS* fv) {
  uint32_t best = 0, run = 0;
  for (uint32_t c = 2; c <= fv->lastClust; ++c) {
    // Only entries of 0 extend a run; bad and released clusters break it like used ones. Entries
    // 0, 0, 5, 0, 0, 0 with 4 sectors per cluster give 12.
    run = fv->fat[c] == 0 ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best * fv->SectsPerClust();
}

int GuesstimateMinSpaceNeeded(const sFATVARS* fv, const FAT_STATS* st, uint32_t* needed, uint32_t* freeSects) {
  const uint64_t n = HpfsVars.SectsOnVol();
  const uint64_t bands = HpfsBitmapBlocks(static_cast<uint32_t>(n));
  uint64_t bad = 0, free = 0;
  for (uint32_t c = 2; c <= fv->lastClust; ++c) {
    if (fv->fat[c] == FV_BAD) ++bad;
    if (fv->fat[c] == 0) ++free;
  }
  const uint64_t spc = fv->SectsPerClust();
  const uint64_t e = (bad * spc + 510) / 511;
  // 30 fixed sectors and 4 for each bad-list block, with at least one block: 512 bad sectors need
  // 2 blocks, so 38.
  const uint64_t base = e < 2 ? 34 : 4 * e + 30;
  const uint64_t band = n <= 20479 ? 200 : (n < 1638401 ? (n / 2048) * 20 : 16000);
  const uint64_t d = st->dirs;
  // Takes the larger of the directory band and 4 sectors per directory, then adds bitmaps, fnodes
  // and reserves. 204796 sectors with 13 bitmap blocks, no bad clusters, 10 directories and 100
  // files come to 34 + 1980 + 52 + 10 + 100 + 100 + 80 = 2356.
  uint64_t need = base + std::max<uint64_t>(4 * d, band) + 4 * bands + (bands >= 513 ? (bands + 127) / 128 - 4 : 0) +
                  (n > 8388608 ? ((n - 8372225) / 16384) * 4 : 0) + d + std::min<uint64_t>(n / 400, 100) + st->files +
                  st->hiddenFiles + 80;
  // A margin of one part in 32: 2356 becomes 2429.
  need += need / 32;
  *needed = static_cast<uint32_t>(std::min<uint64_t>(need, 0xFFFFFFFFu));
  *freeSects = static_cast<uint32_t>(std::min<uint64_t>(free * spc, 0xFFFFFFFFu));
  // Compared in 64 bits, before the clamping of the outputs. Free space equal to the need is not
  // enough.
  return need < free * spc ? 0 : KSERR_NO_DISK_SPACE;
}

// Clears three places in the FAT volume: sectors 0 to 19, the end where the flex record goes, and
// one run of at least `needed` sectors for the HPFS structures.
int PackFatDisk(partition_info_tag* pi, uint32_t handle, sFATVARS* fv, uint32_t needed) {
  const uint32_t spc = fv->SectsPerClust();
  auto used = [&](uint32_t c) { return fv->fat[c] != 0 && fv->fat[c] != FV_BAD && fv->fat[c] != FV_RELEASED; };
  // Clusters below sector 20 give way to the HPFS boot area.
  if (fv->firstDataSect < HPFS_SYSTEM_SECTS) {
    // Cluster numbers start at 2, so 1 means that no cluster begins below sector 20.
    uint32_t last = 1;
    bool any = false;
    for (uint32_t c = 2; c <= fv->lastClust && fv->ClustSect(c) < HPFS_SYSTEM_SECTS; ++c) {
      last = c;
      any = any || used(c);
    }
    if (last >= 2) {
      if (any)
        if (int rc = FatVacate(pi, fv, 2, last)) return rc;
      // The mark keeps these clusters out of every count of free ones, which looks for 0.
      for (uint32_t c = 2; c <= last; ++c)
        if (fv->fat[c] == 0) fv->fat[c] = FV_RELEASED;
    }
  }
  const uint32_t lsnFlex = pi->ulSize - 1;
  const uint32_t hpfsEnd = lsnFlex & ~3u;
  uint8_t probe[HPFS_SECT];
  // The FAT may not reach the partition's last sector, so a read shows whether it can be used
  // before anything relies on it.
  if (ksLogRead(handle, lsnFlex, probe, 1) != 0) return KSERR_KS_SECTOR_NOT_CREATED;
  bool pack = false;
  // Looks only at clusters that end past the HPFS size. A bad one over the record's sector cannot
  // be moved and ends the conversion; a used one forces packing.
  for (uint32_t c = fv->lastClust; c >= 2; --c) {
    const uint32_t s = fv->ClustSect(c);
    if (uint64_t{s} + spc <= hpfsEnd) break;
    if (uint64_t{s} + spc > lsnFlex && fv->fat[c] == FV_BAD) return KSERR_KS_SECTOR_NOT_CREATED;
    if (used(c)) pack = true;
  }
  // With the end free and a large enough run at hand, no data is moved.
  if (!pack && LargestFatContigSects(fv) >= needed) return 0;
  uint64_t covered = 0;
  uint32_t first = fv->lastClust;
  for (;; --first) {
    if (first < 2) return KSERR_NO_DISK_SPACE;
    // Bad clusters lie in the range but give no space. For 2429 sectors and clusters of 8, the
    // range needs 304 good ones.
    if (fv->fat[first] != FV_BAD) covered += spc;
    if (covered >= needed && uint64_t{fv->ClustSect(first)} + spc <= hpfsEnd) break;
  }
  // Everything from `first` to the end is emptied; the low marks are lost with
  // the re-read and set again.
  const int rc = FatVacate(pi, fv, first, fv->lastClust);
  if (rc == 0 && fv->firstDataSect < HPFS_SYSTEM_SECTS)
    for (uint32_t c = 2; c <= fv->lastClust && fv->ClustSect(c) < HPFS_SYSTEM_SECTS; ++c)
      if (fv->fat[c] == 0) fv->fat[c] = FV_RELEASED;
  return rc;
}

int ConvertFatToHpfs(partition_info_tag* pi, sFATVARS* fv, uint32_t* space, const convert_info_tag* info,
                     uint32_t checkFlags) {
  if (!pi || !fv || !info) return KSERR_BAD_ARGUMENT;
  dprintf("\nConvertFatToHpfs ...");
  PROGRESS top;
  std::unique_ptr<FAT_EA> converter(new FAT_EA());
  if (!converter) return KSERR_NO_MEMORY;
  g_converter = converter.get();
  g_lfnFlag = info->value;
  Conversion c;
  c.pi = pi;
  c.fv = fv;
  int rc = KSERR_NO_MEMORY;
  try {
    rc = Body(c, space, checkFlags, top);
  } catch (const std::bad_alloc&) {
    rc = KSERR_NO_MEMORY;
  }
  if (rc == KSERR_HPFS_NO_SECTOR) rc = KSERR_NO_DISK_SPACE;
  // Undone in order: the cache goes before the lock and the handle it writes through, and
  // g_converter is cleared before its object is destroyed.
  if (c.cache) SmallCacheKill();
  HpfsEntryUnInit();
  converter->UnInit();
  g_converter = nullptr;
  // After the switch-over began, the disk no longer matches what the system knew of it, so the
  // lock ends in quarantine whether or not the rest succeeded.
  if (c.locked) ksLogUnlock(c.h, c.switched ? KSUNLOCK_QUARANTINE : 0);
  if (c.open) ksLogClose(c.h);
  HpfsFreeBitmaps();
  if (rc == 0) top.Done();
  dprintf("\nConvertFatToHpfs complete (ksRet == %lu)", static_cast<unsigned long>(static_cast<uint32_t>(rc)));
  return rc;
}

int ksConvertFatToHpfs(partition_info_tag* pi, uint32_t* out, const convert_info_tag* info) {
  if (!pi || !info) return KSERR_BAD_ARGUMENT;
  if (info->targetFsType != FS_HPFS) return KSERR_CONVERT_NOT_AVAILABLE;
  HpfsVars.Reset();
  std::unique_ptr<sFATVARS> fv(new (std::nothrow) sFATVARS());
  if (!fv) return KSERR_NO_MEMORY;
  // The drive text names this partition only while it converts.
  HpfsSetDriveText(pi->cDriveLetter);
  // Clears the drive text on each return from here on, failures included.
  struct ClearText {
    ~ClearText() { HpfsClearDriveText(); }
  } clearText;
  uint32_t space = 0;
  const int rc = ConvertFatToHpfs(pi, fv.get(), &space, info, FAT2HPFS_CHECK_FLAGS);
  // Stored on failure too: the estimate if the conversion got that far, else 0.
  if (out) *out = space;
  ksReleaseFatVars(fv.get());
  return rc;
}
