// A FAT partition moved by the move driver: only its used sectors move, every
// file reads the same at the new place (mtools at the new offset), fsck.fat is
// clean and the boot sector's hidden-sector count is the new start; a bad
// sector in the target area under data is moved around.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/disks/kslib.h"
#include "engine/core/move/ksmove.h"
#include "engine/fs/fat/fatvol.h"
#include "tests/engine/fs/fat/fat_fixture.h"
#include "tests/engine/fs/fat/fatvol_testutil.h"
#include "tests/support/engine_machine.h"
#include "tests/support/test_bridge.h"

namespace {

using namespace fattest;
using namespace fatvoltest;
using vt::test::ReadSectors;
using vt::test::WriteSectors;

constexpr uint32_t kCylS = 255 * 63;
constexpr uint32_t kDiskCyls = 12;

std::vector<uint8_t> Table(uint32_t start, uint32_t size, uint8_t type) {
  std::vector<uint8_t> s(512, 0);
  uint8_t* p = &s[446];
  p[0] = 0x80;
  auto chs = [](uint8_t* q, uint32_t lba) {
    const uint32_t c = lba / kCylS, h = (lba / 63) % 255, sec = lba % 63 + 1;
    q[0] = static_cast<uint8_t>(h);
    q[1] = static_cast<uint8_t>((sec & 0x3F) | ((c >> 2) & 0xC0));
    q[2] = static_cast<uint8_t>(c);
  };
  chs(p + 1, start);
  p[4] = type;
  chs(p + 5, start + size - 1);
  put_le32(p, 8, start);
  put_le32(p, 12, size);
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

struct MoveRow {
  const char* name;
  int kind;
  uint32_t spc;
  uint32_t start;   // the partition's first sector
  uint32_t cyls;    // its size in cylinders (less the first track when it starts at 63)
  uint8_t type;
  uint32_t to;      // requested new start
  bool badUnderData;  // a bad sector in the target area under a file
};

class FatMove : public ::testing::TestWithParam<MoveRow> {
 protected:
  std::string Log() const { return m_.Log(); }
  // One disk, disk0.img; the scratch volumes beside it.
  vt::test::EngineOverMachine m_;
  const vt::test::TempDir& tmp_ = m_.Dir();
};

TEST_P(FatMove, FilesArriveAndTheBootSectorFollows) {
  const MoveRow r = GetParam();
  const uint32_t size = r.cyls * kCylS - (r.start % kCylS);
  const std::string vol = tmp_ / "vol.img";
  MkfsFat(vol, size, {"-F", std::to_string(r.kind), "-s", std::to_string(r.spc), "-h", std::to_string(r.start)});
  const Files files = MixedFiles(r.spc * 512);
  FillVolume(vol, tmp_.path(), files);

  const std::string img = m_.Img(0);
  vt::test::MakeSparseImage(img, uint64_t{kDiskCyls} * kCylS * 512);
  WriteSectors(img, 0, Table(r.start, size, r.type));
  CopyRange(vol, 0, img, uint64_t{r.start} * 512, vt::test::FileSize(vol));

  // Where a bad sector goes: under the third cluster of BIG.BIN at the new
  // place (the target's offsets are the volume's).
  std::string keys;
  uint32_t badRel = 0;
  if (r.badUnderData) {
    const FsckReport f = Fsck(vol);
    const auto m = Mtools("mshowfat", vol, {"::SUB/DEEP/BIG.BIN"});
    ASSERT_EQ(m.status, 0) << m.err;
    // "<3-10>..." lists the chain; the first cluster number is enough here.
    const size_t lt = m.out.find('<');
    ASSERT_NE(lt, std::string::npos) << m.out;
    const uint32_t c = static_cast<uint32_t>(std::stoul(m.out.substr(lt + 1)));
    badRel = f.firstDataSect + (c - 2) * r.spc + 1;
    const uint32_t bad = r.to + badRel;
    keys = "BadSectors=" + std::to_string(bad) + "\n";
  }
  m_.disks = 1;
  m_.diskLines[0] = keys;
  m_.Ready();
  ASSERT_EQ(LibOpenDisk(), 0) << Log();
  partition_info_tag* pi = vt::test::PartAt(0, r.start);
  ASSERT_NE(pi, nullptr);
  ASSERT_EQ(pi->ucFsType, r.kind == 32 ? FS_FAT32 : FS_FAT);

  vt::test::TestBridge bridge;
  ASSERT_EQ(ksMove(pi, r.to, r.badUnderData ? MOVE_MODE_TEST_BAD_SECTS : 0), 0) << Log();
  const uint32_t now = pi->ulStart;
  EXPECT_EQ(now, r.to);
  EXPECT_NE(Log().find("FAT_VOLUME::BeginMove"), std::string::npos);
  m_.Close();

  // The volume at its new place, as other tools see it.
  const std::string out = tmp_ / "out.img";
  vt::test::MakeSparseImage(out, uint64_t{size} * 512);
  CopyRange(img, uint64_t{now} * 512, out, 0, uint64_t{size} * 512);
  const FsckReport f = Fsck(out);
  EXPECT_EQ(f.status, 0) << f.text;
  EXPECT_EQ(f.hidden, now);
  ExpectFiles(img + "@@" + std::to_string(uint64_t{now} * 512), files);
  if (r.badUnderData) {
    // The cluster over the bad sector is marked bad in the FAT; the file that
    // was to land there lives elsewhere (its checksum was compared above).
    EXPECT_NE(Log().find("Bad physical sector"), std::string::npos);
    const uint32_t clust = (badRel - f.firstDataSect) / r.spc + 2;
    const std::vector<uint8_t> fat = ReadSectors(out, f.reserved + clust * 2 / 512, 1);
    EXPECT_EQ(get_le16(fat.data(), clust * 2 % 512), 0xFFF7u);
  }
  // The partition's type byte fits the FAT.
  EXPECT_EQ(ReadSectors(img, 0, 1)[446 + 4], r.type);
}

INSTANTIATE_TEST_SUITE_P(
    Moves, FatMove,
    ::testing::Values(
        // Up into overlapping space, small clusters: whole used clusters move.
        MoveRow{"Fat16UpOverlap", 16, 4, 63, 3, 0x06, 2 * kCylS + 63, false},
        // Down into overlapping space, large clusters: only what sizes reach.
        MoveRow{"Fat16DownOverlapLargeClusters", 16, 8, 5 * kCylS, 4, 0x06, 3 * kCylS, false},
        MoveRow{"Fat12Down", 12, 8, 6 * kCylS, 1, 0x01, 2 * kCylS, false},
        MoveRow{"Fat32Up", 32, 1, 63, 5, 0x0B, 3 * kCylS + 63, false},
        // A bad sector at the new place under a file: the file goes elsewhere.
        MoveRow{"Fat16BadSectorUnderData", 16, 4, 63, 3, 0x06, 5 * kCylS + 63, true}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
