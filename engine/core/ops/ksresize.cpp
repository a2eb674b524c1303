// The resize of a locked partition by file system, and the copy of a
// partition into free space (new partition, data copied by the move driver,
// own serial number, geometry fields, size), with the helpers both share.
#include <algorithm>
#include <memory>

#include "engine/core/disks/ksbootfix.h"
#include "engine/core/disks/ksfree.h"
#include "engine/core/disks/kslegal.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/disks/kspart.h"
#include "engine/core/disks/partlimits.h"
#include "engine/core/disks/records.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/ksengine.h"
#include "engine/core/kernel/kserror.h"
#include "engine/core/kernel/progress.h"
#include "engine/core/kernel/uibridge.h"
#include "engine/core/move/ksmove.h"
#include "engine/core/os/oslayer.h"
#include "engine/core/ops/enops.h"

namespace {

constexpr uint32_t kCopyMaxErrors = 100;
constexpr uint32_t kCopyUnfixed = 1;
constexpr uint32_t kCopySeverity = 96;
constexpr int kRebootCopy = 2;
// Steps a rounded size may take toward the limits (a cylinder each).
constexpr uint32_t kMaxCylSteps = 65536;

// The LBA form of a type byte for a copy that ends past cylinder 1023.
uint8_t LbaType(uint8_t type) {
  switch (type) {
    case 0x05: return 0x0F;
    case 0x06: return 0x0E;
    case 0x0B: return 0x0C;
    case 0x14: case 0x16: return 0x1E;
    case 0x1B: return 0x1C;
    default: return type;
  }
}

}  // namespace

void SaveState(partition_info_tag* pi) {
  if (!pi) return;
  pi->ulSavedStart = pi->ulStart;
  pi->ulSavedSize = pi->ulSize;
  pi->ulSavedEpbrSect = pi->ulEpbrSect;
  pi->ucSavedSlot = pi->ucSlot;
  pi->ucSavedType = pi->ucType;
  pi->ucSavedFsType = pi->ucFsType;
}

int AssignSerialNumber(uint32_t handle, uint32_t serial, uint8_t fsType, uint32_t size) {
  const FS_DRIVER* d = ksFindFsDriver(fsType);
  // A code the engine does not know gets nothing written into its sector 0.
  if (!d || !d->assignSerial) return FSD_NOT_AVAILABLE;
  return d->assignSerial(handle, serial, size);
}

int ksResize(partition_info_tag* pi, uint32_t newSize, uint32_t mode, uint32_t* out) {
  if (out) *out = 0;
  if (!pi || !pi->pDisk) return KSERR_BAD_ARGUMENT;
  if (const int no = enRefuseNotSupported(pi)) return no;
  if (!(pi->ulFlags & PI_LOCKED)) return KSERR_LOCK_VIOLATION;
  const FS_DRIVER* d = ksFindFsDriver(pi->ucFsType);
  // Resized in place through its own limits object (enResize), not here.
  if (d && d->changeGeometry) return FSD_NOT_AVAILABLE;
  dprintf("ksResize: Resize %s from %lu to %lu\n", ksID(pi), static_cast<unsigned long>(pi->ulSize),
          static_cast<unsigned long>(newSize));
  resize_info_tag ri;
  int ret = enGetResizeInfo(pi, &ri);
  if (ret != 0) return ret;

  const uint32_t cyl = pi->ulCylSects;
  uint64_t n = cyl ? ksRoundSize(pi->ulToNextCyl, cyl, newSize, KS_ROUND_NEAREST) : newSize;
  for (uint32_t i = 0; cyl && n < ri.ulMinSize && i < kMaxCylSteps; ++i) n += cyl;
  for (uint32_t i = 0; cyl && n > ri.ulMaxSize && n > cyl && i < kMaxCylSteps; ++i) n -= cyl;
  if (n == 0 || n > UINT32_MAX) return KSERR_NO_CHANGE;
  // A grow the largest size cuts below the present size would shrink.
  if (newSize > pi->ulSize && n < pi->ulSize) {
    dprintf("ksResize: a grow past the largest size (%lu)\n", static_cast<unsigned long>(ri.ulMaxSize));
    return KSERR_RESIZE_TOO_LARGE;
  }
  const uint32_t size = static_cast<uint32_t>(n);
  if (size == pi->ulSize) {
    dprintf("ksResize: ulNumSects == pi->NumSects\n");
    return KSERR_NO_CHANGE;
  }

  switch (pi->ucFsType) {
    case FS_UNFORMATTED:
      ret = ksStillUnformatted(pi);
      if (ret == 0) ret = ksResizePartition(pi, size);
      if (ret == 0) {
        pi->ulUsed = size;
        ret = UpdateUnformatted(pi);
      }
      break;
    case FS_EXTENDED:
      ret = ksResizePartition(pi, size);
      break;
    default:
      if (!d || !d->resize) {
        ret = FSD_NOT_AVAILABLE;
        break;
      }
      if ((d->flags & FSD_ASK_PAST_1023) && !(pi->ulFlags & PI_BEYOND_1024) &&
          uint64_t{pi->ulStart} + size > pi->pDisk->ulSects1024 && ui) {
        const int answer = ui->YesNo(EN_TEXT_PAST_1023_TITLE, EN_TEXT_PAST_1023, UIBRIDGE_YES, 0);
        if (answer != 0) {
          ksLegalOps(pi);
          return answer;
        }
      }
      ret = d->resize(pi, size, mode, out);
      break;
  }
  if (ret == 0 && enOnFirstDiskMbr(pi)) ret = FirstMbrChanged();
  if (ret == 0 && pi->ucFsType != FS_UNFORMATTED && pi->ucFsType != FS_EXTENDED) ret = ksQueryPartFreeSects(pi);
  const int legal = ksLegalOps(pi);
  return ret != 0 ? ret : legal;
}

namespace {

// The copy's steps once the new partition C exists.
int CopyInto(partition_info_tag* s, partition_info_tag* c, uint32_t mode, PROGRESS* progress) {
  const bool bootManager = s->ucFsType == FS_BOOT_MANAGER;
  disk_info_tag* disk = c->pDisk;
  uint32_t state = 0;
  int ret;
  uint32_t target = c->ulSize;
  if (!bootManager && !(mode & KSCOPY_KEEP_SIZE) && c->ulCylSects) {
    // Whole cylinders from the copy's start grid.
    const uint32_t rounded = ksRoundSize(c->ulToNextCyl, c->ulCylSects, c->ulSize, KS_ROUND_DOWN);
    if (rounded != 0) target = rounded;
  }
  SaveState(s);
  SaveState(c);
  progress->SetRange(5, 10);
  if (!bootManager && !((mode & KSCOPY_SKIP_CHECKED_SOURCE) && (s->ulFlags & PI_CHECKED))) {
    if (G_pErrorList) {
      ret = G_pErrorList->SetupErrorList(kCopyMaxErrors, kCopyUnfixed, kCopySeverity);
      if (ret != 0) return ret;
    }
    ret = Check(s, true);
    if (ret != 0 && !(ret == FSD_NOT_AVAILABLE && ksCanMoveUnknownPartTypes())) return ret;
  }
  progress->SetRange(10, (bootManager || target == c->ulSize) ? 95 : 80);
  ret = MoveVolume(c, s, &state, mode & KSCOPY_TEST_BAD_SECTS, MOVE_FLAG_COPY);
  if (ret != 0) return ret;
  if (bootManager) return 0;

  c->ucFsType = s->ucFsType;
  c->ulUsed = std::min(s->ulUsed, c->ulSize);
  c->ulFree = c->ulSize - c->ulUsed;
  c->ulFiles = s->ulFiles;
  std::copy(std::begin(s->szLabel), std::end(s->szLabel), std::begin(c->szLabel));
  c->cDriveLetter = '*';

  const FS_DRIVER* d = ksFindFsDriver(c->ucFsType);
  // Heads and sectors per track live in a BIOS parameter block: only the
  // file systems that have one get them, through their volume.
  const bool geometry = d && (d->flags & FSD_BPB) && s->pDisk != disk &&
                        (s->pDisk->usHeads != disk->usHeads || s->pDisk->usSectsPerTrack != disk->usSectsPerTrack);
  // Two volumes with one serial would be one volume to the OS: the copy gets
  // its own, the source keeps its.
  const bool volumeSerial = d && (d->flags & FSD_VOLUME_SERIAL);
  if (geometry || volumeSerial) {
    // The volume writes its boot sectors under the copy's lock.
    uint32_t lockHandle = 0;
    ret = ksLogOpen(c, &lockHandle);
    if (ret != 0) return ret;
    ret = ksLogLock(lockHandle);
    if (ret == 0) {
      uint32_t flags = 0;
      VOLUME_BASE* vol = nullptr;
      ret = MountVolume(c, &flags, &vol);
      if (ret == 0 && !vol) ret = KSERR_UNEXPECTED;
      if (ret == 0 && geometry) ret = vol->SetDriveGeometry(disk->usHeads, disk->usSectsPerTrack);
      if (ret == 0 && volumeSerial) ret = vol->AssignSerialNumber(0);
      delete vol;
      ksLogUnlock(lockHandle, 0);
    }
    ksLogClose(lockHandle);
    if (ret != 0) return ret;
  }
  if (d && d->assignSerial) {
    uint32_t handle = 0;
    ret = ksLogOpen(c, &handle);
    if (ret != 0) return ret;
    ret = AssignSerialNumber(handle, 0, c->ucFsType, c->ulSize);
    ksLogClose(handle);
    if (ret != 0) return ret;
  }
  vRemoveFree(disk);
  ret = ksAddFree(disk);
  if (ret == 0) ret = ksResetLegalOps();
  if (ret != 0) return ret;

  if (target != c->ulSize) {
    progress->SetRange(80, 95);
    PARTITION_LIMITS* limits = nullptr;
    ret = enGetResizeLimits(c, &limits, 0);
    if (ret == 0 && limits) {
      // The size changes as planned, nothing else (the cluster size the
      // limits hold is the volume's own).
      limits->InitLimitsForBatch(c->ulStart, target);
      ret = enResize(c, limits, 0);
    }
    delete limits;
    if (ret != 0) return ret;
  } else if (!(mode & KSCOPY_SKIP_FINAL_CHECK)) {
    if (G_pErrorList) {
      ret = G_pErrorList->SetupErrorList(kCopyMaxErrors, kCopyUnfixed, kCopySeverity);
      if (ret != 0) return ret;
    }
    ret = enCheck(c, 0);
    if (ret == FSD_NOT_AVAILABLE && ksCanMoveUnknownPartTypes()) ret = 0;
    if (ret != 0) return ret;
  }
  if (c->ucFsType == FS_UNFORMATTED) return UpdateUnformatted(c);
  return 0;
}

}  // namespace

int ksCopyPartition(partition_info_tag* s, partition_info_tag* f, uint32_t offset, uint32_t mode, char letter) {
  if (!s || !f || !s->pDisk || !f->pDisk || f->ucFsType != FS_FREE) return KSERR_BAD_ARGUMENT;
  if (const int no = enRefuseNotSupported(s)) return no;
  mode |= KSCOPY_NEW_SERIAL;
  disk_info_tag* disk = f->pDisk;
  const bool extended = s->ucFsType == FS_EXTENDED;
  if (extended && (disk == s->pDisk || ExtendedOf(disk))) {
    dprintf("ksCopyPartition: Attempted to create a second extended partition\n");
    return KSERR_EXTENDED_EXISTS;
  }
  const uint32_t spt = disk->usSectsPerTrack;
  const uint32_t cyl = uint32_t{disk->usHeads} * spt;
  if (cyl == 0) return KSERR_BAD_ARGUMENT;

  uint32_t handle = 0;
  int ret = ksLogOpen(s, &handle);
  if (ret != 0) return ret;
  ret = ksLogLock(handle);
  if (ret != 0) {
    ksLogClose(handle);
    return ret;
  }

  partition_info_tag* c = nullptr;
  bool fixedUp = false;
  std::unique_ptr<PROGRESS> progress;
  auto run = [&]() -> int {
    uint64_t z = s->ulSize;
    const bool intoLogical = IsLogical(f);
    if (intoLogical && (f->ulStart % cyl == 0 || offset != 0)) z += spt;
    uint64_t start = uint64_t{f->ulStart} + offset;
    if (start < spt) start = spt;
    if (offset != 0) {
      start -= start % cyl;
      if (start < f->ulStart) start += cyl;
      if (start < spt) start = spt;
    }
    const uint64_t fEnd = EndOf(f);
    if (fEnd < start + z) {
      dprintf("ksCopyPartition: Free space is too small to copy the partition\n");
      return KSERR_COPY_SPACE_TOO_SMALL;
    }
    uint8_t type = s->ucType;
    if (start + z > disk->ulSects1024 && !intoLogical) {
      type = LbaType(type);
      if (!extended && ui) {
        const int answer = ui->YesNo(KSTXT_PAST_1023_TITLE, KSTXT_PAST_1023_TEXT, UIBRIDGE_YES, 0);
        if (answer != 0) return answer;
      }
    }
    progress.reset(new PROGRESS(UIBRIDGE_CANCEL_ALLOWED));
    if (!progress) return KSERR_NO_MEMORY;
    if (s->ucFsType == FS_BOOT_MANAGER) {
      const uint64_t lead = start < spt * 1ull + spt ? spt : 0;
      z = z / cyl * cyl;
      z = z > lead ? z - lead : z;
    }
    const int slot = disk != s->pDisk ? s->ucSlot : 0;
    ret = ksCreatePartition(disk, type, static_cast<uint32_t>(start), static_cast<uint32_t>(z), slot);
    if (ret != 0) return ret;
    progress->Update(5, 0);
    const uint32_t last = static_cast<uint32_t>(start + z - 1);
    c = ksFindPart(disk->piFirst, static_cast<uint32_t>(start), last,
                   extended ? PC_EXTENDED : (PC_PRIMARY | PC_LOGICAL));
    if (!c) {
      dprintf("ksCopyPartition: Unable to find partition starting at %d\n", static_cast<int>(start));
      // Nothing to look up means nothing to delete either: rebuild the list.
      return KSERR_COPY_NOT_CREATED;
    }
    if (!extended) {
      ret = CopyInto(s, c, mode, progress.get());
      if (ret != 0) return ret;
    }
    ksSeeIfRebootNeededAndSetFlag(kRebootCopy, c);
    // The new partition renumbers those after it, as a create does.
    if (!(mode & KSCOPY_SKIP_BOOT_FIXUP)) {
      ret = UpdateDLAndDNs(BOOTFIX_CREATED, c);
      if (ret != 0) return ret;
      fixedUp = true;
    }
    if ((s->ulFlags & PI_ACTIVE) && !IsLogical(s) && !IsLogical(c) && disk != s->pDisk) {
      bool anyActive = false;
      for (partition_info_tag* p : Records(disk))
        if (p != c && (p->ulFlags & PI_ACTIVE) && !IsLogical(p)) anyActive = true;
      if (!anyActive) {
        ret = ModifyPt(disk, c->ulEpbrSect, c->ucSlot, c->ulStart, c->ulStart + c->ulSize - 1, 0x80, c->ucType);
        if (ret != 0) return ret;
        c->ulFlags |= PI_ACTIVE;
      }
    }
    ret = osNotifyCreate(c, c->ucFsType, letter);
    if (ret != 0) return ret;
    progress->Update(100, 0);
    return progress->Done();
  };
  ret = run();
  if (ret != 0 && c) {
    // A copy that did not complete leaves no partition behind, and the boot
    // configuration names the partitions as before it.
    if (fixedUp) UpdateDLAndDNs(BOOTFIX_DELETED, c);
    ksDeletePartition(c);
    vRemoveFree(disk);
    ksAddFree(disk);
    ksResetLegalOps();
  }
  progress.reset();
  ksLogUnlock(handle, 0);
  ksLogClose(handle);
  return ret;
}
