// The cluster-size item: a FAT or FAT32 partition's plan with the tables of
// the eight cluster sizes (used and wasted space, the size range each one
// allows); run like a resize, without the cluster-only question.
#pragma once

#include <cstdint>

#include "gui/dialogs/cibase.h"
#include "gui/dialogs/ci_resize.h"  // the item type of a cluster-size change

class VFatLimits;


class CI_RESIZE_CLUSTERS : public CIBASE {
 public:
  CI_RESIZE_CLUSTERS();
  ~CI_RESIZE_CLUSTERS() override;
  int Execute() override;
  // 952 when cluster size, size and position are unchanged; else through the
  // bridge (which shows a failure), 0.
  int Run();

  uint32_t GetValidClusterSizes() const;
  void GetClusterSizeLimits(uint32_t bytes, uint32_t* occupied, uint32_t* wasted, uint32_t* minimum,
                            uint32_t* maximum) const;
  void SetClusterSize(uint32_t bytes);
  uint32_t GetClusterSize() const;
  uint32_t GetPlannedSize() const;
  bool ClusterSizeChanged() const;

  VFatLimits* limits = nullptr;  // owned
  uint32_t sizeAtStart = 0;
  uint32_t startAtStart = 0;
  uint32_t clusterAtStart = 0;
};
