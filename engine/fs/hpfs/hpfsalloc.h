// The HPFS sector allocator over the bitmap in memory (HpfsVars), searching
// upward from a bottom cursor or downward from a top cursor, and the small
// write-back cache of 512-byte sectors that format (and later the FAT to
// HPFS conversion) writes structures through.
#pragma once

#include <cstdint>

#include "engine/fs/hpfs/hpfscache.h"  // the small cache the writers share

// Request flags of HpfsAssignSect.
constexpr uint32_t HPFS_ASSIGN_DOWN = 0x02;
constexpr uint32_t HPFS_ASSIGN_CONTIG = 0x04;
constexpr uint32_t HPFS_ASSIGN_ALIGN4 = 0x08;
constexpr uint32_t HPFS_ASSIGN_MARK = 0x10;
// Upward / downward, contiguous, aligned, marked.
constexpr uint32_t HPFS_ASSIGN_UP_RUN = 29;
constexpr uint32_t HPFS_ASSIGN_DOWN_RUN = 30;

// Resets the cursors for a volume of `total` sectors and marks the bits from
// `total` to the end of the last bitmap block used.
void HpfsAssignInit(uint32_t total);
// Bottom and fnode cursors 20, top cursor and boundary total - 1.
void HpfsAssignReset(uint32_t total);
void HpfsAssignTopBoundary(uint32_t boundary);
uint32_t HpfsAssignQueryTop();
// Moves the cursor of the flagged direction (0x02 down, else up) to `sector`.
void HpfsAssignSuggest(uint32_t sector, uint32_t flags);
// The first sector of `count` sectors found by `flags`; 2008 when none.
int HpfsAssignSect(uint32_t* first, uint32_t count, uint32_t flags);
int HpfsAssignSectBottom(uint32_t* first, uint32_t* last, uint32_t count, uint32_t flags);
int HpfsAssignSectTop(uint32_t* first, uint32_t* last, uint32_t count, uint32_t flags);
