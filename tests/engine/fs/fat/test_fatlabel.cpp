// Volume labels of FAT volumes: set through the engine's label entry point
// (the FAT writer registered with it), read back by fatlabel and mlabel, in
// the root's label entry and the boot sector; one label entry whatever text
// the old one had; characters a label may not hold refused.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/fsdriver.h"
#include "engine/fs/fat/fatdir.h"
#include "engine/fs/fat/fatvol.h"
#include "tests/engine/fs/fat/fat_fixture.h"
#include "tests/engine/fs/fat/fatvol_testutil.h"

namespace {

using namespace fattest;
using vt::test::ReadSectors;
using vt::test::Run;
using vt::test::TempDir;

// Each parameterised test formats and fills an image with outside tools, loads it into a
// FatMachine, changes the label through the engine, then extracts the volume and checks it from
// outside. The label lives in two places, so RootLabels reads the root entries and BootLabel the
// boot sector field, both straight from sectors and with their padding. Out() closes the machine,
// so engine calls come before it. The tests after the parameterised ones build their own images
// for label reading and for roots with no free entry.
struct LabelKind {
  int kind;
  uint64_t sectors;
  uint8_t type;
};

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string FatlabelOf(const std::string& vol) { return Trim(Run({"fatlabel", vol}).out); }

// The label entries of the root (test-side reading of the 32-byte entries).
std::vector<std::string> RootLabels(const std::string& vol) {
  const FsckReport f = Fsck(vol);
  std::vector<uint8_t> raw;
  // FAT12 and FAT16 have a fixed root right behind the FATs. On FAT32 the entry count is 0 and the
  // root is an ordinary cluster chain.
  if (f.rootEntries) {
    const uint32_t first = f.reserved + f.numFats * f.sectsPerFat;
    // Entries are rounded up to whole sectors: 512 entries are 16384 bytes, which gives 32
    // sectors.
    raw = ReadSectors(vol, first, (f.rootEntries * 32 + 511) / 512);
  } else {
    // Cluster numbers start at 2, so a root in cluster 2 lies exactly at the first data sector.
    const uint32_t spc = f.bytesPerClust / 512;
    raw = ReadSectors(vol, f.firstDataSect + (f.rootClust - 2) * spc, spc * 2);
  }
  std::vector<std::string> out;
  for (size_t off = 0; off + 32 <= raw.size(); off += 32) {
    const uint8_t* e = raw.data() + off;
    // A zero first byte ends the directory; nothing after it counts.
    if (e[0] == 0) break;
    // Deleted entries start with 0xE5. Long name entries carry attribute 0x0F, which includes the
    // volume bit, so they must go before the next test or they would count as labels.
    if (e[0] == 0xE5 || (e[11] & 0x3F) == 0x0F) continue;
    // Volume bit set and directory bit clear. All eleven bytes are kept, so callers compare with
    // the blanks.
    if ((e[11] & 0x18) == 0x08) out.emplace_back(reinterpret_cast<const char*>(e), 11);
  }
  return out;
}

std::string BootLabel(const std::string& vol, bool fat32) {
  const std::vector<uint8_t> b = ReadSectors(vol, 0, 1);
  // The label field sits at byte 43 on FAT12 and FAT16, and at 71 on FAT32, whose boot sector has
  // 28 more bytes of fields ahead of it.
  return std::string(reinterpret_cast<const char*>(b.data()) + (fat32 ? 71 : 43), 11);
}

class FatLabel : public ::testing::TestWithParam<LabelKind> {
 protected:
  void SetUp() override {
    const LabelKind k = GetParam();
    vol_ = tmp_ / "vol.img";
    // The volume starts with a label, so the tests have an existing entry to replace or remove.
    MkfsFat(vol_, k.sectors, {"-F", std::to_string(k.kind), "-n", "OLDNAME"});
    fatvoltest::FillVolume(vol_, tmp_.path(), {{"::A.TXT", "a"}, {"::DIR/B.TXT", "b"}});
    m_ = std::make_unique<FatMachine>(k.sectors, k.type);
    m_->PutVolume(vol_);
    m_->Open();
  }
  std::string Out() {
    m_->Close();
    return m_->Extract(GetParam().sectors, "out.img");
  }
  bool Fat32() const { return GetParam().kind == 32; }

  TempDir tmp_;
  std::string vol_;
  std::unique_ptr<FatMachine> m_;
};

TEST_P(FatLabel, SetLabelReadsBackWithFatlabelAndMlabel) {
  // The record's label text need not match the entry on disk: the entry is
  // found by its attribute, and no second one is added.
  std::strcpy(m_->Part()->szLabel, "SOMETHING ELSE");
  ASSERT_EQ(ksSetVolumeLabel(m_->Part(), "Data 2"), 0) << m_->Log();
  // The record gets the upper-case text without padding, while both places on disk are filled to
  // eleven bytes.
  EXPECT_STREQ(m_->Part()->szLabel, "DATA 2");
  const std::string out = Out();
  EXPECT_EQ(FatlabelOf(out), "DATA 2");
  EXPECT_NE(fattest::Mtools("mlabel", out, {"-s", "::"}).out.find("Volume label is DATA 2"), std::string::npos);
  EXPECT_EQ(RootLabels(out), std::vector<std::string>{"DATA 2     "});
  EXPECT_EQ(BootLabel(out, Fat32()), "DATA 2     ");
  const FsckReport f = Fsck(out);
  EXPECT_EQ(f.status, 0) << f.text;
  fatvoltest::ExpectFiles(out, {{"::A.TXT", "a"}, {"::DIR/B.TXT", "b"}});
}

// Calls the volume object directly instead of the entry point. The inner block destroys it before
// Out() closes the machine.
TEST_P(FatLabel, ElevenCharactersFillNameAndExtension) {
  {
    FAT_VOLUME vol(m_->Part());
    ASSERT_EQ(vol.Init(), 0);
    ASSERT_EQ(vol.SetVolLabel("ABCDEFGHIJK"), 0);
    // Eleven characters and the terminator.
    char got[12];
    ASSERT_EQ(vol.GetVolLabel(got, sizeof got), 0);
    EXPECT_STREQ(got, "ABCDEFGHIJK");
  }
  const std::string out = Out();
  EXPECT_EQ(RootLabels(out), std::vector<std::string>{"ABCDEFGHIJK"});
  EXPECT_EQ(BootLabel(out, Fat32()), "ABCDEFGHIJK");
  EXPECT_EQ(FatlabelOf(out), "ABCDEFGHIJK");
  EXPECT_EQ(Fsck(out).status, 0);
}

TEST_P(FatLabel, EmptyLabelRemovesTheEntryAndMarksTheBootFieldUnnamed) {
  ASSERT_EQ(ksSetVolumeLabel(m_->Part(), nullptr), 0);
  EXPECT_STREQ(m_->Part()->szLabel, "");
  const std::string out = Out();
  EXPECT_TRUE(RootLabels(out).empty());
  EXPECT_EQ(BootLabel(out, Fat32()), "NO NAME    ");
  EXPECT_EQ(FatlabelOf(out), "");
  EXPECT_EQ(Fsck(out).status, 0) << Fsck(out).text;
}

TEST_P(FatLabel, ForbiddenCharactersChangeNothing) {
  // Closed while the image is read directly, then opened again for the engine; the same is done
  // before the comparison below.
  m_->Close();
  const std::vector<uint8_t> before = ReadSectors(m_->Image(), 0, 200);
  m_->Open();
  for (const char* bad : {"A*B", "X.Y", "Q?", "a/b", "TAB\tX", "P|Q", "L\"Q"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ksSetVolumeLabel(m_->Part(), bad), 4);
  }
  m_->Close();
  EXPECT_EQ(ReadSectors(m_->Image(), 0, 200), before);
}

TEST_P(FatLabel, TwoLabelEntriesBecomeOne) {
  // A second label entry (another system's doing) in a free root slot.
  {
    FAT_VOLUME vol(m_->Part());
    ASSERT_EQ(vol.Init(), 0);
    uint32_t sectNo = 0;
    int slot = -1;
    std::vector<uint8_t> buf(512);
    ASSERT_EQ(FatForEachDirSect(&vol, 0,
                                [&](uint32_t, uint32_t s, uint8_t* b) {
                                  // A 512-byte sector holds 16 entries. The first one never used
                                  // is taken, so the added label still lies ahead of the
                                  // directory's end mark.
                                  for (int i = 0; i < 16; ++i)
                                    if (b[i * 32] == 0) {
                                      sectNo = s;
                                      slot = i;
                                      // The whole sector is kept, so that writing it back changes
                                      // only the 12 bytes of name and attribute.
                                      std::copy(b, b + 512, buf.begin());
                                      return FAT_SCAN_STOP;
                                    }
                                  return 0;
                                }),
              0);
    // The slot stays -1 when the scan finds no free entry, and the offsets below would then be
    // negative.
    ASSERT_GE(slot, 0);
    std::memcpy(buf.data() + slot * 32, "SECONDLABEL", 11);
    buf[slot * 32 + 11] = 0x08;
    ASSERT_EQ(ksFatWrite(vol.handle, sectNo, buf.data(), 1), 0);
  }
  ASSERT_EQ(ksSetVolumeLabel(m_->Part(), "ONE"), 0);
  const std::string out = Out();
  EXPECT_EQ(RootLabels(out), std::vector<std::string>{"ONE        "});
  EXPECT_EQ(Fsck(out).status, 0) << Fsck(out).text;
}

INSTANTIATE_TEST_SUITE_P(Kinds, FatLabel,
                         ::testing::Values(LabelKind{12, 8000, 0x01}, LabelKind{16, 100000, 0x06},
                                           LabelKind{32, 600000, 0x0B}),
                         [](const auto& i) { return "FAT" + std::to_string(i.param.kind); });

TEST(FatLabelRead, WithoutAnEntryTheBootSectorFieldIsTheLabel) {
  TempDir tmp;
  const std::string vol = tmp / "vol.img";
  MkfsFat(vol, 100000, {"-F", "16"});
  // Put a label into the boot sector only.
  std::vector<uint8_t> b = ReadSectors(vol, 0, 1);
  std::memcpy(b.data() + 43, "BOOTONLY   ", 11);
  vt::test::WriteSectors(vol, 0, b);
  FatMachine m(100000, 0x06);
  m.PutVolume(vol);
  m.Open();
  char label[12];
  ASSERT_EQ(ksGetFatVol(m.Part(), label), 0);
  // This reader keeps the padding, so the label fills all 12 bytes with its terminator.
  EXPECT_STREQ(label, "BOOTONLY   ");
  EXPECT_EQ(m.Part()->pVolume, nullptr);
}

// The FAT driver record's label reader, as the engine's start uses it: the
// label mlabel wrote (code page 850 on disk), in the engine's code page
// (1252) without the trailing blanks, cut to the room given.
TEST(FatLabelRead, DriverRecordGivesTheLabelInTheEnginesCodePage) {
  TempDir tmp;
  const std::string vol = tmp / "vol.img";
  MkfsFat(vol, 8000, {"-F", "12", "-n", "OLDNAME"});
  setenv("MTOOLS_SKIP_CHECK", "1", 1);
  setenv("LC_ALL", "C.UTF-8", 1);  // mlabel's argument is UTF-8 text
  // The small e acute, C3 A9 in UTF-8, is stored in upper case as 0x90 in code page 850 and must
  // come back as 0xC9 in 1252.
  const vt::test::RunResult r = Mtools("mlabel", vol, {"::Caf\xC3\xA9 1"});
  unsetenv("LC_ALL");
  ASSERT_EQ(r.status, 0) << r.err;
  // The root's label entry (which the engine reads first) in code page 850.
  ASSERT_EQ(RootLabels(vol), std::vector<std::string>{"CAF\x90 1     "});
  FatMachine m(8000, 0x01);
  m.PutVolume(vol);
  m.Open();
  char label[256];
  // Filled with a non-zero byte, so the comparison only holds if the reader writes the terminator
  // itself.
  std::memset(label, 'x', sizeof label);
  ASSERT_EQ(ksFsReadLabel(m.Part(), label, sizeof label), 0);
  EXPECT_STREQ(label, "CAF\xC9 1");
  // Room for three characters and the terminator; cutting the label still counts as success.
  char small[4];
  ASSERT_EQ(ksFsReadLabel(m.Part(), small, sizeof small), 0);
  EXPECT_STREQ(small, "CAF");
  EXPECT_EQ(m.Part()->pVolume, nullptr);
}

TEST(FatLabelRoot, FullFixedRootRefusesWithoutWriting) {
  TempDir tmp;
  const std::string vol = tmp / "vol.img";
  // 16 root entries, used up by 16 files whose short upper-case names take one entry each. Without
  // a label entry to reuse, there is no slot left.
  MkfsFat(vol, 8000, {"-F", "12", "-r", "16"});
  setenv("MTOOLS_SKIP_CHECK", "1", 1);
  vt::test::WriteFile(tmp / "f", "x");
  for (int i = 0; i < 16; ++i)
    ASSERT_EQ(Mtools("mcopy", vol, {tmp / "f", "::F" + std::to_string(i) + ".TXT"}).status, 0) << i;
  FatMachine m(8000, 0x01);
  m.PutVolume(vol);
  m.Open();
  EXPECT_EQ(ksSetVolumeLabel(m.Part(), "FULL"), KSERR_FAT_ROOT_FULL);
  m.Close();
  // The boot field must still hold what formatting left there, so a refusal may not update one
  // place alone.
  EXPECT_EQ(BootLabel(m.Extract(8000), false), "NO NAME    ");
}

TEST(FatLabelRoot, FullFat32RootClusterGrows) {
  TempDir tmp;
  const std::string vol = tmp / "vol.img";
  // One sector a cluster gives the root 16 entries, which the files fill. The label needs a 17th,
  // so the root's chain has to gain a cluster, which a fixed root can't do.
  MkfsFat(vol, 600000, {"-F", "32", "-s", "1"});
  fatvoltest::Files files;
  for (int i = 0; i < 16; ++i) files["::F" + std::to_string(i) + ".TXT"] = std::to_string(i);
  fatvoltest::FillVolume(vol, tmp.path(), files);
  FatMachine m(600000, 0x0B);
  m.PutVolume(vol);
  m.Open();
  ASSERT_EQ(ksSetVolumeLabel(m.Part(), "GROWN"), 0) << m.Log();
  m.Close();
  const std::string out = m.Extract(600000);
  const FsckReport f = Fsck(out);
  EXPECT_EQ(f.status, 0) << f.text;
  EXPECT_EQ(FatlabelOf(out), "GROWN");
  fatvoltest::ExpectFiles(out, files);
}

}  // namespace
