// The directory walk of a FAT volume and the directory table it builds: for
// every cluster that holds directory entries (0 for the fixed root), the start
// clusters and sizes of the entries it lists.  Cluster moves (vacating, the
// geometry change) use the table to find the entries that refer to a cluster.
//
// The walk trusts nothing: a directory met twice (a loop), a tree deeper than
// FAT_MAX_DIR_DEPTH or a chain longer than the volume ends it with 2002, and a
// link outside the cluster range ends that directory.
#pragma once

#include <cstdint>
#include <functional>

#include "engine/core/kernel/ksmem.h"
#include "engine/fs/fat/fatvol.h"

struct FAT_DIR_TABLE_ENTRY {
  uint32_t dirClust = 0;      // the key; 0 stands for the fixed root
  uint32_t fileCount = 0;
  uint32_t* startClusts = nullptr;  // owned
  uint32_t* sizes = nullptr;        // owned, same order
  uint32_t* moveData = nullptr;     // owned; for the cluster-move executor
  uint32_t moveValue = 0;
};

class FAT_DIR_TABLE : public KSOBJECT {
 public:
  FAT_DIR_TABLE() = default;
  ~FAT_DIR_TABLE();
  FAT_DIR_TABLE(const FAT_DIR_TABLE&) = delete;
  FAT_DIR_TABLE& operator=(const FAT_DIR_TABLE&) = delete;

  // Capacity grows by this many entries at a time.
  static constexpr uint32_t kGrowBy = 2048;

  int Init(FAT_VOLUME* vol);
  // Frees every entry's arrays and the array; 0.
  int UnInit();
  // Adds an entry for the cluster unless one exists; 0 or 3.
  int AddDirClust(uint32_t dirClust);
  // Adds the file entries of `bytes` bytes of directory entries (up to the
  // first entry whose first byte is 0) to the cluster's entry; 0 or 3.
  int AddDirContents(uint32_t dirClust, const uint8_t* entries, uint32_t bytes);
  // The entry of a directory cluster, null when none.
  FAT_DIR_TABLE_ENTRY* Find(uint32_t dirClust);

  FAT_DIR_TABLE_ENTRY* entries = nullptr;
  uint32_t capacity = 0;
  uint32_t count = 0;
  FAT_VOLUME* volume = nullptr;
};

// Directory entries (32 bytes) as the walks see them.  A live entry: first
// byte neither 0 nor 0xE5, not a long-name entry.
bool FatIsLiveEntry(const uint8_t* e);
// A live directory entry that is not "." or "..".
bool FatIsSubdirEntry(const uint8_t* e);
// A live entry that is neither a directory nor a label.
bool FatIsFileEntry(const uint8_t* e);
// A live label entry (label attribute without the directory one).
bool FatIsLabelEntry(const uint8_t* e);
// Start cluster: both words on FAT32 (the kind decides, not a cluster count:
// a FAT32 volume may have fewer than 65538 clusters), else the low word; 0
// for a label.  Setting writes the high word only on FAT32.
uint32_t FatEntryStartClust(const FAT_VARS* v, const uint8_t* e);
void FatSetEntryStartClust(const FAT_VARS* v, uint8_t* e, uint32_t clust);

// The depth-first walk over every directory of a mounted volume (the root
// first).  `onSector` gets each directory sector read (its cluster, 0 for the
// fixed root); `onEntry` each live entry that is not "." or ".." nor a
// long-name entry, before a directory entry's own directory is walked.  A
// non-zero result of either ends the walk with it, except FAT_WALK_SKIP from
// `onEntry`: that entry's directory is not walked.  Each subdirectory's
// clusters are reported through `onDirClust` (the FAT32 root's too).
struct FatDirWalkHooks {
  std::function<int(uint32_t clust, const uint8_t* sect, uint32_t bytes)> onSector;
  std::function<int(const uint8_t* entry)> onEntry;
  std::function<int(uint32_t clust)> onDirClust;
};
constexpr int FAT_WALK_SKIP = -2;
int FatWalkDirs(FAT_VOLUME* vol, const FatDirWalkHooks& hooks);

// Every sector of a directory (cluster 0: the fixed root): `fn` gets its
// volume-relative sector number and the bytes read; a non-zero result ends
// the scan with it.  The chain is bounded by the cluster count (2002).
// FAT32: cluster 0 is the root chain.  `fn` gets the cluster (0 for the fixed
// root) and the sector; FAT_SCAN_STOP from it ends the scan with 0.
constexpr int FAT_SCAN_STOP = -1;
int FatForEachDirSect(FAT_VOLUME* vol, uint32_t dirClust,
                      const std::function<int(uint32_t clust, uint32_t sect, uint8_t* buf)>& fn);

// The entry of a path (components separated by '\', a drive prefix and a
// leading '\' passed over) into `entry` (32 bytes): 0 or 504.  Long-name and
// label entries are never found.
int FatFindPath(FAT_VOLUME* vol, const char* path, uint8_t* entry);
