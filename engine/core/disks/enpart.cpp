// Entry points that change the partition tables: create, delete, set active,
// hide and unhide.
#include "engine/core/disks/enpart.h"

#include <cctype>
#include <cstring>
#include <vector>

#include "engine/core/disks/enbtman.h"
#include "engine/core/disks/ksbootfix.h"
#include "engine/core/disks/kscheck2.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kserror.h"
#include "engine/core/kernel/ksengine.h"
#include "engine/core/disks/ksfree.h"
#include "engine/core/disks/kslegal.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksmem.h"
#include "engine/core/os/osdevice.h"
#include "engine/core/disks/kspart.h"
#include "engine/core/kernel/kspref.h"
#include "engine/core/kernel/fsdriver.h"
#include "engine/core/ops/enops.h"
#include "engine/core/kernel/progress.h"
#include "engine/core/kernel/uibridge.h"
#include "engine/core/disks/records.h"
#include "engine/core/kernel/secbuf.h"

namespace {

// Operation codes of the reboot rule and the boot-data notices.
constexpr int kOpCreate = 3;
constexpr int kOpDelete = 4;
constexpr int kOpHide = 15;
constexpr int kOpUnhide = 16;

// Record classes the placement rules look for.
constexpr uint32_t kPrimaryOrExtended = PC_PRIMARY | PC_EXTENDED;         // kind 3
constexpr uint32_t kLogicalNeighbours = PC_PRIMARY | PC_EPBR | PC_LOGICAL; // kind 13

// The largest not-formatted partition that is typed as FAT rather than FAT32.
constexpr uint32_t kFatLimit = 4178367;
constexpr uint32_t kFatLimit64K = 8356159;

int Complete(const char* name, int ret) {
  dprintf("\n%s complete (ksRet == %lu)", name, static_cast<unsigned long>(static_cast<uint32_t>(ret)));
  return ret;
}

bool HasLetter(const partition_info_tag* pi) {
  const char c = pi->cDriveLetter;
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A primary or the extended partition: its entry lives in the MBR.
bool InMbr(const partition_info_tag* pi) {
  return !IsLogical(pi) && pi->ucFsType != FS_FREE && pi->ucFsType != FS_EPBR && pi->ucFsType != FS_BAD_MBR;
}

bool OnFirstDisk(const partition_info_tag* pi) { return pi->pDisk && pi->pDisk->usDiskNum == 0; }

// The DOS, Windows and OS/2 types that an activation hides the others for.
bool IsDosType(uint8_t t) {
  switch (t) {
    case 0x01: case 0x04: case 0x06: case 0x07: case 0x0B: case 0x0C: case 0x0E:
    case 0x11: case 0x14: case 0x16: case 0x17: case 0x1B: case 0x1C: case 0x1E:
      return true;
    default:
      return false;
  }
}

bool IsVisibleDosType(uint8_t t) { return IsDosType(t) && (t & 0xF0) == 0; }

// A partition a set-active hid keeps its letter in its record while the
// system may give that letter to another volume.  Unhiding `pi` with its kept
// letter: when a visible record has the letter it is that volume's, and `pi`
// gives it up ('*'); otherwise `pi` takes it, and hidden records that kept
// it give it up, so that no two records name one letter (a lock through a
// stale one takes the wrong volume or none).
void SettleKeptLetter(partition_info_tag* pi) {
  disk_info_tag* first = nullptr;
  if (!HasLetter(pi) || ksGetDiskInfo(&first) != 0) return;
  const int letter = std::toupper(static_cast<unsigned char>(pi->cDriveLetter));
  std::vector<partition_info_tag*> kept;
  int disks = 0;
  for (disk_info_tag* d = first; d && disks < KS_MAX_DISKS; d = d->pNext, ++disks) {
    for (partition_info_tag* p : Records(d)) {
      if (p == pi || !HasLetter(p) || std::toupper(static_cast<unsigned char>(p->cDriveLetter)) != letter) continue;
      if (!IsListedHiddenType(p->ucType)) {
        pi->cDriveLetter = '*';
        return;
      }
      kept.push_back(p);
    }
  }
  for (partition_info_tag* p : kept) p->cDriveLetter = '*';
}

// ---------------------------------------------------------------------------

// The partition-change notice of the OS layer.  For the partitions created
// here (extended, not formatted) no boot sector is read, so it comes down to
// the boot-data addresses.
int PartitionChangeNotice(int kind, partition_info_tag* pi, uint32_t oldStart, uint32_t newStart) {
  return UpdateAbsoluteAddresses(kind, pi, oldStart, newStart);
}

// ---------------------------------------------------------------------------

int AskYesNo(uint32_t title, uint32_t text) { return ui ? ui->YesNo(title, text, UIBRIDGE_YES, 0) : UIBRIDGE_YES; }
int AskOKCancel(uint32_t title, uint32_t text) { return ui ? ui->OKCancel(title, text, 0) : UIBRIDGE_YES; }

// The first record of the disk, other than `skip`, whose class is in `mask`
// and whose claim on the disk overlaps [first, last] (an extended boot
// record whose drive lies elsewhere claims only its own track).
partition_info_tag* FindOther(disk_info_tag* disk, uint64_t first, uint64_t last, uint32_t mask,
                              const partition_info_tag* skip) {
  for (partition_info_tag* p : Records(disk)) {
    if (p == skip || !(ksPartClass(p) & mask) || p->ulSize == 0) continue;
    const uint64_t pFirst = p->ulStart;
    const uint64_t pEnd = ClaimEnd(p);
    if (pFirst <= last && pEnd > first) return p;
  }
  return nullptr;
}

// Every entry point leaves a disk with a GUID partition table alone.
int RefuseGpt(const char* name, disk_info_tag* disk) {
  dprintf("\n%s: disk %d holds a GUID partition table; it is left alone", name, disk->usDiskNum);
  return KSERR_NOT_APPLICABLE;
}


// The provisional type byte of a new partition of FS_TYPE fs.
uint8_t TypeFor(uint8_t fs, bool primary, uint32_t size, uint64_t end, uint32_t sects1024) {
  if (primary && size >= 65536 && end > sects1024) return fs == FS_FAT ? 0x0E : fs == FS_FAT32 ? 0x0C : 0x07;
  if (fs == FS_FAT) return size < 32768 ? 0x01 : size < 65536 ? 0x04 : 0x06;
  if (fs == FS_NTFS) return 0x07;
  return 0x0B;
}

// Placement of a logical drive: its extended boot record goes at a cylinder
// position, the drive one track later.  *take receives an empty extended
// boot record at the place found: the new drive takes it over, and
// ksCreatePartition keeps it where it stands in the chain.
int PlaceLogical(disk_info_tag* disk, partition_info_tag* ext, uint32_t cyl, uint32_t first, uint32_t size,
                 uint32_t* pos, uint32_t* newSize, partition_info_tag** take) {
  const uint64_t end = uint64_t{first} + size;
  uint64_t p = ksRoundSize(cyl, cyl, first, KS_ROUND_NEAREST);
  *take = nullptr;
  for (size_t n = 0; n < kMaxListWalk; ++n) {
    partition_info_tag* at = FindOther(disk, p, p, kLogicalNeighbours, nullptr);
    if (!at) break;
    // Only an extended boot record without a drive may be taken over; one
    // that holds a drive is that drive's, and the place is not free.  One off
    // the cylinders (an extended partition another tool began mid-cylinder)
    // would put the drive off its head and cylinder boundaries, which the
    // next start turns down for the type given: the drive goes further on.
    if (at->ucFsType == FS_EPBR && EpbrForFree(at) && at->ulStart % cyl == 0) {
      *take = at;
      p = at->ulStart;
      break;
    }
    p += cyl;
    if (p >= end) return KSERR_NO_ROOM;
  }

  uint64_t s = size;
  if (p != first) {
    if (end <= p) return KSERR_NO_ROOM;
    s = end - p;
  }
  // Never past the addressable end, nor past the extended partition (where
  // the new drive could not be linked).
  uint64_t limit = disk->ulEndSect;
  const uint64_t extEnd = EndOf(ext);
  if (extEnd < limit) limit = extEnd;
  if (p >= limit) return KSERR_NO_ROOM;
  if (p + s > limit) s = limit - p;
  s = ksRoundSize(0, cyl, static_cast<uint32_t>(s), KS_ROUND_NEAREST);
  while (s > 0 && p + s > limit) s = s > cyl ? s - cyl : 0;
  if (s == 0) return KSERR_NO_ROOM;

  for (size_t n = 0; FindOther(disk, p, p + s - 1, kLogicalNeighbours, *take); ++n) {
    if (s <= cyl || n >= kMaxListWalk) return KSERR_NO_ROOM;
    s -= cyl;
  }
  *pos = static_cast<uint32_t>(p);
  *newSize = static_cast<uint32_t>(s);
  return 0;
}

// Placement of a primary or extended partition: from the start of the second
// track or a cylinder position to the end of the cylinder of the requested
// end.
int PlacePrimary(disk_info_tag* disk, bool extended, uint32_t cyl, uint32_t first, uint32_t size, uint32_t* pos,
                 uint32_t* newSize) {
  uint64_t reqFirst = first;
  uint64_t reqEnd = uint64_t{first} + size;
  if (extended && reqFirst < cyl) {
    reqEnd += cyl - reqFirst;
    reqFirst = cyl;
  }
  uint64_t p = reqFirst < cyl ? disk->usSectsPerTrack
                              : ksRoundSize(cyl, cyl, static_cast<uint32_t>(reqFirst), KS_ROUND_NEAREST);
  for (size_t n = 0; FindOther(disk, p, p, kPrimaryOrExtended, nullptr); ++n) {
    p += cyl;
    if (p >= reqEnd || n >= kMaxListWalk) return KSERR_NO_ROOM;
  }

  if (disk->ulEndSect == 0) return KSERR_NO_ROOM;
  uint64_t last = reqEnd - 1;
  if (last > disk->ulEndSect - 1ull) last = disk->ulEndSect - 1ull;
  uint64_t lastPos = last < cyl ? 0 : ksRoundSize(cyl, cyl, static_cast<uint32_t>(last), KS_ROUND_DOWN);
  uint64_t endS = lastPos + cyl - 1;
  // The end of a whole cylinder may lie past the addressable end when that
  // end is not a cylinder boundary: step back like for a neighbour.
  for (size_t n = 0; endS >= disk->ulEndSect || FindOther(disk, p, endS, kPrimaryOrExtended, nullptr); ++n) {
    if (lastPos < cyl || n >= kMaxListWalk) return KSERR_NO_ROOM;
    lastPos -= cyl;
    endS = lastPos + cyl - 1;
    if (lastPos <= p) return KSERR_NO_ROOM;
  }
  if (endS < p) return KSERR_NO_ROOM;
  *pos = static_cast<uint32_t>(p);
  *newSize = static_cast<uint32_t>(endS - p + 1);
  return 0;
}

// A partition whose formatting failed is taken away again.
void UndoCreate(partition_info_tag* pi) {
  partition_info_tag* clone = nullptr;
  if (ksClonePi(pi, &clone) != 0 || !clone) {
    dprintf("\nenCreate: Unable to restore to pre-create state.");
    return;
  }
  disk_info_tag* disk = pi->pDisk;
  int rc = ksDeletePartition(pi);
  if (rc != 0) dprintf("\nenCreate: Failed in call to ksDeletePartition %lu.", static_cast<unsigned long>(rc));
  rc = osNotifyDelete(clone);
  if (rc != 0) dprintf("\nenCreate: Failed in call to osNotifyDelete %lu.", static_cast<unsigned long>(rc));
  vRemoveFree(disk);
  ksAddFree(disk);
  ksResetLegalOps();
  ksFreeClone(&clone);
}

int CreateInFree(partition_info_tag* freePi, uint8_t fsType, const char* label, uint32_t size, uint32_t first,
                 uint32_t mode, char letter, PROGRESS* progress) {
  if (!freePi || !freePi->pDisk || freePi->ucFsType != FS_FREE) return KSERR_NOT_FREE_SPACE;
  const bool formatted = fsType != FS_EXTENDED && fsType != FS_UNFORMATTED;
  if (formatted) {
    // Nothing is written for a file system the engine cannot format.
    const FS_DRIVER* d = ksFindFsDriver(fsType);
    if (!d || !d->format) {
      dprintf("\nenCreate: formatting as file system %u is not available", static_cast<unsigned>(fsType));
      return KSERR_NOT_APPLICABLE;
    }
  }
  if (size == 0) return KSERR_PT_NO_SECTORS;
  disk_info_tag* disk = freePi->pDisk;
  if (ksDiskHasGpt(disk)) return RefuseGpt("enCreate", disk);
  // A request the engine cannot address as asked is refused, never cut short.
  if (uint64_t{first} + size > disk->ulEndSect) {
    dprintf("\nenCreate: %lu sectors at %lu reach past sector %lu, the end of what the engine addresses",
            static_cast<unsigned long>(size), static_cast<unsigned long>(first),
            static_cast<unsigned long>(disk->ulEndSect));
    return KSERR_NO_ROOM;
  }
  uint32_t cyl = freePi->ulCylSects;
  if (cyl == 0) cyl = uint32_t{disk->usHeads} * disk->usSectsPerTrack;
  if (cyl == 0 || disk->usSectsPerTrack == 0) return KSERR_BAD_ARGUMENT;

  partition_info_tag* ext = ksFindPart(disk->piFirst, first, first, PC_EXTENDED);
  const bool logical = ext != nullptr;
  const uint64_t end = uint64_t{first} + size;

  uint8_t type;
  if (fsType == FS_EXTENDED) {
    if (ExtendedOf(disk)) return KSERR_NO_ROOM;
    type = end > disk->ulSects1024 ? 0x0F : 0x05;
  } else if (formatted) {
    type = TypeFor(fsType, !logical, size, end, disk->ulSects1024);
  } else {
    const PREFERENCES* prefs = ui ? ui->preferences : nullptr;
    const uint32_t limit = (prefs && prefs->GetAllow64KClusters()) ? kFatLimit64K : kFatLimit;
    type = TypeFor(size > limit ? FS_FAT32 : FS_FAT, !logical, size, end, disk->ulSects1024);
  }

  uint32_t pos = 0, newSize = 0;
  partition_info_tag* take = nullptr;
  int ret = logical ? PlaceLogical(disk, ext, cyl, first, size, &pos, &newSize, &take)
                    : PlacePrimary(disk, fsType == FS_EXTENDED, cyl, first, size, &pos, &newSize);
  if (ret != 0) return ret;
  dprintf("\nenCreate: type 0x%02X at %lu, %lu sectors", type, static_cast<unsigned long>(pos),
          static_cast<unsigned long>(newSize));
  ret = ksCreatePartition(disk, type, pos, newSize, 0);
  if (ret != 0) return ret;
  const uint32_t kind = fsType == FS_EXTENDED ? PC_EXTENDED : (PC_PRIMARY | PC_LOGICAL);
  const uint32_t diskLast = disk->ulEndSect > disk->ulTotalSects ? disk->ulEndSect - 1 : disk->ulTotalSects - 1;
  partition_info_tag* pi = ksFindPart(disk->piFirst, pos, diskLast, kind);
  if (!pi) return KSERR_BAD_POINTER;

  ret = osNotifyCreate(pi, fsType, letter);
  if (ret != 0) return ret;
  if (!formatted) {
    pi->ucFsType = fsType;
  } else {
    ret = enFormat(pi, fsType, label, mode);
    if (ret != 0) {
      UndoCreate(pi);
      return ret;
    }
  }

  ret = ksResetLegalOps();
  if (ret == 0) ret = PartitionChangeNotice(kOpCreate, pi, 0, pi->ulStart);
  if (ret == 0) ret = ksSeeIfRebootNeededAndSetFlag(kOpCreate, pi);
  if (ret == 0 && InMbr(pi) && OnFirstDisk(pi)) ret = FirstMbrChanged();
  if (ret == 0) ret = UpdateDLAndDNs(kOpCreate, pi);
  // The partition is made; an answer to the last progress report cannot
  // take it back.
  if (ret == 0) progress->Done();
  return ret;
}

}  // namespace

bool IsListedHiddenType(uint8_t t) { return IsDosType(t) && (t & 0xF0) == 0x10; }

int WriteBootIndicators(disk_info_tag* disk, uint32_t tableSect, const BootByte* changes, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (changes[i].slot >= PT_ENTRIES) return KSERR_BAD_ARGUMENT;
  SectorBuf sb;
  if (!sb) return KSERR_NO_SECTOR_BUF;
  uint8_t* buf = sb.get();
  int ret = phyRead(disk, tableSect, buf, 1);
  if (ret != 0) return ret;
  for (size_t i = 0; i < count; ++i) buf[PT_ENTRY_OFS + PT_ENTRY_SIZE * changes[i].slot] = changes[i].value;
  return phyWrite(disk, tableSect, buf, 1);
}

int enCreate(partition_info_tag* freePi, uint8_t fsType, const char* label, uint32_t size, uint32_t firstSect,
             uint32_t mode, char letter) {
  dprintf("\nenCreate (%c) ...", letter ? letter : ' ');
  PROGRESS* progress = new PROGRESS(UIBRIDGE_CANCEL_ALLOWED);
  if (!progress) return Complete("enCreate", KSERR_NO_MEMORY);
  progress->SetText(EN_TEXT_CREATING);
  const int ret = CreateInFree(freePi, fsType, label, size, firstSect, mode, letter, progress);
  delete progress;
  return Complete("enCreate", ret);
}

int enDelete(partition_info_tag* pi) {
  dprintf("\nenDelete (%c) ...", pi ? pi->cDriveLetter : ' ');
  if (!pi || !pi->pDisk) return Complete("enDelete", KSERR_BAD_ARGUMENT);
  if (ksDiskHasGpt(pi->pDisk)) return Complete("enDelete", RefuseGpt("enDelete", pi->pDisk));
  if (IsLogical(pi) && !ksChainSound(pi->pDisk)) {
    dprintf("\nenDelete: the logical drive chain of disk %d cannot be edited safely", pi->pDisk->usDiskNum);
    return Complete("enDelete", KSERR_PT_CHAIN);
  }

  if ((pi->ulFlags & PI_ACTIVE) && !IsLogical(pi) && OnFirstDisk(pi)) {
    const int answer = AskOKCancel(EN_TITLE_WARNING, EN_TEXT_ACTIVE_DELETE);
    if (answer != 0) return Complete("enDelete", answer);
  }

  disk_info_tag* disk = pi->pDisk;
  uint32_t handle = 0;
  int ret = ksLogOpen(pi, &handle);
  if (ret != 0) return Complete("enDelete", ret);
  int ret2 = 0;
  ret = ksLogLock(handle);
  if (ret == 0) {
    ret = osNotifyDismount(pi);
    const int unlock = ksLogUnlock(handle, 0);
    if (ret == 0) ret = unlock;
  }

  if (ret == 0 && InMbr(pi) && (pi->ulBmLegalOps & 0x2))
    ret = UpdateAbsoluteAddresses(kOpDelete, pi, pi->ulStart, 0);
  if (ret == 0) {
    ksSeeIfRebootNeededAndSetFlag(kOpDelete, pi);
    if (InMbr(pi) && OnFirstDisk(pi)) ret2 = FirstMbrChanged();
    ret = UpdateDLAndDNs(kOpDelete, pi);
  }
  if (ret == 0) {
    partition_info_tag* copy = nullptr;
    ret = ksClonePi(pi, &copy);
    if (ret == 0) {
      ret = ksDeletePartition(pi);  // frees pi
      pi = nullptr;
      if (ret == 0) ret = osNotifyDelete(copy);
      ksFreeClone(&copy);
    }
  }
  if (ret == 0) {
    vRemoveFree(disk);
    ret = ksAddFree(disk);
  }
  if (ret == 0) ret = ksResetLegalOps();

  ksLogClose(handle);
  dprintf("\nenDelete complete (ksRet == %lu) (ksRet2 == %lu)", static_cast<unsigned long>(static_cast<uint32_t>(ret)),
          static_cast<unsigned long>(static_cast<uint32_t>(ret2)));
  return ret != 0 ? ret : ret2;
}

int enSetActive(partition_info_tag* pi) {
  dprintf("\nenSetActive ...");
  if (!pi || !pi->pDisk) return Complete("enSetActive", KSERR_BAD_ARGUMENT);
  disk_info_tag* disk = pi->pDisk;
  if (ksDiskHasGpt(disk)) return Complete("enSetActive", RefuseGpt("enSetActive", disk));
  // The stand-in of a disk whose table was refused is no partition: refused
  // with the table's own finding (a 0 would report a change never made).
  if (pi->ucFsType == FS_BAD_MBR || (disk->ulFlags & DISK_BAD_MBR)) {
    dprintf("\nenSetActive: %s: the disk's partition table was refused\n", ksID(pi));
    const int code = pi->ucFsType == FS_BAD_MBR ? static_cast<int>(pi->ulEpbrSect) : 0;
    return Complete("enSetActive", code != 0 ? code : KSERR_BAD_ARGUMENT);
  }

  if (pi->ulFlags & PI_CAN_SET_ACTIVE) {
    partition_info_tag* oldActive = nullptr;
    for (partition_info_tag* p : Records(disk))
      if ((p->ulFlags & PI_ACTIVE) && !IsLogical(p)) {
        oldActive = p;
        break;
      }

    if (oldActive != pi) {
      if (pi->ucSlot >= PT_ENTRIES) return Complete("enSetActive", KSERR_BAD_ARGUMENT);
      // Every active entry of the new partition's table is cleared in the same
      // write that activates it, so that a failure never leaves two active
      // entries (nor, from a damaged table, a second one left over).
      BootByte changes[PT_ENTRIES];
      size_t count = 0;
      std::vector<partition_info_tag*> cleared;
      for (partition_info_tag* p : Records(disk)) {
        if (p == pi || !(p->ulFlags & PI_ACTIVE) || p->ulEpbrSect != pi->ulEpbrSect || p->ucSlot >= PT_ENTRIES)
          continue;
        if (count < PT_ENTRIES - 1) {
          changes[count++] = {p->ucSlot, 0};
          cleared.push_back(p);
        }
      }
      // An old active entry in another table (it cannot be in the MBR when the
      // new one is not) is cleared first: a failure then leaves none active.
      if (oldActive && oldActive->ulEpbrSect != pi->ulEpbrSect) {
        const BootByte off{oldActive->ucSlot, 0};
        const int ret = WriteBootIndicators(disk, oldActive->ulEpbrSect, &off, 1);
        if (ret != 0) return Complete("enSetActive", ret);
        oldActive->ulFlags &= ~PI_ACTIVE;
      }
      changes[count++] = {pi->ucSlot, PT_BOOT_ACTIVE};
      const int ret = WriteBootIndicators(disk, pi->ulEpbrSect, changes, count);
      if (ret != 0) return Complete("enSetActive", ret);
      pi->ulFlags |= PI_ACTIVE;
      for (partition_info_tag* p : cleared) p->ulFlags &= ~PI_ACTIVE;
    }

    ksResetLegalOps(disk);
    if (IsDosType(pi->ucType)) {
      for (partition_info_tag* p : Records(disk))
        if (p != pi && !IsLogical(p) && (p->ulFlags & PI_CAN_HIDE)) enHide(p, EN_HIDE_HELD);
    }
    if (pi->ulFlags & PI_CAN_UNHIDE) {
      enHide(pi, 0);
      if (OnFirstDisk(pi)) pi->ulFlags &= ~PI_CAN_HIDE;
    }
  }

  int ret = 0;
  if (InMbr(pi) && OnFirstDisk(pi)) ret = FirstMbrChanged();
  return Complete("enSetActive", ret);
}

int enHide(partition_info_tag* pi, uint32_t options) {
  if (!pi || !pi->pDisk) {
    dprintf("\nenHide ...");
    return Complete("enHide", KSERR_BAD_ARGUMENT);
  }
  disk_info_tag* disk = pi->pDisk;
  if (ksDiskHasGpt(disk)) return Complete("enHide", RefuseGpt("enHide", disk));
  // Hiding sets bit 0x10, unhiding keeps the low four bits: right only for the
  // types the legal operations offer it for.  Anything else (a Linux or BSD
  // type, say) would have its type byte destroyed, so it is refused.
  const bool hide = (pi->ulFlags & PI_CAN_HIDE) && IsVisibleDosType(pi->ucType);
  const bool unhide = !hide && (pi->ulFlags & PI_CAN_UNHIDE) && IsListedHiddenType(pi->ucType);
  if (!hide && !unhide) {
    dprintf("\nenHide: %s (type 0x%02X) can be neither hidden nor unhidden", ksID(pi), pi->ucType);
    return Complete("enHide", KSERR_NOT_APPLICABLE);
  }

  int ret = 0;
  bool opened = false;
  bool go = true;
  uint32_t handle = 0;
  uint8_t newType = pi->ucType;
  if (hide) {
    dprintf("\nenHide (hiding partition %c:) ...", pi->cDriveLetter);
    if (!(options & EN_HIDE_HELD) && !(pi->ulFlags & PI_LOCKED)) {
      ret = ksLogOpen(pi, &handle);
      if (ret != 0) return Complete("enHide", ret);
      ret = ksLogLock(handle);
      if (ret != 0) {
        ksLogClose(handle);
        return Complete("enHide", ret);
      }
      opened = true;
    }
    if (!(options & EN_HIDE_HELD) && HasLetter(pi)) ret = osNotifyDelete(pi);
    if (ret == 0 && (pi->ulFlags & PI_ACTIVE) && !OnFirstDisk(pi)) {
      const BootByte off{pi->ucSlot, 0};
      ret = WriteBootIndicators(disk, pi->ulEpbrSect, &off, 1);
      if (ret == 0) pi->ulFlags &= ~PI_ACTIVE;
    }
    if (ret == 0 && IsLogical(pi) && pi->ucBmBootable != 0) {
      const int answer = AskYesNo(EN_TITLE_WARNING, EN_TEXT_HIDE_BM_BOOTABLE);
      if (answer != UIBRIDGE_YES) {
        go = false;
        ret = answer == UIBRIDGE_NO ? 0 : answer;
      }
    }
    if (ret == 0 && go) {
      ksSeeIfRebootNeededAndSetFlag(kOpHide, pi);
      newType = static_cast<uint8_t>(pi->ucType | 0x10);
    }
  } else {
    dprintf("\nenHide (unhiding partition with new drive letter %c:) ...", pi->cDriveLetter);
    if (!IsLogical(pi)) {
      bool otherVisible = false;
      for (partition_info_tag* p : Records(disk))
        otherVisible = otherVisible || (p != pi && InMbr(p) && IsVisibleDosType(p->ucType));
      if (otherVisible) {
        const int answer = AskYesNo(EN_TITLE_WARNING, EN_TEXT_UNHIDE_MULTIPLE);
        if (answer != UIBRIDGE_YES) return Complete("enHide", answer);
      }
    }
    ksSeeIfRebootNeededAndSetFlag(kOpUnhide, pi);
    newType = static_cast<uint8_t>(pi->ucType & 0x0F);
  }

  bool changed = false;
  if (ret == 0 && go) {
    ret = ksChangePartType(pi, newType, pi->ucFsType);
    if (ret == 0) {
      changed = true;
      if (unhide) SettleKeptLetter(pi);
      if (unhide && HasLetter(pi) && osQueryCanMount(newType, pi->ucFsType)) ret = osNotifyMount(pi);
      if (ret == 0) {
        ret = ksLegalOps(pi);
        if (InMbr(pi) && OnFirstDisk(pi)) ret = FirstMbrChanged();
      }
    }
  }

  if (opened) {
    ksLogUnlock(handle, 0);
    ksLogClose(handle);
    // The volume is gone from the OS with its letter; a hide that did not
    // happen keeps the letter.
    if (changed) pi->cDriveLetter = '*';
  }
  return Complete("enHide", ret);
}
