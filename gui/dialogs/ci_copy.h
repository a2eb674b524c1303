// The copy item: a partition's copy into a free slot of any disk.  Disks are
// counted from 0 in the model's order, slots are positions in a disk's list.
#pragma once

#include <cstdint>

#include "gui/dialogs/cibase.h"

constexpr uint8_t CI_TYPE_COPY = 5;
constexpr int CI_NO_SLOT = 200;
// "The copy operation failed because the free space is too small"
constexpr int CI_ERR_COPY_NO_ROOM = 123;

class CI_COPY : public CIBASE {
 public:
  // The target: the first slot of the first disk that can receive the copy;
  // disk 0, slot 0 when none can.
  CI_COPY();

  // Whether the slot can receive a copy of the bound partition.
  bool CanReceive(int disk, int slot) const;
  // The first receiving slot at or after `from`, else the first from slot 0;
  // CI_NO_SLOT when none.
  int FindTargetForward(int disk, int from) const;
  // The first receiving slot at or before `from` going down, else the first
  // from the last slot down; CI_NO_SLOT when none.
  int FindTargetBackward(int disk, int from) const;
  void SelectDrive(int disk);
  int GetTargetDisk() const { return targetDisk; }
  int GetTargetSlot() const { return targetSlot; }
  void SetTargetSlot(int slot) { targetSlot = slot; }

  // 123 when the chosen slot cannot receive the copy (nothing queued);
  // otherwise the item goes to the bridge and 0 is returned.
  int Run();
  int Execute() override;

  int targetDisk = 0;
  int targetSlot = 0;
  VPartition* target = nullptr;  // set by Run
};
