// HPFS EA lists from FAT EAs.
#include "engine/fs/convert/hpfsea.h"

#include <algorithm>
#include <cstring>

#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/le.h"
#include "engine/fs/fat/fatea.h"
#include "engine/fs/hpfs/hpfsalloc.h"
#include "engine/fs/hpfs/hpfsdisk.h"

namespace {

// Turns the FAT EA record already loaded in the object into an HPFS EA list and enters it in the
// file's fnode and directory entry. CreateHpfsEa walks the record once, handing long values and
// filled 512-byte pieces to HpfsWrite as it goes. At the end it keeps the list in the fnode,
// points the fnode at a single run, or has HpfsBuildAlsec map several runs, with FillLeaf
// numbering them. The fnode and directory entry change only in memory here, so the caller must
// write them afterwards.
constexpr uint32_t kLeaves = 40;
constexpr uint32_t kNodes = 60;
constexpr uint32_t kPiece = 512;
constexpr size_t FN_NEED_EAS = 164;
constexpr uint8_t EA_NEEDED = 0x80;
constexpr uint8_t EA_OUT_OF_LINE = 0x01;
constexpr uint8_t DEF_NEED_EAS = 0x80;

// The sum is done in 64 bits so that rounding up cannot wrap: 0 bytes give 0 sectors, 512 give 1,
// 513 give 2.
uint32_t Sects(uint32_t bytes) { return static_cast<uint32_t>((uint64_t{bytes} + HPFS_SECT - 1) / HPFS_SECT); }

void NewAlsec(uint8_t* a, uint32_t self, uint32_t parent, uint8_t flags) {
  std::memset(a, 0, HPFS_SECT);
  put_le32(a, 0, ALSEC_SIG);
  put_le32(a, AS_SELF, self);
  put_le32(a, AS_PARENT, parent);
  a[AS_ALBLK + AB_FLAGS] = flags;
}

int OneSector(uint32_t* lsn) {
  *lsn = 0;
  // Sector 0 counts as a failure too, and whatever status the allocator gave, the caller sees a
  // full disk.
  const int rc = HpfsAssignSect(lsn, 1, HPFS_ASSIGN_CONTIG | HPFS_ASSIGN_MARK);
  if (rc != 0 || *lsn == 0) return KSERR_NO_DISK_SPACE;
  return 0;
}

}  // namespace

int HpfsWrite(std::vector<HPFS_EA_RUN>* runs, const uint8_t* data, uint32_t bytes, uint32_t /*handle*/) {
  if (bytes == 0) return 0;
  if (runs->size() >= HPFS_EA_MAX_RUNS) return KSERR_EA_INVALID;
  const uint32_t n = Sects(bytes);
  uint32_t lsn = 0;
  if (HpfsAssignSect(&lsn, n, HPFS_ASSIGN_CONTIG | HPFS_ASSIGN_MARK) != 0 || lsn == 0) return KSERR_NO_DISK_SPACE;
  // The buffer is zeroed so that the tail of the last sector is defined: 700 bytes take 2 sectors
  // with 324 zero bytes at the end, while the run records the exact 700.
  std::vector<uint8_t> buf(size_t{n} * HPFS_SECT, 0);
  std::memcpy(buf.data(), data, bytes);
  if (int rc = SmallCacheWrite(lsn, buf.data(), n)) return rc;
  runs->push_back({bytes, lsn});
  return 0;
}

// Each run starts at the logical sector where the one before it ended: runs of 512, 512 and 100
// bytes from sector 40 get 40, 41 and 42, and 43 is returned as the start of the next leaf. The
// count must be at most 40, because the free count is 40 less it.
uint32_t FillLeaf(uint8_t* alsec, const HPFS_EA_RUN* runs, uint32_t count, uint32_t first) {
  uint8_t* ab = alsec + AS_ALBLK;
  uint32_t logical = first;
  for (uint32_t i = 0; i < kLeaves; ++i) {
    uint8_t* l = ab + AB_ENTRIES + LEAF_BYTES * i;
    if (i < count) {
      put_le32(l, 0, logical);
      put_le32(l, 4, Sects(runs[i].bytes));
      put_le32(l, 8, runs[i].lsn);
      logical += Sects(runs[i].bytes);
    } else {
      put_le32(l, 0, 0xFFFFFFFFu);
      put_le32(l, 4, 0);
      put_le32(l, 8, 0);
    }
  }
  put_le32(alsec, 0, ALSEC_SIG);
  ab[AB_USED] = static_cast<uint8_t>(count);
  ab[AB_FREE] = static_cast<uint8_t>(kLeaves - count);
  put_le16(ab, AB_FREE_OFFSET, static_cast<uint16_t>(AB_ENTRIES + LEAF_BYTES * count));
  return logical;
}

int HpfsBuildAlsec(const HPFS_EA_RUN* runs, uint32_t count, uint8_t* alsec, uint32_t handle) {
  (void)handle;
  if (count <= kLeaves) {
    FillLeaf(alsec, runs, count, 0);
    return 0;
  }
  const uint32_t self = get_le32(alsec, AS_SELF);
  uint8_t* ab = alsec + AS_ALBLK;
  // The flag is added, not assigned, so that a parent flag set by NewAlsec survives.
  ab[AB_FLAGS] |= ABF_NODE;
  put_le32(alsec, 0, ALSEC_SIG);
  for (uint32_t i = 0; i < kNodes; ++i) {
    put_le32(ab, AB_ENTRIES + NODE_BYTES * i, 0xFFFFFFFFu);
    put_le32(ab, AB_ENTRIES + NODE_BYTES * i + 4, 0);
  }
  ab[AB_USED] = 0;
  ab[AB_FREE] = kNodes;
  put_le16(ab, AB_FREE_OFFSET, AB_ENTRIES);
  uint8_t leaf[HPFS_SECT];
  uint32_t logical = 0;
  // A list of 128 one-sector runs gives leaves of 40, 40, 40 and 8 runs with node keys 40, 80, 120
  // and 0xFFFFFFFF. `logical` is carried from leaf to leaf, so numbering continues across them.
  for (uint32_t at = 0; at < count; at += kLeaves) {
    if (ab[AB_USED] >= kNodes) return KSERR_EA_INVALID;
    uint32_t lsn = 0;
    if (int rc = OneSector(&lsn)) return rc;
    NewAlsec(leaf, lsn, self, 0);
    const uint32_t n = std::min(kLeaves, count - at);
    logical = FillLeaf(leaf, runs + at, n, logical);
    if (int rc = SmallCacheWrite(lsn, leaf, 1)) return rc;
    const uint32_t slot = ab[AB_USED];
    // The last node covers everything after it.
    put_le32(ab, AB_ENTRIES + NODE_BYTES * slot, at + n >= count ? 0xFFFFFFFFu : logical);
    put_le32(ab, AB_ENTRIES + NODE_BYTES * slot + 4, lsn);
    ab[AB_USED] = static_cast<uint8_t>(slot + 1);
    ab[AB_FREE] = static_cast<uint8_t>(kNodes - slot - 1);
    put_le16(ab, AB_FREE_OFFSET, static_cast<uint16_t>(AB_ENTRIES + NODE_BYTES * (slot + 1)));
  }
  return 0;
}

int FAT_EA::CreateHpfsEa(uint8_t* fnode, uint32_t fnodeLsn, uint8_t* dirent, uint32_t handle) {
  if (!loaded || !eaBuf || !fnode || !dirent) return 0;
  // The size counts 4 bytes that are not entries; a size of 4 or less leaves the loop nothing to
  // do and stores an empty list.
  const uint32_t listSize = get_le32(eaBuf, FAT_EA_REC_LIST_SIZE);
  // The record was read whole into the buffer; the list goes no further.
  const uint64_t end = std::min<uint64_t>(uint64_t{FAT_EA_REC_LIST} + (listSize >= 4 ? listSize - 4 : 0),
                                          FAT_EA_BUF_BYTES);
  std::vector<uint8_t> list;
  list.reserve(2 * kPiece);
  std::vector<HPFS_EA_RUN> runs;
  uint32_t total = 0, needed = 0, written = 0;
  for (uint64_t pos = FAT_EA_REC_LIST; pos + 4 <= end;) {
    const uint8_t* e = eaBuf + pos;
    const uint32_t nameLen = e[1], valLen = get_le16(e, 2);
    // An entry is flags, name length, a two-byte value length, the name, one byte after it, then
    // the value: a 5-character name with a 10-byte value takes 20 bytes.
    const uint64_t size = 5u + nameLen + valLen;
    if (pos + size > end) return KSERR_EA_INVALID;
    total += static_cast<uint32_t>(size);
    if (e[0] & EA_NEEDED) ++needed;
    const uint8_t* value = e + 5 + nameLen;
    list.push_back(e[0]);
    list.push_back(static_cast<uint8_t>(nameLen));
    // A long value is replaced in the list by 8 bytes, its length and first sector. With a
    // 5-character name and a 300-byte value the list grows by 18 bytes, while `total` grows by the
    // full 310.
    if (valLen > HPFS_EA_INLINE_VALUE) {
      std::vector<HPFS_EA_RUN> valueRuns;
      if (int rc = HpfsWrite(&valueRuns, value, valLen, handle)) return rc;
      list.back() = static_cast<uint8_t>(nameLen);
      list[list.size() - 2] = static_cast<uint8_t>(e[0] | EA_OUT_OF_LINE);
      const uint8_t len8[2] = {8, 0};
      list.insert(list.end(), len8, len8 + 2);
      list.insert(list.end(), e + 4, e + 5 + nameLen);
      uint8_t ref[8];
      put_le32(ref, 0, valLen);
      put_le32(ref, 4, valueRuns.front().lsn);
      list.insert(list.end(), ref, ref + 8);
    } else {
      list.insert(list.end(), e + 2, e + 5 + nameLen + valLen);
    }
    // A list of exactly 512 bytes is held back, so once a piece has gone out at least one byte
    // remains and the final write below always has data.
    while (list.size() > kPiece) {
      if (int rc = HpfsWrite(&runs, list.data(), kPiece, handle)) return rc;
      list.erase(list.begin(), list.begin() + kPiece);
      written += kPiece;
    }
    pos += size;
  }
  const uint32_t n = written + static_cast<uint32_t>(list.size());
  const uint32_t a = get_le16(fnode, 40), b = get_le16(fnode, FN_EA_OFFSET);
  if (written == 0 && uint64_t{n} + a + b <= HPFS_EA_AREA_BYTES) {
    std::memcpy(fnode + FN_EA_AREA + a + b, list.data(), n);
    put_le16(fnode, FN_EA_INT_SIZE, static_cast<uint16_t>(n));
  } else {
    if (int rc = HpfsWrite(&runs, list.data(), static_cast<uint32_t>(list.size()), handle)) return rc;
    // Two or more runs need an ALSEC; the fnode then names that sector instead of the data, and
    // the flag value 2 tells the two cases apart.
    if (runs.size() == 1) {
      put_le32(fnode, FN_EA_EXT_SIZE, n);
      put_le32(fnode, FN_EA_LSN, runs.front().lsn);
      fnode[FN_EA_FLAGS] = 0;
    } else {
      uint32_t lsn = 0;
      if (int rc = OneSector(&lsn)) return rc;
      uint8_t alsec[HPFS_SECT];
      NewAlsec(alsec, lsn, fnodeLsn, ABF_FNODE_PARENT);
      if (int rc = HpfsBuildAlsec(runs.data(), static_cast<uint32_t>(runs.size()), alsec, handle)) return rc;
      if (int rc = SmallCacheWrite(lsn, alsec, 1)) return rc;
      put_le32(fnode, FN_EA_EXT_SIZE, n);
      put_le32(fnode, FN_EA_LSN, lsn);
      fnode[FN_EA_FLAGS] = 2;
    }
  }
  // The directory entry gets the size with every value counted in full, unlike `n`, which counts
  // the list as stored.
  put_le32(dirent, DE_EA_SIZE, total);
  put_le32(fnode, FN_NEED_EAS, get_le32(fnode, FN_NEED_EAS) + needed);
  if (get_le32(fnode, FN_NEED_EAS) != 0) dirent[DE_FLAGS] |= DEF_NEED_EAS;
  return 0;
}
