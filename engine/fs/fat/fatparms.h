// The FAT12/16 volume as the conversion to HPFS sees it: a plain record of
// the boot sector, the geometry derived from it and the FAT held as 16-bit
// entries (a FAT12 table is widened when read), with the referenced-cluster
// bitmap of the conversion's check.  FAT32 is not handled here.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/core/disks/ksdisk.h"

// 16-bit entry values: bad, first end-of-chain, and the mark of a cluster
// that now belongs to an HPFS file.
constexpr uint16_t FV_BAD = 0xFFF7;
constexpr uint16_t FV_EOC = 0xFFF8;
constexpr uint16_t FV_RELEASED = 1;

struct sFATVARS {
  std::vector<uint8_t> refBitmap;   // one bit per cluster number, 8192 bytes
  uint8_t* eaBitmap = nullptr;      // not owned: the check's handle bitmap
  std::vector<uint16_t> fat;        // entries 0 .. lastClust (and a little slack)
  uint8_t boot[512] = {};
  uint8_t clustMask = 0;
  uint8_t clustShift = 0;
  uint8_t fatBits = 0;
  uint8_t lfnSeen = 0;
  uint32_t firstRootSect = 0;
  uint32_t firstDataSect = 0;
  uint32_t lastClust = 0;
  uint32_t bytesPerClust = 0;

  // Fields of the boot sector copy.
  uint32_t BytesPerSect() const;
  uint32_t SectsPerClust() const { return boot[13]; }
  uint32_t Reserved() const;
  uint32_t NumFats() const { return boot[16]; }
  uint32_t RootEntries() const;
  uint32_t SectsPerFat() const;
  // The 32-bit total (the 16-bit one put there when it was 0).
  uint32_t TotalSects() const;
  // The first sector of a cluster (no check of the number).
  uint32_t ClustSect(uint32_t c) const { return firstDataSect + ((c - 2) << clustShift); }
  bool HasFat() const { return !fat.empty(); }
  // The entry of a cluster; a number past the table reads as end of chain.
  uint16_t Entry(uint32_t c) const { return c < fat.size() ? fat[c] : FV_EOC; }
};

// Reads the boot sector into the cleared record and derives the geometry:
// 0, 2007 (64 KB clusters), 2012 (bigger than its partition), 2013 (geometry
// does not hold together, or not FAT12/16), or a read failure.
int ksInitFatParms(partition_info_tag* pi, sFATVARS* fv);
// ksInitFatParms, then the first FAT copy as 16-bit entries.
int InitFatVarsAndFat(partition_info_tag* pi, sFATVARS* fv);
// Widens `count` + 1 packed 12-bit entries into `dst`, reading no more than
// `srcBytes` bytes of `src` (entries past them are not written).
void ksConvert12to16Bit(uint16_t* dst, const uint8_t* src, uint32_t srcBytes, uint32_t count);
// Frees the bitmap and the FAT.
void ksReleaseFatVars(sFATVARS* fv);
// Empties clusters first..last of the volume (their data moves below), then
// reads the record and its FAT again.  Cancelable; status of the move.
int FatVacate(partition_info_tag* pi, sFATVARS* fv, uint32_t first, uint32_t last);
