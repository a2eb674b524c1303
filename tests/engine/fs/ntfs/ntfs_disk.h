// A disk whose one NTFS partition (type 7) lies at a chosen start and size,
// with room around it to move and grow: a generated NTFS 1.2 volume filled
// by ntfs-3g's ntfscp (a filler copied first and cut to nothing after, so
// that the files sit high in the volume; two files cut to nothing in between
// so that a later one is fragmented).  The tools judge it at any place.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "engine/core/disks/kslegal.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/fsdriver.h"
#include "engine/core/ops/enops.h"
#include "engine/fs/ntfs/ntfsvol.h"
#include "tests/engine/fs/ntfs/ntfs_fixture.h"
#include "tests/support/engine_machine.h"
#include "tests/support/fixture.h"
#include "tests/support/sfdisk_json.h"

namespace ntfstest {

constexpr uint32_t kCylSects = 255 * 63;
constexpr uint32_t Cyl(uint32_t n) { return n * kCylSects; }

class NtfsDisk : public ::testing::Test {
 protected:
  // A disk of `cyls` cylinders and the volume [start, start + size) of
  // cluster size `cs`; `filler` bytes are copied first and cut afterwards.
  void Make(uint32_t cyls, uint32_t start, uint32_t size, uint32_t cs, uint64_t filler) {
    m.Close();
    img = m.Img(0);
    vt::test::MakeSparseImage(img, uint64_t{cyls} * kCylSects * 512);
    m.disks = 1;
    vt::test::Sfdisk(img, "label: dos\nunit: sectors\n" + std::to_string(start) + "," + std::to_string(size) + ",7\n");
    const std::string vol = m.Path("vol.img");
    vt::test::NtfsImageLayout shape;
    shape.sectors = size;
    shape.clusterSize = cs;
    shape.hiddenSectors = start;
    MakeVolume(vol, shape);
    files.clear();
    if (filler) Copy(vol, "/filler.bin", Pattern(filler, 99));
    const size_t piece = 37 * cs + 123;
    for (char c = 'a'; c <= 'f'; ++c) Copy(vol, std::string("/") + c + ".bin", Pattern(piece, c));
    Copy(vol, "/readme.txt", "a small file\n");
    // The free space all but taken, two holes opened: the next file has no
    // place in one piece and goes into the holes and the few clusters left.
    const uint64_t left = FreeClusters(vol);
    ASSERT_GT(left, 20u);
    Copy(vol, "/tail.bin", Pattern((left - 10) * cs, 5));
    Cut(vol, "/b.bin");
    Cut(vol, "/d.bin");
    Copy(vol, "/frag.bin", Pattern(2 * piece + 5 * cs, 7));
    Cut(vol, "/tail.bin");
    if (filler) Cut(vol, "/filler.bin");
    const auto runs = NtfsInfoRuns(vol, Inode(vol, "frag.bin"), "$DATA");
    ASSERT_GE(runs.size(), 3u) << "frag.bin is not fragmented";
    const vt::test::RunResult r =
        vt::test::Run({"dd", "if=" + vol, "of=" + img, "bs=512", "seek=" + std::to_string(start), "conv=notrunc",
                       "status=none"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Opens the engine (more [Disk0] lines) and finds the partition.
  partition_info_tag* Open(uint32_t start, const std::string& diskKeys = "") {
    m.diskLines[0] = diskKeys;
    EXPECT_EQ(m.Open({"/IPE"}), 0) << m.Log();
    partition_info_tag* pi = vt::test::PartAt(0, start);
    EXPECT_NE(pi, nullptr) << m.Log();
    // The used and free figures, as the engine's front ends take them, and
    // the operations they allow.
    if (pi) {
      EXPECT_EQ(ksQueryPartFreeSects(pi), 0);
      EXPECT_EQ(ksLegalOps(pi), 0);
    }
    return pi;
  }
  // Opens the engine and locks the partition, as a resize wants it.
  partition_info_tag* OpenLocked(uint32_t start, const std::string& diskKeys = "") {
    partition_info_tag* pi = Open(start, diskKeys);
    if (!pi) return nullptr;
    EXPECT_EQ(ksLogOpen(pi, &handle), 0);
    EXPECT_EQ(ksLogLock(handle), 0);
    return pi;
  }

  // Enters a free sector of the locked partition as bad through the volume's
  // own slot (its cluster goes into $Bad and is taken in the bitmap); the
  // bad clusters $Bad then counts.
  static uint64_t MarkBad(partition_info_tag* pi, uint32_t sector) {
    NTFS_VOLUME vol(pi);
    EXPECT_EQ(vol.Init(), 0);
    if (!vol.volBitmap) return 0;
    EXPECT_TRUE(vol.volBitmap->IsClear(sector / vol.sectsPerClust));
    BAD_SECT_LIST list;
    EXPECT_EQ(list.AddSectToList(sector), 0);
    EXPECT_EQ(vol.AddBadSectors(&list), 0);
    EXPECT_EQ(vol.WriteVolumeBitmap(), 0);
    uint64_t n = 0;
    EXPECT_EQ(vol.CountBadClusters(&n), 0);
    EXPECT_EQ(vol.UnInit(), 0);
    return n;
  }

  // The partition's sectors as a volume file of their own.
  std::string Extract(uint32_t start, uint32_t size, const std::string& name = "out.img") {
    const std::string out = m.Path(name);
    std::remove(out.c_str());
    const vt::test::RunResult r = vt::test::Run({"dd", "if=" + img, "of=" + out, "bs=512", "skip=" + std::to_string(start),
                                                 "count=" + std::to_string(size), "status=none"});
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  }

  // The volume at [start, start + size): ntfs-3g and sleuthkit find it sound
  // and every file holds its bytes.  The extracted volume's name.
  std::string ExpectSame(uint32_t start, uint32_t size) {
    const std::string out = Extract(start, size);
    const vt::test::RunResult fix = vt::test::Run({"ntfsfix", "-n", out});
    EXPECT_EQ(fix.status, 0) << fix.out << fix.err;
    const vt::test::RunResult fs = vt::test::Run({"fsstat", "-o", std::to_string(start), img});
    EXPECT_EQ(fs.status, 0) << fs.err;
    const vt::test::RunResult fl = vt::test::Run({"fls", "-o", std::to_string(start), img});
    EXPECT_EQ(fl.status, 0) << fl.err;
    for (const auto& [path, data] : files) {
      bool ok = false;
      const std::string got = NtfsCat(out, path, &ok);
      EXPECT_TRUE(ok) << path;
      EXPECT_TRUE(got == data) << path << ": " << got.size() << " bytes, " << data.size() << " expected";
      EXPECT_NE(fl.out.find(path.substr(1)), std::string::npos) << path;
    }
    return out;
  }

  // The partition table's one entry as sfdisk reads it: "start,size,type".
  std::string Table() {
    const auto parts = vt::test::SfdiskJson(img);
    if (parts.size() != 1) return std::to_string(parts.size()) + " entries";
    return "start=" + std::to_string(parts[0].start) + ",size=" + std::to_string(parts[0].size) +
           ",type=" + std::to_string(parts[0].type);
  }

  // The record number ntfsls gives a name in the root.
  static uint32_t Inode(const std::string& vol, const std::string& name) {
    const vt::test::RunResult r = vt::test::Run({"ntfsls", "-i", vol});
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream l(line);
      uint32_t n = 0;
      std::string got;
      if (l >> n >> got && got == name) return n;
    }
    ADD_FAILURE() << name << " not listed: " << r.out;
    return 0;
  }

  static uint64_t FreeClusters(const std::string& vol) {
    const vt::test::RunResult info = vt::test::Run({"ntfsinfo", "-m", vol});
    const size_t at = info.out.find("Free Clusters:");
    if (at == std::string::npos) {
      ADD_FAILURE() << info.out << info.err;
      return 0;
    }
    return std::stoull(info.out.substr(at + 14));
  }
  void Copy(const std::string& vol, const std::string& path, const std::string& data) {
    const std::string src = m.Path("src");
    std::ofstream(src, std::ios::binary | std::ios::trunc) << data;
    const vt::test::RunResult r = vt::test::Run({"ntfscp", vol, src, path});
    ASSERT_EQ(r.status, 0) << r.err;
    files[path] = data;
  }
  void Cut(const std::string& vol, const std::string& path) {
    const vt::test::RunResult r =
        vt::test::Run({"ntfstruncate", vol, std::to_string(Inode(vol, path.substr(1))), "0"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    files[path].clear();
  }

  vt::test::EngineOverMachine m;
  std::string img;
  std::map<std::string, std::string> files;
  uint32_t handle = 0;
};

}  // namespace ntfstest
