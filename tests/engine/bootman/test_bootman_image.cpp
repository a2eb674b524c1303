// The OS/2 Boot Manager table on disk images: a type-0x0A primary whose boot
// sector bears the mark, a default name in its sector 1 and a menu table in
// its sectors 3-5, written here with addresses computed independently of the
// engine.  Names, flags and the default are read back; a move rewrites the
// one entry and nothing else of the image (cmp -l over the whole image).
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/disks/enbtman.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/disks/kslib.h"
#include "platform/nt/ntapi.h"
#include "tests/support/engine_machine.h"
#include "tests/support/fixture.h"

namespace {

using namespace vt::test;

constexpr uint32_t kCyl = 255 * 63;
constexpr uint32_t kCyls = 32;
constexpr uint32_t kBmStart = 63;  // the Boot Manager: the rest of cylinder 0

// The packed cylinder/head/sector of a sector on a 255-head, 63-sector disk.
std::array<uint8_t, 3> Packed(uint32_t s) {
  const uint32_t cyl = s / kCyl, head = (s / 63) % 255, sect = s % 63 + 1;
  return {static_cast<uint8_t>(head), static_cast<uint8_t>(sect | ((cyl >> 2) & 0xC0)),
          static_cast<uint8_t>(cyl & 0xFF)};
}

struct MenuEntry {
  int index;          // disk x 4 + i
  uint8_t first;
  uint32_t start;     // 0: address 0/0/0
  uint8_t bootable;
  std::string name;   // padded with blanks to 8
  uint32_t reserved;  // 24 bits
};

std::string Pad8(const std::string& s) { return (s + "        ").substr(0, 8); }

std::vector<uint8_t> MenuTable(const std::vector<MenuEntry>& entries) {
  std::vector<uint8_t> t(BM_TABLE_SIZE, 0);
  for (const auto& e : entries) {
    uint8_t* p = t.data() + e.index * 16;
    p[0] = e.first;
    if (e.start) {
      auto a = Packed(e.start);
      std::memcpy(p + 1, a.data(), 3);
    }
    p[4] = e.bootable;
    std::memcpy(p + 5, Pad8(e.name).data(), 8);
    p[13] = static_cast<uint8_t>(e.reserved);
    p[14] = static_cast<uint8_t>(e.reserved >> 8);
    p[15] = static_cast<uint8_t>(e.reserved >> 16);
  }
  return t;
}

void WriteBootManager(const std::string& image, uint32_t start, bool mark, const std::string& defaultName,
                      const std::vector<uint8_t>& table) {
  std::vector<uint8_t> boot(512, 0);
  boot[0] = 0xEB;
  boot[1] = 0x3C;
  boot[2] = 0x90;
  std::memcpy(boot.data() + 3, mark ? "APJ&WN" : "MSDOS5", 6);
  boot[510] = 0x55;
  boot[511] = 0xAA;
  WriteSectors(image, start, boot);
  std::vector<uint8_t> settings(512, 0);
  std::memcpy(settings.data() + 20, Pad8(defaultName).data(), 8);
  WriteSectors(image, start + 1, settings);
  WriteSectors(image, start + 3, table);
}

// Four primaries on a 32-cylinder disk: the Boot Manager, a FAT16 partition
// that becomes C:, an HPFS one, and an extended partition with one logical drive.
std::string Layout() {
  std::ostringstream s;
  s << "label: dos\nunit: sectors\n";
  s << kBmStart << "," << kCyl - kBmStart << ",a\n";
  s << kCyl << "," << 5 * kCyl << ",6,*\n";
  s << 6 * kCyl << "," << 4 * kCyl << ",7\n";
  s << 10 * kCyl << "," << 20 * kCyl << ",5\n";
  s << 10 * kCyl + 63 << "," << 5 * kCyl - 63 << ",6\n";
  return s.str();
}

// A machine directory with the given images as disks 0, 1, ..., opened by
// the disk library.
class Machine : public EngineOverMachine {
 public:
  explicit Machine(int count) {
    for (int i = 0; i < count; ++i) MakeSparseImage(Img(i), uint64_t{kCyls} * kCyl * 512);
    disks = count;
  }
  ~Machine() override {
    if (open_) ksLibClose();
  }
  std::string Image(int i) const { return Img(i); }
  int Open() {
    const int ret = EngineOverMachine::Open();
    open_ = ret == 0;
    return ret;
  }

 private:
  bool open_ = false;
};

partition_info_tag* Record(int disk, uint32_t start) { return PartAt(disk, start); }

// The standard menu: the Boot Manager itself, C: as "DOS" (default), the
// HPFS partition as "OS2"; the logical drive's start is listed too, to show
// that logical drives are never looked up in the table.
std::vector<MenuEntry> StandardMenu() {
  return {
      {0, 0x80, kBmStart, 0, "BootMgr", 0x000000},
      {1, 0x00, 6 * kCyl, 1, "OS2", 0x123456},
      {2, 0x00, kCyl, 1, "DOS", 0x000000},
      {3, 0x00, 10 * kCyl + 63, 1, "LOGICAL", 0x000000},
  };
}

// Byte offsets (from 0) where two files differ, through cmp -l.
std::vector<uint64_t> DifferingBytes(const std::string& a, const std::string& b) {
  auto r = vt::test::Run({"cmp", "-l", a, b});
  EXPECT_TRUE(r.status == 0 || r.status == 1) << r.err;
  std::vector<uint64_t> out;
  std::istringstream in(r.out);
  uint64_t pos;
  std::string o1, o2;
  while (in >> pos >> o1 >> o2) out.push_back(pos - 1);
  return out;
}

class BootManImage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(HaveTool("sfdisk"));
    ASSERT_TRUE(HaveTool("cmp"));
  }
};

TEST_F(BootManImage, ReadsNamesFlagsAndDefault) {
  Machine m(1);
  Sfdisk(m.Image(0), Layout());
  WriteBootManager(m.Image(0), kBmStart, true, "DOS", MenuTable(StandardMenu()));
  ASSERT_EQ(m.Open(), 0);

  BOOT_MANAGER bm;
  bm.Init();
  ASSERT_EQ(bm.IsBMPresent(), 1);
  partition_info_tag* bmPart = Record(0, kBmStart);
  ASSERT_NE(bmPart, nullptr);
  EXPECT_EQ(bm.BmPartition(), bmPart);
  EXPECT_EQ(bmPart->ucFsType, FS_BOOT_MANAGER);

  struct Want {
    uint32_t start;
    const char* name;
    uint8_t flags;
  };
  const Want wants[] = {
      {kBmStart, "BootMgr ", 0},
      {kCyl, "DOS     ", 1},
      {6 * kCyl, "OS2     ", 1},
      {10 * kCyl + 63, "", 0x77},  // logical drive: left alone
  };
  for (const auto& w : wants) {
    partition_info_tag* p = Record(0, w.start);
    ASSERT_NE(p, nullptr) << w.start;
    char name[9] = {};
    uint8_t flags = 0x77;
    EXPECT_EQ(bm.GetPartName(p, name, &flags), 0);
    EXPECT_STREQ(name, w.name) << w.start;
    EXPECT_EQ(flags, w.flags) << w.start;
    // As the engine start keeps them: trailing blanks stripped.
    std::strcpy(p->szBmName, name);
    StripTrailingSpaces(p->szBmName);
    p->ucBmBootable = flags == 0x77 ? 0 : flags;
  }

  partition_info_tag* def = nullptr;
  ASSERT_EQ(bm.GetBootManagerDefault(&def), 0);
  EXPECT_EQ(def, Record(0, kCyl));
  EXPECT_EQ(Record(0, kCyl)->ulBmLegalOps & BM_OPS_DEFAULT, BM_OPS_DEFAULT);
  EXPECT_EQ(Record(0, 6 * kCyl)->ulBmLegalOps & BM_OPS_DEFAULT, 0u);
  EXPECT_EQ(Record(0, kBmStart)->ulBmLegalOps & BM_OPS_DEFAULT, 0u);

  // Two records of the default's name: both marked, the later one returned.
  std::strcpy(Record(0, 6 * kCyl)->szBmName, "DOS");
  ASSERT_EQ(bm.GetBootManagerDefault(&def), 0);
  EXPECT_EQ(def, Record(0, 6 * kCyl));
  EXPECT_EQ(Record(0, kCyl)->ulBmLegalOps & BM_OPS_DEFAULT, BM_OPS_DEFAULT);
  EXPECT_EQ(Record(0, 6 * kCyl)->ulBmLegalOps & BM_OPS_DEFAULT, BM_OPS_DEFAULT);
  // The comparison is exact: another case is another name.
  std::strcpy(Record(0, 6 * kCyl)->szBmName, "dos");
  ASSERT_EQ(bm.GetBootManagerDefault(&def), 0);
  EXPECT_EQ(def, Record(0, kCyl));
  EXPECT_EQ(Record(0, 6 * kCyl)->ulBmLegalOps & BM_OPS_DEFAULT, 0u);
}

TEST_F(BootManImage, LoadLogsTheFirstEightEntries) {
  Machine m(1);
  Sfdisk(m.Image(0), Layout());
  WriteBootManager(m.Image(0), kBmStart, true, "DOS", MenuTable(StandardMenu()));
  ASSERT_EQ(m.Open(), 0);
  const std::string log = m.Path("debug.log");
  ASSERT_TRUE(ksDebugOpen(log.c_str()));
  BOOT_MANAGER bm;
  bm.Init();
  ASSERT_EQ(bm.LoadBMTable(), 0);
  ASSERT_NE(bm.Table(), nullptr);
  ksDebugClose();
  const std::string text = ReadFile(log);
  const std::string expected =
      "LoadBMTable: H  S Boot Alias      Reserved\n"
      "  128    0   1  1 0x00 \"BootMgr \" 0x000000\n"
      "    0    6   0  1 0x01 \"OS2     \" 0x123456\n"
      "    0    1   0  1 0x01 \"DOS     \" 0x000000\n"
      "    0   10   1  1 0x01 \"LOGICAL \" 0x000000\n"
      "    0    0   0  0 0x00 \"        \" 0x000000\n"
      "    0    0   0  0 0x00 \"        \" 0x000000\n"
      "    0    0   0  0 0x00 \"        \" 0x000000\n"
      "    0    0   0  0 0x00 \"        \" 0x000000\n";
  EXPECT_NE(text.find(expected), std::string::npos) << text;
  // The table is the three sectors as they are on disk.
  EXPECT_EQ(0, std::memcmp(bm.Table(), MenuTable(StandardMenu()).data(), BM_TABLE_SIZE));
}

TEST_F(BootManImage, MovingAPrimaryRewritesOnlyItsEntry) {
  Machine m(1);
  Sfdisk(m.Image(0), Layout());
  WriteBootManager(m.Image(0), kBmStart, true, "DOS", MenuTable(StandardMenu()));
  ASSERT_EQ(m.Open(), 0);
  const std::string before = m.Path("before.img");
  ASSERT_EQ(vt::test::Run({"cp", "--sparse=always", m.Image(0), before}).status, 0);

  partition_info_tag* hpfs = Record(0, 6 * kCyl);
  ASSERT_NE(hpfs, nullptr);
  const uint32_t newStart = 30 * kCyl + 5 * 63;  // cylinder 30, head 5
  ASSERT_EQ(UpdateAbsoluteAddresses(BM_NOTICE_MOVE, hpfs, 6 * kCyl, newStart), 0);

  const uint64_t entry = uint64_t{kBmStart + 3} * 512 + 1 * 16;
  auto diff = DifferingBytes(before, m.Image(0));
  ASSERT_FALSE(diff.empty());
  for (uint64_t off : diff) {
    EXPECT_GE(off, entry);
    EXPECT_LT(off, entry + 16);
  }
  auto table = ReadSectors(m.Image(0), kBmStart + 3, 3);
  auto want = Packed(newStart);
  EXPECT_EQ(table[16 + 1], want[0]);
  EXPECT_EQ(table[16 + 2], want[1]);
  EXPECT_EQ(table[16 + 3], want[2]);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&table[16 + 5]), 8), "OS2     ");
  // The partition table itself is untouched and still sound.
  EXPECT_EQ(vt::test::Run({"sfdisk", "--verify", m.Image(0)}).status, 0);

  // Moving it back restores the image byte for byte.
  ASSERT_EQ(UpdateBootManager(hpfs, newStart, 6 * kCyl), 0);
  EXPECT_TRUE(DifferingBytes(before, m.Image(0)).empty());
}

TEST_F(BootManImage, AnEntryBeyondCylinder1023IsMatchedByItsClampedAddress) {
  // The menu holds a start beyond cylinder 1023 as table entries do:
  // cylinder 1023, the last head, the last sector.
  Machine m(1);
  Sfdisk(m.Image(0), Layout());
  std::vector<uint8_t> table = MenuTable(StandardMenu());
  const uint8_t clamped[3] = {254, static_cast<uint8_t>(63 | 0xC0), 0xFF};
  std::memcpy(table.data() + 16 + 1, clamped, 3);
  WriteBootManager(m.Image(0), kBmStart, true, "DOS", table);
  ASSERT_EQ(m.Open(), 0);
  const std::string before = m.Path("before.img");
  ASSERT_EQ(vt::test::Run({"cp", "--sparse=always", m.Image(0), before}).status, 0);

  // Moved down from cylinder 1030 to cylinder 6: the entry is found and
  // rewritten, and nothing else changes.
  partition_info_tag* hpfs = Record(0, 6 * kCyl);
  ASSERT_NE(hpfs, nullptr);
  ASSERT_EQ(UpdateBootManager(hpfs, 1030 * kCyl, 6 * kCyl), 0);
  const uint64_t entry = uint64_t{kBmStart + 3} * 512 + 1 * 16;
  auto diff = DifferingBytes(before, m.Image(0));
  ASSERT_FALSE(diff.empty()) << "the entry was not matched";
  for (uint64_t off : diff) {
    EXPECT_GE(off, entry);
    EXPECT_LT(off, entry + 16);
  }
  auto now = ReadSectors(m.Image(0), kBmStart + 3, 3);
  auto want = Packed(6 * kCyl);
  EXPECT_EQ(now[16 + 1], want[0]);
  EXPECT_EQ(now[16 + 2], want[1]);
  EXPECT_EQ(now[16 + 3], want[2]);
}

TEST_F(BootManImage, UpdatesThatMatchNothingWriteNothing) {
  Machine m(1);
  Sfdisk(m.Image(0), Layout());
  WriteBootManager(m.Image(0), kBmStart, true, "DOS", MenuTable(StandardMenu()));
  ASSERT_EQ(m.Open(), 0);
  const std::string before = m.Path("before.img");
  ASSERT_EQ(vt::test::Run({"cp", "--sparse=always", m.Image(0), before}).status, 0);

  // A logical drive, even though its start is in the table.
  partition_info_tag* logical = Record(0, 10 * kCyl + 63);
  ASSERT_NE(logical, nullptr);
  EXPECT_EQ(UpdateAbsoluteAddresses(BM_NOTICE_MOVE, logical, logical->ulStart, 20 * kCyl + 63), 0);
  // A primary whose old start has no entry.
  partition_info_tag* c = Record(0, kCyl);
  EXPECT_EQ(UpdateBootManager(c, 2 * kCyl, 3 * kCyl), 0);
  EXPECT_TRUE(DifferingBytes(before, m.Image(0)).empty());
}

TEST_F(BootManImage, DeletingAPrimaryClearsItsAddress) {
  Machine m(1);
  Sfdisk(m.Image(0), Layout());
  WriteBootManager(m.Image(0), kBmStart, true, "DOS", MenuTable(StandardMenu()));
  ASSERT_EQ(m.Open(), 0);
  partition_info_tag* c = Record(0, kCyl);
  ASSERT_EQ(UpdateAbsoluteAddresses(4, c, kCyl, 0), 0);
  auto table = ReadSectors(m.Image(0), kBmStart + 3, 3);
  auto expected = MenuTable(StandardMenu());
  expected[2 * 16 + 1] = expected[2 * 16 + 2] = expected[2 * 16 + 3] = 0;
  EXPECT_EQ(table, expected);
}

TEST_F(BootManImage, UnmarkedPartitionIsPassedOverForTheNextDisk) {
  Machine m(2);
  Sfdisk(m.Image(0), Layout());
  Sfdisk(m.Image(1), Layout());
  // Disk 0's type-0x0A partition lacks the mark; disk 1's has it, with a
  // menu in the block of disk 1 (entries 4-7) naming disk 0's partitions in
  // disk 0's block as well.
  WriteBootManager(m.Image(0), kBmStart, false, "DOS", MenuTable(StandardMenu()));
  std::vector<MenuEntry> menu = {
      {2, 0x00, kCyl, 1, "DISK0C", 0},
      {5, 0x01, 6 * kCyl, 1, "DISK1OS2", 0},
      {6, 0x01, kCyl, 0, "DISK1C", 0},
  };
  WriteBootManager(m.Image(1), kBmStart, true, "DISK1OS2", MenuTable(menu));
  ASSERT_EQ(m.Open(), 0);

  BOOT_MANAGER bm;
  bm.Init();
  ASSERT_EQ(bm.IsBMPresent(), 1);
  EXPECT_EQ(bm.BmPartition(), Record(1, kBmStart));

  char name[9] = {};
  uint8_t flags = 0;
  EXPECT_EQ(bm.GetPartName(Record(0, kCyl), name, &flags), 0);
  EXPECT_STREQ(name, "DISK0C  ");
  std::memset(name, 0, sizeof name);
  EXPECT_EQ(bm.GetPartName(Record(1, 6 * kCyl), name, &flags), 0);
  EXPECT_STREQ(name, "DISK1OS2");
  EXPECT_EQ(flags, 1);
  std::memset(name, 0, sizeof name);
  flags = 0x77;
  EXPECT_EQ(bm.GetPartName(Record(1, kCyl), name, &flags), 0);
  EXPECT_STREQ(name, "DISK1C  ");
  EXPECT_EQ(flags, 0);
  std::memset(name, 0, sizeof name);
  EXPECT_EQ(bm.GetPartName(Record(0, 6 * kCyl), name, &flags), 0);
  EXPECT_STREQ(name, "");

  // A move on disk 1 changes disk 1's entry in the table on disk 1.
  const std::string before0 = m.Path("before0.img"), before1 = m.Path("before1.img");
  ASSERT_EQ(vt::test::Run({"cp", "--sparse=always", m.Image(0), before0}).status, 0);
  ASSERT_EQ(vt::test::Run({"cp", "--sparse=always", m.Image(1), before1}).status, 0);
  ASSERT_EQ(UpdateBootManager(Record(1, kCyl), kCyl, 2 * kCyl), 0);
  EXPECT_TRUE(DifferingBytes(before0, m.Image(0)).empty());
  const uint64_t entry = uint64_t{kBmStart + 3} * 512 + 6 * 16;
  for (uint64_t off : DifferingBytes(before1, m.Image(1))) {
    EXPECT_GE(off, entry);
    EXPECT_LT(off, entry + 16);
  }
}

TEST_F(BootManImage, WithoutAMarkedPartitionThereIsNoBootManager) {
  Machine m(1);
  Sfdisk(m.Image(0), Layout());
  WriteBootManager(m.Image(0), kBmStart, false, "DOS", MenuTable(StandardMenu()));
  ASSERT_EQ(m.Open(), 0);
  const std::string before = m.Path("before.img");
  ASSERT_EQ(vt::test::Run({"cp", "--sparse=always", m.Image(0), before}).status, 0);

  BOOT_MANAGER bm;
  bm.Init();
  EXPECT_EQ(bm.IsBMPresent(), 0);
  partition_info_tag* def = nullptr;
  EXPECT_EQ(bm.GetBootManagerDefault(&def), KSERR_NO_BOOT_MANAGER);
  char name[9] = {};
  uint8_t flags = 0x77;
  EXPECT_EQ(bm.GetPartName(Record(0, kCyl), name, &flags), 0);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(flags, 0x77);
  EXPECT_EQ(UpdateAbsoluteAddresses(BM_NOTICE_MOVE, Record(0, 6 * kCyl), 6 * kCyl, 20 * kCyl), 0);
  EXPECT_TRUE(DifferingBytes(before, m.Image(0)).empty());
}

TEST_F(BootManImage, LegalOperationWord) {
  Machine m(1);
  Sfdisk(m.Image(0), Layout());
  WriteBootManager(m.Image(0), kBmStart, true, "DOS", MenuTable(StandardMenu()));
  ASSERT_EQ(m.Open(), 0);

  struct Case {
    const char* what;
    uint8_t fs;
    uint8_t bootable;
    uint32_t oldOps;
    uint32_t expected;
  };
  const Case cases[] = {
      {"in the menu, the default", FS_FAT, 1, BM_OPS_DEFAULT, 0x28000003},
      {"in the menu, not the default", FS_FAT, 1, 0, 0x38000002},
      {"in the menu, old bits dropped", FS_HPFS, 1, 0x40000000, 0x38000002},
      {"bootable byte, only bit 0 counts", FS_FAT, 0xFE, 0, 0x40000000},
      {"not in the menu: may be added", FS_NTFS, 0, 0x80000000, 0x40000000},
      {"not in the menu, keeps default bit", FS_FAT, 0, 1, 0x40000001},
      {"free space", FS_FREE, 0, 0, 0},
      {"extended", FS_EXTENDED, 0, 0, 0},
      {"extended boot record", FS_EPBR, 0, 0, 0},
      {"the Boot Manager itself", FS_BOOT_MANAGER, 0, 0, 0},
      {"unformatted", FS_UNFORMATTED, 0, 0, 0x40000000},
  };
  disk_info_tag* d = nullptr;
  ksGetDiskInfo(&d);
  ASSERT_NE(d, nullptr);
  for (const auto& c : cases) {
    partition_info_tag p{};
    p.pDisk = d;
    p.ulFlags = PI_INITIALISED;
    p.ucFsType = c.fs;
    p.ucBmBootable = c.bootable;
    p.ulBmLegalOps = c.oldOps;
    p.ulStart = 31 * kCyl;
    p.ulSize = 27;
    BootManLegalOps(&p);
    EXPECT_EQ(p.ulBmLegalOps, c.expected) << c.what;
  }
  // With a Boot Manager present, free space never gets the install bit.
  partition_info_tag* tail = nullptr;
  for (partition_info_tag* p = d->piFirst; p; p = p->piNext)
    if (p->ucFsType == FS_FREE && !(p->ulFlags & PI_LOGICAL)) tail = p;
  ASSERT_NE(tail, nullptr);
  BootManLegalOps(tail);
  EXPECT_EQ(tail->ulBmLegalOps & BM_OPS_CAN_INSTALL, 0u);
}

TEST_F(BootManImage, TooSmallBootManagerPartitionIsAnError) {
  // A marked partition of 4 sectors: the table sectors lie beyond its end.
  Machine m(1);
  std::ostringstream s;
  s << "label: dos\nunit: sectors\n" << kBmStart << ",4,a\n" << kCyl << "," << 5 * kCyl << ",6,*\n";
  Sfdisk(m.Image(0), s.str());
  std::vector<uint8_t> boot(512, 0);
  std::memcpy(boot.data() + 3, "APJ&WN", 6);
  WriteSectors(m.Image(0), kBmStart, boot);
  WriteSectors(m.Image(0), kBmStart + 4, MenuTable(StandardMenu()));  // outside the partition
  ASSERT_EQ(m.Open(), 0);
  const std::string before = m.Path("before.img");
  ASSERT_EQ(vt::test::Run({"cp", "--sparse=always", m.Image(0), before}).status, 0);
  BOOT_MANAGER bm;
  bm.Init();
  ASSERT_EQ(bm.IsBMPresent(), 1);
  EXPECT_EQ(bm.LoadBMTable(), KSERR_UNEXPECTED);
  EXPECT_EQ(bm.Table(), nullptr);
  EXPECT_EQ(UpdateBootManager(Record(0, kCyl), kCyl, 2 * kCyl), KSERR_UNEXPECTED);
  EXPECT_TRUE(DifferingBytes(before, m.Image(0)).empty());
}

}  // namespace
