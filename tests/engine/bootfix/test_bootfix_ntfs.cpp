// BOOT.INI on an NTFS partition (a generated NTFS 1.2 volume, the file put
// there by ntfscp) follows the partition numbers through the engine's create
// and delete entry points; the volume then passes ntfsfix and our own check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/disks/enpart.h"
#include "engine/core/ops/enops.h"
#include "tests/engine/bootfix/bootfix_machine.h"
#include "tests/engine/bootfix/bootini_text.h"
#include "tests/engine/fs/ntfs/ntfs_check_util.h"
#include "tests/support/ntfs_image.h"
#include "tests/support/test_bridge.h"

namespace {

using namespace bootfix;
using vt::test::FreeAt;
using vt::test::PartAt;
using vt::test::TestBridge;

class NtfsBootIniTest : public BootfixMachine {
 protected:
  static constexpr uint32_t kSize = 2 * kC - kS;  // the generator wants 16384 sectors at least
  void SetUp() override {
    BootfixMachine::SetUp();
    if (IsSkipped()) return;
    for (const char* tool : {"ntfscp", "ntfscat", "ntfsfix"})
      if (!vt::test::HaveTool(tool)) GTEST_SKIP() << tool << " not installed";
  }
  // The generated volume on the partition at 63, BOOT.INI copied in.
  void MakeNtfs(const std::string& bootIni) {
    const std::string vol = m.Dir() / "ntfs.img";
    vt::test::NtfsImageLayout shape;
    shape.sectors = kSize;
    shape.clusterSize = 512;
    ASSERT_EQ(vt::test::MakeNtfs12Image(vol, shape), "");
    const std::string host = m.Dir() / "boot.ini";
    vt::test::WriteFile(host, bootIni);
    RunResult r = vt::test::Run({"ntfscp", vol, host, "/BOOT.INI"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = vt::test::Run({"dd", "if=" + vol, "of=" + Img(), "bs=512", "seek=63", "conv=notrunc", "status=none"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The volume's bytes after the engine closed: ntfscat's BOOT.INI, ntfsfix
  // clean; then our check finds nothing.
  std::string BootIniAfter() {
    const std::string vol = m.Dir() / "after.img";
    RunResult r = vt::test::Run({"dd", "if=" + Img(), "of=" + vol, "bs=512", "skip=63", "count=" + N(kSize), "status=none"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = vt::test::Run({"ntfsfix", "-n", vol});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const RunResult cat = vt::test::Run({"ntfscat", vol, "/BOOT.INI"});
    EXPECT_EQ(cat.status, 0) << cat.err;
    EXPECT_EQ(m.Start(), 0) << m.Log();
    const std::string before = vt::test::Sha256(Img());
    {
      TestBridge bridge;
      ntfs_chkdsk_tag stats;
      EXPECT_EQ(ntfstest::CheckNow(PartAt(0, 63), &stats), 0) << ntfstest::Show(ntfstest::Findings());
      EXPECT_TRUE(ntfstest::Findings().empty()) << ntfstest::Show(ntfstest::Findings());
    }
    m.Close();
    EXPECT_EQ(vt::test::Sha256(Img()), before);
    return cat.out;
  }
};

// The second primary deleted: its lines go, the third's become the
// second's, the default follows; the file shrinks.
TEST_F(NtfsBootIniTest, DeletingTheSecondPrimaryRewritesIt) {
  Layout("63," + N(kSize) + ",7,*\n" + N(2 * kC) + "," + N(kC) + ",6\n" + N(3 * kC) + "," + N(kC) + ",6\n");
  MakeNtfs(BootIni(Arc(0, 3), {Arc(0, 1), Arc(0, 2), Arc(0, 3), Arc(1, 2)}));
  ASSERT_EQ(m.Start(), 0) << m.Log();
  ASSERT_EQ(PartAt(0, 63)->ucFsType, FS_NTFS);
  {
    TestBridge bridge;
    ASSERT_EQ(enDelete(PartAt(0, 2 * kC)), 0) << m.Log();
  }
  m.Close();
  EXPECT_EQ(BootIniAfter(), BootIni(Arc(0, 2), {Arc(0, 1), Arc(0, 2), Arc(1, 2)}));
}

// A primary created before a numbered one: the numbers at and above it grow
// (9 to 10: the file grows by a byte, a long one past its record).
TEST_F(NtfsBootIniTest, CreatingAPrimaryRenumbersAndGrowsIt) {
  Layout("63," + N(kSize) + ",7,*\n" + N(6 * kC) + "," + N(kC) + ",6\n");
  std::vector<std::string> lines = {Arc(0, 1), Arc(0, 2), Arc(0, 3), Arc(0, 9)};
  std::vector<std::string> after = {Arc(0, 1), Arc(0, 2), Arc(0, 4), Arc(0, 10)};
  for (int i = 0; i < 20; ++i) {  // well past a 1024-byte record
    lines.push_back(Arc(1, 9));
    after.push_back(Arc(1, 9));
  }
  MakeNtfs(BootIni(Arc(0, 9), lines));
  ASSERT_EQ(m.Start(), 0) << m.Log();
  {
    TestBridge bridge;
    ASSERT_EQ(enCreate(FreeAt(vt::test::DiskAt(0), 3 * kC), FS_UNFORMATTED, nullptr, kC, 3 * kC, 0, 'D'), 0)
        << m.Log();
  }
  m.Close();
  EXPECT_EQ(BootIniAfter(), BootIni(Arc(0, 10), after));
}

}  // namespace
