// FAT volumes other tools made in less common forms: logical sectors of 1024
// to 4096 bytes (mkfs.fat -S) moved, resized and given other clusters, and a
// volume whose two FATs differ moved.  Judged by fsck.fat -n, mtools and
// sfdisk; a refused move by the image's sha256.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/kserror.h"
#include "engine/core/move/ksmove.h"
#include "engine/fs/fat/fatlimits.h"
#include "engine/fs/fat/fatvol.h"
#include "tests/engine/fs/fat/fat_fixture.h"
#include "tests/engine/fs/fat/fatgeo_testutil.h"
#include "tests/engine/fs/fat/fatvol_testutil.h"
#include "tests/support/engine_machine.h"
#include "tests/support/test_bridge.h"

namespace {

using namespace fattest;
using namespace fatvoltest;
using namespace fatgeotest;
using vt::test::ReadSectors;
using vt::test::WriteSectors;

constexpr uint32_t kCylS = 255 * 63;

std::vector<uint8_t> Table(uint32_t start, uint32_t size, uint8_t type) {
  std::vector<uint8_t> s(512, 0);
  uint8_t* p = &s[446];
  auto chs = [](uint8_t* q, uint32_t lba) {
    const uint32_t c = std::min<uint32_t>(lba / kCylS, 1023), h = (lba / 63) % 255, sec = lba % 63 + 1;
    q[0] = static_cast<uint8_t>(h);
    q[1] = static_cast<uint8_t>((sec & 0x3F) | ((c >> 2) & 0xC0));
    q[2] = static_cast<uint8_t>(c);
  };
  p[0] = 0x80;
  chs(p + 1, start);
  p[4] = type;
  chs(p + 5, start + size - 1);
  put_le32(p, 8, start);
  put_le32(p, 12, size);
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

// One disk holding a volume file at `start`, opened by the disk library.
class OddFat : public ::testing::Test {
 protected:
  void Put(const std::string& vol, uint32_t diskCyls, uint32_t start, uint32_t size, uint8_t type) {
    img_ = m_.Img(0);
    vt::test::MakeSparseImage(img_, uint64_t{diskCyls} * kCylS * 512);
    WriteSectors(img_, 0, Table(start, size, type));
    CopyRange(vol, 0, img_, uint64_t{start} * 512, vt::test::FileSize(vol));
  }
  void Open() {
    m_.disks = 1;
    m_.Ready();
    ASSERT_EQ(LibOpenDisk(), 0) << m_.Log();
  }
  // The partition's sectors as a volume file of their own.
  std::string Out(uint32_t start, uint32_t size) {
    const std::string out = tmp_ / "out.img";
    std::filesystem::remove(out);
    vt::test::MakeSparseImage(out, uint64_t{size} * 512);
    CopyRange(img_, uint64_t{start} * 512, out, 0, uint64_t{size} * 512);
    return out;
  }
  vt::test::EngineOverMachine m_;
  const vt::test::TempDir& tmp_ = m_.Dir();
  std::string img_;
  vt::test::TestBridge bridge_;
};

}  // namespace

// A FAT32 volume of 1024- or 4096-byte sectors moves: its boot sector and the
// backup of it both carry the new start (fsck.fat compares them).
TEST_F(OddFat, Fat32WithLargeSectorsMovesWithItsBackupBootSector) {
  struct Case {
    uint32_t sectBytes, cyls, diskCyls;
  } const cases[] = {{512, 5, 12}, {1024, 10, 24}, {4096, 36, 80}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sectBytes) + "-byte sectors");
    m_.Close();
    const uint32_t start = 63, size = c.cyls * kCylS - 63;
    const std::string vol = tmp_ / "vol.img";
    std::filesystem::remove(vol);
    MkfsFat(vol, size, {"-F", "32", "-S", std::to_string(c.sectBytes), "-s", "1", "-h", "63"});
    const Files files = MixedFiles(c.sectBytes);
    FillVolume(vol, tmp_.path(), files);
    ASSERT_EQ(Fsck(vol).status, 0);
    Put(vol, c.diskCyls, start, size, 0x0B);
    Open();
    partition_info_tag* pi = vt::test::PartAt(0, start);
    ASSERT_NE(pi, nullptr);
    const uint32_t to = (c.diskCyls - c.cyls - 1) * kCylS + 63;
    ASSERT_EQ(ksMove(pi, to, 0), 0) << m_.Log();
    ASSERT_EQ(pi->ulStart, to);
    m_.Close();
    const FsckReport f = Fsck(Out(to, size));
    EXPECT_EQ(f.status, 0) << f.text;
    EXPECT_EQ(f.text.find("differences between boot sector and its backup"), std::string::npos) << f.text;
    EXPECT_EQ(f.hidden, to) << f.text;
    ExpectFiles(img_ + "@@" + std::to_string(uint64_t{to} * 512), files);
  }
}

// FAT16 of 2048- and 4096-byte sectors on partitions of 55 to 235 MB: fewer
// than 65536 logical sectors, but far more than 32 MB; after a cluster
// change and a shrink the type byte still says a FAT16 above 32 MB (06).
TEST_F(OddFat, Fat16WithLargeSectorsIsTypedBySizeInBytes) {
  struct Case {
    uint32_t sectBytes, cyls;
    int cylDelta;
    bool doubleClusters;
  } const cases[] = {{2048, 8, 1, false}, {2048, 13, -1, false}, {4096, 29, 0, true}, {4096, 29, -2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sectBytes) + "-byte sectors, " + std::to_string(c.cyls) + " cylinders, " +
                 std::to_string(c.cylDelta));
    const uint32_t size = c.cyls * kCylS - 63;
    vt::test::TempDir tmp;
    const std::string vol = tmp / "vol.img";
    MkfsFat(vol, size, {"-F", "16", "-S", std::to_string(c.sectBytes), "-h", "63"});
    const FsckReport made = Fsck(vol);
    ASSERT_EQ(made.status, 0) << made.text;
    ASSERT_LT(made.totalSects, 65536u);
    const Files files = MixedFiles(made.bytesPerClust);
    FillVolume(vol, tmp.path(), files);
    FatMachine fm(size, 0x06);
    fm.PutVolume(vol);
    fm.Open();
    const uint32_t newSize = (c.cyls + c.cylDelta) * kCylS - 63;
    {
      FAT_VOLUME v(fm.Part());
      ASSERT_EQ(v.Init(), 0) << fm.Log();
      FAT_LIMITS lim;
      lim.clustBytes = c.doubleClusters ? made.bytesPerClust * 2 : made.bytesPerClust;
      lim.fatType = FAT_TYPE_FAT16;
      lim.plannedSize = newSize;
      lim.rootCapacity = made.rootEntries;
      ASSERT_EQ(v.ChangeGeometry(&lim, 0), 0) << fm.Log();
    }
    fm.Close();
    const SfdiskPart p = ProbeSfdisk(fm.Image());
    EXPECT_EQ(p.size, newSize);
    EXPECT_EQ(p.type, "6");
    const std::string out = fm.Extract(p.size, "after.img");
    const FsckReport f = Fsck(out);
    EXPECT_EQ(f.status, 0) << f.text;
    EXPECT_EQ(f.fatBits, 16u);
    ExpectExtracted(out, tmp.path(), files);
  }
}

// Two FATs that differ (a cluster taken in the second copy only): the move
// either refuses before writing anything or completes and says so, leaving a
// volume fsck.fat passes with every file; never an error after the move.
TEST_F(OddFat, AMoveOfAVolumeWhoseFatsDifferReportsWhatHappened) {
  const uint32_t start = 63, size = 3 * kCylS - 63;
  const std::string vol = tmp_ / "vol.img";
  MkfsFat(vol, size, {"-F", "16", "-s", "4", "-h", "63"});
  const Files files = MixedFiles(2048);
  FillVolume(vol, tmp_.path(), files);
  const FsckReport made = Fsck(vol);
  ASSERT_EQ(made.status, 0) << made.text;
  // The last cluster's entry of FAT 2 says end of chain; FAT 1 says free.
  {
    const uint32_t fat2 = made.reserved + made.sectsPerFat;
    const uint32_t entry = made.clusters + 1;
    std::vector<uint8_t> s = ReadSectors(vol, fat2 + entry * 2 / 512, 1);
    put_le16(s.data(), entry * 2 % 512, 0xFFFF);
    WriteSectors(vol, fat2 + entry * 2 / 512, s);
  }
  const FsckReport damaged = Fsck(vol);
  ASSERT_NE(damaged.text.find("differ"), std::string::npos) << damaged.text;
  Put(vol, 12, start, size, 0x06);
  const std::string before = vt::test::Sha256(img_);
  Open();
  partition_info_tag* pi = vt::test::PartAt(0, start);
  ASSERT_NE(pi, nullptr);
  const uint32_t to = 6 * kCylS + 63;
  const int rc = ksMove(pi, to, 0);
  const uint32_t now = pi->ulStart;
  m_.Close();
  const std::string table = vt::test::Run({"sfdisk", "-d", img_}).out;
  if (rc != 0) {
    EXPECT_EQ(vt::test::Sha256(img_), before) << "rc " << rc << "\n" << table;
  } else {
    EXPECT_EQ(now, to);
    EXPECT_TRUE(vt::test::ReFound(table, "start=\\s*" + std::to_string(to) + ", size=\\s*" + std::to_string(size) +
                                             ", type=6")) << table;
    const FsckReport f = Fsck(Out(to, size));
    EXPECT_EQ(f.hidden, to);
    ExpectFiles(img_ + "@@" + std::to_string(uint64_t{to} * 512), files);
  }
  EXPECT_NE(rc, KSERR_TOO_MANY_ERRORS) << m_.Log();
}
