// Entry points: check, convert, move, room to move, and the type byte of a
// not-formatted partition.
#include <algorithm>
#include <memory>

#include "engine/core/disks/kscheck2.h"
#include "engine/core/disks/ksfree.h"
#include "engine/core/disks/kslegal.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/disks/kspart.h"
#include "engine/core/disks/records.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/ksengine.h"
#include "engine/core/kernel/kserror.h"
#include "engine/core/kernel/progress.h"
#include "engine/core/kernel/uibridge.h"
#include "engine/core/move/ksmove.h"
#include "engine/core/ops/enops.h"

namespace {

constexpr uint32_t kSeverityWarning = 64;
constexpr uint32_t kSeverityFatal = 128;
constexpr uint32_t kCheckMaxErrors = 100;
constexpr uint32_t kCheckUnfixed = 30;
constexpr uint32_t kCheckSeverity = 96;

char Letter(const partition_info_tag* pi) { return pi ? pi->cDriveLetter : ' '; }

}  // namespace

int enComplete(const char* name, int ret) {
  dprintf("\n%s complete (ksRet == %lu)", name, static_cast<unsigned long>(static_cast<uint32_t>(ret)));
  return ret;
}

bool enOnFirstDiskMbr(const partition_info_tag* pi) {
  return pi && pi->pDisk && pi->pDisk->usDiskNum == 0 && !IsLogical(pi);
}

int ksQueryPartFreeSects(partition_info_tag* pi) {
  if (!pi) return KSERR_BAD_ARGUMENT;
  uint32_t free = 0, files = pi->ulFiles;
  int rc = ksFsFreeSects(pi, &free, &files);
  if (rc == 0) {
    pi->ulFree = std::min(free, pi->ulSize);
    pi->ulUsed = pi->ulSize - pi->ulFree;
    pi->ulFiles = files;
    return 0;
  }
  if (rc != FSD_NOT_AVAILABLE) return rc;
  // Without free-space figures the used sectors from the start will do.
  uint32_t used = 0;
  rc = ksFsUsedSects(pi, &used);
  if (rc == 0) {
    pi->ulUsed = std::min(used, pi->ulSize);
    pi->ulFree = pi->ulSize - pi->ulUsed;
    return 0;
  }
  return rc == FSD_NOT_AVAILABLE ? 0 : rc;
}

int ksCheckFs(partition_info_tag* pi, int /*unlocked: the records' checks take no such flag*/) {
  dprintf("\nksCheckFs (%c:)  ...", Letter(pi));
  if (!pi) return enComplete("ksCheckFs", KSERR_BAD_ARGUMENT);
  int ret;
  if (pi->ucFsType == FS_BAD_MBR) {
    ret = G_pErrorList ? G_pErrorList->LogError(static_cast<int>(pi->ulEpbrSect), kSeverityFatal) : 0;
  } else {
    const FS_DRIVER* d = ksFindFsDriver(pi->ucFsType);
    ret = (d && d->check) ? d->check(pi) : FSD_NOT_AVAILABLE;
    // Only a check that ran and passed marks the partition: a later resize
    // must not take an unchecked file system for a checked one.
    if (ret == 0) pi->ulFlags |= PI_CHECKED;
  }
  return enComplete("ksCheckFs", ret);
}

int enCheck(partition_info_tag* pi, uint32_t) {
  dprintf("\nenCheck (%c) ...", Letter(pi));
  if (!pi) return enComplete("enCheck", KSERR_BAD_ARGUMENT);
  int ret = G_pErrorList ? G_pErrorList->SetupErrorList(kCheckMaxErrors, kCheckUnfixed, kCheckSeverity) : 0;
  if (ret != 0) return enComplete("enCheck", ret);
  uint32_t handle = 0;
  bool held = false;
  if (pi->ucFsType != FS_BAD_MBR) {
    ret = ksLogOpen(pi, &handle);
    if (ret != 0) return enComplete("enCheck", ret);
    held = true;
    if (ksLogLock(handle) != 0) {
      dprintf("enCheck: Unable to lock partition, continue but warn user.\n");
      ksLogClose(handle);
      held = false;
      ret = G_pErrorList ? G_pErrorList->LogError(KSERR_OPEN_FILES_NO_LOCK, kSeverityWarning) : 0;
      if (ret != 0) return enComplete("enCheck", ret);
    }
  }
  ret = ksCheckFs(pi, held ? 0 : 1);
  if (ret == 0) ret = ksLegalOps(pi);
  if (held) {
    ksLogUnlock(handle, 0);
    ksLogClose(handle);
  }
  dprintf("\nenCheck complete (ksRet == %lu)", static_cast<unsigned long>(static_cast<uint32_t>(ret)));
  return ret;
}

int enConvert(partition_info_tag* pi, const convert_info_tag* info) {
  if (!pi || !info) return KSERR_BAD_ARGUMENT;
  dprintf("\nenConvert (%c: from FSType %d to FSType %d)  ...", Letter(pi), pi->ucFsType, info->targetFsType);
  std::unique_ptr<PROGRESS> progress(new PROGRESS(UIBRIDGE_CANCEL_ALLOWED));
  if (!progress) return enComplete("enConvert", KSERR_NO_MEMORY);
  dprintf("enConvert: Convert %s\n", ksID(pi));
  const FS_DRIVER* d = ksFindFsDriver(pi->ucFsType);
  if (!d || !d->convert) return enComplete("enConvert", FSD_NOT_AVAILABLE);
  const int answer = ui ? ui->YesNo(EN_TEXT_CONVERT_HPFS_TITLE, EN_TEXT_CONVERT_HPFS, UIBRIDGE_YES, 0) : UIBRIDGE_YES;
  if (answer != UIBRIDGE_YES) return enComplete("enConvert", answer);
  progress->SetRange(0, 99);
  uint32_t out = 0;
  int ret = d->convert(pi, &out, info);
  ksLegalOps(pi);
  if (ret == 0) ret = ksQueryPartFreeSects(pi);
  if (ret == 0 && enOnFirstDiskMbr(pi)) ret = FirstMbrChanged();
  if (ret == 0) ret = progress->Done();
  return enComplete("enConvert", ret);
}

int enMove(partition_info_tag* pi, uint32_t newStart, uint32_t mode) {
  dprintf("\nenMove (%c:) ...", Letter(pi));
  if (!pi) return enComplete("enMove", KSERR_BAD_ARGUMENT);
  std::unique_ptr<PROGRESS> progress(new PROGRESS(UIBRIDGE_CANCEL_ALLOWED));
  if (!progress) return enComplete("enMove", KSERR_NO_MEMORY);
  progress->SetText(EN_TEXT_MOVING);
  dprintf("enMove: Move %s from %lu to %lu\n", ksID(pi), static_cast<unsigned long>(pi->ulStart),
          static_cast<unsigned long>(newStart));
  int ret = ksMove(pi, newStart, mode);
  if (ret == 0 && ksFindFsDriver(pi->ucFsType)) ret = ksQueryPartFreeSects(pi);
  const int legal = ksLegalOps(pi);
  (void)legal;
  if (ret == 0 && enOnFirstDiskMbr(pi)) ret = FirstMbrChanged();
  if (ret == 0) ret = progress->Done();
  return enComplete("enMove", ret);
}

int enGetMoveInfo(partition_info_tag* pi, move_info_tag* info) {
  dprintf("\nenGetMoveInfo (%c:)  ...", Letter(pi));
  if (!pi || !info || !pi->pDisk) return 0;
  *info = move_info_tag{};
  info->ulSize = pi->ulSize;
  disk_info_tag* disk = pi->pDisk;

  // Free space that directly precedes the partition, extended records apart.
  partition_info_tag* cand = nullptr;
  partition_info_tag* priCand = nullptr;
  bool found = false;
  for (partition_info_tag* p : Records(disk)) {
    if (p == pi) {
      found = true;
      break;
    }
    if (p->ucFsType == FS_FREE) {
      cand = p;
      if (!IsLogical(p)) priCand = p;
    } else if (p->ucFsType != FS_EXTENDED && p->ucFsType != FS_EPBR) {
      cand = priCand = nullptr;
    }
  }
  if (!found) cand = priCand = nullptr;

  // Toward the start.
  if (cand && !(IsLogical(cand) && !IsLogical(pi))) {
    const uint32_t unit = cand->ulCylSects;
    const uint32_t offset = IsLogical(cand) ? unit : cand->ulToNextCyl;
    uint32_t base = cand->ulStart;
    partition_info_tag* ext = ExtendedOf(disk);
    if (IsLogical(pi) && IsLogical(cand) && ext &&
        !ksFindPart(ext, 0, cand->ulStart, PC_LOGICAL)) {
      base = ext->ulStart;
      if (priCand && EndOf(priCand) == ext->ulStart) base = priCand->ulStart;
    }
    const uint64_t candEnd = EndOf(cand);
    const uint64_t rounded = unit ? ksRoundPos(offset, unit, base, KS_ROUND_UP) : base;
    // A base that rounds up past the free space's end leaves no room, not a wrapped one.
    uint64_t room = candEnd > rounded ? candEnd - rounded : 0;
    if (pi->ucFsType == FS_EXTENDED && unit) room -= room % unit;
    info->ulDown = static_cast<uint32_t>(std::min<uint64_t>(room, UINT32_MAX));
  }

  // Toward the end.
  if (pi->ucFsType == FS_EXTENDED) {
    partition_info_tag* next = pi->piNext;
    if (next && next->ucFsType == FS_EPBR) next = next->piNext;
    if (!next) {
      info->ulUp = pi->ulMaxSize > disk->usSectsPerTrack ? pi->ulMaxSize - disk->usSectsPerTrack : 0;
    } else if (next->ucFsType == FS_FREE) {
      const bool logicalFollows = next->piNext && IsLogical(next->piNext) && next->piNext->ucFsType != FS_FREE;
      uint64_t room = EndOf(next) > pi->ulStart ? EndOf(next) - pi->ulStart : 0;
      const uint64_t cyl = logicalFollows ? 0 : pi->ulCylSects;
      room = room > cyl ? room - cyl : 0;
      info->ulUp = static_cast<uint32_t>(std::min<uint64_t>(room, UINT32_MAX));
    }
  } else {
    uint32_t up = pi->ulMaxSize > pi->ulSize ? pi->ulMaxSize - pi->ulSize : 0;
    const uint64_t end = EndOf(pi);
    if (up != 0 && disk->ulTotalSects != 0xFFFFFFFFu && disk->ulTotalSects >= end)
      up = static_cast<uint32_t>(std::min<uint64_t>(up, disk->ulTotalSects - end));
    info->ulUp = up;
  }
  dprintf("\nenGetMoveInfo complete");
  return 0;
}

namespace {

// The type byte of a not-formatted partition of `size` sectors.
uint8_t UnformattedType(uint32_t size, bool lowOrLogical) {
  if (size < 32768) return 0x01;
  if (size < 65536) return 0x04;
  if (lowOrLogical) return size < 4194304 ? 0x06 : 0x07;
  if (size < 1048576) return 0x04;
  return size < 4194304 ? 0x0E : 0x07;
}

}  // namespace

int UpdateUnformatted(partition_info_tag* pi) {
  dprintf("\nUpdateUnformatted ...");
  if (!pi || !pi->pDisk) return enComplete("UpdateUnformatted", KSERR_BAD_ARGUMENT);
  if (pi->ucFsType != FS_UNFORMATTED) return enComplete("UpdateUnformatted", 0);
  const bool lowOrLogical = EndOf(pi) <= pi->pDisk->ulSects1024 || IsLogical(pi);
  uint8_t type = UnformattedType(pi->ulSize, lowOrLogical);
  if (IsPartKnownHidden(pi->ucType)) type = ApplyHidden(type, 1);
  int ret = 0;
  if (type != pi->ucType) {
    ret = ksChangePartType(pi, type, FS_UNFORMATTED);
    if (ret == 0) ret = ksLegalOps(pi);
  }
  if (ret == 0 && enOnFirstDiskMbr(pi)) ret = FirstMbrChanged();
  return enComplete("UpdateUnformatted", ret);
}

int FixupPartitionType(partition_info_tag* pi, uint8_t* type) {
  if (pi && type && IsPartKnownHidden(pi->ucType)) *type = ApplyHidden(*type, 1);
  return 0;
}
