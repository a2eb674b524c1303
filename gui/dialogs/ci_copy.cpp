/*
 * Finds a slot that can take a copy of the bound partition and queues the copy. The constructor
 * takes the first fitting slot in disk order, and the two searches let a caller move on from a
 * slot in either direction, wrapping at the ends. Run checks the choice again and resolves it to
 * the pointer Execute needs, so it has to come first.
 */
#include "gui/dialogs/ci_copy.h"

#include "engine/core/kernel/uibridge.h"
#include "gui/dialogs/vmodelqt.h"

namespace {
// A negative disk is refused before the cast, which would turn -1 into 4294967295.
VDrive* DriveAt(int disk) { return gEngine && disk >= 0 ? gEngine->GetDrive(static_cast<uint32_t>(disk)) : nullptr; }
}  // namespace

CI_COPY::CI_COPY() : CIBASE(CI_TYPE_COPY) {
  if (lError != 0 || !gEngine) return;
  for (uint32_t disk = 0; disk < gEngine->GetDriveCount(); ++disk) {
    const int slot = FindTargetForward(static_cast<int>(disk), 0);
    if (slot != CI_NO_SLOT) {
      targetDisk = static_cast<int>(disk);
      targetSlot = slot;
      return;
    }
  }
}

bool CI_COPY::CanReceive(int disk, int slot) const {
  const VDrive* d = DriveAt(disk);
  if (!d || slot < 0 || slot >= d->GetPartitionCount()) return false;
  return d->GetPartition(static_cast<uint16_t>(slot))->CanReceiveCopy(partition) != 0;
}

int CI_COPY::FindTargetForward(int disk, int from) const {
  const VDrive* d = DriveAt(disk);
  if (!d) return CI_NO_SLOT;
  const int n = d->GetPartitionCount();
  for (int i = std::max(from, 0); i < n; ++i)
    if (CanReceive(disk, i)) return i;
  for (int i = 0; i < n; ++i)
    if (CanReceive(disk, i)) return i;
  return CI_NO_SLOT;
}

int CI_COPY::FindTargetBackward(int disk, int from) const {
  const VDrive* d = DriveAt(disk);
  if (!d) return CI_NO_SLOT;
  const int n = d->GetPartitionCount();
  // With 5 slots and `from` 1 the order is 1, 0, 4, 3, 2. A `from` beyond the end, CI_NO_SLOT for
  // instance, is cut to the last slot.
  for (int i = std::min(from, n - 1); i >= 0; --i)
    if (CanReceive(disk, i)) return i;
  for (int i = n - 1; i > from; --i)
    if (CanReceive(disk, i)) return i;
  return CI_NO_SLOT;
}

void CI_COPY::SelectDrive(int disk) {
  targetDisk = disk;
  // This may store CI_NO_SLOT, which Run then rejects.
  targetSlot = FindTargetForward(disk, 0);
}

// Nowhere to copy to (a machine without room keeps disk 0, slot 0, which
// cannot receive) is an error of its own: before, the dialog closed with OK
// and nothing was queued.
int CI_COPY::Run() {
  if (targetSlot == CI_NO_SLOT || !CanReceive(targetDisk, targetSlot) ||
      FindTargetForward(targetDisk, targetSlot) != targetSlot)
    return CI_ERR_COPY_NO_ROOM;
  target = DriveAt(targetDisk)->GetPartition(static_cast<uint16_t>(targetSlot));
  if (ui) ui->InitProgress(this);
  return 0;
}

int CI_COPY::Execute() {
  if (!partition || !target) return CI_ERR_NO_PARTITION;
  VPartition* source = partition;
  VPartition* dest = target;
  // For kind 5 the roles are exchanged: the bound partition becomes the destination. The drive is
  // read from the source after the swap, so the target's drive then does the copying.
  if (partition->GetFSKind() == 5) std::swap(source, dest);
  return source->drive->CopyPartition(source, dest);
}
