// Entry points that give a partition a new file system or a new label.
#include <cstring>

#include "engine/core/disks/kscheck2.h"
#include "engine/core/disks/ksfree.h"
#include "engine/core/disks/kslegal.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/disks/kspart.h"
#include "engine/core/disks/records.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kserror.h"
#include "engine/core/kernel/secbuf.h"
#include "engine/core/os/osdevice.h"
#include "engine/core/os/oslayer.h"
#include "engine/core/ops/enops.h"

namespace {

bool HasLetter(const partition_info_tag* pi) {
  const char c = pi->cDriveLetter;
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A type byte of the file system's kind (the table checks treat them alike).
uint8_t KindType(uint8_t fsType) {
  switch (fsType) {
    case FS_FAT: return 0x06;
    case FS_FAT32: return 0x0B;
    case FS_NTFS:
    case FS_HPFS: return 0x07;
    default: return 0;
  }
}

// The file systems whose type bytes make geometry faults errors need an
// entry that starts on a head and ends on a cylinder; formatting any other
// entry would leave a table the next start of the engine turns down (unless
// table faults are only logged, switch IPE).  The code is the one the table
// check would report.
int PlaceFitsType(const partition_info_tag* pi, uint8_t fsType) {
  const uint8_t type = KindType(fsType);
  if (type == 0 || !ksIsKnownFsType(type) || (gulLibFlags & KSLIB_IGNORE_PT_ERRORS)) return 0;
  const uint64_t spt = pi->pDisk->usSectsPerTrack;
  const uint64_t cyl = uint64_t{pi->pDisk->usHeads} * spt;
  if (cyl == 0) return 0;
  const uint64_t in = pi->ulStart % cyl;
  if (in != 0 && in != spt) return in % spt != 0 ? KSERR_PT_BEGIN_SECTOR : KSERR_PT_BEGIN_HEAD;
  if ((uint64_t{pi->ulStart} + pi->ulSize) % cyl != 0) return KSERR_PT_END_CYLINDER;
  // A logical drive of such a type lies one track behind its boot record.
  if (IsLogical(pi)) {
    const partition_info_tag* epbr = EpbrOfDrive(const_cast<partition_info_tag*>(pi));
    if (!epbr || uint64_t{epbr->ulStart} + spt != pi->ulStart) return KSERR_PT_LOGICAL_VS_EPBR;
  }
  return 0;
}

int FormatLocked(partition_info_tag* pi, uint32_t handle, const FS_DRIVER* d, uint8_t fsType, const char* label,
                 uint32_t mode) {
  const uint8_t oldType = pi->ucType;
  // Decided before the old volume is wiped: a refused layout changes nothing.
  int ret = PlaceFitsType(pi, fsType);
  if (ret != 0) return ret;
  ret = d->formatFits ? d->formatFits(pi, fsType) : 0;
  if (ret != 0) return ret;
  ret = UnFormat(pi->pDisk, pi->ulStart);
  if (ret != 0) return ret;
  // The file system writes its volume and its type byte (hidden kept).
  ret = d->format(pi, handle, fsType, label, mode & 1);
  if (ret != 0) return ret;
  // A partition already typed for LBA access keeps that type.
  const uint8_t hiddenBits = pi->ucType & 0x10;
  if ((oldType & 0xEF) == 0x0E && (pi->ucType & 0xEF) == 0x06) {
    ret = ksChangePartType(pi, static_cast<uint8_t>(0x0E | hiddenBits), pi->ucFsType);
    if (ret != 0) return ret;
  }
  if (d->flags & FSD_BPB) {
    ret = CheckBootSect(pi);
    if (ret != 0) return ret;
  }
  pi->ulFlags &= ~PI_UNREADABLE;
  if (enOnFirstDiskMbr(pi)) {
    ret = FirstMbrChanged();
    if (ret != 0) return ret;
  }
  if (HasLetter(pi) && !osQueryCanMount(pi->ucType, pi->ucFsType)) {
    ret = osNotifyDismount(pi);
    if (ret != 0) return ret;
    pi->cDriveLetter = '*';
  }
  if (label && label[0]) {
    std::strncpy(pi->szLabel, label, sizeof pi->szLabel - 1);
    pi->szLabel[sizeof pi->szLabel - 1] = '\0';
  } else {
    pi->szLabel[0] = '\0';
  }
  ret = ksQueryPartFreeSects(pi);
  if (ret != 0) return ret;
  return ksLegalOps(pi);
}

// The record after the system's own formatter wrote the volume (in its own
// process, through the drive letter): the type byte as the table on disk now
// holds it, the new file system, its label, its free sectors and its legal
// operations; the disks are not read again.
int AfterSystemFormat(partition_info_tag* pi, uint8_t fsType, const char* label) {
  if (pi->ucSlot < PT_ENTRIES) {
    SectorBuf buf;
    if (!buf) return KSERR_NO_SECTOR_BUF;
    const int ret = phyRead(pi->pDisk, pi->ulEpbrSect, buf.get(), 1);
    if (ret != 0) return ret;
    pi->ucType = buf.get()[PT_ENTRY_OFS + PT_ENTRY_SIZE * pi->ucSlot + 4];
  }
  pi->ucFsType = fsType;
  pi->ulFlags &= ~(PI_UNREADABLE | PI_IN_PROGRESS_TYPE);
  if (label && label[0]) {
    std::strncpy(pi->szLabel, label, sizeof pi->szLabel - 1);
    pi->szLabel[sizeof pi->szLabel - 1] = '\0';
  } else {
    pi->szLabel[0] = '\0';
  }
  const int ret = ksQueryPartFreeSects(pi);
  if (ret != 0) return ret;
  return ksLegalOps(pi);
}

// Only a partition holds a volume: formatting the extended partition (or a
// table record) would wipe the logical drives' chain.
bool HoldsNoVolume(const partition_info_tag* pi) {
  return pi->ucFsType == FS_EXTENDED || pi->ucFsType == FS_EPBR || pi->ucFsType == FS_FREE ||
         pi->ucFsType == FS_BAD_MBR;
}

}  // namespace

int enFormat(partition_info_tag* pi, uint8_t fsType, const char* label, uint32_t mode) {
  if (const int no = enRefuseNotSupported(pi)) return enComplete("enFormat", no);
  if (!pi || !pi->pDisk || HoldsNoVolume(pi) || !osFormatsItself(fsType)) return ksFormatPartition(pi, fsType, label, mode);
  dprintf("\nenFormat (%c) ...", pi->cDriveLetter);
  int ret = PlaceFitsType(pi, fsType);
  if (ret != 0) return enComplete("enFormat", ret);
  ret = osFormatVolume(pi, fsType, label, mode);
  if (ret == 0) ret = AfterSystemFormat(pi, fsType, label);
  return enComplete("enFormat", ret);
}

int ksFormatPartition(partition_info_tag* pi, uint8_t fsType, const char* label, uint32_t mode) {
  dprintf("\nenFormat (%c) ...", pi ? pi->cDriveLetter : ' ');
  if (!pi || !pi->pDisk) return enComplete("enFormat", KSERR_BAD_ARGUMENT);
  if (HoldsNoVolume(pi)) return enComplete("enFormat", KSERR_NOT_APPLICABLE);
  const FS_DRIVER* d = ksFindFsDriver(fsType);
  // A file system the engine cannot write leaves the partition as it is.
  if (!d || !d->format) return enComplete("enFormat", FSD_NOT_AVAILABLE);
  uint32_t handle = 0;
  int ret = ksLogOpen(pi, &handle);
  if (ret != 0) return enComplete("enFormat", ret);
  ret = ksLogLock(handle);
  if (ret == 0) {
    ret = FormatLocked(pi, handle, d, fsType, label, mode);
    ksLogUnlock(handle, 0);
  }
  ksLogClose(handle);
  return enComplete("enFormat", ret);
}

int enLabel(partition_info_tag* pi, const char* label) {
  dprintf("\nenLabel (label == %s) ...", label ? label : "");
  if (!pi) return enComplete("enLabel", KSERR_BAD_ARGUMENT);
  if (const int no = enRefuseNotSupported(pi)) return enComplete("enLabel", no);
  uint32_t handle = 0;
  int ret = ksLogOpen(pi, &handle);
  if (ret != 0) return enComplete("enLabel", ret);
  ret = ksLogLock(handle);
  if (ret != 0) {
    ksLogClose(handle);
    return enComplete("enLabel", ret);
  }
  ret = ksSetVolumeLabel(pi, label ? label : "");
  if (ret == 0) {
    if (label) std::strncpy(pi->szLabel, label, sizeof pi->szLabel - 1);
    else pi->szLabel[0] = '\0';
    pi->szLabel[sizeof pi->szLabel - 1] = '\0';
  }
  ksLogUnlock(handle, 0);
  ksLogClose(handle);
  return enComplete("enLabel", ret);
}
