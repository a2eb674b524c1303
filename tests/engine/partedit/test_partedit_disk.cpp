// Partition-table editing on machine images.  After every edit the image is
// judged by the real tools (sfdisk --verify, sfdisk --json, parted), the CHS
// bytes of every entry are compared with what sfdisk writes for the same
// sectors, and the engine is closed and reopened: the records read back must
// equal the records the edit left in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include "tests/support/retext.h"
#include <string>
#include <vector>

#include "engine/core/disks/kscheck2.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/disks/ksdisk.h"
#include "engine/core/disks/ksfree.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/disks/kspart.h"
#include "engine/core/kernel/ksswitch.h"
#include "engine/core/disks/mbrcode.h"
#include "platform/nt/ntapi.h"
#include "tests/support/engine_machine.h"
#include "tests/support/fixture.h"
#include "tests/support/sfdisk_json.h"

namespace {

using namespace vt::test;

constexpr uint32_t kS = 63;
constexpr uint32_t kC = 255 * 63;
constexpr uint32_t kCyls = 1100;   // past cylinder 1024: the tables' CHS placeholders are exercised

std::string N(uint64_t v) { return std::to_string(v); }

uint32_t Le32(const std::vector<uint8_t>& b, size_t off) {
  return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 | uint32_t(b[off + 3]) << 24;
}

// ---------------------------------------------------------------------------
// The machine: disk 0 holds C:, disk 1 is the disk the tests edit.

class EditMachine : public EngineOverMachine {
 public:
  explicit EditMachine(uint32_t cyls = kCyls) {
    MakeSparseImage(Img(0), 64ull << 20);
    Sfdisk(Img(0), "label: dos\nunit: sectors\n63," + N(5 * kC - kS) + ",6,*\n");
    MakeSparseImage(Img(1), uint64_t{cyls} * kC * 512);
    disks = 2;
  }

  void Disk1Keys(const std::string& keys) { diskLines[1] = keys; }

  int Open(const std::vector<std::string>& switches = {}) {
    switches_ = switches;
    return EngineOverMachine::Open(switches);
  }
  int Reopen() { return Open(switches_); }

  disk_info_tag* D() const { return GetDi(1); }

 private:
  std::vector<std::string> switches_;
};

// ---------------------------------------------------------------------------
// Records.

std::vector<partition_info_tag*> All(disk_info_tag* d) {
  std::vector<partition_info_tag*> v;
  for (partition_info_tag* p = d ? d->piFirst : nullptr; p && v.size() < 1000; p = p->piNext) v.push_back(p);
  return v;
}

// A partition record (not free space, not an EPBR record) starting at `start`.
partition_info_tag* Part(disk_info_tag* d, uint32_t start) {
  for (partition_info_tag* p : All(d))
    if (p->ulStart == start && p->ucFsType != FS_FREE && p->ucFsType != FS_EPBR) return p;
  return nullptr;
}
partition_info_tag* Epbr(disk_info_tag* d, uint32_t start) {
  for (partition_info_tag* p : All(d))
    if (p->ulStart == start && p->ucFsType == FS_EPBR) return p;
  return nullptr;
}

// What a record says about the tables, for comparing memory with a re-read.
struct Rec {
  int cls;
  uint32_t start, size, table;
  int slot, type, fs;
  bool active;
  bool operator==(const Rec& o) const {
    return cls == o.cls && start == o.start && size == o.size && table == o.table && slot == o.slot &&
           type == o.type && fs == o.fs && active == o.active;
  }
};
void PrintTo(const Rec& r, std::ostream* os) {
  *os << "{class " << r.cls << " start " << r.start << " size " << r.size << " table " << r.table << " slot "
      << r.slot << " type 0x" << std::hex << r.type << std::dec << " fs " << r.fs << (r.active ? " active" : "")
      << "}";
}

std::vector<Rec> Recs(disk_info_tag* d) {
  std::vector<Rec> v;
  for (partition_info_tag* p : All(d)) {
    if (p->ucFsType == FS_FREE) continue;
    v.push_back({int(ksPartClass(p)), p->ulStart, p->ulSize, p->ulEpbrSect, p->ucSlot, p->ucType, p->ucFsType,
                 (p->ulFlags & PI_ACTIVE) != 0});
  }
  return v;
}

// ---------------------------------------------------------------------------
// The tools' view.

using Tp = vt::test::SfdiskPart;
using vt::test::SfdiskJson;

// One entry as it is on disk, with the absolute sectors it describes.
struct RawEntry {
  uint32_t table;
  int slot;
  std::vector<uint8_t> bytes;  // 16
  uint32_t first, last;        // absolute
  bool link;
};

bool IsExt(uint8_t t) { return t == 0x05 || t == 0x0F || t == 0x85; }

// The MBR and the chain of extended boot records, read independently of the engine.
std::vector<RawEntry> ReadTables(const std::string& img) {
  std::vector<RawEntry> out;
  std::vector<uint8_t> s = ReadSectors(img, 0, 1);
  uint32_t ext = 0;
  for (int i = 0; i < 4; ++i) {
    std::vector<uint8_t> e(s.begin() + 446 + 16 * i, s.begin() + 462 + 16 * i);
    if (e[4] == 0) continue;
    const uint32_t st = Le32(e, 8), n = Le32(e, 12);
    out.push_back({0, i, e, st, st + n - 1, false});
    if (IsExt(e[4])) ext = st;
  }
  uint32_t cur = ext;
  for (int hops = 0; cur && hops < 128; ++hops) {
    s = ReadSectors(img, cur, 1);
    uint32_t next = 0;
    for (int i = 0; i < 4; ++i) {
      std::vector<uint8_t> e(s.begin() + 446 + 16 * i, s.begin() + 462 + 16 * i);
      if (e[4] == 0) continue;
      const bool link = IsExt(e[4]);
      const uint32_t st = Le32(e, 8) + (link ? ext : cur), n = Le32(e, 12);
      out.push_back({cur, i, e, st, st + n - 1, link});
      if (link) next = st;
    }
    cur = next;
  }
  return out;
}

std::string Chs(const std::vector<uint8_t>& e) {
  char b[64];
  std::snprintf(b, sizeof b, "%02x%02x%02x-%02x%02x%02x", e[1], e[2], e[3], e[5], e[6], e[7]);
  return b;
}

// The CHS bytes of every entry equal sfdisk's for the same sectors: the
// partitions are laid out again by sfdisk from our image's dump on a second
// image (MBR entries and logical drives compared by start); each link entry
// is compared with a partition sfdisk writes over exactly the link's sectors.
void ExpectChsLikeSfdisk(const EditMachine& m) {
  const std::string ours = m.Img(1);
  const std::vector<RawEntry> mine = ReadTables(ours);
  RunResult dump = Run({"sfdisk", "-d", ours});
  ASSERT_EQ(dump.status, 0) << dump.err;
  // sfdisk notes an extended boot record without a drive among its dump.
  dump.out = vt::test::ReReplace(dump.out, "omitting empty partition[^\n]*\n", "");
  const std::string relay = m.Dir() / "relay.img";
  MakeSparseImage(relay, FileSize(ours));
  RunResult r = Run({"sfdisk", "-q", "--no-reread", relay}, dump.out);
  ASSERT_EQ(r.status, 0) << r.err << dump.out;
  const std::vector<RawEntry> theirs = ReadTables(relay);
  for (const RawEntry& e : mine) {
    if (e.link) {
      const std::string one = m.Dir() / "one.img";
      MakeSparseImage(one, FileSize(ours));
      RunResult s = Run({"sfdisk", "-q", "--no-reread", one},
                        "label: dos\nunit: sectors\nstart=" + N(e.first) + ", size=" + N(e.last - e.first + 1) +
                            ", type=83\n");
      ASSERT_EQ(s.status, 0) << s.err;
      const std::vector<uint8_t> mbr = ReadSectors(one, 0, 1);
      const std::vector<uint8_t> ref(mbr.begin() + 446, mbr.begin() + 462);
      EXPECT_EQ(Chs(e.bytes), Chs(ref)) << "link in " << e.table << " slot " << e.slot << " to " << e.first;
      continue;
    }
    bool found = false;
    for (const RawEntry& t : theirs) {
      if (t.link || t.first != e.first || (e.table == 0) != (t.table == 0)) continue;
      found = true;
      EXPECT_EQ(Chs(e.bytes), Chs(t.bytes)) << "entry in " << e.table << " slot " << e.slot << " at " << e.first;
    }
    EXPECT_TRUE(found) << "sfdisk laid out no entry at " << e.first;
  }
}

// Everything the tools and the engine must agree on after an edit; the
// engine is left reopened on the image.
void ExpectTables(EditMachine& m, const std::vector<Tp>& want) {
  const std::string img = m.Img(1);
  RunResult v = Run({"sfdisk", "--verify", img});
  EXPECT_EQ(v.status, 0) << v.out << v.err;
  EXPECT_NE(v.out.find("No errors detected"), std::string::npos) << v.out << v.err;
  EXPECT_EQ(SfdiskJson(img), want);
  RunResult p = Run({"parted", "-s", img, "unit", "s", "print"});
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.err, "");
  for (const Tp& t : want) {
    const std::string row("\\n *[0-9]+ +" + N(t.start) + "s +" + N(t.start + t.size - 1) + "s +" + N(t.size) + "s ");
    EXPECT_TRUE(vt::test::ReFound(p.out, row)) << "parted shows no partition " << t.start << "+" << t.size << "\n"
                                                << p.out;
  }
  ExpectChsLikeSfdisk(m);
  const std::vector<Rec> before = Recs(m.D());
  ASSERT_EQ(m.Reopen(), 0) << m.Log();
  EXPECT_EQ(Recs(m.D()), before) << "re-read through the engine";
}

// As the delete entry point does afterwards.
void RebuildFree(disk_info_tag* d) {
  vRemoveFree(d);
  ASSERT_EQ(ksAddFree(d), 0);
}

std::vector<uint8_t> Pattern(uint32_t sectors, uint8_t seed) {
  std::vector<uint8_t> v(size_t{sectors} * 512);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(seed + i * 13 + i / 512);
  return v;
}

// The entry of a logical drive in its extended boot record (slot 0).
std::vector<uint8_t> DriveEntry(const std::string& img, uint32_t ebr) {
  const std::vector<uint8_t> s = ReadSectors(img, ebr, 1);
  return {s.begin() + 446, s.begin() + 462};
}

class PartEdit : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"sfdisk", "parted"})
      if (!HaveTool(tool)) GTEST_SKIP() << tool << " not installed";
  }
};

// ---------------------------------------------------------------------------
// Creating and deleting, step by step, from a disk that has never had a table.

TEST_F(PartEdit, CreateAndDeleteSequence) {
  EditMachine m;
  ASSERT_EQ(m.Open(), 0) << m.Log();
  const std::string img = m.Img(1);
  const Tp p1{kS, 10 * kC - kS, 0x06, false}, ext{10 * kC, 90 * kC, 0x05, false};

  // The first primary partition: the disk gets our MBR, the partition's first sector is wiped.
  ASSERT_EQ(ksCreatePartition(m.D(), 0x06, kS, 10 * kC - kS, 0), 0) << m.Log();
  std::vector<uint8_t> s0 = ReadSectors(img, 0, 1);
  EXPECT_TRUE(std::equal(MasterBootRecord, MasterBootRecord + 446, s0.begin()));
  EXPECT_EQ(s0[510], 0x55);
  EXPECT_EQ(s0[511], 0xAA);
  EXPECT_EQ(ReadSectors(img, kS, 1), std::vector<uint8_t>(512, 0xF6));
  EXPECT_TRUE(m.D()->ulFlags & DISK_HAS_FREE_RECORDS);
  ASSERT_NO_FATAL_FAILURE(ExpectTables(m, {p1}));

  // The extended partition: its first sector is an empty extended boot record.
  ASSERT_EQ(ksCreatePartition(m.D(), 0x05, 10 * kC, 90 * kC, 1), 0) << m.Log();
  std::vector<uint8_t> empty(512, 0);
  empty[510] = 0x55;
  empty[511] = 0xAA;
  EXPECT_EQ(ReadSectors(img, 10 * kC, 1), empty);
  ASSERT_NO_FATAL_FAILURE(ExpectTables(m, {p1, ext}));
  ASSERT_NE(Epbr(m.D(), 10 * kC), nullptr);
  EXPECT_EQ(Epbr(m.D(), 10 * kC)->ulSize, kS);

  // The first logical drive at the start of the empty extended partition
  // takes the first extended boot record's sector.
  const Tp l1{10 * kC + kS, 20 * kC - kS, 0x06, false};
  ASSERT_EQ(ksCreatePartition(m.D(), 0x06, 10 * kC + kS, 20 * kC - kS, 0), 0) << m.Log();
  std::vector<RawEntry> t = ReadTables(img);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[2].table, 10 * kC);
  EXPECT_EQ(Le32(t[2].bytes, 8), kS);
  ASSERT_NO_FATAL_FAILURE(ExpectTables(m, {p1, ext, l1}));

  // Further drives get their own extended boot record one track before them.
  const Tp l2{30 * kC + kS, 20 * kC - kS, 0x83, false}, l3{50 * kC + kS, 30 * kC - kS, 0x07, false};
  ASSERT_EQ(ksCreatePartition(m.D(), 0x83, 30 * kC, 20 * kC, 0), 0) << m.Log();
  ASSERT_NO_FATAL_FAILURE(ExpectTables(m, {p1, ext, l1, l2}));
  ASSERT_EQ(ksCreatePartition(m.D(), 0x07, 50 * kC, 30 * kC, 0), 0) << m.Log();
  ASSERT_NO_FATAL_FAILURE(ExpectTables(m, {p1, ext, l1, l2, l3}));
  EXPECT_EQ(Part(m.D(), l3.start)->ulEpbrSect, 50 * kC);
  EXPECT_EQ(Epbr(m.D(), 50 * kC)->ulEpbrSect, 30 * kC);
  EXPECT_EQ(Epbr(m.D(), 50 * kC)->ucSlot, 1);

  // Primaries: the wanted slot when free, else the lowest free one; one
  // crosses cylinder 1024 (CHS placeholders).
  const Tp p3{100 * kC, 900 * kC, 0x0C, false}, p4{1000 * kC, 90 * kC, 0x83, false};
  ASSERT_EQ(ksCreatePartition(m.D(), 0x0C, 100 * kC, 900 * kC, 0), 0) << m.Log();
  EXPECT_EQ(Part(m.D(), p3.start)->ucSlot, 2);
  ASSERT_EQ(ksCreatePartition(m.D(), 0x83, 1000 * kC, 90 * kC, 3), 0) << m.Log();
  EXPECT_EQ(Part(m.D(), p4.start)->ucSlot, 3);
  ASSERT_NO_FATAL_FAILURE(ExpectTables(m, {p1, ext, l1, l2, l3, p3, p4}));
  EXPECT_EQ(ksCreatePartition(m.D(), 0x83, 1090 * kC, 5 * kC, 0), KSERR_NO_MBR_SLOT);
  EXPECT_TRUE(m.D()->ulFlags & DISK_HAS_FREE_RECORDS) << "rebuilt after the failure";

  // Delete the middle drive: the first record links to the third.
  ASSERT_EQ(ksDeletePartition(Part(m.D(), l2.start)), 0) << m.Log();
  RebuildFree(m.D());
  ASSERT_NO_FATAL_FAILURE(ExpectTables(m, {p1, ext, l1, l3, p3, p4}));
  EXPECT_EQ(Epbr(m.D(), 50 * kC)->ulEpbrSect, 10 * kC);

  // Delete the last drive (given by its extended boot record's record).
  ASSERT_EQ(ksDeletePartition(Epbr(m.D(), 50 * kC)), 0) << m.Log();
  RebuildFree(m.D());
  ASSERT_NO_FATAL_FAILURE(ExpectTables(m, {p1, ext, l1, p3, p4}));

  // Delete the only drive: the first extended boot record stays, one track long.
  ASSERT_EQ(ksDeletePartition(Part(m.D(), l1.start)), 0) << m.Log();
  RebuildFree(m.D());
  ASSERT_NE(Epbr(m.D(), 10 * kC), nullptr);
  EXPECT_EQ(Epbr(m.D(), 10 * kC)->ulSize, kS);
  ASSERT_NO_FATAL_FAILURE(ExpectTables(m, {p1, ext, p3, p4}));
  EXPECT_EQ(Epbr(m.D(), 10 * kC)->ulSize, kS);

  // A drive three tracks into the empty extended partition: a second
  // extended boot record, and the first holds only the link to it.
  const Tp l4{10 * kC + 4 * kS, 10 * kC - 4 * kS, 0x83, false};
  ASSERT_EQ(ksCreatePartition(m.D(), 0x83, 10 * kC + 3 * kS, 10 * kC - 3 * kS, 0), 0) << m.Log();
  const std::vector<uint8_t> first = ReadSectors(img, 10 * kC, 1);
  EXPECT_EQ(first[446 + 4], 0x05);
  EXPECT_EQ(Le32(first, 446 + 8), 3 * kS);
  EXPECT_EQ(first[462 + 4], 0x00);
  ASSERT_NO_FATAL_FAILURE(ExpectTables(m, {p1, ext, l4, p3, p4}));

  // Deleting the extended partition takes its logical records with it.
  ASSERT_EQ(ksDeletePartition(Part(m.D(), ext.start)), 0) << m.Log();
  RebuildFree(m.D());
  for (partition_info_tag* p : All(m.D())) EXPECT_FALSE(p->ucFsType != FS_FREE && (p->ulFlags & PI_LOGICAL));
  EXPECT_EQ(m.D()->piExtended, nullptr);
  ASSERT_NO_FATAL_FAILURE(ExpectTables(m, {p1, p3, p4}));
}

// A disk whose sector 0 already has a signature keeps its boot code and disk signature.
TEST_F(PartEdit, ExistingMbrIsKept) {
  EditMachine m;
  std::vector<uint8_t> s0 = Pattern(1, 7);
  std::fill(s0.begin() + 446, s0.begin() + 510, 0);
  s0[510] = 0x55;
  s0[511] = 0xAA;
  WriteSectors(m.Img(1), 0, s0);
  ASSERT_EQ(m.Open(), 0) << m.Log();
  ASSERT_EQ(ksCreatePartition(m.D(), 0x83, 5 * kC, 10 * kC, 2), 0) << m.Log();
  const std::vector<uint8_t> now = ReadSectors(m.Img(1), 0, 1);
  EXPECT_TRUE(std::equal(s0.begin(), s0.begin() + 446, now.begin()));
  EXPECT_EQ(Part(m.D(), 5 * kC)->ucSlot, 2);
  ASSERT_NO_FATAL_FAILURE(ExpectTables(m, {{5 * kC, 10 * kC, 0x83, false}}));
}

// ---------------------------------------------------------------------------
// The checks that refuse a creation, and failures that leave the free space rebuilt.

TEST_F(PartEdit, CreationRefusals) {
  EditMachine m;
  Sfdisk(m.Img(1), "label: dos\nunit: sectors\n63," + N(10 * kC - kS) + ",6,*\n" + N(10 * kC) + "," +
                       N(40 * kC) + ",5\n" + N(10 * kC + kS) + "," + N(10 * kC - kS) + ",83\n");
  ASSERT_EQ(m.Open(), 0) << m.Log();
  struct Case {
    const char* name;
    uint8_t type;
    uint32_t start, size;
    int code;
    const char* log;
  };
  const Case cases[] = {
      {"overlaps the primary", 0x83, 5 * kC, 4 * kC, 113, "pi.886\n"},
      {"crosses the extended partition's end", 0x83, 45 * kC, 10 * kC, 113, "pi.900\n"},
      {"crosses into it from outside", 0x83, 9 * kC + 1, 2 * kC, 113, "pi.900\n"},
      {"a size of 0", 0x83, 60 * kC, 0, 104, ""},
      {"spans it", 0x83, 9 * kC + 1, 60 * kC, 113, "pi.886\n"},
      {"overlaps a logical drive", 0x83, 15 * kC, 10 * kC, 113, "pi.886\n"},
      {"a logical drive of one track", 0x83, 30 * kC, kS, 113, "pi.944\n"},
      {"a second extended partition", 0x05, 60 * kC, 10 * kC, 4, ""},
      {"past the disk's end", 0x83, (kCyls - 1) * kC, 2 * kC, 4, ""},
  };
  // The sectors a creation writes: the tables, and the sector of a new drive
  // or of its extended boot record.
  auto touched = [&] {
    std::vector<std::vector<uint8_t>> v = {ReadSectors(m.Img(1), 0, 1), ReadSectors(m.Img(1), 10 * kC, 1)};
    for (const Case& c : cases) {
      v.push_back(ReadSectors(m.Img(1), c.start, 1));
      v.push_back(ReadSectors(m.Img(1), c.start + kS, 1));
    }
    return v;
  };
  const auto before = touched();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t logBefore = m.Log().size();
    EXPECT_EQ(ksCreatePartition(m.D(), c.type, c.start, c.size, 0), c.code);
    if (*c.log) {
      EXPECT_NE(m.Log().find(c.log, logBefore), std::string::npos) << m.Log().substr(logBefore);
    }
    EXPECT_TRUE(m.D()->ulFlags & DISK_HAS_FREE_RECORDS);
  }
  EXPECT_TRUE(touched() == before) << "a refused creation writes nothing";
}

TEST_F(PartEdit, WriteErrorStillRebuildsFreeSpace) {
  EditMachine m;
  Sfdisk(m.Img(1), "label: dos\nunit: sectors\n63," + N(10 * kC - kS) + ",6\n");
  m.Disk1Keys("BadSectors=" + N(20 * kC));
  ASSERT_EQ(m.Open(), 0) << m.Log();
  const int rc = ksCreatePartition(m.D(), 0x83, 20 * kC, 10 * kC, 0);
  EXPECT_GT(static_cast<uint32_t>(rc), uint32_t{KSERR_NT_BASE}) << "the failed wipe of the first sector: an NT status";
  EXPECT_TRUE(m.D()->ulFlags & DISK_HAS_FREE_RECORDS);
  EXPECT_EQ(Part(m.D(), 20 * kC), nullptr);
  EXPECT_EQ(SfdiskJson(m.Img(1)), (std::vector<Tp>{{kS, 10 * kC - kS, 0x06, false}}));
}

// ---------------------------------------------------------------------------
// Resizing.

TEST_F(PartEdit, ResizeAndGrowPastTheExtendedPartition) {
  EditMachine m;
  // sfdisk places the second drive one sector after its extended boot record.
  Sfdisk(m.Img(1), "label: dos\nunit: sectors\n63," + N(10 * kC - kS) + ",6,*\n" + N(10 * kC) + "," +
                       N(40 * kC) + ",5\n" + N(80 * kC) + "," + N(20 * kC) + ",83\n" + N(10 * kC + kS) + "," +
                       N(20 * kC - kS) + ",83\n" + N(30 * kC + kS) + "," + N(20 * kC - kS) + ",83\n");
  ASSERT_EQ(m.Open({"/IPE"}), 0) << m.Log();
  const uint32_t l2 = 30 * kC + kS;
  const uint32_t l2Ebr = Part(m.D(), l2)->ulEpbrSect;
  ASSERT_EQ(l2 - l2Ebr, 1u) << "sfdisk's placement";
  const Tp p1{kS, 10 * kC - kS, 0x06, true}, p4{80 * kC, 20 * kC, 0x83, false};

  // The last drive grows past the extended partition's end: both grow.
  ASSERT_EQ(ksResizePartition(Part(m.D(), l2), 60 * kC - l2), 0) << m.Log();
  EXPECT_EQ(Le32(DriveEntry(m.Img(1), l2Ebr), 8), 1u) << "the drive keeps its distance from its record";
  ASSERT_NO_FATAL_FAILURE(ExpectTables(m, {p1, {10 * kC, 50 * kC, 5, false}, {10 * kC + kS, 20 * kC - kS, 0x83, false},
                                           {l2, 60 * kC - l2, 0x83, false}, p4}));

  // The first drive shrinks, then grows back.
  ASSERT_EQ(ksResizePartition(Part(m.D(), 10 * kC + kS), 15 * kC - kS), 0) << m.Log();
  ASSERT_NO_FATAL_FAILURE(ExpectTables(m, {p1, {10 * kC, 50 * kC, 5, false}, {10 * kC + kS, 15 * kC - kS, 0x83, false},
                                           {l2, 60 * kC - l2, 0x83, false}, p4}));
  ASSERT_EQ(ksResizePartition(Part(m.D(), 10 * kC + kS), 20 * kC - kS), 0) << m.Log();
  EXPECT_EQ(Epbr(m.D(), 10 * kC)->ulSize, 20 * kC);

  // The last drive shrinks back inside (the extended partition keeps its size).
  ASSERT_EQ(ksResizePartition(Part(m.D(), l2), 40 * kC - l2), 0) << m.Log();
  EXPECT_EQ(Le32(DriveEntry(m.Img(1), l2Ebr), 8), 1u);
  ASSERT_NO_FATAL_FAILURE(ExpectTables(m, {p1, {10 * kC, 50 * kC, 5, false}, {10 * kC + kS, 20 * kC - kS, 0x83, false},
                                           {l2, 40 * kC - l2, 0x83, false}, p4}));

  // The extended partition grows up to the next primary, and may not shrink
  // below its last drive.
  ASSERT_EQ(ksResizePartition(Part(m.D(), 10 * kC), 70 * kC), 0) << m.Log();
  EXPECT_EQ(ksResizePartition(Part(m.D(), 10 * kC), 29 * kC), 4);
  EXPECT_EQ(ksResizePartition(Part(m.D(), 10 * kC), 71 * kC), KSERR_RESIZE_TOO_LARGE);
  ASSERT_NO_FATAL_FAILURE(ExpectTables(m, {p1, {10 * kC, 70 * kC, 5, false}, {10 * kC + kS, 20 * kC - kS, 0x83, false},
                                           {l2, 40 * kC - l2, 0x83, false}, p4}));

  // A FAT partition must end on a cylinder boundary and stay below the next partition.
  partition_info_tag* fat = Part(m.D(), kS);
  EXPECT_EQ(ksResizePartition(fat, 9 * kC), KSERR_RESIZE_NOT_ALIGNED);
  EXPECT_EQ(ksResizePartition(fat, 11 * kC - kS), KSERR_RESIZE_TOO_LARGE);
  ASSERT_EQ(ksResizePartition(fat, 8 * kC - kS), 0);
  EXPECT_TRUE(m.D()->ulFlags & DISK_HAS_FREE_RECORDS);
  ASSERT_NO_FATAL_FAILURE(ExpectTables(m, {{kS, 8 * kC - kS, 0x06, true}, {10 * kC, 70 * kC, 5, false},
                                           {10 * kC + kS, 20 * kC - kS, 0x83, false}, {l2, 40 * kC - l2, 0x83, false},
                                           p4}));
  EXPECT_EQ(ksResizePartition(Epbr(m.D(), 10 * kC), kC), 4);
}

// A drive that sfdisk put 2048 sectors after its extended boot record keeps
// its sectors through edits of its neighbours and of itself.
TEST_F(PartEdit, DriveAt2048KeepsItsPlace) {
  EditMachine m(300);
  const std::string img = m.Img(1);
  Sfdisk(img, "label: dos\n" + img + "1 : start=2048, size=409600, type=83\n" + img +
                  "2 : start=411648, size=2457600, type=5\n" + img + "5 : size=409600, type=83\n" + img +
                  "6 : size=409600, type=83\n" + img + "7 : size=409600, type=83\n");
  const uint32_t l5 = 413696, l6 = 825344, l7 = 1236992;
  for (uint32_t s : {l5, l6, l7}) WriteSectors(img, s, Pattern(8, static_cast<uint8_t>(s)));
  ASSERT_EQ(m.Open({"/IPE"}), 0) << m.Log();
  const Tp p1{2048, 409600, 0x83, false};
  auto expectInPlace = [&](std::vector<uint32_t> drives) {
    for (uint32_t s : drives) {
      EXPECT_EQ(ReadSectors(img, s, 8), Pattern(8, static_cast<uint8_t>(s))) << "data of the drive at " << s;
      EXPECT_EQ(Le32(DriveEntry(img, s - 2048), 8), 2048u) << "relative start of the drive at " << s;
    }
  };

  // A neighbour shrinks: the others keep their places.
  ASSERT_EQ(ksResizePartition(Part(m.D(), l5), 300000), 0) << m.Log();
  expectInPlace({l5, l6, l7});
  ASSERT_NO_FATAL_FAILURE(ExpectTables(m, {p1, {411648, 2457600, 5, false}, {l5, 300000, 0x83, false},
                                           {l6, 409600, 0x83, false}, {l7, 409600, 0x83, false}}));

  // The drive itself shrinks and grows.
  ASSERT_EQ(ksResizePartition(Part(m.D(), l6), 200000), 0) << m.Log();
  expectInPlace({l5, l6, l7});
  ASSERT_NO_FATAL_FAILURE(ExpectTables(m, {p1, {411648, 2457600, 5, false}, {l5, 300000, 0x83, false},
                                           {l6, 200000, 0x83, false}, {l7, 409600, 0x83, false}}));
  ASSERT_EQ(ksResizePartition(Part(m.D(), l6), 409600), 0) << m.Log();
  expectInPlace({l5, l6, l7});

  // The last one grows past the extended partition's end.
  ASSERT_EQ(ksResizePartition(Part(m.D(), l7), 3000000 - l7), 0) << m.Log();
  expectInPlace({l5, l6, l7});
  ASSERT_NO_FATAL_FAILURE(ExpectTables(m, {p1, {411648, 3000000 - 411648, 5, false}, {l5, 300000, 0x83, false},
                                           {l6, 409600, 0x83, false}, {l7, 3000000 - l7, 0x83, false}}));

  // The middle one goes: the first record is rewritten with its own drive.
  ASSERT_EQ(ksDeletePartition(Part(m.D(), l6)), 0) << m.Log();
  RebuildFree(m.D());
  expectInPlace({l5, l7});
  ASSERT_NO_FATAL_FAILURE(ExpectTables(m, {p1, {411648, 3000000 - 411648, 5, false}, {l5, 300000, 0x83, false},
                                           {l7, 3000000 - l7, 0x83, false}}));

  // Its entry rewritten as a whole (made active): same place.
  partition_info_tag* d7 = Part(m.D(), l7);
  ASSERT_EQ(ModifyPt(m.D(), d7->ulEpbrSect, d7->ucSlot, l7, l7 + d7->ulSize - 1, 0x80, d7->ucType), 0);
  expectInPlace({l5, l7});
  EXPECT_EQ(SfdiskJson(img), (std::vector<Tp>{p1, {411648, 3000000 - 411648, 5, false}, {l5, 300000, 0x83, false},
                                              {l7, 3000000 - l7, 0x83, true}}));
}

// ---------------------------------------------------------------------------
// Moving a logical drive's entry, and changing types.

TEST_F(PartEdit, MoveLogicalDrive) {
  EditMachine m;
  ASSERT_EQ(m.Open(), 0) << m.Log();
  ASSERT_EQ(ksCreatePartition(m.D(), 0x06, kS, 10 * kC - kS, 0), 0);
  ASSERT_EQ(ksCreatePartition(m.D(), 0x05, 10 * kC, 90 * kC, 1), 0);
  ASSERT_EQ(ksCreatePartition(m.D(), 0x83, 10 * kC + kS, 20 * kC - kS, 0), 0);
  ASSERT_EQ(ksCreatePartition(m.D(), 0x83, 40 * kC, 20 * kC, 0), 0);
  const Tp p1{kS, 10 * kC - kS, 0x06, false}, ext{10 * kC, 90 * kC, 0x05, false},
      l1{10 * kC + kS, 20 * kC - kS, 0x83, false};
  ASSERT_NO_FATAL_FAILURE(ExpectTables(m, {p1, ext, l1, {40 * kC + kS, 20 * kC - kS, 0x83, false}}));

  // Up, then down: the link in the first record follows.
  // The drive carries a Boot Manager name (DOS code page, as read from disk)
  // and the in-progress type on disk, as the move driver leaves it.
  partition_info_tag* l2 = Part(m.D(), 40 * kC + kS);
  l2->ucSavedType = l2->ucType;
  std::strcpy(l2->szBmName, "OS\x9A" "2");
  l2->ucBmBootable = 1;
  ASSERT_EQ(ksChangePartType(l2, 0x3C, FS_DAZIZE), 0);
  ASSERT_EQ(ksMovePartition(l2, 70 * kC + kS, 20 * kC - kS), 0) << m.Log();
  EXPECT_EQ(l2->ulEpbrSect, 70 * kC);
  const std::vector<uint8_t> moved = ReadSectors(m.Img(1), 70 * kC, 1);
  EXPECT_EQ(moved[394], 1);
  EXPECT_EQ(std::string(moved.begin() + 395, moved.begin() + 403), "OS\x9A" "2    ");
  EXPECT_EQ(moved[446 + 4], 0x83) << "the saved type, not the in-progress one";
  EXPECT_EQ(Epbr(m.D(), 70 * kC)->ulSize, 20 * kC);
  ASSERT_NO_FATAL_FAILURE(ExpectTables(m, {p1, ext, l1, {70 * kC + kS, 20 * kC - kS, 0x83, false}}));
  l2 = Part(m.D(), 70 * kC + kS);
  l2->ucSavedType = l2->ucType;
  ASSERT_EQ(ksMovePartition(l2, 35 * kC + kS, 20 * kC - kS), 0) << m.Log();
  ASSERT_NO_FATAL_FAILURE(ExpectTables(m, {p1, ext, l1, {35 * kC + kS, 20 * kC - kS, 0x83, false}}));

  // The first drive: its record moves without a table entry; the move driver
  // then writes a first record without a drive in front of it.
  partition_info_tag* d1 = Part(m.D(), l1.start);
  d1->ucSavedType = d1->ucType;
  ASSERT_EQ(ksMovePartition(d1, 12 * kC + kS, 15 * kC - kS), 0) << m.Log();
  partition_info_tag* x = Epbr(m.D(), 12 * kC);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->ucSlot, PI_NO_SLOT);
  EXPECT_EQ(x->ulEpbrSect, PI_NO_TABLE_SECT);
  partition_info_tag* e = Part(m.D(), 10 * kC);
  ASSERT_EQ(ksCreate1stFree(e, 10 * kC), 0);
  ASSERT_EQ(ksAdd1stEpbrPi(e), 0);
  ASSERT_NO_FATAL_FAILURE(
      ExpectTables(m, {p1, ext, {12 * kC + kS, 15 * kC - kS, 0x83, false}, {35 * kC + kS, 20 * kC - kS, 0x83, false}}));

  // Not a logical drive; refused placements.
  EXPECT_EQ(ksMovePartition(Part(m.D(), kS), 20 * kC, kC), KSERR_NOT_APPLICABLE);
  EXPECT_EQ(ksMovePartition(Part(m.D(), 35 * kC + kS), 10 * kC, kC), 4) << "its record before the extended start";
  EXPECT_EQ(ksMovePartition(Part(m.D(), 35 * kC + kS), 95 * kC, 10 * kC), 4) << "past the extended end";
}

TEST_F(PartEdit, ChangeType) {
  EditMachine m;
  Sfdisk(m.Img(1), "label: dos\nunit: sectors\n63," + N(10 * kC - kS) + ",6,*\n" + N(10 * kC) + "," +
                       N(40 * kC) + ",5\n" + N(10 * kC + kS) + "," + N(10 * kC - kS) + ",6\n");
  ASSERT_EQ(m.Open(), 0) << m.Log();
  partition_info_tag* p = Part(m.D(), kS);
  partition_info_tag* l = Part(m.D(), 10 * kC + kS);

  // The in-progress type goes to disk only.
  ASSERT_EQ(ksChangePartType(p, 0x3C, FS_DAZIZE), 0);
  EXPECT_EQ(p->ucType, 0x06);
  EXPECT_TRUE(p->ulFlags & PI_IN_PROGRESS_TYPE);
  ASSERT_EQ(ksChangePartType(l, 0x3C, FS_DAZIZE), 0);
  EXPECT_EQ(SfdiskJson(m.Img(1)), (std::vector<Tp>{{kS, 10 * kC - kS, 0x3C, true},
                                                   {10 * kC, 40 * kC, 0x05, false},
                                                   {10 * kC + kS, 10 * kC - kS, 0x3C, false}}));

  // Any other type goes to the record as well.
  ASSERT_EQ(ksChangePartType(p, 0x0B, FS_FAT32), 0);
  EXPECT_EQ(p->ucType, 0x0B);
  EXPECT_EQ(p->ucFsType, FS_FAT32);
  EXPECT_FALSE(p->ulFlags & PI_IN_PROGRESS_TYPE);
  ASSERT_EQ(ksChangePartType(l, 0x83, FS_LINUX), 0);
  EXPECT_EQ(l->ucType, 0x83);
  // The records' file-system codes are the ones given, not yet probed.
  p->ucFsType = FS_UNFORMATTED;
  ASSERT_NO_FATAL_FAILURE(ExpectTables(m, {{kS, 10 * kC - kS, 0x0B, true},
                                           {10 * kC, 40 * kC, 0x05, false},
                                           {10 * kC + kS, 10 * kC - kS, 0x83, false}}));
}

}  // namespace
