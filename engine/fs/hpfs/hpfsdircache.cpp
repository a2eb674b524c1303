// The directory-block cache the check's directory walk reads through: the
// used dirblks of the directory band, read in runs of neighbours at the
// start, looked up by halving the sorted LSN list and handed out in place.
#include <algorithm>
#include <vector>

#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/ksmem.h"
#include "engine/core/kernel/le.h"
#include "engine/fs/hpfs/hpfsdisk.h"
#include "engine/fs/hpfs/hpfsvol.h"

namespace {

constexpr int64_t kKeepFree = 128000;  // bytes left to the engine's other users
constexpr uint32_t kCountedBytes = 2053;  // an image and its share of the list

struct DirblkCache {
  void* area = nullptr;  // count images of HPFS_DIRBLK_BYTES, in LSN order
  std::vector<uint32_t> lsns;
  uint32_t firstLsn = 0, lastLsn = 0;
};
DirblkCache g_cache;
uint32_t g_lastFilled = 0;  // dirblks the last filling read

uint8_t* Image(size_t i) { return static_cast<uint8_t*>(g_cache.area) + i * HPFS_DIRBLK_BYTES; }

void Drop() {
  ksFreeMemory(&g_cache.area);
  g_cache.area = nullptr;
  std::vector<uint32_t>().swap(g_cache.lsns);
  g_cache.firstLsn = g_cache.lastLsn = 0;
}

bool InArea(const uint8_t* p) {
  if (!g_cache.area || g_cache.lsns.empty()) return false;
  return p >= Image(0) && p < Image(g_cache.lsns.size());
}

}  // namespace

int HpfsDirblkCacheInit(uint32_t handle, int on) {
  Drop();
  if (!on) return 0;
  g_lastFilled = 0;
  const HPFSVARS& v = HpfsVars;
  const int64_t budget = int64_t{ksQueryCoreOpt()} - kKeepFree;
  if (budget < 0 || v.dirbandBitmap.size() < HPFS_BITMAP_BYTES) return 0;
  const uint32_t start = get_le32(v.SuperBlk, SB_DIRBAND_START);
  const uint32_t slots = std::min<uint32_t>(get_le32(v.SuperBlk, SB_DIRBAND_SECTS) / 4, HPFS_BITMAP_BYTES * 8);
  const uint32_t used = slots - CountSetBits(v.dirbandBitmap.data(), 0, slots);
  const uint64_t capacity = std::min<uint64_t>(static_cast<uint64_t>(budget), uint64_t{used} * kCountedBytes) /
                            kCountedBytes;
  if (capacity <= 1) return 0;
  if (ksGetMemory(static_cast<uint32_t>(capacity * HPFS_DIRBLK_BYTES), &g_cache.area) != 0) {
    g_cache.area = nullptr;
    return 0;  // no room: the walk reads every dirblk itself
  }
  g_cache.lsns.reserve(capacity);
  const uint8_t* bm = v.dirbandBitmap.data();
  const auto isFree = [bm](uint32_t bit) { return (bm[bit >> 3] >> (bit & 7)) & 1; };
  for (uint32_t bit = 0; bit < slots && g_cache.lsns.size() < capacity;) {
    if (isFree(bit)) {
      ++bit;
      continue;
    }
    uint32_t run = 0;
    while (bit + run < slots && !isFree(bit + run) && g_cache.lsns.size() + run < capacity) ++run;
    const uint32_t lsn = start + bit * 4;
    if (ksLogRead(handle, lsn, Image(g_cache.lsns.size()), run * HPFS_DIRBLK_SECTS) != 0) {
      Drop();
      return KSERR_HPFS_DIRBLK_CACHE;
    }
    for (uint32_t i = 0; i < run; ++i) g_cache.lsns.push_back(lsn + i * 4);
    bit += run;
  }
  if (g_cache.lsns.empty()) {
    Drop();
    return 0;
  }
  g_lastFilled = static_cast<uint32_t>(g_cache.lsns.size());
  g_cache.firstLsn = g_cache.lsns.front();
  g_cache.lastLsn = g_cache.lsns.back();
  return 0;
}

int HpfsDirblkRead(uint32_t handle, uint32_t lsn, uint8_t** out) {
  *out = nullptr;
  if (!g_cache.lsns.empty() && lsn >= g_cache.firstLsn && lsn <= g_cache.lastLsn) {
    const auto it = std::lower_bound(g_cache.lsns.begin(), g_cache.lsns.end(), lsn);
    if (it != g_cache.lsns.end() && *it == lsn) {
      *out = Image(static_cast<size_t>(it - g_cache.lsns.begin()));
      return 0;
    }
  }
  void* buf = nullptr;
  if (ksGetMemory(HPFS_DIRBLK_BYTES, &buf) != 0) return KSERR_NO_MEMORY;
  if (int rc = ksLogRead(handle, lsn, buf, HPFS_DIRBLK_SECTS)) {
    ksFreeMemory(&buf);
    return rc;
  }
  *out = static_cast<uint8_t*>(buf);
  return 0;
}

void HpfsDirblkFree(uint8_t** p) {
  if (!*p) return;
  if (!InArea(*p)) {
    void* mem = *p;
    ksFreeMemory(&mem);
  }
  *p = nullptr;
}

uint32_t HpfsDirblkCachedForTesting() { return g_lastFilled; }
