// The plan of one change to one slot: start, size, class and file-system
// type kept inside the slot's range and the file system's size limits, on
// cylinder boundaries; the FAT plan adds cluster size, root directory and
// kind with per-cluster-size tables.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "engine/core/kernel/ksdebug.h"
#include "engine/fs/fat/fatgeom.h"
#include "winlayer/model/vmodel.h"

// Keeps an editable start, size, class and type for one slot and bends each requested change to
// what the slot allows. Compute must run first: it reads the slot, sets the range and, through
// RecomputeBounds, the limits the setters clamp to. The setters adjust start and size together and
// finish in Validate, which reports through ulMessage while its return value stays 0. The FAT plan
// is filled by LoadFatTables, which calls Compute itself once the tables and kind are in place.
// Its setters run the base version, then let UpdateClusterSize pick a kind and cluster size for
// the new size.
VLimits::VLimits(VPartition* slot, int purpose)
    : partition(slot), fs(slot ? slot->fs : nullptr) {
  ulCylSize = slot ? slot->drive->CylinderSize() : 0;
  ulClass = ulSavedClass = slot ? slot->ulClass : VCLASS_PRIMARY;
  // Purpose 0 asks for a choice by slot: 1 for free space, 2 for an occupied slot or no slot at
  // all.
  if (purpose == 0) purpose = slot && slot->IsFree() ? 1 : 2;
  ulPurpose = static_cast<uint32_t>(purpose);
  if (fs && fs->label.ulSize) {
    // strnlen stops at the field's size, so a label that fills the field without a terminator is
    // not read past its end.
    label.assign(fs->label.szLabel, strnlen(fs->label.szLabel, sizeof fs->label.szLabel));
    ulLabelType = fs->label.ulType;
  }
}

namespace {

// The first and last used logical partitions behind the extended slot.
void UsedLogicals(const VPartition* ext, const VPartition** first, const VPartition** last) {
  *first = *last = nullptr;
  // Relies on the logical slots following the extended slot directly in the drive's list; the walk
  // ends at the first slot of another class. Both results stay null when each logical slot is
  // free.
  for (const VPartition* q = ext->next; q && q->ulClass == VCLASS_LOGICAL; q = q->next) {
    if (q->IsFree()) continue;
    if (!*first) *first = q;
    *last = q;
  }
}

}  // namespace

// Must run again whenever the type or range changes, because the size limits depend on both.
// GetMinSize and GetMaxSize are virtual, so a FAT plan gets its limits from the cluster tables
// here.
void VLimits::RecomputeBounds() {
  ulMinSize = GetMinSize();
  ulMaxSize = GetMaxSize(ulRangeStart, ulRangeEnd);
  // With an unknown file system nothing is known about how far it could shrink or grow, so both
  // limits are pinned to the present size.
  if (ucFsType == FS_UNKNOWN) ulMinSize = ulMaxSize = ulSize;
  const VPartition *fl = nullptr, *ll = nullptr;
  if (partition->IsExtended()) UsedLogicals(partition, &fl, &ll);
  // An extended slot must go on enclosing its used logicals: it may start no later than the
  // cylinder of the first and end no earlier than the last.
  if (fl) {
    ulHighestStart = partition->drive->RoundToCylinder(fl->Start(), 0);
    ulLowestEnd = ll->End();
  } else {
    // For a range of 0 to 100000 and a minimum of 20000, the start can go up to 80000 and the end
    // down to 20000. The comparison avoids an unsigned wrap when the range is smaller than the
    // minimum.
    ulHighestStart = ulRangeEnd > ulMinSize ? ulRangeEnd - ulMinSize : ulRangeStart;
    ulLowestEnd = ulRangeStart + ulMinSize;
  }
}

int VLimits::Compute() {
  ucFsType = fs ? fs->ucFsType : static_cast<uint8_t>(FS_UNKNOWN);
  ulStart = partition->Start();
  ulSize = partition->Size();
  if (ulClass == VCLASS_LOGICAL && partition->IsFree()) {
    const uint32_t s = partition->drive->RoundToCylinder(ulStart, 0) + partition->GetCylinderOffset();
    // The start moves forward and the size shrinks by the same amount, so the end stays put: 16065
    // moved to 16128 costs 63 sectors. The test skips a move that would go backwards or use up the
    // slot.
    if (s > ulStart && s - ulStart < ulSize) {
      ulSize -= s - ulStart;
      ulStart = s;
    }
  }
  // A new partition in free space may use exactly that free slot; other plans use the edges the
  // slot reports. The range has to be set before RecomputeBounds reads it.
  if (partition->IsFree() && ulPurpose == 1) {
    ulRangeStart = partition->Start();
    ulRangeEnd = partition->End();
  } else {
    ulRangeStart = partition->GetLeftEdge(0);
    ulRangeEnd = partition->GetRightEdge(0);
  }
  RecomputeBounds();
  // Kept so that SetFSType and SetPartitionClass can give back the original range start after an
  // extended or logical plan has raised it.
  ulSavedRangeStart = ulRangeStart;
  return 0;
}

// Starts from the length of the range and lowers it by the type's own cap and by the end of the
// disk.
uint32_t VLimits::GetMaxSize(uint32_t from, uint32_t to) const {
  uint32_t m = to > from ? to - from : 0;
  if (ucFsType == FS_FAT) m = std::min(m, vAllow64K() ? VFAT_MAX_SECTS_64K : VFAT_MAX_SECTS);
  if (ucFsType == FS_LINUX_SWAP) m = std::min(m, partition->drive->RoundToCylinder(VSWAP_MAX_SECTS, 1));
  const uint32_t total = partition->drive->ulTotalSects;
  // A range may reach past the disk's last sector. For 1000 to 5000 on a disk of 4000 sectors the
  // result is 3000, and a range starting beyond the disk gives 0.
  if (total < to) m = std::min(m, total > from ? total - from : 0);
  return m;
}

// For HPFS, NTFS and ext2 the minimum is the used space plus some working room, never above the
// present size before the end is rounded to a cylinder. The other types use fixed values or the
// slot's first-cylinder remainder.
uint32_t VLimits::GetMinSize() const {
  const VDrive* d = partition->drive;
  const uint32_t r = partition->GetFirstCylinderRemainder();
  const uint32_t track = d->geometry.sectsPerTrack;
  // lUsed is signed; a negative count is taken as 0, as a plain cast would turn it into a huge
  // minimum.
  const uint32_t used = fs ? static_cast<uint32_t>(std::max<int32_t>(fs->lUsed, 0)) : 0;
  const uint32_t free = fs ? fs->ulFree : 0;
  const uint32_t size = partition->Size();
  auto rounded = [&](uint64_t v) {
    const uint32_t base = partition->Start();
    // The sum is made in 64 bits and capped at the largest 32-bit sector, so a large start plus
    // size cannot wrap to a small end.
    const uint64_t end = d->RoundEndToCylinder(base + r, static_cast<uint32_t>(std::min<uint64_t>(base + v, 0xFFFFFFFFu)), 1);
    return static_cast<uint32_t>(end - base);
  };
  switch (ucFsType) {
    case FS_HPFS: {
      // The working room is a sixteenth of the used sectors, at most the free space and two
      // sectors per file, but at least 500. With 160000 used, 5000 free and 1000 files it goes
      // 10000, 5000, 2000, giving 162000 before rounding.
      uint64_t x = used / 16;
      x = std::min<uint64_t>(x, free);
      x = std::min<uint64_t>(x, 2ull * (fs ? fs->ulFiles : 0));
      x = std::max<uint64_t>(x, 500);
      return rounded(std::min<uint64_t>(used + x, size));
    }
    case FS_NTFS:
      return rounded(std::min<uint64_t>(used + std::max<uint64_t>(std::min<uint64_t>(used / 16, free), 2048), size));
    case FS_EXT2:
      // With 32000 used and 100000 free, a sixteenth is 2000, so the floor of 8192 applies and the
      // result is 40192 before rounding. NTFS works the same way with a floor of 2048.
      return rounded(std::min<uint64_t>(used + std::max<uint64_t>(std::min<uint64_t>(used / 16, free), 8192), size));
    case FS_EXTENDED: {
      const VPartition *fl = nullptr, *ll = nullptr;
      UsedLogicals(partition, &fl, &ll);
      // An extended slot without used logicals can shrink to one cylinder; otherwise it must span
      // them from the first one's cylinder to the last one's end.
      if (!fl) return ulCylSize;
      return std::max(ll->End() - d->RoundToCylinder(fl->Start(), 0), ulCylSize);
    }
    case FS_UNFORMATTED:
      if (partition->entry->ucType == 0x07 || partition->entry->ucType == 0x17) return rounded(1000);
      return r > track ? r - track : 0;
    case FS_LINUX_SWAP: return 80;
    case FS_FAT32: return VFAT32_MIN_SECTS;
    default: return r > track ? r - track : 0;
  }
}

// With keepEnd the end stays and the size changes; without it the size travels with the start and
// is cut at the range end. An unchanged start returns before any rounding, so a start off the
// usual alignment is not disturbed.
int VLimits::SetStart(uint32_t s, int keepEnd) {
  if (s == ulStart) return Validate();
  // The upper bound is raised to the range start if needed, because std::clamp is undefined when
  // its low bound exceeds its high one.
  s = std::clamp(s, ulRangeStart, std::max(ulRangeStart, ulHighestStart));
  if (s == ulStart) return Validate();
  const VDrive* d = partition->drive;
  s = d->RoundToCylinder(s, 0);
  if (ulClass != VCLASS_EXTENDED) {
    uint32_t off = partition->GetCylinderOffset();
    if (off == 0 && ulClass == VCLASS_LOGICAL) off = d->geometry.sectsPerTrack;
    // A primary planned in free space starts on the cylinder boundary, except in cylinder 0, where
    // it leaves the first track alone. With 63 sectors per track, 0 becomes 63 while 16065 stays
    // 16065. An extended plan skips the offsets altogether.
    if (partition->IsFree() && ulClass == VCLASS_PRIMARY && s >= ulCylSize) off = 0;
    if (partition->IsFree() && ulClass == VCLASS_PRIMARY && s < ulCylSize) off = d->geometry.sectsPerTrack;
    s += off;
  }
  if (s == ulStart) return Validate();
  const uint32_t oldEnd = End();
  if (keepEnd) {
    uint32_t end = oldEnd;
    // The new start has passed the old end, so the old end is useless and a new one is set at
    // least the minimum size further on.
    if (oldEnd < s) end = d->RoundToCylinder(s + ulMinSize, 1);
    ulStart = s;
    ulSize = std::clamp(end - s, ulMinSize, std::max(ulMinSize, ulMaxSize));
  } else {
    ulStart = s;
    // Compared in 64 bits because start plus size could wrap in 32.
    if (uint64_t{ulStart} + ulSize > ulRangeEnd) ulSize = ulRangeEnd > ulStart ? ulRangeEnd - ulStart : 0;
  }
  // A clamped or cut size can leave the end inside a cylinder, so it is rounded again; the size is
  // left alone if rounding would put the end at or before the start.
  if (ulCylSize && End() % ulCylSize) {
    const uint32_t e = d->RoundToCylinder(End(), 2);
    ulSize = e > ulStart ? e - ulStart : ulSize;
  }
  return Validate();
}

int VLimits::SetEnd(uint32_t e, int keepStart) {
  const VDrive* d = partition->drive;
  e = d->RoundToCylinder(e, 2);
  // The lowest end is tested after the range end, so it wins if the two limits conflict.
  if (e > ulRangeEnd) e = d->RoundToCylinder(ulRangeEnd, 0);
  if (e < ulLowestEnd) e = d->RoundToCylinder(ulLowestEnd, 1);
  if (keepStart) {
    if (e >= End()) {
      ulSize = e > ulStart ? e - ulStart : 0;
    } else {
      const uint32_t shrink = End() - e;
      // The end moves further in than the spare size allows, so the start gives way too. From
      // start 1000, size 500 and minimum 300, an end of 1200 shrinks by 300 with 200 to spare; the
      // start drops by the other 100 to 900 and the size becomes 300, before cylinder rounding.
      // The qualified call avoids choosing a FAT cluster size for this half-made state.
      if (ulSize > ulMinSize && shrink > ulSize - ulMinSize) {
        const uint32_t shortfall = shrink - (ulSize - ulMinSize);
        VLimits::SetStart(ulStart > shortfall ? ulStart - shortfall : 0, 0);
        ulSize = e > ulStart ? e - ulStart : 0;
      } else if (ulSize <= ulMinSize) {
        const uint32_t target = e > ulMinSize ? e - ulMinSize : 0;
        VLimits::SetStart(target, 0);
        ulSize = e > ulStart ? e - ulStart : 0;
      } else {
        ulSize -= shrink;
      }
    }
    // The end is already in place here, so the start is moved up behind it with the end kept until
    // the size is within the maximum.
    if (ulSize > ulMaxSize) {
      VLimits::SetStart(e > ulMaxSize ? e - ulMaxSize : 0, 1);
    }
  } else {
    VLimits::SetStart(e > ulSize ? e - ulSize : 0, 1);
  }
  return Validate();
}

int VLimits::SetSize(uint32_t n, int remember) {
  n = std::clamp(n, ulMinSize, std::max(ulMinSize, ulMaxSize));
  // SetEnd is called virtually, so a FAT plan also updates its cluster size at this step.
  SetEnd(ulStart + n, 1);
  // A gap below one cylinder is only rounding. A larger one means the end was stopped by the
  // range, so the missing sectors are taken in front of the start.
  if (ulSize + ulCylSize <= n) {
    const uint32_t shortfall = n - ulSize;
    VLimits::SetStart(ulStart > shortfall ? ulStart - shortfall : 0, 1);
  }
  // Remembers the clamped size, not the raw request; SetFSType and SetPartitionClass apply it
  // again after the limits change.
  if (remember) ulRequested = n;
  return Validate();
}

// Changing to the type already planned skips all adjustments and just validates. Otherwise the old
// extended state is undone before the new type's state is set, and the bounds are recomputed
// before a size is chosen.
int VLimits::SetFSType(uint8_t t, int fillRange) {
  if (t != ucFsType) {
    if (ucFsType == FS_EXTENDED) {
      ulRangeStart = ulSavedRangeStart;
      ulClass = ulSavedClass;
    }
    if (t == FS_EXTENDED) {
      ulSavedClass = ulClass;
      ulClass = VCLASS_EXTENDED;
      const uint32_t s = partition->drive->RoundToCylinder(ulStart, 0);
      ulRangeStart = std::max(ulRangeStart, ulCylSize);
      // The end is read before ulStart changes, so moving the start to its cylinder, and out of
      // cylinder 0, alters the size and not the end.
      const uint32_t end = End();
      ulStart = std::max(s, ulCylSize);
      ulSize = end > ulStart ? end - ulStart : 0;
    }
    ucFsType = t;
    RecomputeBounds();
    if (ulRequested)
      ulSize = std::clamp(ulRequested, ulMinSize, std::max(ulMinSize, ulMaxSize));
    else if (fillRange) {
      // Without a remembered size the plan takes all the room behind its start, up to the type's
      // maximum, with the end on a cylinder boundary.
      const uint32_t room = ulRangeEnd > ulStart ? ulRangeEnd - ulStart : 0;
      ulSize = std::min(ulMaxSize, room);
      if (ulCylSize && End() % ulCylSize) {
        const uint32_t e = partition->drive->RoundToCylinder(End(), 0);
        ulSize = e > ulStart ? e - ulStart : 0;
      }
    }
  }
  Validate();
  return 0;
}

int VLimits::SetLabel(const char* text, uint32_t length, uint32_t type) {
  // A length of 0 means the text is zero-terminated, and null text means an empty label. The same
  // text as before does not mark the label as changed.
  const std::string t = text ? std::string(text, length ? strnlen(text, length) : std::strlen(text)) : std::string();
  if (t == label) return 0;
  label = t;
  ulLabelType = type;
  labelChanged = 1;
  return 0;
}

uint8_t VLimits::GetPartitionType() const {
  uint8_t t = ucFsType;
  const bool allow = vAllow64K() != 0;
  // An unformatted plan gets a FAT or FAT32 type byte by size. At 5000000 sectors it is FAT32 when
  // 64 KB clusters are off (limit 4178367) and FAT when they are on (limit 8356159).
  if (t == FS_UNFORMATTED) t = ulSize > (allow ? VFAT_MAX_SECTS_64K : VFAT_MAX_SECTS) ? FS_FAT32 : FS_FAT;
  const uint32_t end = ucFsType == FS_EXTENDED ? partition->End() : End();
  return VFileSystem::PartitionTypeFor(t, ulClass, ulSize, end, partition->drive->ulSects1024, MustBeHidden() != 0,
                                       allow);
}

void VLimits::GetAvailableDriveLetters(uint8_t table[26]) {
  partition->drive->engine->GetAvailableDriveLetters(table, partition, this);
  bool any = false;
  for (int i = 0; i < 26; ++i) any = any || table[i];
  if (!any || !partition->drive->engine->CanMount(GetPartitionType(), ucFsType)) iLetter = -1;
}

void VLimits::SelectFirstDriveLetter() {
  uint8_t table[26];
  GetAvailableDriveLetters(table);
  for (int i = 0; i < 26; ++i)
    if (table[i]) {
      iLetter = i;
      return;
    }
}

int VLimits::CanBePrimary() const {
  const VDrive* d = partition->drive;
  if (d->IsMbrFull() || ucFsType == FS_EXTENDED) return 0;
  // A logical slot can turn primary just at an edge of the chain: right behind the extended slot,
  // or with no used logical after it. Taken from the middle it would split the extended partition,
  // which has to be one contiguous area.
  if (partition->ulClass == VCLASS_LOGICAL) {
    const bool afterExt = partition->prev && partition->prev->IsExtended();
    const bool beforeLogical = partition->next && partition->next->ulClass == VCLASS_LOGICAL && !partition->next->IsFree();
    return afterExt || !beforeLogical ? 1 : 0;
  }
  return 1;
}

int VLimits::CanBeLogical() const {
  if (ucFsType == FS_EXTENDED) return 0;
  const VDrive* d = partition->drive;
  const VPartition* ext = d->FindExtended();
  // The slot qualifies if it is logical already, if it touches the extended area from either side,
  // or if there is no extended partition and the table has an entry left for one. In each case the
  // range must reach beyond the first cylinder.
  bool ok = partition->ulClass == VCLASS_LOGICAL;
  if (!ok && ext)
    ok = (partition->prev && partition->prev->ulClass == VCLASS_LOGICAL) || (partition->next && partition->next == ext);
  if (!ok && !ext) ok = !d->IsMbrFull();
  return ok && ulRangeEnd > ulCylSize ? 1 : 0;
}

int VLimits::SetPartitionClass(uint32_t cls) {
  ulSavedClass = ulClass;
  ulClass = cls;
  const uint32_t oldRange = ulRangeStart;
  // A logical plan stays out of cylinder 0; going back to primary restores the range start Compute
  // saved.
  if (cls == VCLASS_LOGICAL && ulRangeStart < ulCylSize) ulRangeStart = ulCylSize;
  if (cls == VCLASS_PRIMARY) ulRangeStart = ulSavedRangeStart;
  // A logical plan in primary free space that starts on a cylinder boundary
  // starts one track later (its table's track).
  if (cls == VCLASS_LOGICAL && partition->IsFree() && partition->ulClass == VCLASS_PRIMARY && ulCylSize &&
      ulStart % ulCylSize == 0 && ulStart >= ulCylSize && ulSize > partition->drive->geometry.sectsPerTrack) {
    ulStart += partition->drive->geometry.sectsPerTrack;
    ulSize -= partition->drive->geometry.sectsPerTrack;
  }
  // A changed range start makes the old maximum stale. The start is moved inside the new range
  // first, and then the remembered size, or the new maximum without one, is applied from there.
  if (ulRangeStart != oldRange) {
    ulMaxSize = GetMaxSize(ulRangeStart, ulRangeEnd);
    SetStart(std::max(ulStart, ulRangeStart), 1);
    if (ulRequested)
      SetSize(ulRequested, 0);
    else
      SetSize(ulMaxSize, 0);
  }
  return Validate();
}

int VLimits::Validate() {
  ulMessage = 0;
  const VDrive* d = partition->drive;
  const VEngine* e = d->engine;
  // The letter message is the weakest one: any later finding replaces it.
  if (iLetter >= 0 && iLetter < 26 && e->letterTable[iLetter] == 4) ulMessage = 1154;
  const bool primary = ulClass == VCLASS_PRIMARY;
  const bool bootFs = ucFsType == FS_FAT || ucFsType == FS_FAT32 || ucFsType == FS_NTFS || ucFsType == FS_HPFS;
  // Tested before the end check, since a volume that starts beyond this limit also ends beyond it
  // and would get the less specific 1153.
  if (primary && bootFs && ulStart >= d->ulSects1024) {
    ulMessage = 1155;
    return 0;
  }
  if (primary && End() > d->ulSects1024) {
    ulMessage = 1153;
    return 0;
  }
  // The number of the starting track must fit in 16 bits; with 63 sectors per track the first
  // refused start is sector 4128768.
  if (primary && (ucFsType == FS_FAT || ucFsType == FS_FAT32 || ucFsType == FS_NTFS) && d->geometry.sectsPerTrack &&
      ulStart / d->geometry.sectsPerTrack >= 0x10000) {
    ulMessage = 1151;
    return 0;
  }
  const VPartition* ext = d->FindExtended();
  if (ulPurpose == 1) {
    if (ulClass == VCLASS_LOGICAL) {
      if (!ext) ulMessage = 845;
      else if (partition->Start() < ext->Start() || partition->End() > ext->End()) ulMessage = 875;
      else if (ulStart < ext->Start() || End() > ext->End()) ulMessage = 890;
      return 0;
    }
    if (primary && ext) {
      if (partition->Start() >= ext->Start() && partition->End() <= ext->End()) ulMessage = 886;
      else if ((ulStart <= ext->Start() && End() > ext->Start()) ||
               (ulStart > ext->Start() && ulStart < ext->End() && End() > ext->End()))
        ulMessage = 890;
    }
    return 0;
  }
  if (ulPurpose == 2 && ext && ext != partition) {
    if (primary) {
      // Message 851 means the plan would swallow the extended partition or pass over one of its
      // ends from the other side; a plain overlap gives 890.
      const bool covers = ulStart <= ext->Start() && End() >= ext->End();
      const bool overStart = ulStart <= ext->Start() && ext->Start() < partition->Start();
      const bool overEnd = partition->End() < ext->End() && End() >= ext->End();
      if (covers || overStart || overEnd) ulMessage = 851;
      else if (ulStart < ext->End() && ext->Start() < End()) ulMessage = 890;
    } else if (ulClass == VCLASS_LOGICAL && (ulStart < ext->Start() || End() > ext->End())) {
      ulMessage = 890;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------

int VFatLimits::LoadFatTables(const std::vector<uint32_t>& t, uint32_t clusterBytes, uint32_t, uint32_t bytesPerSect,
                              uint32_t usedRoot, uint32_t rootEntries, uint32_t dataStart, uint32_t reserved) {
  tables = t;
  // The row accessors index without a check, so the table is brought to its full 72 entries
  // whatever was handed in.
  tables.resize(72, 0);
  ulLoadedCluster = ulPlannedCluster = clusterBytes;
  ulLoadedRoot = ulPlannedRoot = ulRequestedRoot = rootEntries;
  const auto* f = dynamic_cast<const VFatFileSystem*>(fs);
  ucLoadedKind = ucPlannedKind = ucThirdKind = f ? f->ucFatKind : 2;
  ulUsedRoot = usedRoot;
  ulBytesPerSect = bytesPerSect ? bytesPerSect : 512;
  ulDataStart = dataStart;
  ulReserved = fs && fs->ucFsType == FS_FAT32 ? 1 : reserved;
  ulClusterIndex = ClusterSizeIndex(clusterBytes);
  // Compute calls the virtual size limits, which read the tables and the planned kind, so both
  // must be set by now. The trimming below in turn needs the ulMaxSize it produces.
  const int rc = Compute();
  if (rc != 0) return rc;
  if (!vAllow64K()) {
    // Index 7 of each of the four rows stands for 64 KB clusters at 512-byte sectors; 0 marks it
    // as not usable.
    tables[7] = tables[15] = tables[23] = tables[31] = 0;
  }
  if (ulPurpose != 5) {
    for (uint32_t base : {0u, 16u})
      for (uint32_t i = 0; i < 8; ++i) {
        uint32_t& mn = tables[base + i];
        uint32_t& mx = tables[base + 8 + i];
        mx = std::min(mx, ulMaxSize);
        // A cluster size whose smallest volume no longer fits is switched off by clearing both
        // limits. A minimum of 525356 with a plan maximum of 400000 ends up as 0 and 0.
        if (mx < mn) mn = mx = 0;
      }
  }
  return 0;
}

// Counts doublings from the sector size: 4096 with 512-byte sectors gives 3. A size between two
// steps gets the larger one's index, and 8 means too large for the tables, so callers must check
// before indexing.
uint32_t VFatLimits::ClusterSizeIndex(uint32_t bytes) const {
  uint32_t i = 0;
  for (uint64_t b = ulBytesPerSect ? ulBytesPerSect : 512; b < bytes && i < 8; b *= 2) ++i;
  return i;
}

int VFatLimits::CanUseFat() const {
  for (uint32_t i = 0; i < 8; ++i)
    if (FatMin(i) && FatMax(i)) return 1;
  return 0;
}

int VFatLimits::CanUseFat32() const {
  for (uint32_t i = 0; i < 8; ++i)
    if (Fat32Min(i) && Fat32Max(i)) return 1;
  return 0;
}

uint32_t VFatLimits::GetMaxSize(uint32_t from, uint32_t to) const {
  uint32_t m = VLimits::GetMaxSize(from, to);
  // The tables have no FAT12 rows, so the base limit stands. For the other kinds the largest
  // usable row caps it, unless all rows are empty.
  if (ucPlannedKind == 1) return m;
  uint32_t top = 0;
  for (uint32_t i = 0; i < 8; ++i) top = std::max(top, ucPlannedKind == 3 ? Fat32Max(i) : FatMax(i));
  if (top) m = std::min(m, top);
  const VDrive* d = partition->drive;
  const uint32_t end = d->RoundToCylinder(from + m, 0);
  return end > from ? end - from : m;
}

uint32_t VFatLimits::GetMinSize() const {
  uint32_t m = 0;
  for (uint32_t i = 0; i < 8; ++i) {
    const uint32_t v = ucPlannedKind == 3 ? Fat32Min(i) : FatMin(i);
    // Rows whose minimum is not below the slot's present size are passed over, so they cannot
    // force the plan to grow.
    if (v && v < partition->Size() && (m == 0 || v < m)) m = v;
  }
  m = std::max(m, partition->GetFirstCylinderRemainder());
  const VDrive* d = partition->drive;
  const uint32_t s = partition->Start();
  const uint32_t end = d->RoundEndToCylinder(s + partition->GetFirstCylinderRemainder(), s + m, 1);
  return end - s;
}

uint32_t VFatLimits::GetLargestSize() const {
  uint32_t top = 0;
  for (uint32_t i = 0; i < 8; ++i) top = std::max(top, ucFsType == FS_FAT ? FatMax(i) : Fat32Max(i));
  return top;
}

// Kind, root and reserved sectors are set before the base call, because that call recomputes the
// limits from the rows of the planned kind. FAT starts out as FAT16 here; UpdateClusterSize may
// later make it FAT12.
int VFatLimits::SetFSType(uint8_t t, int fillRange) {
  if (t == FS_FAT) {
    ucPlannedKind = 2;
    ulPlannedRoot = 512;
    ulReserved = 1;
  } else if (t == FS_FAT32) {
    ucPlannedKind = 3;
    ulPlannedRoot = 0;
    ulReserved = 32;
  }
  return VLimits::SetFSType(t, fillRange);
}

int VFatLimits::SetStart(uint32_t s, int keepEnd) {
  VLimits::SetStart(s, keepEnd);
  UpdateClusterSize();
  return Validate();
}

int VFatLimits::SetEnd(uint32_t e, int keepStart) {
  VLimits::SetEnd(e, keepStart);
  UpdateClusterSize();
  return Validate();
}

int VFatLimits::SetSize(uint32_t n, int remember) {
  VLimits::SetSize(n, remember);
  UpdateClusterSize();
  return Validate();
}

namespace {

// Clusters a FAT12/16 layout of `size` sectors with `clusterBytes` clusters
// and `root` entries gets.
uint32_t ClustersFor(uint32_t size, uint32_t clusterBytes, uint32_t root, uint32_t reserved) {
  FAT_PARMS l{};
  CalculateFAT(reserved ? reserved : 1, 512, size, clusterBytes / 512, 0, 2, static_cast<uint16_t>(root), 0, &l);
  return l.clustCount;
}

}  // namespace

void VFatLimits::UpdateClusterSize() {
  const uint32_t size = ulSize;
  // A volume planned at its own size (a move) keeps its geometry unless a
  // cluster size was chosen: the planner's moves convert nothing.
  if (!clusterChosen && fs && fs->ucFsType == ucFsType && !partition->IsFree() && size == partition->Size() &&
      ulLoadedCluster != 0) {
    ulPlannedCluster = ulLoadedCluster;
    ucPlannedKind = ucLoadedKind;
    ulClusterIndex = ClusterSizeIndex(ulPlannedCluster);
    return;
  }
  // FAT12 or FAT16 by the cluster count the layout would get (FAT12 below
  // 4085 clusters), never by size alone: a size near 32769 sectors with 4 KB
  // clusters can give a FAT12 that other systems refuse.
  if (ucPlannedKind == 2 || ucPlannedKind == 1) {
    const uint32_t root = ulPlannedRoot ? ulPlannedRoot : 512;
    // A cluster size chosen that gives a FAT16 its clusters stays (the
    // reclaim halves a small volume's clusters, it does not make it FAT12).
    const bool chosenHolds = clusterChosen && ClustersFor(size, ulPlannedCluster, root, ulReserved) >= 4085;
    // At 20000 sectors, 4 KB clusters give fewer than 2500, so the plan becomes FAT12. Switching
    // kind in either direction drops a chosen cluster size, which was picked for the other kind.
    if (ucPlannedKind == 2 && !chosenHolds && ClustersFor(size, 4096, root, ulReserved) < 4085 && size <= 32769) {
      ucPlannedKind = 1;
      ulPlannedCluster = 4096;
      clusterChosen = 0;
    } else if (ucPlannedKind == 1 && (size > 32769 || ClustersFor(size, ulPlannedCluster, root, ulReserved) >= 4085)) {
      ucPlannedKind = 2;
      ulPlannedCluster = 2048;
      clusterChosen = 0;
    }
  }
  auto rowHolds = [&](uint32_t bytes) {
    const uint32_t i = ClusterSizeIndex(bytes);
    if (i >= 8) return false;
    const uint32_t mn = ucPlannedKind == 3 ? Fat32Min(i) : FatMin(i);
    const uint32_t mx = ucPlannedKind == 3 ? Fat32Max(i) : FatMax(i);
    return mn && mx && size >= mn && size <= mx;
  };
  // A chosen size survives as long as its row covers the planned size; otherwise the choice is
  // forgotten and the preference lists decide.
  if (clusterChosen && rowHolds(ulPlannedCluster)) return;
  clusterChosen = 0;
  static const uint32_t kFat32[] = {4096, 8192, 16384, 32768};
  // Tried from left to right, first fit wins: 2 KB upwards, with 512 and 1024 bytes as a last
  // resort. If nothing fits, the planned cluster size stays as it was.
  static const uint32_t kFat16[] = {2048, 4096, 8192, 16384, 32768, 65536, 512, 1024};
  static const uint32_t kFat12[] = {4096, 2048, 512, 1024};
  const uint32_t* order = kFat16;
  size_t n = 8;
  if (ucPlannedKind == 3) {
    order = kFat32;
    n = 4;
  } else if (ucPlannedKind == 1) {
    order = kFat12;
    n = 4;
  }
  if (ucPlannedKind == 1) {
    // FAT12 rows are not in the tables: the cluster count decides.
    for (size_t i = 0; i < n; ++i)
      if (ClustersFor(size, order[i], ulPlannedRoot ? ulPlannedRoot : 512, ulReserved) < 4085) {
        ulPlannedCluster = order[i];
        break;
      }
  } else {
    for (size_t i = 0; i < n; ++i)
      if (rowHolds(order[i])) {
        ulPlannedCluster = order[i];
        break;
      }
  }
  ulClusterIndex = ClusterSizeIndex(ulPlannedCluster);
}

// Bit i stands for the sector size doubled i times, so usable rows 2 to 4 give 0x1C. Bit 7 is
// offered for FAT16 alone.
uint32_t VFatLimits::GetValidClusterSizes() const {
  uint32_t bits = 0;
  for (uint32_t i = 0; i < 8; ++i) {
    const bool ok = ucPlannedKind == 3 ? (Fat32Min(i) && Fat32Max(i)) : (FatMin(i) && FatMax(i));
    if (ok && (i < 7 || ucPlannedKind == 2)) bits |= 1u << i;
  }
  return bits;
}

uint32_t VFatLimits::SuggestClusterSize() const {
  for (uint32_t b : {2048u, 4096u, 8192u, 16384u}) {
    const uint32_t i = ClusterSizeIndex(b);
    const bool ok = ucFsType == FS_FAT32 ? (Fat32Min(i) && Fat32Max(i)) : (FatMin(i) && FatMax(i));
    if (b == ulPlannedCluster || ok) return b;
  }
  return ulPlannedCluster;
}

// Even an unchanged size counts as chosen and pins the current volume size as the remembered one.
// The choice is recorded before SetSize runs, because that ends up in UpdateClusterSize, which
// would otherwise pick its own.
void VFatLimits::SetClusterSize(uint32_t bytes) {
  const bool changed = bytes != ulPlannedCluster;
  ulPlannedCluster = bytes;
  clusterChosen = 1;
  ulClusterIndex = ClusterSizeIndex(bytes);
  ulRequested = ulSize;
  if (!changed) return;
  const uint32_t i = ulClusterIndex < 8 ? ulClusterIndex : 7;
  const VDrive* d = partition->drive;
  uint32_t n = ulSize;
  const uint32_t mn = ucPlannedKind == 3 ? Fat32Min(i) : FatMin(i);
  const uint32_t mx = ucPlannedKind == 3 ? Fat32Max(i) : FatMax(i);
  // The volume is adapted to the cluster size and not the reverse: it grows to the row's minimum,
  // rounded at the end to a cylinder, or is cut to its maximum.
  if (mn && n < mn) n = d->RoundEndToCylinder(ulStart, ulStart + mn, 1) - ulStart;
  if (mx && n > mx) n = mx;
  VLimits::SetSize(n, 0);
}

int VLimits::SetFreeBefore(uint32_t value, int keepEnd) {
  // Saturates where the sum would wrap, so an oversized value is clamped to the highest start and
  // does not land near the disk's beginning.
  const uint32_t s = value > UINT32_MAX - ulRangeStart ? UINT32_MAX : ulRangeStart + value;
  return SetStart(s, keepEnd);
}

int VLimits::SetFreeAfter(uint32_t value, int keepStart) {
  const uint32_t e = value > ulRangeEnd ? 0 : ulRangeEnd - value;
  return SetEnd(e, keepStart);
}

// Needs an exact match with a cluster size, unlike ClusterSizeIndex, which rounds up. Without a
// match the minimum and maximum are left untouched. For FAT32 the caller must set both beforehand,
// as they are widened, with a minimum of 0 taken as unset.
void VFatLimits::GetClusterSizeLimits(uint32_t bytes, uint32_t* occupied, uint32_t* wasted, uint32_t* minimum,
                                      uint32_t* maximum) const {
  if (occupied) *occupied = 0;
  if (wasted) *wasted = 0;
  const uint64_t bps = ulBytesPerSect;
  uint32_t i = 0;
  while (i < 8 && bps && (bps << i) != bytes) ++i;
  if (!bps || i >= 8 || tables.size() < 72) return;
  // The 64-bit byte counts lie low word first: for index 3 the slack is in entries 46 and 47 and
  // the data in 62 and 63.
  auto wide = [&](uint32_t at) { return uint64_t{tables[at + 1 + 2 * i]} << 32 | tables[at + 2 * i]; };
  const uint64_t slack = wide(40), data = wide(56);
  const uint64_t sum = slack > UINT64_MAX - data ? UINT64_MAX : slack + data;
  if (wasted) *wasted = static_cast<uint32_t>(std::min<uint64_t>(slack / bps, UINT32_MAX));
  if (occupied) *occupied = static_cast<uint32_t>(std::min<uint64_t>(sum / bps, UINT32_MAX));
  if (!minimum || !maximum) return;
  if (ucPlannedKind != 3) {
    *minimum = FatMin(i);
    *maximum = FatMax(i);
    return;
  }
  if (Fat32Min(i) != 0 && (*minimum == 0 || Fat32Min(i) < *minimum)) *minimum = Fat32Min(i);
  if (Fat32Max(i) > *maximum) *maximum = Fat32Max(i);
}

uint32_t VFatLimits::GetMaxSizeForCluster(uint8_t t, uint32_t sectsPerCluster) const {
  const uint32_t i = ClusterSizeIndex(sectsPerCluster * 512);
  if (i >= 8) return 0;
  if (t == FS_FAT) return FatMax(i);
  if (t == FS_FAT32) return Fat32Max(i);
  return 0;
}

// A plan that changes cluster or volume size can step by one sector of 32-byte entries, 16 for 512
// bytes. Otherwise the step is a whole cluster, 128 entries for 4 KB, or 0 if one step either way
// leaves 512 to 1024: 32 KB clusters step by 1024, which a root of 512 cannot take.
uint32_t VFatLimits::GetRootEntryStep() const {
  if (ulPlannedCluster != ulLoadedCluster || ulSize != partition->Size()) return ulBytesPerSect / 32;
  const uint32_t e = ulPlannedCluster / 32;
  return ulPlannedRoot + e <= 1024 || (ulPlannedRoot >= e && ulPlannedRoot - e >= 512) ? e : 0;
}

uint32_t VFatLimits::GetMaxRootEntries() const {
  const uint32_t step = GetRootEntryStep();
  // A step of 0 has to leave here, or the loop below would never end.
  if (step == 0) return ulPlannedRoot;
  uint32_t n = ulPlannedRoot;
  while (n + step < 1025) n += step;
  return n;
}

uint32_t VFatLimits::GetMinRootEntries() const {
  const uint32_t step = GetRootEntryStep();
  if (step == 0) return ulPlannedRoot;
  uint32_t n = ulPlannedRoot;
  while (n >= step && n - step >= 512) n -= step;
  return n;
}

void VFatLimits::SetRootEntries(uint32_t n) {
  // The raw request is recorded even when the checks below refuse it.
  ulRequestedRoot = n;
  const uint32_t mn = GetMinRootEntries(), mx = GetMaxRootEntries(), step = GetRootEntryStep();
  if (n == ulPlannedRoot || n < mn || n > mx || step == 0) return;
  const uint32_t diff = n > ulPlannedRoot ? n - ulPlannedRoot : ulPlannedRoot - n;
  uint32_t k = diff / step;
  // Rounds to the nearest step counted from the planned value, with halves going further away.
  // From 512 in steps of 128, 700 leaves a rest of 60 and gives 640, while 704 leaves 64 and gives
  // 768.
  if (diff % step * 2 >= step) ++k;
  uint64_t v = n > ulPlannedRoot ? uint64_t{ulPlannedRoot} + uint64_t{k} * step
                                 : (ulPlannedRoot >= k * step ? ulPlannedRoot - k * step : 0);
  v = std::clamp<uint64_t>(v, mn, mx);
  ulPlannedRoot = static_cast<uint32_t>(v);
}

int VLimits::MustBeHidden() const {
  const VDrive* d = partition->drive;
  if (d->engine->IsNTFamily() || ulClass != VCLASS_PRIMARY) return 0;
  for (const VPartition* q = d->first; q; q = q->next) {
    // Hidden primaries do not count, nor do free slots or those without a file system.
    if (q == partition || q->ulClass != VCLASS_PRIMARY || q->IsFree() || q->IsHidden() || !q->fs) continue;
    const uint8_t t = q->fs->ucFsType;
    if (t == FS_FAT || t == FS_FAT32 || t == FS_HPFS) return 1;
  }
  return 0;
}

int VLimits::CanCreateType(uint8_t t) {
  const VDrive* d = partition->drive;
  if (t == FS_EXTENDED) return !d->FindExtended() && !d->IsMbrFull() ? 1 : 0;
  if (t == FS_UNFORMATTED) return 1;
  // The plan's limits with the type put in for the question.
  const uint8_t saved = ucFsType;
  // The size limits read ucFsType from the plan itself, so the type is swapped in for the two
  // calls and must be put back before returning.
  ucFsType = t;
  const uint32_t mn = GetMinSize();
  const uint32_t mx = GetMaxSize(ulRangeStart, ulRangeEnd);
  ucFsType = saved;
  const uint32_t typeMin = fs ? fs->GetMinSizeForType(t) : 0;
  // The two ranges must meet: the space available has to reach the type's minimum, and the type's
  // maximum has to reach the plan's minimum.
  return mx >= typeMin && VFileSystem::GetMaxSizeForType(t) >= mn ? 1 : 0;
}
