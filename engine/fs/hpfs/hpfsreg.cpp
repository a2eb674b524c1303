// The HPFS driver record: HPFS partitions are checked, formatted, labelled
// and counted for free space; they move by their used sectors and resize in
// place.
#include <algorithm>
#include <cstring>

#include "engine/core/disks/kscheck2.h"
#include "engine/core/disks/ksdisk.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/disks/kspart.h"
#include "engine/core/files/cpcvt.h"
#include "engine/core/kernel/fsdriver.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/le.h"
#include "engine/core/kernel/secbuf.h"
#include "engine/fs/hpfs/hpfscheck.h"
#include "engine/fs/hpfs/hpfsdisk.h"
#include "engine/fs/hpfs/hpfsformat.h"
#include "engine/fs/hpfs/hpfsinfo.h"
#include "engine/fs/hpfs/hpfsresize.h"
#include "engine/fs/hpfs/hpfsvol.h"

namespace {


// The label goes into the boot sector as it is, converted to the DOS code
// page, at most 11 characters, the rest of the field cleared.
int HpfsWriteLabel(partition_info_tag* pi, uint32_t handle, const char* label) {
  if (!pi) return KSERR_BAD_ARGUMENT;
  SectorBuf buf;
  if (!buf) return KSERR_NO_MEMORY;
  int rc = ksLogRead(handle, 0, buf.get(), 1);
  if (rc != 0) return rc;
  std::memset(buf.get() + BS_LABEL, 0, BS_LABEL_LEN);
  char win[BS_LABEL_LEN + 1] = {};
  if (label) std::strncpy(win, label, BS_LABEL_LEN);
  char dos[BS_LABEL_LEN + 1] = {};
  cpcvt(CP_DOS, dos, CP_WIN, win, sizeof dos);
  dos[BS_LABEL_LEN] = '\0';
  std::memcpy(buf.get() + BS_LABEL, dos, std::strlen(dos));
  std::memset(pi->szLabel, 0, sizeof pi->szLabel);
  std::memcpy(pi->szLabel, win, std::strlen(win));
  return ksLogWrite(handle, 0, buf.get(), 1);
}

VOLUME_BASE* MakeHpfsVolume(partition_info_tag* pi) { return new HPFS_VOLUME(pi); }

int HpfsResize(partition_info_tag* pi, uint32_t newSize, uint32_t mode, uint32_t* out) {
  uint32_t changed = 0;
  const int rc = ksResizeHpfs(pi, newSize, mode, &changed);
  if (out) *out = changed;
  return rc;
}

// The smallest size keeps the used sectors and a margin for the directory
// growth a resize may need: at least 500 sectors, at most what is free.
int HpfsResizeLimits(partition_info_tag* pi, uint32_t* minSize, uint32_t* maxSize) {
  if (!pi || !minSize || !maxSize) return KSERR_BAD_ARGUMENT;
  const uint64_t used = pi->ulUsed, free = pi->ulFree, files = pi->ulFiles;
  const uint64_t slack = std::max<uint64_t>(500, std::min({free, used / 16, 2 * files}));
  *minSize = static_cast<uint32_t>(std::min<uint64_t>(used + slack, pi->ulSize));
  *maxSize = pi->ulMaxSize;
  return 0;
}

// The volume and its type byte: 07, hidden (17) when the partition was.
int HpfsFormat(partition_info_tag* pi, uint32_t, uint8_t, const char* label, uint32_t mode) {
  const int hidden = IsPartKnownHidden(pi->ucType) ? 1 : 0;
  int rc = FormatHpfsPartition(pi, label, mode & 1);
  if (rc == 0) rc = ksChangePartType(pi, ApplyHidden(0x07, hidden), FS_HPFS);
  if (rc == 0) pi->ucFsType = FS_HPFS;
  return rc;
}

// A growth cut short leaves its marker in the grown partition's last sector:
// the volume is half way between two sizes, and the start only names it.
int HpfsResumeInterrupted(partition_info_tag* pi, uint8_t) {
  if (!pi || pi->ucType != 0x3C || pi->ulSize < 2) return FSD_NOT_AVAILABLE;
  uint32_t h = 0;
  if (ksLogOpen(pi, &h) != 0) return FSD_NOT_AVAILABLE;
  uint8_t m[HPFS_SECT];
  const int rc = ksLogRead(h, pi->ulSize - 1, m, 1);
  ksLogClose(h);
  if (rc != 0 || get_le32(m, 0) != HPFS_EXPAND_MARKER_SIG || get_le32(m, 4) != 3 || get_le32(m, 12) != pi->ulSize - 1)
    return FSD_NOT_AVAILABLE;
  dprintf("\nHpfsResumeInterrupted: the growth of the HPFS volume at %lu from %lu to %lu sectors was cut short",
          static_cast<unsigned long>(pi->ulStart), static_cast<unsigned long>(get_le32(m, 16)),
          static_cast<unsigned long>(get_le32(m, 20)));
  return KSERR_CHANGE_INTERRUPTED;
}

const FS_DRIVER kHpfsDriver = {
    .name = "HPFS",
    .codes = {FS_HPFS},
    .codeCount = 1,
    .ops = PI_CAN_SET_LABEL | PI_CAN_FORMAT | PI_CAN_RESIZE | PI_CAN_MOVE | PI_CAN_CHECK,
    .flags = FSD_MOVE_UNREADABLE | FSD_MOVABLE | FSD_CHECK_BEFORE_MOVE | FSD_BPB | FSD_VOLUME_SERIAL,
    .makeVolume = MakeHpfsVolume,
    .check = HpfsCheckFs,
    .writeLabel = HpfsWriteLabel,
    .freeSects = HpfsQueryFreeSects,
    .resizeLimits = HpfsResizeLimits,
    .format = HpfsFormat,
    .resize = HpfsResize,
    .info = HpfsInfo,
    .checkInfo = HpfsCheckInfo,
    .resumeInterrupted = HpfsResumeInterrupted,
};

}  // namespace

void HpfsRegisterFsDriver() { ksRegisterFsDriver(&kHpfsDriver); }
