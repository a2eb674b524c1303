// The findings the table checks keep for the diagnostic tool, over images
// that sfdisk laid out and that faults were planted in with printf | dd:
// texts and severities exact, every entry's values as `file` and sfdisk read
// the table, and the images never written.
#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/disks/records.h"
#include "tests/tools/diag/diag_machine.h"

namespace {

using diagtest::DiagEngine;
using diagtest::EntryOfs;
using diagtest::Findings;
using diagtest::Le32;
using diagtest::Plant;
using vt::test::W32Machine;

// The CHS values `file` prints for MBR entry n (1-based): begin and end.
struct FileChs {
  unsigned bc, bh, bs, ec, eh, es;
};
std::vector<FileChs> FileEntries(const std::string& image) {
  const auto r = vt::test::Run({"file", image});
  EXPECT_EQ(r.status, 0);
  std::vector<FileChs> v;
  const std::regex re(R"(start-CHS \(0x([0-9a-f]+),(\d+),(\d+)\), end-CHS \(0x([0-9a-f]+),(\d+),(\d+)\))");
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), re), end; it != end; ++it) {
    const std::smatch& m = *it;
    v.push_back({static_cast<unsigned>(std::stoul(m[1], nullptr, 16)), static_cast<unsigned>(std::stoul(m[2])),
                 static_cast<unsigned>(std::stoul(m[3])), static_cast<unsigned>(std::stoul(m[4], nullptr, 16)),
                 static_cast<unsigned>(std::stoul(m[5])), static_cast<unsigned>(std::stoul(m[6]))});
  }
  return v;
}

// Primary entries of `sfdisk --json` by partition number: start, size, type, boot.
struct JsonPart {
  int number;
  uint64_t start, size;
  int type;
  bool boot;
};
std::vector<JsonPart> SfdiskParts(const std::string& image) {
  const auto r = vt::test::Run({"sfdisk", "--json", image});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<JsonPart> v;
  const std::regex re(
      R"re("node":\s*"[^"]*?(\d+)",\s*"start":\s*(\d+),\s*"size":\s*(\d+),\s*"type":\s*"([0-9a-f]+)"(,\s*"bootable":\s*true)?)re");
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), re), end; it != end; ++it) {
    const std::smatch& m = *it;
    v.push_back({std::stoi(m[1]), std::stoull(m[2]), std::stoull(m[3]), static_cast<int>(std::stoul(m[4], nullptr, 16)),
                 m[5].matched});
  }
  return v;
}

// Logical partitions of `parted -m IMAGE unit s print`: number, start, size.
std::vector<std::array<uint64_t, 3>> PartedLogicals(const std::string& image) {
  const auto r = vt::test::Run({"parted", "-s", "-m", image, "unit", "s", "print"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::array<uint64_t, 3>> v;
  const std::regex re(R"((\d+):(\d+)s:(\d+)s:(\d+)s:)");
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), re), end; it != end; ++it) {
    const uint64_t n = std::stoull((*it)[1]);
    if (n >= 5) v.push_back({n, std::stoull((*it)[2]), std::stoull((*it)[4])});
  }
  return v;
}

class DiagFindings : public ::testing::Test {
 protected:
  void SetUp() override {
    m_.windowsDirectory = false;
  }
  W32Machine m_;
};

// ---------------------------------------------------------------------------
// The table of planted faults.

struct Case {
  const char* name;
  const char* layout;  // disk 0's (and disk 1's when twoDisks)
  bool twoDisks;
  std::function<void(const std::string& img0, const std::string& img1)> plant;
  // Expected: disk 0's findings; the findings of disk 0's entry that
  // `entry` indexes (in the order made); of the partition starting at
  // `partStart` on disk `partDisk`.
  Findings disk;
  int entry;
  Findings entryFindings;
  int partDisk;
  uint32_t partStart;
  Findings partFindings;
  int disksRead;  // the disks the engine read (-1: every one)
};

const char kFatShort108[] = "Error #108: Partition didn't end on cylinder boundary.|  ucEndSector expected to be 63, not 62.";

std::vector<Case> Cases() {
  using F = Findings;
  return {
      {"NoSignature", diagtest::kCleanLayout, false,
       [](const std::string& i, const std::string&) { Plant(i, 510, {0, 0}); },
       F{{0, "Info: No partition table present on this drive."}}, -1, {}, 0, 0, {}, -1},
      {"FatEndsOneSectorShort", diagtest::kCleanLayout, false,
       [](const std::string& i, const std::string&) { Plant(i, EntryOfs(0, 0) + 6, {62}); },
       {}, 0,
       F{{2, kFatShort108},
         {2, "Error #110: Number of sectors in partition is inconsistent.|  ucSectors   = 32067|  end - begin = 32066"}},
       0, 63, {}, -1},
      {"LinkEntryEndsOneSectorShort", diagtest::kChainLayout, false,
       // The first boot record's link entry (sfdisk makes it start on the
       // last sector of a track and end at the extended partition's end).
       [](const std::string& i, const std::string&) { Plant(i, EntryOfs(32130, 1) + 6, {62}); },
       {}, 4,
       F{{0, "Info: Partition didn't begin on head boundary.|  ucBeginSector expected to be 1, not 63."},
         {0, "Info: Partition didn't end on cylinder boundary.|  ucEndSector expected to be 63, not 62."},
         {1, "Warning #110: Number of sectors in partition is inconsistent.|  ucSectors   = 16003|  end - begin = 16002"}},
       0, 0, {}, -1},
      {"BeginHead2Aligned", diagtest::kCleanLayout, false,
       [](const std::string& i, const std::string&) { Plant(i, EntryOfs(0, 0) + 1, {2}); },
       {}, 0,
       F{{2, "Error #105: Partition didn't begin on head boundary.|  ucBeginHead expected to be 0 or 1, not 2."},
         {2, "Error #116: Starting sector of partition is inconsistent.|  ulStartSect = 63|  Begin C,H,S = 126"},
         {2, "Error #110: Number of sectors in partition is inconsistent.|  ucSectors   = 32067|  end - begin = 32004"}},
       0, 0, {}, -1},
      {"BeginHead2Linux", diagtest::kCleanLayout, false,
       [](const std::string& i, const std::string&) { Plant(i, EntryOfs(0, 2) + 1, {2}); },
       {}, 2,
       F{{0, "Info: Partition didn't begin on head boundary.|  ucBeginHead expected to be 0 or 1, not 2."},
         {2, "Error #116: Starting sector of partition is inconsistent.|  ulStartSect = 96390|  Begin C,H,S = 96516"},
         {2, "Error #110: Number of sectors in partition is inconsistent.|  ucSectors   = 16065|  end - begin = 15939"}},
       0, 0, {}, -1},
      {"BeginSector3Aligned", diagtest::kCleanLayout, false,
       [](const std::string& i, const std::string&) { Plant(i, EntryOfs(0, 0) + 2, {3}); },
       {}, 0,
       F{{2, "Error #106: Partition didn't begin on head boundary.|  ucBeginSector expected to be 1, not 3."},
         {2, "Error #116: Starting sector of partition is inconsistent.|  ulStartSect = 63|  Begin C,H,S = 65"},
         {2, "Error #110: Number of sectors in partition is inconsistent.|  ucSectors   = 32067|  end - begin = 32065"}},
       0, 0, {}, -1},
      {"BeginSector3Linux", diagtest::kCleanLayout, false,
       [](const std::string& i, const std::string&) { Plant(i, EntryOfs(0, 2) + 2, {3}); },
       {}, 2,
       F{{0, "Info: Partition didn't begin on head boundary.|  ucBeginSector expected to be 1, not 3."},
         {2, "Error #116: Starting sector of partition is inconsistent.|  ulStartSect = 96390|  Begin C,H,S = 96392"},
         {2, "Error #110: Number of sectors in partition is inconsistent.|  ucSectors   = 16065|  end - begin = 16063"}},
       0, 0, {}, -1},
      {"StartAgainstChs", diagtest::kCleanLayout, false,
       [](const std::string& i, const std::string&) { Plant(i, EntryOfs(0, 2) + 8, Le32(96391)); },
       {}, 2,
       F{{2, "Error #116: Starting sector of partition is inconsistent.|  ulStartSect = 96391|  Begin C,H,S = 96390"}},
       0, 0, {}, -1},
      {"TwoExtendedEntries", diagtest::kCleanLayout, true,
       [](const std::string& i, const std::string&) {
         // Slot 3 becomes a second extended entry over the same area.
         const auto e = vt::test::ReadSectors(i, 0, 1);
         Plant(i, EntryOfs(0, 3), std::vector<uint8_t>(e.begin() + 446 + 16, e.begin() + 446 + 32));
       },
       F{{2, "Error #100: Partition table contains two extended partitions."}}, -1, {}, 0, 0, {}, 1},
      {"TwoActivesOnDisk1", diagtest::kCleanLayout, true,
       [](const std::string& i, const std::string& j) {
         Plant(i, EntryOfs(0, 2), {0x80});
         Plant(j, EntryOfs(0, 2), {0x80});
       },
       {}, -1, {}, 0, 96390, F{{1, "Warning: More than one partition is marked active."}}, -1},
      {"TwoActivesOnDisk2", diagtest::kCleanLayout, true,
       [](const std::string&, const std::string& j) { Plant(j, EntryOfs(0, 2), {0x80}); },
       {}, -1, {}, 1, 96390, {}, -1},
      {"LinuxLogicalNotOneHeadFromEpbr", diagtest::kChainLayout, false, nullptr,
       {}, -1, {}, 0, 48258, F{{0, "Info: Logical starting at 48258 is not one head away from EPBR."}}, -1},
      {"FatLogicalNotOneHeadFromEpbr", diagtest::kChainLayout, false, nullptr,
       {}, -1, {}, 0, 64323, F{{2, "Error #114: Logical starting at 64323 is not one head away from EPBR."}}, -1},
      {"PrimaryOverlap", diagtest::kCleanLayout, false,
       [](const std::string& i, const std::string&) { Plant(i, EntryOfs(0, 2) + 8, Le32(80325)); },
       {}, -1, {}, 0, 80325, F{{2, "Error #113: Primary partition starting at 80325 overlaps previous partition."}}, -1},
      {"BrokenEpbrChain", diagtest::kChainLayout, false,
       [](const std::string& i, const std::string&) { Plant(i, 48257ull * 512 + 510, {0, 0}); },
       F{{1, "Warning: Logical drive chain points to sector without partition table."}}, -1, {}, 0, 0, {}, -1},
  };
}

TEST_F(DiagFindings, PlantedFaultsGiveTheirFindingsExactly) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    W32Machine m;
    m.windowsDirectory = false;
    diagtest::MakeDisk(m.Img(0), c.layout);
    if (c.twoDisks) diagtest::MakeDisk(m.Img(1), c.layout);
    if (c.plant) c.plant(m.Img(0), c.twoDisks ? m.Img(1) : std::string());
    const std::string sum0 = vt::test::Sha256(m.Img(0));
    const std::string sum1 = c.twoDisks ? vt::test::Sha256(m.Img(1)) : std::string();
    {
      DiagEngine eng(m);
      eng.Start();
      disk_info_tag* d0 = vt::test::DiskAt(0);
      ASSERT_NE(d0, nullptr);
      EXPECT_EQ(diagtest::Read(d0->findings), c.disk);
      if (c.disksRead >= 0) {
        int n = 0;
        for (disk_info_tag* d = d0; d && n < 40; d = d->pNext) ++n;
        EXPECT_EQ(n, c.disksRead);
      }
      const auto entries = eng.Entries(0);
      if (c.disk.size() == 1 && c.disk[0].first == 0) {
        EXPECT_TRUE(entries.empty());
      }
      if (c.entry >= 0) {
        ASSERT_LT(c.entry, static_cast<int>(entries.size()));
        EXPECT_EQ(diagtest::Read(entries[c.entry]->findings), c.entryFindings);
      }
      if (c.partStart != 0) {
        partition_info_tag* p = vt::test::PartAt(c.partDisk, c.partStart);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(diagtest::Read(p->findings), c.partFindings);
      }
    }
    // The tool never writes a disk.
    EXPECT_EQ(vt::test::Sha256(m.Img(0)), sum0);
    if (c.twoDisks) {
      EXPECT_EQ(vt::test::Sha256(m.Img(1)), sum1);
    }
  }
}

// Every list of a clean layout is empty, and each entry record holds what
// the table holds: `file` for the MBR's CHS values, sfdisk --json for the
// primaries, parted for the logical drives.
TEST_F(DiagFindings, EntriesMatchTheRealToolsAndACleanLayoutHasNoFinding) {
  for (const char* layout : {diagtest::kCleanLayout, diagtest::kChainLayout}) {
    W32Machine m;
    m.windowsDirectory = false;
    diagtest::MakeDisk(m.Img(0), layout);
    // A begin head of 2 shows as `file` reads it.
    if (layout == diagtest::kChainLayout) Plant(m.Img(0), EntryOfs(0, 2) + 1, {2});
    const auto chs = FileEntries(m.Img(0));
    const auto json = SfdiskParts(m.Img(0));
    const auto logicals = PartedLogicals(m.Img(0));
    DiagEngine eng(m);
    eng.Start();
    const auto entries = eng.Entries(0);
    std::vector<table_entry_tag*> mbr;
    for (table_entry_tag* e : entries)
      if (e->ulTableSect == 0) mbr.push_back(e);
    ASSERT_EQ(mbr.size(), chs.size());
    for (size_t i = 0; i < mbr.size(); ++i) {
      SCOPED_TRACE(i);
      const table_entry_tag* e = mbr[i];
      EXPECT_EQ(e->ucSlot, i);
      EXPECT_EQ(e->ulBeginCyl, chs[i].bc);
      EXPECT_EQ(e->ulBeginHead, chs[i].bh);
      EXPECT_EQ(e->ulBeginSect, chs[i].bs);
      EXPECT_EQ(e->ulEndCyl, chs[i].ec);
      EXPECT_EQ(e->ulEndHead, chs[i].eh);
      EXPECT_EQ(e->ulEndSect, chs[i].es);
      bool found = false;
      for (const auto& j : json)
        if (j.number == static_cast<int>(i) + 1) {
          found = true;
          EXPECT_EQ(e->ulStart, j.start);
          EXPECT_EQ(e->ulNumSects, j.size);
          EXPECT_EQ(e->ucType, j.type);
          EXPECT_EQ(e->ucBootInd == 0x80, j.boot);
        }
      EXPECT_TRUE(found);
    }
    // Logical drives: their entries and their partition records.
    std::vector<table_entry_tag*> logical;
    for (table_entry_tag* e : entries)
      if (e->ulTableSect != 0 && e->ucType != 5 && e->ucType != 15) logical.push_back(e);
    ASSERT_EQ(logical.size(), logicals.size());
    for (size_t i = 0; i < logical.size(); ++i) {
      EXPECT_EQ(logical[i]->ulStart, logicals[i][1]);
      EXPECT_EQ(logical[i]->ulNumSects, logicals[i][2]);
      partition_info_tag* p = vt::test::PartAt(0, logical[i]->ulStart);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->ulSize, logicals[i][2]);
      EXPECT_TRUE(IsLogical(p));
    }
    if (layout == diagtest::kCleanLayout) {
      EXPECT_TRUE(diagtest::Read(vt::test::DiskAt(0)->findings).empty());
      for (table_entry_tag* e : entries) EXPECT_TRUE(diagtest::Read(e->findings).empty()) << e->ulStart;
      for (partition_info_tag* p : vt::test::Records(vt::test::DiskAt(0)))
        EXPECT_TRUE(diagtest::Read(p->findings).empty()) << p->ulStart;
    } else {
      // The planted head is the one the finding names.
      const auto f = diagtest::Read(mbr[2]->findings);
      ASSERT_FALSE(f.empty());
      EXPECT_NE(f[0].second.find("not " + std::to_string(chs[2].bh) + "."), std::string::npos) << f[0].second;
    }
  }
}

// End values at cylinder 1023 on a large sparse image: the finding's second
// and third lines give the values that stand behind them, the record keeps
// the raw ones, as `file` prints them.
TEST_F(DiagFindings, LargeDrivePlaceholdersKeepRawValuesAndNameTheActualOnes) {
  const uint32_t count = 1300u * 16065u - 63u;
  diagtest::MakeDisk(m_.Img(0), "label: dos\nstart=63, size=" + std::to_string(count) + ", type=c\n", 10ull << 30);
  const auto chs = FileEntries(m_.Img(0));
  ASSERT_EQ(chs.size(), 1u);
  ASSERT_EQ(chs[0].ec, 1023u) << "sfdisk writes the placeholder";
  DiagEngine eng(m_);
  eng.Start();
  const auto entries = eng.Entries(0);
  ASSERT_EQ(entries.size(), 1u);
  const table_entry_tag* e = entries[0];
  EXPECT_EQ(e->ulEndCyl, chs[0].ec);
  EXPECT_EQ(e->ulEndHead, chs[0].eh);
  EXPECT_EQ(e->ulEndSect, chs[0].es);
  // The last sector's own CHS values, worked out here.
  const uint32_t last = 63 + count - 1;
  const unsigned ec = last / 16065, eh = last / 63 % 255, es = last % 63 + 1;
  char third[128];
  std::snprintf(third, sizeof third, "      0  0  %02X%6u%5u%5u  %02X  %5u%5u%5u%10lu%10lu", 0, 0u, 1u, 1u, 0x0C, ec, eh,
                es, 63ul, static_cast<unsigned long>(count));
  const Findings want{{0, "Info: Begin C,H,S values were large drive placeholders."},
                      {0, std::string("Info: End C,H,S values were large drive placeholders.|  Actual values are:|") + third}};
  EXPECT_EQ(diagtest::Read(e->findings), want);
}

// Without a sink nothing is kept and a table fault stops the disk as before.
TEST_F(DiagFindings, WithoutASinkTheEngineActsAsBefore) {
  diagtest::MakeDisk(m_.Img(0), diagtest::kCleanLayout);
  Plant(m_.Img(0), EntryOfs(0, 0) + 1, {2});
  m_.Ready({}, false);
  uint32_t st = 0;
  enStartEngine(KSCMD_SPLIT, nullptr, 0, nullptr, &st);
  disk_info_tag* d = vt::test::DiskAt(0);
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->ulFlags & DISK_BAD_MBR) << "the check's error turns the disk down";
  EXPECT_EQ(d->findings.head, nullptr);
  enStopEngine();
  m_.Close();
}

}  // namespace

namespace {

// The finding calls themselves: nothing without a sink; with one, each text
// is the sink's own copy, whole at any length, appended in order.
TEST(FindingSink, KeepsOwnCopiesInOrderAndNothingWithoutASink) {
  disk_info_tag disk{};
  partition_info_tag part{};
  AddDiskFinding(&disk, FINDING_ERROR, "Error #%u: no sink", 100u);
  EXPECT_EQ(disk.findings.head, nullptr);
  EXPECT_EQ(AddTableEntry(nullptr), nullptr);
  {
    FINDING_SINK sink;
    ksSetFindingSink(&sink);
    std::string arg(5000, 'x');
    AddDiskFinding(&disk, FINDING_WARNING, "Warning: %s", arg.c_str());
    arg.assign(5000, 'y');  // the finding keeps what it was given
    AddDiskFinding(&disk, FINDING_INFO, "Info: %d|  second", 2);
    AddPartFinding(&part, FINDING_ERROR, "Error #%u: part", 113u);
    const diagtest::Findings want{{1, "Warning: " + std::string(5000, 'x')}, {0, "Info: 2|  second"}};
    EXPECT_EQ(diagtest::Read(disk.findings), want);
    EXPECT_EQ(ksCountFindings(disk.findings), 2);
    EXPECT_EQ(ksCountFindings(disk.findings, FINDING_INFO), 1);
    EXPECT_EQ(diagtest::Read(part.findings), (diagtest::Findings{{2, "Error #113: part"}}));
    table_entry_tag e;
    e.ulStart = 63;
    table_entry_tag* kept = AddTableEntry(&e);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(sink.FirstEntry(), kept);
    EXPECT_EQ(sink.LastEntry(), kept);
    AddEntryFinding(kept, FINDING_INFO, "Info: entry");
    EXPECT_EQ(ksCountFindings(kept->findings), 1);
    ksClearFindings(&disk.findings);
    EXPECT_EQ(disk.findings.head, nullptr);
    sink.ClearEntries();
    EXPECT_EQ(sink.FirstEntry(), nullptr);
    ksSetFindingSink(nullptr);
  }
}

}  // namespace
