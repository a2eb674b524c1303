// A machine of one 128 MiB disk laid out by sfdisk for the boot-configuration
// tests, with the real tools' views of its FAT and ext2 volumes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/engine_machine.h"
#include "tests/support/fixture.h"

namespace bootfix {

using vt::test::Run;
using vt::test::RunResult;

// Sizes in 512-byte sectors: kS is one track, kC one cylinder of 255 heads, 16065 sectors. Layouts
// are written as multiples of these, so a default 128 MiB image (262144 sectors) holds 16 whole
// cylinders.
constexpr uint32_t kS = 63;
constexpr uint32_t kC = 255 * 63;

inline std::string N(uint64_t v) { return std::to_string(v); }

// Layout comes first, because the Make helpers format inside the image it creates. The tests then
// start the engine, change partitions and close it before the outside tools read the image again.
// ASSERT in a void helper leaves only that helper, so the calling test runs on after such a
// failure.
class BootfixMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"sfdisk", "mkfs.fat", "fsck.fat", "mcopy", "mtype", "mmd", "mdir", "mke2fs", "debugfs",
                             "e2fsck"})
      if (!vt::test::HaveTool(tool)) GTEST_SKIP() << tool << " not installed";
  }
  // Tests that close the machine themselves reach Close a second time here.
  void TearDown() override { m.Close(); }

  // Each script line is "start,size,type" in sectors, with "*" marking the active partition.
  void Layout(const std::string& script, uint64_t bytes = 128ull << 20) {
    vt::test::MakeSparseImage(m.Img(0), bytes);
    vt::test::Sfdisk(m.Img(0), "label: dos\nunit: sectors\n" + script);
  }
  std::string Img() const { return m.Img(0); }

  // FAT16 on the partition at `start` (`sectors` long).
  void MakeFat(uint32_t start, uint32_t sectors) {
    // One sector per cluster keeps a small volume within FAT16: 16002 sectors at four per cluster
    // would give about 4000 clusters, below the 4085 that FAT16 needs. The offset is in sectors,
    // but the size is in 1 KiB blocks, hence the halving.
    const RunResult r = vt::test::Run({"mkfs.fat", "-F", "16", "-s", "1", "--offset", N(start), "-n", "BOOTVOL", Img(),
                             N(sectors / 2)});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // One mtools command on the FAT volume at `start`.
  RunResult Mt(uint32_t start, const std::string& tool, std::vector<std::string> args) {
    // The environment keeps a user's own mtools settings out of the run. The "@@" offset is in
    // bytes and computed in 64 bits, as a 32-bit product would wrap from 4 GiB on.
    std::vector<std::string> argv = {"env", "HOME=" + m.Dir().path(), "MTOOLSRC=/dev/null", "MTOOLS_SKIP_CHECK=1",
                                     tool, "-i", Img() + "@@" + N(uint64_t{start} * 512)};
    argv.insert(argv.end(), args.begin(), args.end());
    return vt::test::Run(argv);
  }
  void PutFat(uint32_t start, const std::string& dosPath, const std::string& text) {
    const std::string host = m.Dir() / "put.tmp";
    vt::test::WriteFile(host, text);
    // With -o an existing file is overwritten without a prompt.
    const RunResult r = Mt(start, "mcopy", {"-o", host, dosPath});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  void ExpectFatClean(uint32_t start, uint32_t sectors) {
    // fsck.fat reads the volume from its own copy.
    const std::string vol = m.Dir() / "vol.img";
    const RunResult dd = vt::test::Run({"dd", "if=" + Img(), "of=" + vol, "bs=512", "skip=" + N(start), "count=" + N(sectors),
                              "status=none"});
    ASSERT_EQ(dd.status, 0) << dd.err;
    const RunResult r = vt::test::Run({"fsck.fat", "-n", vol});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }

  // The e2fsprogs name for a file system inside a larger file, with its offset in bytes.
  std::string At(uint32_t start) const { return Img() + "?offset=" + N(uint64_t{start} * 512); }
  // ext2 on the partition at `start`, its files written by debugfs.
  void MakeExt2(uint32_t start, uint32_t sectors, const std::vector<std::pair<std::string, std::string>>& files) {
    RunResult r = vt::test::Run({"mke2fs", "-F", "-q", "-t", "ext2", "-b", "1024", "-O", "none,sparse_super,large_file,filetype",
                       "-I", "128", "-E", "offset=" + N(uint64_t{start} * 512), Img(), N(sectors / 2)});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string script = "mkdir etc\n";
    int i = 0;
    for (const auto& [path, text] : files) {
      // Each text gets its own host file, since debugfs reads them all later, in one run of the
      // script.
      const std::string host = m.Dir() / ("e2put" + std::to_string(i++));
      vt::test::WriteFile(host, text);
      script += "write " + host + " " + path + "\n";
    }
    const std::string cmds = m.Dir() / "debugfs.cmds";
    vt::test::WriteFile(cmds, script);
    r = vt::test::Run({"debugfs", "-w", "-f", cmds, At(start)});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The exit status is not looked at, so a failed read shows only as a text that differs from the
  // expected one.
  std::string Cat(uint32_t start, const std::string& path) {
    return vt::test::Run({"debugfs", "-R", "cat " + path, At(start)}).out;
  }
  void ExpectExt2Clean(uint32_t start) {
    // -f checks even a volume marked clean, and -n keeps the check from writing.
    const RunResult r = vt::test::Run({"e2fsck", "-fn", At(start)});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }

  vt::test::EngineOverMachine m;
};

}  // namespace bootfix
