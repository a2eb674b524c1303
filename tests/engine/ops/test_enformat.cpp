// Format, label and the format path of create on sfdisk images, judged by
// sfdisk, fsck.fat, fatlabel and blkid.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/disks/enpart.h"
#include "engine/core/ops/enops.h"
#include "tests/engine/engine/engine_machine.h"
#include "tests/support/sfdisk_json.h"
#include "tests/support/test_bridge.h"

namespace {

using namespace vt::test;

std::string Extract(const EngineMachine& m, uint64_t start, uint64_t size) {
  const std::string out = m.Dir() / "part.img";
  std::remove(out.c_str());
  Sh("dd if=" + m.Img(1) + " of=" + out + " bs=512 skip=" + N(start) + " count=" + N(size) +
     " conv=sparse status=none");
  return out;
}

std::string Tool(const std::vector<std::string>& argv) {
  std::string s = Run(argv).out;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

bool HaveTools() {
  for (const char* t : {"sfdisk", "fsck.fat", "fatlabel", "blkid", "dd"})
    if (!HaveTool(t)) return false;
  return true;
}

// A created partition is formatted through its file system's record; one
// whose format is refused is taken away again and the table is as before.
TEST(EnFormat, CreateFormatsAndUndoesAFailedFormat) {
  if (!HaveTools()) GTEST_SKIP() << "tools missing";
  ResetEngineState();
  EngineMachine m(200, "63," + N(10 * kC - kS) + ",6\n");
  ASSERT_EQ(m.Start({"/MUP"}), 0) << m.Log();
  TestBridge bridge;
  disk_info_tag* d = m.Disk(1);
  ASSERT_EQ(enCreate(FreeAt(d, 30 * kC), FS_FAT, "NEW", 10 * kC, 30 * kC, 0, '*'), 0) << m.Log();
  const auto t = SfdiskJson(m.Img(1));
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[1].start, 30 * kC);
  EXPECT_EQ(t[1].type, 0x06);
  const std::string x = Extract(m, t[1].start, t[1].size);
  EXPECT_EQ(vt::test::Run({"fsck.fat", "-n", x}).status, 0);
  EXPECT_EQ(Tool({"fatlabel", x}), "NEW");
  EXPECT_EQ(Tool({"blkid", "-p", "-o", "value", "-s", "VERSION", x}), "FAT16");

  // Two cylinders cannot hold a FAT32 volume: refused before anything is
  // written, and the partition made for it is gone again.
  const std::vector<uint8_t> mbr = ReadSectors(m.Img(1), 0, 1);
  EXPECT_EQ(enCreate(FreeAt(d, 50 * kC), FS_FAT32, "NO", 2 * kC, 50 * kC, 0, '*'), KSERR_FAT_BAD_PARMS);
  EXPECT_EQ(SfdiskJson(m.Img(1)), t);
  EXPECT_EQ(ReadSectors(m.Img(1), 0, 1), mbr);
  EXPECT_NE(FreeAt(d, 50 * kC), nullptr);
  m.Stop();
}

// A FAT format keeps an LBA type byte; formatting the extended partition is
// refused; an empty label removes the label.
TEST(EnFormat, TypeByteExtendedAndLabel) {
  if (!HaveTools()) GTEST_SKIP() << "tools missing";
  ResetEngineState();
  EngineMachine m(200, "63," + N(10 * kC - kS) + ",e\n" + N(20 * kC) + "," + N(10 * kC) + ",5\n");
  ASSERT_EQ(m.Start({"/MUP"}), 0) << m.Log();
  TestBridge bridge;
  disk_info_tag* d = m.Disk(1);
  partition_info_tag* p = PartAt(d, kS);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(enFormat(p, FS_FAT, "LBA", 0), 0) << m.Log();
  EXPECT_EQ(SfdiskJson(m.Img(1))[0].type, 0x0e);
  std::string x = Extract(m, kS, 10 * kC - kS);
  EXPECT_EQ(vt::test::Run({"fsck.fat", "-n", x}).status, 0);
  EXPECT_EQ(Tool({"fatlabel", x}), "LBA");

  const std::vector<uint8_t> ext = ReadSectors(m.Img(1), 20 * kC, 1);
  EXPECT_EQ(enFormat(PartAt(d, 20 * kC), FS_FAT, "X", 0), KSERR_NOT_APPLICABLE);
  EXPECT_EQ(ReadSectors(m.Img(1), 20 * kC, 1), ext);

  ASSERT_EQ(enLabel(p, ""), 0) << m.Log();
  x = Extract(m, kS, 10 * kC - kS);
  EXPECT_EQ(Tool({"blkid", "-p", "-o", "value", "-s", "LABEL", x}), "");
  EXPECT_EQ(vt::test::Run({"fsck.fat", "-n", x}).status, 0);
  m.Stop();
}

}  // namespace
