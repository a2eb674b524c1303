// Helpers of the NTFS check tests: volumes from the generator filled through
// ntfs-3g, the check run with an error list as enCheck sets it up, and the
// findings it logged.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/kernel/kserror.h"
#include "engine/fs/ntfs/ntfscheck.h"
#include "tests/engine/fs/ntfs/ntfs_fixture.h"

namespace ntfstest {

struct Finding {
  int code;
  uint32_t severity;
  bool operator==(const Finding& o) const { return code == o.code && severity == o.severity; }
};

// The findings the error manager holds, in the order logged.
inline std::vector<Finding> Findings() {
  std::vector<Finding> out;
  if (!G_pErrorList) return out;
  for (uint32_t i = 0; i < G_pErrorList->GetErrorCount(); ++i) {
    KSERROR* e = nullptr;
    if (G_pErrorList->FindError(e, i) == 0 && e) out.push_back({e->code, e->severity});
  }
  return out;
}

inline std::string Show(const std::vector<Finding>& f) {
  std::string s;
  for (const Finding& x : f) s += std::to_string(x.code) + "/" + std::to_string(x.severity) + " ";
  return s;
}

// The check as enCheck runs it: 100 errors, 30 unfixed of severity 96.
inline int CheckNow(partition_info_tag* pi, ntfs_chkdsk_tag* stats, int lockFlag = 0) {
  if (G_pErrorList) G_pErrorList->SetupErrorList(100, 30, 96);
  return ntfsCheck(pi, stats, lockFlag);
}

// Paths (slashes) and contents written into a volume.
struct Content {
  std::vector<std::pair<std::string, std::string>> files;
};

// Fills a generated volume through ntfs-3g's FUSE driver: wide and deep
// directories, files of every size class and a file fragmented enough to
// need an attribute list.  Empty when FUSE cannot mount here.
Content FillVolume(const std::string& vol, const std::string& scratch, int wide, bool fragmented);

// Bytes of a file at an offset, read and written in place (damage by hand).
std::vector<uint8_t> ReadAt(const std::string& path, uint64_t off, size_t n);
void WriteAt(const std::string& path, uint64_t off, const std::vector<uint8_t>& b);
// Sets (on) or clears bit `bit` of the volume file's $Bitmap, found through
// ntfsinfo.
void SetClusterBit(const std::string& vol, uint32_t clusterSize, uint64_t bit, bool on);

// The partition holding `vol` (the same bytes, opened): the check finds
// nothing, writes nothing to `image`, and its statistics and the driver
// record's estimate are what ntfsinfo, fsstat and ntfscluster give; `files`
// (when not 0) is the count of user files written.
void ExpectCleanAndCounted(partition_info_tag* pi, const std::string& image, const std::string& vol, uint32_t cs,
                           size_t files);

// ntfscat of every file, for comparing after a repair.
std::vector<std::string> CatAll(const std::string& image, const Content& c);

}  // namespace ntfstest
