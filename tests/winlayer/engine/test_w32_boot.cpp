// Scheduling the boot-time program from Windows on a machine that ntmachine
// made: BootExecute as hivexget reads it, BOOT.INI and BOOT.KSB as mtools
// read them, the restart record; every refusal leaves everything as it was.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fixture.h"
#include "tests/winlayer/w32_machine.h"
#include "tests/winlayer/w32_tools.h"
#include "engine/core/batch/ksbatch.h"
#include "winlayer/engine/ksboot.h"

namespace {

using vt::test::CTools;
using vt::test::W32Machine;

// The path GetBatchFileName gives for a Windows directory on C:. It has no blank in it, so
// scheduling accepts it.
const std::string kBatch = "C:\\WINNT\\system32\\KS_VT40.KSB";
// The entry a run without a log writes. With a log, " /log=" and its path follow.
const std::string kOwn = "autocheck autovtnt /bat=" + kBatch;
// The user's file: a 30-second wait and an [operating systems] section. Both are absent from
// kQuick, so the two texts cannot be mistaken for each other in a comparison.
const std::string kUserBootIni =
    "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINNT\r\n[operating systems]\r\n"
    "multi(0)disk(0)rdisk(0)partition(1)\\WINNT=\"Windows NT Workstation Version 4.00\"\r\n";
// What scheduling leaves in BOOT.INI: the user's default line stays, the wait drops to 0 and the
// list of systems goes.
const std::string kQuick = "[boot loader]\r\ntimeout=0\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINNT\r\n";

// The layout the tool prints for a list of strings: one per line, then an empty line. {"a", "b"}
// becomes "a\nb\n\n".
std::string Printed(const std::vector<std::string>& entries) {
  std::string s;
  for (const auto& e : entries) s += e + "\n";
  return s + "\n";
}

// Each test gets a fresh machine whose disk is changed and read from the host while the library is
// closed. Schedule() opens and closes the library around one call.
class W32BootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vt::test::HaveCTools()) GTEST_SKIP() << "needs mtools, hivex, sfdisk, dosfstools";
    m_.MakeWithNtmachine({"--disk", "512M"});
    c_ = std::make_unique<CTools>(m_.Img(0));
    c_->Put("::/BOOT.INI", kUserBootIni);
    // The attributes are set after the file is put, so scheduling has to rewrite a read-only,
    // hidden system file.
    ASSERT_EQ(vt::test::Run(c_->Mtool("mattrib", {"+r", "+h", "+s", "::/BOOT.INI"})).status, 0);
  }
  // Replaces the first occurrence only. ASSERT_NE leaves just this helper: the failure is
  // recorded, but the calling test runs on.
  void Ini(const std::string& from, const std::string& to) {
    std::string ini = vt::test::ReadFile(m_.Path("machine.ini"));
    const size_t at = ini.find(from);
    ASSERT_NE(at, std::string::npos);
    ini.replace(at, from.size(), to);
    vt::test::WriteFile(m_.Path("machine.ini"), ini);
  }
  // One program run: the library open, the scheduling, the program's end.
  int Schedule(const std::string& batch, const char* log = "") {
    // EXPECT, as ASSERT macros need a function that returns void. A failed open is therefore
    // recorded and the call below is still made.
    EXPECT_EQ(m_.Open(), 0) << m_.Log();
    const int rc = ksBootAndProcessBatch(batch.c_str(), log);
    // Closed before returning, so that the host tools the tests use next read a disk no one holds
    // open.
    m_.Close();
    return rc;
  }
  // The record is a file in the machine's own directory. Nothing in this fixture deletes it, so a
  // test that schedules twice has to remove it in between.
  bool Restarted() const { return std::filesystem::exists(m_.Path("restart")); }

  W32Machine m_;
  std::unique_ptr<CTools> c_;
};

TEST_F(W32BootTest, PlainDiskCheckStaysBehindTheNewEntry) {
  c_->SetBootExecute({"autocheck autochk *"});
  ASSERT_EQ(Schedule(kBatch), 0) << m_.Log();
  // The new entry goes in front, and the plain check, which has no switches, is kept after it.
  EXPECT_EQ(c_->BootExecute(), Printed({kOwn, "autocheck autochk *"}));
  EXPECT_TRUE(Restarted());
  EXPECT_EQ(c_->Type("::/BOOT.INI"), kQuick);
  // BOOT.KSB holds the user's text byte for byte, which is what makes the quick BOOT.INI
  // reversible.
  EXPECT_EQ(c_->Type("::/BOOT.KSB"), kUserBootIni);
  // The user's attributes stay on the rewritten file.
  const std::string attrs = c_->Attrib("::/BOOT.INI");
  // None of the letters R, H and S occurs in the name BOOT.INI, so a match can only come from the
  // attribute column.
  EXPECT_NE(attrs.find('R'), std::string::npos) << attrs;
  EXPECT_NE(attrs.find('H'), std::string::npos) << attrs;
  EXPECT_NE(attrs.find('S'), std::string::npos) << attrs;
}

TEST_F(W32BootTest, OlderEntriesOfOursGoAndVolumeChecksStay) {
  // Two older entries surround the volume check, one of them in capitals. Both have to go, so the
  // match on the program's name ignores case and does not stop at the first hit.
  c_->SetBootExecute({"autocheck autovtnt /bat=C:\\OLD.KSB", "autocheck autochk \\??\\D:",
                      "AUTOCHECK AUTOVTNT /bat=C:\\OLDER.KSB"});
  ASSERT_EQ(Schedule(kBatch, "C:\\BOOT.LOG"), 0) << m_.Log();
  EXPECT_EQ(c_->BootExecute(), Printed({kOwn + " /log=C:\\BOOT.LOG", "autocheck autochk \\??\\D:"}));
}

// One row of the table: the BootExecute strings found on the machine and the status scheduling
// must return for them.
struct Refusal {
  const char* name;
  std::vector<std::string> entries;
  int status;
};

class W32BootRefusal : public W32BootTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(W32BootRefusal, ChangesNothing) {
  const std::vector<std::string>& entries = GetParam().entries;
  // Only the Oversize row, with 900 entries, takes the other branch.
  if (entries.size() < 100) {
    c_->SetBootExecute(entries);
  } else {
    // Too long for hivexsh's input line: written through the registry calls.
    std::string value;
    // A REG_MULTI_SZ value ends each string with a NUL and the whole list with one more, so {"a",
    // "b"} is stored as a, NUL, b, NUL, NUL.
    for (const auto& e : entries) value += e + '\0';
    value += '\0';
    // The registry calls need the machine but not its disks, hence Ready() and not Open(). It is
    // closed again below before the hive is read from the host.
    m_.Ready();
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, KEY_ALL_ACCESS, &key), 0);
    // The size is passed explicitly and counts the closing NULs, since the data has NULs inside
    // and its length cannot be found by searching for one.
    ASSERT_EQ(RegSetValueExA(key, "BootExecute", 0, REG_MULTI_SZ, reinterpret_cast<const uint8_t*>(value.data()),
                             static_cast<DWORD>(value.size())),
              0);
    RegCloseKey(key);
    m_.Close();
  }
  // Read back after the setup has finished, so the comparison below covers the scheduling call
  // alone.
  const std::string before = c_->BootExecute();
  EXPECT_EQ(Schedule(kBatch), GetParam().status) << m_.Log();
  EXPECT_EQ(c_->BootExecute(), before);
  EXPECT_FALSE(Restarted());
  EXPECT_EQ(c_->Type("::/BOOT.INI"), kUserBootIni);
  // No copy exists either: the refusal comes before BOOT.INI is touched.
  EXPECT_EQ(c_->Get("::/BOOT.KSB"), "<missing>");
}

// Each entry is 19 characters and a NUL, so 900 of them and the closing NUL make 900 * 20 + 1 =
// 18,001 bytes.
std::vector<std::string> Oversize() {
  // More than the 16,384-byte buffer holds: refused rather than cut.
  return std::vector<std::string>(900, "autocheck autochk *");
}

// 352 to 356 tell which kind of entry stood in the way. UnknownAfterAKeptOne shows that an
// acceptable first entry does not end the check. Values from 10000 up carry a Windows error: 234
// is ERROR_MORE_DATA, given when a value does not fit the buffer.
INSTANTIATE_TEST_SUITE_P(
    Table, W32BootRefusal,
    ::testing::Values(Refusal{"CheckAndFix", {"autocheck autochk *", "autocheck autochk /f C:"}, 352},
                      Refusal{"CheckAndFixUpperCase", {"AUTOCHECK AUTOCHK \\??\\C: /F"}, 352},
                      Refusal{"Convert", {"autocheck autoconv \\??\\D: /FS:NTFS"}, 353},
                      Refusal{"DefragFat", {"autocheck autofat D:"}, 354},
                      Refusal{"DefragNtfs", {"autocheck autontfs D:"}, 355},
                      Refusal{"UnknownAfterAKeptOne", {"autocheck autochk *", "autocheck mystery"}, 356},
                      Refusal{"NoAutocheck", {"somethingelse"}, 356},
                      Refusal{"Oversize", Oversize(), 10000 + 234}),
    [](const ::testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

// The entry joins its parts with blanks and puts no quotes around paths, so a path with a blank
// would fall apart into two words. The second call passes a good batch path, which shows that the
// log path is checked by itself.
TEST_F(W32BootTest, APathWithABlankIsRefused) {
  c_->SetBootExecute({"autocheck autochk *"});
  const std::string before = c_->BootExecute();
  EXPECT_EQ(Schedule("C:\\MY BATCH\\KS_VT40.KSB"), 4);
  EXPECT_EQ(Schedule(kBatch, "C:\\BOOT LOG.TXT"), 4);
  EXPECT_EQ(c_->BootExecute(), before);
  EXPECT_FALSE(Restarted());
}

// An empty batch path has its own status at the outer call, while the inner one answers null
// pointers with 4, the status a path with a blank gets.
TEST_F(W32BootTest, NoBatchPathGives958) {
  EXPECT_EQ(Schedule(""), 958);
  ASSERT_EQ(m_.Open(), 0);
  EXPECT_EQ(enBootAndProcessBatch(nullptr, nullptr), 4);
}

// The restart is the last step and needs a privilege. Without administrator rights it fails with
// 1314, ERROR_PRIVILEGE_NOT_HELD, reported as 11314, and what was already written has to be
// undone.
TEST_F(W32BootTest, RefusedRestartPutsEverythingBack) {
  Ini("Administrator=1", "Administrator=0");
  c_->SetBootExecute({"autocheck autochk *"});
  const std::string before = c_->BootExecute();
  EXPECT_EQ(Schedule(kBatch), 10000 + 1314) << m_.Log();
  EXPECT_EQ(c_->BootExecute(), before);
  EXPECT_FALSE(Restarted());
  EXPECT_EQ(c_->Type("::/BOOT.INI"), kUserBootIni);
}

// The second run finds the quick BOOT.INI of the first. Copying that over BOOT.KSB would lose the
// user's text for good, so the existing copy must survive. BootExecute still holds one entry of
// ours, as the older one is replaced.
TEST_F(W32BootTest, ASecondSchedulingKeepsTheUsersCopy) {
  c_->SetBootExecute({"autocheck autochk *"});
  ASSERT_EQ(Schedule(kBatch), 0);
  std::filesystem::remove(m_.Path("restart"));  // the restart never came
  ASSERT_EQ(Schedule(kBatch), 0);
  EXPECT_EQ(c_->Type("::/BOOT.INI"), kQuick);
  EXPECT_EQ(c_->Type("::/BOOT.KSB"), kUserBootIni);
  EXPECT_EQ(c_->BootExecute(), Printed({kOwn, "autocheck autochk *"}));
}

TEST_F(W32BootTest, WithoutBootIniNothingIsWrittenAndTheRestartComes) {
  // The attributes come off first because mdel asks for confirmation before it deletes a read-only
  // file.
  ASSERT_EQ(vt::test::Run(c_->Mtool("mattrib", {"-r", "-h", "-s", "::/BOOT.INI"})).status, 0);
  ASSERT_EQ(vt::test::Run(c_->Mtool("mdel", {"::/BOOT.INI"})).status, 0);
  ASSERT_EQ(Schedule(kBatch), 0);
  EXPECT_EQ(c_->Get("::/BOOT.INI"), "<missing>");
  EXPECT_EQ(c_->Get("::/BOOT.KSB"), "<missing>");
  EXPECT_TRUE(Restarted());
}

// The batch file goes beside the system files, unless those lie on a network
// drive (a folder drive of the machine): the boot-time program reads C:\.
TEST_F(W32BootTest, BatchFileGoesToCWhenTheSystemDirectoryIsOnANetworkDrive) {
  // The first half checks the usual place, the second moves the Windows directory to N: and
  // expects the root of C:.
  char path[300] = {};
  ASSERT_EQ(m_.Open(), 0) << m_.Log();
  GetBatchFileName(path, sizeof path);
  EXPECT_EQ(std::string(path), kBatch);
  m_.Close();

  // The host folder behind drive N:. It has to exist with the directories the changed
  // WindowsDirectory line names.
  std::filesystem::create_directories(m_.Path("net/WINNT/system32"));
  Ini("WindowsDirectory=C:\\WINNT", "WindowsDirectory=N:\\WINNT");
  std::string ini = vt::test::ReadFile(m_.Path("machine.ini"));
  ini += "\n[Drives]\nN=folder:net\n";
  vt::test::WriteFile(m_.Path("machine.ini"), ini);
  // As the machine's boot assigns it.
  vt::test::WriteFile(m_.Path("driveletters"), vt::test::ReadFile(m_.Path("driveletters")) + "N folder net\n");
  m_.Ready();  // the machine only: the directory rule needs no open disks
  char dir[300] = {};
  GetBatchFileDir(dir, sizeof dir);
  EXPECT_EQ(std::string(dir), "C:\\");
  GetBatchFileName(path, sizeof path);
  // The root directory already ends in a backslash, so joining the name must not add a second one,
  // whereas the system32 path above does need one.
  EXPECT_EQ(std::string(path), "C:\\KS_VT40.KSB");
  m_.Close();
}

TEST_F(W32BootTest, BootEntryLongerThanItsBufferLeavesBootIni) {
  // A Windows directory whose entry needs more than 99 characters.
  const std::string dir = "WINNT_" + std::string(90, 'X');
  // The directory name has 6 + 90 = 96 characters and the text before it 36, so the entry is 132
  // characters long. With \WINNT it would be 41.
  Ini("WindowsDirectory=C:\\WINNT", "WindowsDirectory=C:\\" + dir);
  ASSERT_EQ(vt::test::Run(c_->Mtool("mmd", {"::/" + dir})).status, 0);
  ASSERT_EQ(m_.Open(), 0) << m_.Log();
  char entry[kBootEntryBuffer];
  // Too small a buffer is refused with 4 and not filled with a cut entry. The same call with 300
  // bytes shows that only the size was at fault.
  EXPECT_EQ(ntCreateBootEntry(entry, sizeof entry), 4);
  char wide[300];
  ASSERT_EQ(ntCreateBootEntry(wide, sizeof wide), 0);
  EXPECT_EQ(std::string(wide), "multi(0)disk(0)rdisk(0)partition(1)\\" + dir);
  m_.Close();
}

}  // namespace
