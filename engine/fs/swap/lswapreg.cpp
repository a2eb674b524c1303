// The Linux swap driver record: swap partitions move as LSWAP_VOLUMEs (only the
// signature page moves), are checked by lswapCheck, report their free sectors
// and resize limits, and are formatted and resized through lswapFormat and
// lswapResize.
#include <algorithm>

#include "engine/core/disks/ksdisk.h"
#include "engine/core/disks/kspart.h"
#include "engine/core/kernel/fsdriver.h"
#include "engine/fs/swap/lswap.h"

namespace {

VOLUME_BASE* MakeLswapVolume(partition_info_tag* pi) { return new LSWAP_VOLUME(pi); }

int LswapCheckPartition(partition_info_tag* pi) { return lswapCheck(pi, nullptr); }

// The swap kind record of the partition information call: the page read,
// nothing written back.
int LswapInfoSlot(partition_info_tag* pi, void* rec, size_t size) {
  if (!pi || !rec || size < sizeof(lswap_info_tag)) return KSERR_BAD_ARGUMENT;
  LSWAP_VOLUME vol(pi);
  int rc = vol.Init();
  if (rc == 0) rc = lswapInfo(&vol, static_cast<lswap_info_tag*>(rec));
  vol.Discard();
  vol.UnInit();
  return rc;
}

// A swap partition holds no files.
int LswapFreeSects(partition_info_tag* pi, uint32_t* freeSects, uint32_t* files) {
  const int ret = lswapEstimateFilesAndFreeSects(pi, freeSects);
  if (ret == 0 && files) *files = 0;
  return ret;
}

// Smallest: the page, rounded up to the cylinder grid, but never below the
// smallest size a resize takes.  Largest: the room the record has (cut to the
// disk's end), and no more than the page map describes, rounded up the same way.
int LswapResizeLimits(partition_info_tag* pi, uint32_t* minSize, uint32_t* maxSize) {
  if (!pi || !minSize || !maxSize) return KSERR_BAD_ARGUMENT;
  auto roundUp = [pi](uint32_t v) { return ksRoundSize(pi->ulToNextCyl, pi->ulCylSects, v, KS_ROUND_UP); };
  // A room of 0 is one not worked out yet: the disk's end bounds it then.
  uint32_t largest = pi->ulMaxSize != 0 ? pi->ulMaxSize : 0xFFFFFFFFu;
  const disk_info_tag* d = pi->pDisk;
  if (d && largest > pi->ulSize && d->ulTotalSects != 0xFFFFFFFFu && d->ulTotalSects >= pi->ulStart)
    largest = std::min(largest, d->ulTotalSects - pi->ulStart);
  *maxSize = std::min(largest, roundUp(LSWAP_MAX_SECTS));
  *minSize = roundUp(std::max(LSWAP_SECTS_PER_PAGE, LSWAP_MIN_SECTS));
  return 0;
}

int LswapFormatPartition(partition_info_tag* pi, uint32_t, uint8_t fsType, const char* label, uint32_t mode) {
  if (!pi || fsType != FS_LINUX_SWAP) return KSERR_BAD_ARGUMENT;
  int rc = lswapFormat(pi, label, mode & 1);
  // The type byte says swap from now on, as the format's other drivers do.
  if (rc == 0) rc = ksChangePartType(pi, 0x82, FS_LINUX_SWAP);
  if (rc == 0) pi->ucFsType = FS_LINUX_SWAP;
  return rc;
}

int LswapResizePartition(partition_info_tag* pi, uint32_t newSize, uint32_t mode, uint32_t* out) {
  if (out) *out = 0;
  return lswapResize(pi, newSize, mode);
}

const FS_DRIVER kLswapDriver = {
    .name = "Linux swap",
    .codes = {FS_LINUX_SWAP},
    .codeCount = 1,
    .ops = PI_CAN_FORMAT | PI_CAN_RESIZE | PI_CAN_MOVE | PI_CAN_CHECK,
    .flags = FSD_MOVABLE | FSD_CHECK_BEFORE_MOVE,
    .makeVolume = MakeLswapVolume,
    .check = LswapCheckPartition,
    .freeSects = LswapFreeSects,
    .resizeLimits = LswapResizeLimits,
    .format = LswapFormatPartition,
    .resize = LswapResizePartition,
    .info = LswapInfoSlot,
};

}  // namespace

void LswapRegisterFsDriver() { ksRegisterFsDriver(&kLswapDriver); }
