// HPFS format, the free-space figures of an HPFS volume and the entry of
// bad sectors found by a surface test into the bad-sector list.
#pragma once

#include <cstdint>

#include "engine/core/disks/ksdisk.h"
#include "engine/core/move/statemap.h"

// A new, empty HPFS volume on the locked partition (53 when it is not);
// label in the engine's code page (null: none); a non-zero test flag tests
// every sector first.  1048 below 400 sectors or when a structure finds no
// room, 1049 for a bad sector among sectors 0-19.
int FormatHpfsPartition(partition_info_tag* pi, const char* label, uint32_t test);
int LayoutDataBands();
int ReserveUpdateBadSectors(uint32_t handle, const BAD_SECT_LIST* list);
// Free sectors (less the directory reserve) and, when *files is below 2,
// an estimate of the files and directories.
int HpfsQueryFreeSects(partition_info_tag* pi, uint32_t* freeSects, uint32_t* files);
uint32_t GuesstimateHpfsDirEntries();
// The directory band's size on a new volume of `v` sectors.
constexpr uint32_t DirbandSects(uint32_t v) { return v <= 0x4FFF ? 200 : v < 1638401 ? (v >> 11) * 20 : 16000; }
// The sectors a check and the free-space figures keep back for directories.
constexpr uint32_t HpfsDirReserve(uint32_t sectsOnVol) { return sectsOnVol / 50 < 4096 ? sectsOnVol / 50 : 4096; }
