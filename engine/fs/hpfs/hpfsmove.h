// The HPFS structure mover: a walk over every directory, fnode, dirblk,
// allocation sector, file extent and extended-attribute run that moves
// whatever lies in a forbidden zone (or in a bitmap slot) to free space below
// the new end, rewrites the pointer to it and frees the old sectors, always
// in the order data, pointer, free.  Back pointers left stale by a move are
// corrected when the walk reaches the moved object's children.  Dirblks
// outside the directory band are gathered into it while it has room.
//
// Works on HpfsVars (its bitmaps in memory); the shrink sets the zones and
// the new end, then calls HpfsClearRegion.
#pragma once

#include <cstdint>

#include "engine/core/disks/ksdisk.h"

struct TWO_LSNS {
  uint32_t first;
  uint32_t last;
};
struct LSNRUN {
  uint32_t count;
  uint32_t lsn;
};

constexpr uint32_t HPFS_MAX_ZONES = 40;
constexpr uint32_t HPFS_LEXT_ENTRIES = 30;

// Bit 0: the walk moves structures.
extern uint8_t gMovingMode;
// Nothing at or above it may stay in use (0: the volume's end).
extern uint32_t gulNewSectsOnVol;
// The largest free extents, largest first; Lext[0].lsn 0xFFFFFFFF: invalid.
extern LSNRUN Lext[HPFS_LEXT_ENTRIES];

void ClearForbiddenZones();
// A new zone of `count` sectors, merged with one it adjoins; 1033 when the
// table has no room (the shrink cannot keep the zone out of use).
int AddToForbiddenZones(uint32_t first, uint32_t count);
// Whether [first, first + count) meets a zone or a bitmap slot.
bool InForbiddenZone(uint32_t first, uint32_t count);
// Marks the extent list valid and empty.
void HpfsResetExtents();

int NeedsMoving(uint32_t lsn, uint32_t count, int dirblkTest);
int GetLargestExtents(uint32_t handle, uint32_t* count);
int AllocSects(uint32_t handle, uint32_t count, LSNRUN* out);
int AllocDirblk(uint32_t handle, LSNRUN* out);
int CopyExtent(uint32_t handle, uint32_t dst, uint32_t src, uint32_t count);
// Splits leaf i of the allocation block at `ab` (k leaves after it): leaf i
// keeps `moved` sectors at `newLsn`, a new leaf i + 1 the rest where it was.
void InsertExtent(uint8_t* ab, uint32_t k, uint32_t i, uint32_t newLsn, uint32_t moved);
void ShowMoveError();

// Moving mode on, the walk over the volume, moving mode off.  HpfsVars are
// read again from the disk first: the caller has written what it changed.
int HpfsClearRegion(partition_info_tag* pi);
