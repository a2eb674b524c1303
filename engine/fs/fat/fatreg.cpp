// The FAT driver record: FAT12/16 (FS_FAT) and FAT32 (FS_FAT32) partitions
// move by their used sectors as FAT_VOLUMEs, take labels, answer the resize
// rule's used-sectors fact, are formatted and open files through KSFAT_FILE.
// Its check is the FAT integrity check; its resize changes the geometry in
// place on a FAT_LIMITS (fatresize.cpp).
#include <algorithm>
#include <cstring>

#include "engine/core/disks/ksdisk.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/files/cpcvt.h"
#include "engine/core/kernel/fsdriver.h"
#include "engine/core/kernel/kserror.h"
#include "engine/core/kernel/le.h"
#include "engine/core/kernel/secbuf.h"
#include "engine/core/move/volbase.h"
#include "engine/fs/convert/fat2hpfs.h"
#include "engine/fs/fat/fatcheck.h"
#include "engine/fs/fat/fatfile.h"
#include "engine/fs/fat/fatresize.h"
#include "engine/fs/fat/fatvol.h"
#include "engine/fs/fat/ksfatfile.h"

namespace {

// The operations a FAT or FAT32 volume supports.
constexpr uint32_t kFatOps = PI_CAN_SET_LABEL | PI_CAN_RETEST_BAD_SECTS | PI_CAN_RESIZE_CLUSTER | PI_CAN_FORMAT |
                             PI_CAN_RESIZE | PI_FAT_OPS | PI_CAN_MOVE | PI_CAN_CHECK;

constexpr size_t kSectsPerClustOfs = 13;

bool IsFat32Type(uint8_t type) { return type == 0x0B || type == 0x0C || type == 0x1B || type == 0x1C; }

// The root directory can be resized only while clusters are small enough to
// leave room for the move: the boot sector must read and be signed.
bool CanResizeRootOf(partition_info_tag* pi, uint8_t* buf) {
  if (phyRead(pi->pDisk, pi->ulStart, buf, 1) != 0) return false;
  return get_le16(buf, PT_SIGNATURE_OFS) == PT_SIGNATURE && buf[kSectsPerClustOfs] < 32;
}

int FatVolumeOps(partition_info_tag* pi, uint32_t* ops) {
  *ops = 0;
  // The FAT code addresses whole 512-byte disk sectors only.
  if (pi->usBytesPerSect == 0 || pi->usBytesPerSect % 512 != 0) return 0;
  if (IsFat32Type(pi->ucType)) {
    *ops = kFatOps;
    return 0;
  }
  SectorBuf buf;
  if (!buf) return KSERR_NO_MEMORY;
  *ops = kFatOps;
  if (CanResizeRootOf(pi, buf.get())) *ops |= PI_CAN_RESIZE_ROOT;
  return 0;
}

VOLUME_BASE* MakeFatVolume(partition_info_tag* pi) { return new FAT_VOLUME(pi); }

// The label without mounting the FAT, from the DOS code page into the
// engine's, trailing blanks off.
int FatReadLabel(partition_info_tag* pi, char* label, size_t size) {
  char dos[12] = {};
  const int rc = ksGetFatVol(pi, dos);
  if (rc != 0) return rc;
  dos[sizeof dos - 1] = '\0';
  for (size_t n = std::strlen(dos); n > 0 && dos[n - 1] == ' '; --n) dos[n - 1] = '\0';
  cpcvt(CP_WIN, label, CP_DOS, dos, static_cast<uint32_t>(std::min<size_t>(size, 0xFFFFFFFFu)));
  label[size - 1] = '\0';
  return 0;
}

FILE_BASE* MakeFatFile() { return new KSFAT_FILE(); }

int FatListFiles(VOLUME_BASE* vol, const char* dir, int (*fn)(void* ctx, const char* name), void* ctx) {
  FAT_VOLUME* fat = dynamic_cast<FAT_VOLUME*>(vol);
  if (!fat || !dir || !fn) return KSERR_BAD_ARGUMENT;
  return fat->FileListDir(dir, [&](const char* name) { return fn(ctx, name); });
}

int FatDeleteFile(VOLUME_BASE* vol, const char* path) {
  FAT_VOLUME* fat = dynamic_cast<FAT_VOLUME*>(vol);
  if (!fat || !path) return KSERR_BAD_ARGUMENT;
  // Files only: deleting a directory's entry would strand what it holds.
  FAT_FILE* f = nullptr;
  int rc = fat->OpenFile(path, &f, 0);
  if (rc != 0) return rc;
  const bool plain = (f->GetAttr() & (FAT_ATTR_DIR | FAT_ATTR_VOLUME)) == 0;
  delete f;
  return plain ? fat->FileDelete(path, 0) : KSERR_BAD_ARGUMENT;
}

// A partition left typed 0x3C by the conversion to HPFS or by a change of
// the FAT's geometry.
int FatResumeInterrupted(partition_info_tag* pi, uint8_t recordedType) {
  if (!pi || pi->ucType != 0x3C) return FSD_NOT_AVAILABLE;
  const int rc = ksResumeFatToHpfs(pi, recordedType);
  if (rc != FSD_NOT_AVAILABLE) return rc;
  return FatResumeChange(pi, recordedType);
}

const FS_DRIVER kFatDriver = {
    .name = "FAT",
    .codes = {FS_FAT, FS_FAT32},
    .codeCount = 2,
    .ops = kFatOps,
    .flags = FSD_RESIZE_BY_USED | FSD_MOVABLE | FSD_CHECK_BEFORE_MOVE | FSD_BPB | FSD_FILES_ONE_NAME |
             FSD_OWN_FILE_LAYER | FSD_CHECK_MOUNTS,
    .volumeOps = FatVolumeOps,
    .makeVolume = MakeFatVolume,
    .check = FatCheckFs,
    .readLabel = FatReadLabel,
    .writeLabel = FatSetVolumeLabel,
    .usedSects = FatQueryUsedSects,
    .freeSects = FatQueryFreeSects,
    .resizeLimits = FatResizeLimits,
    .format = FatFormatPartition,
    .formatFits = FatFormatFits,
    .resize = FatResize,
    .convert = ksConvertFatToHpfs,
    .checkShare = 7,
    .makeLimits = FatMakeLimits,
    .geometry = FatGeometry,
    .changeGeometry = FatChangeGeometry,
    .assignSerial = FatAssignSerial,
    .retestBadSectors = FatRetestBadSectors,
    .makeFile = MakeFatFile,
    .listFiles = FatListFiles,
    .deleteFile = FatDeleteFile,
    .resumeInterrupted = FatResumeInterrupted,
};

}  // namespace

void FatRegisterFsDriver() { ksRegisterFsDriver(&kFatDriver); }
