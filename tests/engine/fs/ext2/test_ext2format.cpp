// ext2Format: the new file system passes e2fsck and looks as the format
// promises (revision 0, 1 KiB blocks, 5 % reserved, the label, a 12-block
// lost+found); bad sectors found by the surface test end in the bad-block
// inode, and one in the primary superblock area stops the format.
#include "engine/core/kernel/fsdriver.h"
#include "engine/fs/ext2/ext2vol.h"
#include "tests/engine/fs/ext2/ext2_fixture.h"

namespace {

using namespace ext2test;

constexpr uint32_t kStart = 16065;

class Ext2Format : public Ext2Machine {
 protected:
  void Partition(uint32_t sects) {
    Layout(uint64_t{kStart + sects + 2048} * 512,
           "label: dos\nstart=" + std::to_string(kStart) + ", size=" + std::to_string(sects) + ", type=83\n");
  }
};

TEST_F(Ext2Format, NewVolumesPassTheCheckAtSeveralSizes) {
  // 8 MiB, 100 MiB, 2 GiB (less a sector: an odd count leaves it out).
  for (const uint32_t sects : {16384u, 204800u, 4194303u}) {
    SCOPED_TRACE(sects);
    Partition(sects);
    Open();
    partition_info_tag* pi = Part(kStart);
    ASSERT_NE(pi, nullptr);
    const FS_DRIVER* d = ksFindFsDriver(FS_EXT2);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->format(pi, 0, FS_EXT2, "fresh-volume", 0), 0) << m.Log();
    EXPECT_EQ(pi->ucFsType, FS_EXT2);
    m.Close();
    const RunResult f = Fsck(Img(), kStart);
    EXPECT_EQ(f.status, 0) << f.out << f.err;
    const std::string h = DumpHeader(Img(), kStart);
    EXPECT_EQ(Field(h, "Filesystem revision #:").substr(0, 1), "0") << h;
    EXPECT_EQ(NumField(h, "Block size:"), 1024u);
    const uint64_t blocks = NumField(h, "Block count:");
    EXPECT_LE(blocks, sects / 2);
    EXPECT_GT(blocks + 8192 + 60, sects / 2);
    EXPECT_NEAR(static_cast<double>(NumField(h, "Reserved block count:")), static_cast<double>(blocks / 20), 1.0);
    EXPECT_EQ(Field(h, "Filesystem volume name:"), "fresh-volume");
    EXPECT_NE(vt::test::Run({"blkid", "-p", "-O", Bytes(kStart), Img()}).out.find("LABEL=\"fresh-volume\""), std::string::npos);
    EXPECT_NE(vt::test::Run({"debugfs", "-R", "stat /lost+found", At(Img(), kStart)}).out.find("Size: 12288"), std::string::npos);
    // The engine reads what it wrote.
    Open();
    uint32_t freeSects = 0;
    EXPECT_EQ(ext2EstimateFilesAndFreeSects(Part(kStart), &freeSects), 0);
    EXPECT_EQ(freeSects, NumField(h, "Free blocks:") * 2);
    m.Close();
  }
}

TEST_F(Ext2Format, NoLabelLeavesTheNameEmpty) {
  Partition(16384);
  Open();
  ASSERT_EQ(ext2Format(Part(kStart), nullptr, 0), 0);
  m.Close();
  EXPECT_EQ(vt::test::ReadSectors(Img(), kStart + 2, 2).at(120), 0);
  EXPECT_EQ(Fsck(Img(), kStart).status, 0);
}

TEST_F(Ext2Format, BadSectorsBecomeBadBlocks) {
  // Sector 2 of block 5000, both sectors of block 8191 (group 0's last), and
  // block 12000 in group 1.
  Partition(40000);
  const uint32_t b5000 = kStart + 10001, b8191 = kStart + 16382, g1 = kStart + 2 * 12000;
  Open("BadSectors=" + std::to_string(b5000) + "," + std::to_string(b8191) + "-" + std::to_string(b8191 + 1) + "," +
       std::to_string(g1) + "\n");
  ASSERT_EQ(ext2Format(Part(kStart), "bad", 1), 0) << m.Log();
  m.Close();
  const RunResult f = Fsck(Img(), kStart);
  EXPECT_EQ(f.status, 0) << f.out << f.err;
  EXPECT_EQ(BadBlocks(Img(), kStart), (std::vector<uint64_t>{5000, 8191, 12000}));
}

TEST_F(Ext2Format, ABadSectorInThePrimaryAreaStopsTheFormat) {
  Partition(16384);
  // Block 3: just past the superblock and the one descriptor block.
  Open("BadSectors=" + std::to_string(kStart + 6) + "\n");
  EXPECT_EQ(ext2Format(Part(kStart), "bad", 1), KSERR_EXT2_MISC);
}

}  // namespace
