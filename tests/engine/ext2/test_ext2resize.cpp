// ext2Resize: the volume and its partition grow and shrink in place.  Judged
// by e2fsck -fn, dumpe2fs -h, sfdisk -d and the files' checksums; a resize
// that cannot be done leaves the image as it was; a cancel or a power loss
// (FailWritesAfter=) leaves a clean volume at the old or the new size, or one
// that asks for a check.
#include <fstream>

#include "engine/core/kernel/fsdriver.h"
#include "engine/ntfs_ext2/ext2vol.h"
#include "platform/machine/machine.h"
#include "tests/engine/ext2/ext2_fixture.h"

namespace {

using namespace ext2test;

constexpr uint32_t kStart = 16065;

// The partition's size in sfdisk -d.
uint64_t SfdiskSize(const std::string& img) {
  const std::string out = vt::test::Run({"sfdisk", "-d", img}).out;
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("start=\\s*" + std::to_string(kStart) + R"(, size=\s*(\d+))"))) return 0;
  return std::stoull(m[1]);
}

std::string BlockBitmapOf(const std::string& img, uint32_t start, int group) {
  const std::string out = vt::test::Run({"dumpe2fs", At(img, start)}).out;
  std::smatch m;
  const std::regex re("Group " + std::to_string(group) + R"(:[^\n]*\n(?:[^\n]*\n)*?\s*Block bitmap at (\d+))");
  return std::regex_search(out, m, re) ? std::string(m[1]) : "";
}

class Ext2Resize : public Ext2Machine {
 protected:
  // A partition of `sects` with room to grow to `diskSects`, a volume of
  // `blocks` 1 KiB blocks holding files.
  void Volume(uint32_t sects, uint64_t blocks, uint32_t diskSects, const std::vector<std::string>& options = kAccepted) {
    Layout(uint64_t{kStart + diskSects} * 512,
           "label: dos\nstart=" + std::to_string(kStart) + ", size=" + std::to_string(sects) + ", type=83\n");
    files_.reset(new Files(m.Dir() / "src", 20, 3));
    const RunResult r = Mke2fs(Img(), kStart, blocks, 1024, options, files_->dir);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Files whose inodes and blocks lie in the upper groups: pad files take the
  // low inode numbers first and are deleted again.
  void UpperFiles(int pads, int files) {
    std::string script;
    for (int i = 0; i < pads; ++i) script += "write /dev/null /pad" + std::to_string(i) + "\n";
    script += "mkdir /late\n";
    std::mt19937 rng(17);
    for (int i = 0; i < files; ++i) {
      std::string bytes(3000 + 977 * static_cast<size_t>(i), '\0');
      for (char& c : bytes) c = static_cast<char>(rng());
      const std::string host = m.Dir() / ("late" + std::to_string(i));
      vt::test::WriteFile(host, bytes);
      const std::string path = "/late/f" + std::to_string(i);
      script += "write " + host + " " + path + "\n";
      files_->sums[path] = vt::test::Sha256(host);
    }
    for (int i = 0; i < pads; ++i) script += "rm /pad" + std::to_string(i) + "\n";
    vt::test::WriteFile(m.Dir() / "cmds", script);
    const RunResult r = vt::test::Run({"debugfs", "-w", "-f", m.Dir() / "cmds", At(Img(), kStart)});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(Fsck(Img(), kStart).status, 0);
  }

  int Resize(uint32_t newSize) {
    Open();
    partition_info_tag* pi = Part(kStart);
    EXPECT_NE(pi, nullptr);
    if (!pi) return -1;
    const FS_DRIVER* d = ksFindFsDriver(FS_EXT2);
    uint32_t out = 1;
    const int rc = d->resize(pi, newSize, 0, &out);
    EXPECT_EQ(out, 0u);
    m.Close();
    return rc;
  }

  void ExpectClean(uint64_t blocks, uint64_t partSects) {
    const RunResult f = Fsck(Img(), kStart);
    EXPECT_EQ(f.status, 0) << f.out << f.err;
    EXPECT_EQ(NumField(DumpHeader(Img(), kStart), "Block count:"), blocks);
    EXPECT_EQ(SfdiskSize(Img()), partSects);
    files_->Expect(Img(), kStart, Scratch());
  }

  std::unique_ptr<Files> files_;
};

TEST_F(Ext2Resize, GrowsWithinAGroup) {
  Volume(30000, 15000, 60000);
  ASSERT_EQ(Resize(34000), 0) << m.Log();
  ExpectClean(17000, 34000);
}

TEST_F(Ext2Resize, GrowsAcrossGroupsAndPastOneMoreDescriptorBlock) {
  // 250 MiB to 300 MiB: 32 groups need one descriptor block, 38 two.
  Volume(512000, 256000, 700000);
  const std::string before = BlockBitmapOf(Img(), kStart, 1);
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(Resize(614400), 0) << m.Log();
  ExpectClean(307200, 614400);
  const std::string after = BlockBitmapOf(Img(), kStart, 1);
  EXPECT_NE(after, before);
  // 38 groups of inodes.
  EXPECT_EQ(NumField(DumpHeader(Img(), kStart), "Inode count:") % 38, 0u);
}

TEST_F(Ext2Resize, ShrinksWithFilesInTheDroppedGroups) {
  // Five groups of 32 inodes; the late files' inodes lie in groups 3 and 4.
  Volume(80000, 40000, 90000, {"-O", "none,sparse_super,large_file,filetype", "-I", "128", "-N", "160"});
  UpperFiles(100, 16);
  // The late files' inodes lie past the 96 the shrunk volume keeps.
  const std::string ls = vt::test::Run({"debugfs", "-R", "ls -l /late", At(Img(), kStart)}).out;
  EXPECT_TRUE(std::regex_search(ls, std::regex(R"((^|\n)\s*1[0-9][0-9] )"))) << ls;
  ASSERT_EQ(Resize(40000), 0) << m.Log();
  ExpectClean(20000, 40000);
  EXPECT_EQ(NumField(DumpHeader(Img(), kStart), "Inode count:"), 96u);
}

TEST_F(Ext2Resize, LessThanABlockChangesNothing) {
  // 15000 blocks in 30001 sectors: 30000 sectors hold them all.
  Volume(30001, 15000, 40000);
  const std::string before = vt::test::Sha256(Img());
  ASSERT_EQ(Resize(30000), 0) << m.Log();
  EXPECT_EQ(vt::test::Sha256(Img()), before);
}

TEST_F(Ext2Resize, BelowWhatIsUsedIsRefusedAndChangesNothing) {
  Volume(30000, 15000, 40000);
  const std::string before = vt::test::Sha256(Img());
  EXPECT_EQ(Resize(2400), KSERR_EXT2_NO_SPACE) << m.Log();
  EXPECT_EQ(vt::test::Sha256(Img()), before);
}

TEST_F(Ext2Resize, ShrinksToTheEstimateOfResize2fs) {
  Volume(80000, 40000, 90000, {"-O", "none,sparse_super,large_file,filetype", "-I", "128", "-N", "160"});
  UpperFiles(100, 16);
  const std::string p = vt::test::Run({"resize2fs", "-P", At(Img(), kStart)}).out;
  std::smatch mm;
  ASSERT_TRUE(std::regex_search(p, mm, std::regex(R"(minimum size[^:]*: (\d+))"))) << p;
  const uint32_t blocks = static_cast<uint32_t>(std::stoul(mm[1]));
  ASSERT_EQ(Resize(blocks * 2), 0) << m.Log();
  const RunResult f = Fsck(Img(), kStart);
  EXPECT_EQ(f.status, 0) << f.out;
  EXPECT_LE(NumField(DumpHeader(Img(), kStart), "Block count:"), blocks);
  files_->Expect(Img(), kStart, Scratch());
}

}  // namespace
