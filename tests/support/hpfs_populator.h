// Writes whole HPFS volumes for the tests, from the on-disk layout alone and
// with no engine code: files of any number of runs (allocation trees one and
// two levels deep), every form of extended attributes, directory B-trees of
// many levels and directory blocks outside the directory band.  Its layout is
// its own (structures packed from sector 20 up), so the engine's check and
// the decoder meet volumes that the engine's format did not write.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace hpfstest {

// Where a file's EA list lives.
enum class EaForm { kNone, kInFnode, kRun, kAlsec };

struct PopEa {
  std::string name;
  std::string value;
  // 0: the value in the list; 1: in a run of its own; 3: in runs mapped by
  // an ALSEC.
  int outside = 0;
};

struct PopFile {
  std::string path;       // "\DIR\NAME"; parent directories are made as needed
  bool dir = false;
  std::string data;
  uint32_t runs = 1;      // data runs (at most one a sector)
  EaForm eaForm = EaForm::kNone;
  std::vector<PopEa> eas;
  // Runs of the EA list in the kAlsec form (at most one a sector); more
  // than 40 take a node ALSEC above the leaf ones.
  uint32_t eaRuns = 2;
};

struct PopOptions {
  uint32_t partSects = 0;       // partition size; the volume is that, rounded down to 4
  uint32_t maxPerDirblk = 24;   // entries a dirblk holds before the tree grows a level
  bool dirblksOutsideBand = false;
  std::vector<uint32_t> bad;    // sectors listed as bad
  std::string label = "POPULATED";
  uint32_t serial = 0x12345678;
  uint32_t hiddenSects = 63;
  // Where the system structures (from the bitmap list on) and the files
  // start being packed; 0: right after what came before (sector 20 first).
  uint32_t systemFrom = 0;
  uint32_t filesFrom = 0;
};

// Where the populator put things, for the corruption tables.
struct PopLayout {
  uint32_t sectsOnVol = 0;
  uint32_t bitmapList = 0, badList = 0, hotfixList = 0, dirbandStart = 0, dirbandSects = 0, dirbandBitmap = 0;
  uint32_t uidTable = 0, cpInfo = 0, cpData = 0, rootFnode = 0, rootDirblk = 0;
  std::vector<uint32_t> bitmapBlocks, spareDirblks;
  std::map<std::string, uint32_t> fnodes;                  // by path ("\" the root)
  std::map<std::string, std::vector<uint32_t>> alsecs;     // a file's data ALSECs, top first
  std::map<std::string, std::vector<uint32_t>> dirblks;    // a directory's dirblks, top first
  std::map<std::string, uint32_t> firstRun;                // a file's first data sector
  std::map<std::string, uint32_t> eaSect;                  // lsnEa of a file with EAs outside
};

// Writes the volume at byte `offset` of `image` (which must be large enough).
PopLayout PopulateHpfs(const std::string& image, uint64_t offset, const PopOptions& opt,
                       const std::vector<PopFile>& files);

}  // namespace hpfstest
