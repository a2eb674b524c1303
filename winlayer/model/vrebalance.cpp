// Free-space redistribution: whether spreading a disk's free space over its
// resizable partitions is worth doing, and the cluster size a FAT partition
// of a size gets.
#include <algorithm>
#include <memory>
#include <new>
#include <set>
#include <vector>

#include "engine/core/kernel/ksdebug.h"
#include "winlayer/model/vmodel.h"

namespace {

constexpr uint32_t kMaxRebalanced = 24;

bool Resizable(const VPartition* p) {
  if (!p->fs) return false;
  switch (p->fs->ucFsType) {
    case FS_FAT: case FS_NTFS: case FS_HPFS: case FS_FAT32:
      return (p->fs->ulWizardOptions & 0x2) == 0;
    default:
      return false;
  }
}

}  // namespace

int VDrive::AnalyzeRebalance(uint32_t* verdict) {
  if (verdict) *verdict = 0;
  uint64_t freeSects = 0;
  std::vector<const VPartition*> resizable;
  const VPartition* onlyFat = nullptr;
  int fileSystems = 0;
  for (VPartition* p = first; p; p = p->next) {
    const uint8_t t = p->fs ? p->fs->ucFsType : static_cast<uint8_t>(FS_UNKNOWN);
    if ((t == FS_UNKNOWN || t == FS_BOOT_MANAGER) && p != first) return 0;
    if (t == FS_NETWARE) return 1;
    if (p->IsFree()) {
      freeSects += p->Size();
      continue;
    }
    if (t == FS_EXTENDED) continue;
    ++fileSystems;
    if (t == FS_FAT) onlyFat = p;
    if (Resizable(p) && resizable.size() < kMaxRebalanced) resizable.push_back(p);
  }
  if (fileSystems == 1 && onlyFat &&
      uint64_t{onlyFat->Size()} + CylinderSize() >= (vAllow64K() ? VFAT_MAX_SECTS_64K : VFAT_MAX_SECTS))
    return 1;
  if (resizable.empty()) return 1;
  // Spare space: what each keeps beyond its data and a fifth more.
  std::vector<int64_t> spare;
  int64_t sum = static_cast<int64_t>(freeSects);
  for (const VPartition* p : resizable) {
    const int64_t kept = static_cast<int64_t>(static_cast<double>(std::max<int32_t>(p->fs->lUsed, 0)) * 1.2);
    spare.push_back(static_cast<int64_t>(p->Size()) - kept);
    sum += spare.back();
  }
  const double avg = static_cast<double>(sum) / static_cast<double>(resizable.size());
  double gain = static_cast<double>(freeSects);
  for (const int64_t s : spare)
    if (static_cast<double>(s) > avg) gain += static_cast<double>(s) - avg;
  const double r = resizable.back()->Size();
  if (verdict) *verdict = gain <= 0.05 * r ? 0 : gain < 0.2 * r ? 2 : 3;
  return 1;
}

uint32_t VDrive::ClusterSizeForSize(uint32_t size, uint32_t* index, uint32_t* nextSmallerMax) {
  struct Row {
    uint32_t upTo, sects, index, below;
  };
  static constexpr Row kRows[] = {
      {0x8000, 2, 1, 0},          {0x3FFFF, 4, 2, 0},         {0x7FFFF, 8, 3, 260096},
      {0xFFFFF, 16, 4, 522240},   {0x1FFFFF, 32, 5, 1046528}, {0x3FFFFF, 64, 6, 2095104},
      {0xFFFFFFFF, 128, 7, 4192256},
  };
  if (size == 0) return 0;
  for (const Row& r : kRows)
    if (size <= r.upTo) {
      if (index) *index = r.index;
      if (nextSmallerMax) *nextSmallerMax = r.below;
      return r.sects;
    }
  return 0;
}

// ---------------------------------------------------------------------------
// Redistribution: preview and real run.

namespace {

// Kept size and spare space of a partition the redistribution may resize
// (preview and real run: only with data on it).
bool Rebalanced(const VFileSystem* fs, uint32_t size, int64_t* spare) {
  if (!fs) return false;
  switch (fs->ucFsType) {
    case FS_FAT: case FS_NTFS: case FS_HPFS: case FS_FAT32: break;
    default: return false;
  }
  if ((fs->ulWizardOptions & 0x2) || fs->lUsed <= 0) return false;
  int64_t kept = static_cast<int64_t>(static_cast<double>(fs->lUsed) * 1.2);
  if ((fs->ulWizardOptions & 0x8) && fs->ulWizardMinSize >= static_cast<uint32_t>(fs->lUsed)) kept = fs->ulWizardMinSize;
  if (spare) *spare = static_cast<int64_t>(size) - kept;
  return true;
}

// The slot carrying `serial` now (a step may replace slot objects).
VPartition* BySerial(VPartition* first, uint32_t serial) {
  VPartition* p = first;
  while (p && p->ulSerial != serial) p = p->next;
  return p;
}

// A partition the redistribution does not move: the wizard options say so,
// nothing here knows its contents, or the engine cannot adjust its kind.
bool Fixed(const VFileSystem* fs) {
  return fs && ((fs->ulWizardOptions & 0x1) || fs->ucFsType == FS_UNKNOWN || fs->ucFsType == FS_BOOT_MANAGER ||
                !vEngineAdjusts(fs->ucFsType));
}
bool Fixed(const VPartition* p) { return Fixed(p->fs); }

// The size a partition with `excess` spare sectors beyond the average keeps:
// its end comes back by the excess (not below the wizard minimum, when given
// and below its size, nor below its plan's minimum), then up to the next
// cylinder boundary, so the least is cut that leaves the end on the grid.
// Preview and run both size the shrink here.
uint32_t ShrunkSize(const VDrive* d, VPartition* p, int64_t excess) {
  const uint32_t size = p->Size();
  if (excess <= 0 || !p->fs) return size;
  uint32_t floor = 0;
  if ((p->fs->ulWizardOptions & 0x8) && p->fs->ulWizardMinSize < size) floor = p->fs->ulWizardMinSize;
  std::unique_ptr<VLimits> plan(p->NewLimits(0, 4));
  if (plan) floor = std::max(floor, plan->ulMinSize);
  if (floor >= size) return size;
  const uint32_t keep = size - static_cast<uint32_t>(std::min<int64_t>(excess, size - floor));
  const uint32_t end = d->RoundToCylinder(p->Start() + keep, 1);
  return end < p->End() ? end - p->Start() : size;
}

// Whether the extended partition holds a logical partition that may not move
// (it then stays where it is too).
bool HoldsFixed(const VPartition* ext) {
  for (const VPartition* l = ext->next; l && l->ulClass == VCLASS_LOGICAL; l = l->next)
    if (!l->IsFree() && Fixed(l)) return true;
  return false;
}

// A layout entry the redistribution leaves in place: a partition that may
// not move, or the extended partition holding one.
bool Pinned(const VLayoutEntry* e) {
  if (Fixed(e->fs)) return true;
  if (!e->IsExtended()) return false;
  for (const VLayoutEntry* l = e->next; l && l->logical; l = l->next)
    if (Fixed(l->fs)) return true;
  return false;
}

// Whether an extended layout entry holds nothing but free space.
bool Empty(const VLayoutEntry* ext) {
  for (const VLayoutEntry* l = ext->next; l && l->logical; l = l->next)
    if (!l->IsFree()) return false;
  return true;
}

// Free space and the average spare space of the disk's partitions the
// redistribution takes into account (at most 24).
int64_t SpareTotal(const VDrive* d, int64_t* avg) {
  int64_t total = 0;
  uint32_t n = 0;
  for (VPartition* p = d->first; p; p = p->next) {
    int64_t s = 0;
    if (p->IsFree())
      total += p->Size();
    else if (n < kMaxRebalanced && Rebalanced(p->fs, p->Size(), &s)) {
      total += s;
      ++n;
    }
  }
  *avg = total / std::max<uint32_t>(n, 1);
  return total;
}

}  // namespace

void VDrive::CloseLayoutList(VDrive* d, VLayoutEntry*& list) {
  const uint32_t cyl = d->CylinderSize();
  if (list && list->IsExtended()) {
    auto* f = new (std::nothrow) VLayoutEntry();
    if (f) {
      f->drive = d;
      f->fsType = FS_FREE;
      f->kind = 5;
      f->size = cyl;
      f->next = list;
      list->prev = f;
      list = f;
    }
  }
  uint64_t sum = 0;
  VLayoutEntry* last = nullptr;
  for (VLayoutEntry* e = list; e; e = e->next) {
    if (!e->IsExtended()) sum += e->size;
    last = e;
  }
  const uint64_t want = d->ulEndSect > cyl ? d->ulEndSect - cyl : 0;
  if (sum >= want || !last) return;
  const uint32_t shortfall = static_cast<uint32_t>(want - sum);
  if (last->IsFree()) {
    last->size += shortfall;
    return;
  }
  auto* f = new (std::nothrow) VLayoutEntry();
  if (!f) return;
  f->drive = d;
  f->fsType = FS_FREE;
  f->kind = 5;
  f->start = last->End();
  f->size = shortfall;
  f->prev = last;
  last->next = f;
}

int VDrive::PreviewRebalance(VLayoutEntry** out, int* nothingToDo) {
  VLayoutEntry* list = CreateLayoutList();
  if (out) *out = nullptr;
  uint32_t verdict = 0;
  if (!list || !AnalyzeRebalance(&verdict) || verdict == 0) {
    CloseLayoutList(this, list);
    if (out) *out = list; else FreeLayoutList(list);
    return 1;
  }
  for (VLayoutEntry* e = list; e; e = e->next)
    if (e->fsType == FS_NETWARE) {
      if (out) *out = list; else FreeLayoutList(list);
      return 1;
    }
  int64_t avg = 0;
  if (SpareTotal(this, &avg) < 1) {
    if (nothingToDo) *nothingToDo = 1;
    if (out) *out = list; else FreeLayoutList(list);
    return 1;
  }
  // Shrink the partitions with more than their share; free space goes, and
  // what follows closes up.
  uint32_t n = 0;
  uint32_t shift = 0;
  for (VLayoutEntry* e = list; e;) {
    VLayoutEntry* next = e->next;
    if (e->IsFree()) {
      shift += e->size;
      if (e->prev) e->prev->next = e->next; else list = e->next;
      if (e->next) e->next->prev = e->prev;
      delete e;
      e = next;
      continue;
    }
    if (e->IsExtended() && Empty(e)) {
      // The run deletes an extended partition that holds nothing but free
      // space (nothing that may not move stops its walk there): it all frees.
      bool reached = true;
      for (VLayoutEntry* a = e->next; a; a = a->next)
        if (Fixed(a->fs)) reached = false;
      if (reached) {
        shift += e->size;
        VLayoutEntry* after = e->next;
        while (after && after->logical) {
          VLayoutEntry* gone = after;
          after = after->next;
          delete gone;
        }
        if (e->prev) e->prev->next = after; else list = after;
        if (after) after->prev = e->prev;
        delete e;
        e = after;
        continue;
      }
    }
    if (Pinned(e)) {
      // It stays where it is, as in the run: the space gathered in front of
      // it stays free there.
      if (shift) {
        auto* gap = new (std::nothrow) VLayoutEntry();
        if (gap) {
          gap->drive = this;
          gap->fsType = FS_FREE;
          gap->kind = 5;
          gap->logical = e->logical;
          gap->start = e->start - std::min(shift, e->start);
          gap->size = e->start - gap->start;
          gap->prev = e->prev;
          gap->next = e;
          if (e->prev) e->prev->next = gap; else list = gap;
          e->prev = gap;
        }
      }
      shift = 0;
    } else if (shift) {
      // Where the run's move puts it: a partition on a cylinder boundary
      // never lands in the table's cylinder, a logical one starts a track in.
      // The move may also take the sectors between the free space and the
      // partition's start (a partition that begins a track into its
      // cylinder), never what the entry in front of it holds.
      const uint32_t to = e->start - std::min(shift, e->start);
      const uint32_t floor = !e->prev ? 0 : e->prev->IsExtended() ? e->prev->start : e->prev->End();
      uint32_t placed = std::max(PlannedStart(e, to), floor);
      // The extended partition moves by whole cylinders.
      if (e->IsExtended()) placed = std::max(e->start - RoundToCylinder(e->start - to, 0), CylinderSize());
      placed = std::min(placed, e->start);
      // What the move did not take stays for the partitions after it.
      shift = e->start - placed;
      e->start = placed;
    }
    int64_t spare = 0;
    if (e->partition && n < kMaxRebalanced && Rebalanced(e->fs, e->size, &spare)) {
      ++n;
      if (spare > avg) {
        const uint32_t cut = e->size - std::min(e->size, ShrunkSize(this, e->partition, spare - avg));
        e->size -= cut;
        shift += cut;
      }
    }
    e = next;
  }
  // Grow those with less, keeping their start; what follows moves up. As in
  // the real run, the space is handed out from the disk's end backwards, each
  // new end rounded up to a cylinder, while the free space lasts.
  VLayoutEntry* tail = nullptr;
  uint32_t usedEnd = 0;
  for (VLayoutEntry* e = list; e; e = e->next) {
    tail = e;
    if (!e->IsExtended()) usedEnd = std::max(usedEnd, e->End());
  }
  uint32_t budget = ulEndSect > usedEnd ? RoundToCylinder(ulEndSect - usedEnd, 0) : 0;
  n = 0;
  for (VLayoutEntry* e = list; e; e = e->next)
    if (e->partition && n < kMaxRebalanced && Rebalanced(e->fs, e->partition->Size(), nullptr)) {
      ++n;
      e->marked = 1;
    } else {
      e->marked = 0;
    }
  for (VLayoutEntry* e = tail; e; e = e->prev) {
    int64_t spare = 0;
    const bool counted = e->marked;
    e->marked = 0;
    // The run's walk from the disk's end stops at a partition that may not
    // move; nothing before it grows.
    if (Fixed(e->fs)) {
      for (VLayoutEntry* b = e->prev; b; b = b->prev) b->marked = 0;
      break;
    }
    if (!counted || !Rebalanced(e->fs, e->partition->Size(), &spare) || spare >= avg) continue;
    // A FAT partition grows at most to the largest size of its cluster sizes;
    // for the others the free space is the limit.
    uint32_t most = budget;
    if (e->fsType == FS_FAT) {
      std::unique_ptr<VLimits> plan(e->partition->NewLimits(0, 5));
      const uint32_t largest = plan ? plan->GetLargestSize() : e->size;
      most = largest > e->size ? RoundToCylinder(largest - e->size, 0) : 0;
    }
    const uint32_t grow = std::min({budget, RoundToCylinder(static_cast<uint32_t>(avg - spare), 1), most});
    e->marked = static_cast<int32_t>(grow);
    budget -= grow;
  }
  uint32_t up = 0;
  for (VLayoutEntry* e = list; e; e = e->next) {
    e->start += up;
    e->size += static_cast<uint32_t>(e->marked);
    up += static_cast<uint32_t>(e->marked);
    e->marked = 0;
  }
  for (VLayoutEntry* e = list; e; e = e->next)
    if (e->IsExtended()) {
      uint32_t sum = 0;
      for (VLayoutEntry* l = e->next; l && l->logical; l = l->next) sum += l->size;
      e->size = e->minSize = sum;
      break;
    }
  CloseLayoutList(this, list);
  if (out) *out = list; else FreeLayoutList(list);
  return 1;
}

int VDrive::ShiftExtendedWithLogicals(VPartition* ext, uint32_t distance) {
  if (!ext || !ext->IsExtended() || distance == 0 || distance > ext->Start()) return 0;
  VLimits wide(ext, 2);
  wide.Compute();
  const uint32_t end = ext->End();
  wide.ulStart = ext->Start() - distance;
  wide.ulSize = end - wide.ulStart;
  // A step's error is kept for the caller, which answers with it.
  auto failed = [&](int rc) {
    if (iPlanError == 0) iPlanError = rc;
    return 0;
  };
  if (const int rc = ext->MoveResize(&wide, 1)) return failed(rc);
  ext = FindExtended();
  bool firstOne = true;
  for (VPartition* p = ext ? ext->next : nullptr; p && p->ulClass == VCLASS_LOGICAL; p = p->next) {
    if (p->IsFree()) continue;
    uint32_t to = 0;
    if (firstOne) {
      to = p->Start() - distance;
    } else if (p->prev && p->prev->IsFree()) {
      to = p->prev->Start();
    } else {
      continue;
    }
    firstOne = false;
    std::unique_ptr<VLimits> plan(p->NewLimits(0, 2));
    if (!plan) return failed(KSERR_NO_MEMORY);
    plan->SetStart(to, 0);
    if (const int rc = p->MoveResize(plan.get(), 1)) return failed(rc);
  }
  ext = FindExtended();
  VPartition* last = ext;
  for (VPartition* p = ext ? ext->next : nullptr; p && p->ulClass == VCLASS_LOGICAL; p = p->next) last = p;
  if (!last || !last->IsFree()) return 0;
  VLimits cut(ext, 2);
  cut.Compute();
  cut.ulSize = last->Start() > ext->Start() ? RoundEndToCylinder(ext->Start(), last->Start(), 1) - ext->Start() : cut.ulSize;
  if (const int rc = ext->MoveResize(&cut, 1)) return failed(rc);
  return 1;
}

int VDrive::Rebalance() {
  uint32_t verdict = 0;
  if (!AnalyzeRebalance(&verdict) || verdict == 0) return 1;
  int64_t avg = 0;
  if (SpareTotal(this, &avg) < 1) return 1;
  Step step(this);
  int rc = 0;
  auto fail = [&](int err) {
    step.Undo();
    return err;
  };
  auto moveTo = [&](VPartition* p, uint32_t to) {
    std::unique_ptr<VLimits> plan(p->NewLimits(0, 2));
    if (!plan) return static_cast<int>(KSERR_NO_MEMORY);
    plan->SetStart(to, 0);
    return plan->ulStart == p->Start() ? 0 : p->MoveResize(plan.get(), 1);
  };
  // Shrink: each gives up what it has beyond the average at its end.  Only
  // those that had less than the average grow later: one shrunk to a
  // cylinder boundary just short of it keeps its size, as the preview shows.
  std::set<uint32_t> short_;
  uint32_t counted = 0;
  for (VPartition* p = first; p && counted < kMaxRebalanced; p = p->next) {
    int64_t spare = 0;
    if (p->IsFree() || !Rebalanced(p->fs, p->Size(), &spare)) continue;
    ++counted;
    if (spare < avg) short_.insert(p->ulSerial);
    if (spare <= avg) continue;
    const uint32_t target = ShrunkSize(this, p, spare - avg);
    if (target >= p->Size()) continue;
    std::unique_ptr<VLimits> plan(p->NewLimits(0, 2));
    if (!plan) return fail(KSERR_NO_MEMORY);
    plan->SetSize(target, 0);
    if (plan->ulSize < p->Size() && (rc = p->MoveResize(plan.get(), 1)) != 0) return fail(rc);
  }
  // Inside the extended partition the logical ones close up.
  if (VPartition* ext = FindExtended()) {
    for (VPartition* p = ext->next; p && p->ulClass == VCLASS_LOGICAL;) {
      VPartition* next = p->next;
      if (!p->IsFree() && !Fixed(p) && p->prev && p->prev->IsFree() && p->prev->ulClass == VCLASS_LOGICAL &&
          (rc = moveTo(p, p->prev->Start())) != 0)
        return fail(rc);
      p = next;
    }
    // It then gives back the free space at its end, so that its end lies on
    // the cylinder grid before it moves (an extended partition that sfdisk
    // ran to the disk's last sector ends off the grid).
    VPartition* tail = ext;
    bool used = false;
    for (VPartition* p = ext->next; p && p->ulClass == VCLASS_LOGICAL; p = p->next) {
      tail = p;
      used = used || !p->IsFree();
    }
    const uint32_t end = tail != ext ? RoundToCylinder(tail->Start(), 1) : 0;
    if (used && tail->IsFree() && end > ext->Start() && end < ext->End()) {
      VLimits cut(ext, 2);
      cut.Compute();
      cut.ulSize = end - ext->Start();
      if ((rc = ext->MoveResize(&cut, 1)) != 0) return fail(rc);
    }
  }
  // Outside it, every partition moves down over the free space before it
  // (the extended one with its logical partitions).
  // A partition moves over free space in front of it that spans a cylinder;
  // at the disk's start that is counted from sector 0, as the table's
  // cylinder is a track short of a whole one.  The extended partition moves
  // by whole cylinders of free space.  One whose plan keeps it where it is (a
  // partition on a cylinder boundary stays out of the table's cylinder) does
  // not hold up those after it.
  auto packDown = [&]() -> int {
    std::set<uint32_t> stays;
    for (int guard = 0; guard < 64; ++guard) {
      VPartition* mover = nullptr;
      for (VPartition* p = first; p; p = p->next) {
        if (p->IsFree() || p->ulClass == VCLASS_LOGICAL || !p->prev || !p->prev->IsFree() || Fixed(p) ||
            stays.count(p->ulSerial))
          continue;
        const uint32_t from = p->IsExtended() ? p->prev->Start() : RoundToCylinder(p->prev->Start(), 0);
        if (p->prev->End() - from < CylinderSize() || (p->IsExtended() && HoldsFixed(p))) continue;
        mover = p;
        break;
      }
      if (!mover) return 0;
      const uint32_t to = mover->prev->Start();
      if (mover->IsExtended()) {
        iPlanError = 0;
        if (!ShiftExtendedWithLogicals(mover, RoundToCylinder(mover->Start() - to, 0)))
          return iPlanError ? iPlanError : KSERR_NOT_FREE_SPACE;
      } else {
        const uint32_t was = mover->Start();
        const uint32_t serial = mover->ulSerial;
        if (const int err = moveTo(mover, to)) return err;
        VPartition* moved = BySerial(first, serial);
        if (!moved || moved->Start() == was) stays.insert(serial);
      }
    }
    return 0;
  };
  if ((rc = packDown()) != 0) return fail(rc);
  // The extended partition takes in the free space right behind it, so that
  // its last logical partitions can move up and grow into it.
  auto widenExtendedOver = [&]() -> int {
    VPartition* ext = FindExtended();
    if (!ext) return 0;
    VPartition* after = ext->next;
    while (after && after->ulClass == VCLASS_LOGICAL) after = after->next;
    if (!after || !after->IsFree() || after->Start() != ext->End()) return 0;
    const uint32_t end = RoundToCylinder(after->End(), 0);
    if (end <= ext->End()) return 0;
    VLimits wide(ext, 2);
    wide.Compute();
    wide.ulStart = ext->Start();
    wide.ulSize = end - ext->Start();
    return ext->MoveResize(&wide, 1);
  };
  auto dropExtendedHead = [&](VPartition* ext) -> int {
    VPartition* firstLogical = ext->next;
    while (firstLogical && firstLogical->ulClass == VCLASS_LOGICAL && firstLogical->IsFree())
      firstLogical = firstLogical->next;
    if (!firstLogical || firstLogical->ulClass != VCLASS_LOGICAL) return DeletePartition(ext, 1);
    const uint32_t start = RoundToCylinder(firstLogical->Start(), 0);
    if (start <= ext->Start()) return 0;
    VLimits cut(ext, 2);
    cut.Compute();
    cut.ulStart = start;
    cut.ulSize = ext->End() - start;
    return ext->MoveResize(&cut, 1);
  };
  // From the disk's end backwards: each partition moves up against the free
  // space behind it, growing by what it lacks of the average on the way.
  VPartition* last = first;
  while (last && last->next) last = last->next;
  for (VPartition* p = last && last->IsFree() ? last->prev : nullptr; p;) {
    if (p->IsFree()) {
      p = p->prev;
      continue;
    }
    // The walk stops at a partition that may not move.
    if (Fixed(p)) break;
    if (p->IsExtended()) {
      // Its logical partitions moved up: it now starts with free space, which
      // it gives back, or holds nothing but free space and goes.
      VPartition* before = nullptr;
      for (VPartition* q = first; q && q != p; q = q->next)
        if (!q->IsFree()) before = q;
      if ((rc = dropExtendedHead(p)) != 0) return fail(rc);
      p = before;
      continue;
    }
    if (p->ulClass == VCLASS_LOGICAL && (rc = widenExtendedOver()) != 0) return fail(rc);
    const uint32_t room = p->next && p->next->IsFree() ? RoundToCylinder(p->next->Size(), 0) : 0;
    int64_t spare = 0;
    uint32_t grow = 0;
    if (room && short_.count(p->ulSerial) && Rebalanced(p->fs, p->Size(), &spare) && spare < avg) {
      std::unique_ptr<VLimits> plan(p->NewLimits(0, 2));
      if (!plan) return fail(KSERR_NO_MEMORY);
      const uint32_t most = plan->GetLargestSize() > p->Size() ? RoundToCylinder(plan->GetLargestSize() - p->Size(), 0) : 0;
      grow = std::min({room, RoundToCylinder(static_cast<uint32_t>(avg - spare), 1), most});
    }
    if (room > grow && (rc = moveTo(p, p->Start() + (room - grow))) != 0) return fail(rc);
    if (grow) {
      std::unique_ptr<VLimits> plan(p->NewLimits(0, 2));
      if (!plan) return fail(KSERR_NO_MEMORY);
      plan->SetSize(p->Size() + grow, 0);
      if (plan->ulSize > p->Size() && (rc = p->MoveResize(plan.get(), 1)) != 0) return fail(rc);
    }
    p = p->prev;
  }
  // The disk start closes up again over what the growth left free.
  if ((rc = packDown()) != 0) return fail(rc);
  return 1;
}

// ---------------------------------------------------------------------------
// Cluster reclaim.

uint32_t VDrive::GetClusterSlack(const VLayoutEntry* e) {
  if (!e || !e->partition || e->fsType != FS_FAT || !e->fs) return 0;
  const auto* fat = dynamic_cast<const VFatFileSystem*>(e->fs);
  if (!fat) return 0;
  const uint32_t cur = fat->ulSectsPerCluster;
  const uint32_t r = GetReclaimableSpace(e, 2 * CylinderSize());
  if (ClusterSizeForSize(e->size - std::min(r, e->size), nullptr, nullptr) >= cur) return 0;
  std::unique_ptr<VLimits> base(e->partition->NewLimits(1, 2));
  auto* plan = dynamic_cast<VFatLimits*>(base.get());
  if (!plan) return 0;
  uint32_t c = 0;
  for (uint32_t v = cur; v > 1 && c < 8; v /= 2) ++c;
  if (c <= 1) return 0;
  uint32_t sIndex = 0;
  const uint32_t sSects = ClusterSizeForSize(e->size, &sIndex, nullptr);
  if (sSects < 2 || sIndex < 1) return 0;
  const uint32_t d = plan->GetMaxSizeForCluster(FS_FAT, sSects / 2);
  auto slack = [&](uint32_t i) -> uint64_t {
    if (i >= 8) return 0;
    return (uint64_t{plan->tables[41 + 2 * i]} << 32 | plan->tables[40 + 2 * i]) / 512;
  };
  const int64_t now = int64_t{e->size} - static_cast<int64_t>(slack(c));
  const int64_t then = int64_t{d} - static_cast<int64_t>(slack(sIndex - 1));
  if (then > now) return static_cast<uint32_t>(then - now);
  if (static_cast<double>(then) > 0.2 * static_cast<double>(d) && e->size > d) return e->size - d;
  return 0;
}

uint32_t VDrive::GetTotalReclaimable() {
  VLayoutEntry* list = CreateLayoutList();
  uint64_t sum = 0;
  for (VLayoutEntry* e = list; e; e = e->next) sum += GetClusterSlack(e);
  FreeLayoutList(list);
  return static_cast<uint32_t>(std::min<uint64_t>(sum, 0xFFFFFFFFu));
}

int VDrive::ReclaimEntry(VPartition* p) {
  auto* fat = p ? dynamic_cast<VFatFileSystem*>(p->fs) : nullptr;
  if (!fat || fat->ulBytesPerCluster < 1024) return 0;
  std::unique_ptr<VLimits> base(p->NewLimits(0, 4));
  auto* plan = dynamic_cast<VFatLimits*>(base.get());
  if (!plan) return KSERR_NO_MEMORY;
  plan->SetClusterSize(fat->ulBytesPerCluster / 2);
  return p->MoveResize(plan, 1);
}

int VDrive::ReclaimSpace() {
  Step step(this);
  // Which partitions have slack is judged before any of them changes.
  std::vector<uint32_t> serials;
  {
    VLayoutEntry* list = CreateLayoutList();
    for (VLayoutEntry* e = list; e; e = e->next)
      if (GetClusterSlack(e) > 0) serials.push_back(e->partition->ulSerial);
    FreeLayoutList(list);
  }
  for (const uint32_t serial : serials) {
    VPartition* p = BySerial(first, serial);
    if (!p) continue;
    const int rc = ReclaimEntry(p);
    if (rc != 0) {
      step.Undo();
      return rc;
    }
  }
  // The space won becomes a new FAT partition in the largest free window.
  VLayoutEntry* list = CreateLayoutList();
  VLayoutWindow w;
  w.head = list;
  const uint32_t f = list ? MaxFreeInWindow(&w) : 0;
  FreeLayoutList(list);
  FreeDropped();
  const uint32_t size = std::min(f, VFAT_MAX_SECTS);
  if (size >= CylinderSize() && ApplyLayout(nullptr, 0, FS_FAT, 0, size, "") != 1) {
    const int rc = iPlanError ? iPlanError : KSERR_NOT_FREE_SPACE;
    step.Undo();
    return rc;
  }
  return 0;
}
