/*
 * Fills NTFS volumes with known files, damages bytes in place and compares the engine's check with
 * what outside tools report. FillVolume writes through a FUSE mount and returns the paths and
 * contents that were stored, which CatAll later reads back in the same order. SetClusterBit finds
 * its byte from ntfsinfo's run list and changes it with ReadAt and WriteAt. ExpectCleanAndCounted
 * runs the check on the open partition while the tools read `vol`, so both must hold the same
 * bytes.
 */
#include "tests/engine/fs/ntfs/ntfs_check_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/core/kernel/fsdriver.h"
#include "tests/support/test_bridge.h"

namespace ntfstest {

namespace {

uint64_t Field(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  // A missing key gives the largest value, so a changed tool output fails the comparison instead
  // of passing as 0.
  if (at == std::string::npos) return ~0ull;
  return std::stoull(text.substr(at + key.size()));
}

bool Write(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
  // Closing flushes the buffer, so a write that fails only then, as on a full volume, still shows
  // in the state returned.
  f.close();
  return static_cast<bool>(f);
}

}  // namespace

Content FillVolume(const std::string& vol, const std::string& scratch, int wide, bool fragmented) {
  Content c;
  if (!FuseWorks()) return c;
  // The mount lasts until `m` is destroyed on return, which waits for ntfs-3g to exit; the volume
  // is complete only after that.
  Fuse m(vol, scratch + "/mnt");
  if (!m.ok()) return c;
  auto add = [&](const std::string& path, std::string data) {
    if (Write(m / path.substr(1), data)) c.files.emplace_back(path, std::move(data));
  };
  std::filesystem::create_directories(m / "a/b/c/d/e/f");
  std::filesystem::create_directories(m / "wide");
  add("/small.txt", "resident\n");
  add("/five.bin", Pattern(5000, 1));
  add("/big.bin", Pattern(200 * 1024 + 3, 2));
  add("/a/b/c/d/e/f/deep.bin", Pattern(9000, 3));
  add("/a/b/mid.txt", "middle\n");
  for (int i = 0; i < wide; ++i) // Past a 4096-byte record: every one of them has runs.
    add("/wide/entry_" + std::to_string(i) + ".dat", Pattern(4500 + i * 53 % 3000, i + 7));
  if (fragmented) {
    // Two-cluster files, every other one freed, then a file into the holes.
    std::filesystem::create_directories(m / "fill");
    const std::string small = Pattern(700, 5);
    int made = 0;
    // Stops at the first failed write, so `made` counts whole files: with 5 made, 0, 2 and 4 are
    // removed and 1 and 3 stay listed.
    for (; made < 1600; ++made)
      if (!Write(m / ("fill/f" + std::to_string(made)), small)) break;
    for (int i = 0; i < made; i += 2) std::filesystem::remove(m / ("fill/f" + std::to_string(i)));
    for (int i = 1; i < made; i += 2) c.files.emplace_back("/fill/f" + std::to_string(i), small);
    // With 512-byte clusters this needs 840 clusters, more than any two-cluster hole can give.
    add("/frag.bin", Pattern(420 * 1024, 9));
  }
  return c;
}

std::vector<uint8_t> ReadAt(const std::string& path, uint64_t off, size_t n) {
  // The buffer starts zeroed and keeps its size, so bytes past the end of the file read as 0.
  std::vector<uint8_t> b(n);
  std::ifstream f(path, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(off));
  f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(n));
  return b;
}

void WriteAt(const std::string& path, uint64_t off, const std::vector<uint8_t>& b) {
  // Opening for input as well keeps the existing contents; output alone would truncate the file.
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(off));
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

void SetClusterBit(const std::string& vol, uint32_t clusterSize, uint64_t bit, bool on) {
  const auto runs = NtfsInfoRuns(vol, 6, "$DATA");
  if (runs.empty()) return;
  // Counts from the first run only, so the bit's byte must lie in it. With 512-byte clusters, LCN
  // 100 and bit 19, the byte is 51202 and the mask 0x08.
  const uint64_t at = runs[0].lcn * clusterSize + bit / 8;
  auto b = ReadAt(vol, at, 1);
  b[0] = on ? (b[0] | (1u << (bit % 8))) : (b[0] & ~(1u << (bit % 8)));
  WriteAt(vol, at, b);
}

void ExpectCleanAndCounted(partition_info_tag* pi, const std::string& image, const std::string& vol, uint32_t cs,
                           size_t files) {
  const std::string before = vt::test::Sha256(image);
  vt::test::TestBridge bridge;
  ntfs_chkdsk_tag stats;
  EXPECT_EQ(CheckNow(pi, &stats), 0) << Show(Findings());
  EXPECT_EQ(Findings().size(), 0u) << Show(Findings());
  EXPECT_EQ(vt::test::Sha256(image), before);
  EXPECT_FALSE(pi->ulFlags & PI_UNREADABLE);

  const vt::test::RunResult info = vt::test::Run({"ntfsinfo", "-m", vol});
  const uint64_t toolFree = Field(info.out, "Free Clusters:");
  EXPECT_EQ(stats.ulFreeClusters, toolFree) << info.out;
  EXPECT_EQ(stats.ulTotalClusters, Field(info.out, "Volume Size in Clusters:"));
  EXPECT_EQ(stats.ullFreeBytes, toolFree * cs);
  const vt::test::RunResult fs = vt::test::Run({"fsstat", vol});
  // The range ends at the last cluster's number, counted from 0, hence the added 1.
  EXPECT_EQ(stats.ulTotalClusters, Field(fs.out, "Total Cluster Range: 0 - ") + 1) << fs.out;
  // ntfscluster -i: the bytes of user files, directories and system files.
  const vt::test::RunResult cl = vt::test::Run({"ntfscluster", "-i", vol});
  EXPECT_EQ(stats.ulUsedClusters, stats.ulTotalClusters - toolFree);
  if (files) {
    EXPECT_EQ(stats.ulFileCount, files);
  }
  // Every cluster in use is one of a file, a directory, a system file or a
  // bad cluster: nothing is lost on a clean volume.
  EXPECT_EQ(uint64_t{stats.ulFileClusters} + stats.ulDirClusters + stats.ulSystemClusters + stats.ulBadClusters,
            stats.ulUsedClusters)
      << cl.out;

  // The driver record's estimate agrees.
  uint32_t freeSects = 0, count = 0;
  ASSERT_EQ(ksFsFreeSects(pi, &freeSects, &count), 0);
  // The driver counts 512-byte sectors: at 2048 bytes a cluster, each free cluster is 4.
  EXPECT_EQ(freeSects, toolFree * (cs / 512));
  EXPECT_EQ(count, Field(cl.out, "mft records in use      : ")) << cl.out;
}

std::vector<std::string> CatAll(const std::string& image, const Content& c) {
  std::vector<std::string> out;
  // A failed read adds an empty string, so the results stay in step with `c.files`.
  for (const auto& [path, data] : c.files) out.push_back(NtfsCat(image, path));
  return out;
}

}  // namespace ntfstest
