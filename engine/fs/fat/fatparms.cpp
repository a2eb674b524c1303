// The conversion's FAT parameter record.
#include "engine/fs/fat/fatparms.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/le.h"
#include "engine/core/kernel/progress.h"
#include "engine/core/kernel/secbuf.h"
#include "engine/fs/fat/fatgeom.h"
#include "engine/fs/fat/fatvol.h"

namespace {

// ksInitFatParms refuses any other sector size, so the FAT read below can size its buffer with
// this constant.
constexpr uint32_t kSectBytes = 512;
constexpr uint32_t kMaxClustBytes = 32768;
constexpr uint32_t KSTXT_MOVING_DATA = 646;

bool PowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

uint32_t sFATVARS::BytesPerSect() const { return get_le16(boot, 11); }
uint32_t sFATVARS::Reserved() const { return get_le16(boot, 14); }
uint32_t sFATVARS::RootEntries() const { return get_le16(boot, 17); }
uint32_t sFATVARS::SectsPerFat() const { return get_le16(boot, 22); }
uint32_t sFATVARS::TotalSects() const { return get_le32(boot, 32); }

int ksInitFatParms(partition_info_tag* pi, sFATVARS* fv) {
  if (!pi || !fv) return KSERR_BAD_ARGUMENT;
  // The whole record is reset, including the eaBitmap pointer it does not own, so a caller sets
  // that again afterwards. Whatever happens next, no old FAT is left in the record.
  ksReleaseFatVars(fv);
  *fv = sFATVARS{};
  SectorBuf buf;
  if (!buf) return KSERR_NO_MEMORY;
  uint32_t h = 0;
  int rc = ksLogOpen(pi, &h);
  if (rc != 0) return rc;
  rc = ksLogRead(h, 0, buf.get(), 1);
  ksLogClose(h);
  if (rc != 0) return rc;
  std::memcpy(fv->boot, buf.get(), sizeof fv->boot);

  const uint32_t total16 = get_le16(fv->boot, 19);
  const uint32_t total32 = get_le32(fv->boot, 32);
  if (pi->ulSize < (pi->ulSize < 65536 ? total16 : total32)) return KSERR_FAT_TOO_BIG;
  // TotalSects() reads only the 32-bit field, so the 16-bit count is moved there. This changes the
  // copy in memory, not the disk.
  if (total32 == 0) put_le32(fv->boot, 32, total16);

  const uint32_t spc = fv->SectsPerClust();
  const uint32_t bps = fv->BytesPerSect();
  if ((spc & 0x80) || !PowerOfTwo(spc)) dprintf("Cluster size (0x%04x) is invalid!\n", spc);
  if (!PowerOfTwo(bps)) dprintf("Sector size (0x%04x) is invalid!\n", bps);
  const uint32_t clustBytes = spc * bps;
  // 64 sectors of 512 bytes make 32768 and pass; 128 make 65536 and stop here.
  if (clustBytes > kMaxClustBytes) return KSERR_FAT_CLUSTER_TOO_BIG;
  // The disk library reads 512-byte sectors: other sizes do not hold together here.
  if (bps != kSectBytes || spc == 0) return KSERR_FAT_BAD_GEOMETRY;

  // For 8 sectors per cluster the mask is 7 and the loop stops at shift 3, because 1 << 4 exceeds
  // 8.
  fv->clustMask = static_cast<uint8_t>(spc - 1);
  uint8_t shift = 0;
  while ((1u << (shift + 1)) <= spc) ++shift;
  fv->clustShift = shift;
  fv->bytesPerClust = clustBytes;
  const uint64_t total = fv->TotalSects();
  // The root directory follows the last FAT copy, and its size is rounded up to whole sectors: 512
  // entries of 32 bytes take 32 sectors.
  const uint64_t rootSect = uint64_t{fv->Reserved()} + uint64_t{fv->NumFats()} * fv->SectsPerFat();
  const uint64_t dataSect = rootSect + (uint64_t{fv->RootEntries()} * 32 + bps - 1) / bps;
  // Everything is checked at full width before it is narrowed.
  if (rootSect >= total || dataSect >= total || fv->NumFats() == 0 || fv->SectsPerFat() == 0)
    return KSERR_FAT_BAD_GEOMETRY;
  // Clusters are numbered from 2, so the last number is the count plus one: 1000 data sectors at 8
  // per cluster give 125 clusters, the last being 126.
  const uint64_t last = (total - dataSect) / spc + 1;
  // A number from FV_BAD up could not be told from a bad or end mark in a 16-bit entry.
  if (last <= 1 || last >= FV_BAD) return KSERR_FAT_BAD_GEOMETRY;
  const uint8_t kind = FatKindFromClusters(static_cast<uint32_t>(last - 1));
  if (kind == FAT_TYPE_FAT32) return KSERR_FAT_BAD_GEOMETRY;
  fv->fatBits = kind == FAT_TYPE_FAT12 ? 12 : 16;
  const uint64_t fatBytes = uint64_t{fv->SectsPerFat()} * bps;
  // Entries 0 to last must all fit into one FAT copy. A 512-byte FAT12 holds 341 whole entries.
  const uint64_t entries = fv->fatBits == 16 ? fatBytes / 2 : fatBytes * 2 / 3;
  if (entries < last + 1) return KSERR_FAT_BAD_GEOMETRY;
  fv->firstRootSect = static_cast<uint32_t>(rootSect);
  fv->firstDataSect = static_cast<uint32_t>(dataSect);
  fv->lastClust = static_cast<uint32_t>(last);
  return 0;
}

// `dst` must have room for `count` + 1 entries, since entry `count` is converted too.
void ksConvert12to16Bit(uint16_t* dst, const uint8_t* src, uint32_t srcBytes, uint32_t count) {
  for (uint64_t i = 0; i <= count; ++i) {
    // Two entries share three bytes. Bytes 03 40 00 give entry 0 as 0x4003 & 0xFFF = 3, and entry
    // 1, read from byte 1, as 0x0040 >> 4 = 4.
    const uint64_t at = i * 3 / 2;
    // Each entry needs both of its bytes: a table cut short stops here.
    if (at + 1 >= srcBytes) break;
    const uint32_t w = src[at] | (uint32_t{src[at + 1]} << 8);
    uint32_t v = (i & 1) ? (w >> 4) : (w & 0xFFF);
    // Bad and end marks move to the top of the 16-bit range: 0xFF7 becomes 0xFFF7, while 0xFF6
    // stays an ordinary number.
    if (v > 4086) v = v - 4096 + 65536;
    dst[i] = static_cast<uint16_t>(v);
  }
}

int InitFatVarsAndFat(partition_info_tag* pi, sFATVARS* fv) {
  int rc = ksInitFatParms(pi, fv);
  if (rc != 0) return rc;
  const uint32_t spf = fv->SectsPerFat();
  std::vector<uint8_t> raw;
  try {
    raw.resize(size_t{spf} * kSectBytes);
    // The slack entries stay zero. The bitmap's 8192 bytes give 65536 bits, enough for every
    // cluster number the geometry check lets through.
    fv->fat.assign(size_t{fv->lastClust} + 8, 0);
    fv->refBitmap.assign(8192, 0);
  } catch (const std::bad_alloc&) {
    ksReleaseFatVars(fv);
    return KSERR_NO_MEMORY;
  }
  uint32_t h = 0;
  rc = ksLogOpen(pi, &h);
  if (rc == 0) {
    rc = ksLogRead(h, fv->Reserved(), raw.data(), spf);
    ksLogClose(h);
  }
  if (rc != 0) {
    ksReleaseFatVars(fv);
    return rc;
  }
  if (fv->fatBits == 12) {
    ksConvert12to16Bit(fv->fat.data(), raw.data(), static_cast<uint32_t>(raw.size()), fv->lastClust);
  } else {
    // ksInitFatParms has checked that the FAT holds lastClust + 1 entries, so these reads stay
    // inside `raw`.
    for (uint32_t c = 0; c <= fv->lastClust; ++c) fv->fat[c] = get_le16(raw.data(), size_t{c} * 2);
  }
  return 0;
}

void ksReleaseFatVars(sFATVARS* fv) {
  if (!fv) return;
  // Swapping with an empty vector gives the memory back, which clear() need not do. The derived
  // geometry stays.
  std::vector<uint8_t>().swap(fv->refBitmap);
  std::vector<uint16_t>().swap(fv->fat);
}

int FatVacate(partition_info_tag* pi, sFATVARS* fv, uint32_t first, uint32_t last) {
  PROGRESS progress;
  progress.SetText(KSTXT_MOVING_DATA);
  // The move works on a FAT_VOLUME of its own and makes this table out of date, so it is dropped
  // first.
  ksReleaseFatVars(fv);
  int rc = 0;
  {
    std::unique_ptr<FAT_VOLUME> vol(new FAT_VOLUME(pi));
    if (!vol) return KSERR_NO_MEMORY;
    rc = vol->Init();
    if (rc == 0) rc = vol->Vacate(first, last);
  }
  // The FAT is read again even after a failed move, which may have shifted some clusters already.
  // The move's error takes precedence over one from this read.
  const int reread = InitFatVarsAndFat(pi, fv);
  if (rc == 0) rc = reread;
  if (rc == 0) progress.Done();
  return rc;
}
