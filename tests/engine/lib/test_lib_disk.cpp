// The disk library over machine directories: opening the disks and walking
// their tables (with byte-patched faults), sector I/O compared with the image
// bytes, logical volumes, locks and quarantine, the restart, the drive-letter
// links, the Windows directory and the debug log.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/disks/kscheck2.h"
#include "engine/core/kernel/fsdriver.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kserror.h"
#include "engine/core/disks/ksfree.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/native/ksntdll.h"
#include "engine/core/kernel/ksswitch.h"
#include "platform/machine/machine.h"
#include "platform/nt/ntapi.h"
#include "tests/support/engine_machine.h"
#include "tests/support/fixture.h"

namespace {

using vt::test::MakeSparseImage;
using vt::test::ReadFile;
using vt::test::ReadSectors;
using vt::test::Sh;
using vt::test::TempDir;
using vt::test::WriteFile;
using vt::test::WriteSectors;

// At 255 heads and 63 sectors a cylinder is 16065 sectors, about 8 MB. The layout below is counted
// in it, so cylinder 10 is sector 160650 and cylinder 20 is sector 321300, the two numbers that
// appear in the chain error texts.
constexpr uint32_t kCyl = 255 * 63;  // sectors per cylinder of the machine's default geometry
// Disk 0 must reach past cylinder 60, where P4 ends. The 40 cylinders behind it leave room for the
// second extended partition that one test adds.
constexpr uint32_t kDisk0Cyls = 100;
// Ten cylinders are too few for the standard layout, so a test that wants it on disk 1 has to ask
// for a larger disk.
constexpr uint32_t kDisk1Cyls = 10;

// The standard layout of disk 0 (cylinder-aligned, 255/63):
//   P1  active FAT16 (0x06)  63 .. cylinder 10          C:, the Windows partition
//   EXT extended (0x05)      cylinders 10 .. 50
//     EBR1 at cyl 10: L1 (0x06) one track in, to cyl 20, link to EBR2     D:
//     EBR2 at cyl 20: L2 (0x06) one track in, to cyl 30                   E:
//   P4  Linux (0x83)          cylinders 50 .. 60                           no letter
constexpr uint32_t kP1 = 63, kP1Size = 10 * kCyl - 63;
// The container runs to cylinder 50 while L2 ends at cylinder 30, so the last 20 cylinders of it
// are free.
constexpr uint32_t kExt = 10 * kCyl, kExtSize = 40 * kCyl;
// The first EBR is the first sector of the extended partition. L1 starts one track later at 160713
// and has 160587 sectors, so its last sector is 321299, directly before EBR2.
constexpr uint32_t kEbr1 = kExt, kL1 = kEbr1 + 63, kL1Size = 10 * kCyl - 63;
constexpr uint32_t kEbr2 = 20 * kCyl, kL2 = kEbr2 + 63, kL2Size = 10 * kCyl - 63;
constexpr uint32_t kP4 = 50 * kCyl, kP4Size = 10 * kCyl;
constexpr uint32_t kDiskSignature = 0x1234ABCDu;

// One table entry: CHS from the absolute start and last sector (clamped at
// cylinder 1023), the start field as stored (relative in an EBR).
struct Ent {
  // Index 0 to 3 in the table. A slot that no entry names stays zero, which means unused.
  int slot;
  uint8_t boot;
  uint8_t type;
  // Counted from the start of the disk, and used for the CHS fields alone.
  uint32_t absStart;
  uint32_t size;
  // Goes to the table unchanged, so the caller picks the base: the disk for an MBR entry, the
  // EBR's own sector for a logical drive, the start of the extended partition for a link.
  uint32_t stored;
};

// Packs an address into the three CHS bytes: head, then sector with cylinder bits 8 and 9 on top,
// then the low cylinder bits. Sector 160713 gives cylinder 10, head 1, sector 1. Sectors count
// from 1, hence the + 1.
void PutChs(uint8_t* p, uint32_t lba) {
  uint32_t c = lba / kCyl, h = (lba / 63) % 255, s = lba % 63 + 1;
  // The cylinder has ten bits. Anything beyond 1023 gets the usual maximum 1023/254/63, which is
  // stored as FE FF FF.
  if (c > 1023) {
    c = 1023;
    h = 254;
    s = 63;
  }
  p[0] = static_cast<uint8_t>(h);
  // Shifting by 2 moves cylinder bits 8 and 9 to bits 6 and 7, above the six sector bits.
  p[1] = static_cast<uint8_t>((s & 0x3F) | ((c >> 2) & 0xC0));
  p[2] = static_cast<uint8_t>(c);
}

// Stores the low byte first whatever the host's byte order is: 0x1234ABCD becomes CD AB 34 12.
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Builds one 512-byte table sector, used for both MBR and EBR. With signature false the entries
// are still filled in and just the closing 55 AA is left out, so a test can tell which of the two
// the library goes by.
std::vector<uint8_t> Table(const std::vector<Ent>& ents, bool signature = true, uint32_t diskSig = 0) {
  std::vector<uint8_t> s(512, 0);
  for (const Ent& e : ents) {
    // The four 16-byte entries begin at offset 446 and end at 510, where the signature follows. A
    // slot above 3 would land on it.
    uint8_t* p = &s[446 + 16 * e.slot];
    p[0] = e.boot;
    PutChs(p + 1, e.absStart);
    p[4] = e.type;
    // The end address is inclusive, hence the - 1. An entry of size 0 would end before it starts.
    PutChs(p + 5, e.absStart + e.size - 1);
    PutLe32(p + 8, e.stored);
    PutLe32(p + 12, e.size);
  }
  // Offset 440 is where NT keeps its disk signature in the MBR. For an EBR the default 0 leaves
  // these bytes as they were.
  PutLe32(&s[440], diskSig);
  if (signature) {
    s[510] = 0x55;
    s[511] = 0xAA;
  }
  return s;
}

// Slot 2 is left empty, so the table has a gap between its entries and a test can add a fourth
// entry there.
std::vector<Ent> StdMbr() {
  return {{0, 0x80, 0x06, kP1, kP1Size, kP1},
          {1, 0x00, 0x05, kExt, kExtSize, kExt},
          {3, 0x00, 0x83, kP4, kP4Size, kP4}};
}
std::vector<Ent> StdEbr1() {
  // The two stored starts have different bases. The logical drive is 63 sectors from its own EBR,
  // while the link is measured from the extended partition: 321300 - 160650 = 160650.
  return {{0, 0, 0x06, kL1, kL1Size, 63}, {1, 0, 0x05, kEbr2, 10 * kCyl, kEbr2 - kExt}};
}
// There is no second entry, and this is what ends the chain.
std::vector<Ent> StdEbr2() { return {{0, 0, 0x06, kL2, kL2Size, 63}}; }

void WriteStdLayout(const std::string& image) {
  WriteSectors(image, 0, Table(StdMbr(), true, kDiskSignature));
  WriteSectors(image, kEbr1, Table(StdEbr1()));
  WriteSectors(image, kEbr2, Table(StdEbr2()));
}

// Test data in which neighbouring sectors differ. Since 512 * 7 is a multiple of 256, the i * 7
// part repeats in each sector. The i / 512 part raises sector k by k, so a read that is off by one
// sector is noticed. The contents repeat after 256 sectors.
std::vector<uint8_t> Pattern(uint32_t sectors, uint8_t seed) {
  std::vector<uint8_t> v(size_t{sectors} * 512);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + i / 512);
  return v;
}

// A machine directory: disk 0 with the standard layout, disk 1 blank, and the
// folder drive X: (a host folder).
struct TestMachine {
  TempDir dir;
  std::string Image(int n) const { return dir / ("disk" + std::to_string(n) + ".img"); }
  std::string Folder() const { return dir / "xdir"; }

  // The three line arguments are pasted into the [Machine], [Disk0] and [Disk1] sections as they
  // are, so each setting in them needs its own newline. Without one it would run into the next
  // section header.
  explicit TestMachine(const std::string& machineLines = "", const std::string& disk0Lines = "",
                       const std::string& disk1Lines = "", bool windowsDir = true,
                       uint32_t disk1Cyls = kDisk1Cyls) {
    // The 64-bit factor comes first so that the byte count is computed in 64 bits. Disk 0 comes to
    // 822528000 bytes, but the image is sparse and takes little room on the host.
    MakeSparseImage(Image(0), uint64_t{kDisk0Cyls} * kCyl * 512);
    MakeSparseImage(Image(1), uint64_t{disk1Cyls} * kCyl * 512);
    // Disk 0 alone gets tables. Disk 1 stays zeroed unless the test writes to it.
    WriteStdLayout(Image(0));
    // The folder has to be there before the ini file's X=folder:xdir line is put to use.
    std::filesystem::create_directories(Folder());
    WriteFile(dir / "machine.ini", std::string("[Machine]\n") +
                                       (windowsDir ? "WindowsDirectory=C:\\WINNT\n" : "") + machineLines +
                                       "[Disk0]\nImage=disk0.img\n" + disk0Lines +
                                       "[Disk1]\nImage=disk1.img\n" + disk1Lines +
                                       "[Drives]\nX=folder:xdir\n");
  }
};

// Each test starts from a clean library and NT stand-in, with the machine and
// the arguments it names.
class LibDisk : public ::testing::Test {
 protected:
  // The library keeps its state in globals such as the disk list, the flags and the handle table.
  // It is reset both before and after a test, so a test that stops halfway leaves nothing to the
  // next one.
  void SetUp() override { Clean(); }
  void TearDown() override {
    engine_.Close();
    Clean();
    // The environment belongs to the whole test process, so the variable is removed here and
    // cannot point the next test at this machine.
    unsetenv("VT_MACHINE");
  }

  // Static, as it works on the library's globals and needs nothing of the fixture.
  static void Clean() { vt::test::ResetEngineState(); }

  // args: the program's name and its arguments.
  void Use(const TestMachine& m, std::vector<std::string> args = {"autovtnt"}) {
    ASSERT_FALSE(args.empty());
    engine_.Attach(m.dir.path());
    // The name matters to the locks: a program path with a drive letter keeps that drive from
    // being locked. The default has no letter and so blocks none.
    engine_.program = args[0];
    engine_.Ready(std::vector<std::string>(args.begin() + 1, args.end()));
  }

  std::string Log() const { return engine_.Log(); }

  static disk_info_tag* Disk(int n) { return vt::test::DiskAt(n); }
  static std::vector<partition_info_tag*> Records(disk_info_tag* d) { return vt::test::Records(d); }
  // The record of a partition (not free space, not an EPBR record) at `start`.
  static partition_info_tag* Part(int disk, uint32_t start) { return vt::test::PartAt(disk, start); }

  static uint32_t Open(partition_info_tag* pi) {
    // Starts at 99 so that a handle the open did not set does not look like handle 0.
    uint32_t h = 99;
    EXPECT_EQ(ksLogOpen(pi, &h), 0);
    return h;
  }

  // Returns the NT device a drive letter leads to, or an empty string when the lookup fails. Tests
  // use the empty string to show that a letter has no link.
  static std::string Target(char letter) {
    char16_t buf[256] = {};
    UNICODE_STRING s;
    s.Length = 0;
    // Both lengths of a UNICODE_STRING count bytes, not characters: 512 here for 256 units. For
    // the same reason the loop below halves Length.
    s.MaximumLength = sizeof buf;
    s.Buffer = buf;
    if (ntGetPhysicalDeviceNameFromDL(letter, &s) != 0) return "";
    std::string out;
    // Dropping the high byte loses nothing here, as the device names compared are plain ASCII.
    for (uint32_t i = 0; i < s.Length / 2u; ++i) out.push_back(static_cast<char>(buf[i]));
    return out;
  }

  vt::test::EngineOverMachine engine_;
};

// Gives the library's error number for an NT status, which is the status plus 10000. The sum is
// taken unsigned because failure statuses are negative: 0xC000009C becomes 0xC00027AC, and the
// cast then makes it a negative int. Status 0 gives 10000.
int Nt(NTSTATUS s) { return static_cast<int>(static_cast<uint32_t>(s) + 10000u); }

// ---------------------------------------------------------------------------
// Opening the disks.

TEST_F(LibDisk, OpensTheStandardLayout) {
  TestMachine m;
  Use(m);
  ASSERT_EQ(LibOpenDisk(), 0) << Log();
  disk_info_tag* d0 = Disk(0);
  disk_info_tag* d1 = Disk(1);
  ASSERT_TRUE(d0 && d1);
  // The first disk's record is the static array element itself, and the others hang from it
  // through pNext.
  EXPECT_EQ(&diDisks[0], d0);
  // The list ends after two disks, so the folder drive X: adds no disk record.
  EXPECT_EQ(d1->pNext, nullptr);
  EXPECT_EQ(d0->usCylinders, kDisk0Cyls);
  EXPECT_EQ(d0->usHeads, 255);
  EXPECT_EQ(d0->usSectsPerTrack, 63);
  EXPECT_EQ(d0->ulTotalSects, kDisk0Cyls * kCyl);
  EXPECT_EQ(d0->ulEndSect, kDisk0Cyls * kCyl);
  // Depends on the geometry and not on the disk's size: it is 16450560 here although the disk has
  // 1606500 sectors.
  EXPECT_EQ(d0->ulSects1024, 1024 * kCyl);
  EXPECT_EQ(d0->ulDiskSignature, kDiskSignature);
  EXPECT_EQ(d1->usDiskNum, 1);

  partition_info_tag* p1 = Part(0, kP1);
  partition_info_tag* l1 = Part(0, kL1);
  partition_info_tag* l2 = Part(0, kL2);
  partition_info_tag* p4 = Part(0, kP4);
  ASSERT_TRUE(p1 && l1 && l2 && p4) << Log();
  EXPECT_EQ(p1->cDriveLetter, 'C');
  EXPECT_TRUE(p1->ulFlags & PI_WINDOWS);
  EXPECT_TRUE(p1->ulFlags & PI_OS_LETTER);
  EXPECT_EQ(l1->cDriveLetter, 'D');
  EXPECT_EQ(l1->ulEpbrSect, kEbr1);
  EXPECT_EQ(l2->cDriveLetter, 'E');
  EXPECT_EQ(l2->ulEpbrSect, kEbr2);
  // An asterisk stands for no letter. The Linux type gets none, and the letters of the logical
  // drives are not shifted by it.
  EXPECT_EQ(p4->cDriveLetter, '*');
  EXPECT_EQ(GetWindowsPartition(), p1);
  ASSERT_NE(d0->piExtended, nullptr);
  EXPECT_EQ(d0->piExtended->ulStart, kExt);

  // The blank disk: no table, one free-space record over the whole disk.
  const auto recs = Records(d1);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]->ucFsType, FS_FREE);
  // With no table the free space includes sector 0. On a disk with an unreadable MBR opened under
  // /IPE it starts at 63 instead.
  EXPECT_EQ(recs[0]->ulStart, 0u);
  EXPECT_EQ(recs[0]->ulSize, kDisk1Cyls * kCyl);
  EXPECT_NE(Log().find("Info: No partition table present on this drive.\n"), std::string::npos);
  EXPECT_NE(Log().find("Disk 0:  100 Cylinders, 255 Heads, 63 Sectors/Track.\n"), std::string::npos);
}

TEST_F(LibDisk, DriveLayoutAndPartitionInformationFromNt) {
  TestMachine m;
  Use(m);
  ASSERT_EQ(LibOpenDisk(), 0) << Log();
  uint8_t layout[4096] = {};
  ASSERT_EQ(ntGetDriveLayout(Disk(0)->hDevice, layout, sizeof layout), 0);
  // The first field of the NT drive layout is the partition count. NT reports four entries per
  // table, so the count is a multiple of four and unused entries are included. Checking the low
  // byte is enough for so few tables.
  EXPECT_EQ(layout[0] % 4, 0);
  EXPECT_GE(layout[0], 4);
  EXPECT_NE(Log().find("PartitionCount:"), std::string::npos);

  uint8_t info[32] = {};
  ASSERT_EQ(ntGetPartitionInfoFromStartSect(0, kL1, info, sizeof info), 0);
  uint64_t offset = 0;
  // The structure opens with the 64-bit starting offset in bytes, low byte first, so the loop goes
  // from byte 7 down. For L1 the result is 160713 * 512 = 82285056.
  for (int i = 7; i >= 0; --i) offset = (offset << 8) | info[i];
  EXPECT_EQ(offset, uint64_t{kL1} * 512);
  // Byte 24 is the partition type, after the offset, the length, the hidden sectors and the
  // partition number.
  EXPECT_EQ(info[24], 0x06);
  uint8_t byLetter[32] = {};
  ASSERT_EQ(ntGetPartitionInfoFromDL('D', byLetter, sizeof byLetter), 0);
  // The first 24 bytes hold position, length and number, so equality here means that both lookups
  // found the same partition.
  EXPECT_EQ(std::vector<uint8_t>(info, info + 24), std::vector<uint8_t>(byLetter, byLetter + 24));

  // The start must match exactly. One sector off, a disk that is not there and a letter without a
  // partition end in the same error.
  EXPECT_EQ(ntGetPartitionInfoFromStartSect(0, kL1 + 1, info, sizeof info), 986);
  EXPECT_EQ(ntGetPartitionInfoFromStartSect(7, kL1, info, sizeof info), 986);
  EXPECT_EQ(ntGetPartitionInfoFromDL('Q', info, sizeof info), 986);
  // A disk without a table has no layout records: too little comes back.
  EXPECT_EQ(ntGetDriveLayout(Disk(1)->hDevice, layout, sizeof layout), 10000);
}

TEST_F(LibDisk, UsgOverrideNamesOneDiskAndOnlyTheFirstArgumentCounts) {
  TestMachine m;
  // The disk number in the switch counts from 1, so 2 means Disk(1).
  Use(m, {"autovtnt", "/USG=2,100,16,63"});
  ASSERT_EQ(LibOpenDisk(), 0) << Log();
  EXPECT_EQ(Disk(0)->usCylinders, kDisk0Cyls);
  EXPECT_EQ(Disk(0)->usHeads, 255);
  EXPECT_EQ(Disk(1)->usCylinders, 100);
  EXPECT_EQ(Disk(1)->usHeads, 16);
  EXPECT_EQ(Disk(1)->usSectsPerTrack, 63);
  // The override gives 100800 sectors although the image has 160650. The total and the free record
  // below follow the switch, not the image.
  EXPECT_EQ(Disk(1)->ulTotalSects, 100u * 16 * 63);
  auto recs = Records(Disk(1));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]->ulSize, 100u * 16 * 63);

  // The lower-case switch is accepted too, and it may claim far more than the image holds: 1023
  // cylinders on a disk of 100. The second switch has no effect, so disk 1 keeps its own geometry.
  Use(m, {"autovtnt", "/usg=1,1023,255,63", "/USG=2,100,16,63"});
  ASSERT_EQ(LibOpenDisk(), 0) << Log();
  EXPECT_EQ(Disk(0)->usCylinders, 1023);
  EXPECT_EQ(Disk(0)->ulTotalSects, 1023 * kCyl);
  EXPECT_EQ(Disk(1)->usCylinders, kDisk1Cyls);
  EXPECT_EQ(Disk(1)->usHeads, 255);
}

TEST_F(LibDisk, UsgOverrideClampsAndRefusesUnusableNumbers) {
  TestMachine m;
  Use(m, {"autovtnt", "/USG=2,99999,255,63"});
  ASSERT_EQ(LibOpenDisk(), 0) << Log();
  // 99999 does not fit the 16-bit cylinder field, so it is cut to 65535 with a message. The total
  // of 1052819775 sectors still fits 32 bits.
  EXPECT_EQ(Disk(1)->usCylinders, 65535);
  EXPECT_EQ(Disk(1)->ulTotalSects, 65535u * kCyl);
  EXPECT_NE(Log().find("cylinders; using 65535"), std::string::npos);

  // One fault each: no heads, a missing number, a trailing character, a number too large for 32
  // bits and a wrong separator. The open succeeds in each case with the machine's own geometry, so
  // a bad switch is dropped as a whole and not half applied.
  for (const char* bad : {"/USG=2,10,0,63", "/USG=2,10,16", "/USG=2,10,16,63x", "/USG=2,99999999999,16,63",
                          "/USG=2;10,16,63"}) {
    SCOPED_TRACE(bad);
    Use(m, {"autovtnt", bad});
    ASSERT_EQ(LibOpenDisk(), 0) << Log();
    EXPECT_EQ(Disk(1)->usCylinders, kDisk1Cyls);
    EXPECT_EQ(Disk(1)->usHeads, 255);
  }
}

TEST_F(LibDisk, TwoExtendedEntriesEndTheOpenOrWithIpeKeepOnlyTheFirstChain) {
  TestMachine m;
  auto mbr = StdMbr();
  // Takes the free slot 2 and lies directly behind P4, so it overlaps nothing. The doubled
  // extended entry is the one fault in this table.
  mbr.push_back({2, 0, 0x05, 60 * kCyl, 10 * kCyl, 60 * kCyl});
  // The second extended partition holds a table that must never be read.
  WriteSectors(m.Image(0), 0, Table(mbr, true, kDiskSignature));
  // A well-formed table with a logical drive at cylinder 60 plus 63 sectors. If the library
  // followed the second chain, the drive would turn up in the lookup below.
  WriteSectors(m.Image(0), 60 * kCyl, Table({{0, 0, 0x06, 60 * kCyl + 63, 5 * kCyl - 63, 63}}));

  Use(m);
  EXPECT_EQ(LibOpenDisk(), 100);
  EXPECT_NE(Log().find("Error #100: Partition table contains two extended partitions.\n"), std::string::npos);

  Use(m, {"autovtnt", "/IPE"});
  // Runs with /IPE go through ksLibOpen, after which the bits of the switches are found in
  // gulLibFlags.
  ASSERT_EQ(ksLibOpen(), 0) << Log();
  ASSERT_TRUE(gulLibFlags & KSLIB_IGNORE_PT_ERRORS);
  ASSERT_TRUE(Part(0, kL1) && Part(0, kL2)) << Log();
  EXPECT_EQ(Part(0, 60 * kCyl + 63), nullptr);
  // Nothing but free space comes from inside the second extended partition.
  for (partition_info_tag* pi : Records(Disk(0))) {
    // Strictly greater, so a record that starts exactly at cylinder 60 may have another type. P4
    // ends there and is not affected.
    if (pi->ulStart > 60 * kCyl) {
      EXPECT_EQ(pi->ucFsType, FS_FREE) << pi->ulStart;
    }
  }
}

TEST_F(LibDisk, EpbrWithoutSignatureEndsTheChainWithAWarning) {
  TestMachine m;
  // The entry for L2 is still in the sector. L2 can be missing from the result just because the
  // signature is.
  WriteSectors(m.Image(0), kEbr2, Table(StdEbr2(), false));
  Use(m);
  ASSERT_EQ(LibOpenDisk(), 0) << Log();
  EXPECT_NE(Part(0, kL1), nullptr);
  EXPECT_EQ(Part(0, kL2), nullptr);
  // The broken chain costs the logical drives behind it, not the primary partitions of the same
  // table.
  EXPECT_NE(Part(0, kP4), nullptr);
  EXPECT_NE(Log().find("Warning: Logical drive chain points to sector without partition table.\n"),
            std::string::npos);
}

TEST_F(LibDisk, MbrReadErrorMarksTheDiskBadOrWithIpeLeavesOneFreeRecord) {
  // The bad sector is on disk 1, so C: and the Windows directory on disk 0 stay readable and the
  // open as a whole succeeds.
  TestMachine m("", "", "BadSectors=0\n");
  Use(m);
  ASSERT_EQ(LibOpenDisk(), 0) << Log();
  auto recs = Records(Disk(1));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]->ucFsType, FS_BAD_MBR);
  EXPECT_EQ(recs[0]->ulEpbrSect, 121u);
  EXPECT_TRUE(Disk(1)->ulFlags & DISK_BAD_MBR);
  EXPECT_NE(Log().find("reading MBR\n"), std::string::npos);

  Use(m, {"autovtnt", "/IPE"});
  ASSERT_EQ(ksLibOpen(), 0) << Log();
  recs = Records(Disk(1));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]->ucFsType, FS_FREE);
  // Under /IPE the unreadable disk becomes usable free space, but the first track is kept out of
  // it. The record covers 63 up to 160650, which is 160587 sectors.
  EXPECT_EQ(recs[0]->ulStart, 63u);
  EXPECT_EQ(recs[0]->ulStart + recs[0]->ulSize, kDisk1Cyls * kCyl);
  EXPECT_FALSE(Disk(1)->ulFlags & DISK_BAD_MBR);
}

TEST_F(LibDisk, ChainThatReturnsToATableEndsWithoutHanging) {
  // The faulty chains are on disk 1, so that disk 0 keeps C: and the Windows
  // directory whatever the machine makes of disk 1.
  TestMachine m("", "", "", true, kDisk0Cyls);
  WriteStdLayout(m.Image(1));
  // EBR2 links to itself: the walk comes back to a table it has read.
  auto ebr2 = StdEbr2();
  // The stored link of 160650 is the same one that EBR1 holds, and from the start of the extended
  // partition it leads to sector 321300 again.
  ebr2.push_back({1, 0, 0x05, kEbr2, 10 * kCyl, kEbr2 - kExt});
  WriteSectors(m.Image(1), kEbr2, Table(ebr2));
  Use(m);
  EXPECT_EQ(LibOpenDisk(), 100) << Log();
  EXPECT_NE(Log().find("Error #100: Logical drive chain returns to sector 321300"), std::string::npos);
  Use(m, {"autovtnt", "/IPE"});
  EXPECT_EQ(ksLibOpen(), 0) << Log();
  // The logical drive in the table is kept; it is the link behind it that is dropped.
  EXPECT_NE(Part(1, kL2), nullptr);

  // EBR2 links back to EBR1: a two-table loop.
  ebr2.back() = {1, 0, 0x05, kEbr1, 10 * kCyl, 0};
  WriteSectors(m.Image(1), kEbr2, Table(ebr2));
  Use(m, {"autovtnt", "/IPE"});
  EXPECT_EQ(ksLibOpen(), 0) << Log();
  EXPECT_NE(Part(1, kL1), nullptr);
  // A walk that kept going round would add the same drives again and again. The bound is loose on
  // purpose, as the exact number of records is not the point.
  EXPECT_LT(Records(Disk(1)).size(), 20u);
  EXPECT_NE(Log().find("Logical drive chain returns to sector 160650"), std::string::npos);
  // Without IPE the backward link is a chain fault of its own: the disk is
  // marked bad before the loop closes.
  Use(m);
  EXPECT_EQ(LibOpenDisk(), 0) << Log();
  // Unlike the self-link, which ends the open with 100, this fault lets the open succeed and is
  // confined to disk 1.
  EXPECT_TRUE(Disk(1)->ulFlags & DISK_BAD_MBR);
}

TEST_F(LibDisk, HandMadeMachineWithoutWindowsDirectoryGivesAClearError) {
  TestMachine m("", "", "", false);
  Use(m);
  EXPECT_EQ(LibOpenDisk(), 986);
  EXPECT_NE(Log().find("the Windows directory of the machine is on none of its partitions"), std::string::npos);
}

TEST_F(LibDisk, MachineWithoutDriveLettersGivesAClearError) {
  TestMachine m;
  // Replaces the MBR by one with a single Linux partition. That type gets no letter, and without
  // the extended entry the logical drives are out of reach as well.
  WriteSectors(m.Image(0), 0, Table({{0, 0x80, 0x83, kP1, kP1Size, kP1}}));
  Use(m);
  EXPECT_EQ(LibOpenDisk(), 255);
  EXPECT_NE(Log().find("no drive letter of the machine names a partition"), std::string::npos);
}

TEST_F(LibDisk, LibOpenSetsSwitchBitsAndLibCloseUndoesThem) {
  TestMachine m;
  // Mixes slash and dash and upper and lower case, since each form has to be recognised. /PAM
  // takes its value from the argument that follows it.
  Use(m, {"autovtnt", "/IPE", "-mup", "/AMW", "/ieb", "-UEB", "/PAM", "0x1000"});
  ASSERT_EQ(ksLibOpen(), 0) << Log();
  // Compares the whole word, so a bit that no switch asked for would fail the test too.
  EXPECT_EQ(gulLibFlags, KSLIB_OPEN | KSLIB_IGNORE_PT_ERRORS | KSLIB_MOVE_UNKNOWN | KSLIB_AMW | KSLIB_IEB |
                             KSLIB_UEB);
  EXPECT_NE(G_pErrorList, nullptr);
  EXPECT_NE(Log().find("ksLibOpen: /PAM success."), std::string::npos);
  // Left open on purpose: ksLibClose has to free the handles that are still in use.
  uint32_t h = Open(Part(0, kL1));
  EXPECT_EQ(ksLibClose(), 0);
  EXPECT_EQ(gulLibFlags & KSLIB_OPEN, 0u);
  EXPECT_EQ(G_pErrorList, nullptr);
  EXPECT_EQ(ksHandleTable[h].ulState, KSH_FREE);

  Use(m, {"autovtnt", "/PAM"});
  ASSERT_EQ(ksLibOpen(), 0);
  // Without the address behind it the switch is passed over and the open still succeeds.
  EXPECT_EQ(Log().find("/PAM success"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Sector I/O.

TEST_F(LibDisk, PhyReadAndPhyWriteMatchTheImageByteForByte) {
  TestMachine m("", "BadSectors=5000\n");
  Use(m);
  ASSERT_EQ(LibOpenDisk(), 0) << Log();
  disk_info_tag* d0 = Disk(0);

  // Read: what dd sees of the image.
  WriteSectors(m.Image(0), 3000, Pattern(40, 9));
  std::vector<uint8_t> buf(64 * 512);
  // The 64 sectors begin 10 before the pattern and end 14 behind it, so an error in the start or
  // in the count shows at one of its edges.
  ASSERT_EQ(phyRead(d0, 2990, buf.data(), 64), 0);
  WriteFile(m.dir / "read.bin", std::string(buf.begin(), buf.end()));
  auto r = Sh("dd if=" + m.Image(0) + " bs=512 skip=2990 count=64 status=none | cmp - " + (m.dir / "read.bin"));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(phyRead(d0, 0, buf.data(), 1), 0);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 512), ReadSectors(m.Image(0), 0, 1));

  // Write: the image holds exactly the bytes written, its neighbours untouched.
  const auto pat = Pattern(7, 0x31);
  // Nine sectors from 6999 take in one neighbour on each side of the seven that are written, 7000
  // to 7006.
  const auto before = ReadSectors(m.Image(0), 6999, 9);
  ASSERT_EQ(phyWrite(d0, 7000, pat.data(), 7), 0);
  WriteFile(m.dir / "pat.bin", std::string(pat.begin(), pat.end()));
  r = Sh("dd if=" + m.Image(0) + " bs=512 skip=7000 count=7 status=none | cmp - " + (m.dir / "pat.bin"));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const auto after = ReadSectors(m.Image(0), 6999, 9);
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + 512, after.begin()));
  EXPECT_TRUE(std::equal(before.end() - 512, before.end(), after.end() - 512));

  // Errors are converted NT statuses; the image never grows.
  const uint64_t size = vt::test::FileSize(m.Image(0));
  EXPECT_EQ(phyRead(d0, 5000, buf.data(), 1), Nt(STATUS_DEVICE_DATA_ERROR));
  // The range 4990 to 5009 contains the bad sector 5000, and one bad sector fails the whole
  // request.
  EXPECT_EQ(phyRead(d0, 4990, buf.data(), 20), Nt(STATUS_DEVICE_DATA_ERROR));
  EXPECT_NE(phyRead(d0, kDisk0Cyls * kCyl, buf.data(), 1), 0);
  // Starts on the last sector and asks for two. The first would fit, but the request is refused,
  // and the file size below shows that the image was not extended.
  EXPECT_NE(phyWrite(d0, kDisk0Cyls * kCyl - 1, pat.data(), 2), 0);
  EXPECT_EQ(vt::test::FileSize(m.Image(0)), size);
  EXPECT_NE(Log().find("phyRead: 1986 0xC000009C 5000 1\n"), std::string::npos);
  EXPECT_NE(Log().find("phyWrite: 2352 0x"), std::string::npos);
  // A count of 0 succeeds without reading. A null disk is caught and returns 4.
  EXPECT_EQ(phyRead(d0, 0, buf.data(), 0), 0);
  EXPECT_EQ(phyRead(nullptr, 0, buf.data(), 1), 4);

  EXPECT_EQ(TestReadSector(d0, 4999), 0);
  EXPECT_EQ(TestReadSector(d0, 5000), Nt(STATUS_DEVICE_DATA_ERROR));
}

TEST_F(LibDisk, ReadPartTableKeepsOnlyTheSignatureOfATableWithoutOne) {
  TestMachine m;
  Use(m);
  ASSERT_EQ(LibOpenDisk(), 0) << Log();
  InMemEPBR_tag t{};
  // A marker, to see whether the call touches the entries. It survives a sector without a
  // signature and is overwritten by a real table, whose slot 2 is empty.
  t.aEntries[2].ucType = 0x42;
  ASSERT_EQ(ReadPartTable(&t, Disk(0), 5), 0);  // an empty sector
  EXPECT_EQ(t.usSignature, 0);
  EXPECT_EQ(t.aEntries[2].ucType, 0x42);
  ASSERT_EQ(ReadPartTable(&t, Disk(0), kEbr1), 0);
  EXPECT_EQ(t.usSignature, 0xAA55);
  EXPECT_EQ(t.aEntries[0].ucType, 0x06);
  EXPECT_EQ(t.aEntries[1].ulRelStart, kEbr2 - kExt);
  EXPECT_EQ(t.aEntries[2].ucType, 0);
  EXPECT_NE(ReadPartTable(&t, Disk(0), kDisk0Cyls * kCyl), 0);
}

// ---------------------------------------------------------------------------
// Logical volumes.

TEST_F(LibDisk, LogicalVolumeIoStaysInsideThePartition) {
  TestMachine m;
  // The last sector of L1, 321299, has its own pattern. EBR2 follows right behind it, so an access
  // that runs over would hit a partition table.
  WriteSectors(m.Image(0), kL1 + kL1Size - 1, Pattern(1, 0x77));
  WriteSectors(m.Image(0), kL1, Pattern(12, 0x10));
  Use(m);
  ASSERT_EQ(LibOpenDisk(), 0) << Log();
  partition_info_tag* l1 = Part(0, kL1);
  ASSERT_TRUE(l1);
  const uint32_t h = Open(l1);
  std::vector<uint8_t> buf(16 * 512);

  ASSERT_EQ(ksLogRead(h, kL1Size - 1, buf.data(), 1), 0);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 512), Pattern(1, 0x77));
  EXPECT_EQ(ksLogRead(h, kL1Size, buf.data(), 1), 56);
  EXPECT_EQ(ksLogRead(h, kL1Size - 1, buf.data(), 2), 56);
  // In 32 bits this offset plus 2 wraps round to 1, which is well inside the partition. The range
  // check must not be taken in by the sum.
  EXPECT_EQ(ksLogRead(h, 0xFFFFFFFFu, buf.data(), 2), 56);

  const auto pat = Pattern(2, 0x55);
  ASSERT_EQ(ksLogWrite(h, 20, pat.data(), 2), 0);
  EXPECT_EQ(ReadSectors(m.Image(0), kL1 + 20, 2), pat);
  EXPECT_EQ(ksLogWrite(h, kL1Size - 1, pat.data(), 2), 56);
  // The refused write began on the last valid sector. Its second half would have landed on EBR2,
  // so that sector is checked on the disk as well.
  EXPECT_NE(ReadSectors(m.Image(0), kL1 + kL1Size, 1), std::vector<uint8_t>(pat.begin() + 512, pat.end()));

  // File-system sectors of two disk sectors: twice the count from twice the offset.
  l1->usSectScale = 2;
  ASSERT_EQ(ksFatRead(h, 3, buf.data(), 2), 0);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 4 * 512), ReadSectors(m.Image(0), kL1 + 6, 4));
  // L1 has an odd number of sectors, so 160587 / 2 is 80293. File-system sector 80292 covers
  // 160584 and 160585 and fits. Sector 80293 would need 160586 and 160587, and the second is past
  // the end.
  EXPECT_EQ(ksFatRead(h, (kL1Size / 2) - 1, buf.data(), 1), 0);
  EXPECT_EQ(ksFatRead(h, (kL1Size / 2), buf.data(), 1), 56);
  ASSERT_EQ(ksFatWrite(h, 10, pat.data(), 1), 0);
  EXPECT_EQ(ReadSectors(m.Image(0), kL1 + 20, 2), pat);
  l1->usSectScale = 0;
  // A scale of 0 is refused with 1 and not treated as an empty transfer.
  EXPECT_EQ(ksFatRead(h, 0, buf.data(), 1), 1);
  l1->usSectScale = 1;

  partition_info_tag* got = nullptr;
  EXPECT_EQ(ksQueryLogPi(h, &got), 0);
  EXPECT_EQ(got, l1);
  EXPECT_EQ(ksLogClose(h), 0);
}

TEST_F(LibDisk, StillUnformattedSeesAFormatSinceTheOpen) {
  TestMachine m;
  Use(m);
  ASSERT_EQ(LibOpenDisk(), 0) << Log();
  partition_info_tag* l1 = Part(0, kL1);
  ASSERT_TRUE(l1);
  EXPECT_EQ(ksStillUnformatted(l1), 0);
  std::vector<uint8_t> boot(512, 0);
  boot[510] = 0x55;
  boot[511] = 0xAA;
  // Goes straight to the image, as if another program had formatted the partition behind the
  // library's back. The 55 AA signature alone is enough to be noticed.
  WriteSectors(m.Image(0), kL1, boot);
  EXPECT_EQ(ksStillUnformatted(l1), 119);
}

// ---------------------------------------------------------------------------
// Locks and quarantine.

TEST_F(LibDisk, LockTwiceAndUnlockUnlocked) {
  TestMachine m;
  Use(m);
  ASSERT_EQ(LibOpenDisk(), 0) << Log();
  const uint32_t h = Open(Part(0, kL1));
  EXPECT_EQ(ksLogLock(h), 0);
  EXPECT_TRUE(Part(0, kL1)->ulFlags & PI_LOCKED);
  EXPECT_EQ(Part(0, kL1)->hVolume, nullptr);  // not the Windows partition: no OS lock
  // Locks do not nest: the second one is refused with 29, and a single unlock then releases the
  // partition.
  EXPECT_EQ(ksLogLock(h), 29);
  EXPECT_EQ(ksLogUnlock(h, 0), 0);
  EXPECT_FALSE(Part(0, kL1)->ulFlags & PI_LOCKED);
  EXPECT_EQ(ksLogUnlock(h, 0), 30);
  EXPECT_NE(Log().find("ksLogLock complete (ksRet == ERR_ALREADY_LOCKED)"), std::string::npos);
  EXPECT_NE(Log().find("ksLogUnlock complete (ksRet == ERR_ALREADY_UNLOCKED)"), std::string::npos);
  // The lock wrote the boot sectors back unchanged.
  EXPECT_EQ(ReadSectors(m.Image(0), 0, 1), Table(StdMbr(), true, kDiskSignature));
  EXPECT_EQ(ReadSectors(m.Image(0), kEbr1, 1), Table(StdEbr1()));
}

TEST_F(LibDisk, WindowsPartitionLockHoldsTheVolume) {
  TestMachine m;
  Use(m);
  ASSERT_EQ(LibOpenDisk(), 0) << Log();
  partition_info_tag* p1 = Part(0, kP1);
  const uint32_t h = Open(p1);
  ASSERT_EQ(ksLogLock(h), 0) << Log();
  EXPECT_NE(p1->hVolume, nullptr);
  // While we hold it nobody else gets write access to the volume.
  EXPECT_NE(ntAssignDriveLetter(p1, 'M'), 0);
  EXPECT_EQ(ksLogUnlock(h, 0), 0);
  EXPECT_EQ(p1->hVolume, nullptr);

  // The Windows partition needs its OS letter for the volume lock. Without the flag the lock fails
  // with 117 and leaves the partition unlocked.
  p1->ulFlags &= ~PI_OS_LETTER;
  EXPECT_EQ(ksLogLock(h), 117);
  EXPECT_FALSE(p1->ulFlags & PI_LOCKED);
}

TEST_F(LibDisk, ProgramRunningFromThePartitionCannotLockIt) {
  TestMachine m;
  // The path is in lower case while the record holds 'D', so the comparison has to ignore case. L1
  // is D: and is refused; L2 is E: and can be locked.
  Use(m, {"d:\\autovtnt.exe"});
  ASSERT_EQ(LibOpenDisk(), 0) << Log();
  EXPECT_EQ(ksLogLock(Open(Part(0, kL1))), 38);
  EXPECT_EQ(ksLogLock(Open(Part(0, kL2))), 0);
}

TEST_F(LibDisk, BootSectorWriteRefusedGivesFiftyEightAndNoLock) {
  // The very first write fails. Opening the disks still succeeds, so the lock is the first step to
  // meet the fault.
  TestMachine m("FailWritesAfter=0\n");
  Use(m);
  ASSERT_EQ(LibOpenDisk(), 0) << Log();
  EXPECT_EQ(ksLogLock(Open(Part(0, kL1))), 58);
  EXPECT_FALSE(Part(0, kL1)->ulFlags & PI_LOCKED);
}

TEST_F(LibDisk, QuarantineRules) {
  // Exactly one lock's worth of writes (MBR, EBR, first sector) succeeds.
  TestMachine m("FailWritesAfter=3\n");
  Use(m);
  ASSERT_EQ(LibOpenDisk(), 0) << Log();
  partition_info_tag* l1 = Part(0, kL1);
  const uint32_t h = Open(l1);
  ASSERT_EQ(ksLogLock(h), 0) << Log();
  // The unlock exchanges one state for the other: the lock bit goes, the quarantine bit comes, and
  // the library notes that a reboot is needed.
  ASSERT_EQ(ksLogUnlock(h, KSUNLOCK_QUARANTINE), 0);
  EXPECT_TRUE(l1->ulFlags & PI_QUARANTINED);
  EXPECT_FALSE(l1->ulFlags & PI_LOCKED);
  EXPECT_TRUE(gulLibFlags & KSLIB_REBOOT_NEEDED);
  // Locking it again touches no disk (every write fails now).
  EXPECT_EQ(ksLogLock(h), 0);
  EXPECT_TRUE(l1->ulFlags & PI_LOCKED);
  EXPECT_EQ(ksLogUnlock(h, 0), 0);
  // An ordinary unlock releases the new lock but does not lift the quarantine.
  EXPECT_TRUE(l1->ulFlags & PI_QUARANTINED);
  EXPECT_NE(Log().find(" (QUARANTINE REQUESTED)"), std::string::npos);
  EXPECT_NE(Log().find("Partition is Quarantined.  Set logical lock only."), std::string::npos);
  // Any other partition needs the disk.
  EXPECT_EQ(ksLogLock(Open(Part(0, kL2))), 58);
}

TEST_F(LibDisk, PartitionWithoutLetterIsNotQuarantined) {
  TestMachine m;
  Use(m);
  ASSERT_EQ(LibOpenDisk(), 0) << Log();
  partition_info_tag* p4 = Part(0, kP4);
  const uint32_t h = Open(p4);
  ASSERT_EQ(ksLogLock(h), 0);
  // The request counts as a plain unlock and succeeds. No reboot is noted, so ksLibClose can
  // return 0 at the end where a quarantine would make it return 33.
  EXPECT_EQ(ksLogUnlock(h, KSUNLOCK_QUARANTINE), 0);
  EXPECT_FALSE(p4->ulFlags & (PI_QUARANTINED | PI_LOCKED));
  EXPECT_FALSE(gulLibFlags & KSLIB_REBOOT_NEEDED);
  EXPECT_EQ(ksLibClose(), 0);
}

// ---------------------------------------------------------------------------
// Closing with a quarantine, and restarting.

int g_exitStatus = -1;
std::string g_shown;
// Stands in for the process exit and returns, unlike the real one. The calling library function
// therefore carries on, and its return value can be checked too.
void CaptureExit(int status) { g_exitStatus = status; }
void CaptureShow(const char* text) { g_shown += text; }

// The machine notes a shutdown request as a file in its directory. Being on disk, it is also
// visible when the request came from a child process.
bool RestartRecorded(const TestMachine& m) { return std::filesystem::exists(m.dir / "restart"); }

TEST_F(LibDisk, LibCloseWithAQuarantinedPartitionEndsTheProgramThroughARestart) {
  TestMachine m;
  Use(m);
  ASSERT_EQ(ksLibOpen(), 0) << Log();
  const uint32_t h = Open(Part(0, kL1));
  ASSERT_EQ(ksLogLock(h), 0);
  ASSERT_EQ(ksLogUnlock(h, KSUNLOCK_QUARANTINE), 0);
  ASSERT_FALSE(RestartRecorded(m));
  g_exitStatus = -1;
  g_shown.clear();
  ksExitProcess = CaptureExit;
  ksShowStr = CaptureShow;
  EXPECT_EQ(ksLibClose(), 33);
  EXPECT_EQ(g_exitStatus, KS_EXIT_QUARANTINE_STOP);
  EXPECT_EQ(g_shown, "\nksLibClose ERROR: should not be called with quarantined drives.");
  EXPECT_TRUE(RestartRecorded(m));
  EXPECT_NE(ReadFile(m.dir / "restart").find("NtShutdownSystem"), std::string::npos);
  EXPECT_NE(Log().find("\nksLibClose: ERROR called with quarantined drives."), std::string::npos);
}

TEST_F(LibDisk, LibCloseWithAQuarantinedPartitionExitsTheProcess) {
  TestMachine m;
  Use(m);
  ASSERT_EQ(ksLibOpen(), 0) << Log();
  const uint32_t h = Open(Part(0, kL1));
  ASSERT_EQ(ksLogLock(h), 0);
  ASSERT_EQ(ksLogUnlock(h, KSUNLOCK_QUARANTINE), 0);
  // EXPECT_EXIT runs the call in a child process, so the exit hook stays the real one. The library
  // state of this process does not change, and the restart file is the trace that remains.
  EXPECT_EXIT(ksLibClose(), testing::ExitedWithCode(KS_EXIT_QUARANTINE_STOP), "");
  EXPECT_TRUE(RestartRecorded(m));
}

TEST_F(LibDisk, LibCloseAfterTheQuarantinedPartitionWentReturns33AndKeepsHandles) {
  TestMachine m;
  Use(m);
  ASSERT_EQ(ksLibOpen(), 0) << Log();
  partition_info_tag* l1 = Part(0, kL1);
  const uint32_t h = Open(l1);
  ASSERT_EQ(ksLogLock(h), 0);
  ASSERT_EQ(ksLogUnlock(h, KSUNLOCK_QUARANTINE), 0);
  // Closed before the record is freed, so that no handle is left pointing at it.
  ASSERT_EQ(ksLogClose(h), 0);
  const uint32_t other = Open(Part(0, kL2));
  // With the record gone no quarantined partition can be found, so there is neither an exit nor a
  // restart. The close is refused all the same, and the handle on L2 stays in use.
  ASSERT_EQ(ksFreePi(&l1), 0);  // the quarantined partition was deleted since
  EXPECT_EQ(ksLibClose(), 33);
  EXPECT_EQ(ksHandleTable[other].ulState, KSH_PARTITION);
  EXPECT_FALSE(RestartRecorded(m));
}

TEST_F(LibDisk, RebootRecordsTheRestartShowsTheTextAndEnds) {
  TestMachine m;
  Use(m);
  ASSERT_EQ(ksLibOpen(), 0) << Log();
  g_exitStatus = -1;
  g_shown.clear();
  ksExitProcess = CaptureExit;
  ksShowStr = CaptureShow;
  // The 33 can be seen because the captured exit returns.
  EXPECT_EQ(ksReboot("Restarting the machine.\n"), 33);
  EXPECT_EQ(g_exitStatus, KS_EXIT_RESTARTED);
  EXPECT_EQ(g_shown, "Restarting the machine.\n");
  EXPECT_TRUE(RestartRecorded(m));
  EXPECT_NE(Log().find("\nksReboot ..."), std::string::npos);
}

TEST_F(LibDisk, RebootExitsTheProcessWithStatusZero) {
  TestMachine m;
  Use(m);
  ASSERT_EQ(ksLibOpen(), 0) << Log();
  EXPECT_EXIT(ksReboot("bye\n"), testing::ExitedWithCode(KS_EXIT_RESTARTED), "");
  EXPECT_TRUE(RestartRecorded(m));
}

// ---------------------------------------------------------------------------
// Drive letters and the Windows directory.

TEST_F(LibDisk, SymbolicLinks) {
  TestMachine m;
  Use(m);
  ASSERT_EQ(LibOpenDisk(), 0) << Log();
  const std::string c = Target('C');
  // NT numbers the primary partitions first and the logical drives after them, and the extended
  // container gets no number. P1 is 1, P4 is 2, L1 is 3 and L2 is 4.
  EXPECT_EQ(c, "\\Device\\Harddisk0\\Partition1");
  // A letter that names another partition already is refused and left
  // alone; one that names this partition already is done.
  EXPECT_NE(ntCreateSymbolicLink('C', 0, 3), 0);
  EXPECT_EQ(Target('C'), c);
  EXPECT_EQ(ntCreateSymbolicLink('c', 0, 1), 0);
  EXPECT_EQ(Target('C'), c);
  // Partition 4 already has E:. A second letter for the same partition is allowed, and lower case
  // is folded to K.
  EXPECT_EQ(ntCreateSymbolicLink('k', 0, 4), 0);
  EXPECT_EQ(Target('K'), "\\Device\\Harddisk0\\Partition4");
  EXPECT_EQ(ntDeleteSymbolicLink('K'), 0);
  EXPECT_EQ(Target('K'), "");
  EXPECT_NE(ntDeleteSymbolicLink('K'), 0);
  EXPECT_EQ(ntDeleteSymbolicLink('A'), 0);
  EXPECT_EQ(Target('D'), "\\Device\\Harddisk0\\Partition3");
}

TEST_F(LibDisk, DeviceNameToLetterMatchesWholeNamesOnly) {
  TestMachine m;
  Use(m);
  ASSERT_EQ(LibOpenDisk(), 0) << Log();
  auto lookup = [](const std::u16string& name, char* letter) {
    // UNICODE_STRING takes a writable buffer, so the constant name is copied first. The copy lives
    // until the lookup returns.
    std::u16string copy = name;
    UNICODE_STRING s;
    s.Length = static_cast<uint16_t>(copy.size() * 2);
    s.MaximumLength = s.Length;
    s.Buffer = copy.data();
    return ntGetDLFromPhysicalDeviceName(&s, letter);
  };
  char letter = 0;
  // A path below the device counts as the device, as long as its name ends at a backslash.
  EXPECT_EQ(lookup(u"\\Device\\Harddisk0\\Partition3\\WINNT", &letter), 0);
  EXPECT_EQ(letter, 'D');
  EXPECT_EQ(lookup(u"\\Device\\Harddisk0\\Partition1", &letter), 0);
  EXPECT_EQ(letter, 'C');
  // Partition1 is not the device of Partition10.
  EXPECT_EQ(lookup(u"\\Device\\Harddisk0\\Partition10\\WINNT", &letter), 1);
  // The partition exists, it is P4, but no letter leads to it.
  EXPECT_EQ(lookup(u"\\Device\\Harddisk0\\Partition2", &letter), 1);
}

TEST_F(LibDisk, AssignDriveLetterMovesTheLink) {
  TestMachine m;
  Use(m);
  ASSERT_EQ(LibOpenDisk(), 0) << Log();
  partition_info_tag* l2 = Part(0, kL2);
  // Besides making the new link, the call removes the old E: and leaves no lock behind.
  ASSERT_EQ(osAssignDriveLetter(l2, 'G'), 0) << Log();
  EXPECT_EQ(l2->cDriveLetter, 'G');
  EXPECT_TRUE(l2->ulFlags & PI_OS_LETTER);
  EXPECT_EQ(Target('G'), "\\Device\\Harddisk0\\Partition4");
  EXPECT_EQ(Target('E'), "");
  EXPECT_FALSE(l2->ulFlags & PI_LOCKED);
  // An unlettered partition is found by its disk and start.
  partition_info_tag* p4 = Part(0, kP4);
  ASSERT_EQ(osAssignDriveLetter(p4, 'L'), 0) << Log();
  EXPECT_EQ(Target('L'), "\\Device\\Harddisk0\\Partition2");
}

TEST_F(LibDisk, AssignDriveLetterThatFailsLeavesTheRecordAsItWas) {
  TestMachine m;
  Use(m, {"E:\\autovtnt.exe"});
  ASSERT_EQ(LibOpenDisk(), 0) << Log();
  partition_info_tag* l2 = Part(0, kL2);
  // Cleared beforehand to show that a failed call does not set it. The program runs from E:, so
  // the partition cannot be locked and the call ends with the lock's error 38.
  l2->ulFlags &= ~PI_OS_LETTER;
  EXPECT_EQ(osAssignDriveLetter(l2, 'H'), 38);
  EXPECT_EQ(l2->cDriveLetter, 'E');
  EXPECT_FALSE(l2->ulFlags & PI_OS_LETTER);
  EXPECT_EQ(Target('H'), "");
  EXPECT_EQ(Target('E'), "\\Device\\Harddisk0\\Partition4");
}

TEST_F(LibDisk, AssignDriveLetterHeldByAnotherPartitionChangesNothing) {
  TestMachine m;
  Use(m);
  ASSERT_EQ(LibOpenDisk(), 0) << Log();
  partition_info_tag* l2 = Part(0, kL2);
  ASSERT_EQ(l2->cDriveLetter, 'E');
  // C: belongs to P1. Both links are checked afterwards, because the old letter must not be given
  // up before the new one is secured.
  EXPECT_NE(osAssignDriveLetter(l2, 'C'), 0);
  EXPECT_EQ(l2->cDriveLetter, 'E');
  EXPECT_EQ(Target('E'), "\\Device\\Harddisk0\\Partition4");
  EXPECT_EQ(Target('C'), "\\Device\\Harddisk0\\Partition1");
  // Its own letter again is no change.
  EXPECT_EQ(osAssignDriveLetter(l2, 'e'), 0);
  EXPECT_EQ(Target('E'), "\\Device\\Harddisk0\\Partition4");
}

TEST_F(LibDisk, WindowsAndSystemDirectory) {
  TestMachine m;
  Use(m);
  ASSERT_EQ(LibOpenDisk(), 0) << Log();
  char buf[64];
  std::memset(buf, 'z', sizeof buf);
  // Too small a buffer returns the size needed, 8 characters and the terminator, and leaves the
  // buffer alone. The 'z' fill makes a stray write visible.
  EXPECT_EQ(GetWindowsDirectory(buf, 3), 9u);
  EXPECT_EQ(buf[0], 'z');
  EXPECT_EQ(GetWindowsDirectory(buf, 9), 9u);
  EXPECT_STREQ(buf, "C:\\WINNT");
  const std::string sys = "C:\\WINNT\\system32";
  std::memset(buf, 'z', sizeof buf);
  // This one reports a buffer that is too small with 0, not with the size needed. The path has 17
  // characters, so 17 bytes lack room for the terminator and 18 are enough.
  EXPECT_EQ(GetSystemDirectory(buf, static_cast<uint32_t>(sys.size())), 0u);
  EXPECT_EQ(buf[0], 'z');
  EXPECT_EQ(GetSystemDirectory(buf, static_cast<uint32_t>(sys.size() + 1)), sys.size() + 1);
  EXPECT_EQ(std::string(buf), sys);
}

// ---------------------------------------------------------------------------
// The debug log.

TEST_F(LibDisk, DebugLogIsAFileOfTheMachineWithABanner) {
  TestMachine m;
  Use(m);
  const std::string file = m.Folder() + "/debug.log";
  // The log file has to exist already, as the library does not create one. New text goes behind
  // what is there.
  WriteFile(file, "earlier run\n");
  ksEnableDebugMessages("/DBG=X:\\debug.log");
  EXPECT_TRUE(gulLibFlags & KSLIB_DEBUG);
  ASSERT_STREQ(ksDebugFileName(), "X:\\debug.log");
  dprintf("line %d\n", 7);
  // Comes before the file is read, and the message after it shows that nothing more is written
  // once the log is off.
  ksDisableDebugMessages();
  EXPECT_FALSE(gulLibFlags & KSLIB_DEBUG);
  EXPECT_EQ(ksDebugFileName(), nullptr);
  dprintf("not logged\n");
  EXPECT_EQ(ReadFile(file), "earlier run\n\n\n***** BEGIN DEBUG - NT BOOT (X:\\debug.log) *****\n\nline 7\n");
}

TEST_F(LibDisk, DebugLogThatCannotBeOpenedIsDropped) {
  TestMachine m;
  Use(m);
  ksEnableDebugMessages("-dbg=X:\\missing.log");
  // The debug bit is set even though the file could not be opened, so the two have to be checked
  // separately.
  EXPECT_TRUE(gulLibFlags & KSLIB_DEBUG);
  EXPECT_EQ(ksDebugFileName(), nullptr);
  EXPECT_NE(Log().find("\nksEnableDebugMessages: Error open file X:\\missing.log"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(m.Folder() + "/missing.log"));
  ksEnableDebugMessages("/DBG=relative.log");  // no drive letter
  EXPECT_EQ(ksDebugFileName(), nullptr);
  ksDisableDebugMessages();
  ksEnableDebugMessages("/DBG");  // no file: the bit only
  EXPECT_TRUE(gulLibFlags & KSLIB_DEBUG);
  EXPECT_EQ(ksDebugFileName(), nullptr);
}

TEST_F(LibDisk, LocalDateAndTime) {
  TestMachine m;
  Use(m);
  KS_DATE d{};
  KS_TIME t{};
  ASSERT_EQ(ksDateGet(&d), 0);
  ASSERT_EQ(ksTimeGet(&t), 0);
  // Checks that the field holds the full year and not an offset from 1900.
  EXPECT_GE(d.usYear, 2020);
  EXPECT_GE(d.ucMonth, 1);
  EXPECT_LE(d.ucMonth, 12);
  EXPECT_GE(d.ucDay, 1);
  EXPECT_LE(d.ucDay, 31);
  EXPECT_LE(d.ucWeekday, 6);
  EXPECT_LE(t.ucHour, 23);
  EXPECT_LE(t.ucMinute, 59);
  // Allows 60 because a clock may report a leap second.
  EXPECT_LE(t.ucSecond, 60);
  EXPECT_LE(t.ucHundredths, 99);
}

TEST_F(LibDisk, SetVolumeLabelWithoutALabelWriterIsNotApplicable) {
  TestMachine m;
  Use(m);
  ASSERT_EQ(LibOpenDisk(), 0) << Log();
  // With no driver that can write labels for this type the call returns 1.
  EXPECT_EQ(ksSetVolumeLabel(Part(0, kL1), "NEW"), 1);
  FS_DRIVER writer{};
  writer.writeLabel = [](partition_info_tag* pi, uint32_t h, const char* label) {
    partition_info_tag* got = nullptr;
    // The writer succeeds just when its handle leads back to the same record and the label arrives
    // unchanged. The 99 would show up as the result of the call.
    return (ksQueryLogPi(h, &got) == 0 && got == pi && label && std::string(label) == "NEW") ? 0 : 99;
  };
  const FS_DRIVER* before = ksSetFsDriver(Part(0, kL1)->ucFsType, &writer);
  EXPECT_EQ(ksSetVolumeLabel(Part(0, kL1), "NEW"), 0);
  // Puts the earlier driver back, since the registered one is a local variable of this test.
  ksSetFsDriver(Part(0, kL1)->ucFsType, before);
  // ksSetVolumeLabel opened a handle of its own for the writer and has to have closed it again.
  for (const auto& slot : ksHandleTable) EXPECT_EQ(slot.ulState, KSH_FREE);
}

// ---------------------------------------------------------------------------
// A machine as `ntmachine new` makes it: FAT16 C: with the Windows directory.

class LibNewMachine : public LibDisk {
 protected:
  void SetUp() override {
    LibDisk::SetUp();
    // A small C: keeps the fsck.fat copy below short.
    engine_.MakeWithNtmachine({"--disk", "128M", "--disk", "64M"});
    // A fatal failure inside the helper ends just the helper, so it has to be asked for here
    // before the machine is used.
    if (HasFatalFailure()) return;
    engine_.Ready();
  }
  std::string Image() const { return engine_.Img(0); }
  // The scratch folder around the machine directory.
  const TempDir& dir_ = engine_.Dir();
};

TEST_F(LibNewMachine, OpensWithTheWindowsPartitionMarked) {
  ASSERT_EQ(ksLibOpen(), 0) << Log();
  partition_info_tag* c = Part(0, 63);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->cDriveLetter, 'C');
  EXPECT_EQ(c->ucFsType, FS_FAT);
  EXPECT_TRUE(c->ulFlags & PI_WINDOWS);
  const auto recs = Records(Disk(1));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]->ucFsType, FS_FREE);
  char dir[64];
  ASSERT_GT(GetSystemDirectory(dir, sizeof dir), 0u);
  EXPECT_STREQ(dir, "C:\\WINNT\\system32");
  EXPECT_EQ(ksLibClose(), 0);
}

TEST_F(LibNewMachine, VolumeLockFailsWhileAFileOfItIsOpen) {
  ASSERT_EQ(ksLibOpen(), 0) << Log();
  partition_info_tag* c = Part(0, 63);
  ASSERT_NE(c, nullptr);
  const char16_t* path = u"\\??\\C:\\LOCKTEST.TXT";
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, path);
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr);
  IO_STATUS_BLOCK iosb;
  HANDLE file = nullptr;
  // FILE_OPEN_IF creates the file if it is not there. The open handle is what keeps the volume
  // busy until NtClose.
  ASSERT_TRUE(NT_SUCCESS(NtCreateFile(&file, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, &oa, &iosb, nullptr,
                                      FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_OPEN_IF,
                                      FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0)));
  const uint32_t h = Open(c);
  EXPECT_EQ(ksLogLock(h), 27);
  // The failed attempt leaves no half-taken lock, so the same handle can lock the partition once
  // the file is closed.
  EXPECT_FALSE(c->ulFlags & PI_LOCKED);
  NtClose(file);
  ASSERT_EQ(ksLogLock(h), 0) << Log();
  EXPECT_NE(c->hVolume, nullptr);
  EXPECT_EQ(ksLogUnlock(h, 0), 0);
  EXPECT_EQ(ksLogClose(h), 0);
}

TEST_F(LibNewMachine, DebugLogOnTheFatWindowsVolume) {
  if (!vt::test::HaveTool("mcopy")) GTEST_SKIP() << "mtools missing";
  WriteFile(dir_ / "seed.log", "previous\n");
  // mtools takes a byte offset after @@, so the partition is used in place: sector 63 is byte
  // 32256.
  const std::string img = Image() + "@@" + std::to_string(63 * 512);
  // Puts the log file on the volume beforehand, because logging appends to a file that exists. The
  // long lower-case path used below has to find this upper-case name.
  auto r = vt::test::Run({"mcopy", "-i", img, dir_ / "seed.log", "::/VTDEBUG.LOG"});
  ASSERT_EQ(r.status, 0) << r.err;
  ksEnableDebugMessages("/dbg=C:\\vtdebug.log");
  ASSERT_STREQ(ksDebugFileName(), "C:\\vtdebug.log");
  dprintf("through the machine's FAT view\n");
  // Ends the logging before mtype reads the image from outside.
  ksDisableDebugMessages();
  r = vt::test::Run({"mtype", "-i", img, "::/VTDEBUG.LOG"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "previous\n\n\n***** BEGIN DEBUG - NT BOOT (C:\\vtdebug.log) *****\n\nthrough the machine's FAT view\n");
  // The file system the view wrote is sound.
  const auto mbr = ReadSectors(Image(), 0, 1);
  // Bytes 458 to 461 are the size field of the first table entry, 446 + 12, low byte first. The
  // top byte is widened first because shifting it as an int could reach the sign bit.
  const uint32_t size = mbr[458] | (mbr[459] << 8) | (mbr[460] << 16) | (uint32_t{mbr[461]} << 24);
  // The file system is cut out into a file of its own for fsck.fat, and -n makes that a check
  // without repairs.
  r = vt::test::Sh("dd if=" + Image() + " bs=512 skip=63 count=" + std::to_string(size) + " status=none of=" +
                   (dir_ / "c.img") + " && fsck.fat -n " + (dir_ / "c.img"));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace
