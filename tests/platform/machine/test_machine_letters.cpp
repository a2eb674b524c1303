// Drive letters handed out at boot: a table of layouts and the letters NT 4.0
// gives them.
#include <gtest/gtest.h>

#include <sstream>

#include "platform/machine/letters.h"

namespace vtm {
namespace {

// "d0 p 06 a" = disk 0, primary, type 0x06, active; "d1 l 0b" = logical.
// Start sectors are made unique from the position in the list.
std::vector<MachinePartition> Layout(const std::vector<std::string>& specs) {
  std::vector<MachinePartition> out;
  // A disk's counter starts at 0 on first use, so partitions are numbered from 1 on each disk in
  // list order, whatever their type: specs for d0, d0, d1 get 1, 2, 1.
  std::map<int, int> numbers;
  // The start runs on across disks: the third spec starts at 300 even if it is the first on d1.
  // The sticky keys and expected strings of the table depend on this, so inserting a spec shifts
  // all those after it.
  uint64_t start = 100;
  for (const std::string& s : specs) {
    std::istringstream in(s);
    // A spec of three fields leaves flag empty, which makes the partition inactive.
    std::string disk, kind, type, flag;
    in >> disk >> kind >> type >> flag;
    MachinePartition p;
    p.disk = std::stoi(disk.substr(1));
    p.logical = kind == "l";
    p.type = static_cast<uint8_t>(std::stoul(type, nullptr, 16));
    p.active = flag == "a";
    p.startSector = start;
    // Shorter than the step of 100 between starts, so partitions never overlap.
    p.sectorCount = 50;
    p.ntPartitionNumber = ++numbers[p.disk];
    start += 100;
    out.push_back(p);
  }
  return out;
}

// "C=0.100 E=/x" for the bindings of a table.
std::string Letters(const std::vector<DriveBinding>& t) {
  // Bindings are written in the order they are given, without sorting, so a comparison with the
  // expected text checks the order of the table as well as its letters.
  std::string s;
  for (const DriveBinding& b : t) {
    if (!s.empty()) s += ' ';
    s += std::string(1, b.letter) + "=";
    if (b.kind == DriveBinding::Kind::kFolder)
      s += b.folder;
    else
      s += std::to_string(b.disk) + "." + std::to_string(b.startSector);
  }
  return s;
}

struct LetterCase {
  const char* name;
  std::vector<std::string> layout;
  // The key is disk and start sector, the value the letter wanted. The map sorts by that pair, so
  // of two entries asking for the same letter the one with the lower start on the same disk comes
  // first.
  std::map<std::pair<int, uint64_t>, char> sticky;
  std::vector<std::pair<char, std::string>> folders;
  const char* expected;
};

class AssignLettersTable : public testing::TestWithParam<LetterCase> {};

TEST_P(AssignLettersTable, GivesNtLetters) {
  const LetterCase& c = GetParam();
  std::vector<DriveBinding> folders;
  for (auto& [l, p] : c.folders) {
    DriveBinding b;
    b.letter = l;
    b.kind = DriveBinding::Kind::kFolder;
    b.folder = p;
    folders.push_back(b);
  }
  std::vector<MachinePartition> parts = Layout(c.layout);
  // Folders and sticky letters go in as separate arguments because they rank differently: a folder
  // keeps its letter even against a sticky entry for it.
  std::vector<DriveBinding> t = AssignLetters(parts, folders, c.sticky);
  EXPECT_EQ(Letters(t), c.expected);
  // A lettered partition carries what the table needs to find it again.
  for (const DriveBinding& b : t) {
    // Folder bindings have no partition to be compared with.
    if (b.kind != DriveBinding::Kind::kPartition) continue;
    bool found = false;
    for (const MachinePartition& p : parts)
      if (p.disk == b.disk && p.startSector == b.startSector) {
        found = true;
        EXPECT_EQ(b.sectorCount, p.sectorCount);
        EXPECT_EQ(b.partitionType, p.type);
        EXPECT_EQ(b.ntPartitionNumber, p.ntPartitionNumber);
      }
    // Without this check a binding that matches no partition would pass unnoticed, since the
    // comparisons above run only on a match.
    EXPECT_TRUE(found) << b.letter;
  }
}

// The row's name becomes part of the test's name, so it must be unique and made of letters and
// digits only.
std::string Name(const testing::TestParamInfo<LetterCase>& i) { return i.param.name; }

// One primary and 30 logicals make 31 partitions for the 24 letters C to Z, so the last seven get
// none.
std::vector<std::string> ManyLogicals() {
  std::vector<std::string> v{"d0 p 06"};
  for (int i = 0; i < 30; ++i) v.push_back("d0 l 06");
  return v;
}

// Letters go out in three rounds: one primary per disk, the active one if its type is recognised;
// then the logicals, disk by disk; then the remaining primaries. In TwoDisksInterleave that is 100
// and 400, then 300 and 500, then 200 and 600. Folders and sticky letters are settled beforehand.
// A sticky first primary still uses up its disk's place in the first round: in StickyHonouredFirst
// 100 has G, yet C goes to the logical at 300 and not to the primary at 200.
INSTANTIATE_TEST_SUITE_P(
    Table, AssignLettersTable,
    testing::Values(
        // Starts: 100, 200, 300, ... in list order.
        LetterCase{"FirstPrimaryThenLogicalsThenOtherPrimaries",
                   {"d0 p 06 a", "d0 p 07", "d0 l 06", "d0 l 83", "d0 l 0b"}, {}, {},
                   "C=0.100 D=0.300 E=0.500 F=0.200"},
        LetterCase{"TwoDisksInterleave",
                   {"d0 p 06", "d0 p 07", "d0 l 06", "d1 p 06", "d1 l 0b", "d1 p 0e"}, {}, {},
                   "C=0.100 D=1.400 E=0.300 F=1.500 G=0.200 H=1.600"},
        LetterCase{"ActivePrimaryPreferred", {"d0 p 07", "d0 p 06 a", "d0 p 0c"}, {}, {}, "C=0.200 D=0.100 E=0.300"},
        LetterCase{"UnrecognisedActiveIgnored", {"d0 p 83 a", "d0 p 06", "d0 p 07"}, {}, {}, "C=0.200 D=0.300"},
        LetterCase{"DiskWithoutRecognisedPrimary", {"d0 p 83", "d0 l 06", "d1 p 06"}, {}, {}, "C=1.300 D=0.200"},
        LetterCase{"HiddenLinuxAndContainersGetNone",
                   {"d0 p 16", "d0 p 17", "d0 p 82", "d0 p 05", "d0 l 1b", "d0 l 0f", "d0 l 04"}, {}, {}, "C=0.700"},
        LetterCase{"FaultTolerantMembers", {"d0 p 86", "d0 p c7", "d0 p 47", "d0 p 83", "d0 p 8b"}, {}, {},
                   "C=0.100 D=0.200 E=0.500"},
        LetterCase{"StickyHonouredFirst",
                   {"d0 p 06", "d0 p 07", "d0 l 06"}, {{{0, 100}, 'G'}}, {}, "C=0.300 D=0.200 G=0.100"},
        LetterCase{"StickyOnLogical", {"d0 p 06", "d0 l 06", "d0 l 06"}, {{{0, 300}, 'c'}}, {},
                   "C=0.300 D=0.100 E=0.200"},
        LetterCase{"StickyConflictFirstWins", {"d0 p 06", "d0 p 06"}, {{{0, 100}, 'D'}, {{0, 200}, 'D'}}, {},
                   "C=0.200 D=0.100"},
        LetterCase{"StickyOnUnrecognisedIgnored", {"d0 p 83", "d0 p 06"}, {{{0, 100}, 'D'}}, {}, "C=0.200"},
        LetterCase{"StickyOutsideCtoZIgnored", {"d0 p 06", "d0 p 06"}, {{{0, 200}, 'A'}, {{0, 100}, '*'}}, {},
                   "C=0.100 D=0.200"},
        LetterCase{"FolderKeepsLetter", {"d0 p 06", "d0 p 06", "d0 p 06"}, {}, {{'E', "/h/E"}},
                   "C=0.100 D=0.200 E=/h/E F=0.300"},
        LetterCase{"FolderBeatsSticky", {"d0 p 06"}, {{{0, 100}, 'C'}}, {{'C', "/h/C"}}, "C=/h/C D=0.100"},
        LetterCase{"NoPartitions", {}, {}, {{'Z', "/z"}}, "Z=/z"},
        LetterCase{"LettersRunOutAtZ", ManyLogicals(), {}, {},
                   "C=0.100 D=0.200 E=0.300 F=0.400 G=0.500 H=0.600 I=0.700 J=0.800 K=0.900 L=0.1000 "
                   "M=0.1100 N=0.1200 O=0.1300 P=0.1400 Q=0.1500 R=0.1600 S=0.1700 T=0.1800 U=0.1900 "
                   "V=0.2000 W=0.2100 X=0.2200 Y=0.2300 Z=0.2400"}),
    Name);

TEST(RecognisedTypes, AsNtMountsThem) {
  for (int t : {0x01, 0x04, 0x06, 0x07, 0x0B, 0x0C, 0x0E, 0x81, 0x86, 0x87, 0xC7, 0xCB, 0x8E})
    EXPECT_TRUE(NtRecognisesPartitionType(static_cast<uint8_t>(t))) << std::hex << t;
  // The low digit alone does not decide: 0xC7 is recognised but 0x47 is not, and 0x8E is but 0x4E
  // is not.
  for (int t : {0x00, 0x05, 0x0F, 0x11, 0x16, 0x17, 0x1B, 0x82, 0x83, 0x85, 0x47, 0x4E, 0x0A, 0x80, 0xFF})
    EXPECT_FALSE(NtRecognisesPartitionType(static_cast<uint8_t>(t))) << std::hex << t;
  // 0x86 counts as FAT just as 0x06 does, while 0x87 goes with 0x07 and does not.
  for (int t : {0x01, 0x04, 0x06, 0x0B, 0x0C, 0x0E, 0x86}) EXPECT_TRUE(IsFatPartitionType(static_cast<uint8_t>(t)));
  for (int t : {0x07, 0x87, 0x83, 0x16}) EXPECT_FALSE(IsFatPartitionType(static_cast<uint8_t>(t)));
}

TEST(LetterTable, RoundTripsAndKeepsFoldersInsideTheMachineRelative) {
  std::vector<DriveBinding> t(3);
  t[0].letter = 'C';
  t[0].disk = 1;
  // A start beyond 32 bits: cut to 32 bits anywhere on the way, it would come back as 63.
  t[0].startSector = 4294967296ull + 63;
  t[0].sectorCount = 1000;
  t[0].partitionType = 0x0E;
  t[0].ntPartitionNumber = 5;
  t[1].letter = 'E';
  t[1].kind = DriveBinding::Kind::kFolder;
  t[1].folder = "/m/host dir/E";
  t[2].letter = 'F';
  t[2].kind = DriveBinding::Kind::kFolder;
  t[2].folder = "/elsewhere/F";
  std::string text = FormatLetterTable(t, "/m");
  // The part under the machine directory is dropped, and the path is written without quotes
  // although it contains a blank, so a folder path has to be read up to the end of its line.
  EXPECT_NE(text.find("E folder host dir/E\n"), std::string::npos) << text;
  // Reading with another base directory shows that only the relative path is joined to it;
  // /elsewhere/F, outside /m, stays absolute.
  std::vector<DriveBinding> back = ParseLetterTable(text, "/other");
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].startSector, t[0].startSector);
  EXPECT_EQ(back[0].sectorCount, 1000u);
  EXPECT_EQ(back[0].partitionType, 0x0E);
  EXPECT_EQ(back[0].ntPartitionNumber, 5);
  EXPECT_EQ(back[0].disk, 1);
  EXPECT_EQ(back[1].folder, "/other/host dir/E");  // the machine directory may move
  EXPECT_EQ(back[2].folder, "/elsewhere/F");
}

TEST(LetterTable, CorruptLinesAreSkipped) {
  // A partition line holds letter, kind, disk, start, count, type as two hex digits, and partition
  // number. A bad line costs only itself: L, after all the broken ones, is still read, and its CR
  // is not taken into the path.
  std::vector<DriveBinding> t = ParseLetterTable(
      "C partition 0 63 100 06 1\n"
      "C partition 0 999 100 06 2\n"         // second C: the first wins
      "D partition 0 63\n"                   // short
      "E partition x 63 100 06 1\n"          // not a number
      "F partition 0 63 100 6 1\n"           // type not two hex digits
      "G partition 0 63 100 06 1 junk\n"     // trailing field
      "H partition 99 63 100 06 1\n"         // no such disk number
      "A partition 0 63 100 06 1\n"          // floppy letter
      "I folder \n"                          // no path
      "J mirror 0\n"
      "K\n"
      "\xff\xfe\n"
      "L folder /ok\r\n",
      "/m");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].letter, 'C');
  // Start 63 and not 999 shows that the first line for C was kept.
  EXPECT_EQ(t[0].startSector, 63u);
  EXPECT_EQ(t[1].letter, 'L');
  EXPECT_EQ(t[1].folder, "/ok");
}

// The removable and CD-ROM letters of [Drives] are given to no partition.
TEST(MachineLetters, ReservedLettersAreSkipped) {
  const std::vector<MachinePartition> parts = Layout({"d0 p 06 a", "d0 p 07", "d0 l 0b"});
  // With D reserved, the logical at 300 moves on to E and the primary at 200 to F. The A changes
  // nothing, as partitions get letters from C on.
  EXPECT_EQ(Letters(AssignLetters(parts, {}, {}, "DA")), "C=0.100 E=0.300 F=0.200");
  // A reserved letter, in either case, also beats a sticky one: 300 asks for D, is refused it, and
  // takes its ordinary turn, giving the same result as above.
  EXPECT_EQ(Letters(AssignLetters(parts, {}, {{{0, 300}, 'D'}}, "d")), "C=0.100 E=0.300 F=0.200");
}


}  // namespace
}  // namespace vtm
