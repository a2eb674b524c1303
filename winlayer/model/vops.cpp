// Planned operations: each changes the model and queues one batch operation
// with the partition's identity as it was before; nothing touches a disk.
#include <cctype>
#include <cstring>
#include <memory>
#include <new>

#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/uibridge.h"
#include "engine/core/os/ntstage.h"
#include "winlayer/os/w32os.h"
#include "winlayer/model/vmodel.h"

namespace {

// The model update every operation ends with.
void Refresh(VDrive* d, int rebuild) {
  if (rebuild) d->UpdateFreeSpace(1);
  d->UpdateExtendedSize();
  d->engine->UpdateLegalOps();
}

bool IsVisibleHideable(uint8_t t) {
  return t == 0x01 || t == 0x04 || t == 0x06 || t == 0x07 || t == 0x0B || t == 0x0C || t == 0x0E;
}

// DOS, Windows and OS/2 types, visible or hidden: activating one of them
// hides the disk's other visible primaries, as the engine does.
bool IsDosFamilyType(uint8_t t) { return IsVisibleHideable(static_cast<uint8_t>(t & ~0x10)); }

}  // namespace

int VDrive::CreatePartition(VPartition* slot, VLimits* plan) {
  Step step(this);
  return step.End(CreateInSlot(slot, plan));
}

int VDrive::CreateInSlot(VPartition* slot, VLimits* plan) {
  if (!slot || !plan) return KSERR_BAD_ARGUMENT;
  if (slot->entry->ucType != 0 || !slot->IsFree()) return KSERR_NOT_FREE_SPACE;
  if (plan->ulClass == VCLASS_PRIMARY && IsMbrFull()) return KSERR_NO_MBR_SLOT;
  if (plan->ucFsType == FS_EXTENDED && FindExtended()) return KSERR_EXTENDED_EXISTS;
  if (plan->ulClass == VCLASS_LOGICAL && slot->ulClass == VCLASS_PRIMARY && !FindExtended()) {
    // A logical partition in primary free space needs an extended one around it.
    VLimits ext(slot, 1);
    ext.Compute();
    ext.SetFSType(FS_EXTENDED, 1);
    const uint32_t start = RoundToCylinder(plan->ulStart, 0);
    ext.ulStart = start;
    const uint32_t end = plan->End();
    ext.ulSize = end > start ? end - start : 0;
    const int rc = CreatePartition(slot, &ext);
    if (rc != 0) return rc;
    VPartition* e = FindExtended();
    VPartition* inside = nullptr;
    for (VPartition* q = e ? e->next : nullptr; q; q = q->next)
      if (q->IsFree() && q->Start() <= plan->ulStart && plan->End() <= q->End()) {
        inside = q;
        break;
      }
    if (!inside) return KSERR_NOT_FREE_SPACE;
    plan->partition = inside;
    plan->fs = inside->fs;
    return CreatePartition(inside, plan);
  }
  UNIQUE_PARTITION_ID id;
  engine->MakeID(slot, &id);
  if (plan->ulClass == VCLASS_LOGICAL && slot->ulClass == VCLASS_PRIMARY) {
    // The free area the batch names is where the logical partition goes.
    if (slot->Start() < CylinderSize())
      id.ulStartSect = plan->ulStart;
    else if (slot->next && slot->next->IsExtended())
      id.ulStartSect = RoundToCylinder(id.ulStartSect, 0) + geometry.sectsPerTrack;
    else if (slot->prev && slot->prev->ulClass == VCLASS_LOGICAL && !slot->prev->IsFree())
      id.ulEndSect = plan->End();
  }
  // Outside the NT family a second visible FAT primary is made hidden.
  const int rc = slot->ApplyPlan(plan, plan->MustBeHidden());
  if (rc != 0) {
    RemovePartition(slot);
    delete slot;
    UpdateFreeSpace(1);
    return rc;
  }
  if (slot->ulClass == VCLASS_PRIMARY || slot->ulClass == VCLASS_EXTENDED) slot->sSlot = static_cast<int16_t>(FindFreeMbrSlot());
  engine->ReassignDriveLetters(slot, plan->GetDriveLetterChoice());
  Refresh(this, 1);
  return engine->builder->AddCreate(slot->Planned(), id) ? 0 : KSERR_NO_MEMORY;
}

int VDrive::DeletePartition(VPartition* slot, int rebuild) {
  if (!slot || slot->IsFree()) return KSERR_BAD_ARGUMENT;
  UNIQUE_PARTITION_ID id;
  engine->MakeID(slot, &id);
  if (usDiskNum == 0 && slot->IsActive() && ui && ui->OKCancel(901, 896, 0) != 0) return 0;
  const PLANNED_PARTITION before = slot->Planned();
  RemovePartition(slot);
  if (slot->fs) engine->ReleaseDriveLetter(slot->fs->cLetter, slot->fs);
  UpdateFreeSpace(rebuild);
  engine->UpdateLegalOps();
  UpdateExtendedSize();
  KSBatchMgrBuild* b = engine->builder;
  int rc = 0;
  if (b->opLast && b->opLast->GetOperationType() == KSB_CREATE && b->opLast->ulSerial == slot->ulSerial)
    b->RemoveLastOperation();
  else if (!b->AddDelete(before, id))
    rc = KSERR_NO_MEMORY;
  delete slot;
  return rc;
}

int VPartition::MoveResize(VLimits* plan, int rebuild) {
  VDrive::Step step(drive);
  return step.End(ApplyMoveResize(plan, rebuild));
}

int VPartition::ApplyMoveResize(VLimits* plan, int rebuild) {
  if (IsFree()) return 0;
  VEngine* e = drive->engine;
  UNIQUE_PARTITION_ID id;
  e->MakeID(this, &id);
  const uint32_t cyl = drive->CylinderSize();
  if (cyl && plan->End() % cyl) return KSERR_RESIZE_NOT_ALIGNED;
  const uint32_t sizeBefore = Size();
  const uint32_t startBefore = Start();
  // A plan that changes nothing queues nothing: an adjust in place would
  // still rewrite the type byte by size, which the plan does not show.
  if (fs && plan->ulStart == Start() && plan->ulSize == sizeBefore && plan->ulClass == ulClass &&
      plan->ucFsType == fs->ucFsType) {
    bool same = true;
    if (const auto* ff = dynamic_cast<const VFatFileSystem*>(fs)) {
      const auto* fl = dynamic_cast<const VFatLimits*>(plan);
      same = !fl || (fl->ulPlannedCluster == ff->ulBytesPerCluster && fl->GetRootEntries() == ff->ulRootEntries);
    }
    if (same) return 0;
  }
  // A plan that cannot be applied queues nothing.
  const int rc = ApplyPlan(plan, 0);
  if (rc != 0) {
    Refresh(drive, 1);
    return rc;
  }
  Refresh(drive, rebuild);
  if (fs && IsWindowsDrive(fs->cLetter)) ntSet2ndRebootNeededFlag(1);
  KSBatchMgrBuild* b = e->builder;
  KSBatchOperation* last = b->opLast;
  if (last && last->ulSerial == ulSerial &&
      (last->GetOperationType() == KSB_ADJUST || last->GetOperationType() == KSB_ADJUST_FAT)) {
    auto* adj = static_cast<KSBatchAdjust*>(last);
    const uint32_t oldSize = adj->idBefore.ulEndSect - adj->idBefore.ulStartSect;
    const uint32_t newSize = adj->ulNewEndSect - adj->ulNewStartSect;
    // A move folds into an adjust that moves too.  One in place (before or
    // now) changes the FAT geometry, which the engine applies only where the
    // start stays: folded into a move it would be lost.
    const bool foldable = Start() != startBefore && (last->GetOperationType() == KSB_ADJUST ||
                                                     adj->idBefore.ulStartSect != adj->ulNewStartSect);
    if (foldable && sizeBefore == Size() && oldSize == newSize && oldSize == Size()) {
      adj->ulNewStartSect = Start();
      adj->ulNewEndSect = End();
      // Moved back where it was, nothing else changed: nothing is left to do
      // (an adjust to the same place would still rewrite the type byte).
      bool same = adj->idBefore.ulStartSect == Start();
      if (same && adj->GetOperationType() == KSB_ADJUST_FAT) {
        const auto* fa = static_cast<const KSBatchFATAdjust*>(adj);
        const auto* ff = dynamic_cast<const VFatFileSystem*>(fs);
        same = ff && fa->ulClusterBytes == ff->ulBytesPerCluster && fa->ulRootEntries == ff->ulRootEntries;
      }
      if (same) b->RemoveLastOperation();
      return 0;
    }
  }
  const PLANNED_PARTITION p = Planned();
  int ok;
  if (fs && (fs->ucFsType == FS_FAT || fs->ucFsType == FS_FAT32)) {
    const auto* fl = dynamic_cast<const VFatLimits*>(plan);
    const auto* ff = static_cast<const VFatFileSystem*>(fs);
    // A move that keeps the size keeps the volume's geometry (see ApplyPlan).
    const bool own = !fl || (Size() == sizeBefore && Start() != startBefore);
    const uint32_t clusterBytes = own ? ff->ulBytesPerCluster : fl->ulPlannedCluster;
    const uint8_t kind = fs->ucFsType == FS_FAT32 ? 3 : 2;
    const uint32_t root = own ? ff->ulRootEntries : fl->GetRootEntries();
    ok = b->AddFATAdjust(p, id, clusterBytes, kind, root);
  } else {
    ok = b->AddAdjust(p, id);
  }
  return ok ? 0 : KSERR_NO_MEMORY;
}

int VPartition::Format(uint8_t fsType, const char* text, uint32_t labelLength, uint32_t labelType) {
  VEngine* e = drive->engine;
  UNIQUE_PARTITION_ID id;
  e->MakeID(this, &id);
  const char letter = fs ? fs->cLetter : '*';
  MarkPlanned();
  int rc = CreateFileSystem(fsType, letter, text, labelLength, labelType);
  if (rc != 0) return rc;
  if (e->CanMount(entry->ucType, fs->ucFsType)) {
    if (fs->cLetter == '*') e->ReassignDriveLetters(this, e->GetFirstAvailableDriveLetter(this));
    e->ComputeDriveLetters();
  } else {
    e->ReleaseDriveLetter(fs->cLetter, fs);
  }
  e->UpdateLegalOps();
  if (!e->builder->AddFormat(Planned(), id)) return KSERR_NO_MEMORY;
  // The format carries its letter without giving it.
  return QueueGivenLetter(letter);
}

// The system gives a volume that had no letter none of its own, and takes a
// kept letter that another volume now has: a letter the plan gave it (a
// format, the unhide of a set-active) is queued as a letter change after the
// operation that gave it.
int VPartition::QueueGivenLetter(char before) {
  auto lettered = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!fs || before == fs->cLetter || !lettered(fs->cLetter)) return 0;
  VEngine* e = drive->engine;
  UNIQUE_PARTITION_ID after;
  e->MakeID(this, &after);
  return e->builder->AddChangeDriveLetter(Planned(), after) ? 0 : KSERR_NO_MEMORY;
}

int VPartition::Hide(int queue) {
  VEngine* e = drive->engine;
  UNIQUE_PARTITION_ID id;
  if (queue) e->MakeID(this, &id);
  if (ulClass == VCLASS_LOGICAL && pi && pi->ucBmBootable && ui && ui->YesNo(901, 840, 0, 0) != 0) return 0;
  const PLANNED_PARTITION before = Planned();
  if (IsVisibleHideable(entry->ucType)) entry->ucType = static_cast<uint8_t>(entry->ucType | 0x10);
  // The engine's hide takes the active flag off a partition outside the
  // first disk.
  if (queue && drive->usDiskNum != 0) entry->ucBootInd = 0;
  e->UpdateLegalOps();
  if (fs) e->ReleaseDriveLetter(fs->cLetter, fs);
  if (fs) fs->SetDriveLetter('*');
  if (queue) return e->builder->AddHide(before, id) ? 0 : KSERR_NO_MEMORY;
  return 0;
}

int VPartition::Unhide(int queue) {
  VEngine* e = drive->engine;
  UNIQUE_PARTITION_ID id;
  if (queue) {
    e->MakeID(this, &id);
    if (ulClass == VCLASS_PRIMARY) {
      bool otherVisible = false;
      for (VPartition* q = drive->first; q; q = q->next)
        if (q != this && q->ulClass == VCLASS_PRIMARY && !q->IsFree() && !q->IsHidden()) otherVisible = true;
      if (otherVisible && ui && ui->YesNo(901, 841, 0, 0) != 0) return 0;
    }
  }
  uint8_t& t = entry->ucType;
  switch (t) {
    case 0x11: t = 0x01; break;
    case 0x14: case 0x84: t = 0x04; break;
    case 0x16: t = 0x06; break;
    case 0x17: t = 0x07; break;
    case 0x1B: t = 0x0B; break;
    case 0x1C: t = 0x0C; break;
    case 0x1E: t = 0x0E; break;
    default: break;
  }
  e->UpdateLegalOps();
  if (fs && e->CanMount(t, fs->ucFsType)) {
    // Under NT a partition keeps its letter: one a set-active hid still has
    // it, unless a visible volume has been given it since.
    const char kept = fs->cLetter;
    bool taken = !(kept >= 'A' && kept <= 'Z') || !e->IsNTFamily();
    for (VDrive* d = e->drives; d && !taken; d = d->next)
      for (VPartition* q = d->first; q && !taken; q = q->next)
        taken = q != this && q->fs && !q->IsHidden() && q->fs->cLetter == kept;
    if (taken) {
      fs->SetDriveLetter('*');
      e->ReassignDriveLetters(this, e->GetFirstAvailableDriveLetter(this));
    } else {
      e->ReassignDriveLetters(this, kept);
    }
  }
  if (queue) return e->builder->AddUnHide(Planned(), id) ? 0 : KSERR_NO_MEMORY;
  return 0;
}

int VPartition::SetActive(int queue) {
  VEngine* e = drive->engine;
  UNIQUE_PARTITION_ID id;
  if (queue) e->MakeID(this, &id);
  const PLANNED_PARTITION before = Planned();
  const char letter = fs ? fs->cLetter : '*';
  const bool dosFamily = IsDosFamilyType(entry->ucType);
  for (VPartition* q = drive->first; q; q = q->next) {
    if (q->ulClass != VCLASS_PRIMARY || q->IsFree()) continue;
    q->entry->ucBootInd = 0;
    // Only as the engine carries it out: the others are hidden when the
    // activated partition is a DOS, Windows or OS/2 one, and only the
    // types that can be hidden.
    if (q != this && dosFamily && IsVisibleHideable(q->entry->ucType)) q->Hide(0);
  }
  if (IsHidden()) Unhide(0);
  entry->ucBootInd = 0x80;
  e->UpdateLegalOps();
  if (!queue) return 0;
  if (!e->builder->AddSetActive(before, id)) return KSERR_NO_MEMORY;
  // The set-active line unhides without giving a letter.
  return QueueGivenLetter(letter);
}

int VDrive::CopyPartition(VPartition* source, VPartition* target) {
  Step step(this);
  return step.End(CopyInto(source, target));
}

int VDrive::CopyInto(VPartition* source, VPartition* target) {
  if (!source || !target || !source->fs) return KSERR_BAD_ARGUMENT;
  UNIQUE_PARTITION_ID id;
  engine->MakeID(source, &id);
  if (target->entry->ucType != 0 || !target->CanReceiveCopy(source)) return KSERR_COPY_SPACE_TOO_SMALL;
  const uint32_t end = target->CopyEnd(source);
  if (!source->IsExtended() && target->ulClass == VCLASS_PRIMARY && end > ulSects1024 && ui &&
      ui->YesNo(877, 876, 0, 0) != 0)
    return 0;
  // The source's file system fetches its size tables once.
  if (source->pi) delete source->NewLimits(0, 0);
  std::unique_ptr<VLimits> plan(target->NewLimits(0, 1));
  if (!plan) return KSERR_NO_MEMORY;
  plan->SetFSType(source->fs->ucFsType, 1);
  plan->label.assign(source->fs->label.szLabel, strnlen(source->fs->label.szLabel, sizeof source->fs->label.szLabel));
  plan->ulLabelType = source->fs->label.ulType;
  plan->SetStart(target->Start(), 1);
  plan->ulSize = end - plan->ulStart;
  bool hide = source->IsHidden() != 0;
  bool activate = false;
  if (!engine->IsNTFamily() && target->ulClass == VCLASS_PRIMARY) {
    // Those systems see one visible primary partition a disk: the copy is
    // hidden beside another, or takes the source's place as the active one.
    bool visible = false;
    for (VPartition* q = target->drive->first; q; q = q->next)
      if (q != target && q->ulClass == VCLASS_PRIMARY && !q->IsFree() && !q->IsHidden() && q->fs &&
          engine->CanMount(q->entry->ucType, q->fs->ucFsType))
        visible = true;
    if (visible)
      hide = true;
    else if (source->IsActive())
      activate = true;
  }
  const uint8_t sourceType = source->entry->ucType;
  int rc = target->ApplyPlan(plan.get(), hide ? 1 : 0);
  if (rc != 0) return rc;
  target->fs->CopyFrom(source->fs);
  // The engine's copy keeps the source's type byte (its LBA form past
  // cylinder 1023 outside the extended partition); only the resize of a copy
  // cut back to a cylinder sets it by the copied volume's size and kind.
  const bool lba = target->ulClass != VCLASS_LOGICAL && end > ulSects1024;
  const bool resized = target->Size() != source->Size() && source->fs->ucFsType != FS_UNKNOWN;
  // The copy's resize keeps the cluster size: a volume cut below 4085
  // clusters becomes FAT12.
  if (auto* f = resized ? dynamic_cast<VFatFileSystem*>(target->fs) : nullptr) f->FitToSize(target->Size());
  if (resized || source->fs->ucFsType == FS_UNKNOWN || !lba) {
    target->entry->ucType = resized ? target->fs->GetPartitionType() : sourceType;
    if (hide && (resized || !source->IsHidden())) target->Hide(0);
  }
  if (activate) target->SetActive(0);
  if (target->ulClass == VCLASS_PRIMARY) target->sSlot = static_cast<int16_t>(FindFreeMbrSlot());
  UpdateFreeSpace(1);
  UpdateExtendedSize();
  if (!hide) engine->ReassignDriveLetters(target, engine->GetFirstAvailableDriveLetter(target));
  rc = engine->builder->AddCopy(target->Planned(), id, usDiskNum, target->Start(), target->End()) ? 0 : KSERR_NO_MEMORY;
  engine->UpdateLegalOps();
  return rc;
}

int VPartition::Convert(uint8_t target) {
  if (!fs) return KSERR_BAD_ARGUMENT;
  VEngine* e = drive->engine;
  UNIQUE_PARTITION_ID id;
  e->builder->MakeConvertID(Planned(), &id, target);
  const uint8_t from = fs->ucFsType;
  int rc = 0;
  if ((from == FS_FAT && target == FS_FAT32) || (from == FS_FAT32 && target == FS_FAT)) {
    std::unique_ptr<VLimits> base(fs->NewLimits(0, 0));
    auto* plan = dynamic_cast<VFatLimits*>(base.get());
    if (!plan) return KSERR_NO_MEMORY;
    if (target == FS_FAT && plan->GetMaxSizeForCluster(FS_FAT, 64) == 0) return KSERR_NO_DISK_SPACE;
    plan->SetFSType(target, 0);
    plan->ulSize = Size();
    plan->UpdateClusterSize();
    rc = fs->Resize(plan, Size());
    if (rc != 0) return rc;
    rc = ApplyLimits(plan);
    if (rc != 0) return rc;
    const auto* f = static_cast<const VFatFileSystem*>(fs);
    entry->ucType = fs->GetPartitionType();
    if (!e->builder->AddFATAdjust(Planned(), id, plan->ulPlannedCluster, f->ucFatKind == 3 ? 3 : 2,
                                  plan->GetRootEntries()))
      rc = KSERR_NO_MEMORY;
    drive->UpdateExtendedSize();
  } else {
    VFileSystem* old = fs;
    fs = nullptr;
    const partition_info_tag* keep = pi;
    pi = nullptr;
    rc = CreateFileSystem(target, old->cLetter, old->label.szLabel, old->label.ulSize, old->label.ulType);
    if (rc != 0) {
      delete fs;
      fs = old;
      pi = const_cast<partition_info_tag*>(keep);
      return rc;
    }
    fs->ConvertFrom(old);
    delete old;
    entry->ucType = fs->GetPartitionType();
    MarkPlanned();
    drive->UpdateExtendedSize();
    if (!e->builder->AddConvert(Planned(), id, target)) rc = KSERR_NO_MEMORY;
  }
  drive->UpdateFreeSpace(1);
  e->UpdateLegalOps();
  return rc;
}
