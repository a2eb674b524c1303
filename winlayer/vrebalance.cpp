// Free-space redistribution: whether spreading a disk's free space over its
// resizable partitions is worth doing, and the cluster size a FAT partition
// of a size gets.
#include <algorithm>
#include <vector>

#include "winlayer/vmodel.h"

namespace {

constexpr uint32_t kMaxRebalanced = 24;

bool Resizable(const VPartition* p) {
  if (!p->fs) return false;
  switch (p->fs->ucFsType) {
    case FS_FAT: case FS_NTFS: case FS_HPFS: case FS_FAT32:
      return (p->fs->ulWizardOptions & 0x2) == 0;
    default:
      return false;
  }
}

}  // namespace

// Returns 0 only when an unknown or boot manager entry turns up after the first partition.
// Otherwise it returns 1, with the verdict at 0, 2 or 3. Clearing the verdict first means the
// early returns report 0.
int VDrive::AnalyzeRebalance(uint32_t* verdict) {
  if (verdict) *verdict = 0;
  uint64_t freeSects = 0;
  std::vector<const VPartition*> resizable;
  const VPartition* onlyFat = nullptr;
  int fileSystems = 0;
  for (VPartition* p = first; p; p = p->next) {
    const uint8_t t = p->fs ? p->fs->ucFsType : static_cast<uint8_t>(FS_UNKNOWN);
    if ((t == FS_UNKNOWN || t == FS_BOOT_MANAGER) && p != first) return 0;
    if (t == FS_NETWARE) return 1;
    if (p->IsFree()) {
      freeSects += p->Size();
      continue;
    }
    if (t == FS_EXTENDED) continue;
    ++fileSystems;
    if (t == FS_FAT) onlyFat = p;
    if (Resizable(p) && resizable.size() < kMaxRebalanced) resizable.push_back(p);
  }
  // A lone FAT file system within a cylinder of its size limit has no room to take in free space.
  // Widening to 64 bits keeps the sum from wrapping.
  if (fileSystems == 1 && onlyFat &&
      uint64_t{onlyFat->Size()} + CylinderSize() >= (vAllow64K() ? VFAT_MAX_SECTS_64K : VFAT_MAX_SECTS))
    return 1;
  // Also guards the division and the back() call below.
  if (resizable.empty()) return 1;
  // Spare space: what each keeps beyond its data and a fifth more.
  std::vector<int64_t> spare;
  int64_t sum = static_cast<int64_t>(freeSects);
  for (const VPartition* p : resizable) {
    // A negative used count is taken as zero. Size 1000 with 500 used keeps 600 and spares 400; a
    // nearly full partition gives a negative spare.
    const int64_t kept = static_cast<int64_t>(static_cast<double>(std::max<int32_t>(p->fs->lUsed, 0)) * 1.2);
    spare.push_back(static_cast<int64_t>(p->Size()) - kept);
    sum += spare.back();
  }
  const double avg = static_cast<double>(sum) / static_cast<double>(resizable.size());
  // Gain is the free space plus each spare's excess over the average. Free 100 with spares 300 and
  // 100 averages 250, so gain is 150.
  double gain = static_cast<double>(freeSects);
  for (const int64_t s : spare)
    if (static_cast<double>(s) > avg) gain += static_cast<double>(s) - avg;
  const double r = resizable.back()->Size();
  // With r at 1000, that gain of 150 lies between 50 and 200 and yields 2.
  if (verdict) *verdict = gain <= 0.05 * r ? 0 : gain < 0.2 * r ? 2 : 3;
  return 1;
}

uint32_t VDrive::ClusterSizeForSize(uint32_t size, uint32_t* index, uint32_t* nextSmallerMax) {
  struct Row {
    uint32_t upTo, sects, index, below;
  };
  // Rows must stay ascending, since the first upTo that holds the size wins: 0x40000 gives 8
  // sectors and index 3.
  static constexpr Row kRows[] = {
      {0x8000, 2, 1, 0},          {0x3FFFF, 4, 2, 0},         {0x7FFFF, 8, 3, 260096},
      {0xFFFFF, 16, 4, 522240},   {0x1FFFFF, 32, 5, 1046528}, {0x3FFFFF, 64, 6, 2095104},
      {0xFFFFFFFF, 128, 7, 4192256},
  };
  // Zero leaves both outputs untouched.
  if (size == 0) return 0;
  for (const Row& r : kRows)
    if (size <= r.upTo) {
      if (index) *index = r.index;
      if (nextSmallerMax) *nextSmallerMax = r.below;
      return r.sects;
    }
  return 0;
}
