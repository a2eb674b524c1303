/*
 * Plans the formatting of the selected partition: construction works out the label the user must
 * retype, CheckConfirmText compares it, Run keeps the target type and Execute hands type and new
 * label to the partition.
 */
#include "gui/dialogs/ci_format.h"

#include <strings.h>

#include "engine/core/kernel/uibridge.h"
#include "gui/dialogs/vmodelqt.h"

CI_FORMAT::CI_FORMAT() : CI_LABEL(CI_TYPE_FORMAT) {
  if (lError != 0) return;
  displayLabel = ciDisplayLabel(partition);
  if (gCiUi) displayName = gCiUi->GetPartitionCaption(partition);
}

// Case is ignored, so "no name" confirms an unlabelled FAT partition shown as "NO NAME".
int CI_FORMAT::CheckConfirmText() const {
  return strcasecmp(confirmText.c_str(), displayLabel.c_str()) == 0 ? 0 : CI_ERR_WRONG_LABEL;
}

int CI_FORMAT::CanFormatAs(uint8_t t) const { return partition && partition->fs ? partition->fs->CanFormatAs(t) : 0; }

int CI_FORMAT::Run(uint8_t fsType) {
  targetType = fsType;
  if (ui) ui->InitProgress(this);
  return 0;
}

int CI_FORMAT::Execute() {
  if (!partition) return CI_ERR_NO_PARTITION;
  return partition->Format(targetType, newLabel.c_str(), static_cast<uint32_t>(newLabel.size()), 0);
}
