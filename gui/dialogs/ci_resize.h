// The resize and move item: the plan of a partition's new size and place
// (and, for FAT, cluster size), in sectors and in one-decimal megabytes, with
// the steps the dialog's spinners take and the check before it is queued.
#pragma once

#include <cstdint>

#include "gui/dialogs/cibase.h"

class VLimits;
class VFatLimits;

constexpr uint8_t CI_TYPE_RESIZE_CLUSTERS = 18;

// "An invalid value was entered"
constexpr int CI_ERR_INVALID_VALUE = 951;

class CI_RESIZE : public CIBASE {
 public:
  // type: CI_TYPE_RESIZE (the resize / move dialog) or CI_TYPE_RESIZE_CLUSTERS.
  explicit CI_RESIZE(uint8_t type = CI_TYPE_RESIZE);
  ~CI_RESIZE() override;

  // Reloads every value from the limits.
  void Refresh();

  void SetSizeSectors(uint32_t sectors);
  void SetSizeMB(double mb);
  void SetFreeAfterMB(double mb);
  void SetFreeBeforeMB(double mb);
  void MoveToFreeBeforeMB(double mb);
  void StepSizeDown();
  void StepSizeUp();
  void StepFreeBeforeDown();
  void StepFreeBeforeUp();
  void StepFreeAfterDown();
  void StepFreeAfterUp();

  // FAT only (GUI kind 1).
  bool IsFat() const { return fat != nullptr; }
  void SetClusterSize(uint32_t bytes);
  // Bit i set: clusters of 512 << i bytes are valid.
  uint32_t GetValidClusterSizes() const;
  uint32_t SuggestClusterSize() const;
  bool ClusterSizeChanged() const { return fat && clusterSize != clusterSizeAtStart; }

  // The checks, then the bridge; 0, 951 or 952.
  int Run();
  int Execute() override;

  // The bound partition's position on its disk, -1 when it is not listed.
  int PartitionIndex() const;

  VLimits* limits = nullptr;     // owned
  VFatLimits* fat = nullptr;     // the same limits, for a FAT partition
  uint32_t minSize = 0, maxSize = 0, size = 0, sizeAtStart = 0, freeAfter = 0, freeBefore = 0;
  uint32_t maxStartOffset = 0;   // the range's highest start minus its lowest
  uint32_t lowestEndToEnd = 0;   // from the range's lowest end to its end
  double minMB = 0, maxMB = 0, sizeMB = 0, sizeAtStartMB = 0, freeAfterMB = 0, freeBeforeMB = 0,
         freeBeforeAtStartMB = 0;
  int kind = 0;
  uint32_t clusterSizeAtStart = 0, clusterSize = 0, validClusterMask = 0;
  uint32_t rootAtStart = 0, root = 0, rootStep = 0;
  uint32_t status = 0;

 private:
  uint32_t Cylinder() const;
  void StepFree(bool before, bool up);
};

// Megabytes from sectors, and sectors of a typed megabyte value.
uint32_t ciSectorsOfMB(double mb);
