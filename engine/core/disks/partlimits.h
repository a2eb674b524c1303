// One resize or move request on its way from the front end or the batch to
// the resize: the partition, the sizes its file system allows, how far its
// start may move, which edge stays, and the planned start and size.  The FAT
// limits derive from it and add cluster size, FAT kind and root capacity.
#pragma once

#include <cstdint>

#include "engine/core/disks/ksdisk.h"
#include "engine/core/kernel/ksmem.h"

// Which edge stays where it is.
constexpr uint32_t PL_ANCHOR_NONE = 0;   // the caller sets the start itself
constexpr uint32_t PL_ANCHOR_LEFT = 1;   // the start stays (default)
constexpr uint32_t PL_ANCHOR_RIGHT = 2;  // the end stays

class PARTITION_LIMITS : public KSOBJECT {
 public:
  PARTITION_LIMITS() = default;
  virtual ~PARTITION_LIMITS() = default;
  PARTITION_LIMITS(const PARTITION_LIMITS&) = delete;
  PARTITION_LIMITS& operator=(const PARTITION_LIMITS&) = delete;

  // ---- virtual operations, in slot order ---------------------------------

  virtual void AnchorLeftEdge();
  // Anchors the end: the size range becomes the one a fixed end allows
  // between the lowest and highest start, within the file system's own.
  virtual void AnchorRightEdge();
  virtual void AnchorNone();
  virtual uint32_t GetMaxSize();
  virtual uint32_t GetMinSize();
  // Held between the minimum and the maximum and rounded to the nearest
  // cylinder (one cylinder back when the rounding left the range); with the
  // end anchored the planned start follows.
  virtual void SetSize(uint32_t size);
  virtual uint32_t GetSize();
  // Non-zero when the planned size differs from the present one.
  virtual int HaveParmsChanged();

  // ---- the rest ----------------------------------------------------------

  // The partition, the file system's size range and the present size; present
  // and planned start are the partition's start.  0 (4 without a partition).
  int Init(partition_info_tag* pi, uint32_t minSize, uint32_t maxSize, uint32_t size);
  // The batch's target, taken as it is.
  void InitLimitsForBatch(uint32_t start, uint32_t size);
  // The move room: the start may go `down` sectors lower and `up` higher.
  void SetLeftEdgeLimits(uint32_t down, uint32_t up);

  // The size `size` would be planned as within lo..hi: held there and on the
  // nearest cylinder that lies inside (the held size when none does).
  uint32_t RoundInto(uint32_t size, uint32_t lo, uint32_t hi) const;
  // Plans the size as it is (the start follows with the end anchored).
  void PlanSize(uint32_t size);

  uint32_t GetPlannedStart() const { return plannedStart; }
  uint32_t GetAnchor() const { return anchor; }
  partition_info_tag* GetPartition() const { return partition; }

  // ---- fields, in this order ---------------------------------------------

  uint32_t anchor = PL_ANCHOR_LEFT;
  partition_info_tag* partition = nullptr;
  uint32_t lowestStart = 0;
  uint32_t highestStart = 0;
  uint32_t presentStart = 0;
  uint32_t presentEnd = 0;
  uint32_t minSize = 0;
  uint32_t maxSize = 0;
  uint32_t presentSize = 0;
  uint32_t plannedStart = 0;
  uint32_t plannedSize = 0;

 private:
  // The file system's own range as Init got it: anchoring the end narrows
  // the range to what the move room allows, never past these.
  uint32_t fsMinSize_ = 0;
  uint32_t fsMaxSize_ = 0;
};
