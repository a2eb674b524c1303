// NTFS moves and resizes: what the driver record hands the engine (the
// volume class of the move driver, the resize and its limits) and the small
// helpers the move and resize files share.
#pragma once

#include <cstdint>

#include "engine/fs/ntfs/ntfsstruct.h"

struct partition_info_tag;
class VOLUME_BASE;
class NTFS_VOLUME;
class NTFS_FRS;
class NTFS_ATTRIBUTE;

constexpr uint32_t NTFS_BADCLUS_FRS = 8;
// How $Bad's holes are written: with an offset to LCN -1, as NT 4.0 writes them.
constexpr uint32_t NTFS_BAD_HOLE = NTFS_LCN_NEGATIVE;

struct RUN_TAG;
// 0 when a real run of $Bad lies inside the volume, else 1523.
int ntfsCheckBadRun(const NTFS_VOLUME* vol, const RUN_TAG* r);
// Opens $Bad, the non-resident data stream of $BadClus.
int ntfsOpenBad(NTFS_VOLUME* vol, NTFS_FRS** frs, NTFS_ATTRIBUTE** attr);

// The move driver's volume for an NTFS partition (null when memory is short).
VOLUME_BASE* ntfsMakeVolume(partition_info_tag* pi);

// Resizes the NTFS volume and its partition to newSize sectors at its end;
// mode bit 0 tests the sectors a growing volume gains.  The partition is
// locked by the caller and carries the resize permission.
int ntfsResize(partition_info_tag* pi, uint32_t newSize, uint32_t mode);
// Moves every run out of the forbidden regions; progress over [start, end]
// percent of `progress` when given.
class PROGRESS;
int ntsizeVacate(NTFS_VOLUME* vol, PROGRESS* progress, uint32_t start, uint32_t end);
// Moves the attribute's runs that touch a forbidden region; *moved is set
// when one moved.
int ntsizeMoveRuns(NTFS_ATTRIBUTE* attr, int* moved);
