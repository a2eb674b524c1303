// ext2Resize: the volume and its partition grow and shrink in place.  Judged
// by e2fsck -fn, dumpe2fs -h, sfdisk -d and the files' checksums; a resize
// that cannot be done leaves the image as it was; a cancel or a power loss
// (FailWritesAfter=) leaves a clean volume at the old or the new size, or one
// that asks for a check.
#include <algorithm>
#include <fstream>

#include "engine/core/kernel/fsdriver.h"
#include "engine/fs/ext2/ext2vol.h"
#include "platform/machine/machine.h"
#include "tests/engine/fs/ext2/ext2_fixture.h"

namespace {

using namespace ext2test;

constexpr uint32_t kStart = 16065;

// The partition's size in sfdisk -d.
uint64_t SfdiskSize(const std::string& img) {
  const std::string out = vt::test::Run({"sfdisk", "-d", img}).out;
  vt::test::ReGroups m;
  if (!(m = vt::test::ReSearch(out, "start=\\s*" + std::to_string(kStart) + R"(, size=\s*(\d+))"))) return 0;
  return std::stoull(m[1]);
}

// Where dumpe2fs puts a group's table ("Block bitmap", "Inode table").
std::string TableOf(const std::string& img, uint32_t start, int group, const std::string& table) {
  const std::string out = vt::test::Run({"dumpe2fs", At(img, start)}).out;
  vt::test::ReGroups m;
  const std::string re("Group " + std::to_string(group) + R"(:[^\n]*\n(?:[^\n]*\n)*?\s*)" + table + R"( at (\d+))");
  return (m = vt::test::ReSearch(out, re)) ? std::string(m[1]) : "";
}

class Ext2Resize : public Ext2Machine {
 protected:
  // A partition of `sects` with room to grow to `diskSects`, a volume of
  // `blocks` 1 KiB blocks holding files.
  void Volume(uint32_t sects, uint64_t blocks, uint32_t diskSects, const std::vector<std::string>& options = kAccepted,
              uint32_t blockSize = 1024) {
    Layout(uint64_t{kStart + diskSects} * 512,
           "label: dos\nstart=" + std::to_string(kStart) + ", size=" + std::to_string(sects) + ", type=83\n");
    files_.reset(new Files(m.Dir() / "src", 20, 3));
    const RunResult r = Mke2fs(Img(), kStart, blocks, blockSize, options, files_->dir);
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
  const std::string before = TableOf(Img(), kStart, 1, "Block bitmap");
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(Resize(614400), 0) << m.Log();
  ExpectClean(307200, 614400);
  const std::string after = TableOf(Img(), kStart, 1, "Block bitmap");
  EXPECT_NE(after, before);
  // 38 groups of inodes.
  EXPECT_EQ(NumField(DumpHeader(Img(), kStart), "Inode count:") % 38, 0u);
}

TEST_F(Ext2Resize, GrowsOverTheInodeTablesOfTheBackupGroups) {
  // 32 groups to 100: three more descriptor blocks cover both bitmaps and the
  // start of the inode table of every group with a backup; the tables move.
  Volume(512000, 256000, 1700000);
  const std::string before = TableOf(Img(), kStart, 3, "Inode table");
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(Resize(1638400), 0) << m.Log();
  ExpectClean(819200, 1638400);
  EXPECT_NE(TableOf(Img(), kStart, 3, "Inode table"), before);
}

TEST_F(Ext2Resize, ShrinksWithFilesInTheDroppedGroups) {
  // Five groups of 32 inodes; the late files' inodes lie in groups 3 and 4.
  Volume(80000, 40000, 90000, {"-O", "none,sparse_super,large_file,filetype", "-I", "128", "-N", "160"});
  UpperFiles(100, 16);
  // The late files' inodes lie past the 96 the shrunk volume keeps.
  const std::string ls = vt::test::Run({"debugfs", "-R", "ls -l /late", At(Img(), kStart)}).out;
  EXPECT_TRUE(vt::test::ReFound(ls, R"((^|\n)\s*1[0-9][0-9] )")) << ls;
  ASSERT_EQ(Resize(40000), 0) << m.Log();
  ExpectClean(20000, 40000);
  EXPECT_EQ(NumField(DumpHeader(Img(), kStart), "Inode count:"), 96u);
}

TEST_F(Ext2Resize, GrowsAndShrinksAVolumeOf4KiBBlocks) {
  // 4 KiB blocks: 32768 to a group.  Two groups and a half, then one and a half.
  Volume(640000, 80000, 800000, kAccepted, 4096);
  ASSERT_EQ(Resize(720000), 0) << m.Log();
  ExpectClean(90000, 720000);
  ASSERT_EQ(Resize(400000), 0) << m.Log();
  ExpectClean(50000, 400000);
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
  vt::test::ReGroups mm;
  ASSERT_TRUE((mm = vt::test::ReSearch(p, R"(minimum size[^:]*: (\d+))"))) << p;
  const uint32_t blocks = static_cast<uint32_t>(std::stoul(mm[1]));
  ASSERT_EQ(Resize(blocks * 2), 0) << m.Log();
  const RunResult f = Fsck(Img(), kStart);
  EXPECT_EQ(f.status, 0) << f.out;
  EXPECT_LE(NumField(DumpHeader(Img(), kStart), "Block count:"), blocks);
  files_->Expect(Img(), kStart, Scratch());
}

}  // namespace

namespace {

using namespace ext2test;

// What a stopped resize may leave: the volume clean at the old or the new
// size with every file whole, or a volume that asks for a check.
void ExpectCleanOrFlagged(const std::string& img, const Files& files, const std::string& scratch,
                          std::initializer_list<uint64_t> sizes) {
  const std::string h = DumpHeader(img, kStart);
  const std::string state = Field(h, "Filesystem state:");
  if (state != "clean") {
    SUCCEED() << "flagged: " << state;
    return;
  }
  const RunResult f = Fsck(img, kStart);
  EXPECT_EQ(f.status, 0) << f.out;
  const uint64_t blocks = NumField(h, "Block count:");
  EXPECT_TRUE(std::find(sizes.begin(), sizes.end(), blocks) != sizes.end()) << blocks;
  files.Expect(img, kStart, scratch);
}

class Ext2ResizeStops : public Ext2Resize {
 protected:
  // The shrink of the volume whose late files lie in the dropped groups, kept
  // as a golden image.
  void Golden() {
    Volume(80000, 40000, 90000, {"-O", "none,sparse_super,large_file,filetype", "-I", "128", "-N", "160"});
    UpperFiles(100, 16);
    golden_ = m.Dir() / "golden.img";
    ASSERT_EQ(vt::test::Run({"cp", "--sparse=always", Img(), golden_}).status, 0);
  }
  void Restore() { ASSERT_EQ(vt::test::Run({"cp", "--sparse=always", golden_, Img()}).status, 0); }
  std::string golden_;
};

TEST_F(Ext2ResizeStops, ACancelInAnyPassLeavesAUsableVolume) {
  Golden();
  size_t calls = 0;
  {
    vt::test::TestBridge counting;
    ASSERT_EQ(Resize(40000), 0) << m.Log();
    calls = counting.Count("Progress");
  }
  ASSERT_GT(calls, 4u);
  // A cancel at evenly spread progress reports, the first and the last among them.
  for (size_t k = 1; k <= calls; k += std::max<size_t>(1, calls / 6)) {
    SCOPED_TRACE(k);
    Restore();
    vt::test::TestBridge cancel;
    cancel.AnswerAt("Progress", k, KSERR_CANCELLED);
    const int rc = Resize(40000);
    EXPECT_TRUE(rc == 0 || rc == KSERR_CANCELLED) << rc;
    if (rc == 0) {
      ExpectClean(20000, 40000);
    } else {
      // Cancelled before any inode changed: the volume as it was.
      ExpectClean(40000, 80000);
    }
  }
}

TEST_F(Ext2ResizeStops, APowerLossAtAnyWriteLeavesAUsableVolume) {
  Golden();
  // The sectors a whole run writes.
  Open();
  const uint64_t before = vtm::SectorWritesThisProcess();
  ASSERT_EQ(ksFindFsDriver(FS_EXT2)->resize(Part(kStart), 40000, 0, nullptr), 0);
  const uint64_t total = vtm::SectorWritesThisProcess() - before;
  m.Close();
  ASSERT_GT(total, 20u);
  std::mt19937 rng(2024);
  std::vector<uint64_t> points{0, 1, total - 1};
  for (int i = 0; i < 6; ++i) points.push_back(rng() % total);
  for (const uint64_t n : points) {
    SCOPED_TRACE(n);
    Restore();
    Open("", "FailWritesAfter=" + std::to_string(n) + "\n");
    const int rc = ksFindFsDriver(FS_EXT2)->resize(Part(kStart), 40000, 0, nullptr);
    m.Close();
    EXPECT_NE(rc, 0);
    ExpectCleanOrFlagged(Img(), *files_, Scratch(), {40000, 20000});
  }
}

}  // namespace
