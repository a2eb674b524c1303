/*
 * Plans a new size, place and, for FAT, cluster size for the selected partition. The limits object
 * holds the plan: setters and steps pass their request to it and then call Refresh, which copies
 * back what the limits made of it, so the public fields are a cache rather than the source. Run
 * compares them with the values saved at construction, asks its questions and hands the item to
 * the bridge; Execute passes the limits to MoveResize. Without limits the setters do nothing.
 */
#include "gui/dialogs/ci_resize.h"

#include <algorithm>
#include <cmath>

#include "engine/core/kernel/uibridge.h"
#include "gui/dialogs/vmodelqt.h"
#include "gui/shell/guinum.h"

// One megabyte is 2048 sectors, and the product is cut to whole sectors: 0.1 MB gives 204.8, so
// 204. Zero and negative input give 0, and 2097152 MB or more gives UINT32_MAX.
uint32_t ciSectorsOfMB(double mb) {
  const double s = RoundToTenth(mb) * 2048.0;
  if (!(s > 0)) return 0;
  return s >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(s);
}

CI_RESIZE::CI_RESIZE(uint8_t type) : CIBASE(type) {
  if (lError != 0) return;
  limits = partition->NewLimits(type == CI_TYPE_RESIZE_CLUSTERS ? 1 : 0, 0);
  if (!limits) {
    lError = KSERR_NO_MEMORY;
    return;
  }
  kind = partition->GetFSKind();
  // fat is a second view of the same object, so the destructor deletes limits alone.
  if (kind == 1) fat = dynamic_cast<VFatLimits*>(limits);
  Refresh();
  // Taken after Refresh, so that Run compares values that went through the same rounding.
  sizeAtStart = size;
  sizeAtStartMB = sizeMB;
  freeBeforeAtStartMB = freeBeforeMB;
  clusterSizeAtStart = clusterSize;
  rootAtStart = root;
}

CI_RESIZE::~CI_RESIZE() { delete limits; }

void CI_RESIZE::Refresh() {
  if (!limits) return;
  VLimits& l = *limits;
  minSize = l.ulMinSize;
  maxSize = std::max(l.ulMinSize, l.ulMaxSize);
  size = l.ulSize;
  freeAfter = l.GetFreeAfter();
  freeBefore = l.GetFreeBefore();
  maxStartOffset = l.ulHighestStart > l.ulRangeStart ? l.ulHighestStart - l.ulRangeStart : 0;
  lowestEndToEnd = l.ulRangeEnd > l.ulLowestEnd ? l.ulRangeEnd - l.ulLowestEnd : 0;
  minMB = SectorsToMB(minSize);
  maxMB = SectorsToMB(maxSize);
  sizeMB = SectorsToMB(size);
  freeAfterMB = SectorsToMB(freeAfter);
  freeBeforeMB = SectorsToMB(freeBefore);
  status = l.ulMessage;
  if (fat) {
    clusterSize = fat->ulPlannedCluster;
    validClusterMask = fat->GetValidClusterSizes();
    root = fat->GetRootEntries();
    rootStep = fat->GetRootEntryStep();
  }
}

// Never 0: StepSizeDown and StepSizeUp could loop forever on a step of no sectors.
uint32_t CI_RESIZE::Cylinder() const {
  const uint32_t c = partition->drive->CylinderSize();
  return c ? c : 1;
}

// The bar's resize: every size reaches the limits, the minimum included (a
// bar pulled to its minimum width used to leave the limits at the size
// before, so that OK queued that one while the bar showed the minimum).
void CI_RESIZE::SetSizeSectors(uint32_t sectors) {
  if (!limits) return;
  limits->SetSize(sectors, 0);
  Refresh();
}

void CI_RESIZE::SetSizeMB(double mb) {
  if (!limits) return;
  // One shown tenth covers about 205 sectors, so retyping it must not move an exact size such as
  // 20500 sectors to 20480.
  if (RoundToTenth(mb) != sizeMB) limits->SetSize(ciSectorsOfMB(mb), 0);
  Refresh();
}

void CI_RESIZE::SetFreeAfterMB(double mb) {
  if (!limits) return;
  if (RoundToTenth(mb) != freeAfterMB) limits->SetFreeAfter(ciSectorsOfMB(mb), 1);
  Refresh();
}

void CI_RESIZE::SetFreeBeforeMB(double mb) {
  if (!limits) return;
  if (RoundToTenth(mb) != freeBeforeMB) limits->SetFreeBefore(ciSectorsOfMB(mb), 1);
  Refresh();
}

// Unlike SetFreeBeforeMB, caps the request at maxStartOffset and passes 0 as the second argument
// of SetFreeBefore.
void CI_RESIZE::MoveToFreeBeforeMB(double mb) {
  if (!limits) return;
  if (RoundToTenth(mb) != freeBeforeMB) {
    const uint32_t s = RoundToTenth(mb) <= 0 ? 0 : std::min(ciSectorsOfMB(mb), maxStartOffset);
    limits->SetFreeBefore(s, 0);
  }
  Refresh();
}

// Goes down by cylinders until the shown megabytes change, since a small cylinder can be less than
// a tenth. The last step lands on minSize itself: with a minimum of 1000, 63-sector cylinders and
// a size of 1050, n becomes 1000.
void CI_RESIZE::StepSizeDown() {
  if (!limits || minSize >= size) return;
  const uint32_t cyl = Cylinder();
  uint32_t n = size;
  while (true) {
    n = n > minSize + cyl ? n - cyl : minSize;
    if (n <= minSize) {
      n = minSize;
      break;
    }
    if (SectorsToMB(n) != sizeMB) break;
  }
  limits->SetSize(n, 0);
  Refresh();
}

void CI_RESIZE::StepSizeUp() {
  if (!limits || size >= maxSize) return;
  const uint32_t cyl = Cylinder();
  uint32_t n = size;
  while (true) {
    // Compares the room left instead of the sum, so that n + cyl cannot overflow near UINT32_MAX.
    n = maxSize - n > cyl ? n + cyl : maxSize;
    if (n >= maxSize) {
      n = maxSize;
      break;
    }
    if (SectorsToMB(n) != sizeMB) break;
  }
  limits->SetSize(n, 0);
  Refresh();
}

void CI_RESIZE::StepFree(bool before, bool up) {
  if (!limits) return;
  const uint32_t cyl = Cylinder();
  const double startMB = before ? freeBeforeMB : freeAfterMB;
  // Refresh reloads the free space on each pass, so the next step starts from what the limits
  // accepted; the bound ends the loop when they do not move.
  for (int i = 0; i < 5; ++i) {
    const uint32_t v = before ? freeBefore : freeAfter;
    if (!up && v == 0) break;
    const uint32_t next = up ? v + cyl : (v > cyl ? v - cyl : 0);
    if (before) limits->SetFreeBefore(next, 1);
    else limits->SetFreeAfter(next, 1);
    Refresh();
    if ((before ? freeBeforeMB : freeAfterMB) != startMB) break;
  }
}

void CI_RESIZE::StepFreeBeforeDown() {
  if (freeBefore > 0) StepFree(true, false);
}
void CI_RESIZE::StepFreeBeforeUp() {
  // With no free space after and the size at its minimum, there is nothing left to give to the
  // space before.
  if (freeAfter == 0 && size <= minSize) return;
  StepFree(true, true);
}
void CI_RESIZE::StepFreeAfterDown() {
  if (freeAfter > 0) StepFree(false, false);
}
void CI_RESIZE::StepFreeAfterUp() {
  if (freeBefore == 0 && size <= minSize) return;
  StepFree(false, true);
}

void CI_RESIZE::SetClusterSize(uint32_t bytes) {
  if (!fat) return;
  if (bytes != clusterSize) fat->SetClusterSize(bytes);
  Refresh();
}

uint32_t CI_RESIZE::GetValidClusterSizes() const { return fat ? fat->GetValidClusterSizes() : 0; }
uint32_t CI_RESIZE::SuggestClusterSize() const { return fat ? fat->SuggestClusterSize() : 0; }

int CI_RESIZE::PartitionIndex() const {
  const VDrive* d = partition ? partition->drive : nullptr;
  if (!d) return -1;
  for (int i = 0; i < d->GetPartitionCount(); ++i)
    if (d->GetPartition(static_cast<uint16_t>(i)) == partition) return i;
  return -1;
}

int CI_RESIZE::Run() {
  if (!limits) return CI_ERR_NO_PARTITION;
  if (sizeMB < minMB || sizeMB > maxMB) return CI_ERR_INVALID_VALUE;
  // The shown megabytes are compared, not sectors, so a change that leaves both tenths as they
  // were counts as none.
  const bool placeSame = sizeMB == sizeAtStartMB && freeBeforeMB == freeBeforeAtStartMB;
  if (!fat) {
    if (placeSame) return CI_ERR_SAME_VALUE;
  } else {
    // Declining either question below returns 0 without reaching the bridge.
    if (placeSame && clusterSize == clusterSizeAtStart) return CI_ERR_SAME_VALUE;
    // "Only the cluster size has changed. Continue with cluster resize?"
    if (placeSame && ucType != CI_TYPE_RESIZE_CLUSTERS && ui && ui->YesNo(892, 891, 0, 0) != UIBRIDGE_YES) return 0;
    // "With the 64K cluster size specified, this partition will only be
    // usable by Windows NT."
    if (clusterSize == 65536 && ui && ui->YesNo(824, 823, 0, 0) != UIBRIDGE_YES) return 0;
  }
  if (ui) ui->InitProgress(this);
  // The partition's position on its disk may differ by now, so the selection follows the bound
  // object instead of the old index.
  const int index = PartitionIndex();
  if (index >= 0) gSelectedPartition = index;
  return 0;
}

int CI_RESIZE::Execute() {
  if (!partition || !limits) return CI_ERR_NO_PARTITION;
  return partition->MoveResize(limits, 1);
}
