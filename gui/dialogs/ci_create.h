// The create item: a new partition's type, size, place in the free space,
// class and drive letter, planned on the free slot's limits.
#pragma once

#include <cstdint>

#include "gui/dialogs/ci_label.h"

class VLimits;

constexpr uint8_t CI_TYPE_CREATE = 6;

class CI_CREATE : public CI_LABEL {
 public:
  CI_CREATE();
  ~CI_CREATE() override;

  // Copies the values from the limits; with chooseLetter the letter is
  // chosen again from those still available.
  void Refresh(bool chooseLetter);
  void SetFSType(uint8_t fsType);
  void SetPrimary(bool primary);
  void SetSizeMB(double mb, int remember);
  void StepSizeDown();
  void StepSizeUp();
  void AnchorEnd();
  void AnchorBegin();
  void SetDriveLetter(int index);

  int CanCreateType(uint8_t fsType) const;
  int CanBePrimary() const;
  int CanBeLogical() const;
  uint8_t GetFSType() const;

  int Run();
  int Execute() override;

  VLimits* limits = nullptr;  // owned
  uint32_t minSize = 0, maxSize = 0, size = 0;
  double minMB = 0, maxMB = 0, sizeMB = 0;
  uint32_t status = 0;
  bool primary = false;
  int letter = -1;  // 0-25, -1 none
  bool atEnd = false;
  uint8_t available[26] = {};

 private:
  void Anchor();
};
