// The NTFS check on a volume of our own format filled by ntfs-3g: clean,
// nothing written, counted as the real tools count; and still clean (for
// ntfsfix too) after the engine's file layer made, grew and rewrote a file
// on it.
#include <gtest/gtest.h>

#include "engine/core/files/ksfile.h"
#include "engine/core/ops/enops.h"
#include "tests/engine/fs/ntfs/ntfs_check_util.h"
#include "tests/engine/fs/ntfs/ntfs_format_disk.h"
#include "tests/support/test_bridge.h"

namespace ntfstest {
namespace {

// Writes `text` as the whole of `name` through ksFileOpen (KSNTFS_FILE on
// the quarantined partition).
void WriteThroughEngine(partition_info_tag* pi, const char* name, uint32_t mode, const std::string& text) {
  pi->ulFlags |= PI_QUARANTINED;
  FILE_BASE* f = ksFileOpen(name, mode, pi, nullptr);
  ASSERT_NE(f, nullptr);
  uint32_t count = 0;
  EXPECT_EQ(ksFileWrite(f, text.data(), static_cast<uint32_t>(text.size()), &count), 0);
  EXPECT_EQ(count, text.size());
  EXPECT_EQ(ksFileClose(f), 0);
  delete f;
}

TEST(NtfsCheckOurFormat, FilledByNtfs3gThenWrittenByTheFileLayer) {
  for (const char* t : {"ntfsinfo", "ntfsfix", "ntfscat", "ntfscp", "ntfscluster", "fsstat"})
    if (!vt::test::HaveTool(t)) GTEST_SKIP() << t << " missing";
  vt::test::ResetEngineState();
  FormatDisk d(40000);
  d.Open();
  {
    vt::test::TestBridge bridge;
    ASSERT_EQ(enFormat(d.Part(), FS_NTFS, "Ours", 0), 0) << d.Log();
  }
  d.Close();
  const std::string vol = d.Extract();
  const vt::test::RunResult info = vt::test::Run({"ntfsinfo", "-m", vol});
  const size_t at = info.out.find("Cluster Size:");
  ASSERT_NE(at, std::string::npos) << info.out << info.err;
  const uint32_t cs = static_cast<uint32_t>(std::stoul(info.out.substr(at + 13)));

  const Content c = FillVolume(vol, d.Path("scratch"), 300, true);
  if (c.files.empty()) {
    vt::test::WriteFile(d.Path("src"), Pattern(9000, 4));
    ASSERT_EQ(vt::test::Run({"ntfscp", vol, d.Path("src"), "/copied.bin"}).status, 0);
  }
  const vt::test::RunResult fix = vt::test::Run({"ntfsfix", "-n", vol});
  ASSERT_EQ(fix.status, 0) << fix.out << fix.err;
  d.PutVolume(vol);
  d.Open();
  {
    SCOPED_TRACE("filled by ntfs-3g");
    ExpectCleanAndCounted(d.Part(), d.Image(), vol, cs, c.files.size());
  }

  // Made small (resident), grown out of its record, rewritten shorter.
  const std::string grown = Pattern(3 * 4096 + 77, 11);
  const std::string texts[] = {"made by the engine\r\n", grown, "shorter again\r\n"};
  const uint32_t modes[] = {KSFILE_CREATE_NEW, KSFILE_CREATE_ALWAYS, KSFILE_CREATE_ALWAYS};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    WriteThroughEngine(d.Part(), "ENGINE.TXT", modes[i], texts[i]);
    d.Close();
    const std::string after = d.Extract("after.img");
    EXPECT_EQ(NtfsCat(after, "/ENGINE.TXT"), texts[i]);
    const vt::test::RunResult fixed = vt::test::Run({"ntfsfix", "-n", after});
    EXPECT_EQ(fixed.status, 0) << fixed.out << fixed.err;
    d.Open();
    ExpectCleanAndCounted(d.Part(), d.Image(), after, cs, c.files.empty() ? 0 : c.files.size() + 1);
  }
  // Every file ntfs-3g wrote reads as before.
  d.Close();
  const std::string last = d.Extract("last.img");
  const std::vector<std::string> cat = CatAll(last, c);
  for (size_t k = 0; k < c.files.size(); ++k) EXPECT_TRUE(cat[k] == c.files[k].second) << c.files[k].first;
}

}  // namespace
}  // namespace ntfstest
