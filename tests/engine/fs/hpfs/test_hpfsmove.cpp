// HPFS partitions moved by the move driver by their used sectors: up, down,
// overlapping or not, every file arrives whole, the decoder passes at the new
// place, the boot sector names the new start and blkid still sees the label
// and serial; a bad target sector under a used sector refuses the move, one
// under a free sector joins the bad-sector list.
#include <gtest/gtest.h>

#include "engine/core/kernel/fsdriver.h"
#include "engine/core/kernel/kserrtab.h"
#include "engine/core/move/ksmove.h"
#include "tests/engine/fs/hpfs/hpfs_machine.h"
#include "tests/engine/fs/hpfs/hpfs_testutil.h"

namespace hpfstest {
namespace {

constexpr uint32_t kSize = Cyl(2);

class HpfsMove : public HpfsMachine {
 protected:
  void Volume(uint32_t at) {
    PopOptions opt;
    opt.maxPerDirblk = 4;
    opt.dirblksOutsideBand = true;
    opt.label = "MOVEME";
    opt.serial = 0x1234ABCD;
    Make(10, Cyl(at), kSize, opt, RichFiles());
  }
};

TEST_F(HpfsMove, TheRecordNamesTheVolumeClass) {
  const FS_DRIVER* d = ksFindFsDriver(FS_HPFS);
  ASSERT_NE(d, nullptr);
  EXPECT_NE(d->makeVolume, nullptr);
  EXPECT_NE(d->resize, nullptr);
}

TEST_F(HpfsMove, UpDownOverlappingOrNotTheFilesArrive) {
  struct Case {
    uint32_t from, to;
  } cases[] = {{1, 5}, {6, 1}, {1, 2}, {4, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    Volume(c.from);
    // A free sector of the volume carries a pattern: only used sectors move.
    const uint32_t freeSect = kSize - 100;
    vt::test::WriteSectors(img, Cyl(c.from) + freeSect, std::vector<uint8_t>(512, 0xE5));
    partition_info_tag* pi = Open(Cyl(c.from));
    ASSERT_NE(pi, nullptr);
    ASSERT_EQ(ksMove(pi, Cyl(c.to), 0), 0) << m.Log();
    m.Close();
    const Decoded d = ExpectSame(Cyl(c.to), kSize);
    EXPECT_EQ(d.hiddenSects, Cyl(c.to));
    EXPECT_EQ(Table(), "start=" + std::to_string(Cyl(c.to)) + ",size=" + std::to_string(kSize) + ",type=7");
    if (c.from + 2 <= c.to || c.to + 2 <= c.from) {
      EXPECT_NE(vt::test::ReadSectors(img, Cyl(c.to) + freeSect, 1)[0], 0xE5);
    }
    const std::string b = Blkid(Cyl(c.to));
    EXPECT_NE(b.find("LABEL=MOVEME"), std::string::npos) << b;
    EXPECT_NE(b.find("UUID=1234-ABCD"), std::string::npos) << b;
  }
}

TEST_F(HpfsMove, ABadTargetSectorUnderAUsedSectorRefusesTheMove) {
  Volume(1);
  const std::string sum = vt::test::Sha256(img);
  partition_info_tag* pi = Open(Cyl(1), "BadSectors=" + std::to_string(Cyl(5) + layout.rootFnode) + "\n");
  ASSERT_NE(pi, nullptr);
  EXPECT_EQ(ksMove(pi, Cyl(5), MOVE_MODE_TEST_BAD_SECTS), KSERR_BAD_SECTS_IN_AREA) << m.Log();
  m.Close();
  EXPECT_EQ(vt::test::Sha256(img), sum);
}

TEST_F(HpfsMove, ABadSectorFoundUnderAFreeSectorJoinsTheList) {
  Volume(1);
  const uint32_t bad = kSize - 40;
  partition_info_tag* pi = Open(Cyl(1), "BadSectors=" + std::to_string(Cyl(5) + bad) + "\n");
  ASSERT_NE(pi, nullptr);
  ASSERT_EQ(ksMove(pi, Cyl(5), MOVE_MODE_TEST_BAD_SECTS), 0) << m.Log();
  m.Close();
  const Decoded d = ExpectSame(Cyl(5), kSize);
  EXPECT_EQ(d.badList, std::vector<uint32_t>{bad});
}

}  // namespace
}  // namespace hpfstest
