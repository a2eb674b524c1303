/*
 * Holds the small one-change items: hide, unhide, activate, root capacity, drive letter,
 * bad-sector retest, conversion and check. Each relies on CIBASE to bind the partition, and
 * Execute tests that binding, or limits built from it, before it calls the model. The root and
 * letter items also own a limits object, remember the starting value in the constructor and refuse
 * in Run when nothing has changed. The retest, conversion and check go to the bridge from Run.
 */
#include "gui/dialogs/ci_small.h"

#include <cctype>

#include "engine/core/kernel/uibridge.h"
#include "gui/dialogs/ci_label.h"
#include "gui/dialogs/vmodelqt.h"

int CI_HIDE::Execute() { return partition ? partition->Hide(1) : CI_ERR_NO_PARTITION; }
int CI_UNHIDE::Execute() { return partition ? partition->Unhide(1) : CI_ERR_NO_PARTITION; }
int CI_SET_ACTIVE::Execute() { return partition ? partition->SetActive(1) : CI_ERR_NO_PARTITION; }

namespace {
VPartition* ActiveOf(int disk) {
  VDrive* d = gEngine && disk >= 0 ? gEngine->GetDrive(static_cast<uint32_t>(disk)) : nullptr;
  if (!d) return nullptr;
  for (int i = 0; i < d->GetPartitionCount(); ++i) {
    VPartition* p = d->GetPartition(static_cast<uint16_t>(i));
    // Bit 0x80 of the boot byte marks the active partition; logical partitions and free slots are
    // passed over.
    if (p && p->ulClass != VCLASS_LOGICAL && !p->IsFree() && (p->entry->ucBootInd & 0x80)) return p;
  }
  return nullptr;
}
}  // namespace

std::string CI_SET_ACTIVE::GetActiveName(int disk) {
  VPartition* p = ActiveOf(disk);
  if (!p) return {};
  return gCiUi ? gCiUi->GetPartitionCaption(p) : std::string();
}

int CI_SET_ACTIVE::GetActiveFSKind() {
  VPartition* p = ActiveOf(0);
  return p ? p->GetFSKind() : 12;
}

CI_RESIZE_ROOT::CI_RESIZE_ROOT() : CIBASE(CI_TYPE_RESIZE_ROOT) {
  if (lError != 0) return;
  VLimits* l = partition->NewLimits(0, 0);
  limits = dynamic_cast<VFatLimits*>(l);
  // Also null when the limits are not FAT ones; l is then freed here, since the destructor knows
  // only limits.
  if (!limits) {
    delete l;
    lError = KSERR_NO_MEMORY;
    return;
  }
  rootAtStart = limits->GetRootEntries();
}

CI_RESIZE_ROOT::~CI_RESIZE_ROOT() { delete limits; }

int CI_RESIZE_ROOT::Execute() { return limits ? partition->MoveResize(limits, 1) : CI_ERR_NO_PARTITION; }

int CI_RESIZE_ROOT::Run() {
  // After a failed construction both sides are 0, so this returns before the bridge is reached.
  if (GetRootEntries() == rootAtStart) return CI_ERR_SAME_VALUE;
  if (ui) ui->InitProgress(this);
  return 0;
}

uint32_t CI_RESIZE_ROOT::GetRootEntries() const { return limits ? limits->GetRootEntries() : 0; }
void CI_RESIZE_ROOT::SetRootEntries(uint32_t n) {
  if (limits) limits->SetRootEntries(n);
}
uint32_t CI_RESIZE_ROOT::GetRootEntryStep() const { return limits ? limits->GetRootEntryStep() : 0; }
uint32_t CI_RESIZE_ROOT::GetMaxRootEntries() const { return limits ? limits->GetMaxRootEntries() : 0; }
uint32_t CI_RESIZE_ROOT::GetMinRootEntries() const { return limits ? limits->GetMinRootEntries() : 0; }
uint32_t CI_RESIZE_ROOT::GetUsedRootEntries() const { return limits ? limits->ulUsedRoot : 0; }

CI_CHGDRVLET::CI_CHGDRVLET() : CIBASE(CI_TYPE_CHGDRVLET) {
  if (lError != 0) return;
  if (!partition->fs) {
    lError = CI_ERR_NO_PARTITION;
    return;
  }
  const char c = partition->fs->GetDriveLetter();
  // 'c' and 'C' both give 2; '*' and 0 mean no letter and leave current at -1.
  if (c != '*' && c != 0) current = std::toupper(static_cast<unsigned char>(c)) - 'A';
  if (current < 0 || current > 25) current = -1;
  initial = current;
  limits = partition->NewLimits(0, 0);
  if (!limits) {
    lError = KSERR_NO_MEMORY;
    return;
  }
  limits->GetAvailableDriveLetters(available.data());
  // The partition's own letter counts as available whatever the limits reported, so that it can
  // stay chosen.
  if (current >= 0) available[static_cast<size_t>(current)] = 1;
}

CI_CHGDRVLET::~CI_CHGDRVLET() { delete limits; }

void CI_CHGDRVLET::SetDriveLetter(int index) {
  current = index;
  // Index 2 becomes 'C', and a negative index becomes '*', the mark for no letter.
  if (index != initial && limits) limits->SetDriveLetterChoice(index < 0 ? '*' : static_cast<char>('A' + index));
}

int CI_CHGDRVLET::Execute() {
  return partition && partition->fs ? partition->fs->ChangeDriveLetter(limits) : CI_ERR_NO_PARTITION;
}

int CI_CHGDRVLET::Run() {
  if (current == initial) return CI_ERR_SAME_VALUE;
  if (ui) ui->InitProgress(this);
  return 0;
}

int CI_RETEST::Execute() {
  return partition && partition->fs ? partition->fs->RetestBadSectors() : CI_ERR_NO_PARTITION;
}

int CI_RETEST::Run() {
  if (ui) ui->InitProgress(this);
  return 0;
}

int CI_CONVERT::Execute() {
  if (target == 0) return 0;
  return partition ? partition->Convert(target) : CI_ERR_NO_PARTITION;
}

// Without a bridge the conversion is planned directly, whereas CI_CHECK::Run then does nothing and
// returns 0.
int CI_CONVERT::Run() { return ui ? ui->InitProgress(this) : Execute(); }

int CI_CHECK::Execute() {
  return partition && partition->fs ? partition->fs->Check() : CI_ERR_NO_PARTITION;
}

int CI_CHECK::Run() { return ui ? ui->InitProgress(this) : 0; }
