#include "engine/core/move/ksmove.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <vector>

#include "engine/core/disks/enbtman.h"
#include "engine/core/disks/kscheck2.h"
#include "engine/core/disks/records.h"
#include "engine/core/kernel/fsdriver.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kserror.h"
#include "engine/core/disks/ksfree.h"
#include "engine/core/disks/kslegal.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksmem.h"
#include "engine/core/os/osdevice.h"
#include "engine/core/disks/kspart.h"
#include "engine/core/kernel/progress.h"
#include "engine/core/kernel/uibridge.h"
#include "engine/core/move/movecommon.h"

namespace {

using movecommon::Complete;
using movecommon::kDiskSect;
using movecommon::kOpMove;
using movecommon::UL;

constexpr uint8_t kInProgressType = 0x3C;
// A start above this is a front end's fault, never a place on a disk.
constexpr uint32_t kGuiStartLimit = 0xF0000000u;

bool Completed(int rc) { return rc == 0 || rc == KSERR_MOVED_WITH_ERRORS; }

// The first error is the result; a move that completed with lost sectors
// gives way to any later real failure (the lost sectors are in the log).
void Keep(int& ret, int rc) {
  if (rc != 0 && (ret == 0 || ret == KSERR_MOVED_WITH_ERRORS)) ret = rc;
}

// The sectors a disk may be addressed up to.
uint64_t DiskEnd(const disk_info_tag* disk) { return std::max(disk->ulEndSect, disk->ulTotalSects); }

// The record right before pi in its disk's list; null for the first or when
// pi is not in the list.
partition_info_tag* PrevRecord(partition_info_tag* pi) {
  partition_info_tag* prev = nullptr;
  for (partition_info_tag* p : Records(pi->pDisk)) {
    if (p == pi) return prev;
    prev = p;
  }
  return nullptr;
}

bool InList(const partition_info_tag* pi) {
  for (partition_info_tag* p : Records(pi->pDisk))
    if (p == pi) return true;
  return false;
}

// Puts pi back in its place in the order of starts.
void Relink(partition_info_tag* pi) {
  if (UnlinkRecord(pi)) vAddPi(pi);
}

// The first record of the disk, other than free space and the records
// allowed, that shares a sector with [first, end).
partition_info_tag* Obstacle(disk_info_tag* disk, uint64_t first, uint64_t end,
                             std::initializer_list<const partition_info_tag*> allowed) {
  for (partition_info_tag* p : Records(disk)) {
    if (p->ucFsType == FS_FREE) continue;
    if (std::find(allowed.begin(), allowed.end(), p) != allowed.end()) continue;
    if (p->ulStart < end && EndOf(p) > first) return p;
  }
  return nullptr;
}

// A logical drive (not an extended boot record, not free space) of the
// extended partition, other than `except`, that shares a sector with [first, end).
bool LogicalDriveIn(partition_info_tag* ext, uint64_t first, uint64_t end, const partition_info_tag* except) {
  for (partition_info_tag* p : Records(ext->pDisk)) {
    if (!IsLogical(p) || p == except || p->ucFsType == FS_FREE || p->ucFsType == FS_EPBR) continue;
    if (p->ulStart < end && EndOf(p) > first) return true;
  }
  return false;
}

// The partition as it was before the operation; the drivers and the volume
// read it from here.  (The copy entry saves the state itself.)
void SaveMoveState(partition_info_tag* pi) {
  pi->ulSavedStart = pi->ulStart;
  pi->ulSavedSize = pi->ulSize;
  pi->ulSavedEpbrSect = pi->ulEpbrSect;
  pi->ucSavedSlot = pi->ucSlot;
  pi->ucSavedType = pi->ucType;
  pi->ucSavedFsType = pi->ucFsType;
}

// The type byte that fits where a moved partition now ends: the LBA forms
// beyond the sectors below cylinder 1024, the plain ones within them.  A
// logical drive always gets the plain FAT types.
uint8_t AdjustedType(uint8_t t, bool beyond1024, bool logical) {
  if (logical) {
    if (t == 14) return 6;
    if (t == 12) return 11;
    return t;
  }
  if (beyond1024) {
    switch (t) {
      case 6: return 14;
      case 11: return 12;
      case 22: return 30;
      case 27: return 28;
      default: return t;
    }
  }
  switch (t) {
    case 14: return 6;
    case 12: return 11;
    case 30: return 22;
    case 28: return 27;
    default: return t;
  }
}

void SetupErrors() {
  if (G_pErrorList) G_pErrorList->SetupErrorList(100, 1, KSERR_SEV_ERROR);
}

// The check before a move, for the file systems whose record asks for one,
// when it has not passed in this run.  *rangeStart: where the move's own
// progress begins.  A check that mounts what it reads (FSD_CHECK_MOUNTS) is
// given the volume the move will use, so that the file system's tables are
// read once: *checked holds it afterwards (else it stays empty).
int CheckBeforeMove(partition_info_tag* pi, PROGRESS* prog, uint32_t* rangeStart,
                    std::unique_ptr<VOLUME_BASE>* checked) {
  *rangeStart = 0;
  const FS_DRIVER* driver = ksFindFsDriver(pi->ucFsType);
  if (!driver || !(driver->flags & FSD_CHECK_BEFORE_MOVE)) return 0;
  if (pi->ulFlags & PI_CHECKED) return 0;
  prog->SetRange(0, 4);
  if ((driver->flags & FSD_CHECK_MOUNTS) && driver->makeVolume && !pi->pVolume && ksCanMovePartType(pi)) {
    checked->reset(driver->makeVolume(pi));
    if (!*checked) return KSERR_NO_MEMORY;
  }
  if (int rc = Check(pi, true); rc != 0) {
    checked->reset();
    return rc;
  }
  *rangeStart = 5;
  return 0;
}

// The checked volume goes to the move with the record it moves from.
int HandOver(std::unique_ptr<VOLUME_BASE>* checked, partition_info_tag* source, uint32_t* flags) {
  if (!*checked) return 0;
  if (int rc = (*checked)->SetPi(source); rc != 0) return rc;
  checked->release();
  *flags |= MOVE_FLAG_MOUNTED;
  return 0;
}

// The check after a completed move, in the last stretch of the progress.
int CheckAfterMove(partition_info_tag* pi, PROGRESS* prog) {
  prog->SetRange(96, 100);
  SetupErrors();
  const int rc = Check(pi);
  // The move is complete: a cancel answer here changes nothing.
  prog->Done();
  return rc;
}

// ---------------------------------------------------------------------------
// Where a logical drive and its extended boot record were, exactly, so that a
// move that is given up puts back the very sectors and records it changed.
// (Moving the record back with the table editor would place it one track
// before the drive, which is a different sector for drives laid out with
// another distance from their record.)

struct LogicalPlace {
  partition_info_tag* pi = nullptr;
  uint32_t pStart = 0, pSize = 0, pEpbrSect = 0;
  uint8_t pSlot = PI_NO_SLOT;
  partition_info_tag* x = nullptr;  // the drive's extended boot record
  uint32_t xStart = 0, xSize = 0, xEpbrSect = 0;
  uint8_t xSlot = PI_NO_SLOT;
  partition_info_tag* w = nullptr;  // the next extended boot record
  uint32_t wEpbrSect = 0;
  uint8_t wSlot = PI_NO_SLOT;
  uint32_t ownSect = 0;             // the table sector holding the drive's entry
  uint8_t own[kDiskSect] = {};
  bool haveLink = false;            // the table holding the link to x
  uint32_t linkSect = 0;
  uint8_t link[kDiskSect] = {};
};

int CapturePlace(partition_info_tag* pi, partition_info_tag* x, LogicalPlace* s) {
  s->pi = pi;
  s->pStart = pi->ulStart;
  s->pSize = pi->ulSize;
  s->pEpbrSect = pi->ulEpbrSect;
  s->pSlot = pi->ucSlot;
  s->x = x;
  s->xStart = x->ulStart;
  s->xSize = x->ulSize;
  s->xEpbrSect = x->ulEpbrSect;
  s->xSlot = x->ucSlot;
  s->w = piNextEpbr(pi);
  if (s->w) {
    s->wEpbrSect = s->w->ulEpbrSect;
    s->wSlot = s->w->ucSlot;
  }
  s->ownSect = pi->ulEpbrSect;
  int rc = phyRead(pi->pDisk, s->ownSect, s->own, 1);
  if (rc != 0) return rc;
  s->haveLink = x->ucSlot != PI_NO_SLOT && x->ulEpbrSect != PI_NO_TABLE_SECT;
  if (s->haveLink) {
    s->linkSect = x->ulEpbrSect;
    rc = phyRead(pi->pDisk, s->linkSect, s->link, 1);
  }
  return rc;
}

int RestorePlace(LogicalPlace* s) {
  disk_info_tag* disk = s->pi->pDisk;
  int ret = 0;
  if (s->haveLink) Keep(ret, phyWrite(disk, s->linkSect, s->link, 1));
  Keep(ret, phyWrite(disk, s->ownSect, s->own, 1));
  s->pi->ulStart = s->pStart;
  s->pi->ulSize = s->pSize;
  s->pi->ulEpbrSect = s->pEpbrSect;
  s->pi->ucSlot = s->pSlot;
  s->x->ulStart = s->xStart;
  s->x->ulSize = s->xSize;
  s->x->ulEpbrSect = s->xEpbrSect;
  s->x->ucSlot = s->xSlot;
  if (s->w) {
    s->w->ulEpbrSect = s->wEpbrSect;
    s->w->ucSlot = s->wSlot;
  }
  Relink(s->x);
  Relink(s->pi);
  return ret;
}

// What a logical drive's move has changed so far, named step by step, so that
// a move given up before the point of no return puts back exactly those.
struct LogicalUndo {
  bool type = false;        // the entry carries the in-progress type
  bool place = false;       // the entry and its record moved (put back from the LogicalPlace)
  bool startField = false;  // the record's start was set to the new place
  bool size = false;        // the entry was grown over both places
  bool firstFree = false;   // the extended partition's first free area was taken away

  // Puts back, in this order, the place, the type, the start and the size.
  int Restore(partition_info_tag* pi, LogicalPlace* saved, uint32_t savedStart, uint32_t savedSize) const {
    int ret = 0;
    if (place) Keep(ret, RestorePlace(saved));
    if (type) Keep(ret, ksChangePartType(pi, pi->ucSavedType, pi->ucSavedFsType));
    if (startField) pi->ulStart = savedStart;
    if (size) Keep(ret, ksResizePartition(pi, savedSize));
    return ret;
  }

  // The chain must begin at the extended partition's start again unless a
  // logical drive now lies before this one.
  int RebuildFirstFree(partition_info_tag* ext, partition_info_tag* pi) const {
    if (!firstFree || LogicalDriveIn(ext, ext->ulStart, pi->ulStart, pi)) return 0;
    int ret = 0;
    Keep(ret, ksDelete1stFree(ext));
    partition_info_tag* own = PrevRecord(pi);
    if (own && own->ucFsType == FS_EPBR && ext->ulStart < own->ulStart) {
      Keep(ret, ksCreate1stFree(ext, ext->ulStart));
      Keep(ret, ksAdd1stEpbrPi(ext));
    }
    return ret;
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Room to move and the type of an unformatted partition.

int ksQueryMoveRoom(partition_info_tag* pi, uint32_t* down, uint32_t* up) {
  if (!pi || !pi->pDisk || !down || !up) return KSERR_BAD_ARGUMENT;
  *down = 0;
  *up = 0;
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
  // A record its disk does not list has no neighbours to move into.
  if (!found) cand = priCand = nullptr;

  // Toward the start.
  if (cand && !(IsLogical(cand) && !IsLogical(pi))) {
    const uint32_t unit = cand->ulCylSects;
    const uint32_t offset = IsLogical(cand) ? unit : cand->ulToNextCyl;
    uint32_t base = cand->ulStart;
    partition_info_tag* ext = ExtendedOf(disk);
    if (IsLogical(pi) && IsLogical(cand) && ext && !ksFindPart(ext, 0, cand->ulStart, PC_LOGICAL)) {
      // The first free area of the extended partition: the drive may move on
      // into primary free space right before it (the extended partition grows).
      base = ext->ulStart;
      if (priCand && EndOf(priCand) == ext->ulStart) base = priCand->ulStart;
    }
    const uint64_t candEnd = EndOf(cand);
    const uint64_t rounded = unit ? ksRoundPos(offset, unit, base, KS_ROUND_UP) : base;
    // A base that rounds up past the free space's end leaves no room, not a wrapped one.
    uint64_t room = candEnd > rounded ? candEnd - rounded : 0;
    if (pi->ucFsType == FS_EXTENDED && unit) room -= room % unit;
    *down = static_cast<uint32_t>(std::min<uint64_t>(room, UINT32_MAX));
  }

  // Toward the end.
  if (pi->ucFsType == FS_EXTENDED) {
    partition_info_tag* next = pi->piNext;
    if (next && next->ucFsType == FS_EPBR) next = next->piNext;
    if (!next) {
      *up = pi->ulMaxSize > disk->usSectsPerTrack ? pi->ulMaxSize - disk->usSectsPerTrack : 0;
    } else if (next->ucFsType == FS_FREE) {
      const bool logicalFollows = next->piNext && IsLogical(next->piNext) && next->piNext->ucFsType != FS_FREE;
      uint64_t room = EndOf(next) > pi->ulStart ? EndOf(next) - pi->ulStart : 0;
      const uint64_t cyl = logicalFollows ? 0 : pi->ulCylSects;
      room = room > cyl ? room - cyl : 0;
      *up = static_cast<uint32_t>(std::min<uint64_t>(room, UINT32_MAX));
    }
  } else {
    uint32_t room = pi->ulMaxSize > pi->ulSize ? pi->ulMaxSize - pi->ulSize : 0;
    const uint64_t end = EndOf(pi);
    if (room != 0 && disk->ulTotalSects != 0xFFFFFFFFu && disk->ulTotalSects >= end)
      room = static_cast<uint32_t>(std::min<uint64_t>(room, disk->ulTotalSects - end));
    *up = room;
  }
  return 0;
}

int ksUpdateUnformattedType(partition_info_tag* pi) {
  if (!pi || !pi->pDisk) return KSERR_BAD_ARGUMENT;
  if (pi->ucFsType != FS_UNFORMATTED) return 0;
  // The type an unformatted partition of this size and place would be given
  // when created: small FAT, FAT16, FAT16 over 32 MiB, LBA beyond cylinder 1024.
  const uint32_t size = pi->ulSize;
  const bool lowOrLogical = EndOf(pi) <= pi->pDisk->ulSects1024 || IsLogical(pi);
  uint8_t type;
  if (size < 32768)
    type = 0x01;
  else if (size < 65536)
    type = 0x04;
  else if (lowOrLogical)
    type = size < 4194304 ? 0x06 : 0x07;
  else if (size < 1048576)
    type = 0x04;
  else
    type = size < 4194304 ? 0x0E : 0x07;
  if (IsPartKnownHidden(pi->ucType)) type = ApplyHidden(type, 1);
  if (type == pi->ucType) return 0;
  const int ret = ksChangePartType(pi, type, FS_UNFORMATTED);
  return ret != 0 ? ret : ksLegalOps(pi);
}

// ---------------------------------------------------------------------------
// The drivers.

int MovePrimary(partition_info_tag* pi, uint32_t newStart, uint32_t* state, uint32_t mode) {
  dprintf("\nMovePrimary ...");
  if (!pi || !pi->pDisk || !state) return Complete("MovePrimary", KSERR_BAD_ARGUMENT);
  disk_info_tag* disk = pi->pDisk;
  const uint32_t savedStart = pi->ulSavedStart;
  const uint32_t savedSize = pi->ulSavedSize;
  const uint64_t savedEnd = uint64_t{savedStart} + savedSize;
  const uint64_t newEnd = uint64_t{newStart} + savedSize;
  if (savedSize == 0 || newStart == savedStart || pi->ulStart != savedStart)
    return Complete("MovePrimary", KSERR_BAD_ARGUMENT);

  SetupErrors();
  std::unique_ptr<PROGRESS> prog(new PROGRESS(UIBRIDGE_CANCEL_ALLOWED));
  if (!prog) return Complete("MovePrimary", KSERR_NO_MEMORY);
  uint32_t rangeStart = 0;
  std::unique_ptr<VOLUME_BASE> checked;
  int ret = CheckBeforeMove(pi, prog.get(), &rangeStart, &checked);
  if (ret != 0) return Complete("MovePrimary", ret);
  prog->SetRange(rangeStart, 95);
  pi->ulFlags &= ~PI_CHECKED;
  *state = MOVE_STATE_DONE;

  if (newEnd > DiskEnd(disk) || newStart == 0) return Complete("MovePrimary", KSERR_NOT_APPLICABLE);
  if (ksFindPart(disk->piFirst, newStart, static_cast<uint32_t>(newEnd - 1), PC_EXTENDED)) {
    dprintf("MovePrimary: an extended partition lies in the way\n");
    return Complete("MovePrimary", KSERR_NOT_APPLICABLE);
  }
  const uint64_t unionFirst = std::min<uint64_t>(newStart, savedStart);
  if (partition_info_tag* o = Obstacle(disk, unionFirst, std::max(newEnd, savedEnd), {pi})) {
    dprintf("MovePrimary: the partition at %lu lies in the way\n", UL(o->ulStart));
    return Complete("MovePrimary", KSERR_NOT_APPLICABLE);
  }

  partition_info_tag* clone = nullptr;
  ret = ksClonePi(pi, &clone);
  if (ret != 0) return Complete("MovePrimary", ret);
  clone->pVolume = nullptr;  // the volume, if any, belongs to the partition
  vRemoveFree(disk);
  *state = MOVE_STATE_UNDOABLE;

  // The in-progress type marks an interrupted move on disk.
  ret = ksChangePartType(pi, kInProgressType, FS_DAZIZE);
  partition_info_tag* target = nullptr;
  partition_info_tag* source = nullptr;
  if (ret == 0) {
    if (newStart < savedStart) {
      ret = ksUpdatePt(pi, newStart, static_cast<uint32_t>(savedEnd));
      target = pi;
      source = clone;
    } else {
      // The entry spans both places while the data moves up.
      ret = ksUpdatePt(clone, savedStart, static_cast<uint32_t>(newEnd));
      if (ret == 0) {
        pi->ulSize = clone->ulSize;
        clone->ulStart = newStart;
        clone->ulSize = savedSize;
        target = clone;
        source = pi;
      }
    }
  }
  uint32_t moveFlags = MOVE_FLAG_DRIVER;
  if (ret == 0) ret = HandOver(&checked, source, &moveFlags);
  if (ret == 0) ret = MoveVolume(target, source, state, mode, moveFlags);
  const int moved = ret;

  if (*state == MOVE_STATE_DONE) {
    // The data is at the new place (or on its way there): the table says so.
    Keep(ret, ksUpdatePt(pi, newStart, static_cast<uint32_t>(newEnd)));
    if (Completed(moved)) {
      const bool beyond = newEnd > disk->ulSects1024 && !IsLogical(pi);
      Keep(ret, ksChangePartType(pi, AdjustedType(pi->ucSavedType, beyond, IsLogical(pi)), pi->ucSavedFsType));
      Keep(ret, CheckAfterMove(pi, prog.get()));
    }
  }
  prog.reset();
  if (*state == MOVE_STATE_UNDOABLE) {
    Keep(ret, ksUpdatePt(pi, savedStart, static_cast<uint32_t>(savedEnd)));
    Keep(ret, ksChangePartType(pi, pi->ucSavedType, pi->ucSavedFsType));
  }
  checked.reset();
  ksFreePi(&clone);
  Keep(ret, ksAddFree(disk));
  return Complete("MovePrimary", ret);
}

int MoveLogical(partition_info_tag* pi, uint32_t newStart, uint32_t* state, uint32_t mode) {
  dprintf("\nMoveLogical ...");
  if (!pi || !pi->pDisk || !state || !IsLogical(pi)) return Complete("MoveLogical", KSERR_BAD_ARGUMENT);
  disk_info_tag* disk = pi->pDisk;
  const uint32_t spt = disk->usSectsPerTrack;
  const uint32_t savedStart = pi->ulSavedStart;
  const uint32_t savedSize = pi->ulSavedSize;
  const uint64_t savedEnd = uint64_t{savedStart} + savedSize;
  const uint64_t newEnd = uint64_t{newStart} + savedSize;
  if (savedSize == 0 || spt == 0 || newStart == savedStart || pi->ulStart != savedStart)
    return Complete("MoveLogical", KSERR_BAD_ARGUMENT);
  partition_info_tag* ext = ExtendedOf(disk);
  if (!ext) return Complete("MoveLogical", KSERR_PT_NO_EXTENDED);
  partition_info_tag* x = PrevRecord(pi);
  if (!x || x->ucFsType != FS_EPBR) return Complete("MoveLogical", KSERR_NO_EPBR2);

  SetupErrors();
  std::unique_ptr<PROGRESS> prog(new PROGRESS(UIBRIDGE_CANCEL_ALLOWED));
  if (!prog) return Complete("MoveLogical", KSERR_NO_MEMORY);
  uint32_t rangeStart = 0;
  std::unique_ptr<VOLUME_BASE> checked;
  int ret = CheckBeforeMove(pi, prog.get(), &rangeStart, &checked);
  if (ret != 0) return Complete("MoveLogical", ret);
  prog->SetRange(rangeStart, 95);
  pi->ulFlags &= ~PI_CHECKED;
  *state = MOVE_STATE_DONE;

  // The table editor puts the drive's new extended boot record one track
  // before it, whatever distance the drive keeps from its record now: that
  // sector, the new place and the way there must be the drive's own or free.
  const bool down = newStart < savedStart;
  const uint64_t newEpbr = uint64_t{newStart} - spt;
  // A drive whose record heads the chain and moves down but not to the
  // extended partition's start leaves that start without a record: the chain
  // must begin there again, with an empty first record.
  const bool leavesHead = down && x->ulStart == ext->ulStart && newEpbr > ext->ulStart;
  partition_info_tag* first = ext->piNext && EpbrForFree(ext->piNext) ? ext->piNext : nullptr;
  partition_info_tag* o = nullptr;
  if (newStart < 2ull * spt || newEnd > DiskEnd(disk)) {
    o = pi;
  } else if (down) {
    o = Obstacle(disk, newEpbr, savedEnd, {pi, x, ext, first});
  } else if (newEpbr < x->ulStart) {
    o = x;
  } else {
    o = Obstacle(disk, savedStart, newEnd, {pi, x, ext});
  }
  if (o) {
    dprintf("MoveLogical: the record at %lu lies in the way of %lu\n", UL(o->ulStart), UL(newStart));
    return Complete("MoveLogical", KSERR_NOT_APPLICABLE);
  }

  partition_info_tag* clone = nullptr;
  ret = ksClonePi(pi, &clone);
  if (ret != 0) return Complete("MoveLogical", ret);
  clone->pVolume = nullptr;
  vRemoveFree(disk);

  LogicalUndo undo;
  std::unique_ptr<LogicalPlace> place(new (std::nothrow) LogicalPlace);
  if (!place) ret = KSERR_NO_MEMORY;
  if (ret == 0 && down) {
    if (newEpbr < ext->ulStart) ret = MoveExtended(ext, static_cast<uint32_t>(newEpbr), 0);
    if (ret == 0 && newEpbr <= ext->ulStart) {
      undo.firstFree = true;
      ret = ksDelete1stFree(ext);
    }
    if (ret == 0) ret = CapturePlace(pi, x, place.get());
    if (ret == 0) {
      *state = MOVE_STATE_UNDOABLE;
      undo.type = true;
      ret = ksChangePartType(pi, kInProgressType, FS_DAZIZE);
    }
    if (ret == 0) {
      undo.place = true;
      ret = ksMovePartition(pi, newStart, static_cast<uint32_t>(savedEnd - newStart));
    }
    // The new record carries the in-progress type too.
    if (ret == 0) ret = ksChangePartType(pi, kInProgressType, FS_DAZIZE);
    uint32_t moveFlags = MOVE_FLAG_DRIVER;
    if (ret == 0) ret = HandOver(&checked, clone, &moveFlags);
    if (ret == 0) ret = MoveVolume(pi, clone, state, mode, moveFlags);
    const int moved = ret;
    if (*state == MOVE_STATE_DONE) {
      const int r = ksResizePartition(pi, savedSize);
      if (r == 0) {
        undo.firstFree = leavesHead;
      } else {
        dprintf("MoveLogical: the entry could not be cut back to %lu sectors (error %lu)\n", UL(savedSize),
                UL(static_cast<uint32_t>(r)));
        Keep(ret, r);
      }
      if (Completed(moved)) {
        Keep(ret, ksChangePartType(pi, AdjustedType(pi->ucSavedType, false, true), pi->ucSavedFsType));
        Keep(ret, CheckAfterMove(pi, prog.get()));
      }
    }
  } else if (ret == 0) {
    *state = MOVE_STATE_UNDOABLE;
    undo.type = true;
    ret = ksChangePartType(pi, kInProgressType, FS_DAZIZE);
    if (ret == 0) {
      undo.size = true;
      ret = ksResizePartition(pi, static_cast<uint32_t>(newEnd - savedStart));
    }
    if (ret == 0) {
      clone->ulSize = pi->ulSize;
      pi->ulStart = newStart;
      pi->ulSize = savedSize;
      undo.startField = true;
      uint32_t moveFlags = MOVE_FLAG_DRIVER;
      ret = HandOver(&checked, clone, &moveFlags);
      if (ret == 0) ret = MoveVolume(pi, clone, state, mode, moveFlags);
    }
    const int moved = ret;
    if (*state == MOVE_STATE_DONE) {
      Keep(ret, ksMovePartition(pi, newStart, savedSize));
      // The drive left the extended partition's start: the chain must begin there again.
      undo.firstFree = !LogicalDriveIn(ext, ext->ulStart, newStart, pi);
      if (Completed(moved)) {
        Keep(ret, ksChangePartType(pi, AdjustedType(pi->ucSavedType, false, true), pi->ucSavedFsType));
        Keep(ret, CheckAfterMove(pi, prog.get()));
      }
    }
  }
  prog.reset();

  if (*state != MOVE_STATE_DONE) Keep(ret, undo.Restore(pi, place.get(), savedStart, savedSize));
  Keep(ret, undo.RebuildFirstFree(ext, pi));
  checked.reset();
  ksFreePi(&clone);
  Keep(ret, ksAddFree(disk));
  return Complete("MoveLogical", ret);
}

int MoveExtended(partition_info_tag* ext, uint32_t newStart, uint32_t) {
  dprintf("\nMoveExtended ...");
  if (!ext || !ext->pDisk || ext->ucFsType != FS_EXTENDED) return Complete("MoveExtended", KSERR_BAD_ARGUMENT);
  disk_info_tag* disk = ext->pDisk;
  const uint32_t spt = disk->usSectsPerTrack;
  const uint32_t oldStart = ext->ulStart;
  const uint64_t end = EndOf(ext);
  if (newStart == oldStart) return Complete("MoveExtended", 0);
  if (spt == 0 || newStart < spt || uint64_t{newStart} + spt > end) return Complete("MoveExtended", KSERR_NO_CHANGE);

  // Growing: the sectors taken in must be free.  Shrinking: no logical record
  // may be left outside, and one that begins at the new start must be an
  // extended boot record (it heads the chain then).
  partition_info_tag* first = ext->piNext && EpbrForFree(ext->piNext) ? ext->piNext : nullptr;
  partition_info_tag* atNew = nullptr;
  if (newStart < oldStart) {
    if (partition_info_tag* o = Obstacle(disk, newStart, oldStart, {ext})) {
      dprintf("MoveExtended: the partition at %lu lies in the way\n", UL(o->ulStart));
      return Complete("MoveExtended", KSERR_NOT_APPLICABLE);
    }
  } else {
    for (partition_info_tag* p : Records(disk)) {
      if (!IsLogical(p) || p->ucFsType == FS_FREE || p == first) continue;
      if (p->ulStart == newStart && p->ucFsType == FS_EPBR) atNew = p;
      if (p->ulStart < newStart || (p->ulStart == newStart && p->ucFsType != FS_EPBR)) {
        dprintf("MoveExtended: the record at %lu would be left outside\n", UL(p->ulStart));
        return Complete("MoveExtended", KSERR_NOT_APPLICABLE);
      }
    }
  }

  bool hadFree = (disk->ulFlags & DISK_HAS_FREE_RECORDS) != 0;
  for (partition_info_tag* p : Records(disk)) {
    if (hadFree) break;
    hadFree = p->ucFsType == FS_FREE;
  }
  vRemoveFree(disk);

  int ret = ksChangePartType(ext, kInProgressType, FS_DAZIZE);
  if (ret == 0) ret = ksDelete1stFree(ext);
  bool created = false;
  if (ret == 0) {
    if (atNew) {
      atNew->ulEpbrSect = PI_NO_TABLE_SECT;
      atNew->ucSlot = PI_NO_SLOT;
    } else if (piNextEpbr(ext)) {
      ret = ksCreate1stFree(ext, newStart);
      created = true;
    } else {
      ret = WriteEpbr(disk, newStart, newStart, 0, 0, 0, 0, 0, 0, 0, nullptr);
      created = true;
    }
  }
  if (ret == 0) ret = ksUpdatePt(ext, newStart, static_cast<uint32_t>(end));
  // The links count from the extended partition's start: rewrite them all.
  for (partition_info_tag* p : Records(disk)) {
    if (ret != 0) break;
    if (IsLogical(p) && p->ucFsType != FS_FREE && p->ucSlot != PI_NO_SLOT)
      ret = ksUpdatePt(p, p->ulStart, static_cast<uint32_t>(EndOf(p)));
  }
  if (ret == 0) ret = ksChangePartType(ext, end > disk->ulSects1024 ? 0x0F : 0x05, FS_EXTENDED);
  if (ret == 0 && created) ret = ksAdd1stEpbrPi(ext);
  if (hadFree) Keep(ret, ksAddFree(disk));
  return Complete("MoveExtended", ret);
}

// ---------------------------------------------------------------------------
// The entry.

int ksMove(partition_info_tag* pi, uint32_t newStart, uint32_t mode) {
  dprintf("\nksMove ...");
  if (!pi || !pi->pDisk || pi->ulSize == 0 || (pi->pDisk->ulFlags & DISK_BAD_MBR) || !InList(pi))
    return Complete("ksMove", KSERR_BAD_ARGUMENT);
  if (pi->ucFsType == FS_FREE || pi->ucFsType == FS_EPBR || pi->ucFsType == FS_BAD_MBR)
    return Complete("ksMove", KSERR_BAD_ARGUMENT);
  if (newStart > kGuiStartLimit) {
    // A front end's fault: refused, never taken for a place on the disk.
    dprintf("GUI error, ksMove( pi, %lu)\n", UL(newStart));
    return Complete("ksMove", KSERR_NO_CHANGE);
  }
  const bool extended = pi->ucFsType == FS_EXTENDED;
  if (!extended && !ksCanMovePartType(pi)) {
    dprintf("ksMove: partitions of type %02X may not be moved\n", static_cast<unsigned>(pi->ucType));
    return Complete("ksMove", KSERR_NOT_APPLICABLE);
  }
  disk_info_tag* disk = pi->pDisk;
  const uint32_t cyl = pi->ulCylSects;
  if (cyl == 0) return Complete("ksMove", KSERR_BAD_ARGUMENT);
  if (!(disk->ulFlags & DISK_HAS_FREE_RECORDS)) {
    vRemoveFree(disk);
    if (int rc = ksAddFree(disk); rc != 0) return Complete("ksMove", rc);
  }

  SaveMoveState(pi);
  uint32_t down = 0, up = 0;
  if (int rc = ksQueryMoveRoom(pi, &down, &up); rc != 0) return Complete("ksMove", rc);
  const uint32_t start = pi->ulStart;
  dprintf("ksMove: %lu sectors at %lu may move down %lu and up %lu\n", UL(pi->ulSize), UL(start), UL(down), UL(up));
  if (newStart == start) {
    dprintf("ksMove: ulStartSect == pi->StartSect\n");
    return Complete("ksMove", KSERR_NO_CHANGE);
  }

  uint64_t n;
  if (newStart < start) {
    n = ksRoundPos(pi->ulToNextCyl, cyl, newStart, KS_ROUND_UP);
    const uint64_t lowest = down < start ? start - down : 0;
    if (n < lowest) n += (lowest - n + cyl - 1) / cyl * cyl;
    if (n >= start) {
      dprintf("ksMove: ulStartSect == pi->StartSect\n");
      return Complete("ksMove", KSERR_NO_CHANGE);
    }
  } else {
    n = ksRoundPos(pi->ulToNextCyl, cyl, newStart, KS_ROUND_DOWN);
    const uint64_t highest = uint64_t{start} + up;
    if (n > highest) {
      const uint64_t back = (n - highest + cyl - 1) / cyl * cyl;
      n = back < n ? n - back : 0;
    }
    if (n <= start) {
      dprintf("ksMove: ulStartSect == pi->StartSect\n");
      return Complete("ksMove", KSERR_NO_CHANGE);
    }
    if (!(pi->ulFlags & PI_BEYOND_1024) && !extended && n + pi->ulSize > disk->ulSects1024) {
      const int answer = ui ? ui->YesNo(KSTXT_PAST_1023_TITLE, KSTXT_PAST_1023_TEXT, UIBRIDGE_YES, 0) : UIBRIDGE_YES;
      if (answer != 0) return Complete("ksMove", answer);
    }
  }
  const uint32_t target = static_cast<uint32_t>(n);
  dprintf("ksMove: moving the partition at %lu to %lu\n", UL(start), UL(target));

  uint32_t h = 0;
  int ret = ksLogOpen(pi, &h);
  if (ret != 0) return Complete("ksMove", ret);
  const bool weLock = !(pi->ulFlags & PI_LOCKED);
  if (weLock) {
    ret = ksLogLock(h);
    if (ret != 0) {
      ksLogClose(h);
      return Complete("ksMove", ret);
    }
  }
  ret = osNotifyDismount(pi);
  if (ret != 0) {
    if (weLock) ksLogUnlock(h, 0);
    ksLogClose(h);
    return Complete("ksMove", ret);
  }

  uint32_t state = MOVE_STATE_DONE;
  if (extended)
    ret = MoveExtended(pi, target, 1);
  else if (IsLogical(pi))
    ret = MoveLogical(pi, target, &state, mode);
  else
    ret = MovePrimary(pi, target, &state, mode);

  if (Completed(ret)) {
    if (pi->ucFsType == FS_UNFORMATTED)
      Keep(ret, ksUpdateUnformattedType(pi));
    // The partition-change notice: boot data that addresses the partition by
    // its place follows it.
    Keep(ret, UpdateAbsoluteAddresses(kOpMove, pi, pi->ulSavedStart, target));
  }
  if (weLock) {
    ksSeeIfRebootNeededAndSetFlag(kOpMove, pi);
    Keep(ret, ksLogUnlock(h, 0));
  }
  Keep(ret, ksLogClose(h));
  if (Completed(ret)) Keep(ret, osNotifyMount(pi));
  ksResetLegalOps();
  return Complete("ksMove", ret);
}
