// The ext2 library's I/O manager over the engine's partition handles: names,
// the one-block cache, byte-count transfers, and bad-sector lists both ways.
#include <cstring>
#include <vector>

#include "engine/core/move/statemap.h"
#include "engine/fs/ext2/ext2io.h"
#include "engine/fs/ext2/ext2vol.h"
#include "platform/machine/machine.h"
#include "tests/engine/fs/ext2/ext2_fixture.h"

namespace {

using namespace ext2test;

// 20001 sectors: the last one is half a block beyond the block count.
constexpr uint32_t kStart = 16065, kSize = 20001, kBlocks = 10000;

class Ext2Io : public Ext2Machine {
 protected:
  void SetUp() override {
    Layout(32ull << 20, "label: dos\nstart=" + std::to_string(kStart) + ", size=" + std::to_string(kSize) + ", type=83\n");
    const RunResult r = Mke2fs(Img(), kStart, kBlocks);
    ASSERT_EQ(r.status, 0) << r.err;
  }
};

TEST_F(Ext2Io, NamesOtherThanTheRegisteredVolumeAreRefused) {
  Open();
  EXT2_VOLUME a(Part(kStart));
  char* name = nullptr;
  ASSERT_EQ(ks_register(&a, &name), 0);
  io_channel ch = nullptr;
  EXPECT_EQ(ks_open("00000000", 0, &ch), KS_E2_BAD_DEVICE_NAME);
  EXPECT_EQ(ks_open(nullptr, 0, &ch), KS_E2_BAD_DEVICE_NAME);
  ASSERT_EQ(ks_open(name, 0, &ch), 0);
  EXPECT_EQ(ch->block_size, 1024);
  EXPECT_EQ(ch->refcount, 1);
  EXPECT_EQ(std::strcmp(ch->manager->name, "Ks I/O Manager"), 0);
  // A second registration takes the name from the first.
  EXT2_VOLUME b(nullptr);
  char* other = nullptr;
  ASSERT_EQ(ks_register(&b, &other), 0);
  io_channel ch2 = nullptr;
  EXPECT_EQ(ks_open(name, 0, &ch2), KS_E2_BAD_DEVICE_NAME);
  EXPECT_EQ(ks_close(ch), 0);
  ext2fs_free_mem(&name);
  ext2fs_free_mem(&other);
  // A channel of another kind is refused by its magic.
  struct_io_channel fake{};
  EXPECT_EQ(ks_flush(&fake), KS_E2_MAGIC_IO_CHANNEL);
}

TEST_F(Ext2Io, CacheAndByteCounts) {
  Open();
  EXT2_VOLUME vol(Part(kStart));
  ASSERT_EQ(vol.Init(), 0);
  io_channel io = vol.fs->io;
  ASSERT_EQ(io->block_size, 1024);
  std::vector<uint8_t> a(1024), b(3 * 1024, 0x5A), c(1024);
  // A single block read lands in the cache; a run over it drops the cache.
  ASSERT_EQ(ks_read_blk(io, 5000, 1, a.data()), 0);
  ASSERT_EQ(ks_write_blk(io, 4999, 3, b.data()), 0);
  ASSERT_EQ(ks_read_blk(io, 5000, 1, c.data()), 0);
  EXPECT_EQ(c, std::vector<uint8_t>(1024, 0x5A));
  // A single-block write of the cached block is what the next read returns.
  std::vector<uint8_t> d(1024, 0x33);
  ASSERT_EQ(ks_write_blk(io, 5000, 1, d.data()), 0);
  ASSERT_EQ(ks_read_blk(io, 5000, 1, c.data()), 0);
  EXPECT_EQ(c, d);
  EXPECT_EQ(vt::test::ReadSectors(Img(), kStart + 10000, 2), std::vector<uint8_t>(d.begin(), d.end()));
  // Byte counts: up to a block; the rest of the block stays.
  const uint8_t bytes[3] = {1, 2, 3};
  ASSERT_EQ(ks_write_blk(io, 5000, -3, bytes), 0);
  auto s = vt::test::ReadSectors(Img(), kStart + 10000, 2);
  EXPECT_EQ(s[0], 1);
  EXPECT_EQ(s[2], 3);
  EXPECT_EQ(s[3], 0x33);
  EXPECT_EQ(s[1023], 0x33);
  std::vector<uint8_t> big(1025);
  EXPECT_EQ(ks_read_blk(io, 5000, -1024, big.data()), 0);
  EXPECT_EQ(ks_read_blk(io, 5000, -1025, big.data()), KS_E2_INVALID_ARGUMENT);
  EXPECT_EQ(ks_write_blk(io, 5000, -1025, big.data()), KS_E2_INVALID_ARGUMENT);
  EXPECT_EQ(ks_read_blk(io, 5000, 0, nullptr), 0);
  // Past the partition: the engine's status, the buffer zeroed.
  std::vector<uint8_t> z(1024, 0xFF);
  EXPECT_EQ(ks_read_blk(io, 20000, 1, z.data()), KSERR_UNEXPECTED);
  EXPECT_EQ(z, std::vector<uint8_t>(1024, 0));
  vol.fs->flags &= ~EXT2_FLAG_DIRTY;
  EXPECT_EQ(vol.UnInit(), 0);
}

TEST_F(Ext2Io, ByteWriteOverAnUnreadableBlockWritesNothing) {
  // Sector 1 of block 6000 is bad.
  Open("BadSectors=" + std::to_string(kStart + 12001) + "\n");
  EXT2_VOLUME vol(Part(kStart));
  ASSERT_EQ(vol.Init(), 0);
  const uint64_t before = vtm::SectorWritesThisProcess();
  const uint8_t bytes[16] = {9, 9, 9};
  const errcode_t rc = ks_write_blk(vol.fs->io, 6000, -16, bytes);
  EXPECT_NE(rc, 0);
  EXPECT_LT(rc, KS_E2_BASE);  // the engine's read status
  EXPECT_EQ(vtm::SectorWritesThisProcess(), before);
  EXPECT_EQ(vt::test::ReadSectors(Img(), kStart + 12000, 1), std::vector<uint8_t>(512, 0));
  vol.fs->flags &= ~EXT2_FLAG_DIRTY;
  EXPECT_EQ(vol.UnInit(), 0);
}

TEST_F(Ext2Io, BadSectorListsBothWays) {
  Open();
  EXT2_VOLUME vol(Part(kStart));
  ASSERT_EQ(vol.Init(), 0);
  BAD_SECT_LIST bsl;
  // Before the partition; blocks 3 (twice), 7000; the last, partial block.
  for (uint32_t s : {kStart - 1, kStart + 6, kStart + 7, kStart + 14000, kStart + 20000}) ASSERT_EQ(bsl.AddSectToList(s), 0);
  ext2_badblocks_list bb = nullptr;
  ASSERT_EQ(ks_bsl_to_badblocks_list(&bsl, &bb, vol.fs, kStart), 0);
  EXPECT_EQ(ext2fs_u32_list_count(bb), 2);
  EXPECT_TRUE(ext2fs_badblocks_list_test(bb, 3));
  EXPECT_TRUE(ext2fs_badblocks_list_test(bb, 7000));
  BAD_SECT_LIST* back = nullptr;
  ASSERT_EQ(ks_badblocks_list_to_bsl(bb, &back, 1024, 100, 0, 5000), 0);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->GetCount(), 2u);
  EXPECT_EQ(back->GetSect(0), 106u);
  EXPECT_EQ(back->GetSect(1), 107u);
  delete back;
  ext2fs_badblocks_list_free(bb);
  EXPECT_EQ(vol.UnInit(), 0);
}

}  // namespace
