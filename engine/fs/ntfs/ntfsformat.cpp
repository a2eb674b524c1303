/*
 * Formats a partition as NTFS. ntfsFormat picks the cluster size, tests the disk, places the MFT
 * and its mirror on good sectors, writes the boot sectors and calls CreateMFT. That sets up an
 * NTFS_VOLUME in which the system records are built one by one, all drawing their clusters from
 * the volume's shared bitmap. The root directory's index comes after the records because it is
 * made from their names and sequence numbers; the volume bitmap and the mirror are written last,
 * when nothing more will change them.
 */
#include "engine/fs/ntfs/ntfsformat.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "engine/core/disks/kslib.h"
#include "engine/core/disks/records.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/le.h"
#include "engine/core/kernel/bootprog.h"
#include "engine/core/kernel/progress.h"
#include "engine/core/kernel/uniqueid.h"
#include "engine/core/move/statemap.h"
#include "engine/fs/ntfs/ntfsattr.h"
#include "engine/fs/ntfs/ntfsfrs.h"
#include "engine/fs/ntfs/ntfsstruct.h"
#include "engine/core/files/ntfsupcase.h"
#include "engine/fs/ntfs/ntfsvol.h"

// 0x54-0x5C data, the boot program from 0x5D (where the jump at 0 lands).
namespace {

constexpr uint32_t kBootProgramAt = 0x5D - 0x54;

// The array fills the sector from 0x54 to its end (84 + 428 = 512), so indexes 426 and 427 are the
// signature bytes at 510 and 511. The program starts at index 9, which leaves it at most 417
// bytes.
constexpr std::array<uint8_t, 428> MakeBootCode() {
  std::array<uint8_t, 428> code{};
  PutBootProgram(code.data(), kBootProgramAt);
  code[426] = 0x55;
  code[427] = 0xAA;
  return code;
}

static_assert(kBootProgramAt + kBootProgramBytes <= 426, "the program fits before the signature");

}  // namespace

const std::array<uint8_t, 428> NTFSBootCode = MakeBootCode();

namespace {

constexpr uint32_t kBootBytes = 8192;
constexpr uint32_t kTestSects = 200;
constexpr uint32_t kAttrDefBytes = 36000;
constexpr uint32_t kUpcaseBytes = 0x20000;
constexpr uint32_t kMaxBadRuns = 99;
constexpr uint32_t kRootIndexBuffer = 1600;
constexpr uint32_t kTextCreating = 641;  // "Creating structures"
constexpr uint32_t kDirectoryBit = 0x10000000;
const uint16_t kI30[4] = {'$', 'I', '3', '0'};
const uint16_t kBad[4] = {'$', 'B', 'a', 'd'};

// One row of the $AttrDef table. A max of -1 stands for no limit and is stored as 64 one bits.
struct AttrDef {
  const char* name;
  uint32_t type, flags;
  int64_t min, max;
};
constexpr AttrDef kAttrDefs[14] = {
    {"$STANDARD_INFORMATION", 0x10, 0x40, 48, 48}, {"$ATTRIBUTE_LIST", 0x20, 0x80, 0, -1},
    {"$FILE_NAME", 0x30, 0x42, 68, 578},           {"$VOLUME_VERSION", 0x40, 0x40, 8, 8},
    {"$SECURITY_DESCRIPTOR", 0x50, 0x80, 0, -1},   {"$VOLUME_NAME", 0x60, 0x40, 2, 256},
    {"$VOLUME_INFORMATION", 0x70, 0x40, 12, 12},   {"$DATA", 0x80, 0, 0, -1},
    {"$INDEX_ROOT", 0x90, 0x40, 0, -1},            {"$INDEX_ALLOCATION", 0xA0, 0x80, 0, -1},
    {"$BITMAP", 0xB0, 0x80, 0, -1},                {"$SYMBOLIC_LINK", 0xC0, 0x80, 0, -1},
    {"$EA_INFORMATION", 0xD0, 0x40, 8, 8},         {"$EA", 0xE0, 0, 0, 65536}};

// The root's entries in collation order.
constexpr uint32_t kRootOrder[11] = {4, 8, 6, 7, 2, 0, 1, 9, 10, 3, 5};

// Works for any non-zero unit, not only powers of two: 50001 with a unit of 8 gives 50008.
uint64_t RoundUp(uint64_t v, uint64_t unit) { return (v + unit - 1) / unit * unit; }

// The first place from `from` (a multiple of spc, below from + 199) whose
// `extent` sectors lie in the tested window and hold no bad one.
int PlaceOnGood(const BAD_SECT_LIST& bad, uint64_t from, uint32_t extent, uint32_t spc, uint64_t limit,
                uint64_t* out) {
  // Candidates move on a cluster at a time, and the whole extent must end inside the 200 tested
  // sectors and before limit. With from 32, 128 sectors, 8 per cluster and sector 40 bad, places
  // 32 and 40 cover the bad sector and 48 is taken.
  for (uint64_t p = from; p < from + kTestSects - 1 && p + extent <= from + kTestSects && p + extent <= limit;
       p += spc) {
    bool good = true;
    for (uint32_t i = 0; i < bad.GetCount() && good; ++i) {
      const uint64_t s = bad.GetSect(i);
      good = s < p || s >= p + extent;
    }
    if (good) {
      *out = p;
      return 0;
    }
  }
  return KSERR_TOO_MANY_BAD_SECTORS;
}

// The bytes of an attribute's allocated clusters written straight to the
// disk run by run in large pieces (the cluster cache told), `fill` where
// `data` ends.
int WriteWhole(NTFS_VOLUME* vol, NTFS_ATTRIBUTE* a, const uint8_t* data, size_t dataLen, uint8_t fill) {
  std::vector<uint8_t> chunk;
  const uint32_t spc = vol->sectsPerClust;
  // Pieces are 64 KiB, or one cluster when clusters are larger: 16 clusters of 4096 bytes.
  const uint32_t chunkClusters = std::max<uint32_t>(1, 0x10000 / vol->clusterSize);
  try {
    chunk.assign(size_t{chunkClusters} * vol->clusterSize, fill);
  } catch (const std::bad_alloc&) {
    return KSERR_NO_MEMORY;
  }
  uint64_t byte = 0;
  for (const RUN_TAG* r = a->runs; r; r = r->next) {
    if (r->lcn == NTFS_LCN_NEGATIVE || r->lcn == NTFS_LCN_SPARSE) {
      // Nothing is written for a hole, but the position in the data still moves on, so later runs
      // get the bytes that belong to them.
      byte += uint64_t{r->len} * vol->clusterSize;
      continue;
    }
    for (uint32_t done = 0; done < r->len;) {
      const uint32_t n = std::min(chunkClusters, r->len - done);
      const size_t bytes = size_t{n} * vol->clusterSize;
      // The piece is refilled each time, since it still holds the bytes of the one before and the
      // data may end inside this one.
      std::fill(chunk.begin(), chunk.begin() + bytes, fill);
      if (byte < dataLen) {
        const size_t part = static_cast<size_t>(std::min<uint64_t>(bytes, dataLen - byte));
        std::memcpy(chunk.data(), data + byte, part);
      }
      // The cache is told first because the write goes past it; a cached copy of these clusters
      // would no longer match the disk.
      vol->InvalidateClusters(r->lcn + done, n);
      const int rc = ksLogWrite(vol->handle, (r->lcn + done) * spc, chunk.data(), n * spc);
      if (rc) return rc;
      done += n;
      byte += bytes;
    }
  }
  return 0;
}

// A new non-resident attribute of the type and name on `f`, open.
int NewNonresident(NTFS_FRS* f, uint32_t type, uint32_t nameLen, const uint16_t* name, NTFS_ATTRIBUTE** a) {
  return f->OpenAttribute(NTFS_FORM_NONRESIDENT, type, nameLen, name, NTFS_ANY_INSTANCE, 1, a);
}

// Gives an open data attribute `bytes` of data in free clusters and sets its
// sizes; the clusters are taken as one piece when contiguous is set.
int GrowData(NTFS_VOLUME* vol, NTFS_ATTRIBUTE* a, uint32_t bytes, int contiguous) {
  const uint32_t clusters = vol->SizeInClusts(bytes);
  int rc = 0;
  if (contiguous) {
    RUN_TAG* found = nullptr;
    // The search returns a list that belongs to this function and is destroyed whether or not the
    // run could be added. In this file only the volume bitmap asks for one piece.
    rc = a->FindFreeClusts(clusters, nullptr, 1, &found);
    if (rc == 0) rc = a->AddRun(found->lcn, found->len);
    ntfsDestroyList(&found);
  } else {
    rc = a->AddClusts(clusters);
  }
  if (rc == 0) rc = a->SetAttributeSize(bytes, vol->RoundClust(bytes), bytes, 1, 0);
  return rc;
}

std::vector<uint8_t> AttrDefTable() {
  std::vector<uint8_t> t(kAttrDefBytes, 0);
  for (uint32_t i = 0; i < 14; ++i) {
    // Entries are 160 bytes each: the name in UTF-16 from 0, then type, flags and limits from
    // 0x80. The 14 entries take 2240 of the 36000 bytes and the rest stays zero.
    uint8_t* e = t.data() + 160 * i;
    const AttrDef& d = kAttrDefs[i];
    for (uint32_t c = 0; d.name[c]; ++c) put_le16(e, 2 * c, static_cast<uint8_t>(d.name[c]));
    put_le32(e, 0x80, d.type);
    put_le32(e, 0x8C, d.flags);
    put_le64(e, 0x90, static_cast<uint64_t>(d.min));
    put_le64(e, 0x98, static_cast<uint64_t>(d.max));
  }
  return t;
}

std::vector<uint8_t> UpcaseTable() {
  std::vector<uint8_t> t(kUpcaseBytes, 0);
  // The entry for code unit c sits at byte 2 * c, so 65536 units fill exactly 0x20000 bytes.
  for (uint32_t c = 0; c < 0x10000; ++c)
    put_le16(t.data(), 2 * c, ntfsUpcaseChar(static_cast<uint16_t>(c), NTFS_UPCASE_NT4));
  return t;
}

// $BadClus's $Bad: a hole over the whole volume with each bad cluster a run
// of its own, in cluster order.
int BuildBadStream(NTFS_VOLUME* vol, NTFS_ATTRIBUTE* a, const std::vector<uint32_t>& badClusters,
                   uint32_t clusters) {
  // The clusters must be sorted and without duplicates, as CreateMFTOn leaves them. With 5, 6 and
  // 9 bad out of 12, the runs are a hole of 5, cluster 5, cluster 6, a hole of 2, cluster 9 and a
  // hole of 2.
  uint32_t next = 0;
  for (uint32_t m : badClusters) {
    if (m > next) {
      const int rc = a->AddRun(NTFS_LCN_SPARSE, m - next);
      if (rc) return rc;
    }
    const int rc = a->AddRun(m, 1);
    if (rc) return rc;
    next = m + 1;
  }
  if (clusters > next) {
    const int rc = a->AddRun(NTFS_LCN_SPARSE, clusters - next);
    if (rc) return rc;
  }
  // Holes count as well. 49 isolated bad clusters with good ones on every side make 99 runs and
  // pass; 50 make 101 and fail the format.
  if (ntfsCountRuns(a->runs) > kMaxBadRuns) return KSERR_TOO_MANY_BAD_SECTORS;
  const uint64_t size = uint64_t{clusters} * vol->clusterSize;
  return a->SetAttributeSize(size, size, uint64_t{badClusters.size()} * vol->clusterSize, 1, 0);
}

// Record n's data as the format gives it (records 1-10 but the root and
// $Bitmap's, which have their own steps).
int BuildSystemData(NTFS_VOLUME* vol, NTFS_FRS* f, uint32_t n, const uint16_t* label, uint64_t mirrSect,
                    const std::vector<uint32_t>& badClusters) {
  NTFS_ATTRIBUTE* a = nullptr;
  int rc = 0;
  switch (n) {
    case 1:
      // The mirror's data is laid over the place ntfsFormat chose. Its contents are written at the
      // very end by WriteMftMirror.
      rc = NewNonresident(f, NTFS_DATA, 0, nullptr, &a);
      if (rc == 0)
        rc = a->AddRun(static_cast<uint32_t>(mirrSect / vol->sectsPerClust), vol->SizeInClusts(4 * vol->frsSize));
      if (rc == 0) rc = a->SetAttributeSize(4 * vol->frsSize, vol->RoundClust(4 * vol->frsSize), 4 * vol->frsSize, 1, 0);
      break;
    case 2: {
      const uint32_t bytes = ntfsLogFileSize(vol->totalClusters * vol->clusterSize);
      rc = NewNonresident(f, NTFS_DATA, 0, nullptr, &a);
      if (rc == 0) rc = GrowData(vol, a, bytes, 0);
      // An empty log reads as all ones: other systems then take the volume
      // as cleanly shut down.
      if (rc == 0) rc = WriteWhole(vol, a, nullptr, 0, 0xFF);
      break;
    }
    case 3: {
      // A null label gives an empty volume name, and a longer one is cut to 255 characters.
      uint32_t chars = 0;
      while (label && chars < 255 && label[chars]) ++chars;
      uint8_t name[510] = {};
      for (uint32_t i = 0; i < chars; ++i) put_le16(name, 2 * i, label[i]);
      uint8_t info[12] = {};
      // Bytes 8 and 9 hold the major and minor NTFS version, here 1.2.
      info[8] = 1;
      info[9] = 2;
      rc = f->AddResidentAttr(NTFS_VOLUME_NAME, 0, nullptr, 2 * chars, name, nullptr);
      if (rc == 0) rc = f->AddResidentAttr(NTFS_VOLUME_INFORMATION, 0, nullptr, sizeof info, info, nullptr);
      if (rc == 0) rc = f->AddResidentAttr(NTFS_DATA, 0, nullptr, 0, nullptr, nullptr);
      break;
    }
    case 4: {
      const std::vector<uint8_t> table = AttrDefTable();
      rc = NewNonresident(f, NTFS_DATA, 0, nullptr, &a);
      if (rc == 0) rc = GrowData(vol, a, kAttrDefBytes, 0);
      if (rc == 0) rc = WriteWhole(vol, a, table.data(), table.size(), 0);
      break;
    }
    case 7:
      rc = NewNonresident(f, NTFS_DATA, 0, nullptr, &a);
      // $Boot has to begin at cluster 0. CreateMFTOn has already marked these clusters as used, so
      // the run is added directly instead of being searched for.
      if (rc == 0) rc = a->AddRun(0, vol->SizeInClusts(kBootBytes));
      if (rc == 0) rc = a->SetAttributeSize(kBootBytes, vol->RoundClust(kBootBytes), kBootBytes, 1, 0);
      break;
    case 8:
      rc = f->AddResidentAttr(NTFS_DATA, 0, nullptr, 0, nullptr, nullptr);
      if (rc == 0) rc = NewNonresident(f, NTFS_DATA, 4, kBad, &a);
      if (rc == 0) rc = BuildBadStream(vol, a, badClusters, static_cast<uint32_t>(vol->totalClusters));
      break;
    case 9:
      rc = f->AddResidentAttr(NTFS_DATA, 0, nullptr, 0, nullptr, nullptr);
      break;
    case 10: {
      const std::vector<uint8_t> table = UpcaseTable();
      rc = NewNonresident(f, NTFS_DATA, 0, nullptr, &a);
      if (rc == 0) rc = GrowData(vol, a, kUpcaseBytes, 0);
      if (rc == 0) rc = WriteWhole(vol, a, table.data(), table.size(), 0);
      break;
    }
    default:
      break;
  }
  if (a) {
    const int rc2 = f->CloseAttribute(&a);
    if (rc == 0) rc = rc2;
  }
  return rc;
}

// The file-name attribute of a record, with its value.
int FileNameOf(NTFS_FRS* f, uint8_t** hdr, uint8_t** value, uint32_t* len) {
  uint8_t* a = nullptr;
  int rc = f->GetFirstAttr(&a);
  while (rc == 0 && get_le32(a, ATTR_TYPE) != NTFS_FILE_NAME) rc = f->GetNextAttr(&a);
  if (rc) return KSERR_NTFS_NO_FILE_NAME;
  if (a[ATTR_NONRES]) return KSERR_NTFS_MUST_BE_RESIDENT;
  *hdr = a;
  *value = a + get_le16(a, ATTR_VALUE_OFS);
  *len = get_le32(a, ATTR_VALUE_LEN);
  // The value must hold the fixed part and the full name, because FillInRootDirectory copies that
  // many bytes as the index key.
  if (*len < FN_NAME || *len < FN_NAME + 2u * (*value)[FN_NAME_LEN]) return KSERR_NTFS_ATTR_POSITION;
  return 0;
}

int CreateMFTOn(NTFS_VOLUME* vol, const uint16_t* label, BAD_SECT_LIST* bad, uint64_t mirrSect, PROGRESS& progress) {
  const uint32_t clusters = static_cast<uint32_t>(vol->totalClusters);
  const uint32_t spc = vol->sectsPerClust;
  STATE_MAP* map = vol->volBitmap;
  // $Boot and the MFT's bitmap have fixed places: a bad sector there leaves
  // no volume.
  const uint32_t bootClusters = vol->SizeInClusts(kBootBytes);
  const uint32_t mftBitmapLcn = kBootBytes / vol->clusterSize;
  std::vector<uint32_t> badClusters;
  for (uint32_t i = 0; bad && i < bad->GetCount(); ++i) {
    const uint32_t c = bad->GetSect(i) / spc;
    // Bad sectors behind the last whole cluster belong to no cluster and are ignored.
    if (c >= clusters) continue;
    // The bound includes the MFT bitmap's own cluster. With 4096-byte clusters that is cluster 2,
    // so a bad sector in clusters 0 to 2 ends the format.
    if (c <= mftBitmapLcn) return KSERR_TOO_MANY_BAD_SECTORS;
    try {
      badClusters.push_back(c);
    } catch (const std::bad_alloc&) {
      return KSERR_NO_MEMORY;
    }
  }
  // Several bad sectors can share a cluster: with 8 sectors each, 80 and 83 both give cluster 10.
  // Duplicates have to go, as BuildBadStream makes one run per element.
  std::sort(badClusters.begin(), badClusters.end());
  badClusters.erase(std::unique(badClusters.begin(), badClusters.end()), badClusters.end());
  // Bad clusters and the boot area are marked before anything is allocated, which keeps the
  // searches for free clusters away from them.
  for (uint32_t c : badClusters) map->Set(c);
  map->SetRange(0, bootClusters);
  // The middle boot sector copy is kept out of the system files' clusters:
  // the volume may use its cluster later, the format does not.
  const uint32_t middle = static_cast<uint32_t>((vol->partition->ulSize / 2) / spc);
  // The cluster is held only if it was free. Otherwise the Clear before the bitmap is written
  // would release a bad cluster or one in use.
  const bool holdMiddle = middle < clusters && map->IsClear(middle);
  if (holdMiddle) map->Set(middle);

  // Record 0: sixteen records of MFT, the bitmap cluster at byte 8192.
  NTFS_ATTRIBUTE* mftData = vol->mftData;
  const uint32_t perRecord = std::max<uint32_t>(1, vol->frsSize / vol->clusterSize);
  int rc = vol->mftBitmapAttr->AddRun(mftBitmapLcn, 1);
  // Fifteen records are added for a total of sixteen, the first being record 0's own. A 1024-byte
  // record on 512-byte clusters takes 2 clusters each, so 30 are added.
  if (rc == 0) rc = mftData->AddClusts(15 * perRecord);
  if (rc == 0) rc = mftData->SetAttributeSize(16ull * vol->frsSize, vol->RoundClust(16ull * vol->frsSize),
                                              16ull * vol->frsSize, 1, 0);
  if (rc == 0) {
    std::vector<uint8_t> bits(vol->clusterSize, 0);
    // Sixteen bits stand for records 0 to 15. They are set on the disk and in the map in memory,
    // which must agree.
    bits[0] = bits[1] = 0xFF;
    rc = vol->mftBitmapAttr->WriteData(0, bits.data(), vol->clusterSize);
    vol->mftBitmap->SetRange(0, 16);
  }
  if (rc == 0) rc = vol->mftFrs->Write();
  if (rc == 0) rc = progress.Update(10, 0) ? KSERR_CANCELLED : 0;
  if (rc) return rc;

  // Progress after each record, in percent.
  static const uint8_t kSteps[16] = {0, 15, 30, 35, 40, 45, 50, 55, 60, 65, 70, 70, 70, 70, 70, 70};
  for (uint32_t n = 1; n <= 15 && rc == 0; ++n) {
    // Records 11 to 15 are reserved and get no data or progress step.
    if (n >= 11) {
      rc = vol->WriteReservedFrs(n);
      continue;
    }
    NTFS_FRS* f = nullptr;
    rc = vol->OpenFrs(n, NTFS_FRS_NEW, &f);
    if (rc) return rc;
    if (n == NTFS_ROOT_FRS) {
      uint8_t *hdr = nullptr, *value = nullptr;
      uint32_t len = 0;
      rc = FileNameOf(f, &hdr, &value, &len);
      // Here the root gets only the directory bit in its file name. Its index must wait until the
      // other records exist.
      if (rc == 0) put_le32(value, 0x38, get_le32(value, 0x38) | kDirectoryBit);
    } else if (n == NTFS_BITMAP_FRS) {
      // The bitmap's length is rounded up to a multiple of 64 bits: 1000 clusters give 1024 bits,
      // or 128 bytes.
      rc = GrowData(vol, vol->bitmapData, static_cast<uint32_t>(((uint64_t{clusters} + 63) & ~uint64_t{63}) / 8), 1);
    } else {
      rc = BuildSystemData(vol, f, n, label, mirrSect, badClusters);
    }
    if (rc == 0) {
      // Each of these records takes its own number as sequence number. It must be in place before
      // the root's index is built, which copies it into the references.
      put_le16(f->buf.data(), FRS_SEQUENCE, static_cast<uint16_t>(n));
      rc = f->Write();
    }
    const int rc2 = vol->CloseFrs(&f);
    if (rc == 0) rc = rc2;
    if (rc == 0 && progress.Update(kSteps[n], 0)) rc = KSERR_CANCELLED;
  }
  if (rc) return rc;

  NTFS_FRS* root = nullptr;
  rc = vol->OpenFrs(NTFS_ROOT_FRS, NTFS_FRS_STRICT, &root);
  if (rc) return rc;
  // Building the index also allocates clusters and raises link counts, so it has to come before
  // the volume bitmap and the mirror are written. The root record itself is written here, not by
  // WriteIndex.
  rc = WriteIndex(root);
  if (rc == 0) rc = root->Write();
  const int rc2 = vol->CloseFrs(&root);
  if (rc == 0) rc = rc2;
  if (rc == 0 && progress.Update(90, 0)) rc = KSERR_CANCELLED;
  if (rc) return rc;

  // Released before the bitmap goes to the disk, so that the cluster is recorded there as free.
  if (holdMiddle) map->Clear(middle);
  rc = vol->WriteVolumeBitmap();
  if (rc == 0 && progress.Update(95, 0)) rc = KSERR_CANCELLED;
  // The mirror comes last because the index step changed the link counts of records it copies.
  if (rc == 0) rc = vol->WriteMftMirror();
  return rc;
}

}  // namespace

int WriteNTFSBootSectors(partition_info_tag* pi, uint32_t handle, uint64_t mftSect, uint64_t mirrSect, uint32_t spc) {
  if (!pi || !pi->pDisk || spc == 0) return KSERR_BAD_ARGUMENT;
  std::unique_ptr<uint8_t[]> bs(new (std::nothrow) uint8_t[512]());
  if (!bs) return KSERR_NO_MEMORY;
  uint8_t* b = bs.get();
  const uint32_t n = pi->ulSize;
  b[0] = 0xEB;
  // The jump's distance counts from byte 2, and 2 + 0x5B gives 0x5D.
  b[1] = 0x5B;
  b[2] = 0x90;
  std::memcpy(b + 3, "NTFS    ", 8);
  put_le16(b, NTFS_BS_BYTES_PER_SECT, 512);
  b[NTFS_BS_SECTS_PER_CLUST] = static_cast<uint8_t>(spc);
  b[0x15] = 0xF8;
  put_le16(b, NTFS_BS_SECTS_PER_TRACK, pi->pDisk->usSectsPerTrack);
  put_le16(b, NTFS_BS_HEADS, pi->pDisk->usHeads);
  put_le32(b, NTFS_BS_HIDDEN, IsLogical(pi) ? pi->pDisk->usSectsPerTrack : pi->ulStart);
  b[0x24] = 0x80;
  b[0x26] = 0x80;
  // The partition's last sector holds a copy of the boot sector and is not part of the volume.
  // CreateMFT counts its clusters from the same n - 1.
  put_le64(b, NTFS_BS_TOTAL_SECTS, n - 1);
  // Both places must be multiples of spc or the division would point before them; ntfsFormat keeps
  // to cluster boundaries.
  put_le64(b, NTFS_BS_MFT_LCN, mftSect / spc);
  put_le64(b, NTFS_BS_MIRR_LCN, mirrSect / spc);
  // A record is two clusters when a cluster is one sector, otherwise one. This must agree with
  // frsSize in ntfsFormat: 1024 bytes for 1 sector, 4096 for 8.
  b[NTFS_BS_CLUST_PER_FRS] = spc == 1 ? 2 : 1;
  put_le32(b, 0x44, 8 / spc);
  const uint64_t g = GimmeUniqueID();
  put_le64(b, NTFS_BS_SERIAL, g * g);
  std::memcpy(b + 0x54, NTFSBootCode.data(), NTFSBootCode.size());
  // The copies at the end and in the middle go first. If either fails, sector 0 is left as it was.
  int rc = ksLogWrite(handle, n - 1, b, 1);
  if (rc == 0) rc = ksLogWrite(handle, n / 2, b, 1);
  if (rc == 0) rc = ksLogWrite(handle, 0, b, 1);
  if (rc == 0) pi->ulSerial = static_cast<uint32_t>(g * g);
  return rc;
}

int CreateMFT(partition_info_tag* pi, uint32_t spc, const uint16_t* label, BAD_SECT_LIST* bad, uint64_t mirrSect) {
  if (!pi || spc == 0) return KSERR_BAD_ARGUMENT;
  PROGRESS progress(UIBRIDGE_CANCEL_ALLOWED);
  progress.SetText(kTextCreating);
  NTFS_VOLUME* vol = new NTFS_VOLUME(pi);
  if (!vol) return KSERR_NO_MEMORY;
  // Only whole clusters count: 100001 sectors with 8 per cluster give 100000 / 8 = 12500.
  int rc = vol->Init((pi->ulSize - 1) / spc, 1, 0);
  if (rc == 0 && progress.Update(5, 0)) rc = KSERR_CANCELLED;
  if (rc == 0) rc = CreateMFTOn(vol, label, bad, mirrSect, progress);
  // UnInit runs after a failure or a cancel too, but its result is returned only when nothing
  // failed earlier.
  const int rc2 = vol->UnInit();
  delete vol;
  if (rc == 0) rc = rc2;
  if (rc == 0) progress.Done();
  return rc;
}

// Appends the entries behind the header ih, using its bytes-used field as the write position. The
// caller must have set that field to the first entry's offset and must provide room for all
// entries and the end entry, since nothing here checks the space.
int FillInRootDirectory(NTFS_FRS* root, uint8_t* ih) {
  NTFS_VOLUME* vol = root->vol;
  const uint16_t rootSeq = get_le16(root->buf.data(), FRS_SEQUENCE);
  for (uint32_t n : kRootOrder) {
    NTFS_FRS* f = nullptr;
    // The caller has the root open already, so it is opened as a duplicate of that. It is also not
    // written in the loop; CreateMFTOn writes it after WriteIndex returns.
    int rc = n == NTFS_ROOT_FRS ? vol->OpenFrsDup(root, &f) : vol->OpenFrs(n, NTFS_FRS_STRICT, &f);
    if (rc) return rc;
    uint8_t *hdr = nullptr, *value = nullptr;
    uint32_t len = 0;
    rc = FileNameOf(f, &hdr, &value, &len);
    if (rc == 0) {
      hdr[ATTR_INDEXED] = 1;
      const uint32_t key = FN_NAME + 2u * value[FN_NAME_LEN];
      // The key is padded to 8 bytes behind a 16-byte entry header. A 4-character name makes a key
      // of 66 + 8 = 74 bytes, padded to 80, and an entry of 96.
      const uint32_t entryLen = ntfsRound8(key) + 16;
      uint8_t* e = ih + get_le32(ih, IH_BYTES_USED);
      std::memset(e, 0, entryLen);
      put_le32(e, IE_REF, n);
      put_le16(e, IE_REF + 6, n == NTFS_ROOT_FRS ? rootSeq : get_le16(f->buf.data(), FRS_SEQUENCE));
      put_le16(e, IE_LENGTH, static_cast<uint16_t>(entryLen));
      put_le16(e, IE_KEY_LENGTH, static_cast<uint16_t>(key));
      std::memcpy(e + IE_KEY, value, key);
      put_le32(ih, IH_BYTES_USED, get_le32(ih, IH_BYTES_USED) + entryLen);
      // The link count equals the number of index entries that name the record, so each entry adds
      // one.
      put_le16(f->buf.data(), FRS_LINKS, static_cast<uint16_t>(get_le16(f->buf.data(), FRS_LINKS) + 1));
      if (n != NTFS_ROOT_FRS) rc = f->Write();
    }
    const int rc2 = vol->CloseFrs(&f);
    if (rc) return rc;
    if (rc2) return rc2;
  }
  uint8_t* end = ih + get_le32(ih, IH_BYTES_USED);
  // The index ends with an entry that has no key and carries IE_LAST. It counts in the bytes used
  // like the others.
  std::memset(end, 0, IE_MIN_LENGTH);
  put_le16(end, IE_LENGTH, IE_MIN_LENGTH);
  put_le16(end, IE_FLAGS, IE_LAST);
  put_le32(ih, IH_BYTES_USED, get_le32(ih, IH_BYTES_USED) + IE_MIN_LENGTH);
  return 0;
}

// Records of 4096 bytes or more hold the whole index themselves. Smaller ones get a root with a
// single end entry that points to one index block, where the entries go.
int WriteIndex(NTFS_FRS* root) {
  NTFS_VOLUME* vol = root->vol;
  // A block is 4096 bytes or one cluster, whichever is larger: 4 clusters at 2 sectors each, 1
  // cluster at 8.
  const uint32_t perBuffer = std::max<uint32_t>(1, 8 / vol->sectsPerClust);
  const uint32_t bufferSize = perBuffer * vol->clusterSize;
  auto rootHeader = [&](uint8_t* v) {
    put_le32(v, 0, NTFS_FILE_NAME);
    put_le32(v, 4, 1);
    put_le32(v, IR_BLOCK_SIZE, bufferSize);
    v[IR_CLUST_PER_BLOCK] = static_cast<uint8_t>(perBuffer);
    put_le32(v, IR_HEADER + IH_FIRST_ENTRY, 16);
  };
  if (vol->frsSize >= 4096) {
    // Everything in the record.
    std::vector<uint8_t> v(kRootIndexBuffer, 0);
    rootHeader(v.data());
    put_le32(v.data(), IR_HEADER + IH_BYTES_USED, 16);
    int rc = FillInRootDirectory(root, v.data() + IR_HEADER);
    if (rc) return rc;
    const uint32_t used = get_le32(v.data(), IR_HEADER + IH_BYTES_USED);
    put_le32(v.data(), IR_HEADER + IH_BYTES_ALLOC, used);
    // The lengths in the index header count from that header, so the 16 bytes in front of it are
    // added for the attribute's size.
    return root->AddResidentAttr(NTFS_INDEX_ROOT, 4, kI30, used + 16, v.data(), nullptr);
  }
  // 56 bytes are 16 of root header, 16 of index header and the 24-byte end entry. The last two
  // make the 40 used.
  uint8_t v[56] = {};
  rootHeader(v);
  put_le32(v, IR_HEADER + IH_BYTES_USED, 40);
  put_le32(v, IR_HEADER + IH_BYTES_ALLOC, 40);
  v[IR_HEADER + 0x0C] = 1;
  static const uint8_t kEndRef[8] = {0x02, 0, 0, 0, 0, 0, 0x01, 0};
  std::memcpy(v + 32, kEndRef, 8);
  put_le16(v, 32 + IE_LENGTH, 24);
  put_le16(v, 32 + IE_KEY_LENGTH, 0);
  put_le16(v, 32 + IE_FLAGS, IE_HAS_CHILD | IE_LAST);
  // The entry's last 8 bytes, at 32 + 24 - 8 = 48, hold the child block's VCN: the block at 0.
  put_le64(v, 48, 0);
  int rc = root->AddResidentAttr(NTFS_INDEX_ROOT, 4, kI30, sizeof v, v, nullptr);
  NTFS_ATTRIBUTE* ia = nullptr;
  if (rc == 0) rc = NewNonresident(root, NTFS_INDEX_ALLOCATION, 4, kI30, &ia);
  if (rc == 0) rc = ia->AddClusts(perBuffer);
  if (rc == 0) rc = ia->SetAttributeSize(bufferSize, bufferSize, bufferSize, 1, 0);
  std::vector<uint8_t> block;
  if (rc == 0) {
    try {
      block.assign(bufferSize, 0);
    } catch (const std::bad_alloc&) {
      rc = KSERR_NO_MEMORY;
    }
  }
  if (rc == 0) {
    uint8_t* b = block.data();
    std::memcpy(b, "INDX", 4);
    // The update sequence array holds the check value and one saved word per sector: 9 words for
    // 4096 bytes.
    const uint32_t count = bufferSize / 512 + 1;
    put_le16(b, IB_USA_OFS, IB_USA_AT);
    put_le16(b, IB_USA_COUNT, static_cast<uint16_t>(count));
    // Entries begin behind the room left for that array. 9 words give 2 * 24 + 16 = 64, counted
    // from the index header.
    const uint32_t first = 2 * ntfsRound8(2 * count) + 16;
    put_le32(b, IB_HEADER + IH_FIRST_ENTRY, first);
    put_le32(b, IB_HEADER + IH_BYTES_USED, first);
    put_le32(b, IB_HEADER + IH_BYTES_ALLOC, bufferSize - IB_HEADER);
    rc = FillInRootDirectory(root, b + IB_HEADER);
    if (rc == 0) rc = ia->WriteIab(bufferSize, ia->IabPos(0), b);
  }
  if (ia) {
    const int rc2 = root->CloseAttribute(&ia);
    if (rc == 0) rc = rc2;
  }
  if (rc == 0) {
    // Bit 0 marks the single index block as in use. It is added only after the block has been
    // written.
    const uint8_t bits[8] = {1};
    rc = root->AddResidentAttr(NTFS_BITMAP, 4, kI30, sizeof bits, bits, nullptr);
  }
  return rc;
}

int ntfsFormat(partition_info_tag* pi, const uint16_t* label, int fullTest) {
  dprintf("\nntfsFormat ...");
  if (!pi || !pi->pDisk) return KSERR_BAD_ARGUMENT;
  const uint32_t n = pi->ulSize;
  if (n < NTFS_MIN_FORMAT_SECTS) return KSERR_HPFS_TOO_SMALL;
  uint32_t handle = 0;
  int rc = ksLogOpen(pi, &handle);
  if (rc) return rc;
  const uint32_t spc = ntfsDefaultSPC(n);
  const uint32_t frsSize = spc == 1 ? 1024 : 512 * spc;
  PROGRESS progress(UIBRIDGE_CANCEL_ALLOWED);
  if (progress.Update(5, 0)) rc = KSERR_CANCELLED;
  const uint64_t j = RoundUp(32, spc);
  // The mirror starts at the first cluster boundary after the middle sector, so it cannot cover
  // the boot sector copy there. 100000 sectors with 8 per cluster give 50008.
  const uint64_t k = RoundUp(n / 2 + 1, spc);
  BAD_SECT_LIST bad;
  uint32_t testEnd = 15;
  auto test = [&](uint32_t first, uint32_t count, uint32_t from, uint32_t to) {
    PROGRESS phase(UIBRIDGE_CANCEL_ALLOWED);
    phase.SetRange(from, to);
    return bad.TestSects(handle, first, count, KSTXT_CHECKING_BAD_SECTORS, BAD_SECT_NO_LIMIT);
  };
  if (rc == 0 && fullTest) {
    rc = test(0, n, 5, 50);
    testEnd = 50;
  } else if (rc == 0) {
    // The quick test reads only the two windows where the MFT and its mirror may go, and
    // PlaceOnGood keeps its search inside them.
    rc = test(static_cast<uint32_t>(j), kTestSects, 5, 10);
    if (rc == 0) rc = test(static_cast<uint32_t>(k), std::min<uint64_t>(kTestSects, n - k), 10, 15);
  }
  // The MFT's sixteen records and the mirror's four must lie on good sectors
  // whole, not only their first cluster.
  uint64_t mftSect = j, mirrSect = k;
  // The MFT must end before the mirror's area and the mirror before the last sector, which holds a
  // boot sector copy. With 4096-byte records the extents are 128 and 32 sectors. Without bad
  // sectors both keep their first places.
  if (rc == 0 && bad.GetCount()) rc = PlaceOnGood(bad, j, 16 * frsSize / 512, spc, k, &mftSect);
  if (rc == 0 && bad.GetCount()) rc = PlaceOnGood(bad, k, 4 * frsSize / 512, spc, n - 1, &mirrSect);
  if (rc == 0) rc = WriteNTFSBootSectors(pi, handle, mftSect, mirrSect, spc);
  if (rc == 0 && progress.Update(testEnd + 10, 0)) rc = KSERR_CANCELLED;
  if (rc == 0) {
    PROGRESS phase(UIBRIDGE_CANCEL_ALLOWED);
    phase.SetRange(testEnd + 10, 95);
    rc = CreateMFT(pi, spc, label, &bad, mirrSect);
  }
  if (rc == 0 && progress.Update(100, 0)) rc = KSERR_CANCELLED;
  // The handle is closed after errors and cancels as well, and an earlier error takes precedence
  // over the close's.
  const int rc2 = ksLogClose(handle);
  if (rc == 0) rc = rc2;
  dprintf("\nntfsFormat complete (ksRet == %lu)", static_cast<unsigned long>(static_cast<uint32_t>(rc)));
  return rc;
}
