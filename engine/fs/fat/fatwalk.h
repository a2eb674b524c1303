// The FAT12/16 check and tree walk of the conversion to HPFS.  It works on
// the conversion's parameter record, counts its findings as numbered errors
// with debug lines (up to 30 before it gives up), fills FAT_STATS, and in its
// callback mode hands every directory entry, parents before their contents,
// to the conversion.
#pragma once

#include <cstdint>
#include <string>

#include "engine/core/disks/ksdisk.h"
#include "engine/fs/fat/fatparms.h"

struct FAT_STATS {
  uint32_t dirSects, dirClusts, fileBytes, fileSects, fileClusts;
  uint32_t clusters, badClusts, usedClusts;
  uint32_t dirs, hiddenDirs, dirsWithEas, files, filesWithEas;
  uint32_t longNames, lfnEntries, eaFileBytes, hiddenFiles;
  uint32_t bytesPerSect, bytesPerClust, sectsPerClust;
  uint32_t countdown5, countdown450;
};

// Flags of FatCheckDisk.
constexpr uint32_t FCD_LOG_DIRS = 0x1;
constexpr uint32_t FCD_FIRST_ERROR_ENDS = 0x2;
constexpr uint32_t FCD_LOG_ENTRIES = 0x4;
constexpr uint32_t FCD_CONVERTING = 0x10;
constexpr uint32_t FCD_KEEP_FAT = 0x100;
constexpr uint32_t FCD_CALLBACK = 0x200;
constexpr uint32_t FCD_WALK_ONLY = 0x400;
constexpr uint32_t FCD_HAVE_FAT = 0x800;
constexpr uint32_t FCD_CHECK_EAS = 0x4000;

// The deepest tree and the longest path (with the leading '\') the walk takes.
constexpr uint32_t FAT_WALK_MAX_LEVELS = 35;
constexpr uint32_t FAT_WALK_MAX_PATH = 599;
// Long names longer than this are not valid.
constexpr uint32_t FAT_LFN_MAX = 255;

// Where the walk is: the directory holding the entry (its start cluster, 0
// for the root) and that directory's parent.
struct FAT_WALK_DIR {
  uint32_t cluster;
  uint32_t parentCluster;
  uint32_t level;
};

// The walk's callback: (handle, record, entry's full path, 32-byte entry,
// where) -> status; non-zero ends the walk with it.
using FAT_WALK_CALLBACK = int (*)(uint32_t handle, sFATVARS* fv, const char* path, const uint8_t* entry,
                                  const FAT_WALK_DIR* dir);

int FatCheckDisk(partition_info_tag* pi, sFATVARS* fv, FAT_STATS* stats, uint32_t flags, FAT_WALK_CALLBACK callback);
// The debug line of a failed check.
void FatShowStats(int code, const FAT_STATS* stats);

// The published long-name checksum of an 11-byte short name.
uint8_t LfnChksum(const uint8_t* name11);

// Collects one long name from its entries, as the walk meets them.
class LFN_GATHER {
 public:
  // Feeds one entry: a long-name entry (attribute 0x0F) or the short entry
  // that follows.  After a short entry, Valid() says whether the name was
  // complete and belongs to it.
  void Feed(const uint8_t* entry);
  void Reset() { state_ = 0; }
  bool Valid() const { return state_ == 2; }
  const std::string& Name() const { return name_; }

 private:
  int state_ = 0;         // 0 none, 1 collecting, 2 complete
  uint8_t checksum_ = 0;
  uint32_t expected_ = 0;
  uint32_t length_ = 0;   // characters up to the terminator
  char buf_[20 * 13 + 1] = {};
  std::string name_;
};
