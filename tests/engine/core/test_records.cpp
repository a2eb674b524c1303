// Disk and partition records: type names, megabyte texts, packed CHS values,
// table-entry bytes and the order of a disk's partition list.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/disks/ksdisk.h"

namespace {

// Builds zeroed partition and disk records, hands them to the engine's naming, size-text, CHS,
// sector load and store, class and list functions, and compares the results with literal expected
// values. MakePi and MakeDisk supply most of the input, so each test sets just the fields it
// depends on. The list tests share state through the disk record: vAddPi links the records by
// pointer from piFirst and may set piExtended, so pDisk must be set before the call and the
// records must outlive the list.
partition_info_tag MakePi(uint8_t fsType, uint8_t type, uint32_t flags = 0, uint32_t start = 0) {
  partition_info_tag pi;
  std::memset(&pi, 0, sizeof pi);
  pi.ucFsType = fsType;
  pi.ucType = type;
  pi.ulFlags = flags;
  pi.ulStart = start;
  return pi;
}

// Zeroing leaves piFirst and piExtended null, so a new disk starts with an empty list and no
// extended partition.
disk_info_tag MakeDisk(uint16_t heads, uint16_t spt, uint16_t cyls = 1024) {
  disk_info_tag d;
  std::memset(&d, 0, sizeof d);
  d.usHeads = heads;
  d.usSectsPerTrack = spt;
  d.usCylinders = cyls;
  return d;
}

// One PtName call and its expected text; flags is passed on as the second argument.
struct NameCase {
  uint8_t fs;
  uint8_t type;
  int flags;
  const char* name;
};

TEST(PtName, FileSystemComesBeforeTypeByte) {
  // The rows pin precedence. FS_NTFS with type 0x06 is still "NTFS", and type 0x17 only adds
  // "Hidden", while FS_UNFORMATTED with 0x07 takes the type byte's name. For a type without a
  // name, bit 0 of flags picks the fallback: 1 and 3 give "Type 84" or "Type EF", 0 and 2 give an
  // empty string.
  const NameCase cases[] = {
      {FS_FREE, 0x00, 1, "Free Space"},
      {FS_FREE, 0x07, 0, "Free Space"},
      {FS_NTFS, 0x07, 1, "NTFS"},
      {FS_NTFS, 0x17, 1, "Hidden NTFS"},
      {FS_NTFS, 0x06, 0, "NTFS"},
      {FS_EPBR, 0x05, 1, "EPBR"},
      {FS_EPBR, 0x0F, 0, "EPBR"},
      {FS_HPFS, 0x07, 1, "HPFS"},
      {FS_HPFS, 0x17, 1, "Hidden HPFS"},
      {FS_EXT2, 0x83, 1, "Linux Ext2"},
      {FS_EXT2, 0x81, 1, "Linux Ext2"},
      {FS_EXT2, 0x93, 1, "Hidden Linux Ext2"},
      {FS_LINUX_SWAP, 0x82, 1, "Linux Swap"},
      {FS_LINUX_SWAP, 0x92, 1, "Linux Swap"},
      // Every other file-system code is named by its type byte.
      {FS_EXTENDED, 0x05, 1, "Extended"},
      {FS_EXTENDED, 0x0F, 1, "ExtendedX"},
      {FS_FAT, 0x16, 1, "Hidden FAT16B"},
      {FS_FAT32, 0x1C, 1, "Hidden FAT32X"},
      {FS_UNFORMATTED, 0x07, 1, "QNX, UN*X"},
      {FS_LINUX, 0x83, 1, "Linux Ext2"},
      {FS_DAZIZE, 0x3C, 1, "ZuDU"},
      {FS_UNKNOWN, 0x84, 1, "Type 84"},
      {FS_UNKNOWN, 0x84, 0, ""},
      {FS_UNKNOWN, 0x84, 2, ""},
      {FS_UNKNOWN, 0x00, 1, "Type 00"},
      {0xAB, 0xAB, 1, "Type AB"},
      {0xEF, 0xEF, 3, "Type EF"},
      {0x0D, 0x0D, 1, "Type 0D"},
  };
  for (const NameCase& c : cases) {
    partition_info_tag pi = MakePi(c.fs, c.type);
    // Compares characters, not pointers. The int casts keep the uint8_t codes from being streamed
    // as characters.
    EXPECT_STREQ(PtName(&pi, c.flags), c.name)
        << "fs " << int(c.fs) << " type 0x" << std::hex << int(c.type) << " flags " << c.flags;
  }
}

TEST(PtName, EveryTableEntry) {
  const std::pair<uint8_t, const char*> table[] = {
      {0x01, "FAT12"}, {0x02, "XENIX"}, {0x03, "XENIX2"}, {0x04, "FAT16"},
      {0x05, "Extended"}, {0x06, "FAT16B"}, {0x07, "QNX, UN*X"}, {0x08, "AIX, SplitDrive"},
      {0x09, "AIX or Coherent"}, {0x0A, "Boot Manager"}, {0x0B, "FAT32"}, {0x0C, "FAT32X"},
      {0x0E, "FAT16X"}, {0x0F, "ExtendedX"}, {0x10, "OPUS"}, {0x11, "Hidden FAT12"},
      {0x14, "Hidden FAT16"}, {0x16, "Hidden FAT16B"}, {0x17, "Hidden IFS"}, {0x18, "AST Swap"},
      {0x1B, "Hidden FAT32"}, {0x1C, "Hidden FAT32X"}, {0x1E, "Hidden FAT16X"}, {0x24, "NEC DOS"},
      {0x3C, "ZuDU"}, {0x40, "VENIX 80286"}, {0x50, "Disk Manager"}, {0x51, "Disk Manager"},
      {0x54, "Disk Manager"}, {0x52, "CP/M, Sys V"}, {0x55, "EZ-Drive"}, {0x56, "VFeature"},
      {0x5C, "Priam EDISK"}, {0x61, "SpeedStor"}, {0x63, "Hurd or UN*X"}, {0x64, "NetWare 286"},
      {0x65, "NetWare"}, {0x70, "DiskSecure"}, {0x75, "PC/IX"}, {0x80, "Old MINIX"},
      {0x81, "MINIX/Linux"}, {0x82, "Linux Swap"}, {0x83, "Linux Ext2"}, {0x86, "NT FT Set"},
      {0x87, "NT FT Set"}, {0xC6, "NT FT Set"}, {0xC7, "NT FT Set"}, {0x93, "Amoeba"},
      {0x94, "Amoeba BBT"}, {0xA0, "SaveToDisk"}, {0xA5, "FreeBSD/386"}, {0xA7, "NextStep"},
      {0xB7, "BSDI Swap2"}, {0xB8, "BSDI Swap"}, {0xC0, "CTOS"}, {0xC1, "DR-DOS FAT12"},
      {0xC4, "DR-DOS FAT16"}, {0xDB, "CP/M, Concurrent DOS, CTOS"}, {0xE1, "SpeedStor FAT12"},
      {0xE3, "SpeedStor"}, {0xF1, "SpeedStor"}, {0xF4, "SpeedStor"}, {0xE4, "SpeedStor FAT16"},
      {0xF2, "DOS 3.3+"}, {0xFE, "LANstep"}, {0xFF, "Xenix BBT"},
  };
  // Marks the types named in the table so that the second loop can check exactly the remaining
  // ones.
  std::array<bool, 256> listed{};
  for (const auto& [type, name] : table) {
    listed[type] = true;
    // With and without the long form: listed types never fall back to "Type %02X".
    partition_info_tag pi = MakePi(FS_UNKNOWN, type);
    EXPECT_STREQ(PtName(&pi, 0), name) << std::hex << int(type);
    EXPECT_STREQ(PtName(&pi, 1), name) << std::hex << int(type);
  }
  // Every type byte the table does not list is unnamed.
  for (int t = 0; t < 256; ++t) {
    if (listed[t]) continue;
    // The counter is an int because a uint8_t would wrap from 255 to 0 and never reach 256; it is
    // narrowed only here.
    partition_info_tag pi = MakePi(FS_UNKNOWN, static_cast<uint8_t>(t));
    // An unlisted type must give an empty string, not a null pointer: EXPECT_STREQ treats the two
    // as different.
    EXPECT_STREQ(PtName(&pi, 0), "") << std::hex << t;
    char want[16];
    std::snprintf(want, sizeof want, "Type %02X", t);
    EXPECT_STREQ(PtName(&pi, 1), want);
  }
}

TEST(Sect2mb, TenthsRoundedHalfUp) {
  // A megabyte is 2048 sectors, so the tenths are sectors x 10 / 2048, rounded. 1946 gives 9.502,
  // which rounds to 10 tenths and carries into "1.0". 1000000000 gives exactly 4882812.5 tenths
  // and must round up to "488281.3". 429496730 x 10 is 4294967300, just past the 32-bit limit, so
  // the product needs a wider type.
  const std::pair<uint32_t, const char*> cases[] = {
      {0, "0.0"},
      {102, "0.0"},          // 0.498 tenths
      {103, "0.1"},          // 0.503 tenths
      {205, "0.1"},
      {1945, "0.9"},
      {1946, "1.0"},
      {2048, "1.0"},
      {20480, "10.0"},
      {25190, "12.3"},
      {4192965, "2047.3"},
      // sectors x 10 no longer fits 32 bits from here on.
      {429496729, "209715.2"},
      {429496730, "209715.2"},
      {1000000000, "488281.3"},
      {0xFFFFFFFF, "2097152.0"},
  };
  for (const auto& [sectors, text] : cases) EXPECT_STREQ(sect2mb(sectors), text) << sectors;
}

TEST(BiosHsc, FieldOperations) {
  BIOS_HSC h{};
  // A null disk must be accepted; the cylinder stays at the zero it was initialised with.
  h.SetLogSect(0, nullptr);
  EXPECT_EQ(h.Cyl(), 0);

  disk_info_tag d = MakeDisk(255, 63);
  h.SetLogSect(0, &d);
  EXPECT_EQ(h.Cyl(), 0);
  EXPECT_EQ(h.Head(), 0);
  // Sectors within a track count from 1, so absolute sector 0 is cylinder 0, head 0, sector 1.
  EXPECT_EQ(h.Sect(), 1);

  h.SetCyl(1023);
  EXPECT_EQ(h.Cyl(), 1023);
  EXPECT_EQ(h.Sect(), 1) << "SetCyl keeps the sector bits";
  // The cylinder has ten bits. 1024 is 0x400, whose only set bit lies above them, so 0 remains.
  h.SetCyl(1024);
  EXPECT_EQ(h.Cyl(), 0);
  h.SetCyl(0x3FF);
  h.SetSect(0xFF);  // only the low 6 bits are taken
  EXPECT_EQ(h.Sect(), 63);
  EXPECT_EQ(h.Cyl(), 1023) << "SetSect keeps the cylinder bits";
  // The low eight cylinder bits fill ucCyl and the upper two sit above the six sector bits: 0xC0 |
  // 0x3F is 0xFF.
  EXPECT_EQ(h.ucSectCyl, 0xFF);
  EXPECT_EQ(h.ucCyl, 0xFF);
}

// The expected bytes are in stored order: head, then sector with cylinder bits 8 and 9 on top,
// then the low cylinder byte.
struct ChsCase {
  uint16_t heads, spt;
  uint32_t sector;
  uint8_t raw[3];      // SetLogSect
  uint8_t table[3];    // ksSetChs
};

TEST(BiosHsc, SectorToChsAndTableClamp) {
  // With 255 heads and 63 sectors a cylinder has 16065 sectors. Take 16065 * 2001 + 5000: the
  // cylinder is 2001 (0x7D1), and 5000 / 63 gives head 79 with remainder 23, hence sector 24
  // (0x18). Cylinder bits 8 and 9 are both set, so the second byte is 0xC0 | 0x18 = 0xD8 and the
  // third is 0xD1. The table form instead becomes the last head and sector of cylinder 1023.
  const ChsCase cases[] = {
      {255, 63, 0, {0, 1, 0}, {0, 1, 0}},
      {255, 63, 62, {0, 63, 0}, {0, 63, 0}},
      {255, 63, 63, {1, 1, 0}, {1, 1, 0}},
      {255, 63, 16064, {254, 63, 0}, {254, 63, 0}},
      {255, 63, 16065, {0, 1, 1}, {0, 1, 1}},
      {255, 63, 16065 * 256, {0, 0x41, 0}, {0, 0x41, 0}},
      {255, 63, 16065 * 1023, {0, 0xC1, 0xFF}, {0, 0xC1, 0xFF}},
      {255, 63, 16065 * 1024 - 1, {254, 0xFF, 0xFF}, {254, 0xFF, 0xFF}},
      // Cylinder 1024: SetLogSect drops the high bits, the table form clamps.
      {255, 63, 16065 * 1024, {0, 1, 0}, {254, 0xFF, 0xFF}},
      {255, 63, 16065 * 2001 + 5000, {79, 0xD8, 0xD1}, {254, 0xFF, 0xFF}},
      {255, 63, 0xFFFFFFFF, {0x59, 0x04, 0x55}, {254, 0xFF, 0xFF}},
      // Another geometry: the clamp takes the disk's heads and sectors per track.
      {16, 63, 1008 * 1024, {0, 1, 0}, {15, 0xFF, 0xFF}},
      {16, 63, 1008 * 1024 - 1, {15, 0xFF, 0xFF}, {15, 0xFF, 0xFF}},
      {64, 32, 2048 * 5 + 33, {1, 2, 5}, {1, 2, 5}},
      // No geometry: nothing to compute from, no division.
      {0, 63, 100, {0, 0, 0}, {0, 0, 0}},
      {255, 0, 100, {0, 0, 0}, {0, 0, 0}},
  };
  for (const ChsCase& c : cases) {
    disk_info_tag d = MakeDisk(c.heads, c.spt);
    // The 0xAA filler shows that all three bytes are written. In the rows without geometry they
    // must become zero, not keep their old content.
    BIOS_HSC raw{0xAA, 0xAA, 0xAA}, table{0xAA, 0xAA, 0xAA};
    raw.SetLogSect(c.sector, &d);
    ksSetChs(table, c.sector, &d);
    uint8_t got[3], gotTable[3];
    raw.Store(got);
    table.Store(gotTable);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(got[i], c.raw[i]) << "SetLogSect " << c.heads << "/" << c.spt << " sector " << c.sector
                                  << " byte " << i;
      EXPECT_EQ(gotTable[i], c.table[i]) << "ksSetChs " << c.heads << "/" << c.spt << " sector "
                                         << c.sector << " byte " << i;
    }
  }
}

TEST(PartitionTable, EntryAndSectorBytes) {
  // An MBR entry as sfdisk writes it: FAT16 at 63, 16002 sectors, bootable.
  const uint8_t entry[16] = {0x80, 0x01, 0x01, 0x00, 0x06, 0xFE, 0x3F, 0x00,
                             0x3F, 0x00, 0x00, 0x00, 0x82, 0x3E, 0x00, 0x00};
  // The vector starts zeroed, so every table slot except the one filled below stays empty.
  std::vector<uint8_t> sector(512);
  // A varying pattern makes shifted or lost boot code visible in the round trip; a constant fill
  // could hide it.
  for (size_t i = 0; i < 446; ++i) sector[i] = static_cast<uint8_t>(i * 7);  // boot code
  // One flag byte and an eight-character name padded with spaces. The length of 9 leaves out the
  // literal's terminating zero, which would otherwise overwrite the next pattern byte.
  std::memcpy(&sector[394], "\x01OS2     ", 9);
  std::memcpy(&sector[446 + 16], entry, 16);
  sector[510] = 0x55;
  sector[511] = 0xAA;

  InMemEPBR_tag t;
  t.Load(sector.data());
  EXPECT_EQ(t.usSignature, PT_SIGNATURE);
  EXPECT_EQ(t.ucBmBootable, 1);
  // The name fills all eight bytes without a terminator, so it is compared by length and not as a
  // string.
  EXPECT_EQ(std::memcmp(t.acBmName, "OS2     ", 8), 0);
  const PartEntry_tag& e = t.aEntries[1];
  EXPECT_EQ(e.ucBootInd, PT_BOOT_ACTIVE);
  EXPECT_EQ(e.ucType, 0x06);
  EXPECT_EQ(e.ulRelStart, 63u);
  // Bytes 0x82 0x3E read little-endian are 0x3E82, or 16002. The last sector is 63 + 16002 - 1 =
  // 16064, which matches the end triple checked below: head 254, sector 63.
  EXPECT_EQ(e.ulNumSects, 16002u);
  EXPECT_EQ(e.hscBegin.Head(), 1);
  EXPECT_EQ(e.hscBegin.Sect(), 1);
  EXPECT_EQ(e.hscEnd.Head(), 254);
  EXPECT_EQ(e.hscEnd.Sect(), 63);
  EXPECT_EQ(t.aEntries[0].ulNumSects, 0u);

  // Stored back, the sector is unchanged byte for byte (boot code included).
  std::vector<uint8_t> out = sector;
  // Store writes over a copy of the loaded sector, so bytes it leaves alone count as unchanged
  // too.
  t.Store(out.data());
  EXPECT_EQ(out, sector);

  // Values above 2^31 go out little-endian, unsigned.
  PartEntry_tag big{};
  big.ulRelStart = 0xFEDCBA98;
  big.ulNumSects = 0x80000001;
  uint8_t b[16];
  big.Store(b);
  const uint8_t want[8] = {0x98, 0xBA, 0xDC, 0xFE, 0x01, 0x00, 0x00, 0x80};
  // The start lies at byte 8 of the entry and the sector count at byte 12; the first eight bytes
  // are not compared.
  EXPECT_EQ(std::memcmp(b + 8, want, 8), 0);
}

TEST(PartitionClass, DecidedInOrder) {
  // The free and EPBR records carry PI_LOGICAL as well, so their file-system code must be tested
  // before that flag, or both would be classed as logical.
  partition_info_tag free_ = MakePi(FS_FREE, 0, PI_LOGICAL);
  partition_info_tag epbr = MakePi(FS_EPBR, 0x05, PI_LOGICAL);
  partition_info_tag ext = MakePi(FS_EXTENDED, 0x05);
  partition_info_tag log = MakePi(FS_FAT, 0x06, PI_LOGICAL);
  partition_info_tag pri = MakePi(FS_NTFS, 0x07);
  EXPECT_EQ(ksPartClass(&free_), PC_FREE);
  EXPECT_EQ(ksPartClass(&epbr), PC_EPBR);
  EXPECT_EQ(ksPartClass(&ext), PC_EXTENDED);
  EXPECT_EQ(ksPartClass(&log), PC_LOGICAL);
  EXPECT_EQ(ksPartClass(&pri), PC_PRIMARY);
}

// The list of a disk as names, for readable failures.
std::vector<std::string> ListOf(const disk_info_tag& d, const std::vector<partition_info_tag*>& all,
                                const std::vector<std::string>& names) {
  std::vector<std::string> out;
  // Bounds the walk, so a list linked into a loop ends in a failed comparison instead of a hang.
  int guard = 0;
  for (const partition_info_tag* p = d.piFirst; p && guard < 100; p = p->piNext, ++guard) {
    auto it = std::find(all.begin(), all.end(), p);
    // Records are matched by address and named by index, so names must run parallel to all. A
    // record from elsewhere shows as "?".
    out.push_back(it == all.end() ? "?" : names[it - all.begin()]);
  }
  return out;
}

TEST(PartitionList, ExtendedItsFirstEpbrAndFirstLogicalAtOneStart) {
  const uint32_t X = 16065 * 10;
  for (uint8_t extType : {uint8_t{0x05}, uint8_t{0x0F}}) {
    // Names in the order the list must show them.
    const std::vector<std::string> names = {"pri", "ext", "epbr", "log", "free", "after"};
    // next_permutation reaches every order only when it starts from the ascending one.
    std::vector<int> order = {0, 1, 2, 3, 4, 5};
    int permutations = 0;
    do {
      // The disk and its records are rebuilt for each permutation, because vAddPi leaves links in
      // them.
      disk_info_tag d = MakeDisk(255, 63);
      partition_info_tag pri = MakePi(FS_FAT, 0x06, 0, 63);
      partition_info_tag ext = MakePi(FS_EXTENDED, extType, 0, X);
      // Has the same type byte and start as the extended partition; the file-system code and
      // PI_LOGICAL tell them apart.
      partition_info_tag epbr = MakePi(FS_EPBR, extType, PI_LOGICAL, X);
      partition_info_tag log = MakePi(FS_FAT, 0x06, PI_LOGICAL, X);
      partition_info_tag free_ = MakePi(FS_FREE, 0, PI_LOGICAL, X + 100);
      partition_info_tag after = MakePi(FS_NTFS, 0x07, 0, X * 3);
      std::vector<partition_info_tag*> all = {&pri, &ext, &epbr, &log, &free_, &after};
      for (partition_info_tag* p : all) p->pDisk = &d;
      for (int i : order) vAddPi(all[i]);
      // Whatever the insertion order, the list ascends by start, and at X the extended partition
      // precedes its EPBR, which precedes the logical drive.
      EXPECT_EQ(ListOf(d, all, names), names) << "type " << int(extType) << ", permutation " << permutations;
      EXPECT_EQ(d.piExtended, &ext);
      ++permutations;
    } while (std::next_permutation(order.begin(), order.end()));
    // Six records have 6! = 720 orders, so this confirms that none was skipped.
    EXPECT_EQ(permutations, 720);
  }
}

TEST(PartitionList, OtherRecordsOfOneStartKeepTheirOrder) {
  disk_info_tag d = MakeDisk(255, 63);
  partition_info_tag a = MakePi(FS_FAT, 0x06, PI_LOGICAL, 500);
  partition_info_tag b = MakePi(FS_FREE, 0, PI_LOGICAL, 500);
  partition_info_tag e = MakePi(FS_EPBR, 0x05, PI_LOGICAL, 500);
  partition_info_tag e2 = MakePi(FS_EPBR, 0x05, PI_LOGICAL, 500);
  // Added last, but its start of 63 is below 500, so it must move to the head.
  partition_info_tag first = MakePi(FS_FAT, 0x01, 0, 63);
  std::vector<partition_info_tag*> all = {&a, &b, &e, &e2, &first};
  for (partition_info_tag* p : all) p->pDisk = &d;
  // The list grows as a; a b; e a b; e2 e a b; first e2 e a b.
  for (partition_info_tag* p : all) vAddPi(p);
  // A later extended boot record of the same start goes before the earlier one
  // ("before every other record of that start").
  EXPECT_EQ(ListOf(d, all, {"a", "b", "e", "e2", "first"}),
            (std::vector<std::string>{"first", "e2", "e", "a", "b"}));
  EXPECT_EQ(d.piExtended, nullptr) << "only a primary extended partition becomes piExtended";
}

}  // namespace
