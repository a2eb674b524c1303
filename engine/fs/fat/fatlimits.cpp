/*
 * Holds the interlocking choices of a FAT resize and settles them against per-cluster-size tables
 * of smallest and largest sector counts. Init loads the tables and the present volume. After that
 * each public setter applies one choice, reapplies the remembered wishes (reqSize, prefClustBytes,
 * reqFatType) and then looks for a combination whose range holds the planned size. What was asked
 * for and what is in force are kept in separate fields, so a forced compromise does not erase the
 * wish behind it. The setters return nothing, so a caller learns the outcome by reading the
 * getters afterwards.
 */
#include "engine/fs/fat/fatlimits.h"

#include <algorithm>

#include "engine/core/batch/ksbatch.h"
#include "engine/core/kernel/kspref.h"
#include "engine/core/kernel/uibridge.h"
#include "engine/fs/fat/fatgeom.h"

namespace {

// One past the last table index, so a result of iGetClustIndex must be compared with it before it
// indexes a table.
constexpr uint32_t kNoIndex = FAT_LIMITS_CLUST_SIZES;
constexpr uint32_t kMaxClustBytes = 65536;

// Cluster sizes tried, in order, when a size leaves the chosen one's range.
constexpr uint32_t kSizeOrderFat16[] = {2048, 4096, 8192, 16384, 32768, 65536, 512, 1024, 0};
// The first size in a list that holds the planned size wins, so the order is a preference. Sizes
// missing from a list are not picked as a substitute.
constexpr uint32_t kSizeOrderFat32[] = {4096, 8192, 16384, 32768, 0};
constexpr uint32_t kTypeOrderFat16[] = {2048, 4096, 8192, 16384, 32768, 65536, 0};
constexpr uint32_t kTypeOrderFat32[] = {4096, 8192, 16384, 32768, 2048, 0};
constexpr uint32_t kRecommended[] = {2048, 4096, 8192, 16384};

// Anything that is not FAT32, FAT12 included, uses the fat16 tables.
bool IsFat32(uint8_t type) { return type == FAT_TYPE_FAT32; }

void CopyTable(uint32_t* to, const uint32_t* from) {
  for (uint32_t i = 0; i < FAT_LIMITS_CLUST_SIZES; ++i) to[i] = from ? from[i] : 0;
}
void CopyTable(uint64_t* to, const uint64_t* from) {
  for (uint32_t i = 0; i < FAT_LIMITS_CLUST_SIZES; ++i) to[i] = from ? from[i] : 0;
}

// The sum is done in 64 bits and capped at UINT32_MAX, so a value near the top does not wrap to a
// small one. With unit 16, 600 becomes 608.
uint32_t RoundUpTo(uint32_t v, uint32_t unit) {
  if (unit == 0) return v;
  const uint64_t r = (uint64_t{v} + unit - 1) / unit * unit;
  return static_cast<uint32_t>(std::min<uint64_t>(r, UINT32_MAX));
}

}  // namespace

FAT_LIMITS::FAT_LIMITS() = default;

// ---------------------------------------------------------------------------
// Inner operations.

uint32_t FAT_LIMITS::EntriesPerSect() const { return bytesPerSect >= 32 ? bytesPerSect / 32 : 16; }

// With 512-byte sectors, 4096 bytes gives index 3 (512 << 3). An unset bytesPerSect matches
// nothing.
uint32_t FAT_LIMITS::iGetClustIndex(uint32_t bytes) const {
  for (uint32_t i = 0; i < FAT_LIMITS_CLUST_SIZES; ++i)
    if (bytesPerSect != 0 && (uint64_t{bytesPerSect} << i) == bytes) return i;
  return kNoIndex;
}

// clustBytes must be stored before the root capacity is redone, because GetRootIncrement reads it.
void FAT_LIMITS::iSetClustSize(uint32_t bytes) {
  clustBytes = bytes;
  clustIndex = iGetClustIndex(bytes);
  SetRootCapacity(GetMinRootEntries());
}

// The qualified call goes straight to the base; an unqualified SetSize would dispatch to the
// override, which calls this method again.
void FAT_LIMITS::iSetSize(uint32_t sectors) {
  PARTITION_LIMITS::SetSize(sectors);
  SetRootCapacity(GetMinRootEntries());
}

void FAT_LIMITS::CalcActualRoot() { rootCapacity = RoundUpTo(rootCapacity, EntriesPerSect()); }

// A zero in either table means the cluster size is not available for the kind. For an unknown size
// *lo and *hi are left untouched.
bool FAT_LIMITS::RangeOf(uint8_t type, uint32_t bytes, uint32_t* lo, uint32_t* hi) const {
  const uint32_t i = iGetClustIndex(bytes);
  if (i == kNoIndex) return false;
  *lo = IsFat32(type) ? fat32MinSects[i] : fat16MinSects[i];
  *hi = IsFat32(type) ? fat32MaxSects[i] : fat16MaxSects[i];
  return *lo != 0 && *hi != 0;
}

bool FAT_LIMITS::Holds(uint8_t type, uint32_t bytes, uint32_t sectors) const {
  uint32_t lo = 0, hi = 0;
  return RangeOf(type, bytes, &lo, &hi) && sectors >= lo && sectors <= hi;
}

uint32_t FAT_LIMITS::FirstHolding(uint8_t type, const uint32_t* sizes, uint32_t sectors) const {
  for (; *sizes != 0; ++sizes)
    if (Holds(type, *sizes, sectors)) return *sizes;
  return 0;
}

// Minimum and maximum are picked independently and may come from different cluster sizes, so a
// size inside the result can still be held by no single one. Use Holds for that.
bool FAT_LIMITS::OverallRange(uint8_t type, uint32_t* lo, uint32_t* hi) const {
  const uint32_t* mins = IsFat32(type) ? fat32MinSects : fat16MinSects;
  const uint32_t* maxs = IsFat32(type) ? fat32MaxSects : fat16MaxSects;
  uint32_t l = 0, h = 0;
  for (uint32_t i = 0; i < FAT_LIMITS_CLUST_SIZES; ++i) {
    if (mins[i] != 0 && (l == 0 || mins[i] < l)) l = mins[i];
    if (maxs[i] != 0 && maxs[i] > h) h = maxs[i];
  }
  *lo = l;
  *hi = h;
  return l != 0 && h != 0;
}

// ---------------------------------------------------------------------------
// Filling.

int FAT_LIMITS::Init(const uint32_t* fat16Min, const uint32_t* fat16Max, const uint32_t* fat32Min,
                     const uint32_t* fat32Max, const uint32_t* clusts, const uint64_t* slack, const uint64_t* data,
                     uint32_t totalSects, uint32_t sectsPerClust, uint32_t bps, uint32_t usedRoot,
                     uint32_t rootEntries, uint32_t firstData, uint32_t reserved, partition_info_tag* pi) {
  partition = pi;
  // Must be set before iSetClustSize below, since the cluster index is derived from it.
  bytesPerSect = bps;
  presentSize = totalSects;
  origClustBytes = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{sectsPerClust} * bps, UINT32_MAX));
  usedRootEntries = usedRoot;
  CopyTable(fat16MinSects, fat16Min);
  CopyTable(fat16MaxSects, fat16Max);
  CopyTable(fat32MinSects, fat32Min);
  CopyTable(fat32MaxSects, fat32Max);
  CopyTable(clustsNeeded, clusts);
  CopyTable(slackBytes, slack);
  CopyTable(dataBytes, data);

  // Without a preferences object, 64 KB clusters count as not allowed. Zeroing the last slot here,
  // before OverallRange, keeps its limits out of the overall range too.
  const bool allow64K = ui && ui->preferences && ui->preferences->GetAllow64KClusters();
  if (!allow64K && origClustBytes <= kMaxClustBytes) {
    const uint32_t last = FAT_LIMITS_CLUST_SIZES - 1;
    fat16MinSects[last] = fat16MaxSects[last] = fat32MinSects[last] = fat32MaxSects[last] = 0;
  }

  const bool isFat32 = pi && pi->ucFsType == FS_FAT32;
  uint32_t lo = 0, hi = 0;
  OverallRange(isFat32 ? FAT_TYPE_FAT32 : FAT_TYPE_FAT16, &lo, &hi);
  if (pi && hi > pi->ulMaxSize) hi = pi->ulMaxSize;

  // These two calls also touch the root fields; the assignments further down replace those values
  // with the volume's own.
  iSetClustSize(origClustBytes);
  iSetSize(totalSects);
  origFatType = fatType = reqFatType = isFat32 ? FAT_TYPE_FAT32 : FAT_TYPE_FAT16;

  if (pi) PARTITION_LIMITS::Init(pi, lo, hi, totalSects);

  // Set last, so that the root capacity starts equal to the original and HaveParmsChanged does not
  // see a change in it.
  origRootEntries = rootCapacity = rootEntries;
  reqSize = totalSects;
  // Only the preference is set here; clustBytes stays at the present size until a setter applies
  // the preference.
  prefClustBytes = GetRecClustSize();
  reqRootEntries = GetMinRootEntries();
  firstDataSect = firstData;
  reservedSects = fatType == FAT_TYPE_FAT32 ? 1 : reserved;
  return 0;
}

// Stores the values in force but not prefClustBytes or reqFatType, so a SetSize called afterwards
// would replace the cluster size and kind given here.
int FAT_LIMITS::InitFATLimitsForBatch(uint32_t bytes, uint8_t type, uint32_t rootEntries) {
  // A power of two has a single bit set, so clearing its lowest bit leaves 0: 4096 & 4095 is 0,
  // while 3072 & 3071 is 2048.
  const bool pow2 = bytes != 0 && (bytes & (bytes - 1)) == 0;
  if (!pow2 || bytes < 512 || bytes > kMaxClustBytes) return KSERR_BATCH_PARSE_FATADJUST;
  if (type != FAT_TYPE_FAT16 && type != FAT_TYPE_FAT32) return KSERR_BATCH_PARSE_FATADJUST;
  const bool inRange = rootEntries >= GetMinRootEntries() && rootEntries <= GetMaxRootEntries();
  if (!inRange && !(IsFat32(type) && rootEntries == 0)) return KSERR_BATCH_PARSE_FATADJUST;
  clustBytes = bytes;
  clustIndex = iGetClustIndex(bytes);
  fatType = type;
  rootCapacity = rootEntries;
  return 0;
}

// ---------------------------------------------------------------------------
// Setters.

void FAT_LIMITS::SetSize(uint32_t s) {
  // The rounded size becomes the wish, so later changes of cluster size or kind start from it.
  const uint32_t rounded = RoundInto(s, minSize, maxSize);
  iSetSize(rounded);
  reqSize = rounded;
  iSetClustSize(prefClustBytes);
  iSetFatType(reqFatType);
  SetRootCapacity(GetMinRootEntries());
  // The preferred cluster size fits, so no substitute is needed.
  if (Holds(fatType, clustBytes, plannedSize)) return;

  const uint8_t type = IsFat32(fatType) ? FAT_TYPE_FAT32 : FAT_TYPE_FAT16;
  const uint32_t other = FirstHolding(type, IsFat32(type) ? kSizeOrderFat32 : kSizeOrderFat16, plannedSize);
  // No listed size holds the planned size: the size stays and the preferred cluster size remains
  // in force.
  if (other == 0) return;
  iSetFatType(type);
  // prefClustBytes is left alone, so a later size that fits the preferred clusters returns to
  // them.
  iSetClustSize(other);
}

void FAT_LIMITS::SetClustSize(uint32_t bytes) {
  const uint32_t before = clustBytes;
  iSetClustSize(bytes);
  prefClustBytes = bytes;
  // Starts again from the size asked for, not from one that an earlier cluster size forced.
  iSetSize(reqSize);
  iSetFatType(reqFatType);
  SetRootCapacity(GetMinRootEntries());
  uint32_t lo = 0, hi = 0;
  // A range wholly beyond the sizes the partition may take is no range: no
  // planned size could reach it.
  if (!RangeOf(fatType, clustBytes, &lo, &hi) || std::max(lo, minSize) > std::min(hi, maxSize)) {
    // The refused size gives way to the one in force before the call, which also becomes the
    // preference.
    iSetClustSize(before);
    prefClustBytes = before;
    return;
  }
  // Both bounds are inclusive. Otherwise the nearer bound is the target: with a range of 8000 to
  // 260000, a planned 300000 aims at 260000. reqSize keeps the original wish.
  if (plannedSize >= lo && plannedSize <= hi) return;
  // Into the cluster size's range, on a cylinder inside it where there is one.
  PlanSize(RoundInto(plannedSize < lo ? lo : hi, std::max(lo, minSize), std::min(hi, maxSize)));
  // The planned size may have moved, and GetRootIncrement depends on it.
  SetRootCapacity(GetMinRootEntries());
}

void FAT_LIMITS::SetFatType(uint8_t t) {
  const uint8_t before = fatType;
  iSetFatType(t);
  reqFatType = t;
  iSetSize(reqSize);
  iSetClustSize(prefClustBytes);
  uint32_t lo = 0, hi = 0;
  // A kind whose sizes all lie beyond the partition's largest size is no
  // choice either.
  if (!OverallRange(fatType, &lo, &hi) || (partition && lo > partition->ulMaxSize)) {
    // Only the kind is put back; the size and cluster size applied above stay.
    fatType = reqFatType = before;
    return;
  }
  if (partition && hi > partition->ulMaxSize) hi = partition->ulMaxSize;
  // The overall range may have gaps between cluster sizes, so the chosen one is still checked
  // afterwards.
  if (plannedSize < lo || plannedSize > hi) PlanSize(RoundInto(plannedSize, lo, hi));
  if (Holds(fatType, clustBytes, plannedSize)) return;
  const uint32_t other =
      FirstHolding(fatType, IsFat32(fatType) ? kTypeOrderFat32 : kTypeOrderFat16, plannedSize);
  if (other == 0) {
    fatType = reqFatType = before;
    return;
  }
  iSetClustSize(other);
}

void FAT_LIMITS::SetRootCapacity(uint32_t n) {
  // With geometry unchanged and 16384-byte clusters the increment is 512, so n is not taken; with
  // 8192 it is 256 and n is. A refused n leaves the old capacity, which is still rounded, and is
  // recorded in reqRootEntries all the same.
  if (GetRootIncrement() < 512 && n >= GetMinRootEntries() && n <= GetMaxRootEntries()) rootCapacity = n;
  CalcActualRoot();
  reqRootEntries = n;
}

// ---------------------------------------------------------------------------
// Questions.

uint32_t FAT_LIMITS::GetValidClustSizes() {
  const bool fat32 = IsFat32(fatType);
  // FAT32 leaves out the last index even when its tables have a range there. Ranges at indexes 2
  // and 3 alone give a mask of 12.
  const uint32_t n = fat32 ? FAT_LIMITS_CLUST_SIZES - 1 : FAT_LIMITS_CLUST_SIZES;
  uint32_t mask = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const bool ok = fat32 ? (fat32MinSects[i] && fat32MaxSects[i]) : (fat16MinSects[i] && fat16MaxSects[i]);
    if (ok) mask |= 1u << i;
  }
  return mask;
}

uint32_t FAT_LIMITS::GetClustSize() { return clustBytes; }
// The stored capacity survives a switch to FAT32 and shows again on switching back.
uint32_t FAT_LIMITS::GetRootCapacity() { return IsFat32(fatType) ? 0 : rootCapacity; }
uint32_t FAT_LIMITS::GetOriginalRootCapacity() { return origRootEntries; }
uint8_t FAT_LIMITS::GetFatType() { return fatType; }
uint32_t FAT_LIMITS::GetUsedRootEntries() { return usedRootEntries; }

uint32_t FAT_LIMITS::GetRootIncrement() {
  // With geometry unchanged the root grows only by whole clusters of its own.
  if (clustBytes == origClustBytes && plannedSize == presentSize) return clustBytes / 32;
  return EntriesPerSect();
}

// With 512-byte sectors, 600 used entries give 608. Above 1024 used entries minimum and maximum
// coincide: 1100 gives 1104 for both.
uint32_t FAT_LIMITS::GetMinRootEntries() {
  return usedRootEntries <= 512 ? 512 : RoundUpTo(usedRootEntries, EntriesPerSect());
}

uint32_t FAT_LIMITS::GetMaxRootEntries() {
  return usedRootEntries <= 1024 ? 1024 : RoundUpTo(usedRootEntries, EntriesPerSect());
}

void FAT_LIMITS::GetClustInfo(uint32_t bytes, uint32_t* totalSects, uint32_t* slackSects, uint32_t* minimum,
                              uint32_t* maximum) {
  const uint32_t i = iGetClustIndex(bytes);
  if (totalSects) *totalSects = 0;
  if (slackSects) *slackSects = 0;
  // An unknown size reports zero sectors and leaves *minimum and *maximum as the caller had them.
  if (i == kNoIndex) return;
  const uint64_t bps = bytesPerSect;
  if (bps != 0) {
    if (slackSects) *slackSects = static_cast<uint32_t>(std::min<uint64_t>(slackBytes[i] / bps, UINT32_MAX));
    // Two byte counts near 2^64 must not wrap.
    const uint64_t sum = slackBytes[i] > UINT64_MAX - dataBytes[i] ? UINT64_MAX : slackBytes[i] + dataBytes[i];
    if (totalSects) *totalSects = static_cast<uint32_t>(std::min<uint64_t>(sum / bps, UINT32_MAX));
  }
  if (!minimum || !maximum) return;
  if (!IsFat32(fatType)) {
    *minimum = fat16MinSects[i];
    *maximum = fat16MaxSects[i];
    return;
  }
  // FAT32 widens the caller's range, so both values must be initialised, with 0 standing for none
  // yet; the FAT12/16 branch overwrites them instead.
  if (fat32MinSects[i] != 0 && (*minimum == 0 || fat32MinSects[i] < *minimum)) *minimum = fat32MinSects[i];
  if (fat32MaxSects[i] > *maximum) *maximum = fat32MaxSects[i];
}

// Goes upward from 2048 and stops at the first size that is in force or has a range, so a larger
// present size is returned only when no smaller candidate has one.
uint32_t FAT_LIMITS::GetRecClustSize() {
  for (const uint32_t bytes : kRecommended) {
    uint32_t lo = 0, hi = 0;
    if (bytes == clustBytes || RangeOf(fatType, bytes, &lo, &hi)) return bytes;
  }
  return clustBytes;
}

int FAT_LIMITS::IsFat16Available() {
  for (uint32_t i = 0; i < FAT_LIMITS_CLUST_SIZES; ++i)
    if (fat16MinSects[i] && fat16MaxSects[i]) return 1;
  return 0;
}

int FAT_LIMITS::IsFat32Available() {
  for (uint32_t i = 0; i < FAT_LIMITS_CLUST_SIZES; ++i)
    if (fat32MinSects[i] && fat32MaxSects[i]) return 1;
  return 0;
}

int FAT_LIMITS::HaveParmsChanged() {
  // Compares the values in force, not the wishes, so a request that was refused does not count as
  // a change by itself.
  const bool same = plannedSize == presentSize && fatType == origFatType && rootCapacity == origRootEntries &&
                    clustBytes == origClustBytes;
  return same ? 0 : 1;
}
