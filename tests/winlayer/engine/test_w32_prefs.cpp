// The preferences store on a machine that ntmachine made: the record in the
// file beside the program (read back with mtools), or in a first-track sector
// that already carries the program's mark; the first track is never claimed.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/kernel/le.h"
#include "tests/support/fixture.h"
#include "tests/winlayer/w32_machine.h"
#include "tests/winlayer/w32_tools.h"
#include "winlayer/engine/wprefs.h"

namespace {

using vt::test::CTools;
using vt::test::W32Machine;

// Reads sectors 0 to 62, one 63-sector track, into a string so that tests can compare all 32256
// bytes with one EXPECT_EQ and patch an expected copy with replace.
std::string Track0(const std::string& img) {
  const std::vector<uint8_t> s = vt::test::ReadSectors(img, 0, 63);
  return std::string(s.begin(), s.end());
}

// The store remembers where it found the record in state that outlives a single test, so the
// location is forgotten in SetUp, in TearDown and on each Open. Without that, a test could use the
// place found on an earlier machine.
class W32PrefsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vt::test::HaveCTools()) GTEST_SKIP() << "needs mtools";
    m_.MakeWithNtmachine({"--disk", "256M"});
    c_ = std::make_unique<CTools>(m_.Img(0));
    ASSERT_EQ(vt::test::Run(c_->Mtool("mmd", {"::/VANTOREL"})).status, 0);
    ksPrefsForgetLocationForTesting();
  }
  void TearDown() override { ksPrefsForgetLocationForTesting(); }
  void Open() {
    ksPrefsForgetLocationForTesting();
    ASSERT_EQ(m_.Open(), 0) << m_.Log();
  }
  W32Machine m_;
  std::unique_ptr<CTools> c_;
};

TEST_F(W32PrefsTest, FileBesideTheProgramAndTrackZeroUntouched) {
  const std::string track = Track0(m_.Img(0));
  Open();
  WIN_PREFERENCES p;
  // Cleared first so that the later check for 1 shows that Read set it, even with no record stored
  // yet.
  p.valid = 0;
  ASSERT_EQ(p.Read(), 0);
  EXPECT_EQ(ksPrefsLocation().place, KSPREF_PLACE::kFile);
  EXPECT_EQ(p.valid, 1u);
  EXPECT_EQ(p.options, 4u);
  EXPECT_EQ(p.badSectMask, 0xFFFFFFFFu);
  p.SetIgnoreOS2EAs(1);
  p.SetCheckForBadSects(33, 0);  // disk 33 is bit 1
  p.SetDriveReadOnly(2, 1);
  p.SetDriveReadOnly(40, 1);     // ignored
  // A drive number past the mask reads back as read-only, although the call above stored nothing:
  // the last word checked below is 4, bit 2 alone.
  EXPECT_EQ(p.GetDriveReadOnly(40), 1);
  EXPECT_EQ(p.GetDriveReadOnly(2), 1);
  EXPECT_EQ(p.GetFat32Enabled(), 1);
  ASSERT_EQ(p.Write(), 0) << m_.Log();
  m_.Close();

  const std::string rec = c_->Type("::/VANTOREL/KSDATA.002");
  ASSERT_EQ(rec.size(), 16u);
  const auto* r = reinterpret_cast<const uint8_t*>(rec.data());
  // The record is four little-endian words: valid, options (default 4 plus 2 for the ignored EAs,
  // so 6), the bad-sector mask with bit 1 cleared, and the read-only mask.
  EXPECT_EQ(get_le32(r, 0), 1u);
  EXPECT_EQ(get_le32(r, 4), 6u);
  EXPECT_EQ(get_le32(r, 8), 0xFFFFFFFDu);
  EXPECT_EQ(get_le32(r, 12), 4u);
  EXPECT_EQ(Track0(m_.Img(0)), track);

  // Opening again forgets the location, so q has to find the file and load what p wrote.
  Open();
  WIN_PREFERENCES q;
  ASSERT_EQ(q.Read(), 0);
  EXPECT_EQ(q.options, 6u);
  EXPECT_EQ(q.badSectMask, 0xFFFFFFFDu);
  EXPECT_EQ(q.GetDriveReadOnly(2), 1);
  EXPECT_EQ(q.GetDriveReadOnly(3), 0);
}

TEST_F(W32PrefsTest, MarkedSectorHoldsTheRecord) {
  // The filler makes a stray write visible. The mark lies at byte 396 and the record at 408 to
  // 423; its zeroed valid word makes Read fall back to the default options of 4.
  std::vector<uint8_t> sec(512, 0x5A);
  put_le32(sec.data(), 396, KSPREF_SECTOR_MARK1);
  std::memset(sec.data() + 408, 0, 16);
  vt::test::WriteSectors(m_.Img(0), 12, sec);
  const std::string before = Track0(m_.Img(0));
  Open();
  WIN_PREFERENCES p;
  ASSERT_EQ(p.Read(), 0);
  EXPECT_EQ(ksPrefsLocation().place, KSPREF_PLACE::kSector);
  EXPECT_EQ(ksPrefsLocation().sector, 12u);
  EXPECT_EQ(p.options, 4u);
  EXPECT_EQ(Track0(m_.Img(0)), before);  // a read writes nothing
  p.SetIgnoreOS2EAs(1);
  ASSERT_EQ(p.Write(), 0);
  m_.Close();
  std::string after = Track0(m_.Img(0));
  std::string expect = before;
  uint8_t rec[16];
  put_le32(rec, 0, 1);
  put_le32(rec, 4, 6);
  put_le32(rec, 8, 0xFFFFFFFFu);
  put_le32(rec, 12, 0);
  // Only these 16 bytes, from track offset 12 * 512 + 408 = 6552, may differ; comparing the whole
  // track also covers the mark and the neighbouring sectors.
  expect.replace(12 * 512 + 408, 16, reinterpret_cast<const char*>(rec), 16);
  EXPECT_EQ(after, expect);
  EXPECT_EQ(c_->Get("::/VANTOREL/KSDATA.002"), "<missing>");
}

TEST_F(W32PrefsTest, SectorOneIsASectorNotTheFile) {
  std::vector<uint8_t> sec(512, 0);
  // The second mark, at byte 400, is enough without the first.
  put_le32(sec.data(), 400, KSPREF_SECTOR_MARK2);
  vt::test::WriteSectors(m_.Img(0), 1, sec);
  Open();
  WIN_PREFERENCES p;
  ASSERT_EQ(p.Read(), 0);
  EXPECT_EQ(ksPrefsLocation().place, KSPREF_PLACE::kSector);
  EXPECT_EQ(ksPrefsLocation().sector, 1u);
  ASSERT_EQ(p.Write(), 0);
  m_.Close();
  EXPECT_EQ(get_le32(vt::test::ReadSectors(m_.Img(0), 1, 1).data(), 408), 1u);
  EXPECT_EQ(c_->Get("::/VANTOREL/KSDATA.002"), "<missing>");
}

TEST_F(W32PrefsTest, UnwritableFolderGives78Or79) {
  m_.program = "A:\\VT40NT.EXE";
  Open();
  WIN_PREFERENCES p;
  EXPECT_EQ(p.Write(), 78);
  // The path changes before Open, which forgets the location, so the second Write resolves the new
  // folder and returns its own code.
  m_.program = "Q:\\TOOLS\\VT40NT.EXE";
  Open();
  EXPECT_EQ(p.Write(), 79);
  EXPECT_EQ(enReadPreferences(nullptr), 955);
}

TEST(W32PrefsFree, SectorsThatLookUnused) {
  std::vector<uint8_t> zero(512, 0);
  EXPECT_EQ(ksIsSectorFree(zero.data(), 5, nullptr), 1);
  std::vector<uint8_t> used(512, 0);
  // One nonzero byte is enough to make a sector count as used.
  used[100] = 1;
  EXPECT_EQ(ksIsSectorFree(used.data(), 5, nullptr), 0);
}

}  // namespace
