/*
 * Binds each dialog item to a partition and runs it. The globals hold the engine and the selected
 * disk and partition; CIBASE looks the partition up from them once, in its constructor, so they
 * must be set before an item is built. When nothing is found, lError tells a derived constructor
 * to stop. The delete item and the batch item, which commits the planned changes, are built on the
 * same base.
 */
#include "gui/dialogs/cibase.h"

#include <strings.h>

#include "engine/core/kernel/progress.h"
#include "engine/core/kernel/uibridge.h"
#include "gui/dialogs/vmodelqt.h"
#include "gui/shell/vtbridge.h"

VEngine* gEngine = nullptr;
CI_UI* gCiUi = nullptr;
int gSelectedDrive = 0;
int gSelectedPartition = 0;

CIBASE::CIBASE(uint8_t type) : ucType(type) {
  partition = FindPartition();
  if (!partition) lError = CI_ERR_NO_PARTITION;
}

VPartition* CIBASE::FindPartition() {
  if (!gEngine || gSelectedDrive < 0 || gSelectedPartition < 0) return nullptr;
  VDrive* d = gEngine->GetDrive(static_cast<uint32_t>(gSelectedDrive));
  // The index is checked as an int, because the cast to uint16_t below could cut a large one down
  // to a valid position.
  if (!d || gSelectedPartition >= d->GetPartitionCount()) return nullptr;
  return d->GetPartition(static_cast<uint16_t>(gSelectedPartition));
}

int CIBASE::Run() {
  bool mergesUp = false;
  // The slot before the selected one is examined ahead of Execute, which can change the list. If
  // it is of kind 5, the selection afterwards moves up by one, for example from 3 to 2.
  if (gEngine && gSelectedPartition > 0) {
    VDrive* d = gEngine->GetDrive(static_cast<uint32_t>(gSelectedDrive));
    VPartition* before = d ? d->GetPartition(static_cast<uint16_t>(gSelectedPartition - 1)) : nullptr;
    mergesUp = before && before->GetFSKind() == 5;
  }
  const int rc = Execute();
  if (mergesUp) --gSelectedPartition;
  return rc;
}

std::string ciDisplayLabel(const VPartition* p) {
  if (!p || !p->fs) return "UNKNOWN";
  char buf[256] = {};
  p->fs->GetVolumeLabel(buf, sizeof buf, nullptr, nullptr);
  buf[255] = '\0';
  // An empty label falls through to a fixed name, so the delete and format confirmations have some
  // text to type.
  if (buf[0]) return buf;
  switch (p->fs->GetFSType()) {
    case FS_FAT: case FS_NTFS: case FS_HPFS: case FS_EXT2: case FS_FAT32: return "NO NAME";
    case FS_LINUX_SWAP: return "LINUX SWAP";
    default: return "UNKNOWN";
  }
}

CI_DELETE::CI_DELETE() : CIBASE(CI_TYPE_DELETE) {
  if (lError != 0) return;
  displayLabel = ciDisplayLabel(partition);
  if (gCiUi) displayName = gCiUi->GetPartitionCaption(partition);
}

int CI_DELETE::Execute() {
  if (!partition || !partition->drive) return CI_ERR_NO_PARTITION;
  return partition->drive->DeletePartition(partition, 1);
}

int CI_DELETE::CheckConfirmText(const std::string& text) {
  confirmText = text;
  return strcasecmp(text.c_str(), displayLabel.c_str()) == 0 ? 0 : CI_ERR_WRONG_LABEL;
}

CI_BATCH::CI_BATCH() : CIBASE(CI_TYPE_BATCH) {}

int CI_BATCH::Execute() {
  result = gEngine ? gEngine->CommitChanges() : 0;
  // The cast gives null for another kind of bridge or for none; otherwise the result is reported
  // on success and failure alike.
  if (auto* b = dynamic_cast<VTCPPB_UIBRIDGE*>(ui)) b->CommitReturned(result);
  // The executor's list ends without a report of its own: the progress
  // display learns here that every operation is done.
  if (result == 0 && ui) {
    current_op_tag end{};
    ui->Operation(&end);
  }
  return result;
}

// The commit's own code is left in result, not returned here.
int CI_BATCH::Run() {
  if (ui) ui->InitProgress(this);
  return 0;
}
