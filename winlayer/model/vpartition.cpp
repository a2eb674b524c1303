// The partition model: one slot of a disk, present or planned, with the
// operations it allows, how far it can move, and how a plan's geometry is
// applied (the extended partition cut or widened around it).
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/os/oslayer.h"
#include "engine/core/os/osdevice.h"
#include "winlayer/model/vmodel.h"

namespace {

// Keeps a slot's partition table entry, file system object and optional engine record in step
// while plans change them. A slot gets its content from AttachEngineRecord, MakeFreeSpace or
// ChangeFileSystem; queries such as UpdateLegalOps and the edge methods then read it together with
// its neighbours in the drive's list. ApplyPlan drives a change: ApplyLimits first makes the
// extended partition fit and writes the new place, then the file system is resized or replaced,
// and the type byte is settled last. A failed step returns its code without restoring what earlier
// steps changed, so undoing is up to the caller.
bool IsLetter(char c) { return c >= 'A' && c <= 'Z'; }

struct TypeName {
  uint8_t type;
  const char* name;
};
// The rows are not sorted, so GetTypeName scans them in order. A code with no row, such as 0x84,
// is shown as "Type 84".
constexpr TypeName kTypeNames[] = {
    {0x01, "FAT12"}, {0x02, "XENIX"}, {0x03, "XENIX2"}, {0x04, "FAT16"}, {0x05, "Extended"}, {0x06, "FAT16B"},
    {0x07, "QNX, UN*X"}, {0x08, "AIX, SplitDrive"}, {0x09, "AIX or Coherent"}, {0x0A, "Boot Manager"},
    {0x0B, "FAT32"}, {0x0C, "FAT32X"}, {0x0E, "FAT16X"}, {0x0F, "ExtendedX"}, {0x10, "OPUS"},
    {0x11, "Hidden FAT12"}, {0x14, "Hidden FAT16"}, {0x16, "Hidden FAT16B"}, {0x17, "Hidden IFS"},
    {0x18, "AST Swap"}, {0x1B, "Hidden FAT32"}, {0x1C, "Hidden FAT32X"}, {0x1E, "Hidden FAT16X"},
    {0x24, "NEC DOS"}, {0x3C, "ZuDU"}, {0x40, "VENIX 80286"}, {0x50, "Disk Manager"}, {0x51, "Disk Manager"},
    {0x54, "Disk Manager"}, {0x52, "CP/M, Sys V"}, {0x55, "EZ-Drive"}, {0x56, "VFeature"},
    {0x5C, "Priam EDISK"}, {0x61, "SpeedStor"}, {0xE3, "SpeedStor"}, {0xF1, "SpeedStor"}, {0xF4, "SpeedStor"},
    {0x63, "Hurd or UN*X"}, {0x64, "NetWare 286"}, {0x65, "NetWare"}, {0x70, "DiskSecure"}, {0x75, "PC/IX"},
    {0x80, "Old MINIX"}, {0x81, "MINIX/Linux"}, {0x82, "Linux Swap"}, {0x83, "Linux Ext2"},
    {0x86, "NT Stripe/Vol Set"}, {0x87, "NT Stripe/Vol Set"}, {0xC6, "NT Stripe/Vol Set"},
    {0xC7, "NT Stripe/Vol Set"}, {0x93, "Hidden Linux Ext2"}, {0x94, "Amoeba BBT"}, {0xA0, "SaveToDisk"},
    {0xA5, "FreeBSD/386"}, {0xA7, "NextStep"}, {0xB7, "BSDI Swap2"}, {0xB8, "BSDI Swap"}, {0xC0, "CTOS"},
    {0xC1, "DR-DOS FAT12"}, {0xC4, "DR-DOS FAT16"}, {0xDB, "CP/M, Concurrent DOS, CTOS"},
    {0xE1, "SpeedStor FAT12"}, {0xE4, "SpeedStor FAT16"}, {0xF2, "DOS 3.3+"}, {0xFE, "LANstep"},
    {0xFF, "Xenix BBT"},
};

// Shared by all slots: the next unknown type overwrites the text, so a caller that keeps a name
// must copy it.
char gTypeText[16];

}  // namespace

// Takes ownership of the entry. The serial comes from the engine's counter and lets a slot be
// found again after a step replaced objects; without a drive or engine it stays 0.
VPartition::VPartition(VDrive* d, int16_t slot, VMbrEntry* e, uint32_t cls, uint32_t planned)
    : drive(d), sSlot(slot), entry(e), ulClass(cls), ulPlanned(planned), ulSerial(0) {
  if (d && d->engine) ulSerial = d->engine->ulNextSerial++;
}

// The engine record in pi is not owned here and is left alone.
VPartition::~VPartition() {
  delete entry;
  delete fs;
}

int VPartition::AttachEngineRecord(partition_info_tag* r) {
  pi = r;
  ulRemainder = r ? r->ulToNextCyl : 0;
  if (!r) return 0;
  const int rc = CreateFileSystem(r->ucFsType, r->cDriveLetter, r->szLabel,
                                  static_cast<uint32_t>(strnlen(r->szLabel, sizeof r->szLabel)), 0);
  if (rc == 0 && fs) fs->ulFiles = r->ulFiles;
  return rc;
}

// Rounding up from s + 1 makes a start on a boundary count as a whole cylinder, not 0. With
// 16065-sector cylinders, start 63 gives 16002 and start 16065 gives 16065.
uint32_t VPartition::ComputeRemainder() const {
  const uint32_t s = Start();
  const uint32_t up = drive->RoundToCylinder(s + 1, 1);
  return up - s;
}

// The old file system is gone before the new one is allocated, so when memory runs out the slot is
// left with a null fs.
int VPartition::MakeFreeSpace() {
  pi = nullptr;
  ulRemainder = ComputeRemainder();
  delete fs;
  fs = new (std::nothrow) VFileSystem(this, '*', FS_FREE);
  return fs ? 0 : KSERR_NO_MEMORY;
}

// The old file system is deleted only once the new one exists, but before text is read, so text
// must not point into the old one's label. If Init fails, the new object stays attached and the
// error is returned.
int VPartition::CreateFileSystem(uint8_t fsType, char letter, const char* text, uint32_t labelLength,
                                 uint32_t labelType) {
  VFileSystem* made = nullptr;
  if (fsType == FS_FAT || fsType == FS_FAT32)
    made = new (std::nothrow) VFatFileSystem(this, letter, fsType);
  else if (fsType == FS_XENIX || fsType == FS_EPBR || fsType >= 17)
    made = new (std::nothrow) VFileSystem(this, letter, FS_UNKNOWN);
  else
    made = new (std::nothrow) VFileSystem(this, letter, fsType);
  if (!made) return KSERR_NO_MEMORY;
  delete fs;
  fs = made;
  const int rc = fs->Init(pi);
  if (rc != 0) return rc;
  // With an engine record the type byte on the disk stands; a planned slot has none, so the byte
  // follows from the file system.
  if (!pi) entry->ucType = fs->GetPartitionType();
  if (text && labelLength) fs->SetVolLabel(text, labelLength, labelType);
  return 0;
}

int VPartition::IsHidden() const {
  switch (entry->ucType) {
    case 0x11: case 0x14: case 0x16: case 0x17: case 0x1B: case 0x1C: case 0x1E: case 0x84: case 0x93:
      return 1;
    default:
      return 0;
  }
}

// Rebuilds the flags from zero, and a read-only disk gets none. The return value is the file
// system's own result, not the flags.
int VPartition::UpdateLegalOps() {
  ulLegalOps = 0;
  const bool ro = drive->IsReadOnly() != 0;
  const char win = vWindowsLetter();
  const bool holdsWindows = fs && win && std::toupper(static_cast<unsigned char>(fs->cLetter)) == win;
  if (!ro) {
    // A full partition table does not rule out creation in primary free space that borders a used
    // extended partition or follows a used logical one: a logical partition can go there, since
    // ApplyLimits widens the extended partition over it.
    if (IsFree() && (ulClass != VCLASS_PRIMARY || !drive->IsMbrFull() || (next && next->IsExtended() && !next->IsFree()) ||
                     (prev && prev->ulClass == VCLASS_LOGICAL && !prev->IsFree())))
      ulLegalOps |= VOP_CREATE;
    if (IsExtended()) {
      bool allFree = true;
      // Logical slots follow their extended slot directly in the list, so the first slot of
      // another class ends the walk. An extended partition without logical ones counts as all
      // free.
      for (VPartition* q = next; q && q->ulClass == VCLASS_LOGICAL; q = q->next)
        if (!q->IsFree()) allFree = false;
      if (allFree) ulLegalOps |= VOP_DELETE;
    } else if (!IsFree() && fs && fs->ucFsType != FS_BAD_MBR && !holdsWindows) {
      ulLegalOps |= VOP_DELETE;
    }
    if (IsHidden()) {
      ulLegalOps |= VOP_UNHIDE;
    } else if (!IsExtended()) {
      const uint8_t t = entry->ucType;
      const bool hideable = t == 0x01 || t == 0x04 || t == 0x06 || t == 0x07 || t == 0x0B || t == 0x0C || t == 0x0E;
      // The active partition of disk 0 may not be hidden.
      if (hideable && !(drive->usDiskNum == 0 && IsActive())) ulLegalOps |= VOP_HIDE;
    }
    if (ulClass == VCLASS_PRIMARY && !IsFree() && !IsActive() && fs) {
      switch (fs->ucFsType) {
        case FS_FAT: case FS_NTFS: case FS_HPFS: case FS_EXT2: case FS_BOOT_MANAGER: case FS_LINUX: case FS_FAT32:
          ulLegalOps |= VOP_SET_ACTIVE;
          break;
        default:
          break;
      }
    }
  }
  return fs ? fs->UpdateCapabilities() : 0;
}

const char* VPartition::GetTypeName() const {
  if (IsFree()) return "Free Space";
  // Hidden types carry bit 0x10 on top of the plain code: 0x07 becomes 0x17, 0x83 becomes 0x93.
  const bool hidden = (entry->ucType & 0x10) != 0;
  if (fs) {
    // The file system decides before the table does, because NTFS and HPFS share type 0x07, which
    // the table names differently.
    switch (fs->ucFsType) {
      case FS_NTFS: return hidden ? "Hidden NTFS" : "NTFS";
      case FS_HPFS: return hidden ? "Hidden HPFS" : "HPFS";
      case FS_EXT2: return hidden ? "Hidden Linux Ext2" : "Linux Ext2";
      default: break;
    }
  }
  for (const TypeName& t : kTypeNames)
    if (t.type == entry->ucType) return t.name;
  std::snprintf(gTypeText, sizeof gTypeText, "Type %02x", entry->ucType);
  return gTypeText;
}

int VPartition::GetFSKind() const {
  switch (fs ? fs->ucFsType : static_cast<uint8_t>(FS_UNKNOWN)) {
    case FS_FAT: case FS_FAT32: return 1;
    case FS_NTFS: return 2;
    case FS_HPFS: return 3;
    case FS_UNFORMATTED: return 4;
    case FS_FREE: return 5;
    case FS_BOOT_MANAGER: return 6;
    case FS_EXTENDED: return 8;
    case FS_EXT2: case FS_LINUX: return 10;
    case FS_BAD_MBR: return 11;
    case FS_NETWARE: return 13;
    default: return 12;
  }
}

int VPartition::IsNativeType(uint32_t code) const {
  // Code 0 asks about the running system.
  if (code == 0) code = osGetVersion();
  const uint8_t t = entry->ucType;
  if (t == 0x01 || t == 0x04 || t == 0x06) return 1;
  if ((t == 0x0B || t == 0x0C) && (code == 64 || code == 512 || code == 1024 || code == 0x40000)) return 1;
  if ((t == 0x0E || t == 0x0F) && (code == 16 || (code & 0xFF00) || (code & 0x80) || code == 0x20000 || code == 0x40000))
    return 1;
  // Type 0x07 alone does not tell NTFS from HPFS, so the file system found there must settle it.
  if (t == 0x07 && fs && fs->ucFsType == FS_NTFS && (code & 0xFF0000)) return 1;
  if (t == 0x07 && fs && fs->ucFsType == FS_HPFS && (code & 0x1000000)) return 1;
  return 0;
}

// How far into its cylinder the partition starts; GetLeftEdge adds it so that a move keeps that
// offset. With 16065-sector cylinders, a remainder of 16002 gives 63, and a full 16065 gives 0.
uint32_t VPartition::GetCylinderOffset() const {
  if (ulClass == VCLASS_LOGICAL) return drive->geometry.sectsPerTrack;
  const uint32_t cyl = drive->CylinderSize();
  return ulRemainder >= cyl ? 0 : cyl - ulRemainder;
}

// With inner 0, the lowest start this slot can move to. With inner 1, a neighbour asks where the
// space before it begins: a used partition answers with its end, while free and extended slots
// pass the question further left.
uint32_t VPartition::GetLeftEdge(int inner) const {
  uint32_t answer = Start();
  if (inner && !IsExtended() && !IsFree()) {
    answer = End();
  } else if (prev) {
    answer = prev->GetLeftEdge(1);
  } else if (IsFree()) {
    answer = drive->RoundToCylinder(Start(), 0);
  }
  if (!inner && answer < Start()) {
    const uint32_t cyl = drive->CylinderSize();
    const bool onBoundary = cyl && Start() % cyl == 0;
    // Keeps these out of the first cylinder, which holds the partition table. A primary at 160650
    // with only free space before it gets 16065, while one at 160713 keeps its 63-sector offset
    // and may go down to 63.
    if ((ulClass == VCLASS_LOGICAL || IsExtended() || (ulClass == VCLASS_PRIMARY && onBoundary)) && answer < cyl)
      answer = cyl;
    if (!IsExtended()) answer += GetCylinderOffset();
    if (answer > Start()) answer = Start();
  }
  return answer;
}

uint32_t VPartition::GetRightEdge(int inner) const {
  uint32_t answer = End();
  const VPartition* after = next;
  // Its logical partitions lie inside the extended one and do not limit its own end, so they are
  // skipped.
  if (!inner && IsExtended()) {
    while (after && after->ulClass == VCLASS_LOGICAL) after = after->next;
  }
  if (inner && !IsExtended() && !IsFree()) {
    answer = Start();
    // The track in front of a logical partition holds its table, so the neighbour must stop before
    // it.
    if (ulClass == VCLASS_LOGICAL) answer -= drive->geometry.sectsPerTrack;
  } else if (after) {
    answer = after->GetRightEdge(1);
  }
  if (answer > drive->ulTotalSects) answer = drive->ulTotalSects;
  return answer;
}

// Ends are exclusive: a plan ending at sector 200 does not overlap a slot starting at 200.
int VPartition::Overlaps(const VLimits* plan) const {
  return plan && plan->ulStart < End() && Start() < plan->End() ? 1 : 0;
}

int VPartition::CanReceiveCopy(const VPartition* source) const {
  if (!source || drive->IsReadOnly() || !IsFree()) return 0;
  const uint32_t end = CopyEnd(source);
  if (end == 0 || end > End()) return 0;
  // A logical partition takes no slot in the main table, so a full one does not matter for it.
  return ulClass == VCLASS_LOGICAL || !drive->IsMbrFull() ? 1 : 0;
}

uint32_t VPartition::CopyEnd(const VPartition* source) const {
  // Where the engine's copy ends: the source's size from the free space's
  // start (past the first track, and a track more for a logical one's table
  // track), then cut back to the cylinder at or below (a resize of the
  // copy).  0 when that does not fit here or leaves the copy below the
  // source's smallest size.
  const uint32_t track = drive->geometry.sectsPerTrack;
  const uint32_t cyl = drive->CylinderSize();
  // Sums are kept in 64 bits so that a large source cannot wrap around. With 63-sector tracks and
  // 16065-sector cylinders, 100000 sectors copied to free space at 0 run from 63 to 100063, cut
  // back to 96390.
  uint64_t start = std::max(Start(), track);
  const uint64_t lead = ulClass == VCLASS_LOGICAL && cyl && Start() % cyl == 0 ? track : 0;
  const uint64_t raw = start + lead + source->Size();
  if (raw > End() || raw > 0xFFFFFFFFull) return 0;
  const uint32_t end = drive->RoundToCylinder(static_cast<uint32_t>(raw), 0);
  start += lead;
  if (end <= start) return 0;
  // The minimum size matters only if rounding cut something off.
  if (end < raw && source->fs) {
    std::unique_ptr<VLimits> limits(source->fs->NewLimits(0, 0));
    if (!limits || end - start < limits->GetMinSize()) return 0;
  }
  return end;
}

// The caller owns the result, which is null for a slot without a file system.
VLimits* VPartition::NewLimits(int mode, int purpose) { return fs ? fs->NewLimits(mode, purpose) : nullptr; }

int VPartition::ApplyPlan(VLimits* plan, int hide) {
  const uint32_t oldSize = Size();
  const uint32_t oldStart = Start();
  const uint8_t fsBefore = fs ? fs->ucFsType : static_cast<uint8_t>(FS_UNKNOWN);
  int rc = ApplyLimits(plan);
  if (rc != 0) return rc;
  // Read after ApplyLimits, so it already holds the type that suits the new position.
  const uint8_t placedType = entry->ucType;
  // The engine's move of a volume that keeps its size leaves its geometry as
  // it is (an adjust that moves applies no FAT parameters).
  const bool moveOnly = Size() == oldSize && Start() != oldStart;
  if (fs && plan->ucFsType == fs->ucFsType && !moveOnly) {
    rc = fs->Resize(plan, oldSize);
    if (rc != 0) return rc;
  }
  rc = ChangeFileSystem(plan->ucFsType, plan->label.c_str(), static_cast<uint32_t>(plan->label.size()),
                        plan->ulLabelType);
  // A move keeps the type byte (the engine's move does not touch it); a new
  // size, file system or FAT geometry in place sets it by size, as the
  // engine's adjust does.
  if (rc == 0 && fs && fsBefore == plan->ucFsType && fsBefore != FS_FREE && moveOnly)
    entry->ucType = placedType;
  // Comes after the steps above because they rewrite the type byte, which is what IsHidden reads.
  if (hide) Hide(0);
  return rc;
}

int VPartition::ChangeFileSystem(uint8_t fsType, const char* text, uint32_t labelLength, uint32_t labelType) {
  int rc = 0;
  // For an unchanged kind only the type byte is refreshed; the label arguments are not used.
  if (fs && fsType == fs->ucFsType) {
    entry->ucType = fs->GetPartitionType();
  } else {
    const char letter = fs ? fs->cLetter : '*';
    // Dropping the engine record makes the slot a planned one, so CreateFileSystem derives the
    // type byte itself.
    pi = nullptr;
    rc = CreateFileSystem(fsType, letter, text, labelLength, labelType);
  }
  if (fs && fs->ucFsType == FS_EXTENDED) ulClass = VCLASS_EXTENDED;
  MarkPlanned();
  return rc;
}

// Adjusts the extended partition before writing this entry, so the comparisons below still see the
// old place through Start() and Size().
int VPartition::ApplyLimits(VLimits* plan) {
  bool classChanged = false;
  if (plan->ulClass != ulClass) {
    ulClass = plan->ulClass;
    classChanged = true;
  }
  const uint32_t newStart = plan->ulStart;
  const uint32_t newEnd = plan->End();
  if (newStart != Start() || plan->ulSize != Size() || classChanged) {
    VPartition* ext = drive->FindExtended();
    if (ext && ext != this && ulClass == VCLASS_LOGICAL && (newStart < ext->Start() || newEnd > ext->End())) {
      // Widen the extended partition first.
      VLimits widen(ext, 2);
      widen.Compute();
      // The start goes down to a cylinder boundary, while the end is taken from the plan as it is.
      const uint32_t s = newStart < ext->Start() ? drive->RoundToCylinder(newStart, 0) : ext->Start();
      const uint32_t e = newEnd > ext->End() ? newEnd : ext->End();
      widen.ulStart = s;
      widen.ulSize = e - s;
      const int rc = ext->MoveResize(&widen, 0);
      if (rc != 0) return rc;
    } else if (ext && ext != this && ulClass == VCLASS_PRIMARY && newStart < ext->End() && ext->Start() < newEnd) {
      const uint32_t es = ext->Start(), ee = ext->End();
      // The side the partition came from tells a push against the extended partition from a jump
      // across it; a jump removes the extended one.
      const bool cameFromBefore = Start() < es;
      VPartition* firstLogical = nullptr;
      for (VPartition* q = ext->next; q && q->ulClass == VCLASS_LOGICAL; q = q->next)
        if (!q->IsFree()) {
          firstLogical = q;
          break;
        }
      uint32_t cutStart = es, cutEnd = ee;
      bool remove = false;
      if (newStart <= es && newEnd >= ee) {
        remove = true;
      } else if (newStart <= es) {
        if (!cameFromBefore && !classChanged)
          remove = true;
        else
          cutStart = drive->RoundToCylinder(newEnd, 1) == newEnd ? newEnd : newEnd;
      } else if (newEnd < ee) {
        // The plan lies inside, so one side must go. For an extended partition at 1000-5000 and a
        // plan at 3000-4000, a first used logical one at 1063 keeps 1000-3000, and one at 4063
        // keeps 4000-5000.
        if (firstLogical ? firstLogical->Start() < newStart : !cameFromBefore)
          cutEnd = newStart;
        else
          cutStart = newEnd;
      } else {
        if (cameFromBefore && !classChanged)
          remove = true;
        else
          cutEnd = newStart;
      }
      if (remove) {
        const int rc = drive->DeletePartition(ext, 0);
        if (rc != 0) return rc;
      } else {
        VLimits cut(ext, 2);
        cut.Compute();
        cut.ulStart = cutStart;
        cut.ulSize = cutEnd > cutStart ? cutEnd - cutStart : 0;
        const int rc = ext->MoveResize(&cut, 0);
        if (rc != 0) return rc;
      }
    } else if (ext && ext != this && ulClass == VCLASS_PRIMARY && ((Start() < ext->Start()) != (newStart < ext->Start()))) {
      const int rc = drive->DeletePartition(ext, 0);
      if (rc != 0) return rc;
    }
    entry->SetStartSize(newStart, plan->ulSize);
  }
  if (classChanged) {
    // Looked up again, as the steps above may have deleted it. The list must keep the extended
    // slot directly before its logical ones, so a new primary in front of it goes ahead of it, and
    // a new logical one behind it.
    VPartition* ext = drive->FindExtended();
    if (ext && ulClass == VCLASS_PRIMARY && ext->Start() > Start()) {
      drive->RemovePartition(ext);
      drive->InsertPartitionAfter(ext, this);
    } else if (ext && ulClass == VCLASS_LOGICAL && next == ext) {
      drive->RemovePartition(ext);
      drive->InsertPartitionAfter(ext, prev);
    }
  }
  // A logical partition starts one track into its cylinder: 63 sectors times 254 of 255 heads
  // leaves 16002.
  ulRemainder = ulClass == VCLASS_LOGICAL
                    ? static_cast<uint32_t>(drive->geometry.sectsPerTrack) * (drive->geometry.heads - 1u)
                    : ComputeRemainder();
  // Types follow the position.
  uint8_t& t = entry->ucType;
  // Partitions that end low enough, are under 65536 sectors or are logical use the plain types,
  // others the LBA variants. A 0x0B partition moved past the limit becomes 0x0C, and moving back
  // reverses it.
  if (newEnd <= drive->ulSects1024 || plan->ulSize < 0x10000 || ulClass == VCLASS_LOGICAL) {
    if (t == 0x0C) t = 0x0B;
    else if (t == 0x0E) t = 0x06;
    else if (t == 0x0F) t = 0x05;
  } else {
    if (t == 0x05) t = 0x0F;
    else if (t == 0x06) t = 0x0E;
    else if (t == 0x0B) t = 0x0C;
  }
  return 0;
}

int VPartition::CanLockVolume() const {
  // A planned partition or one without a letter has no volume to lock, so it passes.
  if (!pi || !IsLetter(static_cast<char>(std::toupper(static_cast<unsigned char>(pi->cDriveLetter))))) return 1;
  // A test only: the system's lock, taken and given back; nothing is written.
  uint32_t h = 0;
  if (ksLogOpen(pi, &h) != 0) return 0;
  const int ok = ksLogTestLock(h) == 0 ? 1 : 0;
  ksLogClose(h);
  return ok;
}

// A snapshot for the engine side; pi is null when the slot is only planned.
PLANNED_PARTITION VPartition::Planned() const {
  PLANNED_PARTITION p;
  p.pi = pi;
  p.usDiskNum = drive->usDiskNum;
  p.ulClass = ulClass;
  p.ulStartSect = Start();
  p.ulNumSects = Size();
  p.ucPartType = entry->ucType;
  p.ucFsType = fs ? fs->ucFsType : static_cast<uint8_t>(FS_UNKNOWN);
  // The length is bounded because the label field may fill up without a terminator.
  if (fs && fs->label.ulSize) p.label.assign(fs->label.szLabel, strnlen(fs->label.szLabel, sizeof fs->label.szLabel));
  p.cDriveLetter = fs ? fs->cLetter : '*';
  p.ulSerial = ulSerial;
  return p;
}
