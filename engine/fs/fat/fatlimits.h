// The choices of a FAT resize or geometry change: size, cluster size, FAT
// kind and root capacity, with the size range each cluster size allows for
// FAT12/16 and for FAT32.  The volume's geometry analysis fills it, the
// dialogs and the resize query change it, a batch line presets it, and the
// geometry change carries out what it holds.  Every setter keeps the other
// choices consistent with the one it changes.
#pragma once

#include <cstdint>

#include "engine/core/disks/partlimits.h"

// Cluster sizes are indexed 0 .. 7: bytesPerSect x 2^index.
constexpr uint32_t FAT_LIMITS_CLUST_SIZES = 8;

class FAT_LIMITS : public PARTITION_LIMITS {
 public:
  FAT_LIMITS();
  ~FAT_LIMITS() override = default;

  // ---- overrides of PARTITION_LIMITS -------------------------------------

  // Size held and rounded as the base does; the preferred cluster size and
  // the asked-for kind are applied, and when the size lies outside that
  // cluster size's range another cluster size whose range holds it is taken.
  void SetSize(uint32_t sectors) override;
  // 1 unless size, kind, root capacity and cluster size are the present ones.
  int HaveParmsChanged() override;

  // ---- its own operations, in slot order ---------------------------------

  // The tables (eight entries each; a null table counts as zeros) and the
  // present volume.  Always 0.
  virtual int Init(const uint32_t* fat16Min, const uint32_t* fat16Max, const uint32_t* fat32Min,
                   const uint32_t* fat32Max, const uint32_t* clusts, const uint64_t* slack, const uint64_t* data,
                   uint32_t totalSects, uint32_t sectsPerClust, uint32_t bytesPerSect, uint32_t usedRoot,
                   uint32_t rootEntries, uint32_t firstData, uint32_t reserved, partition_info_tag* pi);
  virtual void SetClustSize(uint32_t bytes);
  virtual void SetRootCapacity(uint32_t entries);
  virtual void SetFatType(uint8_t type);
  // Bit i: cluster-size index i has a range for the chosen kind.
  virtual uint32_t GetValidClustSizes();
  virtual uint32_t GetClustSize();
  // 0 for FAT32.
  virtual uint32_t GetRootCapacity();
  virtual uint32_t GetOriginalRootCapacity();
  virtual uint32_t GetRootIncrement();
  virtual uint8_t GetFatType();
  virtual uint32_t GetUsedRootEntries();
  virtual uint32_t GetMinRootEntries();
  virtual uint32_t GetMaxRootEntries();
  // Sectors the data takes with clusters of `bytes`, of them slack, and that
  // size's range merged into *minimum / *maximum.
  virtual void GetClustInfo(uint32_t bytes, uint32_t* totalSects, uint32_t* slackSects, uint32_t* minimum,
                            uint32_t* maximum);
  virtual uint32_t GetRecClustSize();
  virtual int IsFat16Available();
  virtual int IsFat32Available();

  // ---- the batch ---------------------------------------------------------

  // The cluster size, kind and root capacity of a batch line, checked before
  // they are taken: a power of two from 512 to 65536 bytes, kind 2 or 3, a
  // root capacity within GetMinRootEntries .. GetMaxRootEntries (FAT32 may
  // also give 0).  0, or 615 with nothing changed.
  int InitFATLimitsForBatch(uint32_t bytes, uint8_t type, uint32_t rootEntries);

  // ---- fields, in this order ---------------------------------------------

  uint32_t fat16MinSects[FAT_LIMITS_CLUST_SIZES] = {};
  uint32_t fat16MaxSects[FAT_LIMITS_CLUST_SIZES] = {};
  uint32_t fat32MinSects[FAT_LIMITS_CLUST_SIZES] = {};
  uint32_t fat32MaxSects[FAT_LIMITS_CLUST_SIZES] = {};
  uint32_t clustsNeeded[FAT_LIMITS_CLUST_SIZES] = {};
  uint64_t slackBytes[FAT_LIMITS_CLUST_SIZES] = {};
  uint64_t dataBytes[FAT_LIMITS_CLUST_SIZES] = {};
  uint32_t reqSize = 0;
  uint32_t origClustBytes = 0;
  uint32_t clustBytes = 0;
  uint32_t prefClustBytes = 0;
  uint32_t origRootEntries = 0;
  uint32_t rootCapacity = 0;
  uint32_t reqRootEntries = 0;
  uint8_t origFatType = 2;
  uint8_t fatType = 2;
  uint8_t reqFatType = 2;
  uint32_t usedRootEntries = 0;
  uint32_t bytesPerSect = 0;
  uint32_t firstDataSect = 0;
  uint32_t reservedSects = 0;
  uint32_t clustIndex = 0;

 private:
  // FAT_LIMITS_CLUST_SIZES when `bytes` is none of the eight sizes.
  uint32_t iGetClustIndex(uint32_t bytes) const;
  void iSetClustSize(uint32_t bytes);
  void iSetSize(uint32_t sectors);
  void iSetFatType(uint8_t type) { fatType = type; }
  void CalcActualRoot();
  // The range of cluster size `bytes` for a kind; false when it has none.
  bool RangeOf(uint8_t type, uint32_t bytes, uint32_t* lo, uint32_t* hi) const;
  bool Holds(uint8_t type, uint32_t bytes, uint32_t sectors) const;
  // The first of `sizes` (bytes, 0-terminated) whose range for the kind
  // holds the size; 0 when none does.
  uint32_t FirstHolding(uint8_t type, const uint32_t* sizes, uint32_t sectors) const;
  // Smallest non-zero minimum and largest non-zero maximum of a kind's
  // tables; false when it has none.
  bool OverallRange(uint8_t type, uint32_t* lo, uint32_t* hi) const;
  uint32_t EntriesPerSect() const;
};
