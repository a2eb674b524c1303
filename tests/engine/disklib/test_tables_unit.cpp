// Table checks, the list check, the bad-MBR record and the free-space and
// chain primitives on records built in memory (no disk is read).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/core/disks/kscheck2.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/disks/ksdisk.h"
#include "engine/core/disks/ksfree.h"
#include "engine/core/kernel/ksmem.h"
#include "tests/support/fixture.h"

namespace {

using namespace vt::test;

// Lays out partitions as linked records and compares the engine's return codes, debug text and
// resulting list with values worked out from cylinder arithmetic. TestDisk owns the chain of
// records, AddRec inserts into it, Entry builds the table entry that goes with a record, and
// LogCapture holds the debug file. A log has to be open before the call whose messages are
// searched. Pointers obtained from List() or Free() are good only until a call frees those
// records, so the lists are fetched again after a change.
constexpr uint32_t kS = 63;
// One cylinder is 16065 sectors, so n * kC is head 0, sector 1 of cylinder n and adding 2 * kS
// moves to head 2. On a disk with other heads or sectors per track than the TestDisk defaults
// these products would no longer be boundaries.
constexpr uint32_t kC = 255 * 63;

// A disk record with a geometry and no device; its records are freed with it.
struct TestDisk {
  disk_info_tag d;
  // The zeroed record starts with an empty list, no extended partition and no flags. With the
  // defaults, 100 cylinders give 1606500 sectors, and ulEndSect equals ulTotalSects until a test
  // lowers one of them.
  explicit TestDisk(uint16_t cyls, uint16_t heads = 255, uint16_t spt = 63, uint16_t num = 1) {
    std::memset(&d, 0, sizeof d);
    d.usCylinders = cyls;
    d.usHeads = heads;
    d.usSectsPerTrack = spt;
    d.usDiskNum = num;
    // This is the first sector past cylinder 1023, 16065 * 1024 = 16450560 with the default
    // geometry, whatever the real size of the disk.
    d.ulSects1024 = uint32_t(heads) * spt * 1024;
    d.ulTotalSects = uint32_t(heads) * spt * cyls;
    d.ulEndSect = d.ulTotalSects;
  }
  ~TestDisk() { Clear(); }
  // The loop ends only because ksFreePi unlinks the record and so moves piFirst on. It gets a
  // local copy of the pointer because it sets the caller's variable to null.
  void Clear() {
    while (d.piFirst) {
      partition_info_tag* p = d.piFirst;
      ksFreePi(&p);
    }
  }
  std::vector<partition_info_tag*> List() const {
    std::vector<partition_info_tag*> v;
    for (partition_info_tag* p = d.piFirst; p; p = p->piNext) v.push_back(p);
    return v;
  }
  // Keeps list order, so tests can index the free stretches by their position on the disk.
  std::vector<partition_info_tag*> Free() const {
    std::vector<partition_info_tag*> v;
    for (partition_info_tag* p = d.piFirst; p; p = p->piNext)
      if (p->ucFsType == FS_FREE) v.push_back(p);
    return v;
  }
};

// A record placed straight into the list, as the table reader leaves it.
partition_info_tag* AddRec(TestDisk& td, uint32_t start, uint32_t size, uint8_t type, uint8_t fs,
                           bool logical = false, uint32_t tableSect = 0, uint8_t slot = 0, uint32_t flags = 0) {
  void* mem = nullptr;
  EXPECT_EQ(ksGetMemory(sizeof(partition_info_tag), &mem), 0);
  // Fields not set below must read as zero: label, usage counts and links would otherwise hold
  // leftover memory.
  std::memset(mem, 0, sizeof(partition_info_tag));
  auto* p = static_cast<partition_info_tag*>(mem);
  p->pDisk = &td.d;
  p->ulStart = start;
  p->ulSize = size;
  p->ucType = type;
  p->ucFsType = fs;
  // Callers pass only the extra bits such as PI_ACTIVE; the logical bit comes from its own
  // parameter, and the type decides PI_KNOWN_FS_TYPE below.
  p->ulFlags = PI_INITIALISED | flags | (logical ? PI_LOGICAL : 0);
  p->ulEpbrSect = tableSect;
  p->ucSlot = slot;
  p->cDriveLetter = '*';
  if (ksIsKnownFsType(type)) p->ulFlags |= PI_KNOWN_FS_TYPE;
  // vAddPi files the record by its position, not at the tail, so it needs ulStart and the type
  // fields filled in first. For an FS_EXTENDED record it also sets the disk's piExtended, which
  // the tests below rely on.
  vAddPi(p);
  return p;
}

// The debug text written while the object lives.
class LogCapture {
 public:
  LogCapture() : path_(dir_ / "debug.log") { EXPECT_TRUE(ksDebugOpen(path_.c_str())); }
  ~LogCapture() { ksDebugClose(); }
  // Reads the file while the log is still open, so a test may look at the text halfway through and
  // go on logging.
  std::string Text() const { return ReadFile(path_); }

 private:
  // Must stay declared before path_: members are initialised in this order and path_ is built from
  // dir_. On destruction the log is closed first, and the directory goes last.
  TempDir dir_;
  std::string path_;
};

// An entry whose triples are those of its sectors (as a tool writes them).
PartEntry_tag Entry(const disk_info_tag& d, uint8_t type, uint32_t start, uint32_t count, uint8_t boot = 0) {
  PartEntry_tag e{};
  e.ucBootInd = boot;
  e.ucType = type;
  ksSetChs(e.hscBegin, start, &d);
  // The end triple names the last sector, not the one after it: start 16065 with count 16065 ends
  // at sector 32129, which is 1/254/63. A count of 0 would put the end before the start, so tests
  // wanting an empty or wrong count change ulNumSects afterwards.
  ksSetChs(e.hscEnd, start + count - 1, &d);
  e.ulRelStart = start;
  e.ulNumSects = count;
  return e;
}

// ---------------------------------------------------------------------------
// CheckPt

struct PtCase {
  const char* name;
  uint8_t type;
  uint32_t start;
  uint32_t count;
  // The value for a call with the ignore argument 0. A case may log a finding and still expect 0,
  // as the Linux rows do, where the same fault is only an Info line.
  int code;              // without the ignore flag
  const char* logLine;   // a line the log must hold ("" for none)
};

// The expected numbers follow from the start and the last sector. Start 2048 is 32 tracks and 32
// sectors, so head 32. Start 16065 with count 16165 ends at sector 32229, 99 sectors into cylinder
// 2, so head 1 instead of 254. The HPFS row is wrong at both ends: #108 is logged, but the code
// returned is the earlier 105.
TEST(CheckPt, FindingsOfOneEntry) {
  TestDisk td(1000);
  const PtCase cases[] = {
      {"aligned FAT16", 0x06, kS, 10 * kC - kS, 0, ""},
      {"aligned Linux", 0x83, 10 * kC, 10 * kC, 0, ""},
      {"FAT16 at head 2", 0x06, 10 * kC + 2 * kS, 10 * kC - 2 * kS, 105,
       "Error #105: Partition didn't begin on head boundary.\n  ucBeginHead expected to be 0 or 1, not 2.\n"},
      {"Linux at head 2", 0x83, 10 * kC + 2 * kS, 10 * kC - 2 * kS, 0,
       "Info: Partition didn't begin on head boundary.\n  ucBeginHead expected to be 0 or 1, not 2.\n"},
      {"FAT16 at sector 5", 0x06, 10 * kC + 4, 10 * kC - 4, 106,
       "Error #106: Partition didn't begin on head boundary.\n  ucBeginSector expected to be 1, not 5.\n"},
      {"1 MiB aligned FAT16", 0x06, 2048, 204800, 105, "ucBeginHead expected to be 0 or 1, not 32.\n"},
      {"FAT16 ending mid-cylinder", 0x06, kC, kC + 100, 108,
       "Error #108: Partition didn't end on cylinder boundary.\n  ucEndHead expected to be 254, not 1.\n"},
      {"Linux ending mid-cylinder", 0x83, kC, kC + 100, 0,
       "Info: Partition didn't end on cylinder boundary.\n  ucEndHead expected to be 254, not 1.\n"},
      {"HPFS 1 MiB aligned", 0x07, 2048, 2048, 105, "Error #108"},
  };
  for (const PtCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh log for each row, since a message left by an earlier row would satisfy the search.
    LogCapture log;
    PartEntry_tag e = Entry(td.d, c.type, c.start, c.count);
    partition_info_tag* pi = AddRec(td, c.start, c.count, c.type, 0);
    EXPECT_EQ(CheckPt(&td.d, &e, pi, 0), c.code);
    EXPECT_EQ(CheckPt(&td.d, &e, pi, 1), 0) << "the ignore flag gives 0";
    EXPECT_EQ((pi->ulFlags & PI_KNOWN_FS_TYPE) != 0, ksIsKnownFsType(c.type) != 0);
    if (*c.logLine) {
      EXPECT_NE(log.Text().find(c.logLine), std::string::npos) << log.Text();
    }
    // Rows reuse the same sectors, so the record has to go before the next one is added.
    td.Clear();
  }
}

TEST(CheckPt, EntryLineAndInconsistentStart) {
  TestDisk td(1000);
  LogCapture log;
  PartEntry_tag e = Entry(td.d, 0x83, 5 * kC, 5 * kC, 0x80);
  e.ulRelStart = 5 * kC + 1;  // the start no longer matches the begin triple
  partition_info_tag* pi = AddRec(td, 5 * kC + 1, 5 * kC, 0x83, 0, false, 0, 2);
  EXPECT_EQ(CheckPt(&td.d, &e, pi, 0), 116);
  const std::string t = log.Text();
  char line[128];
  // The order is table sector, slot, boot byte, begin C/H/S, type, end C/H/S, start and count. The
  // end is still 9/254/63 because the triples were made from 80325 before ulRelStart was moved to
  // 80326.
  std::snprintf(line, sizeof line, "%7lu %d %02X%6u%5u%5u %02X%5u%5u%5u%8lu%8lu\n", 0ul, 2, 0x80, 5u, 0u, 1u, 0x83,
                9u, 254u, 63u, (unsigned long)(5 * kC + 1), (unsigned long)(5 * kC));
  EXPECT_NE(t.find(line), std::string::npos) << t;
  EXPECT_NE(t.find("Error #116: Starting sector of partition is inconsistent.\n  ulStartSect = 80326\n  "
                   "Begin C,H,S = 80325\n"),
            std::string::npos)
      << t;
}

TEST(CheckPt, CountsAndBootFlag) {
  TestDisk td(1000);
  {
    LogCapture log;
    PartEntry_tag e = Entry(td.d, 0x06, kC, kC, 0x81);
    e.ulNumSects = kC - 1;  // one short of what the triples say
    partition_info_tag* pi = AddRec(td, kC, kC - 1, 0x06, 0);
    // The odd boot byte 0x81 gives only a warning; the code comes from the count, 16064 against
    // the 16065 sectors the triples span.
    EXPECT_EQ(CheckPt(&td.d, &e, pi, 0), 110);
    const std::string t = log.Text();
    EXPECT_NE(t.find("Warning: Partition boot flag expected to be 0x00 or 0x80,\n  not 0x81."), std::string::npos);
    EXPECT_NE(t.find("Error #110: Number of sectors in partition is inconsistent.\n  ucSectors   = 16064\n"
                     "  end - begin = 16065\n"),
              std::string::npos)
        << t;
    td.Clear();
  }
  {
    // A known type without sectors.
    LogCapture log;
    // Built with a full cylinder so that both triples are valid, then emptied, which leaves the
    // missing sectors as the finding that is returned.
    PartEntry_tag e = Entry(td.d, 0x0B, kC, kC);
    e.ulNumSects = 0;
    partition_info_tag* pi = AddRec(td, kC, 0, 0x0B, 0);
    EXPECT_EQ(CheckPt(&td.d, &e, pi, 0), 104);
    EXPECT_NE(log.Text().find("Error #104: This partition unexpectedly contains no sectors.\n"), std::string::npos);
    td.Clear();
  }
  {
    // A link entry's inconsistent count is only a warning.
    LogCapture log;
    PartEntry_tag e = Entry(td.d, 0x05, 20 * kC, kC);
    e.ulNumSects = 5;
    // Slot 1 of the table at cylinder 10 holds this link. The FS_EPBR record with type 0x05 is
    // what sets it apart from the data partition above, where a wrong count is an error.
    partition_info_tag* pi = AddRec(td, 20 * kC, 5, 0x05, FS_EPBR, true, 10 * kC, 1);
    EXPECT_EQ(CheckPt(&td.d, &e, pi, 0), 0);
    EXPECT_NE(log.Text().find("Warning #110: Number of sectors"), std::string::npos);
    td.Clear();
  }
}

TEST(CheckPt, ChainTowardStart) {
  TestDisk td(1000);
  LogCapture log;
  PartEntry_tag e = Entry(td.d, 0x83, 10 * kC, kC);
  // The drive starts at 160650 but the table describing it lies at 321300, so following the chain
  // leads backwards on the disk.
  partition_info_tag* pi = AddRec(td, 10 * kC, kC, 0x83, 0, true, 20 * kC, 0);
  EXPECT_EQ(CheckPt(&td.d, &e, pi, 0), 120);
  EXPECT_NE(log.Text().find("Error #120: Logical Drive chain extends toward start of drive.\n"), std::string::npos);
}

TEST(CheckPt, LargeDrivePlaceholders) {
  // 2610 cylinders: starts beyond cylinder 1023 carry 1023/254/63.
  TestDisk td(2610);
  {
    LogCapture log;
    PartEntry_tag e = Entry(td.d, 0x06, 1100 * kC, 100 * kC);
    // Confirms that ksSetChs stores the limit, cylinder 1023, for a start at cylinder 1100;
    // without it the placeholder messages below would not be exercised.
    EXPECT_EQ(e.hscBegin.Cyl(), 1023);
    partition_info_tag* pi = AddRec(td, 1100 * kC, 100 * kC, 0x06, 0);
    EXPECT_EQ(CheckPt(&td.d, &e, pi, 0), 0);
    const std::string t = log.Text();
    EXPECT_NE(t.find("Info: Begin C,H,S values were large drive placeholders.\n"), std::string::npos);
    EXPECT_NE(t.find("Info: End C,H,S values were large drive placeholders.\n  Actual values are:\n"),
              std::string::npos);
    td.Clear();
  }
  {
    // An LBA type: whatever the triples say, the true ones are used.
    LogCapture log;
    PartEntry_tag e = Entry(td.d, 0x0C, 10 * kC, 10 * kC);
    e.hscBegin.Load(reinterpret_cast<const uint8_t*>("\x07\x2a\x09"));
    e.hscEnd.Load(reinterpret_cast<const uint8_t*>("\x03\x04\x05"));
    partition_info_tag* pi = AddRec(td, 10 * kC, 10 * kC, 0x0C, 0);
    EXPECT_EQ(CheckPt(&td.d, &e, pi, 0), 0) << log.Text();
    td.Clear();
  }
  // The placeholder rule itself.
  KS_CHS c1023{1023, 0, 1};
  EXPECT_EQ(LargeDrivePlaceholders(c1023, &td.d, 0x83, 0), 1);
  KS_CHS c1022{1022, 0, 1};
  // Cylinder 1022 counts as a placeholder for type 0x65 but, as the next check shows, not for
  // 0x83.
  EXPECT_EQ(LargeDrivePlaceholders(c1022, &td.d, 0x65, 0), 1);
  EXPECT_EQ(LargeDrivePlaceholders(c1022, &td.d, 0x83, 0), 0);
  // Cylinder 1030 written with its low 10 bits (6).
  const KS_CHS wrapped{1030 & 0x3FF, 0, 1};
  // 1030 & 0x3FF is 6. The triple is taken as wrapped only if the start sector really lies in
  // cylinder 1030; with a start in cylinder 6 the same triple is simply correct and gives 0.
  EXPECT_EQ(LargeDrivePlaceholders(wrapped, &td.d, 0x83, 1030 * kC), 1);
  EXPECT_EQ(LargeDrivePlaceholders(wrapped, &td.d, 0x83, 6 * kC), 0);
}

// ---------------------------------------------------------------------------
// ksCheckPt2, BadMbr

TEST(CheckPt2, LogicalTwoTracksAfterEpbr) {
  struct Case {
    uint8_t type;
    int code;
    const char* head;
  } cases[] = {{0x06, 114, "Error #114"}, {0x83, 0, "Info"}};
  for (const Case& c : cases) {
    TestDisk td(1000);
    LogCapture log;
    AddRec(td, kS, 10 * kC - kS, 0x06, FS_FAT, false, 0, 0, PI_ACTIVE);
    AddRec(td, 10 * kC, 100 * kC, 0x05, FS_EXTENDED, false, 0, 1);
    AddRec(td, 10 * kC, 10 * kC, 0x05, FS_EPBR, true, PI_NO_TABLE_SECT, PI_NO_SLOT);
    // The boot record is at 160650, so one head further would be 160713; this drive starts at
    // 160776. Type 0x06 makes that error 114, while type 0x83 gets the same sentence as Info and
    // code 0.
    AddRec(td, 10 * kC + 2 * kS, 10 * kC - 2 * kS, c.type, FS_FAT, true, 10 * kC, 0);
    EXPECT_EQ(ksCheckPt2(&td.d, 0), c.code);
    EXPECT_EQ(ksCheckPt2(&td.d, 1), 0);
    const std::string want = std::string(c.head) + ": Logical starting at " + std::to_string(10 * kC + 2 * kS) +
                             " is not one head away from EPBR.\n";
    EXPECT_NE(log.Text().find(want), std::string::npos) << log.Text();
  }
}

TEST(CheckPt2, ReportAndOverlaps) {
  TestDisk td(1000, 255, 63, 0);
  LogCapture log;
  // Ends at sector 160650, which the record starting at 80325 overlaps. Its 160587 sectors are the
  // 78.4 MB in the expected report line, and its slot 1 lying ahead of slot 0 on the disk causes
  // the sequence message.
  partition_info_tag* c = AddRec(td, kS, 10 * kC - kS, 0x06, FS_FAT, false, 0, 1, PI_ACTIVE | PI_OS_LETTER);
  c->cDriveLetter = 'C';
  std::strcpy(c->szLabel, "SYSTEM");
  AddRec(td, 5 * kC, 10 * kC, 0x83, FS_LINUX, false, 0, 0);   // overlaps C:, slot out of order
  // The active flag here triggers two messages: an extended partition may not be active, and C:
  // already is.
  AddRec(td, 20 * kC, 10 * kC, 0x05, FS_EXTENDED, false, 0, 2, PI_ACTIVE);
  AddRec(td, 20 * kC, kC, 0x05, FS_EPBR, true, PI_NO_TABLE_SECT, PI_NO_SLOT);
  AddRec(td, 20 * kC + kS, kC - kS, 0x83, FS_LINUX, true, 20 * kC, 0);
  // The extended partition covers 321300 up to 481950. This drive starts inside it at 401625 but
  // runs to 562275.
  AddRec(td, 25 * kC, 10 * kC, 0x83, FS_LINUX, true, 21 * kC, 0);  // beyond the extended end
  EXPECT_EQ(ksCheckPt2(&td.d, 0), 113);
  const std::string t = log.Text();
  EXPECT_NE(t.find("========================================================================\nDisk 0:  "),
            std::string::npos);
  EXPECT_NE(t.find("C:SYSTEM      FAT16B          Pri,Boot    78.4       0 1      63  160587\n"), std::string::npos)
      << t;
  EXPECT_NE(t.find("Error #113: Primary partition starting at 80325 overlaps previous partition.\n"),
            std::string::npos);
  EXPECT_NE(t.find("Error: Extended partition is marked active, which is illegal.\n"), std::string::npos);
  EXPECT_NE(t.find("Warning: More than one partition is marked active.\n"), std::string::npos);
  EXPECT_NE(t.find("Error #113: Logical starting at 401625 overlaps extended partition.\n"), std::string::npos);
  EXPECT_NE(t.find("Info: MBR Partition Table not in sequential order.\n"), std::string::npos);
}

TEST(BadMbr, ReplacesTheList) {
  TestDisk td(100);
  AddRec(td, kS, 10 * kC - kS, 0x06, FS_FAT);
  AddRec(td, 10 * kC, 20 * kC, 0x05, FS_EXTENDED, false, 0, 1);
  ASSERT_EQ(td.d.piExtended != nullptr, true);
  // The harmless calls come first, while the two-record list is still there to be compared; the
  // third call frees those records.
  EXPECT_EQ(BadMbr(&td.d, 0, 0), 0);
  EXPECT_EQ(BadMbr(&td.d, 105, 1), 0);
  EXPECT_EQ(td.List().size(), 2u) << "code 0 or the ignore flag change nothing";
  EXPECT_EQ(BadMbr(&td.d, 105, 0), 0);
  auto l = td.List();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]->ucFsType, FS_BAD_MBR);
  EXPECT_EQ(l[0]->ulStart, 0u);
  EXPECT_EQ(l[0]->ulSize, 100 * kC);
  // On an FS_BAD_MBR record this field carries the finding's code instead of a table sector.
  EXPECT_EQ(l[0]->ulEpbrSect, 105u);
  EXPECT_EQ(l[0]->cDriveLetter, '*');
  EXPECT_TRUE(td.d.ulFlags & DISK_BAD_MBR);
  EXPECT_EQ(td.d.piExtended, nullptr);
  // No free space is built on a bad disk.
  EXPECT_EQ(ksAddFree(&td.d), 0);
  EXPECT_EQ(td.List().size(), 1u);
}

// ---------------------------------------------------------------------------
// Free space

TEST(AddFree, EmptyDiskStartsAtFirstTrack) {
  TestDisk td(100);
  EXPECT_EQ(ksAddFree(&td.d), 0);
  auto f = td.Free();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0]->ulStart, kS);
  EXPECT_EQ(f[0]->ulSize, 100 * kC - kS);
  EXPECT_EQ(f[0]->ulEpbrSect, PI_NO_TABLE_SECT);
  EXPECT_EQ(f[0]->ucSlot, PI_NO_SLOT);
  EXPECT_EQ(f[0]->ucType, 0);
  EXPECT_EQ(f[0]->ulUsed, 0u);
  EXPECT_EQ(f[0]->ulFree, f[0]->ulSize);
  EXPECT_FALSE(f[0]->ulFlags & PI_LOGICAL);
  EXPECT_TRUE(td.d.ulFlags & DISK_HAS_FREE_RECORDS);
  // Removing the free records must also drop the disk flag, or the disk would claim records it no
  // longer has.
  vRemoveFree(&td.d);
  EXPECT_TRUE(td.List().empty());
  EXPECT_FALSE(td.d.ulFlags & DISK_HAS_FREE_RECORDS);
}

// Free stretches are rounded inwards to whole cylinders. The second partition ends 8032 sectors
// into cylinder 22, so the gap starts at 23; the third starts 100 sectors into cylinder 30, so it
// stops at 30, leaving 7 cylinders. The half cylinder after the first partition contains no whole
// one and yields no record.
TEST(AddFree, PrimaryGapsInWholeCylinders) {
  TestDisk td(100);
  AddRec(td, 2 * kC, 10 * kC, 0x06, FS_FAT);                  // free before: from s
  AddRec(td, 12 * kC + kC / 2, 10 * kC, 0x83, FS_LINUX);       // gap of half a cylinder: none
  AddRec(td, 30 * kC + 100, 10 * kC, 0x83, FS_LINUX, false, 0, 2);  // gap 22.5 .. 30: 23 .. 30
  EXPECT_EQ(ksAddFree(&td.d), 0);
  auto f = td.Free();
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0]->ulStart, kS);
  EXPECT_EQ(f[0]->ulSize, 2 * kC - kS);
  EXPECT_EQ(f[1]->ulStart, 23 * kC);
  EXPECT_EQ(f[1]->ulSize, 7 * kC);
  // After the last partition (ends at 40 C + 100): 41 C to the end.
  EXPECT_EQ(f[2]->ulStart, 41 * kC);
  EXPECT_EQ(f[2]->ulSize, 59 * kC);
  // ulMaxSize runs to the next record as it stood.
  EXPECT_EQ(td.List()[1]->ulMaxSize, 12 * kC + kC / 2 - 2 * kC);
}

TEST(AddFree, FirstPartitionInsideFirstCylinder) {
  TestDisk td(100);
  AddRec(td, 2048, 10 * kC, 0x06, FS_FAT);
  EXPECT_EQ(ksAddFree(&td.d), 0);
  // Sector 2048 lies inside cylinder 0, so the sectors between the first track and the partition
  // must not be offered as free.
  for (partition_info_tag* f : td.Free()) EXPECT_GT(f->ulStart, 2048u);
}

TEST(AddFree, ExtendedPartitionSpace) {
  TestDisk td(100);
  AddRec(td, kS, 10 * kC - kS, 0x06, FS_FAT);
  partition_info_tag* e = AddRec(td, 10 * kC, 50 * kC, 0x05, FS_EXTENDED, false, 0, 1);
  AddRec(td, 10 * kC, 5 * kC, 0x05, FS_EPBR, true, PI_NO_TABLE_SECT, PI_NO_SLOT);
  AddRec(td, 10 * kC + kS, 5 * kC - kS, 0x83, FS_LINUX, true, 10 * kC, 0);
  AddRec(td, 20 * kC, 10 * kC, 0x05, FS_EPBR, true, 10 * kC, 1);
  AddRec(td, 20 * kC + kS, 10 * kC - kS, 0x83, FS_LINUX, true, 20 * kC, 0);
  EXPECT_EQ(ksAddFree(&td.d), 0);
  EXPECT_EQ(td.d.piExtended, e);
  auto f = td.Free();
  ASSERT_EQ(f.size(), 3u);
  // Between the logical drives: 15 .. 20, logical.
  EXPECT_EQ(f[0]->ulStart, 15 * kC);
  EXPECT_EQ(f[0]->ulSize, 5 * kC);
  EXPECT_TRUE(f[0]->ulFlags & PI_LOGICAL);
  // After the last logical drive to the extended end.
  EXPECT_EQ(f[1]->ulStart, 30 * kC);
  EXPECT_EQ(f[1]->ulSize, 30 * kC);
  EXPECT_TRUE(f[1]->ulFlags & PI_LOGICAL);
  // After the extended partition, primary.
  EXPECT_EQ(f[2]->ulStart, 60 * kC);
  EXPECT_FALSE(f[2]->ulFlags & PI_LOGICAL);
  // The two logical gaps, 5 and 30 cylinders, add up to the free figure, and the remaining 15 of
  // 50 count as used. ulUsedAtStart is 20 instead, because it also spans the gap between the
  // drives, cylinders 10 to 30.
  EXPECT_EQ(e->ulFree, 35 * kC);
  EXPECT_EQ(e->ulUsed, 15 * kC);
  EXPECT_EQ(e->ulMaxSize, 90 * kC) << "to the end of the disk";
  EXPECT_EQ(ulUsedAtStart(e), 20 * kC) << "to the end of the last logical drive";
}

TEST(AddFree, LogicalFreeLeavesAnEpbrTrack) {
  TestDisk td(100);
  partition_info_tag* e = AddRec(td, 10 * kC, 50 * kC, 0x05, FS_EXTENDED, false, 0, 0);
  AddRec(td, 10 * kC, kS, 0x05, FS_EPBR, true, PI_NO_TABLE_SECT, PI_NO_SLOT);  // empty first EPBR
  EXPECT_EQ(ksAddFree(&td.d), 0);
  auto f = td.Free();
  ASSERT_EQ(f.size(), 3u);  // before the extended partition, inside it, after it
  EXPECT_FALSE(f[0]->ulFlags & PI_LOGICAL);
  // The first EPBR's track ends right past the boundary: the free stretch
  // starts one track in.
  EXPECT_TRUE(f[1]->ulFlags & PI_LOGICAL);
  EXPECT_EQ(f[1]->ulStart, 10 * kC + kS);
  EXPECT_EQ(f[1]->ulSize, 50 * kC - kS);
  EXPECT_EQ(e->ulFree, 50 * kC - kS);
}

TEST(AddFree, SplitAtTotalSectors) {
  TestDisk td(100);
  // ulEndSect stays at 100 cylinders, so the single gap is cut in two at cylinder 80 and no free
  // record crosses the reported total.
  td.d.ulTotalSects = 80 * kC;  // the OS reports fewer sectors than the geometry
  EXPECT_EQ(ksAddFree(&td.d), 0);
  auto f = td.Free();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0]->ulStart + f[0]->ulSize, 80 * kC);
  EXPECT_EQ(f[1]->ulStart, 80 * kC);
  EXPECT_EQ(f[1]->ulStart + f[1]->ulSize, 100 * kC);
}

// ---------------------------------------------------------------------------
// List primitives

TEST(FindPart, ClassesAndPositions) {
  TestDisk td(100);
  partition_info_tag* p1 = AddRec(td, kS, 10 * kC - kS, 0x06, FS_FAT);
  partition_info_tag* e = AddRec(td, 10 * kC, 50 * kC, 0x05, FS_EXTENDED, false, 0, 1);
  partition_info_tag* x = AddRec(td, 10 * kC, 10 * kC, 0x05, FS_EPBR, true, PI_NO_TABLE_SECT, PI_NO_SLOT);
  partition_info_tag* l1 = AddRec(td, 10 * kC + kS, 10 * kC - kS, 0x83, FS_LINUX, true, 10 * kC, 0);
  partition_info_tag* x2 = AddRec(td, 30 * kC, 10 * kC, 0x05, FS_EPBR, true, 10 * kC, 1);
  partition_info_tag* l2 = AddRec(td, 30 * kC + kS, 10 * kC - kS, 0x83, FS_LINUX, true, 30 * kC, 0);
  ASSERT_EQ(ksAddFree(&td.d), 0);
  partition_info_tag* first = td.d.piFirst;

  EXPECT_EQ(ksFindPart(first, kS, 100, PC_FREE), nullptr);
  // Bit 31 in the class switches the range test off. The search then depends only on the record it
  // starts from, which is why x2 leads to l2 although the range there is 0 to 0.
  EXPECT_EQ(ksFindPart(first, 0, 0xFFFFFFFF, 0x80000008), l1);
  EXPECT_EQ(ksFindPart(x2, 0, 0, 0x80000008), l2) << "bit 31: wherever it is, from the given record";
  EXPECT_EQ(ksFindPart(first, 5, 4, PC_PRIMARY), nullptr) << "last below first";
  // Touching the range is enough: p1 starts at 63, before 100, and runs through it. Its last
  // sector is 160649, so the range beginning at 160650 misses it.
  EXPECT_EQ(ksFindPart(first, 100, 200, PC_PRIMARY), p1) << "starts before and reaches into the range";
  EXPECT_EQ(ksFindPart(first, 10 * kC, 10 * kC, PC_PRIMARY), nullptr) << "ends just before";
  EXPECT_EQ(ksFindPart(first, 15 * kC, 35 * kC, PC_LOGICAL), l1);
  // The extended partition and its first EPBR start at the same sector; the extended one comes
  // first in the list and is found.
  EXPECT_EQ(ksFindPart(first, 10 * kC, 10 * kC, PC_EXTENDED | PC_EPBR), e);
  partition_info_tag* logFree = ksFindPart(first, 20 * kC, 30 * kC - 1, PC_FREE);
  ASSERT_NE(logFree, nullptr);
  EXPECT_TRUE(logFree->ulFlags & PI_LOGICAL);

  EXPECT_EQ(NextPrimary(p1), e);
  EXPECT_EQ(piNextEpbr(e), x);
  EXPECT_EQ(piNextEpbr(l1), x2);
  EXPECT_EQ(piPrevEpbr(l2), x2);
  EXPECT_EQ(piPrevEpbr(x2), x);
  EXPECT_EQ(piPrevEpbr(e), nullptr);
  EXPECT_EQ(EpbrLogDrive(x), l1);
  // Gives 0 both for an EPBR that has a logical drive and for a record that is not an EPBR.
  EXPECT_EQ(EpbrForFree(x), 0);
  EXPECT_EQ(EpbrForFree(l1), 0);
}

TEST(FreePi, CloneAndNotInList) {
  TestDisk td(100);
  partition_info_tag* e = AddRec(td, 10 * kC, 50 * kC, 0x05, FS_EXTENDED);
  partition_info_tag* c = nullptr;
  ASSERT_EQ(ksClonePi(e, &c), 0);
  EXPECT_TRUE(c->ulFlags & PI_CLONE);
  EXPECT_EQ(c->ulStart, e->ulStart);
  EXPECT_EQ(c->piNext, nullptr);
  // A second variable is passed so that e stays usable whatever the call does to its argument.
  // Code 707 means the list record was refused and not freed, and e is needed again below.
  partition_info_tag* notClone = e;
  EXPECT_EQ(ksFreeClone(&notClone), 707);
  EXPECT_EQ(ksFreeClone(&c), 0);
  EXPECT_EQ(c, nullptr);

  // A record that is not in its disk's list: freed anyway, 6.
  void* mem = nullptr;
  ASSERT_EQ(ksGetMemory(sizeof(partition_info_tag), &mem), 0);
  std::memset(mem, 0, sizeof(partition_info_tag));
  auto* stray = static_cast<partition_info_tag*>(mem);
  stray->pDisk = &td.d;
  // The 6 reports only that the record was not found in the list. The memory is released and the
  // pointer cleared all the same, so a caller must not free it again.
  EXPECT_EQ(ksFreePi(&stray), 6);
  EXPECT_EQ(stray, nullptr);

  // Freeing the extended partition leaves no dangling pointer.
  EXPECT_EQ(td.d.piExtended, e);
  EXPECT_EQ(ksFreePi(&e), 0);
  EXPECT_EQ(td.d.piExtended, nullptr);
  EXPECT_TRUE(td.List().empty());
}

TEST(Delete1stFree, Cases) {
  TestDisk td(100);
  partition_info_tag* e = AddRec(td, 10 * kC, 50 * kC, 0x05, FS_EXTENDED);
  AddRec(td, 10 * kC, kS, 0x05, FS_EPBR, true, PI_NO_TABLE_SECT, PI_NO_SLOT);
  AddRec(td, 10 * kC + kS, 10 * kC - kS, 0, FS_FREE, true, PI_NO_TABLE_SECT, PI_NO_SLOT);
  partition_info_tag* x2 = AddRec(td, 20 * kC, 10 * kC, 0x05, FS_EPBR, true, 10 * kC, 1);
  AddRec(td, 20 * kC + kS, 10 * kC - kS, 0x83, FS_LINUX, true, 20 * kC, 0);
  EXPECT_EQ(ksDelete1stFree(e), 0);
  EXPECT_EQ(e->piNext, x2) << "the first EPBR and its free stretch are gone";
  EXPECT_EQ(ksDelete1stFree(e), 0);
  EXPECT_EQ(e->piNext, x2) << "an EPBR holding a logical drive stays";
  // Takes the place right behind the extended partition that the deleted EPBR had. As it is no
  // EPBR, the next call returns 709.
  partition_info_tag* odd = AddRec(td, 10 * kC, kC, 0x83, FS_LINUX, true, 10 * kC, 0);
  EXPECT_EQ(e->piNext, odd);
  EXPECT_EQ(ksDelete1stFree(e), 709);
}

// Runs through all 256 type bytes. Hiding sets bit 0x10 on seven types only, 0x06 becoming 0x16,
// and leaves the others alone; 0x84 and 0x93 count as hidden without being produced that way.
// ApplyHidden with 0 returns the byte as it is, so it does not unhide 0x16.
TEST(Hidden, TypesAndForms) {
  for (int t = 0; t < 256; ++t) {
    const uint8_t type = static_cast<uint8_t>(t);
    const bool hidden = t == 0x11 || t == 0x14 || t == 0x16 || t == 0x17 || t == 0x1B || t == 0x1C || t == 0x1E ||
                        t == 0x84 || t == 0x93;
    EXPECT_EQ(IsPartKnownHidden(type), hidden ? 1 : 0) << t;
    const bool hideable = t == 0x01 || t == 0x04 || t == 0x06 || t == 0x07 || t == 0x0B || t == 0x0C || t == 0x0E;
    EXPECT_EQ(ApplyHidden(type, 1), hideable ? (type | 0x10) : type) << t;
    EXPECT_EQ(ApplyHidden(type, 0), type);
  }
}

TEST(ExpandDrive, BeyondCylinder1023WithoutProbeFlag) {
  TestDisk td(500);
  // Saved before the call, since the refusal with 57 has to leave both the end sector, 500 * 16065
  // = 8032500, and the cylinder count untouched.
  const uint32_t end = td.d.ulEndSect;
  EXPECT_EQ(TryToExpandDrive(&td.d, 1500, 1), 57);
  EXPECT_EQ(td.d.ulEndSect, end) << "a table entry alone never raises the disk's end";
  EXPECT_EQ(td.d.usCylinders, 500);
}

TEST(CheckCodes, CatalogueTexts) {
  EXPECT_STREQ(ksCheckCodeText(105), "Partition starts on wrong boundary");
  // The comparison is exact, including the line break that this text ends with and the
  // neighbouring ones lack.
  EXPECT_STREQ(ksCheckCodeText(113), "Partitions overlap\n");
  EXPECT_STREQ(ksCheckCodeText(121), "The first sector of the drive can not be read");
  EXPECT_STREQ(ksCheckCodeText(716), "");
}

}  // namespace
