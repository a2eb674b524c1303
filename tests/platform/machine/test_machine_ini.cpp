// machine.ini parsing: good files give their values, bad ones a message naming
// the file, the line and the key.
#include <gtest/gtest.h>

#include "platform/machine/ini.h"

namespace vtm {
namespace {

// A refusal is recorded as a failure together with the parser's own message, but the test goes on
// with whatever cfg then holds, so later expectations may fail as well. The name m.ini serves only
// as the file name to put in messages; the text itself is passed in directly.
MachineConfig ParseOk(const std::string& text) {
  MachineConfig cfg;
  std::string err;
  EXPECT_TRUE(ParseMachineIni(text, "m.ini", &cfg, &err)) << err;
  return cfg;
}

// No section or key is compulsory: empty text parses successfully and every field checked here has
// a usable default.
TEST(MachineIni, EmptyFileGivesDefaults) {
  MachineConfig c = ParseOk("");
  EXPECT_EQ(c.windowsDirectory, "");
  EXPECT_EQ(c.version, "4.0");
  EXPECT_EQ(c.product, "Workstation");
  EXPECT_TRUE(c.administrator);
  EXPECT_EQ(c.busyDrives, "");
  EXPECT_EQ(c.memoryMB, 256u);
  // An optional keeps "no limit given" apart from a limit of 0, which is a value of its own.
  EXPECT_FALSE(c.failWritesAfter.has_value());
  EXPECT_TRUE(c.disks.empty());
  EXPECT_TRUE(c.drives.empty());
}

// A semicolon starts a comment after a value as well as at the start of a line, and the blanks
// before it go too: "C:\\WINNT        ; gives ..." yields just C:\WINNT.
TEST(MachineIni, FullExampleWithCommentsAfterValues) {
  MachineConfig c = ParseOk(
      "; a test machine\n"
      "[Machine]\n"
      "WindowsDirectory=C:\\WINNT        ; gives C:\\WINNT\\system32\n"
      "Version=4.0\n"
      "Product=Workstation              ; or Server\n"
      "Administrator=1\n"
      "BusyDrives=C\n"
      "Memory=64\n"
      "FailWritesAfter=17\n"
      "[Disk0]\n"
      "Image=disk0.img\n"
      "Heads=255\n"
      "SectorsPerTrack=63\n"
      "BadSectors=5000,1000-1007\n"
      "[Disk1]\n"
      "Image=/dev/null\n"
      "Heads=16\n"
      "SectorsPerTrack=32\n"
      "[Drives]\n"
      "C=disk\n"
      "E=folder:hostdir/E\n");
  EXPECT_EQ(c.windowsDirectory, "C:\\WINNT");
  EXPECT_EQ(c.busyDrives, "C");
  EXPECT_EQ(c.memoryMB, 64u);
  ASSERT_TRUE(c.failWritesAfter.has_value());
  EXPECT_EQ(*c.failWritesAfter, 17u);
  ASSERT_EQ(c.disks.size(), 2u);
  EXPECT_EQ(c.disks[0].image, "disk0.img");
  EXPECT_EQ(c.disks[0].line, 11);
  // The list comes back sorted by first sector with both ends inclusive: "5000,1000-1007" becomes
  // 1000 to 1007, then 5000 to 5000, a single sector being a range of one.
  EXPECT_EQ(c.disks[0].badSectors, (std::vector<SectorRange>{{1000, 1007}, {5000, 5000}}));
  EXPECT_EQ(c.disks[1].image, "/dev/null");
  EXPECT_EQ(c.disks[1].heads, 16u);
  EXPECT_EQ(c.disks[1].sectorsPerTrack, 32u);
  ASSERT_EQ(c.drives.size(), 2u);
  EXPECT_EQ(c.drives[0].letter, 'C');
  EXPECT_FALSE(c.drives[0].folder);
  EXPECT_EQ(c.drives[1].letter, 'E');
  EXPECT_TRUE(c.drives[1].folder);
  // The folder path is kept as written, still relative; parsing does not join it to any directory.
  EXPECT_EQ(c.drives[1].path, "hostdir/E");
}

// The text also starts with a UTF-8 byte order mark and ends its lines with CR LF. Neither may end
// up in a name or a value, or [MACHINE] would not be recognised and "3.51" would not compare
// equal.
TEST(MachineIni, KeysAndSectionsIgnoreCase) {
  MachineConfig c = ParseOk(
      "\xEF\xBB\xBF[MACHINE]\r\n"
      "windowsdirectory = d:\\winnt\\ \r\n"
      "VERSION=3.51\r\n"
      "product=SERVER\r\n"
      "administrator=No\r\n"
      "busydrives=c, d: ,c\r\n"
      "[disk0]\r\n"
      "IMAGE=a.img\r\n"
      "badsectors= 7 - 9 , 1 \r\n"
      "[drives]\r\n"
      "f:=FOLDER:x y\r\n"
      "g=Disk\r\n");
  // The drive letter is raised to upper case and the trailing backslash dropped, while the rest of
  // the path keeps its case.
  EXPECT_EQ(c.windowsDirectory, "D:\\winnt");
  EXPECT_EQ(c.version, "3.51");
  // A fixed choice is stored in its standard spelling, so code that compares with "Server" need
  // not ignore case.
  EXPECT_EQ(c.product, "Server");
  EXPECT_FALSE(c.administrator);
  // "c, d: ,c" shows three rules at once: blanks and a colon after a letter are dropped, letters
  // are raised to upper case, and a repeated letter is kept once.
  EXPECT_EQ(c.busyDrives, "CD");
  ASSERT_EQ(c.disks.size(), 1u);
  // Blanks around the dash and the comma are allowed, so " 7 - 9 , 1 " gives 1 to 1 and 7 to 9.
  EXPECT_EQ(c.disks[0].badSectors, (std::vector<SectorRange>{{1, 1}, {7, 9}}));
  ASSERT_EQ(c.drives.size(), 2u);
  // The key may carry a colon, as in "f:=", and still gives the bare letter F.
  EXPECT_EQ(c.drives[0].letter, 'F');
  EXPECT_EQ(c.drives[0].path, "x y");
  EXPECT_EQ(c.drives[1].letter, 'G');
  EXPECT_FALSE(c.drives[1].folder);
}

// Drives without a medium: removable (A: and B: too) and CD-ROM.
TEST(MachineIni, RemovableAndCdromDrives) {
  MachineConfig c = ParseOk("[Drives]\nA=removable\nR=CDROM\nE=disk\n");
  // Drives stay in the order of the file, here A, R, E; they are not sorted by letter.
  ASSERT_EQ(c.drives.size(), 3u);
  EXPECT_EQ(c.drives[0].letter, 'A');
  EXPECT_EQ(c.drives[0].mediaType, 2u);
  EXPECT_FALSE(c.drives[0].folder);
  EXPECT_EQ(c.drives[1].letter, 'R');
  EXPECT_EQ(c.drives[1].mediaType, 5u);
  // A plain disk drive leaves mediaType at 0, so a nonzero value marks a drive declared removable
  // or cdrom.
  EXPECT_EQ(c.drives[2].mediaType, 0u);
}

TEST(MachineIni, VersionsAndBooleans) {
  for (const char* v : {"3.51", "4.0", "5.0", "95"})
    EXPECT_EQ(ParseOk(std::string("[Machine]\nVersion=") + v + "\n").version, v);
  // These texts have no line end after the value, so the last line must be parsed without one.
  for (const char* v : {"1", "yes", "TRUE"}) EXPECT_TRUE(ParseOk(std::string("[Machine]\nAdministrator=") + v).administrator);
  for (const char* v : {"0", "no", "False"})
    EXPECT_FALSE(ParseOk(std::string("[Machine]\nAdministrator=") + v).administrator);
  // The fallback of 99 would show up if the key were lost: 0 has to arrive as a set value, not as
  // "unset".
  EXPECT_EQ(ParseOk("[Machine]\nFailWritesAfter=0\n").failWritesAfter.value_or(99), 0u);
  EXPECT_FALSE(ParseOk("[Machine]\n").skipPauses);
  EXPECT_TRUE(ParseOk("[Machine]\nSkipPauses=yes\n").skipPauses);
}

// One row of the table below: a text that must be refused and the exact message expected for it.
struct BadCase {
  const char* text;
  const char* message;  // the whole message
};

class MachineIniBad : public testing::TestWithParam<BadCase> {};

// The message is compared whole, so any change to the parser's wording, even to its list of
// expected keys, must be made in the table too. What cfg holds after a refusal is not checked.
TEST_P(MachineIniBad, IsRefusedWithItsMessage) {
  MachineConfig cfg;
  std::string err;
  EXPECT_FALSE(ParseMachineIni(GetParam().text, "m.ini", &cfg, &err));
  EXPECT_EQ(err, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MachineIniBad,
    testing::Values(
        BadCase{"[Machine]\nVersion=9\n", "m.ini:2: [Machine] Version=9: unknown version (expected 3.51, 4.0, 5.0 or 95)"},
        BadCase{"[Machine]\nAdministrator=maybe\n", "m.ini:2: [Machine] Administrator=maybe: expected 1 or 0"},
        BadCase{"[Machine]\nSkipPauses=2\n", "m.ini:2: [Machine] SkipPauses=2: expected 1 or 0"},
        BadCase{"[Machine]\nProduct=Home\n", "m.ini:2: [Machine] Product=Home: expected Workstation or Server"},
        BadCase{"[Machine]\nWindowsDirectory=WINNT\n",
                "m.ini:2: [Machine] WindowsDirectory=WINNT: expected a path such as C:\\WINNT"},
        BadCase{"[Machine]\nBusyDrives=C1\n", "m.ini:2: [Machine] BusyDrives=C1: expected drive letters such as C or C,D"},
        BadCase{"[Machine]\nMemory=0\n", "m.ini:2: [Machine] Memory=0: expected the memory size in MB (1 to 1048576)"},
        BadCase{"[Machine]\nMemory=64MB\n", "m.ini:2: [Machine] Memory=64MB: expected the memory size in MB (1 to 1048576)"},
        BadCase{"[Machine]\nFailWritesAfter=-1\n",
                "m.ini:2: [Machine] FailWritesAfter=-1: expected a number of sector writes"},
        BadCase{"[Machine]\nColour=blue\n",
                "m.ini:2: unknown key Colour= in [Machine] (expected WindowsDirectory, Version, Product, "
                "Administrator, BusyDrives, Memory, FailWritesAfter, SkipPauses, ProgramDirectory or Language)"},
        BadCase{"[Machine]\nVersion=4.0\nversion=4.0\n", "m.ini:3: [Machine] version= appears twice"},
        BadCase{"[Machine]\n[machine]\n", "m.ini:2: section [machine] appears twice"},
        BadCase{"Version=4.0\n", "m.ini:1: Version= comes before any [Section]"},
        BadCase{"[Machine]\nVersion\n", "m.ini:2: \"Version\" is neither a [Section] nor a Key=Value line"},
        BadCase{"[Machine\n", "m.ini:1: section header \"[Machine\" lacks its ']'"},
        BadCase{"[Network]\n", "m.ini:1: unknown section [Network] (expected [Machine], [Disk0]..[Disk31] or [Drives])"},
        BadCase{"[Disk32]\nImage=a\n", "m.ini:1: unknown section [Disk32] (disks are [Disk0] to [Disk31])"},
        BadCase{"[Disk01]\nImage=a\n", "m.ini:1: unknown section [Disk01] (disks are [Disk0] to [Disk31])"},
        BadCase{"[Disk0]\nImage=a\n\n[Disk2]\nImage=c\n",
                "m.ini:4: [Disk2] without [Disk1]: disks are numbered from Disk0 without gaps"},
        BadCase{"[Disk1]\nImage=a\n", "m.ini:1: [Disk1] without [Disk0]: disks are numbered from Disk0 without gaps"},
        BadCase{"[Disk0]\nHeads=16\n", "m.ini:1: [Disk0] has no Image="},
        BadCase{"[Disk0]\nImage=\n", "m.ini:2: [Disk0] Image=: expected the path of an image file or block device"},
        BadCase{"[Disk0]\nImage=a\nHeads=0\n", "m.ini:3: [Disk0] Heads=0: expected 1 to 255 heads"},
        BadCase{"[Disk0]\nImage=a\nHeads=256\n", "m.ini:3: [Disk0] Heads=256: expected 1 to 255 heads"},
        BadCase{"[Disk0]\nImage=a\nSectorsPerTrack=64\n",
                "m.ini:3: [Disk0] SectorsPerTrack=64: expected 1 to 63 sectors per track"},
        BadCase{"[Disk0]\nImage=a\nBadSectors=1000-,5\n",
                "m.ini:3: [Disk0] BadSectors=1000-,5: \"1000-\" is not a sector range (FIRST-LAST)"},
        BadCase{"[Disk0]\nImage=a\nBadSectors=7-3\n", "m.ini:3: [Disk0] BadSectors=7-3: range \"7-3\" ends before it starts"},
        BadCase{"[Disk0]\nImage=a\nBadSectors=1,,2\n",
                "m.ini:3: [Disk0] BadSectors=1,,2: empty item in the list (expected e.g. 1000-1007,5000)"},
        BadCase{"[Disk0]\nImage=a\nBadSectors=0x10\n", "m.ini:3: [Disk0] BadSectors=0x10: \"0x10\" is not a sector number"},
        BadCase{"[Disk0]\nImage=a\nBadSectors=99999999999999999999\n",
                "m.ini:3: [Disk0] BadSectors=99999999999999999999: \"99999999999999999999\" is not a sector number"},
        BadCase{"[Disk0]\nImage=a\nSize=10\n",
                "m.ini:3: unknown key Size= in [Disk0] (expected Image, Heads, SectorsPerTrack or BadSectors)"},
        BadCase{"[Drives]\nE=network\n", "m.ini:2: [Drives] E=network: expected disk, folder:PATH, removable or cdrom"},
        BadCase{"[Drives]\nE=folder:\n", "m.ini:2: [Drives] E=folder:: folder: needs the path of a host folder"},
        BadCase{"[Drives]\nEF=disk\n", "m.ini:2: [Drives] EF=disk: the key must be a drive letter such as E"},
        BadCase{"[Drives]\nA=disk\n", "m.ini:2: [Drives] A=disk: drive letters A and B belong to floppy drives (removable only)"},
        BadCase{"[Drives]\nE=disk\ne:=folder:x\n", "m.ini:3: [Drives] e:= appears twice"}));

TEST(MachineIni, DecimalIsStrict) {
  uint64_t v = 0;
  // This is 2^64 - 1, the largest value that fits.
  EXPECT_TRUE(ParseDecimal("18446744073709551615", &v));
  EXPECT_EQ(v, UINT64_MAX);
  // One more must be refused; with unchecked arithmetic it would wrap round to 0 and look valid.
  EXPECT_FALSE(ParseDecimal("18446744073709551616", &v));
  EXPECT_FALSE(ParseDecimal("", &v));
  // A sign or a leading blank, which strtoull would accept, is refused here, so a caller has to
  // trim the text first.
  EXPECT_FALSE(ParseDecimal("+1", &v));
  EXPECT_FALSE(ParseDecimal(" 1", &v));
}

}  // namespace
}  // namespace vtm
