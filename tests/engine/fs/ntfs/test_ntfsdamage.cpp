// Randomly damaged file records and index blocks (fixed seed, bounded count):
// mounting and looking paths up end with a status, never a crash or a hang.
#include <gtest/gtest.h>

#include <random>

#include "engine/core/kernel/le.h"
#include "tests/engine/fs/ntfs/ntfs_engine_util.h"

namespace ntfstest {
namespace {

TEST(NtfsDamage, RandomBytesInRecordsAndIndexBlocksGiveCodes) {
  NtfsMachine m(20000);
  vt::test::NtfsImageLayout shape;
  shape.sectors = m.Sectors();
  shape.clusterSize = 2048;
  const std::string vol = m.Path("vol.img");
  MakeVolume(vol, shape);
  const std::string src = m.Path("src");
  vt::test::WriteFile(src, Pattern(9000, 4));
  ASSERT_EQ(vt::test::Run({"ntfscp", vol, src, "/data.bin"}).status, 0);
  m.PutVolume(vol);
  m.Open();

  // Where the damage goes: records 0-15 and 16-23 of the MFT (2048-byte
  // records at the MFT's cluster) and the root's index block.
  const auto boot = vt::test::ReadSectors(m.Image(), kStart, 1);
  const uint64_t mftSector = get_le64(boot.data(), 0x30) * 4;
  uint64_t indexSector = 0;
  for (uint64_t s = 0; s < 4000 && !indexSector; ++s) {
    const auto b = vt::test::ReadSectors(m.Image(), kStart + s, 1);
    if (b[0] == 'I' && b[1] == 'N' && b[2] == 'D' && b[3] == 'X') indexSector = s;
  }
  ASSERT_NE(indexSector, 0u);

  std::mt19937 rng(20261217);
  const int kCases = 40;
  for (int c = 0; c < kCases; ++c) {
    const bool index = c % 3 == 2;
    const uint64_t first = index ? indexSector : mftSector + 4 * (rng() % 18);
    const uint32_t count = index ? 8 : 4;
    const auto saved = vt::test::ReadSectors(m.Image(), kStart + first, count);
    auto bad = saved;
    const int hits = 1 + static_cast<int>(rng() % 6);
    for (int h = 0; h < hits; ++h) {
      // Mostly the header and the first attributes or entries, where the
      // lengths and offsets lie.
      const size_t at = (rng() % 4 == 0) ? rng() % bad.size() : rng() % 256;
      bad[at] = static_cast<uint8_t>(rng());
    }
    vt::test::WriteSectors(m.Image(), kStart + first, bad);
    {
      NTFS_VOLUME v(m.Part());
      if (v.Init(0, 0, 0) == 0) {
        std::string got;
        for (const char* p : {"\\data.bin", "\\$UpCase", "\\nothere", "\\$Volume"}) EngineRead(&v, p, &got);
      }
    }
    vt::test::WriteSectors(m.Image(), kStart + first, saved);
  }
  // Undamaged again, the volume reads.
  NTFS_VOLUME v(m.Part());
  ASSERT_EQ(v.Init(0, 0, 0), 0);
  std::string got;
  EXPECT_EQ(EngineRead(&v, "\\data.bin", &got), 0);
  EXPECT_EQ(got, Pattern(9000, 4));
}

}  // namespace
}  // namespace ntfstest
