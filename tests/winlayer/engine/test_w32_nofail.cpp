// The Windows program's FAT resize and cluster-size entry: the hold chosen
// by the extended-attribute file, then the plan carried out on a data
// partition; judged by sfdisk, fsck.fat, minfo and the files' bytes through
// mtools.
#include <fstream>
#include "tests/support/retext.h"
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/disks/partlimits.h"
#include "engine/core/ops/enops.h"
#include "engine/fs/fat/fatlimits.h"
#include "tests/support/fat_ea_gen.h"
#include "tests/support/sfdisk_json.h"
#include "tests/winlayer/w32_machine.h"
#include "tests/winlayer/w32_tools.h"
#include "winlayer/engine/wengine.h"

namespace {

using vt::test::W32Machine;

constexpr uint32_t kCyl = 255 * 63;
constexpr uint32_t kC = 63, kSizeC = 3 * kCyl - 63;
constexpr uint32_t kD = 3 * kCyl, kSizeD = 4 * kCyl;

// mtools on the volume at sector kD.
std::vector<std::string> Mt(const W32Machine& m, const std::string& tool, std::vector<std::string> args) {
  std::vector<std::string> argv = {"env", "MTOOLSRC=/dev/null", "MTOOLS_SKIP_CHECK=1", tool, "-i",
                                   m.Img(0) + "@@" + std::to_string(uint64_t{kD} * 512)};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The files put on D:, by name.
const std::vector<std::pair<std::string, std::string>>& Files() {
  static const std::vector<std::pair<std::string, std::string>> files = [] {
    std::vector<std::pair<std::string, std::string>> f;
    std::string big;
    for (int i = 0; i < 300000; ++i) big += static_cast<char>('A' + (i * 7 + i / 13) % 26);
    f.push_back({"BIG.DAT", big});
    f.push_back({"SMALL.TXT", "a few bytes\r\n"});
    f.push_back({"MID.BIN", std::string(9000, '\x5A')});
    return f;
  }();
  return files;
}

void MakeDisk(W32Machine& m) {
  vt::test::MakeSparseImage(m.Img(0), uint64_t{12} * kCyl * 512);
  vt::test::Sfdisk(m.Img(0), "start=" + std::to_string(kC) + ", size=" + std::to_string(kSizeC) +
                                 ", type=6, bootable\nstart=" + std::to_string(kD) + ", size=" +
                                 std::to_string(kSizeD) + ", type=6\n");
  ASSERT_EQ(vt::test::Run({"mkfs.fat", "-F", "16", "--offset", std::to_string(kC), m.Img(0),
                           std::to_string(kSizeC / 2)})
                .status,
            0);
  // 2 KiB clusters.
  ASSERT_EQ(vt::test::Run({"mkfs.fat", "-F", "16", "-s", "4", "-n", "DATA", "--offset", std::to_string(kD),
                           m.Img(0), std::to_string(kSizeD / 2)})
                .status,
            0);
  for (const auto& [name, data] : Files()) {
    vt::test::WriteFile(m.Path("in.tmp"), data);
    const auto r = vt::test::Run(Mt(m, "mcopy", {m.Path("in.tmp"), "::/" + name}));
    ASSERT_EQ(r.status, 0) << r.err;
  }
  m.machineLines = "BusyDrives=C\n";
}

// The EA handle word of a root entry (bytes 20-21 on FAT12/16).
uint16_t EaHandle(const W32Machine& m, const std::string& name11) {
  const int64_t at = vt::test::FatRootEntryOffset(m.Img(0), kD, name11);
  EXPECT_GE(at, 0) << name11;
  if (at < 0) return 0xFFFF;
  const std::vector<uint8_t> s = vt::test::ReadSectors(m.Img(0), static_cast<uint64_t>(at) / 512, 1);
  const size_t o = static_cast<size_t>(at % 512);
  return static_cast<uint16_t>(s[o + 20] | (s[o + 21] << 8));
}

void SetEaHandle(const W32Machine& m, const std::string& name11, uint16_t handle) {
  const int64_t at = vt::test::FatRootEntryOffset(m.Img(0), kD, name11);
  ASSERT_GE(at, 0) << name11;
  std::fstream f(m.Img(0), std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at + 20));
  const char b[2] = {static_cast<char>(handle & 0xFF), static_cast<char>(handle >> 8)};
  f.write(b, 2);
}

// "EA DATA. SF" in D:'s root with one record (handle 1), copied in under
// another name and renamed in its entry.
void PutEaFile(const W32Machine& m) {
  vt::test::EaGen g;
  g.clustBytes = 2048;
  g.records.push_back(vt::test::EaGen::Record({{".TYPE", vt::test::EaGen::Ascii("Text"), 0}}));
  const std::vector<uint8_t> ea = g.Build();
  vt::test::WriteFile(m.Path("ea.tmp"), std::string(ea.begin(), ea.end()));
  ASSERT_EQ(vt::test::Run(Mt(m, "mcopy", {m.Path("ea.tmp"), "::/EADATA.SF"})).status, 0);
  const int64_t at = vt::test::FatRootEntryOffset(m.Img(0), kD, "EADATA  SF ");
  ASSERT_GE(at, 0);
  std::fstream f(m.Img(0), std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at));
  f.write("EA DATA  SF", 11);
}

struct NoFailCase {
  const char* name;
  bool eaFile;            // "EA DATA. SF" on the volume: the FAT is not held
  uint32_t newCyls;       // planned size in cylinders
  uint32_t clusterBytes;  // planned cluster size, 0: kept
};

class W32NoFailResize : public ::testing::TestWithParam<NoFailCase> {};

TEST_P(W32NoFailResize, CarriesThePlanOutAndKeepsTheFiles) {
  const NoFailCase& c = GetParam();
  for (const char* t : {"sfdisk", "mkfs.fat", "mcopy", "minfo", "fsck.fat", "dd"}) {
    if (!vt::test::HaveTool(t)) GTEST_SKIP() << "needs " << t;
  }
  W32Machine m;
  MakeDisk(m);
  // A file with OS/2 EAs: its handle names a record of the EA file, or,
  // without the file, is stale and the held course clears it.
  if (c.eaFile) PutEaFile(m);
  SetEaHandle(m, "SMALL   TXT", c.eaFile ? 1 : 3);
  ASSERT_EQ(m.Open(), 0) << m.Log();
  partition_info_tag* d = vt::test::PartAt(0, kD);
  ASSERT_NE(d, nullptr);
  PARTITION_LIMITS* limits = nullptr;
  ASSERT_EQ(enGetResizeLimits(d, &limits, 0), 0) << m.Log();
  auto* plan = dynamic_cast<FAT_LIMITS*>(limits);
  ASSERT_NE(plan, nullptr);
  limits->InitLimitsForBatch(kD, c.newCyls * kCyl);
  if (c.clusterBytes) {
    ASSERT_EQ(plan->InitFATLimitsForBatch(c.clusterBytes, 2, plan->GetRootCapacity()), 0);
  }
  const int rc = enNoFailResize(d, limits, 0);
  delete limits;
  m.Close();
  const std::string log = m.Log();
  ASSERT_EQ(rc, 0) << log;
  EXPECT_NE(log.find(c.eaFile ? "enNoFailResize: FAT writes not held" : "enNoFailResize: FAT writes held"),
            std::string::npos)
      << log;

  const std::vector<vt::test::SfdiskPart> parts = vt::test::SfdiskJson(m.Img(0));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].start, kD);
  EXPECT_EQ(parts[1].size, c.newCyls * kCyl);
  // fsck.fat reads a whole device: the volume alone.
  const std::string vol = m.Path("vol.img");
  vt::test::Run({"dd", "if=" + m.Img(0), "of=" + vol, "bs=512", "skip=" + std::to_string(kD),
                 "count=" + std::to_string(c.newCyls * kCyl), "status=none"});
  const auto fsck = vt::test::Run({"fsck.fat", "-n", vol});
  EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
  const std::string info = vt::test::Run(Mt(m, "minfo", {"::"})).out;
  vt::test::ReGroups sm;
  ASSERT_TRUE((sm = vt::test::ReSearch(info, R"(cluster size: (\d+) sectors)"))) << info;
  EXPECT_EQ(std::stoul(sm[1]) * 512, c.clusterBytes ? c.clusterBytes : 2048u) << info;
  for (const auto& [name, data] : Files()) {
    std::remove(m.Path("out.tmp").c_str());
    ASSERT_EQ(vt::test::Run(Mt(m, "mcopy", {"-n", "::/" + name, m.Path("out.tmp")})).status, 0) << name;
    EXPECT_EQ(vt::test::ReadFile(m.Path("out.tmp")), data) << name;
  }
  EXPECT_EQ(EaHandle(m, "SMALL   TXT"), c.eaFile ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, W32NoFailResize,
    ::testing::Values(NoFailCase{"HeldShrinkToLargerClusters", false, 3, 4096},
                      NoFailCase{"HeldGrowKeepingClusters", false, 6, 0},
                      NoFailCase{"NotHeldGrowWithTheEaFile", true, 5, 0}),
    [](const ::testing::TestParamInfo<NoFailCase>& i) { return std::string(i.param.name); });

// Refusals change nothing: a partition that is not FAT, no plan, the drive
// the program runs from (its lock is refused after the choice: 38).
TEST(W32NoFailResizeRefuses, LeavesTheImageAsItWas) {
  for (const char* t : {"sfdisk", "mkfs.fat", "mcopy", "cmp"}) {
    if (!vt::test::HaveTool(t)) GTEST_SKIP() << "needs " << t;
  }
  W32Machine m;
  MakeDisk(m);
  vt::test::Run({"cp", "--sparse=always", m.Img(0), m.Path("before.img")});
  ASSERT_EQ(m.Open(), 0) << m.Log();
  partition_info_tag* c = vt::test::PartAt(0, kC);
  partition_info_tag* d = vt::test::PartAt(0, kD);
  ASSERT_NE(c, nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(enNoFailResize(d, nullptr, 0), 4);
  EXPECT_EQ(enNoFailResize(nullptr, nullptr, 0), 4);
  PARTITION_LIMITS plain;
  EXPECT_EQ(enNoFailResize(d, &plain, 0), 4);
  PARTITION_LIMITS* limits = nullptr;
  ASSERT_EQ(enGetResizeLimits(c, &limits, 0), 0);
  limits->InitLimitsForBatch(kC, 2 * kCyl - kC);
  EXPECT_EQ(enNoFailResize(c, limits, 0), 38);
  // The same plan on a record that is not FAT.
  const uint8_t fs = d->ucFsType;
  d->ucFsType = FS_NTFS;
  EXPECT_EQ(enNoFailResize(d, limits, 0), 1);
  d->ucFsType = fs;
  delete limits;
  m.Close();
  EXPECT_EQ(vt::test::Run({"cmp", m.Img(0), m.Path("before.img")}).status, 0);
}

}  // namespace
