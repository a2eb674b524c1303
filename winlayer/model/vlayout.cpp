// The wizards' layout planner: finds room for a new partition on a disk, in
// free space when there is enough, otherwise by packing partitions together
// and shrinking those with room to spare.  It works on a layout list, a copy
// of the disk's slots; a preview only rearranges the list, apply mode carries
// each step out on the model as a planned operation.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "engine/core/batch/ksbatchops.h"
#include "engine/core/kernel/ksdebug.h"
#include "winlayer/model/vmodel.h"

namespace {

// Bits of a file system's ulWizardOptions, tested one by one, so they can be combined. The last
// one says that ulWizardMinSize holds a lower bound worth reading.
constexpr uint32_t kWizNoMove = 0x1;
constexpr uint32_t kWizNoResize = 0x2;
constexpr uint32_t kWizMinSize = 0x8;
// Bounds of the walks over a list (a disk has far fewer slots).
constexpr int kMaxWalk = 100000;

// File systems that ShrinkPartitions may take space from. GetReclaimableSpace returns 0 for a used
// entry of another type, so the two must agree on this list.
bool IsGiver(uint8_t t) { return t == FS_FAT || t == FS_NTFS || t == FS_HPFS || t == FS_EXT2 || t == FS_FAT32; }

// An immovable entry ends a window in FindNextWindow and stays put in both packing walks. The type
// is tested first, so an entry without a file system object is judged by its type alone.
bool Immovable(const VLayoutEntry* e) {
  if (e->fsType == FS_UNKNOWN || !vEngineAdjusts(e->fsType)) return true;
  return e->fs && (e->fs->ulWizardOptions & kWizNoMove);
}

bool UsedPrimary(const VLayoutEntry* e) { return e->IsUsed() && !e->logical; }

// Gives null for an empty list, which InsertBefore relies on when it appends the first entry.
VLayoutEntry* Last(VLayoutEntry* list) {
  VLayoutEntry* e = list;
  for (int g = 0; e && e->next && g < kMaxWalk; ++g) e = e->next;
  return e;
}

VLayoutEntry* LastLogical(VLayoutEntry* from) {
  VLayoutEntry* found = nullptr;
  for (VLayoutEntry* e = from; e; e = e->next)
    if (e->logical) found = e;
  return found;
}

VLayoutEntry* FirstLogical(VLayoutEntry* from) {
  for (VLayoutEntry* e = from; e; e = e->next)
    if (e->logical) return e;
  return nullptr;
}

// A null `before` appends at the tail. The links of `e` are overwritten, so an entry that is still
// linked must be taken out first, as FitExtended does with the extended entry.
void InsertBefore(VLayoutEntry*& list, VLayoutEntry* e, VLayoutEntry* before) {
  e->next = before;
  e->prev = before ? before->prev : Last(list);
  if (e->prev)
    e->prev->next = e;
  else
    list = e;
  if (before) before->prev = e;
}

// A null `after` puts the entry at the front, which also covers an empty list. In the other case
// the head does not change.
void InsertAfter(VLayoutEntry*& list, VLayoutEntry* e, VLayoutEntry* after) {
  if (!after) {
    InsertBefore(list, e, list);
    return;
  }
  e->prev = after;
  e->next = after->next;
  if (after->next) after->next->prev = e;
  after->next = e;
}

// The entry is not linked yet: the caller inserts it and thereby hands it to the list. Null means
// no memory, and the callers then go on without the entry.
VLayoutEntry* NewFree(VDrive* d, uint32_t start, uint32_t size) {
  auto* e = new (std::nothrow) VLayoutEntry();
  if (!e) return nullptr;
  e->drive = d;
  e->start = start;
  e->size = size;
  e->fsType = FS_FREE;
  e->kind = 5;
  std::strcpy(e->typeName, "Free Space");
  return e;
}

// Drops the extended entries of a list (the drive keeps them until the run
// ends).
void DropExtended(VDrive* d, VLayoutEntry*& list) {
  for (VLayoutEntry* e = list; e;) {
    VLayoutEntry* n = e->next;
    if (e->IsExtended()) d->DropEntry(list, e);
    e = n;
  }
}

// Leaves `first` alone; ScanWindows sets it on its own copy before the first search.
VLayoutWindow NewWindow(VLayoutEntry* list, int bootable, uint32_t startLimit, uint32_t endLimit) {
  VLayoutWindow w;
  w.head = list;
  w.bootable = bootable;
  w.startLimit = startLimit;
  w.endLimit = endLimit;
  return w;
}

}  // namespace

// ---------------------------------------------------------------------------
// Lists.

VLayoutEntry* VDrive::CreateLayoutList() {
  // Null stands for a disk without slots as well as for failed memory, and callers treat both as
  // nothing to plan. Remembering the last entry saves a walk to the tail for each slot.
  VLayoutEntry* list = nullptr;
  VLayoutEntry* last = nullptr;
  for (VPartition* p = first; p; p = p->next) {
    auto* e = new (std::nothrow) VLayoutEntry();
    if (!e) {
      FreeLayoutList(list);
      return nullptr;
    }
    e->drive = this;
    e->start = p->Start();
    e->size = p->Size();
    e->cls = p->ulClass;
    e->fsType = p->fs ? p->fs->ucFsType : static_cast<uint8_t>(FS_UNKNOWN);
    // Free slots are rebuilt by every applied step: their objects are never
    // referred to.
    if (!p->IsFree()) {
      e->partition = p;
      e->fs = p->fs;
      // A negative lUsed counts as 0, so it can't turn into a huge unsigned minimum.
      e->minSize = p->fs ? static_cast<uint32_t>(std::max<int32_t>(p->fs->lUsed, 0)) : 0;
    }
    e->kind = static_cast<uint32_t>(p->GetFSKind());
    e->logical = p->ulClass == VCLASS_LOGICAL ? 1 : 0;
    e->hidden = static_cast<uint32_t>(p->IsHidden());
    // Leaves the last byte of the buffer untouched, so the end of a name that fills it rests on
    // the entry having been zeroed when it was created.
    std::strncpy(e->typeName, p->GetTypeName(), sizeof e->typeName - 1);
    InsertAfter(list, e, last);
    last = e;
  }
  return list;
}

// Accepts null, and also an entry from the middle of a list: the part in front is cut off first so
// that it doesn't keep a pointer to freed memory. Entries taken out by DropEntry are no longer
// linked and are left to FreeDropped.
void VDrive::FreeLayoutList(VLayoutEntry* first) {
  if (first && first->prev) first->prev->next = nullptr;
  for (int g = 0; first && g < kMaxWalk; ++g) {
    VLayoutEntry* n = first->next;
    delete first;
    first = n;
  }
}

// Unlinks an entry but keeps it alive until FreeDropped, because windows and callers may still
// hold pointers to it and test isDropped. The entry keeps its own prev and next. The isDropped
// test at the top keeps it from being queued, and later deleted, twice.
void VDrive::DropEntry(VLayoutEntry*& list, VLayoutEntry* e) {
  if (!e || e->isDropped) return;
  if (e->prev)
    e->prev->next = e->next;
  else if (list == e)
    list = e->next;
  if (e->next) e->next->prev = e->prev;
  e->isDropped = 1;
  dropped.push_back(e);
}

void VDrive::FreeDropped() {
  for (VLayoutEntry* e : dropped) delete e;
  dropped.clear();
}

// Tidies a finished preview: removes entries of size 0, such as a free entry used up by
// PlaceNewPartition, and free slivers below a cylinder, except at the head of the list. Unlike
// DropEntry it deletes at once, so no other pointer into the list may be used afterwards.
VLayoutEntry* VDrive::PruneLayoutList(VLayoutEntry* list) {
  const uint32_t cyl = CylinderSize();
  VLayoutEntry* e = list;
  for (int g = 0; e && g < kMaxWalk; ++g) {
    VLayoutEntry* n = e->next;
    if (e->size == 0 || (e != list && e->IsFree() && e->size < cyl)) {
      if (e->prev)
        e->prev->next = e->next;
      else
        list = e->next;
      if (e->next) e->next->prev = e->prev;
      delete e;
    }
    e = n;
  }
  return list;
}

// Takes the extended entries out and remembers where the last one lay, for FitExtended. It has to
// run before the first merge or normalise, as those drop extended entries without recording their
// range.
VLayoutEntry* VDrive::RemoveExtendedEntries(VLayoutEntry*& list) {
  for (VLayoutEntry* e = list; e;) {
    VLayoutEntry* n = e->next;
    if (e->IsExtended()) {
      ulRemovedExtStart = e->start;
      ulRemovedExtSize = e->size;
      DropEntry(list, e);
    }
    e = n;
  }
  return list;
}

VLayoutEntry* VDrive::MergeFreeEntries(VLayoutEntry*& list) {
  DropExtended(this, list);
  const uint32_t track = geometry.sectsPerTrack;
  // Lets a free first entry reach down to sector 0. With 63 sectors a track and 16065 a cylinder,
  // an entry at 63 of 32067 sectors becomes one at 0 of 32130, two whole cylinders. Otherwise
  // rounding down would count it as one.
  if (list && list->IsFree()) {
    const bool nearStart = list->drive ? list->start <= track && list->size > CylinderSize() : list->start < 64;
    if (nearStart) {
      list->size += list->start;
      list->start = 0;
    }
  }
  for (VLayoutEntry* e = list; e && e->next;) {
    VLayoutEntry* n = e->next;
    if (e->IsFree() && n->IsFree()) {
      // The size comes from the end of the second entry, not from adding both sizes, so a small
      // gap between them is absorbed too. The test keeps the unsigned difference from wrapping.
      if (n->End() > e->start) e->size = n->End() - e->start;
      DropEntry(list, n);
      e = e->next;  // the walk goes on after the absorbed entry
      continue;
    }
    e = n;
  }
  return list;
}

// Rebuilds the free space after packing, which drops free entries and leaves holes. Gaps of up to
// a track are left alone, since a logical partition starts a track behind its boundary.
VLayoutEntry* VDrive::NormalizeLayout(VLayoutEntry*& list) {
  DropExtended(this, list);
  const uint32_t track = geometry.sectsPerTrack;
  if (list && list->start > track) {
    VLayoutEntry* f = NewFree(this, 0, list->start);
    if (f) InsertBefore(list, f, list);
  }
  int g = 0;
  for (VLayoutEntry* e = list; e && g < kMaxWalk; e = e->next, ++g) {
    VLayoutEntry* n = e->next;
    if (n && n->IsFree()) {
      // The end has to be read before the start changes, because End() depends on both. The free
      // entry is stretched back to the end of its predecessor and keeps whole cylinders; it
      // becomes 0 when nothing is left.
      const uint32_t end = n->End();
      n->start = e->End();
      n->size = RoundToCylinder(end > n->start ? end - n->start : 0, 0);
    } else if (n && n->start > e->End() + track) {
      // Example with a 63 sector track: an entry ending at 32130 followed by a used one at 48195
      // gets a free entry at 32130 of 16065 sectors between them.
      VLayoutEntry* f = NewFree(this, e->End(), n->start - e->End());
      if (f) InsertAfter(list, f, e);
    } else if (!n && e->End() + track < ulEndSect) {
      // Space behind the last entry up to the end of the disk. The new entry closes the list, so
      // the walk can stop.
      VLayoutEntry* f = NewFree(this, e->End(), ulEndSect - e->End());
      if (f) InsertAfter(list, f, e);
      break;
    }
  }
  return list;
}

// Makes the extended entry fit the logical ones again after they were moved or one was added. It
// also gives free space back to the extended range recorded by RemoveExtendedEntries. Without
// logical entries the list stays as it is.
VLayoutEntry* VDrive::FitExtended(VLayoutEntry*& list) {
  const uint32_t track = geometry.sectsPerTrack;
  VLayoutEntry* fl = FirstLogical(list);
  VLayoutEntry* ll = LastLogical(list);
  if (!fl) return list;
  VLayoutEntry* ext = nullptr;
  for (VLayoutEntry* e = list; e; e = e->next)
    if (e->IsExtended()) ext = e;
  if (!ext) {
    ext = new (std::nothrow) VLayoutEntry();
    if (!ext) return list;
    ext->drive = this;
    ext->fsType = FS_EXTENDED;
    ext->kind = 8;
    ext->cls = 0;
    std::strcpy(ext->typeName, "Extended");
    // On the boundary before the first logical entry's table track.
    const uint32_t b = RoundToCylinder(fl->start, 0);
    // When the entry in front reaches past the boundary, the extended entry starts at the logical
    // one itself, so that the two don't overlap.
    ext->start = fl->prev && fl->prev->End() > b ? fl->start : b;
    ext->size = ll->End() - ext->start;
    InsertBefore(list, ext, fl);
  }
  // Free space that lay inside the removed extended entry is marked logical again, first in front
  // of the logical entries, then behind them.
  if (ulRemovedExtSize) {
    const uint32_t b = ulRemovedExtStart, c = ulRemovedExtSize;
    VLayoutEntry* before = fl->prev == ext ? ext->prev : fl->prev;
    if (b + track < fl->start && before && before->IsFree()) {
      // A free entry across the old start is split there: with the old start at 16065, one at 0 of
      // 48195 sectors becomes a primary part 0 to 16065 and a logical part 16065 to 48195.
      if (before->start < b && before->End() > b) {
        VLayoutEntry* lower = NewFree(this, before->start, b - before->start);
        if (lower) {
          InsertBefore(list, lower, before);
          // The size must be set before the start, since End() is worked out from the old start.
          before->size = before->End() - b;
          before->start = b;
        }
      }
      before->logical = 1;
      // The extended entry goes right before the first logical one.
      if (ext->next != before) {
        // The extended entry is unlinked by hand and not through DropEntry, because it goes
        // straight back into the list.
        if (ext->prev)
          ext->prev->next = ext->next;
        else
          list = ext->next;
        if (ext->next) ext->next->prev = ext->prev;
        InsertBefore(list, ext, before);
      }
      fl = before;
    }
    VLayoutEntry* after = ll->next;
    // The same at the other end: a free entry across the old end is split, and the part below it
    // becomes logical. The sum is widened here so that an end close to the 32 bit limit compares
    // correctly.
    if (uint64_t{b} + c > ll->End() && after && after->IsFree()) {
      if (after->End() > b + c && after->start < b + c) {
        VLayoutEntry* upper = NewFree(this, b + c, after->End() - (b + c));
        if (upper) {
          InsertAfter(list, upper, after);
          after->size = b + c - after->start;
        }
      }
      after->logical = 1;
      ll = after;
    }
  }
  // The entry right before the first logical one is the extended one.
  if (ext->next == fl) {
    const uint32_t end = ext->End();
    // An extended entry that overlaps its predecessor or starts behind its first logical entry
    // gets a new start while its end stays. The size is therefore recomputed from the saved end.
    if ((ext->prev && ext->prev->End() > ext->start) || ext->start > fl->start) {
      ext->start = RoundToCylinder(fl->start, 0);
      if (ext->prev && ext->prev->End() > ext->start) ext->start = fl->start;
      ext->size = end > ext->start ? end - ext->start : 0;
    }
    const VLayoutEntry* behind = ll->next;
    // An end that is short of the last logical entry, or that runs into the entry behind it, is
    // set to the end of that logical entry.
    if (ext->End() < ll->End() || (behind && ext->End() > behind->start)) ext->size = ll->End() - ext->start;
  }
  return list;
}

// ---------------------------------------------------------------------------
// Searches.

VLayoutEntry* VDrive::FindFreeBlockInWindow(VLayoutEntry*& list, uint32_t size, uint32_t startLimit, uint32_t endLimit) {
  // Merging first matters, as two neighbouring free entries may each be too small. It also drops
  // the extended entries, so a list needs FitExtended again before it is shown.
  MergeFreeEntries(list);
  for (VLayoutEntry* e = list; e; e = e->next) {
    // The list is in disk order, so nothing behind this entry can qualify either. A limit of 0
    // means no limit, for both limits.
    if (startLimit && e->start > startLimit) return nullptr;
    if (e->IsFree() && e->size >= size && (!endLimit || uint64_t{e->start} + size <= endLimit)) return e;
  }
  return nullptr;
}

// Searches from `from` towards the end of the disk. The merge may absorb `from` into the free
// entry before it, in which case the search starts at the head.
VLayoutEntry* VDrive::FindFreeBlockNear(VLayoutEntry*& list, VLayoutEntry* from, uint32_t size) {
  MergeFreeEntries(list);
  if (!from || from->isDropped) from = list;
  bool usedLogical = false;
  for (VLayoutEntry* e = list; e; e = e->next)
    if (e->logical && e->IsUsed()) usedLogical = true;
  for (VLayoutEntry* e = from; e; e = e->next) {
    // With logical partitions in use, new space has to be reachable by the one extended range,
    // which can't stretch across a used primary partition. The head of the list is exempt.
    if (usedLogical && e != list && UsedPrimary(e)) return nullptr;
    if (e->IsFree() && e->size >= size) return e;
  }
  return nullptr;
}

// A window is a stretch of the list within which partitions can be packed together: `start` is its
// first entry and `bound` the entry that ends it, null meaning the end of the list. The search
// goes on from `first`, or from the head when that is null. Returns 0 for an empty list.
int VDrive::FindNextWindow(VLayoutWindow* w) {
  VLayoutEntry* from = w->first ? w->first : w->head;
  w->start = from;
  w->bound = nullptr;
  w->afterLogical = nullptr;
  w->reachedLogical = 0;
  w->limitReached = 0;
  if (!from) return 0;
  VLayoutEntry* fl = FirstLogical(from);
  VLayoutEntry* ll = LastLogical(from);
  // A logical partition is wanted and logical entries exist: the window lies around the last of
  // them. It reaches back to an immovable entry or to `from`, and ahead to the first immovable or
  // used primary entry. reachedLogical ends the scan, as no later window could serve.
  if (!w->bootable && ll) {
    w->reachedLogical = 1;
    w->start = w->head;
    for (VLayoutEntry* e = ll; e; e = e->prev)
      if (Immovable(e) || e == from) {
        w->start = e;
        break;
      }
    for (VLayoutEntry* e = ll; e; e = e->next)
      if (Immovable(e) || UsedPrimary(e)) {
        w->bound = e;
        break;
      }
    return 1;
  }
  // A bootable partition is wanted and the logical entries begin within reach: the window covers
  // both sides. MakeRoom packs what is from afterLogical on towards the end and the rest towards
  // the start, so that the room opens up in front of the logical partitions.
  if (w->bootable && fl && !Immovable(fl) && (!w->startLimit || fl->start < w->startLimit)) {
    w->start = from;
    for (VLayoutEntry* e = fl->prev; e; e = e->prev) {
      if (Immovable(e)) {
        w->start = e;
        break;
      }
      if (e == from) break;
    }
    // Free logical entries at the front of the group are skipped, so afterLogical is the first
    // entry that has to be pushed back. It stays null when nothing follows them.
    for (VLayoutEntry* e = fl; e; e = e->next)
      if (!(e->logical && e->IsFree())) {
        w->afterLogical = e;
        break;
      }
    for (VLayoutEntry* e = w->afterLogical; e; e = e->next)
      if (Immovable(e) || UsedPrimary(e)) {
        w->bound = e;
        break;
      }
    w->limitReached = 1;
    return 1;
  }
  // The plain case: the window runs to the next immovable entry, or for a bootable request to the
  // first used entry at or past the start limit.
  for (VLayoutEntry* e = from->next; e; e = e->next)
    if (Immovable(e) || (w->bootable && w->startLimit && e->IsUsed() && e->start >= w->startLimit)) {
      w->bound = e;
      break;
    }
  if (w->bound && w->startLimit && w->bound->start >= w->startLimit) {
    w->limitReached = 1;
    // A bound inside a group of logical partitions is moved back to the earliest used one in the
    // group, so that the window doesn't cut the group in two.
    if (w->bound->logical) {
      VLayoutEntry* earliest = w->bound;
      for (VLayoutEntry* e = w->bound->prev; e && e != w->start && e->logical; e = e->prev)
        if (e->IsUsed()) earliest = e;
      w->bound = earliest;
    }
  }
  return 1;
}

namespace {

// What a free entry gives a window: whole cylinders, within the limits of a
// bootable request.
uint32_t FreeShare(const VDrive* d, const VLayoutWindow* w, const VLayoutEntry* e) {
  // Example with cylinders of 16065 sectors: a free entry at 32130 of 48195 sectors and an end
  // limit of 64260 gives 32130, as the third cylinder lies past the limit.
  if (w->bootable && w->startLimit && e->start >= w->startLimit) return 0;
  uint32_t size = e->size;
  if (w->bootable && w->endLimit && e->End() > w->endLimit) size = w->endLimit > e->start ? w->endLimit - e->start : 0;
  return d->RoundToCylinder(size, 0);
}

// Scans the windows of a list one after another; `sum` gives a window's
// figure.  The best window goes into `w`.
template <typename Sum>
uint32_t ScanWindows(VDrive* d, VLayoutWindow* w, Sum sum) {
  VLayoutWindow cur = *w;
  cur.first = w->head;
  const uint32_t cyl = d->CylinderSize();
  // A free head of at most a cylinder right before the extended entry is skipped, so that it
  // doesn't form the start of the first window.
  if (cur.first && cur.first->IsFree() && cur.first->size <= cyl && cur.first->next && cur.first->next->IsExtended())
    cur.first = cur.first->next;
  uint32_t best = 0;
  bool any = false;
  for (int g = 0; g < kMaxWalk; ++g) {
    if (!d->FindNextWindow(&cur) || !cur.start) break;
    const uint32_t s = sum(cur);
    // The first window is taken even when its figure is 0, so that `w` is filled whenever a window
    // exists. Among equal windows the earliest wins.
    if (!any || s > best) {
      best = s;
      any = true;
      w->start = cur.start;
      w->bound = cur.bound;
      w->afterLogical = cur.afterLogical;
      w->reachedLogical = cur.reachedLogical;
      w->limitReached = cur.limitReached;
    }
    // Each window starts where the last one ended. A bound equal to the start would give the same
    // window again, so the scan ends there.
    if (cur.reachedLogical || cur.limitReached || !cur.bound || cur.bound == cur.first) break;
    cur.first = cur.bound;
  }
  return best;
}

}  // namespace

// Adds up the scattered free space of the best window and leaves its limits in `w`. The sum is
// what packing could bring together, not the size of one block. It is added in 64 bits and capped
// at the 32 bit maximum.
uint32_t VDrive::MaxFreeInWindow(VLayoutWindow* w) {
  return ScanWindows(this, w, [&](const VLayoutWindow& cur) {
    uint64_t s = 0;
    for (VLayoutEntry* e = cur.start; e; e = e->next) {
      if (e->IsFree()) s += FreeShare(this, &cur, e);
      if (e == cur.bound) break;
    }
    return static_cast<uint32_t>(std::min<uint64_t>(s, 0xFFFFFFFFu));
  });
}

// Like MaxFreeInWindow, but adds what the partitions could give up by shrinking. `count` receives
// the number of partitions that have something to give, which ShrinkPartitions uses for its
// shares.
uint32_t VDrive::MaxReclaimableInWindow(VLayoutWindow* w, uint32_t* count) {
  const uint32_t atLeast = 2 * CylinderSize();
  uint32_t n = 0;
  const uint32_t best = ScanWindows(this, w, [&](const VLayoutWindow& cur) {
    uint64_t s = 0;
    for (VLayoutEntry* e = cur.start; e; e = e->next) {
      // The bound is not part of the window and is not asked to shrink, but if it is free its
      // space still counts.
      if (e == cur.bound) {
        if (e->IsFree()) s += FreeShare(this, &cur, e);
        break;
      }
      const uint32_t r = GetReclaimableSpace(e, atLeast);
      if (r > 0 && IsGiver(e->fsType)) ++n;
      if (e->IsFree()) {
        s += FreeShare(this, &cur, e);
        continue;
      }
      if (!cur.bootable) {
        s += r;
      } else if (!cur.startLimit || e->start < cur.startLimit) {
        if (cur.endLimit && e->End() > cur.endLimit) {
          // An entry across the end limit helps just with what opens up below the limit. In
          // cylinders: start 1, size 10, 6 to give and a limit at 8 leaves 8 - 1 - 4 = 3. The sum
          // is signed because the shrunk entry may still reach past the limit.
          const int64_t v = int64_t{cur.endLimit} - e->start - (int64_t{e->size} - r);
          if (v > 0) s += RoundToCylinder(static_cast<uint32_t>(v), 0);
        } else {
          s += r;
        }
      }
    }
    return static_cast<uint32_t>(std::min<uint64_t>(s, 0xFFFFFFFFu));
  });
  if (count) *count = n;
  return best;
}

// How many sectors an entry can give up, in whole cylinders. A free entry gives all of its whole
// cylinders; a used one gives what lies above its floor. Any doubt, such as a missing file system
// or a plan that can't be made, gives 0.
uint32_t VDrive::GetReclaimableSpace(const VLayoutEntry* e, uint32_t atLeast) {
  if (e->IsFree()) return RoundToCylinder(e->size, 0);
  if (!e->fs || e->IsExtended() || e->fsType == FS_UNKNOWN || !IsGiver(e->fsType)) return 0;
  if (e->fs->ulWizardOptions & kWizNoResize) return 0;
  uint32_t m = (e->fs->ulWizardOptions & kWizMinSize) ? e->fs->ulWizardMinSize : 0;
  // Never planned below what the volume holds, nor below the smallest size
  // its own plan would accept: the preview then shows what apply does.
  m = std::max(m, e->minSize);
  if (e->partition) {
    std::unique_ptr<VLimits> plan(e->partition->NewLimits(0, 2));
    if (!plan) return 0;
    m = std::max(m, plan->ulMinSize);
  }
  if (m >= e->size) return 0;
  const uint32_t rounded = RoundToCylinder(e->size, 0);
  if (rounded < atLeast) return 0;
  // Example with cylinders of 16065 sectors: size 160650, minimum 50000 and atLeast 32130 give a
  // floor of 50000. The difference of 110650 rounds down to 96390, which leaves 64260 for the
  // partition.
  const uint32_t floor = std::max(m, atLeast);
  if (rounded <= floor) return 0;
  // Whole cylinders, so that a shrink rounded up never passes the floor.
  return RoundToCylinder(rounded - floor, 0);
}

// ---------------------------------------------------------------------------
// Changing entries.

uint32_t VDrive::PlannedStart(const VLayoutEntry* e, uint32_t s) const {
  // Predicts the start that a move to `s` leads to, so that the preview and the packing walks
  // agree on it. With 63 sectors a track and 16065 a cylinder, a request for 0 gives 16128 for a
  // logical entry, 16065 for a partition with offset 0, and 63 for a primary entry that has no
  // partition yet.
  const uint32_t cyl = CylinderSize();
  const uint32_t track = geometry.sectsPerTrack;
  uint32_t s0 = RoundToCylinder(s, 0);
  if (e->IsExtended()) return std::max(s0, cyl);
  uint32_t off;
  if (e->logical)
    off = track;
  else if (e->partition)
    off = e->partition->GetCylinderOffset();
  else
    off = s0 < cyl ? track : 0;
  // The table's cylinder holds no logical partition and no partition that
  // starts on a cylinder boundary.
  if (s0 == 0 && (e->logical || off == 0)) s0 = cyl;
  return s0 + off;
}

// Returns 0 on success and also when the entry can't be shrunk, in which case nothing changes;
// another value is an error code that the caller keeps in iPlanError.
int VDrive::ShrinkEntry(VLayoutEntry* e, uint32_t newSize, int apply) {
  if (!e->fs || e->IsFree() || e->fsType == FS_UNKNOWN || e->IsExtended()) return 0;
  if (apply) {
    if (!e->partition) return 0;
    std::unique_ptr<VLimits> plan(e->partition->NewLimits(0, 2));
    if (!plan) return KSERR_NO_MEMORY;
    plan->SetSize(newSize, 0);
    // The plan may settle on another size than the one asked for, so the list takes over the
    // plan's figure and stays in step with the model.
    e->size = plan->ulSize;
    return e->partition->MoveResize(plan.get(), 1);
  }
  // Sectors from the start to the next boundary; the added 1 makes a start on a boundary count a
  // full cylinder. With a start of 63 and a new size of 40000, this is 16002, plus 16065 from the
  // rest, so the entry gets 32067 sectors and ends at 32130.
  const uint32_t rem = RoundToCylinder(e->start + 1, 1) - e->start;
  e->size = newSize > rem ? rem + RoundToCylinder(newSize - rem, 0) : newSize;
  return 0;
}

int VDrive::MoveEntry(VLayoutEntry* e, uint32_t newStart, int apply) {
  if (!e->fs || e->IsFree() || e->fsType == FS_UNKNOWN || e->IsExtended()) return 0;
  if (apply) {
    if (!e->partition) return 0;
    std::unique_ptr<VLimits> plan(e->partition->NewLimits(0, 2));
    if (!plan) return KSERR_NO_MEMORY;
    plan->SetStart(newStart, 0);
    // Both figures are read back because a move can also change the size, and the next entry is
    // packed against the resulting end.
    e->start = plan->ulStart;
    e->size = plan->ulSize;
    return e->partition->MoveResize(plan.get(), 1);
  }
  e->start = PlannedStart(e, newStart);
  // The new start may have another offset within its cylinder, so the size is trimmed to keep the
  // end on a boundary.
  const uint32_t rem = RoundToCylinder(e->start + 1, 1) - e->start;
  if (e->size > rem) e->size = rem + RoundToCylinder(e->size - rem, 0);
  return 0;
}

// Slides the movable partitions of a window towards the start of the disk and drops the free and
// extended entries between them; NormalizeLayout afterwards turns the hole at the end into free
// space. The walk goes upwards so that each target has already been vacated. Returns where a later
// search can begin, which is null if the first entry of the list was dropped.
VLayoutEntry* VDrive::PackForward(VLayoutEntry*& list, VLayoutEntry* windowStart, VLayoutEntry* stop, int apply) {
  if (!windowStart) return windowStart;
  VLayoutEntry* result = windowStart;
  VLayoutEntry* walk = windowStart;
  // A first free sliver of up to a cylinder is stepped over and stays, so packing begins at the
  // partition behind it.
  if (walk->IsFree() && walk->size <= CylinderSize() && walk->next) walk = walk->next;
  uint32_t b = walk->start;
  for (VLayoutEntry* e = walk; e && e != stop;) {
    VLayoutEntry* n = e->next;
    if ((e->IsFree() || e->IsExtended()) && e->next) {
      if (e == windowStart) result = windowStart->prev;
      DropEntry(list, e);
    } else if (e->fsType != FS_UNKNOWN && !e->IsFree()) {
      // A partition is moved when the start it would really get lies lower. One that rounding puts
      // back in place, or further up, is left alone, which saves a pointless move.
      if (!Immovable(e) && PlannedStart(e, b) != e->start && PlannedStart(e, b) < e->start) {
        const int rc = MoveEntry(e, b, apply);
        if (rc != 0 && iPlanError == 0) iPlanError = rc;
        if (rc != 0) return result;
      }
      b = e->End();
    }
    e = n;
  }
  return result;
}

// The mirror of PackForward: pushes the entries from afterLogical up to the bound towards the end
// of the disk. It walks backwards, so that the space a partition moves into has been cleared by
// the one behind it.
VLayoutEntry* VDrive::PackBackward(VLayoutEntry*& list, VLayoutEntry* afterLogical, VLayoutEntry* bound, int apply) {
  uint32_t b = bound ? RoundToCylinder(bound->start, 0) : RoundToCylinder(ulEndSect, 0);
  VLayoutEntry* e = bound ? bound->prev : Last(list);
  for (int g = 0; e && g < kMaxWalk; ++g) {
    VLayoutEntry* p = e->prev;
    const bool last = e == afterLogical;
    if (e->IsFree() && e->prev) {
      DropEntry(list, e);
    } else if (e->fsType != FS_UNKNOWN && !e->IsFree() && !e->IsExtended()) {
      // Example: with a top of 160650, a logical partition of 48132 sectors asks for 112518, which
      // is boundary 112455 plus its 63 sector track. It ends exactly at the top. The test against
      // the size keeps the unsigned difference from wrapping.
      const uint32_t to = b > e->size ? PlannedStart(e, b - e->size) : e->start;
      if (!Immovable(e) && to != e->start && to > e->start) {
        const int rc = MoveEntry(e, b - e->size, apply);
        if (rc != 0 && iPlanError == 0) iPlanError = rc;
        if (rc != 0) return afterLogical;
      }
      // Rounding down leaves out the track in front of a logical partition, so the next entry ends
      // on the boundary below it.
      b = RoundToCylinder(e->start, 0);
    }
    if (last) break;
    e = p;
  }
  return afterLogical;
}

// Spreads `need` over `n` partitions of a window, starting at its end, and returns the sectors
// taken. It goes in passes: first those with plenty to give, then those that give all they have,
// then an equal share from the rest. After an error it stops and returns what was given so far.
uint32_t VDrive::ShrinkPartitions(VLayoutEntry*& list, VLayoutEntry* windowStart, VLayoutEntry* bound,
                                  VLayoutEntry* afterLogical, uint32_t n, uint32_t need, uint32_t shrinkable,
                                  int bootable, uint32_t endLimit, int apply) {
  if (n == 0 || need == 0) return 0;
  const uint32_t atLeast = 2 * CylinderSize();
  uint32_t share = RoundToCylinder(need / n, 1);
  // The share times this ratio is about the average that a partition can give, so the first pass
  // asks those at or above the average. In cylinders: need 10, shrinkable 20 and two partitions
  // give share 5 and ratio 2. A partition with 10 to give then covers the whole need alone.
  double ratio = static_cast<double>(shrinkable) / static_cast<double>(need);
  if (ratio <= 0) ratio = 1;
  uint32_t remaining = need, given = 0, total = n;
  auto clearMarks = [&] {
    for (VLayoutEntry* e = windowStart; e && e != bound; e = e->next) e->marked = 0;
  };
  clearMarks();
  bool firstPass = true, fallback = false;
  for (int pass = 0; pass < 1000; ++pass) {
    bool took = false;
    for (VLayoutEntry* e = bound ? bound->prev : Last(list); e; e = e->prev) {
      const uint32_t r = (!e->marked && IsGiver(e->fsType)) ? GetReclaimableSpace(e, atLeast) : 0;
      if (r > 0) {
        uint32_t a = 0;
        bool take = false;
        bool passedOver = false;
        if (bootable && endLimit && e->End() > endLimit) {
          // In the first pass a partition that reaches past the end limit is passed over as long
          // as others are left, since part of what it gives would lie beyond the limit.
          if (firstPass && n != 1) {
            --n;
            passedOver = true;
          } else {
            // This partition will be packed towards the end, so its shrink opens room at the front
            // and the part past the limit costs nothing extra.
            if (e == afterLogical && r >= remaining && uint64_t{e->start} + remaining <= endLimit) {
              a = remaining;
            } else {
              // The partition keeps its start, so the first sectors it gives up lie past the limit
              // and don't help. With a limit at 128520 and an end at 160650 the need grows by
              // 32130.
              const uint32_t o = e->End() - endLimit;
              a = std::min<uint64_t>(r, uint64_t{remaining} + o);
              remaining += o;
              need += o;
            }
            a = RoundToCylinder(a, 1);
            n = 1;
            take = true;
          }
        } else if (static_cast<double>(share) <= static_cast<double>(r) / ratio) {
          a = RoundToCylinder(static_cast<uint32_t>(static_cast<double>(share) * ratio), 1);
          take = true;
        } else if (!firstPass) {
          // From the second pass on, a partition with no more than a share gives all it has. Those
          // with more wait until a pass has taken nothing and the fallback is set.
          if (r <= share) {
            a = r;
            take = true;
          } else if (fallback) {
            a = share;
            take = true;
          }
        }
        if (take && !passedOver) {
          // Rounding up can make the amount larger than what is still missing, so it is capped;
          // `remaining` then can't fall below 0.
          const uint32_t amount = std::min(a, remaining);
          const int rc = ShrinkEntry(e, e->size - std::min(amount, e->size), apply);
          if (rc != 0) {
            if (iPlanError == 0) iPlanError = rc;
            return given;
          }
          // Keeps the partition from being asked again before the marks are cleared for a new
          // round.
          e->marked = 1;
          given += amount;
          remaining -= amount;
          took = took || amount > 0;
          if (n) --n;
          if (given >= need) return given;
          if (n == 0) break;
        }
      }
      if (e == windowStart) break;
    }
    if (fallback) {
      // The fallback pass lowers the number of partitions by those that gave nothing. When none is
      // left, another round would bring nothing and the result stays short of the need.
      total = total > n ? total - n : 0;
      if (total == 0) return given;
      n = 0;
    }
    if (!took) fallback = true;
    firstPass = false;
    // Each expected partition has had its turn but the need isn't met: a new round starts with
    // cleared marks and a share worked out from what remains.
    if (n == 0) {
      n = total;
      firstPass = true;
      fallback = false;
      clearMarks();
    }
    if (n == 0) return given;
    share = RoundToCylinder(remaining / n, 1);
  }
  return given;
}

// Returns a free entry that can take the new partition, or null. It tries the cheapest way first:
// a block that is large enough already, then packing, then shrinking followed by packing. On
// failure the list, and in apply mode the model, may be partly changed; PlanLayout cleans up.
VLayoutEntry* VDrive::MakeRoom(VLayoutEntry*& list, int bootable, uint32_t startLimit, uint32_t endLimit, uint32_t size,
                               int apply) {
  const uint32_t cyl = CylinderSize();
  RemoveExtendedEntries(list);
  VLayoutEntry* block = nullptr;
  if (bootable) {
    block = FindFreeBlockInWindow(list, size, startLimit, endLimit);
  } else {
    // Without logical partitions the search starts at the disk's start: a
    // free block large enough is used as it is, nothing moved.
    VLayoutEntry* ll = LastLogical(list);
    block = FindFreeBlockNear(list, ll ? ll : list, size);
  }
  if (block) return block;
  VLayoutWindow w = NewWindow(list, bootable, startLimit, endLimit);
  const uint32_t f = MaxFreeInWindow(&w);
  // A cylinder less than asked is accepted, since aligning starts and ends can cost up to that
  // much. PlaceNewPartition allows the same difference.
  const uint32_t sizeLess = size > cyl ? size - cyl : 0;
  VLayoutEntry* lastEntry = Last(list);
  // Besides a plain lack of space, a bootable request also shrinks when the window's bound, or the
  // free entry at the end of the disk, lies past the end limit: packing alone would collect the
  // space too far up.
  const bool shrink = f < sizeLess ||
                      (bootable && endLimit && w.limitReached && w.bound && w.bound->start > endLimit) ||
                      (bootable && endLimit && !w.bound && lastEntry && lastEntry->IsFree() && lastEntry->start > endLimit);
  if (shrink) {
    uint32_t count = 0;
    VLayoutWindow rw = NewWindow(list, bootable, startLimit, endLimit);
    const uint32_t r = MaxReclaimableInWindow(&rw, &count);
    if (count < 1 || r < sizeLess) return nullptr;
    // The missing part, or four cylinders when there is enough free space by size and shrinking is
    // done for its position. For instance, 160650 wanted with 32130 free makes a need of 128520.
    const uint32_t need = RoundToCylinder(f < size ? size - f : 4 * cyl, 0);
    const uint32_t given = ShrinkPartitions(list, rw.start, rw.bound, rw.afterLogical, count, need, r > f ? r - f : 0,
                                            bootable, endLimit, apply);
    if (iPlanError || uint64_t{given} + f < sizeLess) return nullptr;
    // Packing has to work on the window that was shrunk, which may differ from the one with the
    // most free space. Its pointers still hold, as shrinking takes no entry out of the list.
    w = rw;
  }
  VLayoutEntry* stop = w.bound;
  if (bootable && w.afterLogical) {
    // The back part is packed first, so that the free space gathers in one block in front of
    // afterLogical.
    PackBackward(list, w.afterLogical, w.bound, apply);
    if (iPlanError) return nullptr;
    stop = w.afterLogical;
  }
  VLayoutEntry* start = PackForward(list, w.start, stop, apply);
  if (iPlanError) return nullptr;
  // The order counts: the holes must be free entries again before FitExtended can mark those in
  // the old extended range as logical.
  NormalizeLayout(list);
  FitExtended(list);
  // The entry may be gone, or be null when the first entry of the list was dropped; the search
  // then covers the whole list.
  if (!start || start->isDropped) start = list;
  if (bootable) return FindFreeBlockInWindow(list, sizeLess, startLimit, endLimit);
  VLayoutEntry* ll = LastLogical(start);
  return FindFreeBlockNear(list, ll ? ll : start, sizeLess);
}

// Puts the new partition into free entry `e` and returns its size in sectors, or 0 when it doesn't
// fit or a step fails. In apply mode it is created on the model and the list stays unchanged; in a
// preview a new entry goes into the list.
uint32_t VDrive::PlaceNewPartition(VLayoutEntry*& list, VLayoutEntry* e, int bootable, uint8_t fsType,
                                   const char* label, uint32_t size, int apply) {
  const uint32_t cyl = CylinderSize();
  const uint32_t track = geometry.sectsPerTrack;
  size = RoundToCylinder(size, 0);
  if (!e || !e->IsFree() || uint64_t{e->size} + cyl < size) return 0;
  // A rest of at most two cylinders is not worth keeping, so the partition takes the whole block:
  // 128520 wanted in a block of 160650 becomes 160650. A block slightly too small lowers the size
  // instead.
  if (e->size < size || e->size - size <= 2 * cyl) size = RoundToCylinder(e->size, 0);
  if (size == 0) return 0;
  // Where the model puts the new partition: a logical one a track after a
  // cylinder boundary (never in the table's cylinder), a primary one on a
  // boundary or one track into the first cylinder; never before the entry.
  uint32_t s0 = RoundToCylinder(e->start, 0);
  uint32_t start;
  if (!bootable) {
    // With a 63 sector track and cylinders of 16065, an entry at 0 gives 16128. An entry at 20000
    // would also give 16128, which lies before it, so the next line moves the start to 32193.
    start = std::max(s0, cyl) + track;
    if (start < e->start) start = RoundToCylinder(e->start, 1) + track;
  } else {
    start = s0 < cyl ? track : s0;
    if (start < e->start) start = RoundToCylinder(e->start, 1);
  }
  const uint32_t entryEnd = RoundToCylinder(e->End(), 0);
  uint32_t end = RoundToCylinder(start + size, 2);
  if (end > entryEnd) end = entryEnd;
  if (end <= start) return 0;
  if (apply) {
    VPartition* slot = nullptr;
    for (VPartition* p = first; p; p = p->next) {
      if (!p->IsFree()) continue;
      // Free entries of the list carry no pointer to a model slot, so the slot is found by
      // position. Its start may differ by less than a cylinder because the list rounds and merges;
      // otherwise it must contain the planned start.
      const uint32_t d = p->Start() > e->start ? p->Start() - e->start : e->start - p->Start();
      if (d < cyl || (p->Start() <= start && start < p->End())) {
        slot = p;
        break;
      }
    }
    if (!slot) {
      if (iPlanError == 0) iPlanError = KSERR_NOT_FREE_SPACE;
      return 0;
    }
    std::unique_ptr<VLimits> plan(slot->NewLimits(0, 4));
    if (!plan) {
      if (iPlanError == 0) iPlanError = KSERR_NO_MEMORY;
      return 0;
    }
    plan->SetFSType(fsType, 1);
    plan->SetPartitionClass(bootable ? VCLASS_PRIMARY : VCLASS_LOGICAL);
    if (label) plan->SetLabel(label, 0, 0);
    plan->SetStart(start, 0);
    plan->SetSize(end - start, 1);
    plan->SelectFirstDriveLetter();
    const int rc = CreatePartition(slot, plan.get());
    if (rc != 0) {
      if (iPlanError == 0) iPlanError = rc;
      return 0;
    }
    return end - start;
  }
  auto* n = new (std::nothrow) VLayoutEntry();
  if (!n) return 0;
  n->drive = this;
  // The entry owns this file system object and `fs` just points to it, so it lives as long as the
  // preview entry. The code below copes with a failed allocation.
  n->ownFs.reset(new (std::nothrow) VFileSystem(nullptr, '*', fsType));
  n->fs = n->ownFs.get();
  if (n->fs && label) n->fs->SetVolLabel(label, static_cast<uint32_t>(std::strlen(label)), 0);
  n->start = start;
  n->size = end - start;
  n->cls = 0;
  n->fsType = fsType;
  n->kind = 12;
  n->logical = bootable ? 0 : 1;
  InsertBefore(list, n, e);
  // Saved before start and size change. A used up entry gets size 0 and stays linked until
  // PruneLayoutList removes it.
  const uint32_t oldEnd = e->End();
  if (oldEnd > end) {
    e->start = end;
    e->size = oldEnd - end;
  } else {
    e->size = 0;
  }
  FitExtended(list);
  return n->size;
}

// ---------------------------------------------------------------------------
// Sizes and the plan.

uint32_t VDrive::PlannerStartLimit(uint32_t osCode, uint32_t* endLimit) const {
  // Gives the highest start for a bootable partition and, through endLimit, the highest end, where
  // 0 means none. With 63 sectors a track and cylinders of 16065, 1024 cylinders are 16450560
  // sectors, but codes other than 2 and 4 are held to 63 * 65535 = 4128705.
  const uint32_t cyl = CylinderSize();
  uint32_t limit = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{cyl} * 1024, 0xFFFFFFFFu));
  if (osCode != 2 && osCode != 4) limit = std::min<uint32_t>(limit, uint32_t{geometry.sectsPerTrack} * 0xFFFF);
  *endLimit = limit;
  if (osCode == 2) {
    // The first multiple of a cylinder above 32768 sectors: 32768 / 16065 is 2, so three cylinders
    // or 48195 sectors are taken off the start limit.
    const uint32_t lower = cyl ? (32768 / cyl + 1) * cyl : 0;
    limit = limit > lower ? limit - lower : 0;
    *endLimit = 0;
  }
  return limit;
}

// The larger of a block that is free already and what packing and shrinking could yield in the
// best window. The searches merge free entries, so the list passed in is changed.
uint32_t VDrive::GetMaxCreateSize(VLayoutEntry*& list, int bootable, uint32_t startLimit, uint32_t endLimit,
                                  uint8_t fsType) {
  const uint32_t cyl = CylinderSize();
  VLayoutEntry* block = nullptr;
  if (bootable) {
    block = FindFreeBlockInWindow(list, 2 * cyl, startLimit, endLimit);
  } else if (VLayoutEntry* ll = LastLogical(list)) {
    block = FindFreeBlockNear(list, ll, 2 * cyl);
  }
  VLayoutWindow w = NewWindow(list, bootable, startLimit, endLimit);
  uint32_t count = 0;
  uint32_t m = std::max(block ? block->size : 0u, MaxReclaimableInWindow(&w, &count));
  if (fsType == FS_FAT) m = std::min(m, VFAT_MAX_SECTS);
  return RoundToCylinder(m, 0);
}

// Proposes a size that disturbs the disk as little as possible: a whole free block of eight
// cylinders or more, else the free space of a window, and just then a part of what shrinking could
// yield.
uint32_t VDrive::GetSuggestedCreateSize(VLayoutEntry*& list, int bootable, uint32_t startLimit, uint32_t endLimit,
                                        uint8_t, uint32_t maxSize) {
  const uint32_t cyl = CylinderSize();
  VLayoutEntry* block = nullptr;
  if (bootable) {
    block = FindFreeBlockInWindow(list, 8 * cyl, startLimit, endLimit);
  } else {
    VLayoutEntry* ll = LastLogical(list);
    block = FindFreeBlockNear(list, ll ? ll : list, 8 * cyl);
  }
  uint32_t s = 0;
  if (block) {
    s = block->size;
  } else {
    VLayoutWindow w = NewWindow(list, bootable, startLimit, endLimit);
    const uint32_t f = MaxFreeInWindow(&w);
    const bool enough = list && list->drive ? f > 8 * cyl : f >= 8192;
    if (enough) {
      s = f;
    } else {
      uint32_t count = 0;
      VLayoutWindow rw = w;
      const uint32_t r = MaxReclaimableInWindow(&rw, &count);
      // Leaves the existing partitions some of their spare room. With 321300 sectors to be had
      // from three partitions, a quarter is proposed, 80325. A single partition is asked for 70
      // percent.
      s = count == 0 ? 0 : count == 1 ? static_cast<uint32_t>(r * 0.7) : r / (count + 1);
    }
  }
  return RoundToCylinder(std::min(s, maxSize), 0);
}

// Runs one of three modes: 1 works out sizes, 16 makes a preview list, 256 carries the plan out.
// Returns 1 on success and 0 otherwise. A list handed over through `out` belongs to the caller,
// who frees it with FreeLayoutList.
int VDrive::PlanLayout(int bootable, uint8_t fsType, uint32_t osCode, uint32_t size, uint32_t* minSize,
                       uint32_t* maxSize, uint32_t* suggested, VLayoutEntry** out, const char* label, uint32_t mode) {
  if (out) *out = nullptr;
  const uint32_t cyl = CylinderSize();
  if (cyl == 0) return 0;
  // Room in the table.
  {
    // A throwaway list just for counting. Four used entries outside the extended range rule out
    // any request; three and an extended entry rule out a bootable one, which needs a slot of its
    // own.
    VLayoutEntry* list = CreateLayoutList();
    if (!list) return 0;
    uint32_t used = 0;
    bool ext = false;
    for (VLayoutEntry* e = list; e; e = e->next) {
      if (e->IsExtended()) ext = true;
      if (!e->logical && e->IsUsed()) ++used;
    }
    FreeLayoutList(list);
    if (used >= 4 || (bootable && used >= 3 && ext)) return 0;
  }
  uint32_t startLimit = 0, endLimit = 0;
  if (bootable) {
    startLimit = PlannerStartLimit(osCode, &endLimit);
    if ((osCode == 1 || osCode == 3) && size > startLimit && mode != 1) return 0;
  }
  if (mode == 1) {
    VLayoutEntry* list = CreateLayoutList();
    if (!list) return 0;
    const uint32_t mx = GetMaxCreateSize(list, bootable, startLimit, endLimit, fsType);
    const uint32_t least = fsType == FS_FAT32 ? VFAT32_MIN_SECTS : fsType == FS_LINUX_SWAP ? 80 : 8192;
    const uint32_t mn = RoundToCylinder(least, 1);
    uint32_t sg = GetSuggestedCreateSize(list, bootable, startLimit, endLimit, fsType, mx);
    // The upper bound is raised to at least the minimum because std::clamp requires ordered
    // bounds. When the maximum is below the minimum, the suggestion is the minimum and the return
    // value 0 tells that it can't be met.
    sg = std::clamp(sg, mn, std::max(mn, mx));
    FreeLayoutList(list);
    FreeDropped();
    if (minSize) *minSize = mn;
    if (maxSize) *maxSize = mx;
    if (suggested) *suggested = sg;
    return mx >= mn ? 1 : 0;
  }
  if (mode != 16 && mode != 256) return 0;
  size = RoundToCylinder(size, 2);
  if (mode == 256) {
    // Only a request the preview can carry out is applied: a step that fails
    // half-way would leave moves and shrinks queued for nothing.
    VLayoutEntry* preview = nullptr;
    // Runs on a list of its own and leaves the model alone. The apply run then starts from a fresh
    // list and not from the preview's result, because its entries must match the partitions as
    // they are now.
    const int ok = PlanLayout(bootable, fsType, osCode, size, nullptr, nullptr, nullptr, &preview, label, 16);
    FreeLayoutList(preview);
    if (ok != 1) return 0;
  }
  const int apply = mode == 256 ? 1 : 0;
  // Opened after the preview, so that Undo covers just the steps of this run.
  Step step(this);
  iPlanError = 0;
  VLayoutEntry* list = CreateLayoutList();
  if (!list) return 0;
  VLayoutEntry* e = MakeRoom(list, bootable, startLimit, endLimit, size, apply);
  // A block found along with a recorded error is not used: the list may then no longer match the
  // model.
  const uint32_t placed = e && !iPlanError ? PlaceNewPartition(list, e, bootable, fsType, label, size, apply) : 0;
  const int answer = placed && !iPlanError ? 1 : 0;
  if (apply && !answer) {
    // Nothing of a run that did not reach its end stays queued.
    FreeLayoutList(list);
    // Keeps the common clean-up below from freeing the list a second time.
    list = nullptr;
    FreeDropped();
    step.Undo();
  }
  if (answer && mode == 16 && out) {
    *out = PruneLayoutList(list);
    // The caller owns the list now. Dropped entries are not part of it, so FreeDropped below
    // leaves it intact.
    list = nullptr;
  }
  FreeLayoutList(list);
  FreeDropped();
  return answer;
}

// Asks for sizes alone, so the request size is 0 and no label or list is passed.
int VDrive::GetCreateSizeRange(int bootable, int, uint8_t fsType, uint32_t osCode, uint32_t* minSize,
                               uint32_t* maxSize, uint32_t* suggested) {
  return PlanLayout(bootable, fsType, osCode, 0, minSize, maxSize, suggested, nullptr, nullptr, 1);
}

// On success the caller gets a pruned list to free; on failure `out` is set to null.
int VDrive::PreviewLayout(int bootable, int, uint8_t fsType, uint32_t osCode, uint32_t size, const char* label,
                          VLayoutEntry** out) {
  return PlanLayout(bootable, fsType, osCode, size, nullptr, nullptr, nullptr, out, label, 16);
}

// PlanLayout tries the same request as a preview first, so a request that can't be met returns 0
// before a step is planned on the model.
int VDrive::ApplyLayout(VDrive*, int bootable, uint8_t fsType, uint32_t osCode, uint32_t size, const char* label) {
  return PlanLayout(bootable, fsType, osCode, size, nullptr, nullptr, nullptr, nullptr, label, 256);
}
