// The HPFS driver record.  HPFS volumes are not in the engine yet: the record
// carries only what the legal operations allow them (an unreadable one still
// moves, raw); every other slot is "not available".
#include "engine/core/disks/ksdisk.h"
#include "engine/core/kernel/fsdriver.h"

namespace {

const FS_DRIVER kHpfsDriver = {
    .name = "HPFS",
    .codes = {FS_HPFS},
    .codeCount = 1,
    .ops = PI_CAN_SET_LABEL | PI_CAN_FORMAT | PI_CAN_RESIZE | PI_CAN_MOVE | PI_CAN_CHECK,
    .flags = FSD_MOVE_UNREADABLE | FSD_MOVABLE | FSD_CHECK_BEFORE_MOVE | FSD_BPB,
};

}  // namespace

void HpfsRegisterFsDriver() { ksRegisterFsDriver(&kHpfsDriver); }
