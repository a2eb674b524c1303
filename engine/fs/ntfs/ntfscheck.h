// The NTFS check: the whole-volume walk (ntfscheck.cpp), the per-record run
// and index checks and the cross-link search it is built from
// (ntfschkrun.cpp), and the quick free-space and file estimate.
//
// The check changes nothing itself.  Its repairable findings are error
// objects (ntfserror.h) that the UI bridge may repair while they are logged.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "engine/core/disks/ksdisk.h"

class NTFS_VOLUME;
class NTFS_FRS;
class NTFS_ATTRIBUTE;
class NTFS_RUNLIST;
class STATE_MAP;
class NTFS_CROSSLINK_ERROR;

// Statistics of a check that succeeded; the caller owns the record.
struct ntfs_chkdsk_tag {
  uint64_t ullFileBytes = 0;
  uint64_t ullSlackBytes = 0;
  uint64_t ullDirBytes = 0;
  uint64_t ullSystemBytes = 0;
  uint64_t ullUsedBytes = 0;
  uint64_t ullFreeBytes = 0;
  uint64_t ullBadBytes = 0;
  uint64_t ullTotalBytes = 0;
  uint32_t ulFileClusters = 0;
  uint32_t ulDirClusters = 0;
  uint32_t ulSystemClusters = 0;
  uint32_t ulUsedClusters = 0;
  uint32_t ulFreeClusters = 0;
  uint32_t ulBadClusters = 0;
  uint32_t ulTotalClusters = 0;
  uint32_t ulFileCount = 0;
  uint32_t ulSystemFileCount = 0;
  uint32_t ulDirCount = 0;
};

// lockFlag 1: the caller could not lock the partition, so nothing found may be
// repaired.  0, 3, the first non-zero LogError result, or a cancel.
int ntfsCheck(partition_info_tag* pi, ntfs_chkdsk_tag* stats, int lockFlag);

// What a run check learned beyond its code: whether a cluster it found
// unclaimed had been set in the volume bitmap as read (another record holds
// it: a cross-link), and whether the walk covered every run.
struct NTCHK_RUNSTATE {
  const STATE_MAP* asRead = nullptr;  // the volume bitmap as read, or null
  bool clearSetInBitmap = false;
  bool complete = true;
  // When given: the clusters the walk took out of the claim map, so that a
  // second walk after a repair can start from the same claims.
  std::vector<std::pair<uint32_t, uint32_t>>* cleared = nullptr;
};

int ntchkCheckRuns(NTFS_FRS* frs, STATE_MAP* claim, uint32_t version, uint32_t* clusters, uint32_t* slack,
                   uint32_t* attrType, NTCHK_RUNSTATE* state = nullptr);
int ntchkCheckRunMap(NTFS_ATTRIBUTE* attr, STATE_MAP* claim, uint32_t version, uint32_t* clusters, uint64_t* nextVcn,
                     NTCHK_RUNSTATE* state = nullptr);
// `reported`: records whose own findings are logged already; their entries
// are checked, their contents not again.
int ntchkCheckIndex(NTFS_FRS* dir, STATE_MAP* dirMap, uint32_t* recordOut, const STATE_MAP* reported = nullptr);

// Every non-resident attribute of the base record `frs`, named ones and those
// whose first extent lies in an extension record included: calls `visit` with
// each open attribute (its run list complete).  The first non-zero result of
// an open, a close or the visit ends the walk.
int ntfsForEachNonresident(NTFS_FRS* frs, const std::function<int(NTFS_ATTRIBUTE*)>& visit);

// The real clusters of every non-resident attribute of the base record as
// (first, count) pairs.
int ntfsGatherRuns(NTFS_FRS* frs, std::vector<std::pair<uint32_t, uint32_t>>* runs);

int ntfsFindCrossLinks(NTFS_CROSSLINK_ERROR* err, uint32_t frs, NTFS_VOLUME* vol);

// The entry named `name` among a resident index root's own entries, walked
// from `first` while within `limit` bytes of it: 0 (entry or null), or 1526.
int SearchRootIndex(uint32_t limit, uint8_t* first, uint32_t bufferSize, uint8_t* start, uint32_t nameLen,
                    const uint16_t* name, uint8_t** entry);

// Free sectors from the volume bitmap; the file count (records in use) into
// the partition record.
int ntfsEstimateFilesAndFreeSects(partition_info_tag* pi, uint32_t* freeSects);

// Printable ASCII of a UTF-16 name (at most 255 characters) in the next of
// four rotating buffers.
const char* fmt_cstr(uint32_t len, const uint16_t* chars);
char* fmt_get_buf();
