// The disk model: a disk's slots in start order, the free-space rebuild from
// sorted boundaries, table-slot bookkeeping and cylinder rounding.
#include <new>

#include "engine/core/kernel/ksdebug.h"
#include "winlayer/model/vmodel.h"
#include "winlayer/engine/wprefs.h"

// ---------------------------------------------------------------------------

VSortedSegmentList::VSortedSegmentList(uint16_t capacity, uint16_t step)
    : items_(capacity ? capacity : 1), capacity_(capacity ? capacity : 1), step_(step ? step : 1) {}

// Counts and positions are 16-bit, so growth past 65535 items is refused as lack of memory.
int VSortedSegmentList::Grow() {
  if (static_cast<uint32_t>(capacity_) + step_ > 0xFFFF) return KSERR_NO_MEMORY;
  capacity_ = static_cast<uint16_t>(capacity_ + step_);
  items_.resize(capacity_);
  return 0;
}

// Keeps the items ascending and free of duplicates. A value already present only gains the new
// flags, so where one partition ends and the next begins, a single boundary carries the flags of
// both.
int VSortedSegmentList::Add(uint32_t value, uint32_t flags) {
  uint16_t pos = count_;
  while (pos > 0 && items_[pos - 1].value > value) --pos;
  if (pos > 0 && items_[pos - 1].value == value) {
    items_[pos - 1].flags |= flags;
    return 0;
  }
  if (count_ == capacity_ && Grow() != 0) return KSERR_NO_MEMORY;
  // Moves from the end downwards, so no item is overwritten before it has been copied.
  for (uint16_t i = count_; i > pos; --i) items_[i] = items_[i - 1];
  items_[pos] = Item{value, flags};
  ++count_;
  return 0;
}

// ---------------------------------------------------------------------------

VMbrEntry::VMbrEntry(uint8_t bootInd, uint8_t type, uint32_t start, uint32_t size, const VGeometry* geo)
    : ucBootInd(bootInd), ucType(type), geometry(geo) {
  // The geometry pointer is already set by the initializer list, which the CHS computation needs.
  // The geometry is borrowed and has to outlive the entry.
  SetStartSize(start, size);
}

// With 255 heads and 63 sectors a cylinder has 16065 sectors. Sector 1000000 is then cylinder 62,
// head 63, sector 2. Without a usable geometry the tuple stays all zero, which also avoids a
// division by zero.
void VMbrEntry::ChsOf(uint32_t sector, uint8_t out[3]) const {
  out[0] = out[1] = out[2] = 0;
  if (!geometry || geometry->heads == 0 || geometry->sectsPerTrack == 0) return;
  const uint32_t cylSize = static_cast<uint32_t>(geometry->heads) * geometry->sectsPerTrack;
  uint32_t cyl = sector / cylSize;
  uint32_t head = (sector % cylSize) / geometry->sectsPerTrack;
  uint32_t sect = sector % geometry->sectsPerTrack + 1;
  // Past cylinder 1023 the entry carries the largest tuple the disk has, as
  // the engine writes it (and as other partitioning tools do).
  if (cyl >= 1024) {
    cyl = 1023;
    head = geometry->heads - 1u;
    sect = geometry->sectsPerTrack;
  }
  out[0] = static_cast<uint8_t>(head);
  // Bits 8 and 9 of the cylinder go into the top two bits of the sector byte. Cylinder 1023 with
  // sector 63 gives 0xFF here and 0xFF in the next byte.
  out[1] = static_cast<uint8_t>((sect & 0x3F) | ((cyl >> 2) & 0xC0));
  out[2] = static_cast<uint8_t>(cyl & 0xFF);
}

void VMbrEntry::SetStartSize(uint32_t start, uint32_t size) {
  ulStart = start;
  ulSize = size;
  ChsOf(start, startChs);
  // An empty entry ends where it starts; start - 1 would wrap for a start of 0.
  ChsOf(size ? start + size - 1 : start, endChs);
}

// ---------------------------------------------------------------------------

VDrive::VDrive(VEngine* eng, disk_info_tag* d)
    : engine(eng),
      disk(d),
      usDiskNum(d ? d->usDiskNum : 0),
      ulEndSect(d ? d->ulEndSect : 0),
      ulTotalSects(d ? d->ulTotalSects : 0),
      ulSects1024(d ? d->ulSects1024 : 0) {
  if (d) {
    geometry.cylinders = d->usCylinders;
    geometry.heads = d->usHeads;
    geometry.sectsPerTrack = d->usSectsPerTrack;
  }
}

VDrive::~VDrive() {
  FreeDropped();
  while (first) {
    VPartition* p = first;
    // Unlinking moves `first` on, which is what ends this loop.
    RemovePartition(p);
    delete p;
  }
}

// Turns the engine's records into model partitions, then lets UpdateFreeSpace work out the gaps.
// The engine's own free records are skipped for that reason.
int VDrive::LoadPartitions() {
  uint32_t extFirst = 0, extEnd = 0;
  bool haveExt = false;
  int guard = 0;
  for (partition_info_tag* r = disk ? disk->piFirst : nullptr; r && guard < 100000; r = r->piNext, ++guard) {
    if (r->ucFsType == FS_EPBR || r->ucFsType == FS_FREE) continue;
    uint32_t cls = VCLASS_PRIMARY;
    if (r->ucType == 0x05 || r->ucType == 0x0F) {
      // Logicals are recognised by lying inside the extended range, so the extended record has to
      // come before them in the engine's list.
      cls = VCLASS_EXTENDED;
      haveExt = true;
      extFirst = r->ulStart;
      extEnd = r->ulStart + r->ulSize;
    } else if (haveExt && r->ulStart >= extFirst && r->ulStart < extEnd) {
      cls = VCLASS_LOGICAL;
    }
    auto* e = new (std::nothrow)
        VMbrEntry((r->ulFlags & PI_ACTIVE) ? 0x80 : 0, r->ucType, r->ulStart, r->ulSize, &geometry);
    if (!e) return KSERR_NO_MEMORY;
    // Only primaries and the extended partition keep a table slot; -1 marks the others.
    const int16_t slot = r->ucSlot == PI_NO_SLOT || cls == VCLASS_LOGICAL ? -1 : static_cast<int16_t>(r->ucSlot);
    auto* p = new (std::nothrow) VPartition(this, slot, e, cls, 0);
    if (!p) {
      delete e;
      return KSERR_NO_MEMORY;
    }
    const int rc = p->AttachEngineRecord(r);
    // Linked before the status is looked at, so the drive's destructor frees it on failure. Only
    // lack of memory ends the load; a partition with another error stays in the list.
    AppendPartition(p);
    if (rc == KSERR_NO_MEMORY) return rc;
  }
  return UpdateFreeSpace(0);
}

// Collects the partition edges as sorted boundaries, then makes a free-space partition for each
// unoccupied stretch between neighbours. A nonzero `replace` removes the old free entries first;
// without it they stay in the list.
int VDrive::UpdateFreeSpace(int replace) {
  if (replace) {
    for (VPartition* p = first; p;) {
      VPartition* n = p->next;
      if (p->IsFree()) {
        RemovePartition(p);
        delete p;
      }
      p = n;
    }
  }
  VSortedSegmentList bounds(16, 16);
  uint32_t extStart = 0, extEnd = 0;
  bool haveExt = false;
  int rc = 0;
  for (VPartition* p = first; p && rc == 0; p = p->next) {
    uint32_t flags = p->ulClass;
    if (p->IsExtended()) {
      haveExt = true;
      extStart = p->Start();
      extEnd = p->End();
    } else if (!p->IsFree()) {
      // Marks the stretch that begins here as occupied. The extended partition gets no such mark,
      // so unused room inside it is still found.
      flags += 0xF000;
    }
    // The start is rounded down so that the sectors between the cylinder's edge and the partition
    // do not show up as a gap. With 16065-sector cylinders a partition at 63 gives the boundary 0.
    rc = bounds.Add(RoundToCylinder(p->Start(), 0), flags);
    if (rc == 0) rc = bounds.Add(p->End(), 1);
  }
  // The disk's end and sector 0 close the list at both sides, so the walk covers the stretches
  // before the first and after the last partition.
  if (rc == 0) rc = bounds.Add(ulEndSect, 0);
  if (rc == 0 && bounds.GetItem(0).value != 0) rc = bounds.Add(0, 1);
  if (rc != 0) return rc;
  const uint32_t track = geometry.sectsPerTrack;
  for (uint16_t i = 0; i + 1 < bounds.GetCount(); ++i) {
    // Copied, not referenced, because the Add below may resize the list's storage.
    const VSortedSegmentList::Item b = bounds.GetItem(i);
    if (b.flags & 0xF000) continue;
    // A gap reaching across ulTotalSects is cut there. With 1000 to 8000 and a total of 5000, this
    // turn handles 1000 to 5000 and the next 5000 to 8000. The end is therefore read only after
    // the cut.
    if (b.value <= ulTotalSects && bounds.GetItem(i + 1).value >= ulTotalSects &&
        b.value != ulTotalSects && bounds.GetItem(i + 1).value != ulTotalSects) {
      if (bounds.Add(ulTotalSects, b.flags) != 0) return KSERR_NO_MEMORY;
    }
    uint32_t gapStart = b.value;
    const uint32_t gapEnd = bounds.GetItem(i + 1).value;
    if (gapEnd <= gapStart) continue;
    uint32_t cls = VCLASS_PRIMARY;
    if ((b.flags & VCLASS_EXTENDED) || (haveExt && gapStart >= extStart && gapEnd <= extEnd)) cls = VCLASS_LOGICAL;
    uint32_t size = gapEnd - gapStart;
    if (gapStart == 0 || (cls == VCLASS_LOGICAL && haveExt && gapStart == extStart)) {
      // The first track holds the table.
      if (size <= track) continue;
      // On an empty disk with 63 sectors per track the free space starts at 63 and is 63 sectors
      // shorter. A gap no longer than the track is dropped.
      gapStart += track;
      size -= track;
    }
    auto* e = new (std::nothrow) VMbrEntry(0, 0, gapStart, size, &geometry);
    if (!e) return KSERR_NO_MEMORY;
    auto* p = new (std::nothrow) VPartition(this, -1, e, cls, 1);
    if (!p) {
      delete e;
      return KSERR_NO_MEMORY;
    }
    if (p->MakeFreeSpace() != 0) {
      // The partition is not linked yet, so the drive's destructor would not reach it.
      delete p;
      return KSERR_NO_MEMORY;
    }
    InsertPartitionSorted(p);
  }
  return 0;
}

// Each logical costs its size plus one track for its table. Logicals of 20000 and 30000 sectors
// with 63-sector tracks use 50126. The total is capped at the extended size, so the free count
// cannot wrap below zero.
void VDrive::UpdateExtendedSize() {
  VPartition* ext = FindExtended();
  if (!ext || !ext->fs) return;
  uint64_t used = 0;
  for (VPartition* p = ext->next; p; p = p->next)
    if (p->ulClass == VCLASS_LOGICAL && !p->IsFree()) used += uint64_t{p->Size()} + geometry.sectsPerTrack;
  if (used > ext->Size()) used = ext->Size();
  ext->fs->lUsed = static_cast<int32_t>(used);
  ext->fs->ulFree = ext->Size() - static_cast<uint32_t>(used);
}

int VDrive::IsMbrFull() const {
  int n = 0;
  for (VPartition* p = first; p; p = p->next)
    if ((p->ulClass == VCLASS_PRIMARY || p->ulClass == VCLASS_EXTENDED) && !p->IsFree()) ++n;
  return n > 3 ? 1 : 0;
}

// Gives the lowest unused slot. A primary that has no slot yet is ignored here but does count in
// IsMbrFull.
uint16_t VDrive::FindFreeMbrSlot() const {
  bool used[4] = {};
  for (VPartition* p = first; p; p = p->next)
    if ((p->ulClass == VCLASS_PRIMARY || p->ulClass == VCLASS_EXTENDED) && !p->IsFree() && p->sSlot >= 0 &&
        p->sSlot < 4)
      used[p->sSlot] = true;
  for (uint16_t i = 0; i < 4; ++i)
    if (!used[i]) return i;
  return VSLOT_NONE;
}

VPartition* VDrive::FindExtended() const {
  for (VPartition* p = first; p; p = p->next)
    if (p->IsExtended() && !p->IsFree()) return p;
  return nullptr;
}

uint16_t VDrive::GetPartitionCount() const {
  uint32_t n = 0;
  for (VPartition* p = first; p && n < 0xFFFF; p = p->next) ++n;
  return static_cast<uint16_t>(n);
}

VPartition* VDrive::GetPartition(uint16_t n) const {
  VPartition* p = first;
  for (uint16_t i = 0; p && i < n; ++i) p = p->next;
  return p;
}

// Mode 0 rounds down, 1 up and 2 to the nearer edge, with a half going up. With 16065-sector
// cylinders, 20000 becomes 16065, 32130 and 16065; 25000 in mode 2 becomes 32130. A result beyond
// 32 bits falls back to the lower edge.
uint32_t VDrive::RoundToCylinder(uint32_t sector, int16_t mode) const {
  const uint32_t cyl = CylinderSize();
  if (cyl == 0) return sector;
  const uint32_t rem = sector % cyl;
  if (rem == 0) return sector;
  const uint64_t down = sector - rem;
  uint64_t r = down;
  if (mode == 1 || (mode == 2 && uint64_t{rem} * 2 >= cyl)) r = down + cyl;
  return r > 0xFFFFFFFFull ? static_cast<uint32_t>(down) : static_cast<uint32_t>(r);
}

// Rounds the length, not the end itself, so the result lies whole cylinders after the start. From
// 63 to 20063 in mode 0 the length 20000 becomes 16065 and the end 16128.
uint32_t VDrive::RoundEndToCylinder(uint32_t start, uint32_t end, int16_t mode) const {
  if (end < start) return start;
  const uint64_t r = uint64_t{start} + RoundToCylinder(end - start, mode);
  return r > 0xFFFFFFFFull ? end : static_cast<uint32_t>(r);
}

int VDrive::IsReadOnly() const { return ksGetDriveReadOnly(gPrefs, usDiskNum); }

// Only unlinks; the caller then owns the partition and has to delete it or link it again.
void VDrive::RemovePartition(VPartition* p) {
  if (!p) return;
  if (p->prev)
    p->prev->next = p->next;
  else if (first == p)
    first = p->next;
  if (p->next) p->next->prev = p->prev;
  p->prev = p->next = nullptr;
}

void VDrive::AppendPartition(VPartition* p) {
  VPartition* last = first;
  while (last && last->next) last = last->next;
  InsertPartitionAfter(p, last);
}

void VDrive::InsertPartitionAfter(VPartition* p, VPartition* after) {
  p->drive = this;
  vLinkAfter(first, p, after);
}

// A null `after` means the front of the list. A partition with the same start as one already there
// goes behind it.
void VDrive::InsertPartitionSorted(VPartition* p) {
  VPartition* after = nullptr;
  for (VPartition* q = first; q; q = q->next) {
    if (q->Start() > p->Start()) break;
    after = q;
  }
  InsertPartitionAfter(p, after);
}

int VDrive::UpdateLegalOps() {
  int rc = 0;
  for (VPartition* p = first; p; p = p->next) rc = p->UpdateLegalOps();
  return rc;
}
