// FAT directory entries become HPFS entries during the conversion: an fnode
// for each, an empty DIRBLK tree for a directory, the allocation tree that
// maps a file's own FAT clusters as HPFS runs, the EAs, and the entry put
// into its directory's DIRBLK B-tree (splitting DIRBLKs as needed).  No file
// data moves.  All sectors go through the conversion's cache and come from
// its allocator.
#pragma once

#include <cstdint>

#include "engine/fs/fat/fatparms.h"
#include "engine/fs/fat/fatwalk.h"

// Starts a conversion's entries: the root fnode stands for the FAT root.
void HpfsEntryInit(uint32_t rootFnode);
// Forgets the directories of the conversion.
void HpfsEntryUnInit();

// The walk's callback: one FAT entry (with its full path) becomes an HPFS
// entry.  0, 503, 505, 502, 1038, 504, 2008, 3, or a cache status.
int HpfsCreateDirentryFromFat(uint32_t handle, sFATVARS* fv, const char* path, const uint8_t* entry,
                              const FAT_WALK_DIR* dir);

// Makes the directory of `path` ("\" the root; compared case-blind) the
// current one; null forgets it.  0, 503 for a missing component, 505, 1038.
int HpfsChDir(const char* path);
// Looks a name up in the current directory's B-tree.  `dirblk` (2048 bytes)
// ends holding the DIRBLK where the name is or would go, `*lsn` its sector,
// `*pos` the entry's offset.  0, 1038, 504 (a DIRBLK without an end entry).
int HpfsFindFile(const char* name, uint32_t nameLen, uint8_t* dirblk, uint32_t* lsn, uint32_t* pos, int* found);
// Puts `entry` into the DIRBLK at `pos`, splitting as needed.
int HpfsInsertDirentry(const uint8_t* entry, uint8_t* dirblk, uint32_t pos);
// Splits the full DIRBLK in the buffer; the buffer and position follow the
// insertion point.
int HpfsSplitDirblk(uint8_t* dirblk, uint32_t* pos);

// Runs of a chain: the number of runs (at most `maxRuns`) from `first`, the
// cluster after them and the last run's length.
uint32_t HpfsCountClustRun(const sFATVARS* fv, uint32_t first, uint32_t* next, uint32_t* lastLen, uint32_t maxRuns);
// Marks `count` entries from `first` as now belonging to HPFS (1).
void ReleaseFromFat(sFATVARS* fv, uint32_t first, uint32_t count);
