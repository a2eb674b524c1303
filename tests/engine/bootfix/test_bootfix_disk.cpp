// BOOT.INI on FAT, fstab and lilo.conf on ext2 and the antivirus MBR copies,
// through the engine's create and delete entry points on sfdisk images,
// judged by mtype, mdir, fsck.fat, debugfs and e2fsck.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/core/disks/enpart.h"
#include "engine/core/disks/ksbootfix.h"
#include "engine/core/kernel/fsdriver.h"
#include "engine/core/ops/enops.h"
#include "tests/engine/bootfix/bootfix_machine.h"
#include "tests/engine/bootfix/bootini_text.h"
#include "tests/support/test_bridge.h"

namespace {

using namespace bootfix;
using vt::test::FreeAt;
using vt::test::PartAt;
using vt::test::TestBridge;

partition_info_tag* LogicalFree(disk_info_tag* d) {
  for (partition_info_tag* p : vt::test::Records(d))
    if (p->ucFsType == FS_FREE && (p->ulFlags & PI_LOGICAL)) return p;
  return nullptr;
}

bool Reported(const TestBridge& b, int code) {
  for (const std::string& t : b.Texts("AddError"))
    if (t == "AddError(#" + std::to_string(code) + ")") return true;
  return false;
}

class BootIniTest : public BootfixMachine {};

// The second primary of disk 0 is deleted: its lines go, the third's become
// the second's, the default follows, rdisk(1) stays.  The text shrinks and
// the file with it.
TEST_F(BootIniTest, DeletingTheSecondPrimaryDropsItsLinesAndRenumbers) {
  Layout("63,16002,6,*\n" + N(kC) + "," + N(kC) + ",6\n" + N(2 * kC) + "," + N(kC) + ",6\n");
  MakeFat(63, 16002);
  PutFat(63, "::BOOT.INI",
         BootIni(Arc(0, 3), {Arc(0, 1), Arc(0, 2), Arc(0, 3), Arc(1, 2), Arc(1, 3)}));
  ASSERT_EQ(m.Start(), 0) << m.Log();
  TestBridge bridge;
  ASSERT_EQ(GetNTBootPartitionNumber(PartAt(0, kC)), 2u);
  ASSERT_EQ(enDelete(PartAt(0, kC)), 0) << m.Log();
  m.Close();
  const RunResult t = Mt(63, "mtype", {"::BOOT.INI"});
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.out, BootIni(Arc(0, 2), {Arc(0, 1), Arc(0, 2), Arc(1, 2), Arc(1, 3)}));
  ExpectFatClean(63, 16002);
}

// A primary created in slot 2 of disk 0 (NT number 3): the lines at 3 and
// above grow, 9 becomes 10 and the file grows with it.
TEST_F(BootIniTest, CreatingAPrimaryGrowsTheNumbersAtAndAboveIt) {
  Layout("63,16002,6,*\n" + N(6 * kC) + "," + N(kC) + ",6\n");
  MakeFat(63, 16002);
  PutFat(63, "::BOOT.INI", BootIni(Arc(0, 9), {Arc(0, 1), Arc(0, 2), Arc(0, 3), Arc(0, 9)}));
  ASSERT_EQ(m.Start(), 0) << m.Log();
  TestBridge bridge;
  ASSERT_EQ(enCreate(FreeAt(vt::test::DiskAt(0), 2 * kC), FS_UNFORMATTED, nullptr, kC, 2 * kC, 0, 'D'), 0) << m.Log();
  ASSERT_EQ(GetNTBootPartitionNumber(PartAt(0, 2 * kC)), 3u);
  m.Close();
  const RunResult t = Mt(63, "mtype", {"::BOOT.INI"});
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.out, BootIni(Arc(0, 10), {Arc(0, 1), Arc(0, 2), Arc(0, 4), Arc(0, 10)}));
  ExpectFatClean(63, 16002);
}

// ---------------------------------------------------------------------------
// fstab and lilo.conf on ext2.

class LinuxFilesTest : public BootfixMachine {
 protected:
  static constexpr uint32_t kHda5 = kC + kS;
  static constexpr uint32_t kHda5Size = 2 * kC - kS;
  // C: (not formatted), the extended partition from cylinder 1: hda5 (ext2),
  // free cylinders 3-4, hda6 at cylinder 5, hda7 at cylinder 6.
  void Make(const std::string& fstab, const std::string& liloConf) {
    Layout("63,16002,6,*\n" + N(kC) + "," + N(14 * kC) + ",5\n" + N(kHda5) + "," + N(kHda5Size) + ",83\n" +
           N(5 * kC + kS) + "," + N(kC - kS) + ",83\n" + N(6 * kC + kS) + "," + N(kC - kS) + ",83\n");
    MakeExt2(kHda5, kHda5Size, {{"etc/fstab", fstab}, {"etc/lilo.conf", liloConf}});
    ASSERT_EQ(m.Start(), 0) << m.Log();
    ASSERT_EQ(PartAt(0, kHda5)->ucFsType, FS_EXT2);
  }
};

const std::string kFstab =
    "/dev/hda5  /      ext2  defaults  1 1\n/dev/hda6  /usr   ext2  defaults  1 2\n"
    "/dev/hda9  swap   swap  defaults  0 0\n/dev/hdb6  /home  ext2  defaults  1 2\n";
const std::string kLiloConf = "boot=/dev/hda\nimage=/boot/vmlinuz\n  label=linux\n  root=/dev/hda9\n";

TEST_F(LinuxFilesTest, ALogicalDriveCreatedAndDeletedAgain) {
  Make(kFstab, kLiloConf);
  TestBridge bridge;
  ASSERT_EQ(enCreate(LogicalFree(vt::test::DiskAt(0)), FS_UNFORMATTED, nullptr, kC, 3 * kC, 0, '*'), 0) << m.Log();
  partition_info_tag* made = PartAt(0, 3 * kC + kS);
  ASSERT_NE(made, nullptr);
  ASSERT_EQ(GetLinuxPartitionNumber(made), 6u);
  m.Close();
  EXPECT_EQ(Cat(kHda5, "/etc/fstab"),
            "/dev/hda5  /      ext2  defaults  1 1\n/dev/hda7  /usr   ext2  defaults  1 2\n"
            "/dev/hda10  swap   swap  defaults  0 0\n/dev/hdb6  /home  ext2  defaults  1 2\n");
  EXPECT_EQ(Cat(kHda5, "/etc/lilo.conf"), "boot=/dev/hda\nimage=/boot/vmlinuz\n  label=linux\n  root=/dev/hda10\n");
  ExpectExt2Clean(kHda5);

  // Deleting it again gives the first texts back: shorter by a character,
  // and cut to their length.
  ASSERT_EQ(m.Start(), 0) << m.Log();
  ASSERT_EQ(enDelete(PartAt(0, 3 * kC + kS)), 0) << m.Log();
  m.Close();
  EXPECT_EQ(Cat(kHda5, "/etc/fstab"), kFstab);
  EXPECT_EQ(Cat(kHda5, "/etc/lilo.conf"), kLiloConf);
  ExpectExt2Clean(kHda5);
}

// The deleted drive's own names are not moved onto its neighbour: they stay
// and the user is told; the names above it shrink.
TEST_F(LinuxFilesTest, NamesOfTheDeletedDriveStayAndAreReported) {
  Make(kFstab, "root=/dev/hda7\n");
  TestBridge bridge;
  ASSERT_EQ(enDelete(PartAt(0, 5 * kC + kS)), 0) << m.Log();
  EXPECT_TRUE(Reported(bridge, KSERR_LINUX_DELETED_REF)) << testing::PrintToString(bridge.Texts());
  m.Close();
  EXPECT_EQ(Cat(kHda5, "/etc/fstab"),
            "/dev/hda5  /      ext2  defaults  1 1\n/dev/hda6  /usr   ext2  defaults  1 2\n"
            "/dev/hda8  swap   swap  defaults  0 0\n/dev/hdb6  /home  ext2  defaults  1 2\n");
  EXPECT_EQ(Cat(kHda5, "/etc/lilo.conf"), "root=/dev/hda6\n");
  ExpectExt2Clean(kHda5);
}

// A primary's change never touches the Linux files.
TEST_F(LinuxFilesTest, APrimaryChangeLeavesThemAlone) {
  Make(kFstab, kLiloConf);
  const std::string before = vt::test::Sha256(Img());
  partition_info_tag* c = PartAt(0, 63);
  ASSERT_EQ(UpdateLinuxFiles(BOOTFIX_DELETED, c), 0);
  ASSERT_EQ(UpdateLinuxFiles(BOOTFIX_CREATED, c), 0);
  m.Close();
  EXPECT_EQ(vt::test::Sha256(Img()), before);
}

// ---------------------------------------------------------------------------
// The antivirus copies of the old MBR.

TEST_F(BootIniTest, AChangeOfTheFirstMbrDeletesTheAntivirusCopiesAndSaysSo) {
  Layout("63,16002,6,*\n");
  MakeFat(63, 16002);
  ASSERT_EQ(Mt(63, "mmd", {"::NCDTREE"}).status, 0);
  PutFat(63, "::NCDTREE/NAVSYS12.DAT", std::string(3000, 'a'));
  PutFat(63, "::NCDTREE/NAVSYS.DAT", std::string(700, 'b'));
  PutFat(63, "::NCDTREE/KEEP.DAT", "keep");
  PutFat(63, "::NAVSYS.DAT", "not in NCDTREE");
  ASSERT_EQ(m.Start(), 0) << m.Log();
  TestBridge bridge;
  // A primary made on disk 0 changes its MBR.
  ASSERT_EQ(enCreate(FreeAt(vt::test::DiskAt(0), 2 * kC), FS_UNFORMATTED, nullptr, kC, 2 * kC, 0, 'D'), 0) << m.Log();
  EXPECT_TRUE(Reported(bridge, KSERR_NAVSYS_DELETED)) << testing::PrintToString(bridge.Texts());
  EXPECT_NE(PartAt(0, 63)->ulFlags & PI_QUARANTINED, 0u);
  // Stopping the engine with a quarantined partition restarts the machine.
  m.Forget();
  m.Close();
  const RunResult dir = Mt(63, "mdir", {"-b", "::NCDTREE"});
  EXPECT_EQ(dir.out, "::/NCDTREE/KEEP.DAT\n");
  EXPECT_EQ(Mt(63, "mtype", {"::NAVSYS.DAT"}).out, "not in NCDTREE");
  ExpectFatClean(63, 16002);
}

TEST_F(BootIniTest, WithoutTheDirectoryNothingHappens) {
  Layout("63,16002,6,*\n");
  MakeFat(63, 16002);
  PutFat(63, "::NAVSYS.DAT", "x");
  const std::string before = vt::test::Sha256(Img());
  ASSERT_EQ(m.Start(), 0) << m.Log();
  TestBridge bridge;
  EXPECT_EQ(FirstMbrChanged(), 0);
  EXPECT_FALSE(Reported(bridge, KSERR_NAVSYS_DELETED));
  EXPECT_EQ(PartAt(0, 63)->ulFlags & PI_QUARANTINED, 0u);
  m.Close();
  EXPECT_EQ(vt::test::Sha256(Img()), before);
}

}  // namespace
