// ext2 volumes moved by the move driver by their used blocks: up, down,
// overlapping or not, the files arrive whole and e2fsck finds the volume
// clean at its new place; bad sectors of the target refuse the move when a
// block in use would land on one, and join the bad-block inode otherwise.
#include "engine/core/move/ksmove.h"
#include "engine/fs/ext2/ext2vol.h"
#include "tests/engine/fs/ext2/ext2_fixture.h"

namespace {

using namespace ext2test;

constexpr uint32_t C(uint32_t cyls) { return cyls * kCyl; }
constexpr uint32_t kSize = C(3);

class Ext2Move : public Ext2Machine {
 protected:
  // The volume at cylinder `at`, filled with files.
  void Volume(uint32_t at, uint32_t seed, uint32_t blockSize = 1024) {
    Layout(uint64_t{C(10)} * 512,
           "label: dos\nstart=" + std::to_string(C(at)) + ", size=" + std::to_string(kSize) + ", type=83\n");
    files_.reset(new Files(m.Dir() / ("src" + std::to_string(seed)), 24, seed));
    const RunResult r = Mke2fs(Img(), C(at), kSize / (blockSize / 512), blockSize, kAccepted, files_->dir);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::unique_ptr<Files> files_;
};

TEST_F(Ext2Move, UpDownOverlappingOrNotTheFilesArrive) {
  struct Case {
    uint32_t from, to, blockSize;
  } cases[] = {{1, 2, 1024}, {3, 2, 1024}, {1, 5, 1024}, {6, 1, 1024}, {2, 4, 4096}, {4, 3, 4096}};
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to) + ", blocks of " + std::to_string(c.blockSize));
    Volume(c.from, seed++, c.blockSize);
    Open();
    partition_info_tag* pi = Part(C(c.from));
    ASSERT_NE(pi, nullptr);
    ASSERT_EQ(pi->ucFsType, FS_EXT2);
    ASSERT_EQ(ksMove(pi, C(c.to), 0), 0) << m.Log();
    m.Close();
    const RunResult f = Fsck(Img(), C(c.to));
    EXPECT_EQ(f.status, 0) << f.out << f.err;
    files_->Expect(Img(), C(c.to), Scratch());
    const std::string table = vt::test::Run({"sfdisk", "-d", Img()}).out;
    EXPECT_TRUE(vt::test::ReFound(table, "start=\\s*" + std::to_string(C(c.to)) + ", size=\\s*" +
                                                        std::to_string(kSize) + ", type=83"))
        << table;
  }
}

TEST_F(Ext2Move, ABadTargetSectorUnderAUsedBlockRefusesTheMove) {
  Volume(1, 7);
  const std::string before = vt::test::Sha256(Img());
  // The superblock's second sector at the new place.
  Open("BadSectors=" + std::to_string(C(5) + 3) + "\n");
  partition_info_tag* pi = Part(C(1));
  EXPECT_EQ(ksMove(pi, C(5), MOVE_MODE_TEST_BAD_SECTS), KSERR_BAD_SECTS_IN_AREA) << m.Log();
  m.Close();
  EXPECT_EQ(vt::test::Sha256(Img()), before);
}

TEST_F(Ext2Move, ABadTargetSectorUnderAFreeBlockBecomesABadBlock) {
  Volume(1, 9);
  // Block 24000 of the volume at its new place is free.
  Open("BadSectors=" + std::to_string(C(5) + 2 * 24000 + 1) + "\n");
  partition_info_tag* pi = Part(C(1));
  ASSERT_EQ(ksMove(pi, C(5), MOVE_MODE_TEST_BAD_SECTS), 0) << m.Log();
  m.Close();
  const RunResult f = Fsck(Img(), C(5));
  EXPECT_EQ(f.status, 0) << f.out << f.err;
  EXPECT_EQ(BadBlocks(Img(), C(5)), (std::vector<uint64_t>{24000}));
  files_->Expect(Img(), C(5), Scratch());
}

}  // namespace
