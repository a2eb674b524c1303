/*
 * Works on the one 4096-byte page of an old-format swap area through a copy held in memory as a
 * bit map. Init loads that page or builds a fresh one, the operations change bits in it, and
 * UnInit writes it back if the write-back flag is set, then frees it. The disk page therefore
 * changes at release, and an operation that fails before the flag is set leaves it alone.
 * ulPageCount says how many of the bits belong to the partition, and resizing and moving adjust it
 * together with the map. A move calls BeginMove and later EndMove on a volume that stays
 * initialised between them.
 */
#include "engine/fs/swap/lswap.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/core/disks/kslib.h"
#include "engine/core/disks/kspart.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kserror.h"
#include "engine/core/kernel/le.h"
#include "engine/core/kernel/progress.h"

namespace {

constexpr char kSignature[] = "SWAP-SPACE";
constexpr uint32_t kSignatureLen = LSWAP_PAGE_BYTES - LSWAP_SIGNATURE_OFS;
// 4096 - 4086 leaves 10 bytes, the text without its terminating zero, so the copy and the compare
// fill the page exactly to its end.
static_assert(sizeof kSignature - 1 == kSignatureLen);
// The page as map words.
constexpr uint32_t kPageWords = LSWAP_PAGE_BYTES / 4;

// The %lu formats take an unsigned long, which is wider than uint32_t on some platforms.
unsigned long UL(uint32_t v) { return static_cast<unsigned long>(v); }

// Tests `count` sectors from `first` on `handle` into a fresh list; 9 when no
// list can be made.
int TestInto(std::unique_ptr<BAD_SECT_LIST>& list, uint32_t handle, uint32_t first, uint32_t count) {
  // Callers that pass a non-zero `first` read the listed sectors as relative to the partition's
  // start, not to `first`.
  list.reset(new BAD_SECT_LIST);
  if (!list) return KSERR_NO_MEMORY_TO_COMPLETE;
  return list->TestSects(handle, first, count, KSTXT_CHECKING_BAD_SECTORS, BAD_SECT_NO_LIMIT);
}

}  // namespace

uint32_t lswapSizeInPages(uint32_t sects) {
  // A trailing part of a page is dropped: 100 sectors give 12 pages, and the last 4 sectors belong
  // to none.
  return sects > LSWAP_MAX_SECTS ? LSWAP_MAX_PAGES : sects / LSWAP_SECTS_PER_PAGE;
}

// ---------------------------------------------------------------------------
// LSWAP_VOLUME

LSWAP_VOLUME::~LSWAP_VOLUME() { UnInit(); }

int LSWAP_VOLUME::NewMap() {
  map_ = new STATE_MAP;
  if (!map_) return KSERR_NO_MEMORY;
  // The page is copied in and out by indexing pulBits up to kPageWords (1024), so a map with fewer
  // words is refused here.
  if (map_->Init(LSWAP_MAP_BITS) != 0 || map_->ulWords < kPageWords) {
    Release();
    return KSERR_NO_MEMORY;
  }
  return 0;
}

// Flags and pointer are cleared together, so a later UnInit finds nothing to write. That lets the
// destructor follow an explicit UnInit or a failed Init.
void LSWAP_VOLUME::Release() {
  delete map_;
  map_ = nullptr;
  ulFlags = 0;
  ulPageCount = 0;
}

bool LSWAP_VOLUME::Signed() const {
  if (!map_) return false;
  uint8_t tail[kSignatureLen];
  for (uint32_t i = 0; i < kSignatureLen; ++i) {
    // The words hold the page in little-endian order whatever the host. Byte 4086 is in word 1021
    // at offset 2, so it comes out with a shift of 16.
    const uint32_t byte = LSWAP_SIGNATURE_OFS + i;
    tail[i] = static_cast<uint8_t>(map_->pulBits[byte / 4] >> (8 * (byte % 4)));
  }
  return std::memcmp(tail, kSignature, kSignatureLen) == 0;
}

void LSWAP_VOLUME::SetPages(uint32_t first, uint32_t count, bool usable) {
  if (!map_ || first >= LSWAP_MAX_PAGES) return;
  // The check above keeps this subtraction from wrapping. A call with first 32680 and count 100 is
  // cut to 8 pages.
  count = std::min(count, LSWAP_MAX_PAGES - first);  // the signature follows the map
  if (usable)
    map_->SetRange(first, count);
  else
    map_->ClearRange(first, count);
}

int LSWAP_VOLUME::Init() { return Init(false); }

int LSWAP_VOLUME::Init(bool fresh) {
  // An earlier page still marked for write-back is written here, before the new one replaces it.
  if (ulFlags & LSWAP_INITIALISED) UnInit();
  int rc = VOLUME_BASE::Init();
  if (rc != 0) return rc;
  if (!partition) return KSERR_VOLUME_IN_USE;
  rc = NewMap();
  if (rc != 0) return rc;
  ulPageCount = lswapSizeInPages(partition->ulSize);

  std::vector<uint8_t> page(LSWAP_PAGE_BYTES, 0);
  if (fresh) {
    // Page 0 stays clear because it holds the map itself. The test keeps a count of 0 from
    // wrapping in the subtraction.
    if (ulPageCount > 1) map_->SetRange(1, ulPageCount - 1);
    for (uint32_t w = 0; w < kPageWords; ++w) put_le32(page.data(), size_t{w} * 4, map_->pulBits[w]);
    // The signature is laid over the copied map words, and the loop at the end loads the whole
    // buffer back, so the map in memory is signed too.
    std::memcpy(page.data() + LSWAP_SIGNATURE_OFS, kSignature, kSignatureLen);
  } else {
    rc = ksLogRead(handle, 0, page.data(), LSWAP_SECTS_PER_PAGE);
    if (rc != 0) {
      dprintf("LSWAP_VOLUME::Init: the page does not read (%lu)\n", UL(static_cast<uint32_t>(rc)));
      Release();
      return rc;
    }
    // mkswap's version-1 area keeps a header in this page, not a map: it is
    // refused, not taken for a damaged map.
    if (std::memcmp(page.data() + LSWAP_PAGE_BYTES - 10, "SWAPSPACE2", 10) == 0) {
      dprintf("LSWAP_VOLUME::Init: Linux swap version 1 is not supported\n");
      Release();
      return KSERR_FAT_VERSION;
    }
  }
  for (uint32_t w = 0; w < kPageWords; ++w) map_->pulBits[w] = get_le32(page.data(), size_t{w} * 4);
  // Set last, so that a return on any error above leaves the volume uninitialised and UnInit
  // writes nothing.
  ulFlags = LSWAP_INITIALISED | (fresh ? LSWAP_WRITE_BACK : 0);
  return 0;
}

int LSWAP_VOLUME::UnInit() {
  int rc = 0;
  if ((ulFlags & LSWAP_INITIALISED) && (ulFlags & LSWAP_WRITE_BACK) && map_) {
    std::vector<uint8_t> page(LSWAP_PAGE_BYTES);
    for (uint32_t w = 0; w < kPageWords; ++w) put_le32(page.data(), size_t{w} * 4, map_->pulBits[w]);
    rc = ksLogWrite(handle, 0, page.data(), LSWAP_SECTS_PER_PAGE);
    if (rc != 0) dprintf("LSWAP_VOLUME::UnInit: the page does not write (%lu)\n", UL(static_cast<uint32_t>(rc)));
  }
  // The map is freed even when the write failed, so the write cannot be tried again from this
  // object; the caller has only the return code.
  Release();
  return rc;
}

int LSWAP_VOLUME::AddBadSectors(BAD_SECT_LIST* list) {
  if (!(ulFlags & LSWAP_INITIALISED)) return KSERR_NOT_INITIALISED;
  if (!list) return 0;
  for (uint32_t i = 0; i < list->GetCount(); ++i) {
    const uint32_t sect = list->GetSect(i);
    // Past the map the sectors are not swap anyway.
    if (sect < LSWAP_MAX_SECTS) map_->Clear(sect / LSWAP_SECTS_PER_PAGE);
  }
  return 0;
}

int LSWAP_VOLUME::ClearBadSectors() {
  if (!(ulFlags & LSWAP_INITIALISED)) return KSERR_NOT_INITIALISED;
  // Bits from the page count on are not touched, so pages outside the partition do not become
  // usable here.
  if (ulPageCount > 1) map_->SetRange(1, ulPageCount - 1);
  return 0;
}

int LSWAP_VOLUME::GenerateBitmap(STATE_MAP** map, uint32_t* sectsPerUnit, uint32_t* units, uint32_t,
                                 uint32_t* unitsOpt) {
  if (!map || !sectsPerUnit || !units) return KSERR_BAD_ARGUMENT;
  if (!(ulFlags & LSWAP_INITIALISED)) return KSERR_NOT_INITIALISED;
  DeleteBitmap();
  STATE_MAP* m = new STATE_MAP;
  if (!m) return KSERR_NO_MEMORY;
  if (m->Init(ulPageCount) != 0) {
    delete m;
    return KSERR_NO_MEMORY;
  }
  // Only the signature page holds anything.
  m->Set(0);
  // The member and the caller get the same map object, not two copies.
  bitmap = m;
  *map = m;
  *sectsPerUnit = LSWAP_SECTS_PER_PAGE;
  *units = ulPageCount;
  if (unitsOpt) *unitsOpt = 1;
  return 0;
}

int LSWAP_VOLUME::BeginMove(STATE_MAP** map, BAD_SECT_LIST* bad, partition_info_tag* target,
                            uint32_t* sectsPerUnit, uint32_t* units) {
  if (!(ulFlags & LSWAP_INITIALISED) || !partition) return KSERR_NOT_INITIALISED;
  // While the data moves, a record may span the old and the new place; the
  // swap area is the size saved before the move, and its page count must not
  // grow with the span, or the page written at the end would offer sectors
  // past the partition.
  uint32_t size = partition->ulSize;
  if (partition->ulSavedSize != 0 && partition->ulSavedSize < size) size = partition->ulSavedSize;
  // With ulSize 4000 and ulSavedSize 1600 the count drops from 500 to 200. This comes before
  // GenerateBitmap, which sizes its map by the count.
  ulPageCount = std::min(ulPageCount, lswapSizeInPages(size));
  int rc = GenerateBitmap(map, sectsPerUnit, units, VOLUME_BITMAP_FOR_MOVE, nullptr);
  // Without a target on the same disk there can be no overlap, and the bitmap alone is the result.
  if (rc != 0 || !target || target->pDisk != partition->pDisk) return rc;

  // Where the new place overlaps the old one, the old place's bad pages are
  // known: their sectors are tested so that they count as bad at the new place.
  const uint64_t S = partition->ulStart, T = target->ulStart, Z = std::min(target->ulSize, size);
  const uint64_t oldSize = partition->ulSize;
  uint64_t first = 0, end = 0;  // sectors of the old place, relative
  if (T >= S && T < S + Z) {
    // The new place starts inside the old one. With S 1000, T 1080 and Z 800 the overlap is old
    // sectors 80 to 799, pages 10 to 99. If page 40 is clear, that whole range is tested.
    const uint64_t from = (T - S) / LSWAP_SECTS_PER_PAGE;
    const uint32_t q = from < LSWAP_MAP_BITS ? map_->GetNextClear(static_cast<uint32_t>(from)) : STATE_MAP_NONE;
    if (q != STATE_MAP_NONE && q < Z / LSWAP_SECTS_PER_PAGE) {
      first = T - S;
      end = Z;
    }
  } else if (T + Z >= S && T + Z < S + Z) {
    // The new place ends inside the old one. With S 1000, T 600 and Z 800 the overlap is old
    // sectors 0 to 399, so the limit is page 50. The search starts at page 1, since page 0 is
    // clear in every sound map without being bad.
    const uint64_t limit = (T + Z - S) / LSWAP_SECTS_PER_PAGE;
    const uint32_t q = map_->GetNextClear(1);
    if (q != STATE_MAP_NONE && q < limit) end = T + Z - S;
  }
  // The test reads the old place only.
  end = std::min(end, oldSize);
  // Both stay 0 when the places do not overlap or the overlap has no clear page, so the slow
  // surface test is skipped.
  if (end <= first) return 0;

  std::unique_ptr<BAD_SECT_LIST> found;
  rc = TestInto(found, handle, static_cast<uint32_t>(first), static_cast<uint32_t>(end - first));
  if (rc == KSERR_NO_MEMORY_TO_COMPLETE) return KSERR_NO_MEMORY;
  if (rc != 0) return rc;
  if (!bad) return 0;
  for (uint32_t i = 0; i < found->GetCount(); ++i) {
    // Stored as absolute sectors because EndMove subtracts the start of the new place. Old sector
    // 320 at S 1000 becomes 1320, and with a new start of 1080 that is sector 240, page 30.
    rc = bad->AddSectToList(static_cast<uint32_t>(S + found->GetSect(i)));
    if (rc != 0) return rc;
  }
  return 0;
}

int LSWAP_VOLUME::EndMove(BAD_SECT_LIST* bad) {
  if (!(ulFlags & LSWAP_INITIALISED)) return KSERR_NOT_INITIALISED;
  // The old place's marks must go first: cleared after AddBadSectors, the new place's bad pages
  // would be offered as usable.
  ClearBadSectors();
  if (bad && partition) {
    BAD_SECT_LIST rel;
    for (uint32_t i = 0; i < bad->GetCount(); ++i) {
      const uint32_t sect = bad->GetSect(i);
      if (sect < partition->ulStart) continue;  // not in this partition
      const int rc = rel.AddSectToList(sect - partition->ulStart);
      if (rc != 0) return rc;
    }
    AddBadSectors(&rel);
  }
  // Reached only once the bad list is taken over in full, so a failure above does not set the
  // mark.
  ulFlags |= LSWAP_WRITE_BACK;
  return 0;
}

// ---------------------------------------------------------------------------
// Entry functions

int lswapInfo(LSWAP_VOLUME* vol, lswap_info_tag* info) {
  if (!vol || !info || !vol->partition || !vol->partition->pDisk) return KSERR_BAD_ARGUMENT;
  if (!(vol->ulFlags & LSWAP_INITIALISED)) return KSERR_NOT_INITIALISED;
  const partition_info_tag* pi = vol->partition;
  const disk_info_tag* disk = pi->pDisk;
  *info = lswap_info_tag{};
  info->ulStart = pi->ulStart;
  info->ulEnd = pi->ulStart + pi->ulSize - 1;
  int rc = ksLog2Chs(info->ulStart, disk, &info->usStartCyl, &info->usStartHead, &info->usStartSect);
  if (rc != 0) return rc;
  rc = ksLog2Chs(info->ulEnd, disk, &info->usEndCyl, &info->usEndHead, &info->usEndSect);
  if (rc != 0) return rc;
  info->ulSize = pi->ulSize;
  info->usCylinders = disk->usCylinders;
  info->usHeads = disk->usHeads;
  info->usSectsPerTrack = disk->usSectsPerTrack;
  info->ulSectsPerPage = LSWAP_SECTS_PER_PAGE;
  uint32_t unusable = 0;
  // Page 0 is left out here because the reserved sum below adds it separately. In 800 sectors, 2
  // unusable pages give 16 bad, 24 reserved and 776 usable sectors.
  for (uint32_t p = 1; p < vol->ulPageCount; ++p)
    if (!vol->PageUsable(p)) ++unusable;
  info->ulBadSects = unusable * LSWAP_SECTS_PER_PAGE;
  const uint64_t reserved = uint64_t{LSWAP_SECTS_PER_PAGE} + info->ulBadSects;
  info->ulUsableSects = pi->ulSize > reserved ? static_cast<uint32_t>(pi->ulSize - reserved) : 0;
  return 0;
}

int lswapCheck(partition_info_tag* pi, lswap_info_tag* info) {
  dprintf("\nlswapCheck ...");
  if (!pi) return KSERR_BAD_ARGUMENT;
  PROGRESS progress(UIBRIDGE_CANCEL_ALLOWED);
  progress.Update(30, 0);
  LSWAP_VOLUME vol(pi);
  int rc = vol.Init();
  if (rc != 0) return rc;
  if (vol.PageUsable(0) || !vol.Signed()) {
    dprintf("lswapCheck: the signature page is not a swap page\n");
    return KSERR_FAT_BOOT_SECT;
  }
  progress.Update(70, 0);
  // The scan stops at LSWAP_MAX_PAGES because the bits after it are the signature, some of which
  // are set.
  for (uint32_t p = vol.ulPageCount; p < LSWAP_MAX_PAGES; ++p) {
    if (vol.PageUsable(p)) {
      dprintf("lswapCheck: page %lu lies past the %lu pages and is marked usable\n", UL(p), UL(vol.ulPageCount));
      return KSERR_FAT_BOOT_SECT;
    }
  }
  if (info) {
    rc = lswapInfo(&vol, info);
    if (rc != 0) return rc;
  }
  progress.Update(100, 0);
  return 0;
}

int lswapEstimateFilesAndFreeSects(partition_info_tag* pi, uint32_t* freeSects) {
  if (!pi || !freeSects) return KSERR_BAD_ARGUMENT;
  // The page is looked at, so that an area of another version is told apart.
  LSWAP_VOLUME vol(pi);
  const int rc = vol.Init();
  if (rc != 0) return rc;
  // The free count comes from the size alone; pages marked unusable are not taken off.
  pi->ulFiles = 0;
  *freeSects = pi->ulSize > LSWAP_SECTS_PER_PAGE ? pi->ulSize - LSWAP_SECTS_PER_PAGE : 0;
  return 0;
}

int lswapFormat(partition_info_tag* pi, const char*, uint32_t testFlag) {
  dprintf("\nlswapFormat ...");
  if (!pi) return KSERR_BAD_ARGUMENT;
  if (pi->ulSize < LSWAP_MIN_SECTS) return KSERR_HPFS_TOO_SMALL;
  PROGRESS progress(UIBRIDGE_CANCEL_ALLOWED);
  LSWAP_VOLUME vol(pi);
  int rc = vol.Init(true);
  if (rc != 0) return rc;
  progress.Update(10, 0);
  progress.SetRange(10, 90);

  std::unique_ptr<BAD_SECT_LIST> bad;
  rc = TestInto(bad, vol.handle, 0, testFlag ? pi->ulSize : LSWAP_SECTS_PER_PAGE);
  if (rc != 0) {
    // Init(true) has already set the write-back mark, so without this the destructor would write
    // the new page after a failed test.
    vol.Discard();
    return rc;
  }
  vol.AddBadSectors(bad.get());
  // Called here rather than left to the destructor, which would lose the result of the write.
  rc = vol.UnInit();
  if (rc != 0) return rc;
  progress.SetRange(0, 100);
  progress.Update(100, 0);
  return 0;
}

int lswapResize(partition_info_tag* pi, uint32_t newSize, uint32_t options) {
  dprintf("\nlswapResize ...");
  if (!pi) return KSERR_BAD_ARGUMENT;
  if (newSize < LSWAP_MIN_SECTS) return KSERR_HPFS_TOO_SMALL;
  // A grow past what the page can map (to its cylinder) gains nothing the
  // swap area could use: refused, as a grow that ends below the present size.
  if (newSize > pi->ulSize &&
      newSize > std::max(pi->ulSize, ksRoundSize(pi->ulToNextCyl, pi->ulCylSects, LSWAP_MAX_SECTS, KS_ROUND_UP)))
    return KSERR_RESIZE_TOO_LARGE;
  pi->ulSavedSize = newSize;
  PROGRESS progress(UIBRIDGE_CANCEL_ALLOWED);
  LSWAP_VOLUME vol(pi);
  int rc = vol.Init();
  if (rc != 0) return rc;
  progress.SetRange(10, 90);
  progress.Update(10, 0);

  // Taken before the partition is resized, so the range to test does not depend on what that call
  // does to the record.
  const uint32_t oldSize = pi->ulSize;
  const uint32_t oldCount = vol.ulPageCount;
  const uint32_t pages = lswapSizeInPages(newSize);
  // Equal counts take the other branch, even for a grow: 800 to 804 sectors is 100 pages both
  // times, so no bits need adding.
  if (pages > oldCount) {
    // When growing, the partition goes first, so the page on disk does not offer sectors the
    // partition has yet to receive.
    rc = ksResizePartition(pi, newSize);
    if (rc != 0) return rc;
    vol.ulPageCount = pages;
    // The added pages are made usable before the test results are applied; the other way round
    // would wipe out the bad marks. Going from 100 to 150 pages sets bits 100 to 149.
    vol.SetPages(oldCount, pages - oldCount, true);
    if ((options & 1) && newSize > oldSize) {
      std::unique_ptr<BAD_SECT_LIST> bad;
      rc = TestInto(bad, vol.handle, oldSize, newSize - oldSize);
      if (rc != 0) return rc;
      vol.AddBadSectors(bad.get());
    }
    vol.ulFlags |= LSWAP_WRITE_BACK;
    rc = vol.UnInit();
  } else {
    vol.ulPageCount = pages;
    if (oldCount > pages) vol.SetPages(pages, oldCount - pages, false);
    // The page goes first: once the partition is smaller, a page that still
    // offered the cut-off pages would hand out sectors that are not its own.
    vol.ulFlags |= LSWAP_WRITE_BACK;
    rc = vol.UnInit();
    // If the page could not be written, the partition keeps its size.
    if (rc != 0) return rc;
    rc = ksResizePartition(pi, newSize);
  }
  if (rc != 0) return rc;
  progress.SetRange(0, 100);
  progress.Update(100, 0);
  return 0;
}
