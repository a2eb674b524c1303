#include "engine/core/disks/partlimits.h"

#include <algorithm>

#include "engine/core/disks/kslib.h"
#include "engine/core/disks/kspart.h"

namespace {

uint32_t Clamp32(uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX)); }
uint32_t SubFloor(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }

}  // namespace

int PARTITION_LIMITS::Init(partition_info_tag* pi, uint32_t minimum, uint32_t maximum, uint32_t size) {
  if (!pi) return KSERR_BAD_ARGUMENT;
  partition = pi;
  minSize = fsMinSize_ = minimum;
  maxSize = fsMaxSize_ = maximum;
  presentSize = plannedSize = size;
  presentStart = plannedStart = pi->ulStart;
  return 0;
}

void PARTITION_LIMITS::InitLimitsForBatch(uint32_t start, uint32_t size) {
  plannedStart = start;
  plannedSize = size;
}

void PARTITION_LIMITS::SetLeftEdgeLimits(uint32_t down, uint32_t up) {
  presentEnd = Clamp32(uint64_t{presentStart} + presentSize);
  lowestStart = SubFloor(plannedStart, down);
  highestStart = Clamp32(uint64_t{plannedStart} + up);
}

void PARTITION_LIMITS::AnchorLeftEdge() { anchor = PL_ANCHOR_LEFT; }

void PARTITION_LIMITS::AnchorNone() { anchor = PL_ANCHOR_NONE; }

void PARTITION_LIMITS::AnchorRightEdge() {
  anchor = PL_ANCHOR_RIGHT;
  const uint32_t end = Clamp32(uint64_t{presentStart} + presentSize);
  // The move room alone would let a shrink from the left go below what the
  // file system's data needs: its own range still holds.
  minSize = std::max(SubFloor(end, highestStart), fsMinSize_);
  maxSize = std::min(SubFloor(end, lowestStart), fsMaxSize_);
}

uint32_t PARTITION_LIMITS::GetMaxSize() { return maxSize; }
uint32_t PARTITION_LIMITS::GetMinSize() { return minSize; }
uint32_t PARTITION_LIMITS::GetSize() { return plannedSize; }

uint32_t PARTITION_LIMITS::RoundInto(uint32_t size, uint32_t lo, uint32_t hi) const {
  hi = std::max(lo, hi);
  const uint32_t held = std::clamp(size, lo, hi);
  if (!partition || partition->ulCylSects == 0) return held;
  const uint32_t cyl = partition->ulCylSects;
  uint32_t s = ksRoundSize(partition->ulToNextCyl, cyl, held, KS_ROUND_NEAREST);
  // The nearest cylinder may lie outside the range: one cylinder back in,
  // or, when the range holds no cylinder boundary, the size as held.
  if (s < lo && uint64_t{s} + cyl <= hi) s += cyl;
  else if (s > hi && s >= uint64_t{lo} + cyl) s -= cyl;
  return (s < lo || s > hi) ? held : s;
}

void PARTITION_LIMITS::PlanSize(uint32_t size) {
  plannedSize = size;
  if (anchor == PL_ANCHOR_RIGHT) plannedStart = SubFloor(presentEnd, plannedSize);
}

void PARTITION_LIMITS::SetSize(uint32_t size) { PlanSize(RoundInto(size, minSize, maxSize)); }

int PARTITION_LIMITS::HaveParmsChanged() { return plannedSize != presentSize ? 1 : 0; }
