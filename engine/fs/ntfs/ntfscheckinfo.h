// The NTFS record's check-information slot: ntfsCheck with a statistics
// record (ntfs_chkdsk_tag, ntfscheck.h) that `record` receives when the check
// passed; `size` is the room at `record` (4 when the record does not fit).
// lockFlag 1: no lock held, nothing found may be repaired.
#pragma once

#include <cstddef>

#include "engine/core/disks/ksdisk.h"

int NtfsCheckInfo(partition_info_tag* pi, void* record, size_t size, int lockFlag);
