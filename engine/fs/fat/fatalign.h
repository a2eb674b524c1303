// Helpers of the cluster alignment and migration (FAT_VOLUME members of
// fatalign.cpp) and of the geometry change (fatgeochg.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/fs/fat/fatgeom.h"

constexpr uint32_t KSTXT_FAT_ADJUSTING_EAS = 628;     // "Adjusting Extended Attributes"
constexpr uint32_t KSTXT_FAT_ALIGNING = 629;          // "Aligning data"
constexpr uint32_t KSTXT_FAT_CHANGING_STRUCTS = 631;  // "Changing structures"
constexpr uint32_t KSTXT_FAT_CLEARING_TRUNCATED = 639; // "Clearing truncated partition"

// The FAT12/16 boot sector a volume keeps in its root while it is FAT32:
// created under the name, opened by the path.
constexpr const char* FAT_BOOTSECT_F16_NAME = "BOOTSECT.F16";
constexpr const char* FAT_BOOTSECT_F16_PATH = "\\BOOTSECT.F16";

// The root marker a FAT12/16 volume keeps while it becomes FAT32.
constexpr const char FAT_DYN_ROOT_NAME[12] = "DYN_ROOT\0\0\0";

// Every chain of the FAT (from each cluster holding data that nothing links
// to), its clusters in order.  A cluster two chains share, or a broken
// chain, gives 2002.  `fn`'s non-zero result ends the walk with it.
int FatForEachChain(FAT_VARS* v, const std::function<int(const std::vector<uint32_t>&)>& fn);

// The groups of a cluster-size growth: ratio R (1 when not growing), groups
// first .. limit - 1 usable.
struct FatGroups {
  uint32_t ratio = 1;
  uint32_t offset = 0;
  uint32_t first = 0;
  uint32_t limit = 0;
};
FatGroups FatGroupsOf(const FAT_VARS* v, uint32_t newSpc, uint32_t offset, uint32_t firstData, uint32_t endClust);

// The start cluster of a DYN_ROOT marker at the head of a root sector, else 0.
uint32_t FatDynRootOf(const FAT_VARS* v, const uint8_t* rootSect);
void FatPutDynRoot(uint8_t* entry, uint32_t clust);

// Writes the boot code of a FAT32 volume (sectors 0 - 2: boot sector, FSInfo,
// second loader sector) or of a FAT16 one (sector 0); the parameter block is
// filled in afterwards by the boot-sector update.  The sector a FAT32 to
// FAT16 change writes may come from a saved copy (`fat16Image`, one sector;
// null: the built-in one).
int FatWriteBootTemplate(uint32_t handle, uint32_t bytesPerSect, bool fat32, const uint8_t* fat16Image = nullptr);

// The FAT16 boot sector a FAT32 to FAT16 change writes: null for the
// built-in one, else one sector (the saved "BOOTSECT.F16").
extern const uint8_t* cFat16BootCodeToUse;
