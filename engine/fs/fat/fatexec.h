// The cluster-move executor: carries out a move map on a mounted FAT volume
// (entry c of the map = the cluster c's data goes to, 0 = stays).  It is the
// one code that moves FAT data; FAT_VOLUME::ExecuteMap runs it.
//
// Each pass copies clusters to free destinations (and evacuates occupants of
// wanted destinations to temporary clusters), writes a FAT that gives the
// copies their entries, then one whose links point at the copies while the
// old clusters still hold their data and links,
// then rewrites the directory entries and the FAT32 root cluster, and only
// then frees the old clusters and writes the FAT again.  An interruption at
// any point leaves every file readable through the FAT on disk: the FAT is
// always written, whatever the volume's fatWritesHeld says.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/core/kernel/ksmem.h"
#include "engine/core/move/mover.h"
#include "engine/core/move/statemap.h"

class FAT_VOLUME;
class PROGRESS;

// The executor sizes its job buffers by the memory available, within this.
constexpr uint32_t FAT_EXEC_MAX_BUFFER_BYTES = 16u << 20;

class EXECUTOR_FAT : public KSOBJECT {
 public:
  EXECUTOR_FAT() = default;
  ~EXECUTOR_FAT();
  EXECUTOR_FAT(const EXECUTOR_FAT&) = delete;
  EXECUTOR_FAT& operator=(const EXECUTOR_FAT&) = delete;

  // Mover, state map (clustCount + 2 bits), progress and job buffers; 3 when
  // any of them cannot be had, 2019 without a mounted FAT.
  int Init(FAT_VOLUME* vol);
  void UnInit();
  int MemInit();
  // Runs the map to completion; every entry is 0 afterwards.  On a failure
  // the FAT in memory is read back from the disk.  0, 2020 (a
  // destination holds data that does not move), 2008 (a pass could make no
  // progress: no free cluster for a detour), 2002, 3, 7 or an I/O status.
  int Execute(uint32_t* map);

  bool QueueDirect();
  // False with *stuck set when a detour needed a free cluster and found none.
  bool QueueIndirect();
  uint32_t SelectTempClust(uint32_t start);
  void ReflectClusterMove(uint32_t from, uint32_t to);
  int UpdateDirInfo();
  int CheckMapIntegrity(const uint32_t* map);
  uint32_t CountMapEntries() const;
  uint32_t CountUsedJobs() const;
  uint32_t CalcProgress(uint32_t total, uint32_t extra) const;

  // How many FAT writes Execute made (for tests of the write order).
  uint32_t fatWrites = 0;

 private:
  int Run(uint32_t* map);
  int WriteFatCounted();
  int RunActive(uint32_t share);
  // Patches the live entries of one directory sector whose start cluster
  // moved in this pass; true when anything changed.
  bool PatchSector(uint8_t* sect);

  FAT_VOLUME* volume = nullptr;
  uint32_t* moveMap = nullptr;  // borrowed
  STATE_MAP moved;              // clusters moved in the current pass
  STATE_MAP wanted;             // destinations of the map: never a detour
  MOVER mover;
  PROGRESS* progress = nullptr;
  std::vector<uint8_t*> buffers;  // the 64 KB blocks behind the jobs
  bool dirsChanged = false;
  bool stuck = false;
  uint32_t total = 0;
};
