// Helpers of the cluster-move and geometry-change tests: the volume checked
// by the real tools (fsck.fat, mcopy -s, blkid, sfdisk) and crash runs with
// the machine's write budget.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <map>
#include "tests/support/retext.h"
#include <string>

#include <gtest/gtest.h>

#include "engine/core/kernel/ksengine.h"
#include "engine/fs/fat/fatvol.h"
#include "platform/machine/machine.h"
#include "tests/engine/fs/fat/fat_fixture.h"
#include "tests/engine/fs/fat/fatvol_testutil.h"

namespace fatgeotest {

inline std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Every regular file under `dir`, by lower-case relative path.
inline void ReadTree(const std::string& dir, const std::string& rel, std::map<std::string, std::string>* out) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) continue;
    const std::string r = rel.empty() ? name : rel + "/" + name;
    if (S_ISDIR(st.st_mode)) ReadTree(path, r, out);
    else (*out)[Lower(r)] = vt::test::ReadFile(path);
  }
  closedir(d);
}

// Every file extracted with mcopy -s equals what was written.
inline void ExpectExtracted(const std::string& image, const std::string& scratch, const fatvoltest::Files& files) {
  setenv("MTOOLS_SKIP_CHECK", "1", 1);
  const std::string out = scratch + "/extract";
  vt::test::Sh("rm -rf '" + out + "' && mkdir -p '" + out + "'");
  const auto r = vt::test::Run({"mcopy", "-s", "-n", "-i", image, "::/*", out + "/"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::map<std::string, std::string> got;
  ReadTree(out, "", &got);
  for (const auto& [path, data] : files) {
    const std::string key = Lower(path.substr(2));
    const auto it = got.find(key);
    if (it == got.end()) {
      ADD_FAILURE() << path << " not extracted";
      continue;
    }
    EXPECT_TRUE(it->second == data) << path << ": " << it->second.size() << " bytes, expected " << data.size();
  }
}

// blkid's view of a volume file.
struct Blkid {
  std::string label, uuid, version;
};
inline Blkid ProbeBlkid(const std::string& image) {
  const auto r = vt::test::Run({"blkid", "-p", "-o", "export", image});
  Blkid b;
  vt::test::ReGroups m;
  if ((m = vt::test::ReSearch(r.out, R"((^|\n)LABEL=([^\n]*))"))) b.label = m[2];
  if ((m = vt::test::ReSearch(r.out, R"((^|\n)UUID=([^\n]*))"))) b.uuid = m[2];
  if ((m = vt::test::ReSearch(r.out, R"((^|\n)VERSION=([^\n]*))"))) b.version = m[2];
  return b;
}

// The first partition's type and size as sfdisk dumps them.
struct SfdiskPart {
  uint64_t start = 0, size = 0;
  std::string type;
};
inline SfdiskPart ProbeSfdisk(const std::string& image) {
  const auto r = vt::test::Run({"sfdisk", "-d", image});
  SfdiskPart p;
  vt::test::ReGroups m;
  if ((m = vt::test::ReSearch(r.out, R"(start=\s*(\d+), size=\s*(\d+), type=([0-9a-fA-F]+))"))) {
    p.start = std::stoull(m[1]);
    p.size = std::stoull(m[2]);
    p.type = Lower(m[3]);
  }
  return p;
}

// The partition type byte of the first MBR entry.
inline uint8_t MbrType(const std::string& image) { return vt::test::ReadSectors(image, 0, 1)[0x1C2]; }

// Sets the machine's write budget for the next Open (0: none).
inline void FailWritesAfter(uint64_t n) {
  if (n == 0) unsetenv("VT_FAIL_WRITES_AFTER");
  else setenv("VT_FAIL_WRITES_AFTER", std::to_string(n).c_str(), 1);
}

// Runs of one change on fresh machines over a volume file, the machine's
// writes cut off after a budget of sector writes.  The first run (budget 0)
// is whole and counts the writes the others are cut within.
class CutRuns {
 public:
  struct Result {
    int rc = 0;
    uint64_t written = 0;  // sector writes of the change (whole run only)
    bool marked = false;   // partition left as type 0x3C (after the next start)
    bool mended = false;   // typed 0x3C by the cut, given back by the next start
    std::string volume;    // the volume as left, when not marked
  };
  CutRuns(std::string vol, uint64_t sectors, uint8_t type, std::function<int(FAT_VOLUME&)> change)
      : vol_(std::move(vol)), sectors_(sectors), type_(type), change_(std::move(change)) {}
  // The whole run, then `cuts` runs cut at even steps of its writes; each
  // cut run must fail, and `check` sees those that left the partition
  // unmarked after the next start (unmarked by the cut, or mended by the
  // start).  How many did.
  int CutAtSteps(uint64_t cuts, uint64_t minWrites, const std::function<void(const Result&)>& check) {
    const Result whole = Run(0);
    EXPECT_EQ(whole.rc, 0);
    EXPECT_GT(whole.written, minWrites);
    int unmarked = 0;
    for (uint64_t k = 1; k <= cuts; ++k) {
      const uint64_t n = whole.written * k / (cuts + 1);
      SCOPED_TRACE("after " + std::to_string(n) + " of " + std::to_string(whole.written) + " sector writes");
      const Result r = Run(n);
      EXPECT_NE(r.rc, 0);
      if (r.marked) continue;
      ++unmarked;
      check(r);
    }
    return unmarked;
  }
  Result Run(uint64_t budget) {
    Result r;
    fattest::FatMachine m(sectors_, type_);
    m.PutVolume(vol_);
    FailWritesAfter(budget ? base_ + budget : 0);
    m.Open();
    FailWritesAfter(0);
    const uint64_t at = vtm::SectorWritesThisProcess();
    {
      FAT_VOLUME v(m.Part());
      EXPECT_EQ(v.Init(), 0);
      r.rc = change_(v);
    }
    if (budget == 0) {
      r.written = vtm::SectorWritesThisProcess() - at;
      base_ = at;
    }
    m.Close();
    r.marked = MbrType(m.Image()) == 0x3C;
    if (r.marked && budget != 0) {
      // The next start mends a cut in the moves; the volume it gives back is
      // judged as an unmarked one.
      m.Open();
      EXPECT_EQ(enInitializeEngine(), 0);
      m.Close();
      r.marked = MbrType(m.Image()) == 0x3C;
      r.mended = !r.marked;
    }
    // The machine's folder goes with it: the volume is kept here.
    if (!r.marked) {
      r.volume = tmp_ / ("cut" + std::to_string(++runs_) + ".img");
      vt::test::Sh("cp --sparse=always '" + m.Extract(sectors_, "cut.img") + "' '" + r.volume + "'");
    }
    return r;
  }

 private:
  std::string vol_;
  uint64_t sectors_;
  uint8_t type_;
  std::function<int(FAT_VOLUME&)> change_;
  uint64_t base_ = 0;
  vt::test::TempDir tmp_;
  int runs_ = 0;
};

}  // namespace fatgeotest
