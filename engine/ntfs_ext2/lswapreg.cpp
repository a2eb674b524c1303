// The Linux swap driver record.  Swap partitions are not in the engine yet:
// the record carries only what the legal operations allow them (no label);
// every other slot is "not available".
#include "engine/core/disks/ksdisk.h"
#include "engine/core/kernel/fsdriver.h"

namespace {

const FS_DRIVER kLswapDriver = {
    .name = "Linux swap",
    .codes = {FS_LINUX_SWAP},
    .codeCount = 1,
    .ops = PI_CAN_FORMAT | PI_CAN_RESIZE | PI_CAN_MOVE | PI_CAN_CHECK,
};

}  // namespace

void LswapRegisterFsDriver() { ksRegisterFsDriver(&kLswapDriver); }
