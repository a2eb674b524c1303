// The FAT integrity check as the engine's file-system check calls it: the
// members that do the work (CheckIntegrity and its passes) are FAT_VOLUME's,
// declared in fatvol.h and defined in fatcheck.cpp.
//
// The check repairs nothing.  Each problem becomes an error object of the
// engine's error manager and a debug line; the manager's limits decide
// whether the check stops.  Every pass marks the clusters it finds referenced
// in one reference map (a unit a cluster number), so a cluster reached twice
// -- two chains joining, a directory met again through a loop -- is found
// once and never followed twice.
#pragma once

#include "engine/core/disks/ksdisk.h"

// Mounts a FAT_VOLUME on the partition, runs CheckIntegrity, unmounts.  The
// check's status, or the mount's (59 when a volume is already mounted there,
// 3 without memory).
int FatCheckFs(partition_info_tag* pi);
