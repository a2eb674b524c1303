// The ext2 driver record.  ext2 volumes are not in the engine yet: the record
// carries only what the legal operations allow them; every other slot is "not
// available".
#include "engine/core/disks/ksdisk.h"
#include "engine/core/kernel/fsdriver.h"

namespace {

const FS_DRIVER kExt2Driver = {
    .name = "ext2",
    .codes = {FS_EXT2},
    .codeCount = 1,
    .ops = PI_CAN_SET_LABEL | PI_CAN_FORMAT | PI_CAN_RESIZE | PI_CAN_MOVE | PI_CAN_CHECK,
    .flags = FSD_MOVABLE | FSD_CHECK_BEFORE_MOVE | FSD_FILES_NOT_APPLICABLE,
};

}  // namespace

void Ext2RegisterFsDriver() { ksRegisterFsDriver(&kExt2Driver); }
