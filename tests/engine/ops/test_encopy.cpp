// The copy of a partition: an NTFS 1.2 volume (the tests' generator) and an
// HPFS volume (the tests' populator) get their own serial numbers while the
// source keeps its (judged by sleuthkit's fsstat, ntfsfix, the tests' HPFS
// decoder and blkid); a primary copied in front of the Windows partition
// renumbers BOOT.INI as a create does, unless the copy is told to skip the
// fix-up (mtype before and after, fsck.fat).
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "engine/core/disks/ksbootfix.h"
#include "engine/core/kernel/fsdriver.h"
#include "engine/core/ops/enops.h"
#include "tests/engine/bootfix/bootfix_machine.h"
#include "tests/engine/bootfix/bootini_text.h"
#include "tests/support/hpfs_decoder.h"
#include "tests/support/hpfs_populator.h"
#include "tests/support/ntfs_image.h"
#include "tests/support/test_bridge.h"

namespace {

using namespace bootfix;
using vt::test::FreeAt;
using vt::test::PartAt;
using vt::test::TestBridge;

class CopyTest : public BootfixMachine {
 protected:
  // Copies the partition at `from` to `to` (a cylinder boundary in free
  // space) of disk 0.
  int Copy(uint32_t from, uint32_t to, uint32_t mode) {
    partition_info_tag* s = PartAt(0, from);
    partition_info_tag* f = FreeAt(vt::test::DiskAt(0), to);
    EXPECT_NE(s, nullptr) << m.Log();
    EXPECT_NE(f, nullptr) << m.Log();
    if (!s || !f) return -1;
    return enCopyPartition(s, f, to - f->ulStart, mode, '*');
  }
  // A partition's sectors in a file of their own.
  std::string Extract(uint32_t start, uint32_t sectors, const std::string& name) {
    const std::string out = m.Dir() / name;
    const RunResult r = vt::test::Run({"dd", "if=" + Img(), "of=" + out, "bs=512", "skip=" + N(start),
                                       "count=" + N(sectors), "status=none"});
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  }
};

// fsstat's "Volume Serial Number" line of an NTFS volume.
std::string FsstatSerial(const std::string& vol) {
  const RunResult r = vt::test::Run({"fsstat", "-f", "ntfs", vol});
  EXPECT_EQ(r.status, 0) << r.err;
  std::smatch mt;
  static const std::regex re("Volume Serial Number: ([0-9A-Fa-f]+)");
  return std::regex_search(r.out, mt, re) ? mt[1].str() : "(none in: " + r.out + ")";
}

std::string BlkidUuid(const std::string& img, uint32_t start) {
  const RunResult r = vt::test::Run({"blkid", "-p", "-O", N(uint64_t{start} * 512), "-o", "export", img});
  std::smatch mt;
  static const std::regex re("UUID=([^\n]+)");
  return std::regex_search(r.out, mt, re) ? mt[1].str() : "(none in: " + r.out + r.err + ")";
}

constexpr uint32_t kNtfsSize = 2 * kC - kS;

TEST_F(CopyTest, ACopiedNtfsVolumeGetsItsOwnSerial) {
  for (const char* tool : {"fsstat", "ntfsfix"})
    if (!vt::test::HaveTool(tool)) GTEST_SKIP() << tool << " not installed";
  Layout(N(kS) + "," + N(kNtfsSize) + ",7\n");
  const std::string vol = m.Dir() / "ntfs.img";
  vt::test::NtfsImageLayout shape;
  shape.sectors = kNtfsSize;
  shape.clusterSize = 512;
  ASSERT_EQ(vt::test::MakeNtfs12Image(vol, shape), "");
  RunResult r = vt::test::Run({"dd", "if=" + vol, "of=" + Img(), "bs=512", "seek=63", "conv=notrunc", "status=none"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string sourceSerial = FsstatSerial(Extract(kS, kNtfsSize, "src0.img"));
  ASSERT_EQ(m.Start(), 0) << m.Log();
  ASSERT_EQ(PartAt(0, kS)->ucFsType, FS_NTFS);
  {
    TestBridge bridge;
    ASSERT_EQ(Copy(kS, 4 * kC, KSCOPY_KEEP_SIZE), 0) << m.Log();
  }
  m.Close();
  const std::string copy = Extract(4 * kC, kNtfsSize, "copy.img");
  const std::string src = Extract(kS, kNtfsSize, "src.img");
  EXPECT_EQ(FsstatSerial(src), sourceSerial);
  const std::string copySerial = FsstatSerial(copy);
  EXPECT_NE(copySerial, sourceSerial);
  EXPECT_EQ(copySerial.find("none"), std::string::npos) << copySerial;
  for (const std::string& v : {src, copy}) {
    r = vt::test::Run({"ntfsfix", "-n", v});
    EXPECT_EQ(r.status, 0) << v << r.out << r.err;
  }
  // The backup boot sector (the volume's last sector) carries the new serial too.
  const std::vector<uint8_t> boot = vt::test::ReadSectors(Img(), 4 * kC, 1);
  const std::vector<uint8_t> backup = vt::test::ReadSectors(Img(), 4 * kC + kNtfsSize - 1, 1);
  EXPECT_TRUE(std::equal(boot.begin() + 72, boot.begin() + 80, backup.begin() + 72));
}

TEST_F(CopyTest, ACopiedHpfsVolumeGetsItsOwnSerial) {
  if (!vt::test::HaveTool("blkid")) GTEST_SKIP() << "blkid not installed";
  const uint32_t size = 2 * kC - kS;
  Layout(N(kS) + "," + N(size) + ",7\n");
  hpfstest::PopOptions opt;
  opt.partSects = size;
  opt.hiddenSects = kS;
  std::vector<hpfstest::PopFile> files(2);
  files[0].path = "\\ONE.TXT";
  files[0].data = std::string(3000, 'a');
  files[1].path = "\\TWO.DAT";
  files[1].data = std::string(70000, 'b');
  hpfstest::PopulateHpfs(Img(), uint64_t{kS} * 512, opt, files);
  const hpfstest::Decoded d0 = hpfstest::DecodeHpfs(Img(), uint64_t{kS} * 512, size);
  ASSERT_TRUE(d0.ok()) << d0.Report();
  const std::string sourceUuid = BlkidUuid(Img(), kS);
  ASSERT_EQ(m.Start(), 0) << m.Log();
  ASSERT_EQ(PartAt(0, kS)->ucFsType, FS_HPFS);
  {
    TestBridge bridge;
    ASSERT_EQ(Copy(kS, 4 * kC, KSCOPY_KEEP_SIZE), 0) << m.Log();
  }
  m.Close();
  const hpfstest::Decoded src = hpfstest::DecodeHpfs(Img(), uint64_t{kS} * 512, size);
  const hpfstest::Decoded copy = hpfstest::DecodeHpfs(Img(), uint64_t{4 * kC} * 512, size);
  ASSERT_TRUE(src.ok()) << src.Report();
  ASSERT_TRUE(copy.ok()) << copy.Report();
  EXPECT_EQ(src.serial, d0.serial);
  EXPECT_NE(copy.serial, d0.serial);
  EXPECT_EQ(copy.files.size(), d0.files.size());
  for (const auto& [path, f] : d0.files) {
    ASSERT_TRUE(copy.files.count(path)) << path;
    EXPECT_EQ(copy.files.at(path).data, f.data) << path;
  }
  EXPECT_EQ(BlkidUuid(Img(), kS), sourceUuid);
  EXPECT_NE(BlkidUuid(Img(), 4 * kC), sourceUuid);
}

// C: (BOOT.INI) in slot 0, slot 1 empty, the Windows partition in slot 2 (NT's
// partition 2), a data volume in slot 3 (partition 3).  The data volume is
// copied into the free space between C: and Windows: the copy takes slot 1
// and NT's number 2, so Windows becomes 3 and the data volume 4.
class CopyBootIniTest : public CopyTest {
 protected:
  void Make() {
    Layout("63,16002,6,*\n" + N(kC) + "," + N(kC) + ",6\n" + N(6 * kC) + "," + N(kC) + ",6\n" + N(8 * kC) + "," +
           N(kC) + ",6\n");
    const RunResult del = vt::test::Run({"sfdisk", "--delete", Img(), "2"});
    ASSERT_EQ(del.status, 0) << del.err;
    MakeFat(63, 16002);
    MakeFat(6 * kC, kC);
    MakeFat(8 * kC, kC);
    PutFat(63, "::BOOT.INI", BootIni(Arc(0, 2), {Arc(0, 1), Arc(0, 2), Arc(0, 3)}));
    ASSERT_EQ(m.Start(), 0) << m.Log();
    ASSERT_EQ(GetNTBootPartitionNumber(PartAt(0, 6 * kC)), 2u);
  }
};

TEST_F(CopyBootIniTest, BootIniFollowsACopyInFrontOfWindowsUnlessSkipped) {
  struct Row {
    uint32_t mode;
    bool follows;
  };
  for (const Row row : {Row{0, true}, Row{KSCOPY_SKIP_BOOT_FIXUP, false}}) {
    SCOPED_TRACE(row.follows ? "fix-up" : "skipped");
    Make();
    if (HasFatalFailure()) return;
    const std::string before = Mt(63, "mtype", {"::BOOT.INI"}).out;
    ASSERT_EQ(before, BootIni(Arc(0, 2), {Arc(0, 1), Arc(0, 2), Arc(0, 3)}));
    {
      TestBridge bridge;
      ASSERT_EQ(Copy(8 * kC, kC, row.mode), 0) << m.Log();
    }
    ASSERT_NE(PartAt(0, kC), nullptr);
    EXPECT_EQ(GetNTBootPartitionNumber(PartAt(0, kC)), 2u);
    EXPECT_EQ(GetNTBootPartitionNumber(PartAt(0, 6 * kC)), 3u);
    m.Close();
    const RunResult t = Mt(63, "mtype", {"::BOOT.INI"});
    ASSERT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.out, row.follows ? BootIni(Arc(0, 3), {Arc(0, 1), Arc(0, 3), Arc(0, 4)}) : before);
    ExpectFatClean(63, 16002);
    ExpectFatClean(kC, kC);
  }
}

}  // namespace
