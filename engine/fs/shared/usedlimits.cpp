/*
 * Derives the resize range from the partition record alone, without reading the disk.
 */
#include "engine/fs/shared/usedlimits.h"

#include <algorithm>

#include "engine/core/disks/ksdisk.h"
#include "engine/core/kernel/kserrtab.h"

namespace {

constexpr uint64_t kMinMarginSects = 2048;

}  // namespace

int ksUsedMarginResizeLimits(partition_info_tag* pi, uint32_t* minSize, uint32_t* maxSize) {
  if (!pi || !minSize || !maxSize) return KSERR_BAD_ARGUMENT;
  const uint64_t used = pi->ulUsed, free = pi->ulFree;
  // With 160000 used and 5000 free, min(5000, 10000) gives a margin of 5000 sectors.
  const uint64_t margin = std::max<uint64_t>(kMinMarginSects, std::min<uint64_t>(free, used / 16));
  *minSize = static_cast<uint32_t>(std::min<uint64_t>(used + margin, pi->ulSize));
  *maxSize = pi->ulMaxSize;
  return 0;
}
