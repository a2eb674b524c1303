// HPFS format judged by the tests' decoder, the engine's own check and
// blkid; then the volume's label, serial, bad sectors and geometry changed
// through the engine and the volume decoded again; free space.
#include <memory>
#include <random>
#include "tests/support/retext.h"

#include <gtest/gtest.h>

#include "engine/core/kernel/fsdriver.h"
#include "engine/core/kernel/kserrtab.h"
#include "engine/fs/hpfs/hpfscheck.h"
#include "engine/fs/hpfs/hpfsformat.h"
#include "engine/fs/hpfs/hpfsvol.h"
#include "tests/engine/fs/hpfs/hpfs_fixture.h"
#include "tests/engine/fs/hpfs/hpfs_testutil.h"
#include "tests/support/hpfs_decoder.h"

namespace hpfstest {
namespace {

// Probes at the partition's byte offset, kStart sectors of 512 bytes, since the image is a whole
// disk. Just the standard output is returned; a caller that needs the exit status has to run blkid
// itself.
std::string Blkid(const std::string& image) {
  return vt::test::Run({"blkid", "-p", "-O", std::to_string(kStart * 512), "-o", "export", image}).out;
}

// The key has to start the text or follow a newline, so TYPE cannot match inside a longer name
// such as PTTYPE. A missing key and an empty value both give the empty string.
std::string Field(const std::string& text, const std::string& key) {
  vt::test::ReGroups m;
  if ((m = vt::test::ReSearch(text, "(^|\n)" + key + "=([^\n]*)"))) return m[2];
  return "";
}

// Through the driver record, as the engine formats: the record then names HPFS.
int Format(HpfsDisk& d, const char* label, uint32_t mode) {
  const FS_DRIVER* drv = ksFindFsDriver(FS_HPFS);
  if (!drv || !drv->format) return -1;
  return drv->format(d.Part(), d.Handle(), FS_HPFS, label, mode);
}

// The directory band's size in sectors for a volume of v sectors. It grows by 20 for each whole
// 2048 sectors: 40000 >> 11 is 19, so 380. The pieces meet without a jump: 20480 gives 10 * 20 =
// 200, and 1638400 gives 800 * 20 = 16000, the ceiling.
uint32_t ExpectedBand(uint32_t v) { return v <= 0x4FFF ? 200 : v < 1638401 ? (v >> 11) * 20 : 16000; }

// The parameter is the partition's size in sectors, before it is rounded down to a volume size.
class HpfsFormatSizes : public ::testing::TestWithParam<uint32_t> {};

TEST_P(HpfsFormatSizes, DecoderCheckAndBlkidAgree) {
  const uint32_t size = GetParam();
  HpfsDisk d(size);
  d.Open();
  const int rc = FormatHpfsPartition(d.Part(), "Hpfs vol", 0);
  // Of the table's sizes just 399 ends here; 403, which rounds down to a volume of 400 sectors,
  // has to format.
  if (size < 403) {
    EXPECT_EQ(rc, KSERR_HPFS_TOO_SMALL);
    return;
  }
  ASSERT_EQ(rc, 0) << d.Log();
  // A volume covers whole groups of four sectors: 32767 becomes 32764. The boot sector still
  // records the full partition size, hence the separate check of hugeSects below.
  const uint32_t vol = size & ~3u;
  const uint32_t serial = d.Part()->ulSerial;
  EXPECT_NE(serial, 0u);
  EXPECT_STREQ(d.Part()->szLabel, "HPFS VOL");
  hpfs_chkdsk_tag report{};
  ASSERT_EQ(ksHpfsCheckDisk(d.Part(), &report), 0) << d.Log();
  d.Close();

  Decoded dec = DecodeHpfs(d.Image(), kStart * 512, size);
  ASSERT_TRUE(dec.ok()) << dec.Report();
  EXPECT_EQ(dec.sectsOnVol, vol);
  EXPECT_EQ(dec.hugeSects, size);
  EXPECT_EQ(dec.hiddenSects, kStart);
  // Format upper-cases the label and pads it with blanks to 11 characters on disk, while the
  // partition record holds it without the padding.
  EXPECT_EQ(dec.label, "HPFS VOL   ");
  EXPECT_EQ(dec.serial, serial);
  // 0x800000 is 8388608, so the table's last size alone expects version 3. The version blkid
  // prints stays 2 even there.
  EXPECT_EQ(dec.funcVersion, vol > 0x800000 ? 3 : 2);
  // Mode 0 skips the sector test, which leaves this flag set; a format with mode 1 is expected to
  // leave 0.
  EXPECT_EQ(dec.spareFlags, 0x20);
  EXPECT_EQ(dec.dirbandSects, ExpectedBand(vol));
  // One hot-fix entry for each 400 sectors, up to 100: a volume of 400 gets 1, one of 32764 gets
  // 81.
  EXPECT_EQ(dec.maxHotfixes, vol > 39999 ? 100u : vol / 400);
  EXPECT_EQ(dec.codePages, 2u);
  EXPECT_EQ(dec.files.size(), 1u);  // the root alone
  // The engine reports free space less a reserve of a fiftieth, at most 4096 sectors: 16384 gives
  // 327, 1638400 would give 32768 and is capped. The report stops at zero instead of wrapping
  // below it.
  const uint32_t reserve = std::min<uint32_t>(vol / 50, 4096);
  EXPECT_EQ(report.totalSects, vol);
  EXPECT_EQ(report.freeSects, dec.freeSects > reserve ? dec.freeSects - reserve : 0);
  EXPECT_EQ(report.totalBytes, uint64_t{vol} * 512);

  const std::string b = Blkid(d.Image());
  EXPECT_EQ(Field(b, "TYPE"), "hpfs") << b;
  EXPECT_EQ(Field(b, "VERSION"), "2") << b;
  EXPECT_EQ(Field(b, "LABEL"), R"(HPFS\ VOL)") << b;  // blkid escapes the blank
  char uuid[16];
  snprintf(uuid, sizeof uuid, "%04X-%04X", serial >> 16, serial & 0xFFFF);
  EXPECT_EQ(Field(b, "UUID"), uuid) << b;
}

// The pairs straddle limits: the smallest size, rounding (16384 and 16385 give the same volume),
// the switch of placement at 32768, and the band's ceiling. The last size passes the function
// version's limit.
INSTANTIATE_TEST_SUITE_P(Table, HpfsFormatSizes,
                         ::testing::Values(399u, 403u, 16384u, 16385u, 32767u, 32768u, 1638400u, 1638401u,
                                           8388612u));

// Sizes drawn with a fixed seed across the band and placement boundaries:
// every volume decodes clean and passes the engine's check.
TEST(HpfsFormat, RandomSizesGiveConsistentVolumes) {
  std::mt19937 rng(140);
  for (int i = 0; i < 8; ++i) {
    // Sizes run from 403, the smallest that formats, to 120402. The mode is drawn from the same
    // generator, so an added draw changes the cases that follow.
    const uint32_t size = 403 + rng() % 120000;
    SCOPED_TRACE(size);
    HpfsDisk d(size);
    d.Open();
    ASSERT_EQ(FormatHpfsPartition(d.Part(), "R", rng() % 2), 0) << d.Log();
    EXPECT_EQ(ksHpfsCheckDisk(d.Part(), nullptr), 0) << d.Log();
    d.Close();
    const Decoded dec = DecodeHpfs(d.Image(), kStart * 512, size);
    EXPECT_TRUE(dec.ok()) << dec.Report();
    EXPECT_EQ(dec.dirbandSects, ExpectedBand(size & ~3u));
  }
}

TEST(HpfsFormat, SmallAndLargeVolumePlacements) {
  for (uint32_t size : {32767u, 32768u}) {
    HpfsDisk d(size);
    d.Open();
    ASSERT_EQ(FormatHpfsPartition(d.Part(), nullptr, 0), 0);
    d.Close();
    // The super block is sector 16 of the partition. Its fields are little-endian, and the top
    // byte is widened before the shift because a value of 0x80 or more would overflow a signed
    // int.
    const auto sb = vt::test::ReadSectors(d.Image(), kStart + 16, 1);
    const uint32_t root = sb[12] | (sb[13] << 8) | (sb[14] << 16) | (uint32_t{sb[15]} << 24);
    const uint32_t band = sb[52] | (sb[53] << 8) | (sb[54] << 16) | (uint32_t{sb[55]} << 24);
    const uint32_t uid = sb[96] | (sb[97] << 8) | (sb[98] << 16) | (uint32_t{sb[99]} << 24);
    if (size == 32767) {
      EXPECT_GT(root, uid) << "small volumes put the root fnode after the user ID table";
    } else {
      EXPECT_LT(root, band) << "large volumes put the root fnode just below the band";
    }
    EXPECT_TRUE(DecodeHpfs(d.Image(), kStart * 512, size).ok());
  }
}

TEST(HpfsFormat, OverAnOldFatVolumeBlkidSeesOnlyHpfs) {
  HpfsDisk d(40000);
  const std::string fat = d.Path("fat.img");
  vt::test::MakeSparseImage(fat, 40000ull * 512);
  ASSERT_EQ(vt::test::Run({"mkfs.fat", "-F", "16", fat}).status, 0);
  // Only the leading 400 sectors are copied, enough to put the FAT boot sector where blkid would
  // find it if the format left it behind.
  vt::test::WriteSectors(d.Image(), kStart, vt::test::ReadSectors(fat, 0, 400));
  d.Open();
  ASSERT_EQ(FormatHpfsPartition(d.Part(), "NEW", 1), 0) << d.Log();
  d.Close();
  // Run directly because the exit status matters: a low-level probe that finds several conflicting
  // signatures fails instead of naming one.
  const vt::test::RunResult r = vt::test::Run({"blkid", "-p", "-O", std::to_string(kStart * 512), "-o", "export",
                                               d.Image()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Field(r.out, "TYPE"), "hpfs") << r.out << r.err;
  const Decoded dec = DecodeHpfs(d.Image(), kStart * 512, 40000);
  EXPECT_TRUE(dec.ok()) << dec.Report();
  EXPECT_EQ(dec.spareFlags, 0) << "a tested volume clears the untested flag";
  EXPECT_EQ(std::stoul(vt::test::Run({"sfdisk", "--part-type", d.Image(), "1"}).out, nullptr, 16), 7u);
}

TEST(HpfsFormat, BadSectorsFoundByTheTest) {
  {  // in the system area: refused before anything is written
    HpfsDisk d(20000);
    const std::string before = vt::test::Sha256(d.Image());
    // BadSectors takes sector numbers of the whole disk, so kStart + 5 is sector 5 of the volume.
    d.Open("BadSectors=" + std::to_string(kStart + 5));
    EXPECT_EQ(FormatHpfsPartition(d.Part(), nullptr, 1), KSERR_HPFS_BAD_SYSTEM_AREA);
    d.Close();
    EXPECT_EQ(vt::test::Sha256(d.Image()), before);
  }
  {  // elsewhere: listed and kept out of use
    // 20002 rounds down to a volume of 20000, which leaves sector 20001 inside the partition but
    // outside the volume.
    HpfsDisk d(20002);
    d.Open("BadSectors=" + std::to_string(kStart + 5000) + "-" + std::to_string(kStart + 5002) + "," +
           std::to_string(kStart + 20001));
    ASSERT_EQ(FormatHpfsPartition(d.Part(), nullptr, 1), 0) << d.Log();
    EXPECT_EQ(ksHpfsCheckDisk(d.Part(), nullptr), 0) << d.Log();
    d.Close();
    const Decoded dec = DecodeHpfs(d.Image(), kStart * 512, 20002);
    EXPECT_TRUE(dec.ok()) << dec.Report();
    EXPECT_EQ(dec.badList, (std::vector<uint32_t>{5000, 5001, 5002}));  // 20001 lies past the volume
  }
}

TEST(HpfsFormat, RefusesAnUnlockedPartition) {
  HpfsDisk d(20000);
  const std::string before = vt::test::Sha256(d.Image());
  // The false leaves the partition unlocked, and the equal hashes show that the refusal comes
  // before any change to the image.
  d.Open("", false);
  EXPECT_EQ(FormatHpfsPartition(d.Part(), nullptr, 0), KSERR_LOCK_VIOLATION);
  d.Close();
  EXPECT_EQ(vt::test::Sha256(d.Image()), before);
}

TEST(HpfsFormat, EngineChangesLabelSerialBadSectorsAndGeometry) {
  HpfsDisk d(40000);
  d.Open();
  ASSERT_EQ(Format(d, "FIRST", 0), 0);
  EXPECT_EQ(d.Part()->ucFsType, FS_HPFS);
  // Formatting needed the lock; the test gives it up here, before the label and the other changes.
  ASSERT_EQ(ksLogUnlock(d.Handle(), 0), 0);
  ASSERT_EQ(ksSetVolumeLabel(d.Part(), "Second"), 0);
  EXPECT_STREQ(d.Part()->szLabel, "Second");
  {
    HPFS_VOLUME vol(d.Part());
    ASSERT_EQ(vol.Init(), 0);
    ASSERT_EQ(vol.AssignSerialNumber(0xCAFE1234), 0);
    EXPECT_EQ(d.Part()->ulSerial, 0xCAFE1234u);
    ASSERT_EQ(vol.SetDriveGeometry(16, 32), 0);
    BAD_SECT_LIST bad;
    // 512 entries are one too many for a single list block: its four sectors hold 512 dwords, and
    // the first is not an entry, so 511 fit and a second block is needed.
    for (uint32_t s = 30000; s < 30512; ++s) ASSERT_EQ(bad.AddSectToList(s), 0);
    ASSERT_EQ(vol.AddBadSectors(&bad), 0);
    char label[12];
    ASSERT_EQ(vol.GetVolLabel(label, sizeof label), 0);
    // Six characters are compared because what pads the label after them is not the point here.
    EXPECT_EQ(std::string(label, 6), "Second");
    // All already listed: the count stays.
    BAD_SECT_LIST again;
    ASSERT_EQ(again.AddSectToList(30000), 0);
    ASSERT_EQ(vol.AddBadSectors(&again), 0);
  }
  EXPECT_EQ(ksHpfsCheckDisk(d.Part(), nullptr), 0) << d.Log();
  d.Close();
  const Decoded dec = DecodeHpfs(d.Image(), kStart * 512, 40000);
  ASSERT_TRUE(dec.ok()) << dec.Report();
  // A label set later keeps its case and is padded with NULs, unlike the blanks of a format. The
  // length 11 is given because the string would otherwise end at the first NUL.
  EXPECT_EQ(dec.label, std::string("Second\0\0\0\0\0", 11));
  EXPECT_EQ(dec.serial, 0xCAFE1234u);
  EXPECT_EQ(dec.heads, 16);
  EXPECT_EQ(dec.sectsPerTrack, 32);
  ASSERT_EQ(dec.badList.size(), 512u);
  EXPECT_EQ(dec.badList.back(), 30511u);

  // Cleared again: the second list block is given back, the checksums hold.
  d.Open();
  {
    // The inner block ends the volume object before the disk is closed.
    HPFS_VOLUME vol(d.Part());
    ASSERT_EQ(vol.Init(), 0);
    ASSERT_EQ(vol.ClearBadSectors(), 0);
  }
  d.Close();
  const Decoded cleared = DecodeHpfs(d.Image(), kStart * 512, 40000);
  EXPECT_TRUE(cleared.ok()) << cleared.Report();
  EXPECT_TRUE(cleared.badList.empty());
  // The 512 sectors come back together with the four of the second list block; the first block
  // stays allocated.
  EXPECT_EQ(cleared.freeSects, dec.freeSects + 512 + 4);
}

TEST(HpfsFormat, FreeSpaceOfTheRecord) {
  HpfsDisk d(300000);
  d.Open();
  ASSERT_EQ(Format(d, nullptr, 0), 0);
  // A file count of zero on entry asks for the figure to be worked out; the next test passes a
  // known one.
  uint32_t free = 0, files = 0;
  ASSERT_EQ(ksFsFreeSects(d.Part(), &free, &files), 0);
  d.Close();
  const Decoded dec = DecodeHpfs(d.Image(), kStart * 512, 300000);
  ASSERT_TRUE(dec.ok());
  EXPECT_EQ(free, dec.freeSects - 4096);  // a fiftieth is 6,000: the reserve stops at 4,096
  EXPECT_EQ(files, 22u);                  // no dirblk of the band in use yet
}

TEST(HpfsFormat, FreeSpaceOfAPopulatedVolume) {
  HpfsDisk d(40000);
  PopOptions o;
  o.partSects = 40000;
  PopulateHpfs(d.Image(), kStart * 512, o, RichFiles());
  const Decoded dec = DecodeHpfs(d.Image(), kStart * 512, 40000);
  ASSERT_TRUE(dec.ok()) << dec.Report();
  d.Open("", false);
  uint32_t free = 0, files = 7;
  ASSERT_EQ(ksFsFreeSects(d.Part(), &free, &files), 0);
  // The reserve is 40000 / 50 = 800, below the cap of 4096.
  EXPECT_EQ(free, dec.freeSects - 800);
  EXPECT_EQ(files, 7u) << "a count already known is kept";
}

TEST(HpfsFormat, FileSystemsWithoutARecordHaveNoFreeSpaceFigures) {
  // No disk is opened: the type byte alone decides that no driver record applies.
  partition_info_tag pi{};
  pi.ucFsType = 0x42;  // a type byte the engine knows no file system for
  uint32_t free = 0, files = 0;
  EXPECT_EQ(ksFsFreeSects(&pi, &free, &files), FSD_NOT_AVAILABLE);
}

}  // namespace
}  // namespace hpfstest
