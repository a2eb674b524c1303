// ext2 volumes for the engine's tests: a disk laid out by sfdisk with Linux
// (0x83) partitions, file systems made by mke2fs (files from a host folder
// with -d), and the real tools' verdicts at the partition's offset
// (e2fsck -fn, dumpe2fs, debugfs, blkid).  Every file put on a volume is
// remembered with its checksum, so that a test can tell it arrived whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include "tests/support/retext.h"
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksfsreg.h"
#include "tests/support/engine_machine.h"
#include "tests/support/fixture.h"
#include "tests/support/test_bridge.h"

namespace ext2test {

using vt::test::Run;
using vt::test::RunResult;

constexpr uint32_t kCyl = 255 * 63;

// The options of the volumes the engine takes.
inline const std::vector<std::string> kAccepted = {"-O", "none,sparse_super,large_file,filetype", "-I", "128"};

inline std::string Bytes(uint32_t sector) { return std::to_string(uint64_t{sector} * 512); }
inline std::string At(const std::string& img, uint32_t sector) { return img + "?offset=" + Bytes(sector); }

// Makes a file system at `sector` (blocks of `blockSize` bytes) with mke2fs.
inline RunResult Mke2fs(const std::string& img, uint32_t sector, uint64_t blocks, uint32_t blockSize = 1024,
                        const std::vector<std::string>& options = kAccepted, const std::string& from = "") {
  std::vector<std::string> argv{"mke2fs", "-F", "-q", "-t", "ext2", "-b", std::to_string(blockSize)};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"-E", "offset=" + Bytes(sector)});
  if (!from.empty()) argv.insert(argv.end(), {"-d", from});
  argv.insert(argv.end(), {img, std::to_string(blocks)});
  return Run(argv);
}

inline RunResult Fsck(const std::string& img, uint32_t sector) { return Run({"e2fsck", "-fn", At(img, sector)}); }

inline std::string DumpHeader(const std::string& img, uint32_t sector) {
  return Run({"dumpe2fs", "-h", At(img, sector)}).out;
}

// A field of dumpe2fs -h ("Block count:"), its value trimmed.
inline std::string Field(const std::string& header, const std::string& name) {
  vt::test::ReGroups m;
  const std::string re("(^|\n)" + name + "[ \t]*([^\n]*)");
  if (!(m = vt::test::ReSearch(header, re))) return "";
  return m[2];
}
inline uint64_t NumField(const std::string& header, const std::string& name) {
  const std::string v = Field(header, name);
  return v.empty() ? ~0ull : std::stoull(v);
}

// The bad blocks dumpe2fs -b lists.
inline std::vector<uint64_t> BadBlocks(const std::string& img, uint32_t sector) {
  std::vector<uint64_t> v;
  const std::string out = Run({"dumpe2fs", "-b", At(img, sector)}).out;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) v.push_back(std::stoull(line));
  return v;
}

inline std::string Cat(const std::string& img, uint32_t sector, const std::string& path) {
  return Run({"debugfs", "-R", "cat " + path, At(img, sector)}).out;
}

// A host folder of files to put on a volume, and their checksums.
struct Files {
  std::string dir;
  std::map<std::string, std::string> sums;  // volume path -> sha256

  // Files of pseudo-random bytes (fixed seed): sizes across the direct,
  // indirect and double-indirect block ranges of a 1 KiB-block volume.
  Files(const std::string& folder, int count, uint32_t seed, const std::vector<size_t>& sizes = {0, 700, 13000,
                                                                                                    70000, 300000}) {
    dir = folder;
    std::filesystem::create_directories(dir + "/etc");
    std::filesystem::create_directories(dir + "/data/deep");
    std::mt19937 rng(seed);
    for (int i = 0; i < count; ++i) {
      const size_t size = sizes[static_cast<size_t>(i) % sizes.size()] + static_cast<size_t>(i);
      std::string bytes(size, '\0');
      for (char& c : bytes) c = static_cast<char>(rng());
      const std::string path = (i % 3 == 0 ? "/data/deep/f" : "/data/f") + std::to_string(i) + ".bin";
      vt::test::WriteFile(dir + path, bytes);
      sums[path] = vt::test::Sha256(dir + path);
    }
    vt::test::WriteFile(dir + "/etc/fstab", "/dev/hda5  /  ext2  defaults  1 1\n/dev/hda6 swap swap defaults 0 0\n");
    sums["/etc/fstab"] = vt::test::Sha256(dir + "/etc/fstab");
  }

  // Each file dumped from the volume with debugfs against its checksum.
  void Expect(const std::string& img, uint32_t sector, const std::string& scratch) const {
    for (const auto& [path, sum] : sums) {
      const std::string out = scratch + "/back.bin";
      std::filesystem::remove(out);
      const RunResult r = Run({"debugfs", "-R", "dump " + path + " " + out, At(img, sector)});
      ASSERT_TRUE(std::filesystem::exists(out)) << path << r.err;
      EXPECT_EQ(vt::test::Sha256(out), sum) << path;
    }
  }
};

// A machine of one disk whose partitions sfdisk lays out (`script`), opened
// by the disk library with the file systems registered.
class Ext2Machine : public ::testing::Test {
 protected:
  void TearDown() override { m.Close(); }

  // The script's partitions follow a FAT partition in the first cylinder
  // that NT calls C: (the machine needs a drive letter on its disks).
  void Layout(uint64_t diskBytes, const std::string& script) {
    vt::test::MakeSparseImage(m.Img(0), diskBytes);
    std::string s = script;
    const std::string header = "label: dos\n";
    if (s.rfind(header, 0) == 0) s = s.substr(header.size());
    vt::test::Sfdisk(m.Img(0), header + "start=63, size=16002, type=6, bootable\n" + s);
  }
  // Opens the engine on the machine; BadSectors= and other [Disk0] lines.
  void Open(const std::string& disk0Lines = "", const std::string& machineLines = "") {
    m.diskLines[0] = disk0Lines;
    m.machineLines = machineLines;
    ASSERT_EQ(m.Open(), 0) << m.Log();
    ksRegisterFileSystems();
  }
  partition_info_tag* Part(uint32_t start) { return vt::test::PartAt(0, start); }
  std::string Img() const { return m.Img(0); }
  std::string Scratch() const {
    const std::string d = m.Dir() / "scratch";
    std::filesystem::create_directories(d);
    return d;
  }

  vt::test::EngineOverMachine m;
  vt::test::TestBridge bridge;
};

}  // namespace ext2test
