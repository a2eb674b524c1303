// HPFS resize in place: growing adds bitmap blocks for the new bands and
// resizes the hot-fix list under a recovery marker at the new last sector and
// the in-progress partition type; shrinking moves every system structure and
// then every file and directory (the structure mover) below the new end,
// proves the given-up range empty and only then writes the new size.
#pragma once

#include <cstdint>

#include "engine/core/disks/ksdisk.h"

// The expansion marker at the new last sector while a volume grows.
constexpr uint32_t HPFS_EXPAND_MARKER_SIG = 0x2A201A4C;

// Option bit 0: test the added sectors for bad ones when growing.  *changed
// is set to 1 once the volume is being changed.  A size that rounds down to
// the present sector count changes nothing and gives 0.
int ksResizeHpfs(partition_info_tag* pi, uint32_t newSize, uint32_t options, uint32_t* changed);
int ExpandHpfs(partition_info_tag* pi, uint32_t newSize, uint32_t options, uint32_t* changed);
// 714 below the partition's used sectors; 1033 (the old size kept) when
// something stays in the range given up; 2008 when no room is found.
int ShrinkHpfs(partition_info_tag* pi, uint32_t newSize, uint32_t* changed);
// The hot-fix list resized for the volume's present sector count.
int AdjustNumberOfHotfixSects(uint32_t handle);
