/*
 * Plans a new partition in the bound slot and has the drive create it. The limits object holds the
 * plan; the setters change it and call Refresh, which copies the results into the public fields,
 * so those are a snapshot. atEnd records whether the partition sticks to the end of its range, and
 * size changes restore that position through Anchor. Run passes the item to the bridge, and
 * Execute adds the label and starts the creation.
 */
#include "gui/dialogs/ci_create.h"

#include <algorithm>

#include "engine/core/kernel/uibridge.h"
#include "gui/dialogs/ci_resize.h"
#include "gui/dialogs/vmodelqt.h"
#include "gui/shell/guinum.h"

CI_CREATE::CI_CREATE() : CI_LABEL(CI_TYPE_CREATE) {
  if (lError != 0) return;
  limits = partition->NewLimits(0, 0);
  if (!limits) return;
  letter = -1;
  limits->SetFSType(limits->CanCreateType(FS_FAT) ? FS_FAT : FS_UNFORMATTED, 1);
  // Logical is preferred; primary is the starting class only where logical is impossible.
  primary = !limits->CanBeLogical();
  limits->SetPartitionClass(primary ? VCLASS_PRIMARY : VCLASS_LOGICAL);
  Refresh(true);
  atEnd = false;
}

CI_CREATE::~CI_CREATE() { delete limits; }

void CI_CREATE::Refresh(bool chooseLetter) {
  if (!limits) return;
  size = limits->ulSize;
  minSize = limits->ulMinSize;
  // Keeps the range from turning over: a minimum of 100 with a maximum of 60 gives 100 to 100.
  maxSize = std::max(limits->ulMinSize, limits->ulMaxSize);
  sizeMB = SectorsToMB(size);
  minMB = SectorsToMB(minSize);
  maxMB = SectorsToMB(maxSize);
  status = limits->ulMessage;
  if (!chooseLetter) return;
  limits->GetAvailableDriveLetters(available);
  int count = 0, lowest = -1;
  for (int i = 0; i < 26; ++i)
    if (available[i]) {
      ++count;
      if (lowest < 0) lowest = i;
    }
  // A letter that is still available is kept, otherwise the lowest one is taken. With indexes 3
  // and 5 available, 5 stays but 2 becomes 3.
  if (count == 0) letter = -1;
  else if (count == 1 || letter < 0 || !available[letter]) letter = lowest;
  limits->SetDriveLetterChoice(letter < 0 ? '*' : static_cast<char>('A' + letter));
}

void CI_CREATE::SetFSType(uint8_t fsType) {
  if (!limits) return;
  limits->SetFSType(fsType, 1);
  Refresh(true);
}

void CI_CREATE::SetPrimary(bool p) {
  if (!limits) return;
  limits->SetPartitionClass(p ? VCLASS_PRIMARY : VCLASS_LOGICAL);
  primary = p;
  Refresh(true);
}

void CI_CREATE::Anchor() {
  if (atEnd) AnchorEnd();
  else Refresh(false);
}

void CI_CREATE::SetSizeMB(double mb, int remember) {
  if (!limits) return;
  // Entering the figure already shown leaves the exact sector count alone instead of replacing it
  // with one computed from the rounded MB value.
  if (RoundToTenth(mb) != sizeMB) limits->SetSize(ciSectorsOfMB(mb), remember);
  Refresh(false);
  Anchor();
}

void CI_CREATE::StepSizeDown() {
  if (!limits || minSize >= size) return;
  // At least 1, or the loop below would never move on a cylinder size of 0.
  const uint32_t cyl = std::max<uint32_t>(partition->drive->CylinderSize(), 1);
  uint32_t n = size;
  while (true) {
    // Steps by cylinders until the MB figure changes or the minimum is reached. With n 1000,
    // minimum 900 and cylinder 63, n goes to 937 and then to 900; comparing before subtracting
    // keeps the unsigned value from wrapping.
    n = n > minSize + cyl ? n - cyl : minSize;
    if (n <= minSize || SectorsToMB(n) != sizeMB) break;
  }
  limits->SetSize(n, 1);
  Refresh(false);
  Anchor();
}

void CI_CREATE::StepSizeUp() {
  if (!limits || size >= maxSize) return;
  const uint32_t cyl = std::max<uint32_t>(partition->drive->CylinderSize(), 1);
  uint32_t n = size;
  while (true) {
    // Comparing the remaining room, not the sum, avoids overflow: with 50 sectors left and a
    // cylinder of 63, n becomes the maximum.
    n = maxSize - n > cyl ? n + cyl : maxSize;
    if (n >= maxSize || SectorsToMB(n) != sizeMB) break;
  }
  limits->SetSize(n, 1);
  Refresh(false);
  Anchor();
}

void CI_CREATE::AnchorEnd() {
  if (!limits) return;
  const uint32_t end = limits->ulRangeEnd;
  // A range end of 1000 and a size of 300 give start 700; a size reaching or exceeding the end
  // gives 0.
  limits->SetStart(end > limits->ulSize ? end - limits->ulSize : 0, 0);
  atEnd = true;
  Refresh(false);
}

void CI_CREATE::AnchorBegin() {
  if (!limits) return;
  limits->SetStart(limits->ulRangeStart, 1);
  atEnd = false;
  Refresh(false);
}

void CI_CREATE::SetDriveLetter(int index) {
  if (!limits) return;
  letter = index >= 0 && index < 26 ? index : -1;
  limits->SetDriveLetterChoice(letter < 0 ? '*' : static_cast<char>('A' + letter));
  // Passing true here would choose a letter again and undo a request for none.
  Refresh(false);
}

int CI_CREATE::CanCreateType(uint8_t t) const { return limits ? limits->CanCreateType(t) : 0; }
int CI_CREATE::CanBePrimary() const { return limits ? limits->CanBePrimary() : 0; }
int CI_CREATE::CanBeLogical() const { return limits ? limits->CanBeLogical() : 0; }
uint8_t CI_CREATE::GetFSType() const { return limits ? limits->ucFsType : 0; }

int CI_CREATE::Run() {
  if (!limits) return CI_ERR_NO_PARTITION;
  const VDrive* d = partition->drive;
  if (ui) ui->InitProgress(this);
  // A failed creation may take the free slot out of the list: then the
  // selection stays where it was.
  for (int i = 0; d && i < d->GetPartitionCount(); ++i)
    if (d->GetPartition(static_cast<uint16_t>(i)) == partition) gSelectedPartition = i;
  return 0;
}

int CI_CREATE::Execute() {
  if (!partition || !limits) return CI_ERR_NO_PARTITION;
  // The label enters the plan only now, so newLabel can change until the item is executed.
  limits->SetLabel(newLabel.c_str(), 0, 0);
  return partition->drive->CreatePartition(partition, limits);
}
