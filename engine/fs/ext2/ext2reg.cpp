// The ext2 driver record: ext2 partitions move by their used blocks as
// EXT2_VOLUMEs, take labels (Latin-1 on the volume), report free sectors and
// files, resize by their used sectors, and are formatted and resized through
// the ext2 entries.  The check (five passes) runs before every move and
// resize, writing nothing unless it passes.
#include <algorithm>
#include <cstring>

#include "engine/core/disks/ksdisk.h"
#include "engine/core/disks/kspart.h"
#include "engine/core/files/cpcvt.h"
#include "engine/core/kernel/fsdriver.h"
#include "engine/core/kernel/kserrtab.h"
#include "engine/fs/ext2/e2check.h"
#include "engine/fs/ext2/ext2vol.h"
#include "engine/fs/ext2/ksext2file.h"
#include "engine/fs/shared/usedlimits.h"

namespace {

constexpr size_t kLabelBytes = 16;

VOLUME_BASE* MakeExt2Volume(partition_info_tag* pi) { return new EXT2_VOLUME(pi); }

int Ext2CheckSlot(partition_info_tag* pi) { return ext2Check(pi, nullptr); }
int Ext2CheckBeforeSlot(partition_info_tag* pi) { return ext2CheckBeforeOp(pi); }

int Ext2ReadLabel(partition_info_tag* pi, char* label, size_t size) {
  if (!label || size == 0) return KSERR_BAD_ARGUMENT;
  char raw[kLabelBytes + 1] = {};
  const int rc = ext2GetVolLabel(pi, raw);
  if (rc != 0) return rc;
  cpcvt(CP_WIN, label, CP_ISO, raw, static_cast<uint32_t>(std::min<size_t>(size, 0xFFFFFFFFu)));
  label[size - 1] = '\0';
  return 0;
}

int Ext2WriteLabel(partition_info_tag* pi, uint32_t, const char* label) {
  if (!pi) return KSERR_BAD_ARGUMENT;
  char latin[kLabelBytes + 1] = {};
  if (label && label[0]) {
    char win[kLabelBytes + 1] = {};
    std::strncpy(win, label, kLabelBytes);
    cpcvt(CP_ISO, latin, CP_WIN, win, sizeof latin);
    latin[kLabelBytes] = '\0';
  }
  const int rc = ext2SetVolLabel(pi, latin);
  if (rc == 0) {
    std::memset(pi->szLabel, 0, sizeof pi->szLabel);
    if (label) std::strncpy(pi->szLabel, label, std::min(kLabelBytes, sizeof pi->szLabel - 1));
  }
  return rc;
}

int Ext2FreeSects(partition_info_tag* pi, uint32_t* freeSects, uint32_t* files) {
  if (!pi || !freeSects || !files) return KSERR_BAD_ARGUMENT;
  const uint32_t before = pi->ulFiles;
  const int rc = ext2EstimateFilesAndFreeSects(pi, freeSects);
  if (rc == 0) *files = pi->ulFiles;
  pi->ulFiles = before;
  return rc;
}

int Ext2UsedSects(partition_info_tag* pi, uint32_t* usedSects) {
  if (!pi || !usedSects) return KSERR_BAD_ARGUMENT;
  uint32_t freeSects = 0, files = 0;
  const int rc = Ext2FreeSects(pi, &freeSects, &files);
  if (rc != 0) return rc;
  *usedSects = pi->ulSize > freeSects ? pi->ulSize - freeSects : 0;
  return 0;
}

// Used sectors plus room to work in, never more than the present size; the
// largest size is the record's.
int Ext2FormatSlot(partition_info_tag* pi, uint32_t, uint8_t, const char* label, uint32_t mode) {
  char latin[256] = {};
  if (label) cpcvt(CP_ISO, latin, CP_WIN, label, sizeof latin);
  latin[sizeof latin - 1] = '\0';
  const int rc = ext2Format(pi, label ? latin : nullptr, mode & 1);
  // The type byte says ext2 from now on (another type read at the next start
  // would take the volume for what it was before).
  return rc != 0 ? rc : ksChangePartType(pi, 0x83, FS_EXT2);
}

FILE_BASE* MakeExt2File() { return new KSEXT2_FILE(); }

int Ext2ResizeSlot(partition_info_tag* pi, uint32_t newSize, uint32_t mode, uint32_t* out) {
  if (out) *out = 0;
  return ext2Resize(pi, newSize, mode);
}

const FS_DRIVER kExt2Driver = {
    .name = "ext2",
    .codes = {FS_EXT2},
    .codeCount = 1,
    .ops = PI_CAN_SET_LABEL | PI_CAN_FORMAT | PI_CAN_RESIZE | PI_CAN_MOVE | PI_CAN_CHECK,
    .flags = FSD_MOVABLE | FSD_CHECK_BEFORE_MOVE | FSD_FILES_NOT_APPLICABLE,
    .makeVolume = MakeExt2Volume,
    .check = Ext2CheckSlot,
    .checkBefore = Ext2CheckBeforeSlot,
    .readLabel = Ext2ReadLabel,
    .writeLabel = Ext2WriteLabel,
    .usedSects = Ext2UsedSects,
    .freeSects = Ext2FreeSects,
    .resizeLimits = ksUsedMarginResizeLimits,
    .format = Ext2FormatSlot,
    .resize = Ext2ResizeSlot,
    .makeFile = MakeExt2File,
};

}  // namespace

void Ext2RegisterFsDriver() { ksRegisterFsDriver(&kExt2Driver); }
