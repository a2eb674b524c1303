// The cylinder/head/sector bytes we compute for table entries are the bytes
// sfdisk writes for the same layout: every entry of the MBR and of each
// extended boot record, begin and end, on disks below and beyond cylinder 1023.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/disks/ksdisk.h"
#include "tests/support/fixture.h"

namespace {

using namespace vt::test;

constexpr uint32_t kCyl = 255 * 63;  // sectors of one cylinder

struct Layout {
  const char* name;
  uint64_t bytes;
  std::string script;
  int entries;         // table entries that must be compared
  int clamped;         // begin or end triples that must come out as cylinder 1023
};

void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

std::string Line(uint64_t start, uint64_t size, const char* type, bool boot = false) {
  return std::to_string(start) + "," + std::to_string(size) + "," + type + (boot ? ",*" : "") + "\n";
}

std::vector<Layout> Layouts() {
  std::vector<Layout> out;
  // 2 GiB: 261 cylinders, all below 1024.  Four primaries (one of them an
  // extended partition of type 0x0F) and three logical drives.
  out.push_back({"2GiB", 2ull << 30,
                 "label: dos\nunit: sectors\n" + Line(63, kCyl * 10 - 63, "e", true) +
                     Line(kCyl * 10, kCyl * 40, "83") + Line(kCyl * 50, kCyl * 200, "f") +
                     Line(kCyl * 250, kCyl * 11, "7") + Line(kCyl * 50 + 63, kCyl * 50 - 63, "6") +
                     Line(kCyl * 100 + 63, kCyl * 50 - 63, "b") + Line(kCyl * 150 + 63, kCyl * 100 - 63, "83"),
                 4 + 3 + 2, 0});
  // 20 GiB: 2610 cylinders.  A primary that crosses cylinder 1024, an extended
  // partition and a primary beyond it, logical drives beyond it.
  out.push_back({"20GiB", 20ull << 30,
                 "label: dos\nunit: sectors\n" + Line(63, kCyl * 100 - 63, "6", true) +
                     Line(kCyl * 100, kCyl * 1000, "7") + Line(kCyl * 1100, kCyl * 1500, "5") +
                     Line(kCyl * 2600, kCyl * 10, "83") + Line(kCyl * 1100 + 63, kCyl * 200 - 63, "b") +
                     Line(kCyl * 1300 + 63, kCyl * 1299 - 63, "83"),
                 4 + 2 + 1, 1 + 2 + 2 + 2 + 2 + 2}); // p2 end, ext, p4, each logical and the link
  return out;
}

std::string Bytes(const uint8_t* p) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02x %02x %02x", p[0], p[1], p[2]);
  return buf;
}

// Compares the begin and end triples of one entry with ours.
void CompareEntry(const uint8_t* entry, uint64_t absStart, const disk_info_tag& disk, const std::string& where,
                  int* compared, int* clamped) {
  PartEntry_tag e;
  e.Load(entry);
  ASSERT_GT(e.ulNumSects, 0u) << where;
  const uint64_t absEnd = absStart + e.ulNumSects - 1;
  ASSERT_LE(absEnd, UINT32_MAX) << where;
  BIOS_HSC begin{}, end{};
  ksSetChs(begin, static_cast<uint32_t>(absStart), &disk);
  ksSetChs(end, static_cast<uint32_t>(absEnd), &disk);
  uint8_t ours[3];
  begin.Store(ours);
  EXPECT_EQ(Bytes(ours), Bytes(entry + 1)) << where << " begin, sector " << absStart;
  if (begin.Cyl() == 1023 && absStart / kCyl >= 1024) ++*clamped;
  end.Store(ours);
  EXPECT_EQ(Bytes(ours), Bytes(entry + 5)) << where << " end, sector " << absEnd;
  if (end.Cyl() == 1023 && absEnd / kCyl >= 1024) ++*clamped;
  ++*compared;
}

class SfdiskChs : public testing::TestWithParam<Layout> {};

TEST_P(SfdiskChs, TableEntriesMatchSfdisk) {
  if (!HaveTool("sfdisk")) GTEST_SKIP() << "sfdisk not installed";
  const Layout& layout = GetParam();
  TempDir dir;
  const std::string img = dir / "disk.img";
  MakeSparseImage(img, layout.bytes);
  ASSERT_NO_FATAL_FAILURE(Sfdisk(img, layout.script));

  // sfdisk gives an image file 255 heads and 63 sectors per track; the
  // comparison means nothing under another geometry.
  RunResult geo = vt::test::Run({"sfdisk", "--show-geometry", img});
  ASSERT_EQ(geo.status, 0) << geo.err;
  ASSERT_NE(geo.out.find("255 heads, 63 sectors/track"), std::string::npos) << geo.out;

  disk_info_tag disk;
  std::memset(&disk, 0, sizeof disk);
  disk.usHeads = 255;
  disk.usSectsPerTrack = 63;
  disk.usCylinders = static_cast<uint16_t>(layout.bytes / 512 / kCyl);

  int compared = 0, clamped = 0;
  std::vector<uint8_t> mbr = ReadSectors(img, 0, 1);
  ASSERT_EQ(mbr.size(), 512u);
  ASSERT_EQ(mbr[510], 0x55);
  ASSERT_EQ(mbr[511], 0xAA);

  uint64_t extStart = 0;
  for (uint32_t slot = 0; slot < PT_ENTRIES; ++slot) {
    const uint8_t* entry = &mbr[PT_ENTRY_OFS + slot * PT_ENTRY_SIZE];
    PartEntry_tag e;
    e.Load(entry);
    if (e.ucType == 0) continue;
    if (e.ucType == 0x05 || e.ucType == 0x0F) extStart = e.ulRelStart;
    CompareEntry(entry, e.ulRelStart, disk, "MBR slot " + std::to_string(slot), &compared, &clamped);
  }
  ASSERT_NE(extStart, 0u) << "the layout has an extended partition";

  // The chain: a logical drive's start is relative to its extended boot
  // record, a link's start relative to the extended partition.
  std::set<uint64_t> seen;
  uint64_t ebr = extStart;
  while (ebr != 0) {
    ASSERT_TRUE(seen.insert(ebr).second) << "chain loops at " << ebr;
    ASSERT_LT(seen.size(), 64u);
    std::vector<uint8_t> sect = ReadSectors(img, ebr, 1);
    ASSERT_EQ(sect.size(), 512u);
    ASSERT_EQ(sect[510], 0x55) << "EBR at " << ebr;
    ASSERT_EQ(sect[511], 0xAA) << "EBR at " << ebr;
    uint64_t next = 0;
    for (uint32_t slot = 0; slot < PT_ENTRIES; ++slot) {
      const uint8_t* entry = &sect[PT_ENTRY_OFS + slot * PT_ENTRY_SIZE];
      PartEntry_tag e;
      e.Load(entry);
      if (e.ucType == 0) continue;
      const bool link = e.ucType == 0x05 || e.ucType == 0x0F;
      const uint64_t abs = (link ? extStart : ebr) + e.ulRelStart;
      if (link) next = abs;
      CompareEntry(entry, abs, disk, "EBR " + std::to_string(ebr) + " slot " + std::to_string(slot), &compared,
                   &clamped);
    }
    ebr = next;
  }

  EXPECT_EQ(compared, layout.entries);
  EXPECT_EQ(clamped, layout.clamped);
}

INSTANTIATE_TEST_SUITE_P(Images, SfdiskChs, testing::ValuesIn(Layouts()),
                         [](const testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

}  // namespace
