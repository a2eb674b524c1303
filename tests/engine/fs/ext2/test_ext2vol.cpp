// The ext2 volume over the engine's I/O manager: which volumes open, labels
// both ways, the free-space estimate and the block map against dumpe2fs, and
// the file access the boot-configuration fix-ups use.
#include <cstring>
#include <memory>

#include "engine/core/kernel/fsdriver.h"
#include "engine/core/move/statemap.h"
#include "engine/fs/ext2/ext2io.h"
#include "engine/fs/ext2/ext2vol.h"
#include "tests/engine/fs/ext2/ext2_fixture.h"

namespace {

using namespace ext2test;

// Both count 512-byte sectors. 16065 is 255 * 63, one whole cylinder in. 40000 sectors leave room
// for either volume built here: 18000 blocks of 1 KB and 4500 blocks of 4 KB both take 36000
// sectors.
constexpr uint32_t kStart = 16065, kSize = 40000;

class Ext2Vol : public Ext2Machine {
 protected:
  // The ASSERT in here leaves only this helper. A test whose mke2fs failed is marked as failed but
  // carries on with its next line.
  void OneVolume(uint64_t blocks = 18000, uint32_t blockSize = 1024, const std::vector<std::string>& options = kAccepted,
                 const std::string& from = "") {
    Layout(64ull << 20, "label: dos\nstart=" + std::to_string(kStart) + ", size=" + std::to_string(kSize) + ", type=83\n");
    const RunResult r = Mke2fs(Img(), kStart, blocks, blockSize, options, from);
    ASSERT_EQ(r.status, 0) << r.err;
  }
};

TEST_F(Ext2Vol, AcceptsTheOldFeatureSetsAndRefusesNewerOnesWith510) {
  struct Case {
    std::vector<std::string> options;
    uint32_t blockSize;
    int expected;
  } cases[] = {
      {kAccepted, 1024, 0},
      {{"-r", "0"}, 1024, 0},
      {kAccepted, 4096, 0},
      {{"-O", "none", "-I", "128"}, 1024, 0},
      {{}, 1024, KSERR_FAT_VERSION},  // the defaults: resize inode, directory index, extended attributes
      {{"-O", "none,sparse_super,large_file,filetype,has_journal", "-I", "128"}, 1024, KSERR_FAT_VERSION},
      {{"-O", "none,sparse_super,large_file,filetype,extent", "-I", "128"}, 1024, KSERR_FAT_VERSION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options) + " " + std::to_string(c.blockSize));
    // The block count drops with the larger block so that both sizes describe the same 18,000 KB.
    OneVolume(c.blockSize == 4096 ? 4500 : 18000, c.blockSize, c.options);
    Open();
    partition_info_tag* pi = Part(kStart);
    ASSERT_NE(pi, nullptr);
    ASSERT_EQ(pi->ucFsType, FS_EXT2);
    {
      // The inner scope ends the volume object before m.Close() takes away the partition record it
      // was built on.
      EXT2_VOLUME vol(pi);
      EXPECT_EQ(vol.Init(), c.expected);
      if (c.expected == 0) {
        EXPECT_EQ(vol.sectsPerBlock, c.blockSize / 512);
        EXPECT_EQ(vol.blockCount, c.blockSize == 4096 ? 4500u : 18000u);
      }
      // Must give 0 after a refused Init too, so callers may pair the two without looking at the
      // result.
      EXPECT_EQ(vol.UnInit(), 0);
    }
    m.Close();
    // Opening and closing changed nothing the checker minds.
    EXPECT_EQ(Fsck(Img(), kStart).status, 0);
  }
}

TEST_F(Ext2Vol, LabelsBothWaysAgainstE2label) {
  OneVolume();
  ASSERT_EQ(vt::test::Run({"e2label", At(Img(), kStart), "linux-root"}).status, 0);
  Open();
  partition_info_tag* pi = Part(kStart);
  // Sixteen label bytes and a terminator, which the volume itself does not store for a full label.
  char label[17];
  ASSERT_EQ(ext2GetVolLabel(pi, label), 0);
  EXPECT_STREQ(label, "linux-root");
  // The record's label is read in the engine's text code page.
  const FS_DRIVER* d = ksFindFsDriver(FS_EXT2);
  ASSERT_NE(d, nullptr);
  char text[64];
  ASSERT_EQ(d->readLabel(pi, text, sizeof text), 0);
  EXPECT_STREQ(text, "linux-root");

  // Sixteen characters fill the field without a terminator; more are cut.
  ASSERT_EQ(ksSetVolumeLabel(pi, "ABCDEFGHIJKLMNOPQRS"), 0);
  // Nineteen characters go in and the record shows the first sixteen at once, without the disk
  // being opened again.
  EXPECT_STREQ(pi->szLabel, "ABCDEFGHIJKLMNOP");
  ASSERT_EQ(ext2GetVolLabel(pi, label), 0);
  EXPECT_STREQ(label, "ABCDEFGHIJKLMNOP");
  m.Close();
  EXPECT_EQ(vt::test::Run({"e2label", At(Img(), kStart)}).out, "ABCDEFGHIJKLMNOP\n");
  EXPECT_EQ(Fsck(Img(), kStart).status, 0);
  // The superblock starts 1024 bytes into the volume, hence two sectors past the start, and its
  // 16-byte label field is at offset 120. Reading the raw bytes checks the field without going
  // through either the engine or e2label.
  const auto sb = vt::test::ReadSectors(Img(), kStart + 2, 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&sb[120]), 16), "ABCDEFGHIJKLMNOP");

  // Latin-1 on the volume, the engine's code page in the record; none clears.
  Open();
  pi = Part(kStart);
  ASSERT_EQ(ksSetVolumeLabel(pi, "Caf\xe9"), 0);
  m.Close();
  const auto sb2 = vt::test::ReadSectors(Img(), kStart + 2, 2);
  // The explicit length 5 brings the zero after the four characters into the comparison. The field
  // held sixteen characters before, so a write that left the old tail in place would show an 'E'
  // there.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&sb2[120]), 5), std::string("Caf\xe9\0", 5));
  Open();
  ASSERT_EQ(ksSetVolumeLabel(Part(kStart), nullptr), 0);
  m.Close();
  EXPECT_EQ(vt::test::Run({"e2label", At(Img(), kStart)}).out, "\n");
}

TEST_F(Ext2Vol, EstimateAndBlockMapMatchDumpe2fs) {
  Files files(m.Dir() / "src", 9, 11);
  OneVolume(18000, 1024, kAccepted, files.dir);
  // Taken before the engine opens the disk, so the figures are those mke2fs left.
  const std::string h = DumpHeader(Img(), kStart);
  Open();
  partition_info_tag* pi = Part(kStart);
  uint32_t freeSects = 0;
  ASSERT_EQ(ext2EstimateFilesAndFreeSects(pi, &freeSects), 0);
  // dumpe2fs counts blocks and the engine sectors: a 1 KB block is 2 sectors.
  EXPECT_EQ(freeSects, NumField(h, "Free blocks:") * 2);
  // The file figure is really the inodes in use, so directories and the reserved inodes are in it
  // as well.
  EXPECT_EQ(pi->ulFiles, NumField(h, "Inode count:") - NumField(h, "Free inodes:"));

  // The block map: every block dumpe2fs calls free is clear, the rest set.
  EXT2_VOLUME vol(pi);
  ASSERT_EQ(vol.Init(), 0);
  STATE_MAP* map = nullptr;
  uint32_t spu = 0, units = 0, last = 0;
  ASSERT_EQ(vol.GenerateBitmap(&map, &spu, &units, 0, &last), 0);
  EXPECT_EQ(spu, 2u);
  EXPECT_EQ(units, 18000u);
  std::vector<bool> isFree(18000, false);
  const std::string out = vt::test::Run({"dumpe2fs", At(Img(), kStart)}).out;
  const std::string freeRe(R"(Free blocks: ([0-9, -]*))");
  // Each block group prints a list of its own, such as "8465-16384, 17000", and all of them go
  // into one table for the volume.
  for (const auto& it : vt::test::ReAll(out, freeRe)) {
    const std::string ranges = it[1];
    std::istringstream in(ranges);
    for (std::string range; std::getline(in, range, ',');) {
      // A full group has an empty list, and std::stoull throws on text without digits.
      if (range.find_first_of("0123456789") == std::string::npos) continue;
      const size_t dash = range.find('-');
      // stoull skips leading blanks and stops at the dash, so " 8465-16384" gives a = 8465 and b =
      // 16384. A lone "17000" gives a = b. Both ends are free blocks, so the loop below includes
      // b.
      const uint64_t a = std::stoull(range), b = dash == std::string::npos ? a : std::stoull(range.substr(dash + 1));
      for (uint64_t x = a; x <= b && x < isFree.size(); ++x) isFree[x] = true;
    }
  }
  uint32_t mismatches = 0, highest = 0;
  // Starts at 1 because with 1 KB blocks the first group begins at block 1. Block 0 is in no
  // group's list, and is checked on its own below.
  for (uint32_t b = 1; b < 18000; ++b) {
    // The map and the table have opposite senses: a set bit means used. Equal values are therefore
    // the mismatch, such as a set bit (1) on a free block (1).
    mismatches += map->IsSet(b) == (isFree[b] ? 1 : 0);
    if (!isFree[b]) highest = b;
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(map->IsSet(0), 1);
  // The last value is the number of the highest used block, not a count of blocks.
  EXPECT_EQ(last, highest);
  EXPECT_EQ(vol.UnInit(), 0);
}

TEST_F(Ext2Vol, FileAccessRewritesFstabLongerThenShorter) {
  Files files(m.Dir() / "src", 2, 5);
  OneVolume(18000, 1024, kAccepted, files.dir);
  Open();
  partition_info_tag* pi = Part(kStart);
  // Each call opens and closes a volume of its own. The size is set after the write because the
  // second text is shorter than what the file then holds, and the old tail has to go. A failed
  // ASSERT leaves only the lambda, so the comparisons after the call still run.
  auto rewrite = [&](const std::string& text) {
    EXT2_VOLUME vol(pi);
    ASSERT_EQ(vol.Init(), 0);
    EXT2_FILE* f = nullptr;
    ASSERT_EQ(vol.OpenFile("/etc/fstab", &f), 0);
    ASSERT_EQ(vol.Seek(f, 0), 0);
    uint32_t n = 0;
    ASSERT_EQ(vol.Write(f, text.data(), static_cast<uint32_t>(text.size()), &n), 0);
    EXPECT_EQ(n, text.size());
    ASSERT_EQ(vol.SetFileSize(f, text.size()), 0);
    uint64_t size = 0;
    ASSERT_EQ(vol.GetFileSize(f, &size), 0);
    EXPECT_EQ(size, text.size());
    ASSERT_EQ(vol.CloseFile(f), 0);
    ASSERT_EQ(vol.UnInit(), 0);
  };
  // Longer than a block, so that the file takes a block more, then shorter.
  std::string longer;
  // Ten lines of 39 bytes and fifty of 40 make 2390 bytes, which is three 1 KB blocks.
  for (int i = 0; i < 60; ++i) longer += "/dev/hda" + std::to_string(5 + i % 4) + "  /mnt/p" + std::to_string(i) + "  ext2  defaults 0 0\n";
  rewrite(longer);
  // The library is still open here, so the outside tools see just what had reached the image by
  // the time UnInit returned.
  EXPECT_EQ(Cat(Img(), kStart, "/etc/fstab"), longer);
  EXPECT_EQ(Fsck(Img(), kStart).status, 0) << Fsck(Img(), kStart).out;
  rewrite("/dev/hda7 / ext2 defaults 1 1\n");
  EXPECT_EQ(Cat(Img(), kStart, "/etc/fstab"), "/dev/hda7 / ext2 defaults 1 1\n");
  const RunResult f = Fsck(Img(), kStart);
  EXPECT_EQ(f.status, 0) << f.out;

  // A missing file, and the volume not open.
  EXT2_VOLUME vol(pi);
  EXT2_FILE* file = nullptr;
  // Without Init the call must report the state of the volume, although the file asked for does
  // exist.
  EXPECT_EQ(vol.OpenFile("/etc/fstab", &file), KSERR_NOT_INITIALISED);
  ASSERT_EQ(vol.Init(), 0);
  EXPECT_EQ(vol.OpenFile("/etc/lilo.conf", &file), KSERR_FAT_FILE_NOT_FOUND);
  // Neither failure may leave a pointer behind, and closing a null file counts as success.
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(vol.CloseFile(nullptr), 0);
}

TEST_F(Ext2Vol, LibraryCodesTranslate) {
  // Codes below the library's base pass through unchanged. So does the NT status: 0xC000009C plus
  // 10000 (0x2710) is 0xC00027AC, negative as an int, and must not be taken for a library code.
  EXPECT_EQ(ks_ext2_err_xlate(0), 0);
  EXPECT_EQ(ks_ext2_err_xlate(56), 56);
  // An NT status carried as 10000 + s.
  EXPECT_EQ(ks_ext2_err_xlate(static_cast<int>(0xC00027ACu)), static_cast<int>(0xC00027ACu));
  EXPECT_EQ(ks_ext2_err_xlate(KS_E2_BASE + 5), KSERR_EXT2_MAGIC);
  EXPECT_EQ(ks_ext2_err_xlate(KS_E2_BASE + 19), KSERR_EXT2_BAD_SB_MAGIC);
  // The same code that Init gives for a volume with newer features.
  EXPECT_EQ(ks_ext2_err_xlate(KS_E2_BASE + 67), KSERR_FAT_VERSION);
  EXPECT_EQ(ks_ext2_err_xlate(KS_E2_BASE + 33), KSERR_EXT2_READ);
  EXPECT_EQ(ks_ext2_err_xlate(KS_E2_BASE + 31), KSERR_EXT2_WRITE);
  EXPECT_EQ(ks_ext2_err_xlate(KS_E2_BASE + 76), KSERR_FAT_FILE_NOT_FOUND);
  EXPECT_EQ(ks_ext2_err_xlate(KS_E2_BASE + 81), KSERR_CANCELLED);
  EXPECT_EQ(ks_ext2_err_xlate(KS_E2_BASE + 80), KSERR_EXT2_UNIMPLEMENTED);
  // Codes without a translation of their own fall to the general one, as does an offset far beyond
  // the others, such as 5000.
  EXPECT_EQ(ks_ext2_err_xlate(KS_E2_BASE + 36), KSERR_EXT2_MISC);
  EXPECT_EQ(ks_ext2_err_xlate(KS_E2_BASE + 5000), KSERR_EXT2_MISC);
}

}  // namespace
