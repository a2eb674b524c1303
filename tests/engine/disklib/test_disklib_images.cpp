// The disk library's records on images laid out by sfdisk and filled by the
// real mkfs tools, opened through a machine directory: the records must equal
// what sfdisk reads, free space must lie where sfdisk finds free space, the
// boot-sector probes must agree with blkid, and broken tables must give the
// checks' findings without a hang or a crash.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include "tests/support/retext.h"
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/disks/kscheck2.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/disks/ksdisk.h"
#include "engine/core/disks/ksfree.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksswitch.h"
#include "platform/nt/ntapi.h"
#include "tests/support/engine_machine.h"
#include "tests/support/fixture.h"
#include "tests/support/sfdisk_json.h"

namespace {

using namespace vt::test;

// Sectors in one track. The aligned layouts start a partition or logical drive this far past a
// cylinder boundary wherever a partition table precedes it, so the table has the first track to
// itself.
constexpr uint64_t kS = 63;
// Sectors in one cylinder of the 255-head, 63-sector geometry: 16065. Layouts are written in
// multiples of it, so 10 * kC is the first sector of cylinder 10.
constexpr uint64_t kC = 255 * 63;

// Builds one row of an sfdisk script. Line(63, 160587, "6", true) gives "63,160587,6,*"; the
// numbers count as sectors because the scripts that use these rows declare "unit: sectors".
std::string Line(uint64_t start, uint64_t size, const char* type, bool boot = false) {
  return std::to_string(start) + "," + std::to_string(size) + "," + type + (boot ? ",*" : "") + "\n";
}

// A machine directory with disks laid out by the test, opened by the engine.
class EngineMachine : public EngineOverMachine {
 public:
  const std::string& Dir() const { return Root(); }

  // Disk 0: a 64 MiB disk whose only partition, a FAT16 primary, becomes C:.
  void MakeSystemDisk() {
    // 64 MiB is 131072 sectors, a little over eight cylinders. The partition runs from sector 63
    // to the end of cylinder 4 (sector 80324), so free space is left behind it.
    MakeSparseImage(Img(0), 64ull << 20);
    Sfdisk(Img(0), "label: dos\nunit: sectors\n" + Line(kS, 5 * kC - kS, "6", true));
  }
  // Extra machine.ini lines for one disk (BadSectors=...).
  void DiskKeys(int n, const std::string& keys) { diskLines[n] = keys; }

  // Writes machine.ini for disks 0..count-1 and opens the engine with the
  // given switches.  Returns ksLibOpen's result.
  int Open(int count, const std::vector<std::string>& switches = {}) {
    disks = count;
    return EngineOverMachine::Open(switches);
  }
};

using Part = vt::test::SfdiskPart;
using vt::test::SfdiskJson;

// The engine's partitions (primary, extended, logical drives) in start order.
std::vector<Part> EngineParts(disk_info_tag* d) {
  std::vector<Part> out;
  for (partition_info_tag* p : Records(d)) {
    // Records also yields free space, EPBRs and the bad-MBR record, for which sfdisk has no row.
    // Leaving them out lets the result be compared with SfdiskJson element by element.
    const PARTITION_CLASS c = ksPartClass(p);
    if (c != PC_PRIMARY && c != PC_EXTENDED && c != PC_LOGICAL) continue;
    out.push_back(Part{p->ulStart, p->ulSize, p->ucType, (p->ulFlags & PI_ACTIVE) != 0});
  }
  return out;
}

// `sfdisk -F`'s free areas (first and last sector).
std::vector<std::pair<uint64_t, uint64_t>> SfdiskFree(const std::string& img) {
  RunResult r = Run({"sfdisk", "-F", img});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::pair<uint64_t, uint64_t>> out;
  std::istringstream in(r.out);
  std::string line;
  // An area's row begins with three numbers: first sector, last sector, sector count. Heading
  // lines begin with a word and fail the match. Groups 1 and 2 are kept, so the end of a pair is
  // inclusive.
  const std::string row(R"(^\s*(\d+)\s+(\d+)\s+(\d+)\s)");
  while (std::getline(in, line)) {
    vt::test::ReGroups m;
    if ((m = vt::test::ReSearch(line, row))) out.emplace_back(std::stoull(m[1]), std::stoull(m[2]));
  }
  return out;
}

// Every free-space record lies inside one of sfdisk's free areas.  sfdisk
// moves the start of each area up to its 1 MiB alignment; the area itself
// begins at the end of the partition before it, so its start is taken back
// there (sfdisk's own partitions say where).  Free space also overlaps no
// partition but the extended one, and logical free space lies inside it; and
// every sfdisk area of two cylinders or more holds free space of ours.
void ExpectFreeInsideSfdisk(disk_info_tag* d, const std::string& img) {
  const std::vector<Part> parts = SfdiskJson(img);
  const auto areas = SfdiskFree(img);
  std::vector<std::pair<uint64_t, uint64_t>> widened;
  for (const auto& a : areas) {
    // Takes the greatest partition end that is not past the area's start, or 0 when no partition
    // ends before it. In fatLogicals2G the logical drive ending at 70 * kC moves the following
    // area back to sector 1124550. An extended partition around the area ends later and so does
    // not count.
    uint64_t from = 0;
    for (const Part& p : parts)
      if (p.start + p.size <= a.first && p.start + p.size > from) from = p.start + p.size;
    widened.emplace_back(from, a.second);
  }
  // Logical free space necessarily overlaps the extended partition, so that partition is set apart
  // and skipped in the overlap check below. It points into parts, which must not change while it
  // is in use. Types 0x05 and 0x0F are the CHS and LBA forms of an extended partition.
  const Part* ext = nullptr;
  for (const Part& p : parts)
    if (p.type == 0x05 || p.type == 0x0F) ext = &p;

  int freeRecords = 0;
  for (partition_info_tag* f : Records(d)) {
    if (f->ucFsType != FS_FREE) continue;
    ++freeRecords;
    // b is one past the last sector while sfdisk's ends are inclusive, hence b - 1 in the
    // comparison with w.second. The sum is made in 64 bits so that a record reaching the top of
    // the 32-bit range cannot wrap to a small number.
    const uint64_t a = f->ulStart, b = uint64_t{f->ulStart} + f->ulSize;  // [a, b)
    bool inside = false;
    for (const auto& w : widened)
      if (a >= w.first && b - 1 <= w.second) inside = true;
    EXPECT_TRUE(inside) << "free record " << a << ".." << b - 1 << " is in no free area of sfdisk";
    for (const Part& p : parts) {
      if (&p == ext) continue;
      EXPECT_TRUE(b <= p.start || a >= p.start + p.size) << "free record " << a << " overlaps " << p;
    }
    if (f->ulFlags & PI_LOGICAL) {
      ASSERT_NE(ext, nullptr);
      EXPECT_GE(a, ext->start);
      EXPECT_LE(b, ext->start + ext->size);
    }
  }
  for (const auto& area : areas) {
    // Both ends of an area are inclusive, so its length needs the + 1. Areas shorter than 32130
    // sectors may go without a record, since the engine's free space need not follow sfdisk's
    // small gaps.
    if (area.second + 1 - area.first < 2 * kC) continue;
    bool found = false;
    // An overlap of one sector is enough here. That the record does not stick out of the area was
    // settled by the first loop.
    for (partition_info_tag* f : Records(d))
      if (f->ucFsType == FS_FREE && f->ulStart <= area.second && uint64_t{f->ulStart} + f->ulSize > area.first)
        found = true;
    EXPECT_TRUE(found) << "no free record in sfdisk's area " << area.first << ".." << area.second;
  }
  // Without this the checks on single records would pass on a disk whose free space the engine had
  // missed altogether.
  EXPECT_GT(freeRecords, 0);
}

// ---------------------------------------------------------------------------
// Cylinder-aligned layouts: records equal sfdisk's.

struct Layout {
  // Also becomes the last part of the test's name, so it has to be unique and may hold just
  // letters, digits and underscores, as gtest demands of parameter names.
  const char* name;
  uint64_t bytes;
  std::string script;
  bool needsIpe;   // later logical drives of FAT types sit one sector after
                   // their EPBR (sfdisk's placement): 114 without IPE
};

// gtest finds this by argument-dependent lookup and uses it to print the parameter in failure
// messages; otherwise it would dump the bytes of the struct.
void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

// The scripts leave gaps on purpose, so that free space is tested both inside and outside the
// extended partition. In mixed2G cylinders 40 to 49 and 200 to 219 are free between primaries, and
// 80 to 89 between two logical drives.
std::vector<Layout> AlignedLayouts() {
  const uint64_t C = kC;
  std::vector<Layout> v;
  v.push_back({"mixed2G", 2ull << 30,
               "label: dos\nunit: sectors\n" + Line(kS, 10 * C - kS, "6", true) + Line(10 * C, 30 * C, "7") +
                   Line(50 * C, 150 * C, "5") + Line(220 * C, 30 * C, "83") + Line(50 * C + kS, 30 * C - kS, "6") +
                   Line(90 * C + kS, 30 * C - kS, "83") + Line(120 * C + kS, 80 * C - kS, "82"),
               false});
  // Beyond cylinder 1023: the tables hold 1023/254/63 placeholders.
  v.push_back({"beyond1024_10G", 10ull << 30,
               "label: dos\nunit: sectors\n" + Line(kS, 100 * C - kS, "c", true) + Line(100 * C, 1100 * C, "f") +
                   Line(1200 * C, 100 * C, "6") + Line(100 * C + kS, 500 * C - kS, "7") +
                   Line(700 * C + kS, 400 * C - kS, "83"),
               false});
  // The second and third logical drives have types b and 6, so their EPBRs one sector ahead trip
  // check 114. In the layouts above, a FAT type occurs among the logical drives at most as the
  // first one, whose EPBR lies a full track ahead.
  v.push_back({"fatLogicals2G", 2ull << 30,
               "label: dos\nunit: sectors\n" + Line(kS, 20 * C - kS, "e") + Line(20 * C, 200 * C, "5") +
                   Line(20 * C + kS, 50 * C - kS, "6") + Line(80 * C + kS, 50 * C - kS, "b") +
                   Line(130 * C + kS, 50 * C - kS, "6"),
               true});
  return v;
}

class AlignedLayout : public testing::TestWithParam<Layout> {};

TEST_P(AlignedLayout, RecordsEqualSfdisk) {
  if (!HaveTool("sfdisk")) GTEST_SKIP() << "sfdisk not installed";
  const Layout& l = GetParam();
  // The machine is made inside the loop, so the second pass starts from new images and a newly
  // opened engine rather than from the first pass's records.
  for (const bool ipe : {false, true}) {
    SCOPED_TRACE(ipe ? "with IPE" : "without IPE");
    EngineMachine m;
    m.MakeSystemDisk();
    MakeSparseImage(m.Img(1), l.bytes);
    // A fatal failure inside a helper ends just that helper. The wrapper ends the test too, so the
    // engine is not opened on a half-made image.
    ASSERT_NO_FATAL_FAILURE(Sfdisk(m.Img(1), l.script));
    ASSERT_EQ(m.Open(2, ipe ? std::vector<std::string>{"/IPE"} : std::vector<std::string>{}), 0) << m.Log();
    disk_info_tag* d = GetDi(1);
    ASSERT_NE(d, nullptr);
    // A disk marked bad is left with a single record, and there ulEpbrSect carries the number of
    // the failed check instead of a sector. Nothing remains to compare with sfdisk, hence the
    // continue.
    if (l.needsIpe && !ipe) {
      EXPECT_TRUE(d->ulFlags & DISK_BAD_MBR);
      ASSERT_EQ(Records(d).size(), 1u);
      EXPECT_EQ(Records(d)[0]->ulEpbrSect, 114u);
      EXPECT_NE(m.Log().find("BadMbr: Drive 1, Partition table error #114.\n"), std::string::npos);
      continue;
    }
    EXPECT_FALSE(d->ulFlags & DISK_BAD_MBR) << m.Log();
    EXPECT_EQ(EngineParts(d), SfdiskJson(m.Img(1)));
    ExpectFreeInsideSfdisk(d, m.Img(1));
    // The chain: one EPBR record per logical drive, each right before it.
    int epbrs = 0, logicals = 0;
    // Works the distance out from the order of the records: the first logical drive follows its
    // EPBR by a track, later ones by a single sector. In mixed2G the drive at 50 * kC + 63 has its
    // EPBR at 50 * kC, and the drive at 90 * kC + 63 has it at 90 * kC + 62.
    for (partition_info_tag* p : Records(d)) {
      if (p->ucFsType == FS_EPBR) ++epbrs;
      if (ksPartClass(p) == PC_LOGICAL) {
        ++logicals;
        EXPECT_EQ(p->ulEpbrSect, p->ulStart - (logicals == 1 ? kS : 1)) << "sfdisk's EPBR placement";
      }
    }
    // Equal counts mean that no EPBR in the chain is without a logical drive and that none was
    // recorded twice.
    EXPECT_EQ(epbrs, logicals);
    // Disk 0's C: carries its letter.
    disk_info_tag* d0 = GetDi(0);
    ASSERT_NE(d0, nullptr);
    ASSERT_NE(d0->piFirst, nullptr);
    EXPECT_EQ(d0->piFirst->cDriveLetter, 'C');
    EXPECT_TRUE(d0->piFirst->ulFlags & PI_OS_LETTER);
  }
}

// The lambda names the instances after the layouts, as in
// Sfdisk/AlignedLayout.RecordsEqualSfdisk/mixed2G, so a single layout can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Sfdisk, AlignedLayout, testing::ValuesIn(AlignedLayouts()),
                         [](const testing::TestParamInfo<Layout>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// sfdisk's default 1 MiB alignment.

TEST(DefaultAlignment, FindingsWithAndWithoutIpe) {
  if (!HaveTool("sfdisk")) GTEST_SKIP() << "sfdisk not installed";
  // No start is given, so sfdisk picks its own, and the type 5 row without a size takes what is
  // left of the disk. The two rows after it therefore become logical drives.
  const std::string script =
      "label: dos\nsize=20MiB, type=6, bootable\nsize=20MiB, type=83\ntype=5\nsize=10MiB, type=6\n"
      "size=10MiB, type=83\n";
  {
    // The braces end this machine before the next one is made. GetDi and Records are free
    // functions that work on whichever engine is open, so two machines must not overlap.
    EngineMachine m;
    m.MakeSystemDisk();
    MakeSparseImage(m.Img(1), 256ull << 20);
    ASSERT_NO_FATAL_FAILURE(Sfdisk(m.Img(1), script));
    ASSERT_EQ(m.Open(2), 0) << m.Log();
    disk_info_tag* d = GetDi(1);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->ulFlags & DISK_BAD_MBR);
    auto r = Records(d);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]->ucFsType, FS_BAD_MBR);
    EXPECT_EQ(r[0]->ulEpbrSect, 105u);
    EXPECT_EQ(r[0]->ulSize, uint32_t(d->usCylinders) * kC);
    // The expected text holds the head of sector 2048, sfdisk's first start: 2048 = 32 * 63 + 32,
    // which is head 32 of cylinder 0, where 0 or 1 is wanted.
    const std::string log = m.Log();
    EXPECT_NE(log.find("Error #105: Partition didn't begin on head boundary.\n  ucBeginHead expected to be 0 or 1, "
                       "not 32.\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("BadMbr: Drive 1, Partition table error #105.\n"), std::string::npos);
  }
  {
    EngineMachine m;
    m.MakeSystemDisk();
    MakeSparseImage(m.Img(1), 256ull << 20);
    ASSERT_NO_FATAL_FAILURE(Sfdisk(m.Img(1), script));
    ASSERT_EQ(m.Open(2, {"/IPE"}), 0) << m.Log();
    disk_info_tag* d = GetDi(1);
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(d->ulFlags & DISK_BAD_MBR);
    // In start order the list is the FAT primary, the Linux primary, the extended partition, the
    // FAT logical drive and the Linux logical drive. The messages below rely on that: want[3] is
    // the type 6 drive and want[4] the type 83 drive.
    const std::vector<Part> want = SfdiskJson(m.Img(1));
    EXPECT_EQ(EngineParts(d), want);
    const std::string log = m.Log();
    // With /IPE the findings are still logged but no longer condemn the disk. The FAT types report
    // them as errors with a number, type 0x83 as mere information.
    EXPECT_NE(log.find("Error #105: Partition didn't begin on head boundary."), std::string::npos);
    EXPECT_NE(log.find("Info: Partition didn't begin on head boundary."), std::string::npos) << "type 0x83";
    // The FAT logical drive: 2048 sectors after its EPBR.
    ASSERT_EQ(want.size(), 5u);
    EXPECT_NE(log.find("Error #114: Logical starting at " + std::to_string(want[3].start) +
                       " is not one head away from EPBR.\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Info: Logical starting at " + std::to_string(want[4].start) +
                       " is not one head away from EPBR.\n"),
              std::string::npos);
    EXPECT_EQ(log.find("BadMbr:"), std::string::npos);
    ExpectFreeInsideSfdisk(d, m.Img(1));
  }
}

// ---------------------------------------------------------------------------
// Byte-patched faults.

// A cylinder-aligned disk with three logical drives; where its EPBRs are.
struct ChainDisk {
  // First sector of the extended partition, which is also the first EPBR. Links between EPBRs
  // count from here, not from the EPBR that holds them.
  uint64_t ext = 10 * kC;
  // The first EPBR lies a track ahead of its logical drive, the other two one sector ahead:
  // sectors 160650, 482012 and 803312. MakeChainDisk checks these places against the image.
  uint64_t ebr[3] = {10 * kC, 30 * kC + kS - 1, 50 * kC + kS - 1};
};

// The extended partition covers cylinders 10 to 69 of about 130, so a test can add another
// partition behind it without an overlap.
void MakeChainDisk(const std::string& img) {
  MakeSparseImage(img, 1ull << 30);
  Sfdisk(img, "label: dos\nunit: sectors\n" + Line(kS, 10 * kC - kS, "83") + Line(10 * kC, 60 * kC, "5") +
                  Line(10 * kC + kS, 20 * kC - kS, "83") + Line(30 * kC + kS, 20 * kC - kS, "83") +
                  Line(50 * kC + kS, 20 * kC - kS, "83"));
  // Where sfdisk put the EPBRs: the logical drive one sector on.
  const ChainDisk c;
  // The tests patch these sectors without looking at them first. Should sfdisk place its EPBRs
  // differently, the missing signature stops the test here instead of letting it damage some other
  // sector.
  for (uint64_t e : c.ebr) {
    auto s = ReadSectors(img, e, 1);
    ASSERT_EQ(s[510], 0x55) << e;
    ASSERT_EQ(s[511], 0xAA) << e;
  }
}

// Changes one table entry and writes the sector back with its other bytes, signature included, as
// they were. It serves the MBR and EPBRs alike, since both keep the table at the same place. Slots
// count from 0.
void PatchEntry(const std::string& img, uint64_t sector, int slot, const PartEntry_tag& e) {
  auto s = ReadSectors(img, sector, 1);
  e.Store(&s[PT_ENTRY_OFS + slot * PT_ENTRY_SIZE]);
  WriteSectors(img, sector, s);
}

int CountClass(disk_info_tag* d, PARTITION_CLASS c) {
  int n = 0;
  for (partition_info_tag* p : Records(d)) n += ksPartClass(p) == c;
  return n;
}

TEST(Faults, TwoExtendedEntries) {
  if (!HaveTool("sfdisk")) GTEST_SKIP();
  for (const bool ipe : {false, true}) {
    EngineMachine m;
    m.MakeSystemDisk();
    ASSERT_NO_FATAL_FAILURE(MakeChainDisk(m.Img(1)));
    // The engine is not open yet, so there is no disk record to take the geometry from. A
    // stand-alone one with heads and sectors per track filled in is passed to ksSetChs.
    disk_info_tag geo{};
    geo.usHeads = 255;
    geo.usSectsPerTrack = 63;
    PartEntry_tag e{};
    e.ucType = 0x05;
    ksSetChs(e.hscBegin, 80 * kC, &geo);
    ksSetChs(e.hscEnd, 90 * kC - 1, &geo);
    e.ulRelStart = 80 * kC;
    e.ulNumSects = 10 * kC;
    // Slots 0 and 1 hold the primary and the real extended partition. The new entry covers
    // cylinders 80 to 89, clear of both, so the second extended entry is the one fault. The patch
    // has to come before Open, which is when the engine reads the tables.
    PatchEntry(m.Img(1), 0, 2, e);
    const int rc = m.Open(2, ipe ? std::vector<std::string>{"/IPE"} : std::vector<std::string>{});
    EXPECT_NE(m.Log().find("Error #100: Partition table contains two extended partitions.\n"), std::string::npos);
    // Without /IPE this error makes ksLibOpen itself fail with 100, unlike 105 or 114, which mark
    // the disk as bad and let the opening succeed.
    if (!ipe) {
      EXPECT_EQ(rc, 100);
      continue;
    }
    ASSERT_EQ(rc, 0) << m.Log();
    disk_info_tag* d = GetDi(1);
    EXPECT_EQ(CountClass(d, PC_EXTENDED), 2);
    EXPECT_EQ(CountClass(d, PC_LOGICAL), 3) << "the first chain is read, the second not";
    ASSERT_NE(d->piExtended, nullptr);
    EXPECT_EQ(d->piExtended->ulStart, 10 * kC) << "the first extended partition stays the disk's";
    // Its chain, not the second entry's, gets the first EPBR record.
    std::vector<uint32_t> firstEpbrs;
    // An EPBR record's ulEpbrSect names the table sector that links to it. The first one of a
    // chain is linked from no EPBR and holds PI_NO_TABLE_SECT, which tells it from the later ones.
    for (partition_info_tag* p : Records(d))
      if (p->ucFsType == FS_EPBR && p->ulEpbrSect == PI_NO_TABLE_SECT) firstEpbrs.push_back(p->ulStart);
    EXPECT_EQ(firstEpbrs, std::vector<uint32_t>{10 * kC});
  }
}

TEST(Faults, EpbrWithoutSignatureEndsTheChain) {
  if (!HaveTool("sfdisk")) GTEST_SKIP();
  EngineMachine m;
  m.MakeSystemDisk();
  ASSERT_NO_FATAL_FAILURE(MakeChainDisk(m.Img(1)));
  const ChainDisk c;
  // Clearing the second EPBR's signature cuts the chain in the middle. The first logical drive
  // stays; the third is still on the disk but can no longer be reached, so the count below is 1.
  // The disk does not become bad, even without /IPE.
  auto s = ReadSectors(m.Img(1), c.ebr[1], 1);
  s[510] = s[511] = 0;
  WriteSectors(m.Img(1), c.ebr[1], s);
  ASSERT_EQ(m.Open(2), 0) << m.Log();
  disk_info_tag* d = GetDi(1);
  EXPECT_FALSE(d->ulFlags & DISK_BAD_MBR);
  EXPECT_EQ(CountClass(d, PC_LOGICAL), 1);
  EXPECT_NE(m.Log().find("Warning: Logical drive chain points to sector without partition table.\n"),
            std::string::npos);
  EXPECT_NE(m.Log().find("Warning: EPBR partition starting at " + std::to_string(c.ebr[1]) +
                         " is without logical partition.\n"),
            std::string::npos);
}

TEST(Faults, NoMbrSignature) {
  if (!HaveTool("sfdisk")) GTEST_SKIP();
  EngineMachine m;
  m.MakeSystemDisk();
  ASSERT_NO_FATAL_FAILURE(MakeChainDisk(m.Img(1)));
  auto s = ReadSectors(m.Img(1), 0, 1);
  // One wrong signature byte is enough. The sector can be read but holds no table, so the disk
  // counts as blank and its free record begins at sector 0, not behind the first track.
  s[510] = 0;
  WriteSectors(m.Img(1), 0, s);
  ASSERT_EQ(m.Open(2), 0) << m.Log();
  disk_info_tag* d = GetDi(1);
  auto r = Records(d);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]->ucFsType, FS_FREE);
  EXPECT_EQ(r[0]->ulStart, 0u);
  EXPECT_EQ(r[0]->ulSize, d->ulTotalSects);
}

TEST(Faults, CyclicLinks) {
  if (!HaveTool("sfdisk")) GTEST_SKIP();
  const ChainDisk c;
  struct Case {
    const char* name;
    uint64_t target;   // where the last EPBR's link points
    bool ipe;
    int rc;            // ksLibOpen
    uint32_t badCode;  // the disk's bad-MBR code, 0 when the disk is not bad
  } cases[] = {
      {"back to the second EPBR", c.ebr[1], false, 0, 120},
      {"back to the second EPBR, IPE", c.ebr[1], true, 0, 0},
      {"to itself", c.ebr[2], false, 100, 0},
      {"to itself, IPE", c.ebr[2], true, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EngineMachine m;
    m.MakeSystemDisk();
    ASSERT_NO_FATAL_FAILURE(MakeChainDisk(m.Img(1)));
    disk_info_tag geo{};
    geo.usHeads = 255;
    geo.usSectsPerTrack = 63;
    // A link entry for slot 1 of the last EPBR, which until now ended the chain. Its relative
    // start counts from the extended partition: for a link back to the second EPBR it is 482012 -
    // 160650 = 321362.
    PartEntry_tag l{};
    l.ucType = 0x05;
    ksSetChs(l.hscBegin, static_cast<uint32_t>(k.target), &geo);
    ksSetChs(l.hscEnd, static_cast<uint32_t>(k.target + kC - 1), &geo);
    l.ulRelStart = static_cast<uint32_t>(k.target - c.ext);
    l.ulNumSects = static_cast<uint32_t>(kC);
    PatchEntry(m.Img(1), c.ebr[2], 1, l);
    const int rc = m.Open(2, k.ipe ? std::vector<std::string>{"/IPE"} : std::vector<std::string>{});
    EXPECT_EQ(rc, k.rc) << m.Log();
    // A failed opening leaves no records to look at; the return code was the whole expectation for
    // that case.
    if (rc != 0) continue;
    disk_info_tag* d = GetDi(1);
    ASSERT_NE(d, nullptr);
    if (k.badCode) {
      ASSERT_EQ(Records(d).size(), 1u);
      EXPECT_EQ(Records(d)[0]->ulEpbrSect, k.badCode);
      EXPECT_NE(m.Log().find("Error #120: Logical Drive chain extends toward start of drive.\n"), std::string::npos);
    } else {
      // With /IPE the walk stops at the repeated link, so the three drives are listed once and the
      // loop adds none a second time.
      EXPECT_EQ(CountClass(d, PC_LOGICAL), 3);
    }
  }
}

TEST(Faults, UnreadableMbr) {
  if (!HaveTool("sfdisk")) GTEST_SKIP();
  for (const bool ipe : {false, true}) {
    EngineMachine m;
    m.MakeSystemDisk();
    ASSERT_NO_FATAL_FAILURE(MakeChainDisk(m.Img(1)));
    // Has to be set before Open, which writes machine.ini. The image itself is intact; just reads
    // of sector 0 fail.
    m.DiskKeys(1, "BadSectors=0");
    ASSERT_EQ(m.Open(2, ipe ? std::vector<std::string>{"/IPE"} : std::vector<std::string>{}), 0) << m.Log();
    disk_info_tag* d = GetDi(1);
    auto r = Records(d);
    ASSERT_EQ(r.size(), 1u);
    if (!ipe) {
      EXPECT_EQ(r[0]->ucFsType, FS_BAD_MBR);
      EXPECT_EQ(r[0]->ulEpbrSect, 121u);
    } else {
      // With /IPE the disk is offered as free space from the second track to the end of the last
      // whole cylinder. An MBR that reads but lacks its signature gives a record from sector 0
      // instead.
      EXPECT_EQ(r[0]->ucFsType, FS_FREE);
      EXPECT_EQ(r[0]->ulStart, kS);
      EXPECT_EQ(uint64_t{r[0]->ulStart} + r[0]->ulSize, uint64_t{d->usCylinders} * kC);
    }
  }
}

// ---------------------------------------------------------------------------
// Writing extended boot records: sfdisk reads the chain back.

partition_info_tag* EpbrAt(disk_info_tag* d, uint64_t start) {
  // Returns null when no EPBR record starts at that sector; the test below uses this to see that a
  // record has gone.
  for (partition_info_tag* p : Records(d))
    if (p->ucFsType == FS_EPBR && p->ulStart == start) return p;
  return nullptr;
}

TEST(EpbrWriters, ChainEditsReadBackBySfdisk) {
  if (!HaveTool("sfdisk")) GTEST_SKIP();
  EngineMachine m;
  m.MakeSystemDisk();
  ASSERT_NO_FATAL_FAILURE(MakeChainDisk(m.Img(1)));
  const ChainDisk c;
  ASSERT_EQ(m.Open(2), 0) << m.Log();
  disk_info_tag* d = GetDi(1);
  ASSERT_NE(d, nullptr);
  const std::vector<Part> before = SfdiskJson(m.Img(1));
  ASSERT_EQ(before.size(), 5u);  // p1, extended, three logical drives

  // Point the first EPBR past the second logical drive.
  partition_info_tag* x1 = EpbrAt(d, c.ebr[0]);
  partition_info_tag* x3 = EpbrAt(d, c.ebr[2]);
  ASSERT_NE(x1, nullptr);
  ASSERT_NE(x3, nullptr);
  // The last two arguments are the first and last sector of the link's target, the end inclusive,
  // hence the - 1. The second EPBR stays on the disk, but nothing links to it any more.
  ASSERT_EQ(ChangeEpbrNextPtr(x1, x3->ulStart, x3->ulStart + x3->ulSize - 1), 0);
  std::vector<Part> want = before;
  // Index 3 is the second logical drive, after the primary, the extended partition and the first
  // logical drive.
  want.erase(want.begin() + 3);
  EXPECT_EQ(SfdiskJson(m.Img(1)), want);
  auto s = ReadSectors(m.Img(1), c.ebr[0], 1);
  for (int i = 0; i < 446; ++i) ASSERT_EQ(s[i], 0) << "byte " << i << " of an EPBR we write";
  // Bytes 478 to 509 are table slots 2 and 3, since 446 + 2 * 16 = 478. An EPBR uses just slot 0
  // for its logical drive and slot 1 for the link.
  for (int i = 478; i < 510; ++i) ASSERT_EQ(s[i], 0) << "byte " << i;

  // Boot Manager bytes: written with a name, blank-padded, in the DOS code
  // page; left zero without one.
  struct NameCase {
    // In the second case byte 0xC4, a capital A with umlaut in the Windows code page, must come
    // out as 0x8E, the same letter in the DOS one. The literals are split before the B because B
    // is a hex digit and would otherwise be read as part of the escape.
    const char* name;
    const char* bytes;  // 8 bytes at 395
  } names[] = {{"OS2 BOOT", "OS2 BOOT"}, {"\xC4" "B", "\x8E" "B      "}, {nullptr, nullptr}, {"", nullptr}};
  for (const NameCase& n : names) {
    const uint64_t l2 = c.ebr[1] + 1;
    // Rewrites the second EPBR whole: an active (0x80) drive of type 0x83 one sector on, ending
    // with cylinder 49, and a link to the third EPBR, ending with cylinder 69. The 0x01 before the
    // name is the value expected at byte 394.
    ASSERT_EQ(WriteEpbr(d, static_cast<uint32_t>(c.ext), static_cast<uint32_t>(c.ebr[1]), static_cast<uint32_t>(l2),
                        static_cast<uint32_t>(50 * kC - 1), 0x80, 0x83, static_cast<uint32_t>(c.ebr[2]),
                        static_cast<uint32_t>(70 * kC - 1), 0x01, n.name),
              0);
    s = ReadSectors(m.Img(1), c.ebr[1], 1);
    if (n.bytes) {
      EXPECT_EQ(s[394], 0x01);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(&s[395]), 8), n.bytes);
    } else {
      // The byte at 394 stays zero along with the eight name bytes, although 0x01 was passed: a
      // null or an empty name suppresses it too.
      for (int i = 394; i < 403; ++i) EXPECT_EQ(s[i], 0) << "byte " << i;
    }
  }
  // The second EPBR now holds an active logical drive one sector on: the
  // first EPBR's link no longer reaches it, so it is out of sfdisk's chain.
  EXPECT_EQ(SfdiskJson(m.Img(1)), want);
  ASSERT_EQ(ChangeEpbrNextPtr(x1, static_cast<uint32_t>(c.ebr[1]), static_cast<uint32_t>(50 * kC - 1)), 0);
  std::vector<Part> back = before;
  // The drive was rewritten with 0x80 as its flag, so once it is linked again sfdisk reports it as
  // bootable, unlike before.
  back[3].boot = true;
  EXPECT_EQ(SfdiskJson(m.Img(1)), back);

  // A first EPBR without a logical drive: drop the first logical drive and
  // the first EPBR's record, then write the new first EPBR at the extended start.
  partition_info_tag* l1 = EpbrLogDrive(x1);
  ASSERT_NE(l1, nullptr);
  ASSERT_EQ(ksFreePi(&l1), 0);
  partition_info_tag* ext = d->piExtended;
  ASSERT_NE(ext, nullptr);
  ASSERT_EQ(ksDelete1stFree(ext), 0);
  EXPECT_EQ(EpbrAt(d, c.ebr[0]), nullptr);
  // The next EPBR in the chain is at this very sector. The new first EPBR must lie before it, so
  // the call is refused with 708 and the next call can still succeed.
  EXPECT_EQ(ksCreate1stFree(ext, static_cast<uint32_t>(c.ebr[1])), 708) << "not before the next EPBR";
  ASSERT_EQ(ksCreate1stFree(ext, static_cast<uint32_t>(c.ext)), 0);
  // Index 2 is the first logical drive. The other two remain reachable, because sfdisk follows the
  // link of an EPBR whose slot 0 is empty.
  back.erase(back.begin() + 2);
  EXPECT_EQ(SfdiskJson(m.Img(1)), back);
  partition_info_tag* x2 = EpbrAt(d, c.ebr[1]);
  ASSERT_NE(x2, nullptr);
  // The second EPBR's record now names the new first EPBR as the table that links to it, and slot
  // 1 as the entry used.
  EXPECT_EQ(x2->ulEpbrSect, c.ext);
  EXPECT_EQ(x2->ucSlot, 1);
  s = ReadSectors(m.Img(1), c.ext, 1);
  PartEntry_tag e0, e1;
  e0.Load(&s[PT_ENTRY_OFS]);
  e1.Load(&s[PT_ENTRY_OFS + PT_ENTRY_SIZE]);
  EXPECT_EQ(e0.ucType, 0);
  EXPECT_EQ(e1.ucType, 0x05);
  EXPECT_EQ(e1.ulRelStart, c.ebr[1] - c.ext);
  ASSERT_EQ(ksAdd1stEpbrPi(ext), 0);
  EXPECT_NE(EpbrAt(d, c.ext), nullptr);
  // Qualified because inside a TEST body the bare name Run finds gtest's own private member
  // Test::Run first.
  RunResult v = vt::test::Run({"sfdisk", "--verify", m.Img(1)});
  EXPECT_EQ(v.status, 0) << v.out << v.err;
}

// ---------------------------------------------------------------------------
// Boot-sector probes against blkid.

struct Probe {
  std::string type, version, label, uuid;
};

Probe Blkid(const std::string& img, uint64_t start, uint64_t size) {
  // blkid takes the offset and size in bytes, so sectors are multiplied by 512. The exit status is
  // not checked: blkid reports failure when it recognises nothing, which is the expected answer
  // for the unformatted partitions and leaves the fields empty.
  RunResult r = Run({"blkid", "-p", "-O", std::to_string(start * 512), "-S", std::to_string(size * 512), img});
  Probe p;
  auto get = [&](const char* key) {
    vt::test::ReGroups m;
    // The space before the key keeps TYPE from matching inside SEC_TYPE, and UUID or LABEL from
    // matching inside longer names that end the same way.
    if ((m = vt::test::ReSearch(r.out, std::string(" ") + key + "=\"([^\"]*)\""))) return m[1];
    return std::string();
  };
  p.type = get("TYPE");
  p.version = get("VERSION");
  p.label = get("LABEL");
  p.uuid = get("UUID");
  return p;
}

// notrunc keeps the part of the image behind the copied file system. sparse skips blocks of zeros
// instead of writing them, so the target area must already be zero, as it is in a newly made
// image.
void Dd(const std::string& from, const std::string& img, uint64_t sector) {
  RunResult r = Run({"dd", "if=" + from, "of=" + img, "bs=512", "seek=" + std::to_string(sector), "conv=notrunc,sparse",
                     "status=none"});
  ASSERT_EQ(r.status, 0) << r.err;
}

class ProbeDisk {
 public:
  // p1 FAT12, p2 FAT16, p3 FAT32, then logical drives: unformatted HPFS type,
  // ext2 (old style), version-0 swap, mkswap's swap, a Linux type with nothing.
  static constexpr uint64_t kFat12 = kS, kFat16 = kC, kFat32 = 5 * kC, kExt = 15 * kC;
  static constexpr uint64_t kHpfs = 15 * kC + kS, kExt2 = 16 * kC + kS, kSwap0 = 21 * kC + kS,
                            kSwap2 = 22 * kC + kS, kLinux = 23 * kC + kS;

  static void Make(const TempDir& tmp, const std::string& img) {
    MakeSparseImage(img, 256ull << 20);
    Sfdisk(img, "label: dos\nunit: sectors\n" + Line(kFat12, kC - kS, "1") + Line(kFat16, 4 * kC, "6") +
                    Line(kFat32, 10 * kC, "b") + Line(kExt, 10 * kC, "5") + Line(kHpfs, kC - kS, "7") +
                    Line(kExt2, 5 * kC - kS, "83") + Line(kSwap0, kC - kS, "82") + Line(kSwap2, kC - kS, "82") +
                    Line(kLinux, kC - kS, "83"));
    // The mkfs tools size a file system by its file, so the file gets the partition's exact
    // length. The path goes last on the command line. A failure is reported with EXPECT because
    // gtest's ASSERT macros need a function that returns void.
    auto mk = [&](const std::string& name, uint64_t sectors, const std::vector<std::string>& cmd) {
      const std::string f = tmp / name;
      MakeSparseImage(f, sectors * 512);
      std::vector<std::string> argv = cmd;
      argv.push_back(f);
      RunResult r = Run(argv);
      EXPECT_EQ(r.status, 0) << name << ": " << r.err;
      return f;
    };
    std::string f;
    f = mk("fat12", kC - kS, {"mkfs.fat", "-F", "12", "-n", "LBL12", "-i", "12AB34CD"});
    Dd(f, img, kFat12);
    f = mk("fat16", 4 * kC, {"mkfs.fat", "-F", "16", "-n", "DATA 16", "-i", "0BADF00D"});
    Dd(f, img, kFat16);
    // One sector per cluster keeps the cluster count high enough for FAT32, which begins at 65525
    // clusters. The 160650 sectors would give only about 20000 clusters of eight sectors.
    f = mk("fat32", 10 * kC, {"mkfs.fat", "-F", "32", "-s", "1", "-n", "BIG32", "-i", "CAFE0032"});
    Dd(f, img, kFat32);
    f = mk("ext2", 5 * kC - kS, {"mke2fs", "-q", "-F", "-t", "ext2", "-r", "0", "-L", "EXTL"});
    Dd(f, img, kExt2);
    f = mk("swap2", kC - kS, {"mkswap", "-q"});
    Dd(f, img, kSwap2);
    // The old swap page: a bitmap of usable pages and "SWAP-SPACE" at its end.
    std::vector<uint8_t> page(4096, 0);
    // 64 bytes of ones mark 512 pages as usable. Clearing the lowest bit then takes out page 0,
    // which holds this bitmap. The signature fills bytes 4086 to 4095, the end of the page.
    std::memset(page.data(), 0xFF, 64);
    page[0] = 0xFE;
    std::memcpy(&page[4086], "SWAP-SPACE", 10);
    WriteSectors(img, kSwap0, page);
  }
};

// The extended partition and its first EPBR begin on the same sector, so a look-up by start has to
// skip both kinds. Returns null when nothing else starts there.
partition_info_tag* At(disk_info_tag* d, uint64_t start) {
  for (partition_info_tag* p : Records(d))
    if (p->ulStart == start && ksPartClass(p) != PC_EPBR && ksPartClass(p) != PC_EXTENDED) return p;
  return nullptr;
}

// Drops the dash and reads the rest as hex: "12AB-34CD" becomes 0x12AB34CD. An empty string makes
// stoul throw, so the caller first makes sure that blkid saw a FAT volume.
uint32_t SerialOf(const std::string& fatUuid) {  // "12AB-34CD"
  std::string hex;
  for (char c : fatUuid)
    if (c != '-') hex += c;
  return static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
}

TEST(Probes, AgreeWithBlkid) {
  for (const char* tool : {"sfdisk", "blkid", "mkfs.fat", "mke2fs", "mkswap"})
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " not installed";
  EngineMachine m;
  m.MakeSystemDisk();
  TempDir tmp;
  ASSERT_NO_FATAL_FAILURE(ProbeDisk::Make(tmp, m.Img(1)));
  ASSERT_EQ(m.Open(2), 0) << m.Log();
  disk_info_tag* d = GetDi(1);
  ASSERT_NE(d, nullptr);
  ASSERT_FALSE(d->ulFlags & DISK_BAD_MBR) << m.Log();

  struct Want {
    uint64_t start;
    const char* blkType;
    const char* blkVersion;
    uint8_t fs;
  } wants[] = {
      {ProbeDisk::kFat12, "vfat", "FAT12", FS_FAT},   {ProbeDisk::kFat16, "vfat", "FAT16", FS_FAT},
      {ProbeDisk::kFat32, "vfat", "FAT32", FS_FAT32}, {ProbeDisk::kExt2, "ext2", nullptr, FS_EXT2},
      {ProbeDisk::kSwap0, "swap", "0", FS_LINUX_SWAP},
      {ProbeDisk::kSwap2, "swap", "1", FS_LINUX_SWAP},  // swap of a version the swap volume refuses
      {ProbeDisk::kHpfs, "", nullptr, FS_UNFORMATTED}, {ProbeDisk::kLinux, "", nullptr, FS_LINUX},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE("partition at " + std::to_string(w.start));
    partition_info_tag* p = At(d, w.start);
    ASSERT_NE(p, nullptr);
    const Probe b = Blkid(m.Img(1), p->ulStart, p->ulSize);
    EXPECT_EQ(b.type, w.blkType);
    // A null version means that blkid's version is not compared for this partition.
    if (w.blkVersion) {
      EXPECT_EQ(b.version, w.blkVersion);
    }
    EXPECT_EQ(p->ucFsType, w.fs);
    EXPECT_FALSE(p->ulFlags & PI_UNREADABLE);
    if (b.type == "vfat") {
      EXPECT_STREQ(p->szLabel, b.label.c_str());
      EXPECT_EQ(p->ulSerial, SerialOf(b.uuid));
      EXPECT_EQ(p->usBytesPerSect, 512);
      EXPECT_EQ(p->usSectScale, 1);
    }
  }
  EXPECT_NE(m.Log().find("CheckSuperBlock: ext2 fs\n"), std::string::npos);
  partition_info_tag* hpfs = At(d, ProbeDisk::kHpfs);
  EXPECT_EQ(hpfs->ulUsed, 0u);
  EXPECT_EQ(hpfs->ulFree, hpfs->ulSize);
}

TEST(Probes, UnreadableFirstSectors) {
  for (const char* tool : {"sfdisk", "mkfs.fat", "mke2fs", "mkswap"})
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " not installed";
  EngineMachine m;
  m.MakeSystemDisk();
  TempDir tmp;
  ASSERT_NO_FATAL_FAILURE(ProbeDisk::Make(tmp, m.Img(1)));
  // FAT32's first sector (its copy at sector 6 reads), FAT16's first sector,
  // the ext2 superblock sector, the old swap signature sector.
  m.DiskKeys(1, "BadSectors=" + std::to_string(ProbeDisk::kFat32) + "," + std::to_string(ProbeDisk::kFat16) + "," +
                    std::to_string(ProbeDisk::kExt2 + 2) + "," + std::to_string(ProbeDisk::kSwap0 + 7));
  ASSERT_EQ(m.Open(2), 0) << m.Log();
  disk_info_tag* d = GetDi(1);
  partition_info_tag* fat32 = At(d, ProbeDisk::kFat32);
  ASSERT_NE(fat32, nullptr);
  EXPECT_EQ(fat32->ucFsType, FS_FAT32);
  EXPECT_STREQ(fat32->szLabel, "BIG32") << "read from the backup boot sector";
  EXPECT_FALSE(fat32->ulFlags & PI_UNREADABLE);
  partition_info_tag* fat16 = At(d, ProbeDisk::kFat16);
  // FAT16 keeps no copy of its boot sector, so the record is marked unreadable. It still counts as
  // FAT, which can then rest on the partition type alone.
  EXPECT_EQ(fat16->ucFsType, FS_FAT);
  EXPECT_TRUE(fat16->ulFlags & PI_UNREADABLE);
  partition_info_tag* ext2 = At(d, ProbeDisk::kExt2);
  // The ext2 superblock starts at byte 1024, the partition's sector 2, which is the one made
  // unreadable. What is left is FS_LINUX, the same answer as for a Linux partition with nothing in
  // it, plus the unreadable flag.
  EXPECT_EQ(ext2->ucFsType, FS_LINUX);
  EXPECT_TRUE(ext2->ulFlags & PI_UNREADABLE);
  // The old swap signature starts at byte 4086, in sector 7 of the partition, the last one on the
  // bad list.
  EXPECT_EQ(At(d, ProbeDisk::kSwap0)->ucFsType, FS_UNKNOWN);
}

// ---------------------------------------------------------------------------
// The disk's end and drive letters.

TEST(ExpandDrive, ProbesTheClaimedCylinderOnly) {
  if (!HaveTool("sfdisk")) GTEST_SKIP();
  EngineMachine m;
  m.MakeSystemDisk();
  // Laid out on a 140-cylinder image, then cut to 130 cylinders (0..129).
  MakeSparseImage(m.Img(1), 140 * kC * 512);
  ASSERT_NO_FATAL_FAILURE(Sfdisk(m.Img(1), "label: dos\nunit: sectors\n" + Line(kC, 101 * kC, "83") +
                                               Line(110 * kC, 21 * kC, "83")));
  // The table still describes 140 cylinders while the image ends after cylinder 129, so the second
  // partition, cylinders 110 to 130, runs one cylinder past the end.
  ASSERT_EQ(truncate(m.Img(1).c_str(), static_cast<off_t>(130 * kC * 512)), 0);
  // The OS says 100 cylinders.  The first partition ends in cylinder 101,
  // which the image has; the second claims cylinder 130, which it lacks.
  ASSERT_EQ(m.Open(2, {"/USG=2,100,255,63"}), 0) << m.Log();
  disk_info_tag* d = GetDi(1);
  ASSERT_NE(d, nullptr);
  // The first partition covers cylinders 1 to 101, which makes 102 cylinders counted from 0. The
  // second would need 131, but the probe of cylinder 130 fails and its claim is dropped.
  EXPECT_EQ(d->usCylinders, 102);
  EXPECT_EQ(d->ulTotalSects, 102 * kC);
  EXPECT_EQ(d->ulEndSect, 102 * kC) << "the end never passes what the disk has";
  const std::string log = m.Log();
  EXPECT_NE(log.find("Warning: The OS reported too few cylinders.  102 cylinders are present.\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("----Disk 1 changed to 102 Cylinders\n"), std::string::npos);
  EXPECT_EQ(log.find("131 cylinders are present"), std::string::npos);
  // The partition that runs past the end is still listed; it just does not enlarge the disk.
  EXPECT_EQ(EngineParts(d).size(), 2u);
  for (partition_info_tag* f : Records(d)) {
    if (f->ucFsType == FS_FREE) {
      EXPECT_LE(uint64_t{f->ulStart} + f->ulSize, 130 * kC);
    }
  }
}

TEST(DriveLetters, DisksTenToThirtyOne) {
  if (!HaveTool("sfdisk")) GTEST_SKIP();
  EngineMachine m;
  m.MakeSystemDisk();
  // Disks 0 to 12, so that the engine has to deal with disk numbers of two digits.
  constexpr int kDisks = 13;
  for (int n = 1; n < kDisks; ++n) MakeSparseImage(m.Img(n), 16ull << 20);
  // Disk 12 holds a FAT partition; disks 1 to 11 are blank.
  ASSERT_NO_FATAL_FAILURE(Sfdisk(m.Img(12), "label: dos\nunit: sectors\n" + Line(kS, kC - kS, "6")));
  ASSERT_EQ(m.Open(kDisks), 0) << m.Log();
  disk_info_tag* d = GetDi(12);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->usDiskNum, 12);
  partition_info_tag* p = At(d, kS);
  ASSERT_NE(p, nullptr);
  EXPECT_NE(p->cDriveLetter, '*');
  EXPECT_TRUE(p->ulFlags & PI_OS_LETTER);
  int disk = -1;
  uint32_t start = 0;
  // Drives are numbered from 1 for A:, and 'A' is 65, hence the - 64. C: would be 3, and the 26
  // used below is Z:.
  ASSERT_EQ(GetDriveAndSector(p->cDriveLetter - 64, &disk, &start), 0);
  EXPECT_EQ(disk, 12);
  EXPECT_EQ(start, kS);
  // The blank disks got no letter; C: stays on disk 0.
  for (int n = 1; n < 12; ++n)
    for (partition_info_tag* q : Records(GetDi(n))) EXPECT_EQ(q->cDriveLetter, '*');
  EXPECT_EQ(GetDriveAndSector(26, &disk, &start), 255) << "Z: names no partition";
}

}  // namespace
