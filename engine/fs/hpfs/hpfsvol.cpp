// The mounted HPFS volume and the engine's HPFS state.
#include "engine/fs/hpfs/hpfsvol.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/le.h"
#include "engine/core/kernel/secbuf.h"
#include "engine/core/kernel/uniqueid.h"

// Works on an HPFS volume's allocation bitmaps, bad-sector chain and boot sector in two separate
// ways. The free functions share HpfsVars: ksInitHpfsParms must load it first, the Alloc and
// Unalloc calls then change bits in memory and raise dirty flags, and UpdateBitmaps writes the
// flagged pieces out. The HPFS_VOLUME methods read and write the bitmap blocks on disk through
// their own handle and superblock copy, so a bit changed one way is not seen by tables already
// loaded the other way. In both, a bit set to 1 means the sector is free.
HPFSVARS HpfsVars;

namespace {

// A bad-sector block is four sectors, or 512 little-endian 32-bit slots. Slot 0 links to the next
// block, which leaves 511 for sector numbers.
constexpr uint32_t kBadPerBlock = 511;
constexpr uint32_t kBadBlockSlots = 512;

// Bits count from the low end of each byte: sector 13 is bit 5 of byte 1.
bool BitFree(const uint8_t* bm, uint32_t bit) { return (bm[bit >> 3] >> (bit & 7)) & 1; }
void SetBit(uint8_t* bm, uint32_t bit, bool free) {
  if (free)
    bm[bit >> 3] = static_cast<uint8_t>(bm[bit >> 3] | (1u << (bit & 7)));
  else
    bm[bit >> 3] = static_cast<uint8_t>(bm[bit >> 3] & ~(1u << (bit & 7)));
}

// Reads `count` sectors into a vector.
int ReadInto(uint32_t handle, uint32_t lsn, uint32_t count, std::vector<uint8_t>& out) {
  out.assign(size_t{count} * HPFS_SECT, 0);
  return ksLogRead(handle, lsn, out.data(), count);
}

}  // namespace

// ---------------------------------------------------------------------------
// HPFSVARS

uint32_t HPFSVARS::SectsOnVol() const { return get_le32(SuperBlk, SB_SECTS_ON_VOL); }

// Swapping with an empty temporary gives the storage back at once, where clear() could keep the
// capacity.
void HPFSVARS::Reset() {
  std::memset(SuperBlk, 0, sizeof SuperBlk);
  std::memset(SpareBlk, 0, sizeof SpareBlk);
  std::memset(Bs, 0, sizeof Bs);
  ulBlocks = 0;
  ulRunStart = 0;
  std::vector<uint32_t>().swap(bitmapLsns);
  std::vector<uint8_t>().swap(bitmap);
  std::vector<uint8_t>().swap(dirbandBitmap);
  std::vector<uint8_t>().swap(blockDirty);
  std::memset(dirbandDirty, 0, sizeof dirbandDirty);
}

// Drops the tables but keeps the sector copies and ulBlocks. Afterwards HpfsIsFree answers false
// for every sector, and UpdateBitmaps finds nothing to write because it also checks the table
// sizes.
void HpfsFreeBitmaps() {
  std::vector<uint32_t>().swap(HpfsVars.bitmapLsns);
  std::vector<uint8_t>().swap(HpfsVars.bitmap);
  std::vector<uint8_t>().swap(HpfsVars.dirbandBitmap);
  std::vector<uint8_t>().swap(HpfsVars.blockDirty);
}

namespace {

// Fills HpfsVars from an open handle. Each size or sector number taken from disk is checked before
// it sizes a table or starts a read. On failure the tables may be partly filled, and the caller
// drops them.
int InitParms(partition_info_tag* pi, uint32_t h) {
  HPFSVARS& v = HpfsVars;
  if (ksLogRead(h, 0, v.Bs, 1) != 0) return KSERR_HPFS_INIT;
  if (HpfsBootValid(v.Bs) != 0) return KSERR_FAT_BOOT_SECT;
  if (ksLogRead(h, HPFS_LSN_SUPER, v.SuperBlk, 1) == 0) ksLogRead(h, HPFS_LSN_SPARE, v.SpareBlk, 1);
  const uint32_t sects = v.SectsOnVol();
  // The boot sector may claim more sectors than the superblock, but not fewer.
  if (HpfsBootSects(v.Bs) < sects) return KSERR_HPFS_VOLUME_SIZE;
  // A sector count the partition cannot hold would size every table below
  // from garbage.
  if (sects < HPFS_SYSTEM_SECTS || sects > pi->ulSize) return KSERR_HPFS_SUPERBLOCK;
  v.ulBlocks = HpfsBitmapBlocks(sects);
  const uint32_t listSects = HpfsBitmapListSects(sects);
  const uint32_t lsnList = get_le32(v.SuperBlk, SB_BITMAP_LIST);
  // The sum is made in 64 bits, since a huge sector number from disk could wrap round in 32 bits
  // and pass the test.
  if (uint64_t{lsnList} + listSects > sects) return KSERR_HPFS_INIT;
  std::vector<uint8_t> list;
  if (ReadInto(h, lsnList, listSects, list) != 0) return KSERR_HPFS_INIT;
  v.bitmap.assign(size_t{v.ulBlocks} * HPFS_BITMAP_BYTES, 0);
  v.bitmapLsns.assign(size_t{v.ulBlocks} + 1, 0);
  v.blockDirty.assign(v.ulBlocks, 0);
  // Blocks that lie next to each other on disk come in with one read.
  uint32_t i = 0;
  while (i < v.ulBlocks) {
    const uint32_t first = get_le32(list.data(), size_t{i} * 4);
    // Blocks from a zero entry onwards keep their zero bits, so their sectors read as in use.
    if (first == 0) break;
    // Entries 100, 104, 108, 500 give a run of 3, read as 12 sectors from 100; the next pass
    // starts at 500. A run stops at 64 blocks, which bounds the size of one read.
    uint32_t run = 1;
    while (i + run < v.ulBlocks && run < 64 &&
           get_le32(list.data(), size_t{i + run} * 4) == first + HPFS_DIRBLK_SECTS * run)
      ++run;
    if (uint64_t{first} + uint64_t{run} * 4 > sects) return KSERR_HPFS_INIT;
    v.ulRunStart = first;
    if (ksLogRead(h, first, v.bitmap.data() + size_t{i} * HPFS_BITMAP_BYTES, run * 4) != 0) return KSERR_HPFS_INIT;
    // Each block keeps its own sector number although it was read as part of a run, because
    // UpdateBitmaps writes blocks back one by one.
    for (uint32_t k = 0; k < run; ++k) v.bitmapLsns[i + k] = first + 4 * k;
    i += run;
  }
  v.dirbandBitmap.assign(HPFS_BITMAP_BYTES, 0);
  const uint32_t lsnDb = get_le32(v.SuperBlk, SB_DIRBAND_BITMAP);
  if (uint64_t{lsnDb} + 4 > sects || ksLogRead(h, lsnDb, v.dirbandBitmap.data(), 4) != 0) return KSERR_HPFS_INIT;
  std::memset(v.dirbandDirty, 0, sizeof v.dirbandDirty);
  return 0;
}

}  // namespace

// Returns 0 for a usable boot sector, so the result is an error code and not a truth value. One of
// the two sector count fields must be non-zero.
int HpfsBootValid(const uint8_t* bs) {
  if (bs[BS_BOOT_SIG] != 0x28 && bs[BS_BOOT_SIG] != 0x29) return KSERR_FAT_BOOT_SECT;
  if (get_le32(bs, BS_HUGE_SECTS) == 0 && get_le16(bs, BS_SECTS) == 0) return KSERR_FAT_BOOT_SECT;
  return 0;
}

// The 32-bit count wins; the 16-bit field is used only when it is zero.
uint32_t HpfsBootSects(const uint8_t* bs) {
  const uint32_t huge = get_le32(bs, BS_HUGE_SECTS);
  return huge ? huge : get_le16(bs, BS_SECTS);
}

// The state is cleared before anything can fail, so tables of an earlier volume do not survive a
// failed call. The handle is closed on success too: later calls that write need one of their own.
int ksInitHpfsParms(partition_info_tag* pi) {
  HpfsVars.Reset();
  if (!pi) return KSERR_BAD_ARGUMENT;
  uint32_t h = 0;
  int rc = ksLogOpen(pi, &h);
  if (rc != 0) return rc;
  rc = InitParms(pi, h);
  if (rc != 0) HpfsFreeBitmaps();
  ksLogClose(h);
  return rc;
}

// A sector beyond the loaded bitmap counts as in use, so it is not offered as free. The limit is
// the bitmap's size, which is whole blocks and can reach past the volume's last sector.
bool HpfsIsFree(uint32_t lsn) {
  if (uint64_t{lsn} >= uint64_t{HpfsVars.bitmap.size()} * 8) return false;
  return BitFree(HpfsVars.bitmap.data(), lsn);
}

// Marks sectors used in memory only. A range running past the bitmap is cut short without an
// error.
void AllocBits(uint32_t first, uint32_t count) {
  HPFSVARS& v = HpfsVars;
  const uint64_t end = std::min<uint64_t>(uint64_t{first} + count, uint64_t{v.bitmap.size()} * 8);
  for (uint64_t s = first; s < end; ++s) {
    SetBit(v.bitmap.data(), static_cast<uint32_t>(s), false);
    // One flag covers a whole band. With 16384 sectors to a band, 8 sectors from 16380 flag blocks
    // 0 and 1.
    v.blockDirty[s / HPFS_BAND_SECTS] = 1;
  }
}

// The handle is not used: as with AllocBits, nothing reaches the disk until UpdateBitmaps runs.
int UnallocBits(uint32_t, uint32_t first, uint32_t count) {
  HPFSVARS& v = HpfsVars;
  const uint64_t end = std::min<uint64_t>(uint64_t{first} + count, uint64_t{v.bitmap.size()} * 8);
  for (uint64_t s = first; s < end; ++s) {
    SetBit(v.bitmap.data(), static_cast<uint32_t>(s), true);
    v.blockDirty[s / HPFS_BAND_SECTS] = 1;
  }
  return 0;
}

// Frees a directory block in whichever bitmap governs it. Inside the directory band, whose end
// sector is included, one bit stands for four sectors and count is ignored; elsewhere the sectors
// are freed in the volume bitmap.
int UnallocDirblk(uint32_t handle, uint32_t lsn, uint32_t count) {
  HPFSVARS& v = HpfsVars;
  const uint32_t start = get_le32(v.SuperBlk, SB_DIRBAND_START), end = get_le32(v.SuperBlk, SB_DIRBAND_END);
  if (lsn < start || lsn > end) return UnallocBits(handle, lsn, count);
  // With the band starting at 1000, sector 1036 gives bit 9.
  const uint32_t bit = (lsn - start) / 4;
  if (bit >= HPFS_BITMAP_BYTES * 8 || v.dirbandBitmap.size() < HPFS_BITMAP_BYTES) return 0;
  SetBit(v.dirbandBitmap.data(), bit, true);
  // Each of the four bitmap sectors holds 4096 bits and has its own flag, so a small change costs
  // a one-sector write.
  v.dirbandDirty[bit / 4096] = 1;
  return 0;
}

// A failed write does not stop the others. Its flag stays set, so a later call tries that piece
// again, and the error is returned after all pieces were attempted.
int UpdateBitmaps(uint32_t handle) {
  HPFSVARS& v = HpfsVars;
  int rc = 0;
  for (uint32_t i = 0; i < v.ulBlocks && i < v.blockDirty.size(); ++i) {
    if (!v.blockDirty[i]) continue;
    if (ksLogWrite(handle, v.bitmapLsns[i], v.bitmap.data() + size_t{i} * HPFS_BITMAP_BYTES, 4) != 0)
      rc = KSERR_HPFS_BITMAP_WRITE;
    else
      v.blockDirty[i] = 0;
  }
  const uint32_t lsnDb = get_le32(v.SuperBlk, SB_DIRBAND_BITMAP);
  for (uint32_t i = 0; i < 4 && v.dirbandBitmap.size() >= HPFS_BITMAP_BYTES; ++i) {
    if (!v.dirbandDirty[i]) continue;
    if (ksLogWrite(handle, lsnDb + i, v.dirbandBitmap.data() + size_t{i} * HPFS_SECT, 1) != 0)
      rc = KSERR_HPFS_BITMAP_WRITE;
    else
      v.dirbandDirty[i] = 0;
  }
  return rc;
}

// Succeeds only when every sector of the range lies in the volume and is marked used. An empty
// range is an error of its own, not a success.
int CheckAlloc(uint32_t first, uint32_t count) {
  if (count == 0) return KSERR_HPFS_EMPTY_ALLOC;
  if (uint64_t{first} + count > HpfsVars.SectsOnVol()) return KSERR_HPFS_BITMAP_NOT_MARKED;
  for (uint64_t s = first; s < uint64_t{first} + count; ++s)
    if (HpfsIsFree(static_cast<uint32_t>(s))) return KSERR_HPFS_BITMAP_NOT_MARKED;
  return 0;
}

// Counts in the loaded bitmap; sectors beyond it add nothing.
uint32_t CountAvailable(uint32_t first, uint32_t count) {
  uint32_t n = 0;
  for (uint64_t s = first; s < uint64_t{first} + count; ++s) n += HpfsIsFree(static_cast<uint32_t>(s));
  return n;
}

// Works on any buffer the caller passes and does no bounds check, so the buffer must hold firstBit
// + bitCount bits.
uint32_t CountSetBits(const uint8_t* buf, uint32_t firstBit, uint32_t bitCount) {
  uint32_t n = 0;
  for (uint64_t b = firstBit; b < uint64_t{firstBit} + bitCount; ++b) n += BitFree(buf, static_cast<uint32_t>(b));
  return n;
}

// ---------------------------------------------------------------------------
// HPFS_VOLUME

HPFS_VOLUME::HPFS_VOLUME(partition_info_tag* pi) : VOLUME_BASE(pi) {
  // Read errors are kept for Init, which refuses the volume on them.
  if (handle == VOLUME_NO_HANDLE) return;
  superRead_ = ksLogRead(handle, HPFS_LSN_SUPER, superBlk, 1);
  if (superRead_ == 0) spareRead_ = ksLogRead(handle, HPFS_LSN_SPARE, spareBlk, 1);
}

// A list handed out by GetBadSectorList dies with the volume.
HPFS_VOLUME::~HPFS_VOLUME() { delete ownBad_; }

uint32_t HPFS_VOLUME::SectsOnVol() const { return get_le32(superBlk, SB_SECTS_ON_VOL); }

// The signatures are tested only once both reads are known to have worked, so a read error is not
// reported as a damaged superblock or spare block.
int HPFS_VOLUME::Init() {
  int rc = VOLUME_BASE::Init();
  if (rc != 0) return rc;
  if (superRead_ != 0 || spareRead_ != 0) return KSERR_HPFS_SYS_READ;
  const uint32_t sects = SectsOnVol();
  if (get_le32(superBlk, SB_SIG1) != SB_SIG1_VALUE || get_le32(superBlk, SB_SIG2) != SB_SIG2_VALUE ||
      sects < HPFS_SYSTEM_SECTS || sects > partition->ulSize)
    return KSERR_HPFS_SUPERBLOCK;
  if (get_le32(spareBlk, SP_SIG1) != SP_SIG1_VALUE || get_le32(spareBlk, SP_SIG2) != SP_SIG2_VALUE)
    return KSERR_HPFS_SPAREBLOCK;
  if (get_le32(superBlk, SB_BAD_SECTS) > sects) return KSERR_HPFS_BAD_SECT_LIST;
  return 0;
}

int HPFS_VOLUME::WriteSuperSpare() { return HpfsUpdateChksums(handle, superBlk, spareBlk); }

// Walks the chain and appends the sector numbers in chain order and the first sector of each
// block. The superblock's count, not a zero link, ends the walk: 600 entries take 511 from the
// first block and 89 from the second. On an error the vectors may be partly filled.
int HPFS_VOLUME::ReadBadChain(std::vector<uint32_t>* sects, std::vector<uint32_t>* blocks) {
  const uint32_t vol = SectsOnVol();
  uint32_t left = get_le32(superBlk, SB_BAD_SECTS);
  if (left > vol) return KSERR_HPFS_BAD_SECT_LIST;
  uint32_t lsn = get_le32(superBlk, SB_BAD_LIST);
  std::set<uint32_t> seen;
  std::vector<uint8_t> blk;
  // The body runs once even for a count of 0, so on success blocks holds at least the first block;
  // AddBadSectors relies on that when it calls blocks.back().
  do {
    // A block met twice means the links form a loop, which is refused instead of reading the same
    // entries again.
    if (lsn == 0 || uint64_t{lsn} + 4 > vol || !seen.insert(lsn).second) return KSERR_HPFS_BAD_SECT_LIST;
    if (int rc = ReadInto(handle, lsn, 4, blk)) return rc;
    blocks->push_back(lsn);
    const uint32_t here = std::min(left, kBadPerBlock);
    for (uint32_t i = 0; i < here; ++i) sects->push_back(get_le32(blk.data(), 4 + 4 * size_t{i}));
    left -= here;
    lsn = get_le32(blk.data(), 0);
  } while (left > 0);
  return 0;
}

// Builds a map of sectors in use from the disk, with the sense of the bits turned round: set means
// used here. The volume keeps the map in bitmap and the caller only borrows it, as the next call
// deletes it.
int HPFS_VOLUME::GenerateBitmap(STATE_MAP** map, uint32_t* sectsPerUnit, uint32_t* units, uint32_t,
                                uint32_t* unitsOpt) {
  if (!map || !sectsPerUnit || !units) return KSERR_BAD_ARGUMENT;
  *map = nullptr;
  DeleteBitmap();
  const uint32_t vol = SectsOnVol();
  STATE_MAP* m = new STATE_MAP;
  if (m->Init(vol) != 0) {
    delete m;
    return KSERR_NO_MEMORY;
  }
  // Until the map is stored in bitmap this function owns it, so every error exit after Init goes
  // through here.
  auto fail = [&](int rc) {
    delete m;
    return rc;
  };
  const uint32_t blocks = HpfsBitmapBlocks(vol);
  std::vector<uint8_t> list, blk;
  if (int rc = ReadInto(handle, get_le32(superBlk, SB_BITMAP_LIST), HpfsBitmapListSects(vol), list)) return fail(rc);
  for (uint32_t i = 0; i < blocks; ++i) {
    const uint32_t lsn = get_le32(list.data(), size_t{i} * 4);
    if (lsn == 0 || uint64_t{lsn} + 4 > vol) return fail(KSERR_HPFS_INIT);
    if (int rc = ReadInto(handle, lsn, 4, blk)) return fail(rc);
    const uint64_t base = uint64_t{i} * HPFS_BAND_SECTS;
    // The last band is usually partial: a volume of 20000 sectors has 3616 in its second band, so
    // 452 bytes of that block are looked at.
    const uint32_t sectsHere = static_cast<uint32_t>(std::min<uint64_t>(HPFS_BAND_SECTS, vol - base));
    const uint32_t bytes = (sectsHere + 7) / 8;
    for (uint32_t j = 0; j < bytes; ++j) {
      const uint8_t b = blk[j];
      // Whole bytes are handled at once: 0xFF is eight free sectors with nothing to set, 0 is
      // eight used ones.
      if (b == 0xFF) continue;
      if (b == 0) {
        m->SetRange(static_cast<uint32_t>(base + 8 * j), 8);
        continue;
      }
      for (uint32_t k = 0; k < 8; ++k)
        if (!((b >> k) & 1)) m->Set(static_cast<uint32_t>(base + 8 * j + k));
    }
  }
  std::vector<uint32_t> bad, badBlocks;
  if (int rc = ReadBadChain(&bad, &badBlocks)) return fail(rc);
  // Bad sectors are marked used on disk but carry no data, so they are taken out of the map again.
  for (uint32_t s : bad) m->Clear(s);
  bitmap = m;
  *map = m;
  *sectsPerUnit = 1;
  *units = vol;
  if (unitsOpt) *unitsOpt = vol;
  return 0;
}

// Returns the first run that is long enough, read from disk. It does not reserve it: the caller
// must mark it used before searching again, or the same run comes back.
int HPFS_VOLUME::FindFreeSectors(uint32_t* first, uint32_t count) {
  if (!first || count == 0) return KSERR_HPFS_NO_SECTOR;
  const uint32_t vol = SectsOnVol();
  std::vector<uint8_t> list, blk;
  if (int rc = ReadInto(handle, get_le32(superBlk, SB_BITMAP_LIST), HpfsBitmapListSects(vol), list)) return rc;
  for (uint32_t i = 0; i < HpfsBitmapBlocks(vol); ++i) {
    const uint32_t lsn = get_le32(list.data(), size_t{i} * 4);
    if (lsn == 0 || uint64_t{lsn} + 4 > vol) return KSERR_HPFS_INIT;
    if (int rc = ReadInto(handle, lsn, 4, blk)) return rc;
    const uint64_t base = uint64_t{i} * HPFS_BAND_SECTS;
    // Rounds down to whole bytes, so up to seven sectors at the very end of the volume are not
    // offered.
    const uint32_t bits = static_cast<uint32_t>(std::min<uint64_t>(HPFS_BAND_SECTS, vol - base)) / 8 * 8;
    // The run starts again in each band, so a result does not cross a band boundary and a count
    // larger than a band is never met.
    uint32_t run = 0;
    for (uint32_t b = 0; b < bits; ++b) {
      run = BitFree(blk.data(), b) ? run + 1 : 0;
      // With sectors 5 to 8 free and a count of 4, the run is complete at b = 8 and gives 8 + 1 -
      // 4 = 5.
      if (run == count) {
        *first = static_cast<uint32_t>(base + b + 1 - count);
        return 0;
      }
    }
  }
  return KSERR_HPFS_NO_SECTOR;
}

// Changes the bits on disk, one read and one write per band touched. A start past the volume is an
// error, but a range that only runs over the end is cut. If a later band fails, the earlier ones
// stay changed.
int HPFS_VOLUME::MarkSectors(uint32_t first, uint32_t count, int used) {
  const uint32_t vol = SectsOnVol();
  if (first >= vol) return KSERR_SECT_PAST_VOLUME_END;
  count = static_cast<uint32_t>(std::min<uint64_t>(count, vol - first));
  std::vector<uint8_t> list, blk;
  if (int rc = ReadInto(handle, get_le32(superBlk, SB_BITMAP_LIST), HpfsBitmapListSects(vol), list)) return rc;
  uint64_t s = first;
  const uint64_t end = uint64_t{first} + count;
  while (s < end) {
    const uint32_t i = static_cast<uint32_t>(s / HPFS_BAND_SECTS);
    const uint32_t lsn = get_le32(list.data(), size_t{i} * 4);
    if (lsn == 0 || uint64_t{lsn} + 4 > vol) return KSERR_HPFS_INIT;
    if (int rc = ReadInto(handle, lsn, 4, blk)) return rc;
    // For 8 sectors from 16380 the first pass stops at 16384 and the second does the remaining
    // four in the next block.
    const uint64_t blockEnd = std::min<uint64_t>(end, (uint64_t{i} + 1) * HPFS_BAND_SECTS);
    for (; s < blockEnd; ++s) SetBit(blk.data(), static_cast<uint32_t>(s % HPFS_BAND_SECTS), !used);
    if (int rc = ksLogWrite(handle, lsn, blk.data(), 4)) return rc;
  }
  return 0;
}

// Takes sector numbers relative to the volume and appends the new ones to the chain. The
// superblock's count is raised last, so after an earlier failure ReadBadChain still stops at the
// old count.
int HPFS_VOLUME::AddBadSectors(BAD_SECT_LIST* list) {
  if (!list || list->GetCount() == 0) return 0;
  const uint32_t vol = SectsOnVol();
  std::vector<uint32_t> existing, blocks;
  if (int rc = ReadBadChain(&existing, &blocks)) return rc;
  std::set<uint32_t> have(existing.begin(), existing.end());
  // A set also drops numbers that occur twice in the list, which would otherwise be counted twice.
  std::set<uint32_t> fresh;
  for (uint32_t i = 0; i < list->GetCount(); ++i) {
    const uint32_t s = list->GetSect(i);
    // A sector past the volume has no bit to mark and no place in the list.
    if (s < vol && !have.count(s)) fresh.insert(s);
  }
  uint32_t cur = blocks.back();
  // First unused slot of the last block: 600 entries in two blocks give 1 + 600 - 511 = 90. With
  // 511 entries in one block it is 512, so the loop adds a block before storing anything.
  uint32_t slot = 1 + static_cast<uint32_t>(existing.size() - kBadPerBlock * (blocks.size() - 1));
  std::vector<uint8_t> blk;
  if (int rc = ReadInto(handle, cur, 4, blk)) return rc;
  for (uint32_t s : fresh) {
    if (slot == kBadBlockSlots) {
      uint32_t next = 0;
      if (int rc = FindFreeSectors(&next, 4)) return rc;
      // Marked before the next search, which reads the bitmap from disk and would find these four
      // sectors again.
      if (int rc = MarkAsUsed(next, 4)) return rc;
      put_le32(blk.data(), 0, next);
      if (int rc = ksLogWrite(handle, cur, blk.data(), 4)) return rc;
      // The new block starts as zeros, so its link is 0 until another block follows it.
      blk.assign(blk.size(), 0);
      cur = next;
      slot = 1;
    }
    put_le32(blk.data(), 4 * size_t{slot++}, s);
    if (int rc = MarkAsUsed(s, 1)) return rc;
  }
  if (int rc = ksLogWrite(handle, cur, blk.data(), 4)) return rc;
  put_le32(superBlk, SB_BAD_SECTS, get_le32(superBlk, SB_BAD_SECTS) + static_cast<uint32_t>(fresh.size()));
  return WriteSuperSpare();
}

// Frees the listed sectors and empties the chain. The first block is kept and stays marked used,
// because the superblock still points to it and AddBadSectors starts from it.
int HPFS_VOLUME::ClearBadSectors() {
  if (get_le32(superBlk, SB_BAD_SECTS) == 0) return 0;
  std::vector<uint32_t> sects, blocks;
  if (int rc = ReadBadChain(&sects, &blocks)) return rc;
  std::vector<uint8_t> blk;
  size_t at = 0;
  for (size_t b = 0; b < blocks.size(); ++b) {
    if (int rc = ReadInto(handle, blocks[b], 4, blk)) return rc;
    // The index at runs on across blocks, so the last block is cleared only as far as it has
    // entries.
    for (uint32_t i = 0; i < kBadPerBlock && at < sects.size(); ++i, ++at) {
      if (int rc = MarkAsFree(sects[at], 1)) return rc;
      put_le32(blk.data(), 4 + 4 * size_t{i}, 0);
    }
    put_le32(blk.data(), 0, 0);
    if (int rc = ksLogWrite(handle, blocks[b], blk.data(), 4)) return rc;
    if (b > 0)
      if (int rc = MarkAsFree(blocks[b], 4)) return rc;
  }
  put_le32(superBlk, SB_BAD_SECTS, 0);
  return WriteSuperSpare();
}

// Reports sectors numbered from the start of the disk, with both ends of the range included;
// GetBadSectorList gives them relative to the volume.
int HPFS_VOLUME::GetBadSectors(BAD_SECT_LIST* list, uint32_t from, uint32_t to) {
  if (!list) return KSERR_BAD_ARGUMENT;
  std::vector<uint32_t> sects, blocks;
  if (int rc = ReadBadChain(&sects, &blocks)) return rc;
  for (uint32_t s : sects) {
    const uint64_t abs = uint64_t{s} + partition->ulStart;
    if (abs >= from && abs <= to)
      if (int rc = list->AddSectToList(static_cast<uint32_t>(abs))) return rc;
  }
  return 0;
}

int HPFS_VOLUME::GetBadSectorList(BAD_SECT_LIST** list) {
  if (!list) return KSERR_BAD_ARGUMENT;
  *list = nullptr;
  std::vector<uint32_t> sects, blocks;
  if (int rc = ReadBadChain(&sects, &blocks)) return rc;
  // The volume owns the list, and a pointer from an earlier call is no longer valid after this.
  delete ownBad_;
  ownBad_ = new BAD_SECT_LIST;
  for (uint32_t s : sects)
    if (int rc = ownBad_->AddSectToList(s)) return rc;
  *list = ownBad_;
  return 0;
}

// Refuses a move that would put a sector in use on a bad one. Both lists checked hold disk sector
// numbers: the caller's, which may be null, and the volume's own bad sectors where the old and new
// places overlap.
int HPFS_VOLUME::BeginMove(STATE_MAP** map, BAD_SECT_LIST* bad, partition_info_tag* target, uint32_t* sectsPerUnit,
                           uint32_t* units) {
  if (!target) return KSERR_BAD_ARGUMENT;
  int rc = GenerateBitmap(map, sectsPerUnit, units, VOLUME_BITMAP_FOR_MOVE, nullptr);
  if (rc != 0) return rc;
  BAD_SECT_LIST extra;
  if (target->pDisk == partition->pDisk) {
    const uint64_t size = partition->ulSize;
    uint64_t from, to;
    // For a partition at 1000 with 500 sectors, a target at 1200 overlaps in 1200 to 1499 and a
    // target at 800 in 1000 to 1299. Places that do not touch give from > to, and the lookup is
    // skipped.
    if (target->ulStart > partition->ulStart) {
      from = target->ulStart;
      to = partition->ulStart + size - 1;
    } else {
      from = partition->ulStart;
      to = target->ulStart + size - 1;
    }
    if (from <= to && to <= 0xFFFFFFFFu) {
      rc = GetBadSectors(&extra, static_cast<uint32_t>(from), static_cast<uint32_t>(to));
      if (rc != 0) return rc;
    }
  }
  for (const BAD_SECT_LIST* l : {static_cast<const BAD_SECT_LIST*>(bad), static_cast<const BAD_SECT_LIST*>(&extra)}) {
    if (!l) continue;
    for (uint32_t i = 0; i < l->GetCount(); ++i) {
      const uint32_t s = l->GetSect(i);
      // The difference is the volume sector that would land on s; a bad spot under a free sector
      // does not matter.
      if (s >= target->ulStart && bitmap->IsSet(s - target->ulStart)) {
        DeleteBitmap();
        *map = nullptr;
        return KSERR_BAD_SECTS_IN_AREA;
      }
    }
  }
  return 0;
}

// The old entries describe the place left behind, so they are cleared before the new ones go in.
// The numbers in bad count from the start of the disk and are made relative to partition->ulStart,
// which must therefore already be the new start. The reboot check runs even after an error.
int HPFS_VOLUME::EndMove(BAD_SECT_LIST* bad) {
  int rc = ClearBadSectors();
  if (rc == 0 && bad && bad->GetCount() != 0) {
    BAD_SECT_LIST rel;
    for (uint32_t i = 0; i < bad->GetCount() && rc == 0; ++i)
      if (bad->GetSect(i) >= partition->ulStart) rc = rel.AddSectToList(bad->GetSect(i) - partition->ulStart);
    if (rc == 0) rc = AddBadSectors(&rel);
  }
  ksSeeIfRebootNeededAndSetFlag(FS_HPFS, partition);
  return rc;
}

// A serial of 0 asks for a generated one. The partition record is changed only after the boot
// sector was written, so the two agree when the write fails.
int HPFS_VOLUME::AssignSerialNumber(uint32_t serial) {
  SectorBuf buf;
  if (!buf) return KSERR_NO_MEMORY;
  if (serial == 0) serial = GimmeUniqueID();
  int rc = ksLogRead(handle, 0, buf.get(), 1);
  if (rc != 0) return rc;
  put_le32(buf.get(), BS_SERIAL, serial);
  rc = ksLogWrite(handle, 0, buf.get(), 1);
  if (rc == 0) partition->ulSerial = serial;
  return rc;
}

// Copies the label field of the boot sector as it stands, padding included, cut to fit: a size of
// 8 gives at most 7 characters and the terminator. After a read error the label is an empty
// string.
int HPFS_VOLUME::GetVolLabel(char* label, uint32_t size) {
  if (!label || size == 0) return KSERR_BAD_ARGUMENT;
  label[0] = '\0';
  SectorBuf buf;
  if (!buf) return KSERR_NO_MEMORY;
  int rc = ksLogRead(handle, 0, buf.get(), 1);
  if (rc != 0) return rc;
  const uint32_t n = std::min<uint32_t>(BS_LABEL_LEN, size - 1);
  std::memcpy(label, buf.get() + BS_LABEL, n);
  label[n] = '\0';
  return 0;
}

// The sector is read first so that the write changes this field alone and keeps the boot code and
// the other values.
int HPFS_VOLUME::UpdateHiddenSects() {
  if (!partition || !partition->pDisk) return KSERR_BAD_ARGUMENT;
  SectorBuf buf;
  if (!buf) return KSERR_NO_MEMORY;
  int rc = ksLogRead(handle, 0, buf.get(), 1);
  if (rc != 0) return rc;
  put_le32(buf.get(), BS_HIDDEN, HiddenSectsFor(partition));
  return ksLogWrite(handle, 0, buf.get(), 1);
}

int HPFS_VOLUME::SetDriveGeometry(uint16_t heads, uint16_t sectsPerTrack) {
  SectorBuf buf;
  if (!buf) return KSERR_NO_MEMORY;
  int rc = ksLogRead(handle, 0, buf.get(), 1);
  if (rc != 0) return rc;
  put_le16(buf.get(), BS_HEADS, heads);
  put_le16(buf.get(), BS_SECTS_PER_TRACK, sectsPerTrack);
  return ksLogWrite(handle, 0, buf.get(), 1);
}
