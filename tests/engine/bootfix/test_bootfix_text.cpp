// The text rewrites of the boot-configuration fix-ups, and LILO's address
// patching by a disk's geometry.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/core/disks/ksbootfix.h"
#include "engine/core/disks/kslilo.h"
#include "engine/core/kernel/kserrtab.h"

namespace {

const std::string kHead = "[boot loader]\r\ntimeout=30\r\ndefault=";
const std::string kOs = "[operating systems]\r\n";

// Unlike the default, each line is passed whole, with its switches and description, and only the
// line end is added.
std::string Ini(const std::string& def, const std::vector<std::string>& lines) {
  std::string s = kHead + def + "\r\n" + kOs;
  for (const std::string& l : lines) s += l + "\r\n";
  return s;
}

std::string Arc(int rdisk, int part, const std::string& rest = "\\WINNT") {
  return "multi(0)disk(0)rdisk(" + std::to_string(rdisk) + ")partition(" + std::to_string(part) + ")" + rest;
}

// One rewrite: disk is the rdisk number counted from 0, and n is the partition number that was
// created or deleted on it.
struct IniCase {
  const char* name;
  std::string in;
  int operation;
  uint32_t disk, n;
  std::string want;
};

// In the first case partition 2 of disk 0 is deleted: both lines naming it go, the one with
// /basevideo too, and partition(3) becomes partition(2). The partition(2) line in the wanted text
// is therefore the former third one, while both rdisk(1) lines keep their numbers.
TEST(BootIni, RewritesAsTheNumbersMove) {
  const std::string nt4 = "=\"Windows NT Workstation Version 4.00\"";
  const std::vector<IniCase> cases = {
      {"delete the second primary: its lines go, the third moves down, rdisk(1) stays",
       Ini(Arc(0, 1), {Arc(0, 1) + nt4, Arc(0, 2) + nt4, Arc(0, 2) + " /basevideo" + nt4, Arc(0, 3) + nt4,
                       Arc(1, 2) + nt4, Arc(1, 3) + nt4}),
       BOOTFIX_DELETED, 0, 2,
       Ini(Arc(0, 1), {Arc(0, 1) + nt4, Arc(0, 2) + nt4, Arc(1, 2) + nt4, Arc(1, 3) + nt4})},
      {"the deleted line was the default: the first remaining entry",
       Ini(Arc(0, 2), {Arc(0, 2) + nt4, Arc(0, 1, "\\NT40") + nt4, "C:\\=\"MS-DOS\""}), BOOTFIX_DELETED, 0, 2,
       Ini(Arc(0, 1, "\\NT40"), {Arc(0, 1, "\\NT40") + nt4, "C:\\=\"MS-DOS\""})},
      {"the deleted line was the default and no entry remains: C:\\",
       Ini(Arc(0, 2), {Arc(0, 2) + nt4, "C:\\=\"MS-DOS\""}), BOOTFIX_DELETED, 0, 2,
       Ini("C:\\", {"C:\\=\"MS-DOS\""})},
      {"the default above the deleted one moves down with its line",
       Ini(Arc(0, 3), {Arc(0, 3) + nt4, Arc(0, 1) + nt4}), BOOTFIX_DELETED, 0, 2,
       Ini(Arc(0, 2), {Arc(0, 2) + nt4, Arc(0, 1) + nt4})},
      {"create: numbers at or above grow, 9 becomes 10, the default follows",
       Ini(Arc(0, 9), {Arc(0, 1) + nt4, Arc(0, 2) + nt4, Arc(0, 9) + nt4, Arc(1, 2) + nt4}), BOOTFIX_CREATED, 0, 2,
       Ini(Arc(0, 10), {Arc(0, 1) + nt4, Arc(0, 3) + nt4, Arc(0, 10) + nt4, Arc(1, 2) + nt4})},
      {"another disk's change leaves disk 0's lines alone",
       Ini(Arc(0, 2), {Arc(0, 2) + nt4, Arc(1, 2) + nt4}), BOOTFIX_DELETED, 1, 1,
       Ini(Arc(0, 2), {Arc(0, 2) + nt4, Arc(1, 1) + nt4})},
  };
  for (const IniCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    const bool changed = RewriteBootIni(c.in, c.operation, c.disk, c.n, &out);
    EXPECT_EQ(out, c.want);
    // The result must be true exactly when the text differs. Even without a change the output has
    // to hold the full input, which the check above covers.
    EXPECT_EQ(changed, c.in != c.want);
  }
}

// A create at number 1 would raise any complete partition number, so an unchanged text shows that
// the path was not accepted. In the last input the line break between rdisk(0) and partition(3)
// must end the path, or the 3 would become 4.
TEST(BootIni, MalformedTextsStayWhole) {
  // No section, unterminated numbers and paths, nothing to rewrite.
  for (const std::string& in : {std::string("multi(0)disk(0)rdisk("), std::string("multi(0)disk(0)rdisk(0)partition("),
                               std::string("multi(0)disk(0)rdisk(0)partition(7"), std::string("default=\r\n"),
                               std::string("multi(0)disk(0)rdisk(0)\r\npartition(3)")}) {
    std::string out;
    EXPECT_FALSE(RewriteBootIni(in, BOOTFIX_CREATED, 0, 1, &out)) << in;
    EXPECT_EQ(out, in);
  }
}

// One renumbering: disk 0 stands for the hda names, m is the number created or deleted, and
// deleted is how many names of the deleted drive itself are expected to be left in the text.
struct NameCase {
  const char* name;
  std::string in;
  int disk;
  uint32_t m;
  int operation;
  std::string want;
  uint32_t deleted;
};

TEST(LinuxNames, RenumberOnlyWhatFollows) {
  const std::string fstab =
      "/dev/hda5 / ext2 defaults 1 1\n/dev/hda6 /usr ext2 defaults 1 2\n/dev/hda9 swap swap defaults 0 0\n"
      "/dev/hdb6 /home ext2 defaults 1 2\n/dev/hda1 /dos vfat defaults 0 0\n";
  // A create at 6 turns hda6 into hda7 and hda9 into hda10, so the text grows by a character. A
  // delete at 6 turns hda10 into hda9 and hda7 into hda6 but leaves the old hda6 as it was and
  // counts it, so two hda6 names then stand in the text and only the count tells of the stale one.
  // hda98 may still grow to hda99, where growth ends.
  const std::vector<NameCase> cases = {
      {"create 6: hda6 and hda9 grow (the text by one), hda5, hda1 and hdb6 stay", fstab, 0, 6, BOOTFIX_CREATED,
       "/dev/hda5 / ext2 defaults 1 1\n/dev/hda7 /usr ext2 defaults 1 2\n/dev/hda10 swap swap defaults 0 0\n"
       "/dev/hdb6 /home ext2 defaults 1 2\n/dev/hda1 /dos vfat defaults 0 0\n",
       0},
      {"delete 6: the deleted drive's own name stays and is counted, above it shrink", 
       "root=/dev/hda6\nswap=/dev/hda10\nother=/dev/hda7 /dev/hda5", 0, 6, BOOTFIX_DELETED,
       "root=/dev/hda6\nswap=/dev/hda9\nother=/dev/hda6 /dev/hda5", 1},
      {"the second disk's names", "/dev/hdb5 /dev/hdb7 /dev/hda7", 1, 5, BOOTFIX_CREATED,
       "/dev/hdb6 /dev/hdb8 /dev/hda7", 0},
      {"names past 98 and without digits are passed over", "/dev/hda /dev/hda99 /dev/hda123 /dev/hda98", 0, 5,
       BOOTFIX_CREATED, "/dev/hda /dev/hda99 /dev/hda123 /dev/hda99", 0},
      {"a primary number changes nothing", fstab, 0, 2, BOOTFIX_DELETED, fstab, 0},
      {"a disk past the fourth changes nothing", "/dev/hde5", 4, 5, BOOTFIX_CREATED, "/dev/hde5", 0},
      {"growth is not bounded by a count", std::string(300, ' ') + [] {
         // 150 names gain one character each, so the text of 1800 characters must become 1950 with
         // nothing cut off.
         std::string s;
         for (int i = 0; i < 150; ++i) s += "/dev/hda9 ";
         return s;
       }(),
       0, 5, BOOTFIX_CREATED, std::string(300, ' ') + [] {
         std::string s;
         for (int i = 0; i < 150; ++i) s += "/dev/hda10 ";
         return s;
       }(),
       0},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.in;
    // A start value that no case expects shows whether the count is written even when it is 0.
    uint32_t deleted = 99;
    const bool changed = RenumberLinuxNames(&text, c.disk, c.m, c.operation, &deleted);
    EXPECT_EQ(text, c.want);
    EXPECT_EQ(changed, c.in != c.want);
    EXPECT_EQ(deleted, c.deleted);
  }
}

// ---------------------------------------------------------------------------
// LILO addresses by geometry.

disk_info_tag Geometry(uint16_t num, uint16_t heads = 255, uint16_t spt = 63) {
  // Fields not set here stay zero. The addressing tests need just the number and the geometry.
  disk_info_tag d{};
  d.usDiskNum = num;
  d.usHeads = heads;
  d.usSectsPerTrack = spt;
  return d;
}

// An independent encoder of LILO's five bytes.
std::vector<uint8_t> Chs(uint32_t sector, const disk_info_tag& g, uint8_t count = 1) {
  // Sectors count from 1, heads and cylinders from 0. Sector 300 * 16065 + 7 gives s = 8, h = 0, c
  // = 300 (0x12C): byte 0 is 8 | 0x40 = 0x48 and byte 1 is 0x2C. Cylinder bits above the tenth are
  // lost in the cast, so callers must stay at cylinder 1023 or below.
  const uint32_t spt = g.usSectsPerTrack, heads = g.usHeads;
  const uint32_t s = sector % spt + 1, h = (sector / spt) % heads, c = sector / spt / heads;
  return {static_cast<uint8_t>(s | ((c >> 8) << 6)), static_cast<uint8_t>(c & 0xFF),
          static_cast<uint8_t>(0x80 | g.usDiskNum), static_cast<uint8_t>(h), count};
}
// The 24-bit sector number lies in bytes 0, 1 and 3, lowest first, around the device byte. Sector
// 300 * 16065 = 0x498A2C on disk 0 gives 2C 8A C0 49 and the count. Bit 0x40 in the device byte
// tells this form from CHS.
std::vector<uint8_t> Linear(uint32_t sector, uint8_t disk, uint8_t count = 1) {
  return {static_cast<uint8_t>(sector), static_cast<uint8_t>(sector >> 8), static_cast<uint8_t>(0xC0 | disk),
          static_cast<uint8_t>(sector >> 16), count};
}

TEST(LiloAddr, PatchesOnlyTheMovedAreaOfTheMovedDisk) {
  const disk_info_tag g = Geometry(0);
  const disk_info_tag other = Geometry(1);
  const uint32_t cyl = 255 * 63;
  // The moved area runs from sector 4819500 up to but not including 4980150, and shifts by 80325.
  // The cases probe both edges: the old start moves, while the sector before it and the end sector
  // stay.
  LILO_MOVE mv;
  mv.disk = &g;
  mv.oldStart = 300 * cyl;
  mv.oldEnd = 310 * cyl;
  mv.shift = 5 * cyl;
  struct Case {
    const char* name;
    std::vector<uint8_t> in, want;
    int changed;
    int rc;
  };
  const std::vector<Case> cases = {
      {"CHS at cylinder 300 keeps bits 8-9 in the top of byte 0", Chs(300 * cyl + 7, g, 3),
       Chs(305 * cyl + 7, g, 3), 1, 0},
      {"a linear address at the old start moves", Linear(300 * cyl, 0), Linear(305 * cyl, 0), 1, 0},
      {"a linear address just below it does not", Linear(300 * cyl - 1, 0), Linear(300 * cyl - 1, 0), 0, 0},
      {"the end of the area is outside it", Linear(310 * cyl, 0), Linear(310 * cyl, 0), 0, 0},
      {"another disk's address stays", Chs(301 * cyl, other), Chs(301 * cyl, other), 0, 0},
      {"a floppy address stays", {1, 0, 0x00, 0, 1}, {1, 0, 0x00, 0, 1}, 0, 0},
      {"a count of 0 is no address", Linear(300 * cyl, 0, 0), Linear(300 * cyl, 0, 0), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> a = c.in;
    // A start value of -1 shows whether the call writes 0 when nothing moves.
    int changed = -1;
    EXPECT_EQ(liloPatchSectReference(mv, a.data(), &changed), c.rc);
    EXPECT_EQ(a, c.want);
    EXPECT_EQ(changed, c.changed);
    uint32_t at = 0;
    // Besides the byte comparison, the engine's own decoder must find the two addresses exactly
    // one shift apart. This ties the decoder to the encoders above. The comparison is in signed 64
    // bits, so the sum cannot wrap.
    if (c.changed) {
      EXPECT_EQ(liloDecodeAddr(a.data(), &g, &at), 0);
      uint32_t before = 0;
      liloDecodeAddr(c.in.data(), &g, &before);
      EXPECT_EQ(int64_t{at}, int64_t{before} + mv.shift);
    }
  }
}

// An address that falls in the moved area but has no room for its new value must give an error and
// keep its bytes, rather than be stored cut short.
TEST(LiloAddr, RefusesWhatItsFormCannotName) {
  const disk_info_tag g = Geometry(0);
  const uint32_t cyl = 255 * 63;
  LILO_MOVE mv;
  mv.disk = &g;
  mv.oldStart = 1000 * cyl;
  mv.oldEnd = 1010 * cyl;
  mv.shift = 30 * cyl;
  // Cylinder 1030 has no CHS form: refused, the address as it was.
  std::vector<uint8_t> a = Chs(1001 * cyl, g);
  // The address lies at cylinder 1001, so the shift of 30 would take it to 1031, past the 1023
  // that ten bits can hold.
  const std::vector<uint8_t> before = a;
  int changed = -1;
  EXPECT_EQ(liloPatchSectReference(mv, a.data(), &changed), KSERR_CYL_TOO_LARGE);
  EXPECT_EQ(a, before);
  EXPECT_EQ(changed, 0);
  // The linear form has 24 bits.
  mv.oldStart = 0xFFFF00;
  // The end is exclusive, so 0xFFFF10 lies inside the area. Shifted by 0x100 it becomes 0x1000010,
  // which needs a 25th bit.
  mv.oldEnd = 0x1000000;
  mv.shift = 0x100;
  a = Linear(0xFFFF10, 0);
  EXPECT_EQ(liloPatchSectReference(mv, a.data(), &changed), KSERR_CYL_TOO_LARGE);
  EXPECT_EQ(a, Linear(0xFFFF10, 0));
  // A list stops at its first empty address.
  mv.oldStart = 0;
  // All three sectors, 1, 2 and 3, lie inside this area, so only the empty second address can keep
  // the third from moving.
  mv.oldEnd = 100;
  mv.shift = 10;
  std::vector<uint8_t> list;
  for (const auto& x : {Linear(1, 0), Linear(2, 0, 0), Linear(3, 0)}) list.insert(list.end(), x.begin(), x.end());
  EXPECT_EQ(liloPatchSectList(mv, 3, list.data(), &changed), 0);
  EXPECT_EQ(changed, 1);
  // The first address moves from 1 to 11. The third, bytes 10 to 14, would have become 13 had the
  // walk gone on past the count of 0.
  EXPECT_EQ(std::vector<uint8_t>(list.begin(), list.begin() + 5), Linear(11, 0));
  EXPECT_EQ(std::vector<uint8_t>(list.begin() + 10, list.end()), Linear(3, 0));
}

TEST(LiloAddr, ChecksumCoversTheWholeTable) {
  std::vector<uint8_t> table(LILO_TABLE_BYTES, 0);
  // A table of zeros gives the start value 0xABCD itself, and the other words are combined with it
  // by exclusive or.
  EXPECT_EQ(liloDescChecksum(table.data()), 0xABCD);
  // Words are read low byte first, so 0x34, 0x12 count as 0x1234 and the sum becomes 0xB9F9.
  table[1022] = 0x34;
  table[1023] = 0x12;  // the table's last word counts
  table[0] = 0xFF;     // the checksum word itself does not
  EXPECT_EQ(liloDescChecksum(table.data()), 0xABCD ^ 0x1234);
}

}  // namespace

namespace {

// Random texts (fixed seed): a create at N followed by a delete at N gives
// the text back, and nothing outside the numbers changes length but by the
// digits gained or lost.
TEST(BootfixRandom, CreateThenDeleteGivesTheTextBack) {
  std::mt19937 rng(16);
  // Gives 0 to n - 1, and n must not be 0.
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    // fstab-like text on disks a-d.
    std::string text;
    for (uint32_t i = 0, lines = pick(12); i < lines; ++i) {
      // Numbers run from 1 to 40, so after a create they reach 41 at most. That is far below the
      // limit of 98, and no name is passed over on one way but changed on the other.
      text += "/dev/hd" + std::string(1, static_cast<char>('a' + pick(4))) + std::to_string(1 + pick(40)) +
              (pick(3) ? "  /mnt  ext2  defaults\n" : " ");
      if (pick(5) == 0) text += "/dev/hda";  // a name without digits
    }
    const int disk = static_cast<int>(pick(4));
    const uint32_t m = 5 + pick(30);
    std::string grown = text;
    // A null count is accepted here, as nothing is deleted.
    RenumberLinuxNames(&grown, disk, m, BOOTFIX_CREATED, nullptr);
    std::string back = grown;
    uint32_t deleted = 99;
    RenumberLinuxNames(&back, disk, m, BOOTFIX_DELETED, &deleted);
    EXPECT_EQ(back, text);
    // The create moved a name at m to m + 1 and so left m unused, which is why the delete finds no
    // name of its own. With m = 6, hda6 becomes hda7 and then hda6 again.
    EXPECT_EQ(deleted, 0u);

    // BOOT.INI with entries on two disks, the default among them.
    std::vector<std::string> entries;
    // There is at least one entry, since the default is picked from them. The index in the
    // directory name keeps entries with equal numbers distinct, so a swapped or lost line would
    // show.
    for (uint32_t i = 0, n = 1 + pick(8); i < n; ++i)
      entries.push_back(Arc(static_cast<int>(pick(2)), static_cast<int>(1 + pick(12)), "\\W" + std::to_string(i)) +
                        "=\"NT\"");
    const std::string def = entries[pick(static_cast<uint32_t>(entries.size()))];
    // The default is the bare path, so the description from the "=" on is cut off.
    const std::string ini = Ini(def.substr(0, def.find('=')), entries);
    const uint32_t n = 1 + pick(12), rdisk = pick(2);
    std::string up, down;
    // The create frees number n on that disk, so the delete that follows drops no line. With n =
    // 3, partition(3) goes to 4 and back to 3, and the default goes the same way.
    RewriteBootIni(ini, BOOTFIX_CREATED, rdisk, n, &up);
    RewriteBootIni(up, BOOTFIX_DELETED, rdisk, n, &down);
    EXPECT_EQ(down, ini);
  }
}

}  // namespace
