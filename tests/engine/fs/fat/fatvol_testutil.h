// Helpers of the FAT volume tests: volumes made by mkfs.fat and filled with
// mtools (subdirectories, long names, empty, one-cluster and fragmented
// files), and the files read back with mtype for byte comparison.
#pragma once

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/fs/fat/fat_fixture.h"

namespace fatvoltest {

// mtools path ("::DIR/NAME") -> contents.
using Files = std::map<std::string, std::string>;

// Writes `files` into the volume (directories made as needed); the fifth
// file and on are written after a file in between was deleted, so that they
// come out fragmented.
inline void FillVolume(const std::string& vol, const std::string& scratch, const Files& files) {
  setenv("MTOOLS_SKIP_CHECK", "1", 1);
  std::map<std::string, bool> made;
  int i = 0;
  for (const auto& [path, data] : files) {
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 2) {
      // Every directory level of the path.
      for (size_t p = path.find('/', 3); p != std::string::npos && p <= slash; p = path.find('/', p + 1)) {
        const std::string dir = path.substr(0, p);
        if (!made[dir]) {
          const auto r = fattest::Mtools("mmd", vol, {dir});
          ASSERT_EQ(r.status, 0) << dir << r.err;
          made[dir] = true;
        }
      }
    }
    const std::string host = scratch + "/f" + std::to_string(i);
    vt::test::WriteFile(host, data);
    if (i == 4) {
      // A gap for the following files to be split around.
      vt::test::WriteFile(scratch + "/gap", fattest::Pattern(9000, 99));
      ASSERT_EQ(fattest::Mtools("mcopy", vol, {scratch + "/gap", "::GAP1.TMP"}).status, 0);
      ASSERT_EQ(fattest::Mtools("mcopy", vol, {host, "::GAP2.TMP"}).status, 0);
      ASSERT_EQ(fattest::Mtools("mcopy", vol, {scratch + "/gap", "::GAP3.TMP"}).status, 0);
      ASSERT_EQ(fattest::Mtools("mdel", vol, {"::GAP1.TMP"}).status, 0);
      ASSERT_EQ(fattest::Mtools("mdel", vol, {"::GAP3.TMP"}).status, 0);
    }
    const auto r = fattest::Mtools("mcopy", vol, {host, path});
    ASSERT_EQ(r.status, 0) << path << r.err;
    ++i;
  }
}

// A mixed set of files for a volume of `clusterBytes` clusters.
inline Files MixedFiles(uint32_t clusterBytes) {
  Files f;
  f["::EMPTY.TXT"] = "";
  f["::ONE.BIN"] = fattest::Pattern(clusterBytes, 1);
  f["::TINY.TXT"] = "x";
  f["::A Long File Name.data"] = fattest::Pattern(3 * clusterBytes + 17, 2);
  f["::SUB/INNER.BIN"] = fattest::Pattern(5000, 3);
  f["::SUB/DEEP/DEEPER/LEAF.TXT"] = fattest::Pattern(700, 4);
  f["::SUB/DEEP/BIG.BIN"] = fattest::Pattern(40 * clusterBytes + 5, 5);
  f["::FRAG.BIN"] = fattest::Pattern(25 * clusterBytes + 100, 6);
  f["::OTHER/X.BIN"] = fattest::Pattern(2 * clusterBytes, 7);
  return f;
}

// Every file read back with mtype from `image` (mtools "-i" syntax, so an
// "image@@offset" works) equals what was written.
inline void ExpectFiles(const std::string& image, const Files& files) {
  setenv("MTOOLS_SKIP_CHECK", "1", 1);
  for (const auto& [path, data] : files) {
    const auto r = fattest::Mtools("mtype", image, {path});
    EXPECT_EQ(r.status, 0) << path << r.err;
    EXPECT_TRUE(r.out == data) << path << ": " << r.out.size() << " bytes, expected " << data.size();
  }
}

}  // namespace fatvoltest
