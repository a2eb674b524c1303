// The Linux swap driver record: swap partitions move as LSWAP_VOLUMEs (only the
// signature page moves), are checked by lswapCheck and report their free
// sectors.  Format and resize (lswapFormat, lswapResize) are called directly
// until the engine's format and resize entries reach them through the record.
#include "engine/core/disks/ksdisk.h"
#include "engine/core/kernel/fsdriver.h"
#include "engine/ntfs_ext2/lswap.h"

namespace {

VOLUME_BASE* MakeLswapVolume(partition_info_tag* pi) { return new LSWAP_VOLUME(pi); }

int LswapCheckPartition(partition_info_tag* pi) { return lswapCheck(pi, nullptr); }

// A swap partition holds no files.
int LswapFreeSects(partition_info_tag* pi, uint32_t* freeSects, uint32_t* files) {
  const int ret = lswapEstimateFilesAndFreeSects(pi, freeSects);
  if (ret == 0 && files) *files = 0;
  return ret;
}

const FS_DRIVER kLswapDriver = {
    .name = "Linux swap",
    .codes = {FS_LINUX_SWAP},
    .codeCount = 1,
    .ops = PI_CAN_FORMAT | PI_CAN_RESIZE | PI_CAN_MOVE | PI_CAN_CHECK,
    .makeVolume = MakeLswapVolume,
    .check = LswapCheckPartition,
    .freeSects = LswapFreeSects,
};

}  // namespace

void LswapRegisterFsDriver() { ksRegisterFsDriver(&kLswapDriver); }
