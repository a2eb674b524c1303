// The planning model over a machine: loading layouts that sfdisk made (slots
// against `sfdisk --json`, free space by its rules, CHS against `file`), the
// legal operations, the limits of a plan, planned sequences committed live and
// through the boot-time program, judged by sfdisk and fsck.fat.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include "tests/support/retext.h"
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/batch/ksbatch.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksswitch.h"
#include "tests/support/fixture.h"
#include "tests/support/sfdisk_json.h"
#include "tests/support/test_bridge.h"
#include "tests/winlayer/w32_machine.h"
#include "tests/winlayer/model/w32_plan.h"
#include "tests/winlayer/w32_tools.h"
#include "winlayer/model/vmodel.h"

using namespace vt::plantest;

namespace {

using vt::test::SfdiskPart;
using vt::test::W32Machine;

// The model's non-free slots of a drive as sfdisk reports partitions.
std::vector<SfdiskPart> ModelParts(const VDrive* d) {
  std::vector<SfdiskPart> v;
  for (VPartition* p = d->first; p; p = p->next) {
    if (p->IsFree()) continue;
    SfdiskPart s;
    s.start = p->Start();
    s.size = p->Size();
    s.type = p->entry->ucType;
    s.boot = p->IsActive();
    v.push_back(s);
  }
  return v;
}

struct Slot {
  uint32_t start, size, cls;
  bool operator==(const Slot& o) const { return start == o.start && size == o.size && cls == o.cls; }
};
std::ostream& operator<<(std::ostream& os, const Slot& s) {
  return os << "{" << s.start << "+" << s.size << " c" << s.cls << "}";
}

std::vector<Slot> FreeSlots(const VDrive* d) {
  std::vector<Slot> v;
  for (VPartition* p = d->first; p; p = p->next)
    if (p->IsFree()) v.push_back({p->Start(), p->Size(), p->ulClass});
  return v;
}


// ---------------------------------------------------------------------------
// Loading.

struct LoadCase {
  const char* name;
  const char* disk;       // disk 1's size
  std::string layout;     // sfdisk script
  std::vector<Slot> free; // expected free slots
};

std::vector<LoadCase> LoadCases() {
  const uint32_t c = kCyl;
  return {
      {"empty", "256M", "label: dos\n", {{kTrack, 32 * c - kTrack, 1}}},
      {"primary with a gap",
       "256M",
       "start=63, size=" + std::to_string(5 * c - 63) + ", type=6\nstart=" + std::to_string(10 * c) +
           ", size=" + std::to_string(5 * c) + ", type=83, bootable\n",
       {{5 * c, 5 * c, 1}, {15 * c, 17 * c, 1}}},
      // (sfdisk puts a second logical's table one sector before it, which
      // the engine's table check refuses: one logical here.)
      {"a logical with room behind it, listed out of order",
       "256M",
       "start=" + std::to_string(20 * c) + ", size=" + std::to_string(4 * c) + ", type=b\n" +
           "start=" + std::to_string(2 * c) + ", size=" + std::to_string(16 * c) + ", type=5\n" +
           "start=" + std::to_string(2 * c + 63) + ", size=" + std::to_string(3 * c - 63) + ", type=6\n",
       {{63, 2 * c - 63, 1}, {5 * c, 13 * c, 4}, {18 * c, 2 * c, 1}, {24 * c, 8 * c, 1}}},
      {"full table",
       "256M",
       "start=63, size=" + std::to_string(4 * c - 63) + ", type=1\nstart=" + std::to_string(4 * c) + ", size=" +
           std::to_string(4 * c) + ", type=4\nstart=" + std::to_string(10 * c) + ", size=" + std::to_string(4 * c) +
           ", type=82\nstart=" + std::to_string(14 * c) + ", size=" + std::to_string(18 * c) + ", type=5\n" +
           "start=" + std::to_string(14 * c + 63) + ", size=" + std::to_string(c - 63) + ", type=e\n",
       {{8 * c, 2 * c, 1}, {15 * c, 17 * c, 4}}},
      {"past cylinder 1024",
       "9G",
       "start=63, size=" + std::to_string(1000 * c - 63) + ", type=83\nstart=" + std::to_string(1020 * c) +
           ", size=" + std::to_string(20 * c) + ", type=c\nstart=" + std::to_string(1040 * c) + ", size=" +
           std::to_string(50 * c) + ", type=f\nstart=" + std::to_string(1040 * c + 63) + ", size=" +
           std::to_string(10 * c - 63) + ", type=7\n",
       {{1000 * c, 20 * c, 1}, {1050 * c, 40 * c, 4}, {1090 * c, 1174 * c - 1090 * c, 1}}},
  };
}

// `file`'s CHS fields of the MBR's entries, by start sector.
std::map<uint32_t, std::string> FileChs(const std::string& img) {
  std::map<uint32_t, std::string> out;
  const std::string text = vt::test::Run({"file", "-b", img}).out;
  const std::string re(R"(start-CHS \((0x[0-9a-f]+),(\d+),(\d+)\), end-CHS \((0x[0-9a-f]+),(\d+),(\d+)\), startsector (\d+))");
  for (const auto& it : vt::test::ReAll(text, re)) {
    const vt::test::ReGroups& m = it;
    out[static_cast<uint32_t>(std::stoul(m[7]))] =
        std::to_string(std::stoul(m[1], nullptr, 16)) + "/" + std::string(m[2]) + "/" + std::string(m[3]) + " " +
        std::to_string(std::stoul(m[4], nullptr, 16)) + "/" + std::string(m[5]) + "/" + std::string(m[6]);
  }
  return out;
}

std::string ModelChs(const VMbrEntry* e) {
  auto one = [](const uint8_t* c) {
    const unsigned cyl = static_cast<unsigned>(c[2]) | ((c[1] & 0xC0u) << 2);
    return std::to_string(cyl) + "/" + std::to_string(c[0]) + "/" + std::to_string(c[1] & 0x3F);
  };
  return one(e->startChs) + " " + one(e->endChs);
}

TEST_F(PlanTest, LoadingGivesSfdisksSlotsAndTheFreeSpaceRules) {
  for (const LoadCase& tc : LoadCases()) {
    SCOPED_TRACE(tc.name);
    MakeMachine(tc.disk);
    vt::test::Sfdisk(M().Img(1), tc.layout);
    ASSERT_EQ(StartModel(), 0) << M().Log();
    ASSERT_EQ(engine_->GetDriveCount(), 2u);
    const VDrive* d = engine_->GetDrive(1);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(engine_->GetDrive(2), nullptr);
    EXPECT_EQ(ModelParts(d), vt::test::SfdiskJson(M().Img(1))) << Dump(M().Img(1));
    EXPECT_EQ(FreeSlots(d), tc.free);
    // Slots in start order, none overlapping, each logical one inside the
    // extended partition.
    const VPartition* ext = d->FindExtended();
    uint32_t lastEnd = 0;
    for (VPartition* p = d->first; p; p = p->next) {
      if (!p->IsExtended()) {
        EXPECT_GE(p->Start(), lastEnd) << p->Start();
        lastEnd = p->End();
      }
      const bool inside = ext && p != ext && p->Start() >= ext->Start() && p->End() <= ext->End();
      EXPECT_EQ(p->ulClass == VCLASS_LOGICAL, inside) << p->Start();
    }
    // The table entries' CHS as `file` reads them.
    const std::map<uint32_t, std::string> chs = FileChs(M().Img(1));
    for (VPartition* p = d->first; p; p = p->next) {
      if (p->IsFree() || p->ulClass == VCLASS_LOGICAL) continue;
      ASSERT_TRUE(chs.count(p->Start())) << p->Start();
      EXPECT_EQ(ModelChs(p->entry), chs.at(p->Start())) << p->Start();
    }
  }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Planned sequences, committed live.

// Disk 1 of the sequence machine: two FAT16 primaries (D: with files at the
// start, E: at cylinder 20), free space between and behind.
class PlanSeqTest : public PlanTest {
 protected:
  void MakeSeqMachine() {
    MakeMachine("256M");
    vt::test::Sfdisk(M().Img(1), "start=63, size=" + std::to_string(5 * kCyl - 63) + ", type=6\nstart=" +
                                     std::to_string(20 * kCyl) + ", size=" + std::to_string(4 * kCyl) + ", type=6\n");
    MkfsFat(63, 5 * kCyl - 63, "16", "DATA");
    MkfsFat(20 * kCyl, 4 * kCyl, "16", "SECOND");
    sums_.clear();
    for (int i = 0; i < 3; ++i) {
      const std::string host = M().Path("file" + std::to_string(i));
      std::string data;
      for (int k = 0; k < 30000 * (i + 1); ++k) data += static_cast<char>('a' + (k * 7 + i) % 26);
      vt::test::WriteFile(host, data);
      ASSERT_EQ(vt::test::Run({"env", "MTOOLSRC=/dev/null", "mcopy", "-i", M().Img(1) + "@@32256", host,
                               "::/FILE" + std::to_string(i) + ".TXT"})
                    .status,
                0);
      sums_.push_back(vt::test::Sha256(host));
    }
    Boot();
  }
  // The files of the volume at `start` of disk 1, by checksum.
  void ExpectFilesAt(uint32_t start) {
    for (int i = 0; i < 3; ++i) {
      const std::string out = M().Path("back" + std::to_string(i));
      std::remove(out.c_str());
      const vt::test::RunResult r =
          vt::test::Run({"env", "MTOOLSRC=/dev/null", "mcopy", "-n", "-i",
                         M().Img(1) + "@@" + std::to_string(uint64_t{start} * 512), "::/FILE" + std::to_string(i) + ".TXT", out});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(vt::test::Sha256(out), sums_[i]) << i;
    }
  }
  VPartition* At(uint32_t start) {
    for (VPartition* p = engine_->GetDrive(1)->first; p; p = p->next)
      if (!p->IsFree() && p->Start() == start) return p;
    return nullptr;
  }
  // A FAT16 volume with 4 KB clusters (slack to reclaim) in a table whose
  // other three entries are taken.
  void MakeFullTableWithSlack() {
    const uint32_t c = kCyl;
    MakeMachine("256M");
    vt::test::Sfdisk(M().Img(1), "start=63, size=" + std::to_string(14 * c - 63) + ", type=6\nstart=" +
                                     std::to_string(14 * c) + ", size=" + std::to_string(c) + ", type=83\nstart=" +
                                     std::to_string(15 * c) + ", size=" + std::to_string(c) + ", type=83\nstart=" +
                                     std::to_string(16 * c) + ", size=" + std::to_string(c) + ", type=83\n");
    ASSERT_EQ(vt::test::Run({"mkfs.fat", "-F", "16", "-s", "8", "--offset", "63", "-n", "OLD", M().Img(1),
                             std::to_string((14 * c - 63) / 2)})
                  .status,
              0);
    Boot();
  }
  VPartition* FreeHolding(uint32_t sector) {
    for (VPartition* p = engine_->GetDrive(1)->first; p; p = p->next)
      if (p->IsFree() && p->Start() <= sector && sector < p->End()) return p;
    return nullptr;
  }

  std::vector<std::string> sums_;
};


using Step = std::function<int(VEngine*, PlanSeqTest*)>;
struct SeqCase {
  const char* name;
  std::vector<std::pair<const char*, Step>> steps;
};


// A plan for the partition holding `sector`, changed by `set`, then applied.
int Replan(VEngine* e, uint32_t sector, const std::function<void(VLimits*)>& set) {
  VPartition* p = Holding(e, sector);
  if (!p) return -1;
  std::unique_ptr<VLimits> plan(p->NewLimits(0, 0));
  if (!plan) return -2;
  set(plan.get());
  return p->MoveResize(plan.get(), 1);
}
int MovePartition(VEngine* e, uint32_t from, uint32_t to) {
  return Replan(e, from, [to](VLimits* l) { l->SetStart(to, 0); });
}
int ResizePartition(VEngine* e, uint32_t start, uint32_t size) {
  return Replan(e, start, [size](VLimits* l) { l->SetSize(size, 1); });
}

int CreateIn(VEngine* e, uint32_t at, uint32_t size, uint8_t fs, uint32_t cls) {
  VDrive* d = e->GetDrive(1);
  VPartition* slot = nullptr;
  for (VPartition* q = d->first; q; q = q->next)
    if (q->IsFree() && q->Start() <= at && at < q->End()) slot = q;
  if (!slot) return -1;
  std::unique_ptr<VLimits> plan(slot->NewLimits(0, 1));
  if (!plan) return -2;
  if (cls != plan->ulClass) plan->SetPartitionClass(cls);
  plan->SetFSType(fs, 0);
  plan->SetStart(at, 0);
  plan->SetSize(size, 1);
  return d->CreatePartition(slot, plan.get());
}

std::vector<SeqCase> SeqCases() {
  const uint32_t c = kCyl;
  return {
      {"create, label, set active",
       {{"create FAT in the gap", [c](VEngine* e, PlanSeqTest*) { return CreateIn(e, 8 * c, 6 * c, FS_FAT, 1); }},
        {"label E:",
         [c](VEngine* e, PlanSeqTest*) {
           VPartition* p = nullptr;
           for (VPartition* q = e->GetDrive(1)->first; q; q = q->next)
             if (q->Start() == 20 * c) p = q;
           return p ? p->fs->SetVolumeLabel("renamed", 7, 0) : -1;
         }},
        {"set E: active",
         [c](VEngine* e, PlanSeqTest*) {
           for (VPartition* q = e->GetDrive(1)->first; q; q = q->next)
             if (q->Start() == 20 * c) return q->SetActive(1);
           return -1;
         }}}},
      {"move and grow the volume with files",
       {{"move D: up", [c](VEngine* e, PlanSeqTest*) { return MovePartition(e, 63, 10 * c); }},
        {"grow it", [c](VEngine* e, PlanSeqTest*) { return ResizePartition(e, 10 * c + kTrack, 9 * c); }}}},
      {"logical partitions",
       {{"create a logical (and its extended)",
         [c](VEngine* e, PlanSeqTest*) { return CreateIn(e, 6 * c + kTrack, 4 * c - kTrack, FS_FAT, VCLASS_LOGICAL); }},
        {"a second logical behind it",
         [c](VEngine* e, PlanSeqTest*) { return CreateIn(e, 10 * c + kTrack, 3 * c - kTrack, FS_FAT, VCLASS_LOGICAL); }},
        {"hide E:",
         [c](VEngine* e, PlanSeqTest*) {
           for (VPartition* q = e->GetDrive(1)->first; q; q = q->next)
             if (q->Start() == 20 * c) return q->Hide(1);
           return -1;
         }}}},
      {"layout planner",
       {{"a new partition in the free block", [c](VEngine* e, PlanSeqTest*) { return PlanNew(e, 6 * c); }},
        {"one that needs the partitions packed and shrunk", [c](VEngine* e, PlanSeqTest*) { return PlanNew(e, 12 * c); }}}},
      {"layout planner, bootable",
       {{"a bootable (primary) partition in the free block",
         [c](VEngine* e, PlanSeqTest*) { return PlanNew(e, 6 * c, 1) ? -1 : e->GetDrive(1)->FindExtended() ? -2 : 0; }},
        {"a second one that needs the partitions packed and shrunk",
         [c](VEngine* e, PlanSeqTest*) { return PlanNew(e, 12 * c, 1) ? -1 : e->GetDrive(1)->FindExtended() ? -2 : 0; }}}},
      {"redistribution of the free space",
       {{"rebalance",
         [](VEngine* e, PlanSeqTest*) {
           return RebalanceAsPreviewed(e) == 0 && e->HasPendingChanges() ? 0 : -2;
         }}}},
      {"redistribution around logical partitions",
       {{"a logical partition after a cylinder of free space",
         [c](VEngine* e, PlanSeqTest*) { return CreateIn(e, 6 * c + kTrack, 4 * c - kTrack, FS_FAT, VCLASS_LOGICAL); }},
        {"rebalance (the extended partition with its logical one closes up behind D:, E: behind it)",
         [](VEngine* e, PlanSeqTest*) {
           VDrive* d = e->GetDrive(1);
           if (d->Rebalance() != 1) return -1;
           const VPartition* ext = d->FindExtended();
           const VPartition* dd = Holding(e, 63);
           const VPartition* ee = ext ? Holding(e, ext->End()) : nullptr;
           return ext && dd && ee && ext->Start() == dd->End() && ee->Start() == ext->End() ? 0 : -2;
         }}}},
      {"redistribution growing a logical partition",
       {{"a small logical partition between D: and E:",
         [c](VEngine* e, PlanSeqTest*) { return CreateIn(e, 6 * c + kTrack, 2 * c - kTrack, FS_FAT, VCLASS_LOGICAL); }},
        {"rebalance: every partition, the logical one too, gets what the preview shows",
         [](VEngine* e, PlanSeqTest*) {
           VDrive* d = e->GetDrive(1);
           const VPartition* ext = d->FindExtended();
           const uint32_t logicalBefore = ext && ext->next ? ext->next->Size() : 0;
           if (const int rc = RebalanceAsPreviewed(e)) return rc;
           ext = d->FindExtended();
           const VPartition* logical = ext ? ext->next : nullptr;
           if (!logical || logical->ulClass != VCLASS_LOGICAL || logical->Size() <= logicalBefore) {
             ADD_FAILURE() << "the logical partition did not grow " << ::testing::PrintToString(ShownParts(d));
             return -3;
           }
           return 0;
         }}}},
      {"redistribution shrinking a partition by an excess off the cylinder grid",
       {{"D: grown to 19 cylinders, more than its share",
         [c](VEngine* e, PlanSeqTest*) { return ResizePartition(e, 63, 19 * c - 63); }},
        {"E: may not move, so the run's walk back from the disk's end stops there and never regrows D:; "
         "rebalance: D: gives up its excess, its new end the cylinder at or above where the excess ends",
         [c](VEngine* e, PlanSeqTest*) {
           VDrive* d = e->GetDrive(1);
           const VPartition* dd = Holding(e, 63);
           VPartition* ee = Holding(e, 20 * c);
           if (!dd || !ee) return -1;
           ee->fs->SetWizardOptions(0x1, 0);
           // The share each should keep: the average spare space (kept = used x 1.2).
           int64_t total = 0, dSpare = 0;
           int64_t n = 0;
           for (const VPartition* p = d->first; p; p = p->next) {
             if (p->IsFree()) {
               total += p->Size();
             } else if (p->fs && p->fs->lUsed > 0) {
               const int64_t s = int64_t{p->Size()} - static_cast<int64_t>(p->fs->lUsed * 1.2);
               total += s;
               ++n;
               if (p == dd) dSpare = s;
             }
           }
           const int64_t excess = dSpare - total / n;
           if (excess <= 0 || excess % c == 0) {
             ADD_FAILURE() << "the case needs an excess off the cylinder grid, got " << excess;
             return -5;
           }
           const uint32_t want = static_cast<uint32_t>((dd->End() - excess + c - 1) / c * c);
           if (const int rc = RebalanceAsPreviewed(e)) return rc;
           dd = Holding(e, 63);
           if (!dd || dd->End() != want) {
             ADD_FAILURE() << "D: should end at " << want << " " << ::testing::PrintToString(ShownParts(d));
             return -3;
           }
           return 0;
         }}}},
      {"redistribution around a partition that may not move",
       {{"D: may not move; rebalance: E: comes down to D: and grows, D: keeps its place and size",
         [c](VEngine* e, PlanSeqTest*) {
           VDrive* d = e->GetDrive(1);
           VPartition* dd = Holding(e, 63);
           if (!dd) return -1;
           const uint32_t dSize = dd->Size();
           dd->fs->SetWizardOptions(0x1, 0);
           if (const int rc = RebalanceAsPreviewed(e)) return rc;
           dd = Holding(e, 63);
           const VPartition* ee = dd ? Holding(e, dd->End()) : nullptr;
           if (!dd || dd->Size() != dSize || !ee || ee->Size() <= 4 * c) {
             ADD_FAILURE() << ::testing::PrintToString(ShownParts(d));
             return -3;
           }
           return 0;
         }}}},
      {"redistribution around a logical partition that may not move",
       {{"a logical partition between D: and E:",
         [c](VEngine* e, PlanSeqTest*) { return CreateIn(e, 6 * c + kTrack, 4 * c - kTrack, FS_FAT, VCLASS_LOGICAL); }},
        {"it may not move; rebalance: it and its extended partition stay, E: comes down behind them and grows",
         [c](VEngine* e, PlanSeqTest*) {
           VDrive* d = e->GetDrive(1);
           VPartition* l = Holding(e, 6 * c + kTrack);
           const VPartition* ext = d->FindExtended();
           if (!l || !ext) return -1;
           const uint32_t extStart = ext->Start(), extEnd = ext->End();
           l->fs->SetWizardOptions(0x1, 0);
           if (const int rc = RebalanceAsPreviewed(e)) return rc;
           l = Holding(e, 6 * c + kTrack);
           ext = d->FindExtended();
           const VPartition* ee = ext ? Holding(e, ext->End()) : nullptr;
           if (!l || l->Start() != 6 * c + kTrack || l->Size() != 4 * c - kTrack || !ext || ext->Start() != extStart ||
               ext->End() != extEnd || !ee || ee->Size() <= 4 * c) {
             ADD_FAILURE() << ::testing::PrintToString(ShownParts(d));
             return -3;
           }
           return 0;
         }}}},
      {"redistribution deleting an extended partition that holds only free space",
       {{"a logical partition between D: and E:",
         [c](VEngine* e, PlanSeqTest*) { return CreateIn(e, 6 * c + kTrack, 4 * c - kTrack, FS_FAT, VCLASS_LOGICAL); }},
        {"deleted again, its extended partition left empty",
         [c](VEngine* e, PlanSeqTest*) {
           VPartition* l = Holding(e, 6 * c + kTrack);
           if (!l) return -1;
           if (const int rc = e->GetDrive(1)->DeletePartition(l, 1)) return rc;
           return e->GetDrive(1)->FindExtended() ? 0 : -2;
         }},
        {"rebalance: the empty extended partition goes",
         [](VEngine* e, PlanSeqTest*) {
           if (const int rc = RebalanceAsPreviewed(e)) return rc;
           if (e->GetDrive(1)->FindExtended()) {
             ADD_FAILURE() << ::testing::PrintToString(ShownParts(e->GetDrive(1)));
             return -3;
           }
           return 0;
         }}}},
      {"redistribution after the first partition moved off the disk's start",
       {{"move D: up a cylinder (the table's cylinder is left free, a track short of a whole one)",
         [c](VEngine* e, PlanSeqTest*) { return MovePartition(e, 63, c); }},
        {"rebalance: D: comes back down to the track at the disk's start, as the preview shows",
         [](VEngine* e, PlanSeqTest*) {
           if (const int rc = RebalanceAsPreviewed(e)) return rc;
           if (!Holding(e, 63) || Holding(e, 63)->Start() != 63) {
             ADD_FAILURE() << ::testing::PrintToString(ShownParts(e->GetDrive(1)));
             return -3;
           }
           return 0;
         }}}},
  };
}

TEST_F(PlanSeqTest, EveryPrefixCommittedLiveEqualsTheModel) {
  for (const SeqCase& tc : SeqCases()) {
    for (size_t k = 1; k <= tc.steps.size(); ++k) {
      SCOPED_TRACE(std::string(tc.name) + " / " + tc.steps[k - 1].first);
      MakeSeqMachine();
      ASSERT_EQ(StartModel(), 0) << M().Log();
      for (size_t i = 0; i < k; ++i)
        ASSERT_EQ(tc.steps[i].second(engine_.get(), this), 0)
            << tc.steps[i].first << " " << ::testing::PrintToString(ShownParts(engine_->GetDrive(1)));
      const std::vector<Shown> planned = ShownParts(engine_->GetDrive(1));
      ASSERT_TRUE(engine_->HasPendingChanges());
      ASSERT_EQ(engine_->CommitChanges(), 0) << M().Log();
      EXPECT_FALSE(engine_->HasPendingChanges());
      // The disk as sfdisk reads it, and the reloaded model, equal the plan.
      std::vector<SfdiskPart> want;
      for (const Shown& s : planned) want.push_back({s.start, s.size, s.type, s.active});
      EXPECT_EQ(vt::test::SfdiskJson(M().Img(1)), want) << Dump(M().Img(1));
      const vt::test::RunResult v = vt::test::Run({"sfdisk", "--verify", M().Img(1)});
      EXPECT_EQ(v.status, 0) << v.out << v.err;
      // Letters of hidden partitions stay with Windows until it restarts.
      std::vector<Shown> reloaded = ShownParts(engine_->GetDrive(1));
      for (size_t i = 0; i < reloaded.size() && i < planned.size(); ++i)
        if (planned[i].letter == '*' && (planned[i].type & 0x10)) reloaded[i].letter = '*';
      EXPECT_EQ(reloaded, planned);
      for (const Shown& s : planned) {
        if (s.cls == VCLASS_EXTENDED || s.type == 0x07) continue;
        const vt::test::RunResult f = Fsck(1, s.start, s.size);
        EXPECT_EQ(f.status, 0) << s << f.out << f.err;
      }
      // D:'s files wherever D: now lies.
      for (const Shown& s : planned)
        if (s.letter == 'D') ExpectFilesAt(s.start);
    }
  }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// The queue's shape.

uint32_t CountOps(const VEngine* e, uint16_t type) {
  uint32_t n = 0;
  for (KSBatchOperation* op = e->builder->opFirst; op; op = op->pNext) n += op->GetOperationType() == type;
  return n;
}

TEST_F(PlanSeqTest, QueueShapes) {
  MakeSeqMachine();
  ASSERT_EQ(StartModel(), 0) << M().Log();
  const std::vector<Shown> loaded = ShownParts(engine_->GetDrive(1));
  // Create then delete cancel out.
  ASSERT_EQ(CreateIn(engine_.get(), 8 * kCyl, 4 * kCyl, FS_FAT, VCLASS_PRIMARY), 0);
  ASSERT_EQ(engine_->builder->GetOperationCount(), 1u);
  VPartition* made = Holding(engine_.get(), 8 * kCyl);
  ASSERT_NE(made, nullptr);
  ASSERT_EQ(engine_->GetDrive(1)->DeletePartition(made, 1), 0);
  EXPECT_EQ(engine_->builder->GetOperationCount(), 0u);
  EXPECT_EQ(ShownParts(engine_->GetDrive(1)), loaded);
  // Two pure moves: one Adjust with the second place.
  ASSERT_EQ(MovePartition(engine_.get(), 20 * kCyl, 10 * kCyl), 0);
  ASSERT_EQ(MovePartition(engine_.get(), 10 * kCyl, 14 * kCyl), 0);
  EXPECT_EQ(engine_->builder->GetOperationCount(), 1u);
  EXPECT_EQ(CountOps(engine_.get(), KSB_ADJUST_FAT), 1u);
  auto* adj = static_cast<KSBatchAdjust*>(engine_->builder->opLast);
  EXPECT_EQ(adj->ulNewStartSect, 14 * kCyl);
  EXPECT_EQ(adj->idBefore.ulStartSect, 20 * kCyl);
  // Moved back where it was: nothing queued, and the type byte kept as the
  // engine's move keeps it.
  ASSERT_EQ(MovePartition(engine_.get(), 14 * kCyl, 20 * kCyl), 0);
  EXPECT_EQ(engine_->builder->GetOperationCount(), 0u);
  EXPECT_EQ(ShownParts(engine_->GetDrive(1)), loaded);
  ASSERT_EQ(MovePartition(engine_.get(), 20 * kCyl, 14 * kCyl), 0);
  EXPECT_EQ(engine_->builder->GetOperationCount(), 1u);
  // Moving and then resizing leaves two.
  ASSERT_EQ(ResizePartition(engine_.get(), 14 * kCyl, 5 * kCyl), 0);
  EXPECT_EQ(CountOps(engine_.get(), KSB_ADJUST_FAT), 2u);
  // A plan off the cylinder grid is refused and queues nothing.
  VPartition* e = Holding(engine_.get(), 14 * kCyl);
  ASSERT_NE(e, nullptr);
  std::unique_ptr<VLimits> plan(e->NewLimits(0, 0));
  ASSERT_NE(plan, nullptr);
  plan->ulSize += 7;
  EXPECT_EQ(e->MoveResize(plan.get(), 1), KSERR_RESIZE_NOT_ALIGNED);
  EXPECT_EQ(engine_->builder->GetOperationCount(), 2u);
  // A copy into free space: the copy planned there, one COPY with the place.
  VDrive* d1 = engine_->GetDrive(1);
  VPartition* gap = nullptr;
  for (VPartition* q = d1->first; q; q = q->next)
    if (q->IsFree() && q->Start() <= 6 * kCyl && 6 * kCyl < q->End()) gap = q;
  ASSERT_NE(gap, nullptr);
  VPartition* src = Holding(engine_.get(), 63);
  ASSERT_EQ(d1->CopyPartition(src, gap), 0);
  VPartition* copy = Holding(engine_.get(), 5 * kCyl);
  ASSERT_NE(copy, nullptr);
  // The source's size from there, cut back to the cylinder below, as the
  // engine's copy does.
  EXPECT_EQ(copy->End(), (copy->Start() + src->Size()) / kCyl * kCyl);
  EXPECT_EQ(copy->fs->GetUsedSects(), src->fs->GetUsedSects());
  ASSERT_EQ(engine_->builder->opLast->GetOperationType(), KSB_COPY);
  auto* cp = static_cast<KSBatchCopy*>(engine_->builder->opLast);
  EXPECT_EQ(cp->ulDstStartSect, copy->Start());
  EXPECT_EQ(cp->ulDstEndSect, copy->End());
  EXPECT_EQ(cp->idBefore.ulStartSect, 63u);
  // A conversion to HPFS: the new file system planned, one CONVERT.
  VPartition* e2 = Holding(engine_.get(), 63);
  ASSERT_NE(e2, nullptr);
  const char letter = e2->fs->cLetter;
  ASSERT_EQ(e2->Convert(FS_HPFS), 0);
  EXPECT_EQ(e2->fs->GetFSType(), FS_HPFS);
  EXPECT_EQ(e2->entry->ucType, 0x07);
  EXPECT_EQ(e2->fs->cLetter, letter);
  EXPECT_EQ(e2->ulPlanned, 1u);
  ASSERT_EQ(engine_->builder->opLast->GetOperationType(), KSB_CONVERT);
  // Discard empties the queue; serial numbers keep growing over the reload.
  uint32_t highest = 0;
  for (VPartition* p = engine_->GetFirstPartition(); p; p = engine_->GetNextPartition(p))
    highest = std::max(highest, p->ulSerial);
  engine_->DiscardChanges();
  EXPECT_EQ(engine_->GetFirstPartition(), nullptr);
  EXPECT_FALSE(engine_->HasPendingChanges());
  ASSERT_EQ(engine_->LoadDrives(1), 0);
  for (VPartition* p = engine_->GetFirstPartition(); p; p = engine_->GetNextPartition(p)) EXPECT_GT(p->ulSerial, highest);
  EXPECT_EQ(ShownParts(engine_->GetDrive(1)), loaded);
}

// A plan the partition cannot take (a new FAT volume of 1000 sectors, too
// small for any cluster size) returns its error and queues nothing.
TEST_F(PlanSeqTest, FailedMoveResizeQueuesNothing) {
  MakeMachine("256M");
  vt::test::Sfdisk(M().Img(1), "start=" + std::to_string(16 * kCyl - 1000) + ", size=1000, type=83\n");
  ASSERT_EQ(StartModel(), 0) << M().Log();
  VPartition* p = Holding(engine_.get(), 16 * kCyl - 1);
  ASSERT_NE(p, nullptr);
  std::unique_ptr<VLimits> plan(p->NewLimits(0, 0));
  ASSERT_NE(plan, nullptr);
  plan->ucFsType = FS_FAT;
  EXPECT_EQ(p->MoveResize(plan.get(), 1), KSERR_FAT_NO_CLUST_SIZE);
  EXPECT_FALSE(engine_->HasPendingChanges());
}

// A logical partition planned in primary free space first plans the extended
// partition around it; when the logical one is then refused (here a plan
// edited to start on the cylinder boundary, where its table's track lies),
// the extended partition goes too: nothing queued, the slots as they were
// and still the same objects.
TEST_F(PlanSeqTest, RefusedLogicalCreateTakesItsExtendedPartitionBack) {
  MakeSeqMachine();
  ASSERT_EQ(StartModel(), 0) << M().Log();
  VDrive* d = engine_->GetDrive(1);
  auto state = [&] {
    std::ostringstream s;
    s << ::testing::PrintToString(ShownParts(d)) << " ops " << engine_->builder->GetOperationCount() << " free";
    for (VPartition* p = d->first; p; p = p->next)
      if (p->IsFree()) s << " " << p->Start() << "+" << p->Size() << "c" << p->ulClass;
    return s.str();
  };
  VPartition* kept = Holding(engine_.get(), 63);
  ASSERT_NE(kept, nullptr);
  ASSERT_EQ(kept->fs->SetVolumeLabel("FIRST", 5, 0), 0);
  const std::string before = state();
  VPartition* slot = FreeHolding(10 * kCyl);
  ASSERT_NE(slot, nullptr);
  std::unique_ptr<VLimits> plan(slot->NewLimits(0, 1));
  ASSERT_NE(plan, nullptr);
  ASSERT_TRUE(plan->CanBeLogical());
  plan->SetPartitionClass(VCLASS_LOGICAL);
  plan->SetFSType(FS_FAT, 0);
  plan->ulStart = 8 * kCyl;
  plan->ulSize = 4 * kCyl;
  EXPECT_NE(d->CreatePartition(slot, plan.get()), 0);
  EXPECT_EQ(state(), before);
  EXPECT_EQ(d->FindExtended(), nullptr);
  EXPECT_EQ(Holding(engine_.get(), 63), kept);
  ASSERT_EQ(engine_->CommitChanges(), 0) << M().Log();
  const vt::test::RunResult l =
      vt::test::Run({"env", "MTOOLSRC=/dev/null", "mlabel", "-s", "-i", M().Img(1) + "@@32256", "::"});
  EXPECT_NE(l.out.find("FIRST"), std::string::npos) << l.out << l.err;
  EXPECT_EQ(vt::test::SfdiskJson(M().Img(1)).size(), 2u) << Dump(M().Img(1));
}

// Activating a partition hides the others only as the engine does: when the
// new active one is a DOS, Windows or OS/2 type, and only types that hide.
TEST_F(PlanSeqTest, SetActiveHidesAsTheEngineDoes) {
  for (const bool linuxFirst : {true, false}) {
    SCOPED_TRACE(linuxFirst ? "Linux activated" : "FAT activated");
    MakeMachine("256M");
    vt::test::Sfdisk(M().Img(1), "start=63, size=" + std::to_string(5 * kCyl - 63) + ", type=6\nstart=" +
                                     std::to_string(5 * kCyl) + ", size=" + std::to_string(5 * kCyl) +
                                     ", type=83\nstart=" + std::to_string(10 * kCyl) + ", size=" +
                                     std::to_string(5 * kCyl) + ", type=6, bootable\n");
    MkfsFat(63, 5 * kCyl - 63);
    MkfsFat(10 * kCyl, 5 * kCyl, "16", "THIRD");
    Boot();
    ASSERT_EQ(StartModel(), 0) << M().Log();
    VPartition* target = Holding(engine_.get(), linuxFirst ? 5 * kCyl : 63);
    ASSERT_NE(target, nullptr);
    ASSERT_EQ(target->SetActive(1), 0);
    EXPECT_EQ(engine_->builder->GetOperationCount(), 1u);
    const std::vector<Shown> planned = ShownParts(engine_->GetDrive(1));
    std::vector<SfdiskPart> want;
    for (const Shown& s : planned) want.push_back({s.start, s.size, s.type, s.active});
    if (linuxFirst) {
      EXPECT_EQ(planned[0].type, 0x06);
      EXPECT_EQ(planned[2].type, 0x06);
    } else {
      EXPECT_EQ(planned[1].type, 0x83);
      EXPECT_EQ(planned[2].type, 0x16);
    }
    ASSERT_EQ(engine_->CommitChanges(), 0) << M().Log();
    EXPECT_EQ(vt::test::SfdiskJson(M().Img(1)), want) << Dump(M().Img(1));
  }
}

// The capability lock test writes nothing, on a disk the preferences mark
// read-only and on a writable one.
TEST_F(PlanSeqTest, LockTestOnAReadOnlyDiskWritesNothing) {
  MakeSeqMachine();
  ASSERT_EQ(StartModel(), 0) << M().Log();
  ASSERT_NE(gPrefs, nullptr);
  gPrefs->badSectMask2 |= 1u << 1;
  uint64_t writes = vtm::SectorWritesThisProcess();
  engine_->GetDrive(1)->UpdateLegalOps();
  EXPECT_EQ(vtm::SectorWritesThisProcess(), writes);
  VPartition* d = Holding(engine_.get(), 63);
  ASSERT_NE(d, nullptr);
  // Only info and check remain; check passed the system's lock test.
  EXPECT_EQ(d->fs->ulCaps, VCAP_CHECK | VCAP_CHECK_INFO);
  EXPECT_EQ(d->ulLegalOps, 0u);
  // A writable disk 1: the lock test writes nothing there either.
  gPrefs->badSectMask2 = 0;
  writes = vtm::SectorWritesThisProcess();
  engine_->GetDrive(1)->UpdateLegalOps();
  EXPECT_EQ(vtm::SectorWritesThisProcess(), writes);
  EXPECT_NE(d->fs->ulCaps & VCAP_MOVE, 0u);
  EXPECT_NE(d->fs->ulCaps & VCAP_FORMAT, 0u);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// The restart path.

// A queue that touches a volume Windows holds (D: busy) asks 828: Cancel
// keeps the queue; OK writes the batch, BootExecute and VirtualInfo, and the
// boot-time program's run leaves the disks, files and letters as planned.
// The Windows partition itself shrinks, so the batch names where it will lie.
TEST_F(PlanSeqTest, RestartPathRunsThePlanAtBoot) {
  MakeSeqMachine();
  vt::test::CTools c(M().Img(0));
  c.SetBootExecute({"autocheck autochk *"});
  std::string ini = vt::test::ReadFile(M().Path("machine.ini"));
  ini.replace(ini.find("BusyDrives=C"), 12, "BusyDrives=C,D");
  vt::test::WriteFile(M().Path("machine.ini"), ini);
  ASSERT_EQ(StartModel(), 0) << M().Log();
  ASSERT_EQ(MovePartition(engine_.get(), 63, 10 * kCyl), 0);
  EXPECT_EQ(engine_->CanCommitLive(), 0);
  ASSERT_EQ(ResizePartition(engine_.get(), 20 * kCyl, 6 * kCyl), 0);
  VDrive* d0 = engine_->GetDrive(0);
  VPartition* win = d0->first;
  ASSERT_EQ(win->fs->cLetter, 'C');
  {
    std::unique_ptr<VLimits> plan(win->NewLimits(0, 0));
    ASSERT_NE(plan, nullptr);
    plan->SetSize(60 * kCyl - 63, 1);
    ASSERT_EQ(win->MoveResize(plan.get(), 1), 0);
  }
  const uint32_t winSize = win->Size();
  ASSERT_LT(winSize, 65 * kCyl - 63);
  const std::vector<Shown> planned0 = ShownParts(d0);
  const std::vector<Shown> planned1 = ShownParts(engine_->GetDrive(1));

  bridge_->Answer("OKCancel", 7);
  EXPECT_EQ(engine_->CommitChanges(), KSERR_CANCELLED);
  EXPECT_EQ(bridge_->Texts("OKCancel"), (std::vector<std::string>{"OKCancel(901,828,2)"}));
  EXPECT_TRUE(engine_->HasPendingChanges());
  EXPECT_EQ(c.Get("::/WINNT/system32/KS_VT40.KSB"), "<missing>");

  bridge_->Answer("OKCancel", 0);
  ASSERT_EQ(engine_->CommitChanges(), 0) << M().Log();
  engine_.reset();
  M().Close();
  const std::string batch = c.Get("::/WINNT/system32/KS_VT40.KSB");
  EXPECT_NE(batch.find("NEW_WINDOWS_PARTITION WinDrv:0 WinStartSect:63 WinNumSects:" + std::to_string(winSize) + "\r\n"),
            std::string::npos)
      << batch;
  EXPECT_EQ(c.BootExecute(), "autocheck autovtnt /bat=C:\\WINNT\\system32\\KS_VT40.KSB\nautocheck autochk *\n\n");
  EXPECT_FALSE(c.DiskValue("VirtualInfo").empty());
  EXPECT_NE(c.Get("::/WINNT/system32/KS_NTBT.KSB"), "<missing>");

  const vt::test::RunResult r = vt::test::Run({vt::test::BinDir() + "/ntmachine", "boot", M().Root()}, "\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(c.Get("::/WINNT/system32/KS_VT40.KSB").rfind("BATCH_FILE_PROCESSED \r\n", 0), 0u) << r.out;
  for (int n = 0; n < 2; ++n) {
    std::vector<SfdiskPart> want;
    for (const Shown& s : n == 0 ? planned0 : planned1) want.push_back({s.start, s.size, s.type, s.active});
    EXPECT_EQ(vt::test::SfdiskJson(M().Img(n)), want) << Dump(M().Img(n));
    for (const Shown& s : n == 0 ? planned0 : planned1) {
      const vt::test::RunResult f = Fsck(n, s.start, s.size);
      EXPECT_EQ(f.status, 0) << s << f.out << f.err;
    }
  }
  for (const Shown& s : planned1)
    if (s.letter == 'D') ExpectFilesAt(s.start);
  // The letters NT gave are the planned ones.
  std::string err;
  std::unique_ptr<vtm::Machine> mach = vtm::Machine::Open(M().Root(), &err);
  ASSERT_TRUE(mach) << err;
  for (const auto& [n, shown] : {std::pair{0, planned0}, std::pair{1, planned1}})
    for (const Shown& s : shown) {
      if (s.letter == '*') continue;
      ASSERT_TRUE(mach->Letter(s.letter)) << s;
      EXPECT_EQ(mach->Letter(s.letter)->disk, n) << s;
      EXPECT_EQ(mach->Letter(s.letter)->startSector, s.start) << s;
    }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// FAT geometry of a plan.

// What fsck.fat -v says of a volume: sectors per FAT, first data sector, entry width.
struct FsckGeometry {
  uint32_t spf = 0, dataStart = 0, bits = 0, clusterBytes = 0;
};
FsckGeometry FsckV(const std::string& img) {
  FsckGeometry g;
  const std::string out = vt::test::Run({"fsck.fat", "-n", "-v", img}).out;
  vt::test::ReGroups m;
  if ((m = vt::test::ReSearch(out, R"(\(= (\d+) sectors\))"))) g.spf = std::stoul(m[1]);
  if ((m = vt::test::ReSearch(out, R"(Data area starts at byte \d+ \(sector (\d+)\))"))) g.dataStart = std::stoul(m[1]);
  if ((m = vt::test::ReSearch(out, R"(FATs, (\d+) bit entries)"))) g.bits = std::stoul(m[1]);
  if ((m = vt::test::ReSearch(out, R"((\d+) bytes per cluster)"))) g.clusterBytes = std::stoul(m[1]);
  return g;
}

// A new FAT or FAT32 volume of the planned size, laid out by the model, made
// by mkfs.fat with the model's kind, cluster, root and reserved sectors:
// fsck.fat finds the model's sectors per FAT and data start, and the kind
// follows the cluster count (FAT12 below 4085 clusters).
TEST_F(PlanTest, PlannedFatLayoutIsWhatMkfsMakes) {
  MakeMachine("256M");
  ASSERT_EQ(StartModel(), 0) << M().Log();
  VDrive* d = engine_->GetDrive(1);
  struct Case {
    uint32_t size;
    uint8_t fs;
  };
  for (const Case tc : {Case{20000, FS_FAT}, Case{32769, FS_FAT}, Case{32770, FS_FAT}, Case{65000, FS_FAT},
                        Case{400000, FS_FAT}, Case{600000, FS_FAT32}}) {
    SCOPED_TRACE(tc.size);
    VPartition part(d, 0, new VMbrEntry(0, 0, 16065, tc.size, &d->geometry), VCLASS_PRIMARY, 1);
    auto* fat = new VFatFileSystem(&part, '*', tc.fs);
    part.fs = fat;
    ASSERT_EQ(fat->Init(nullptr), 0);
    const uint32_t clusters = (tc.size - fat->ulDataStart) / fat->ulSectsPerCluster;
    EXPECT_EQ(fat->ucFatKind == 1, tc.fs == FS_FAT && clusters < 4085) << clusters;
    const std::string img = M().Path("fat.img");
    std::remove(img.c_str());
    vt::test::MakeSparseImage(img, uint64_t{tc.size} * 512);
    const std::string bits = fat->ucFatKind == 3 ? "32" : fat->ucFatKind == 2 ? "16" : "12";
    const vt::test::RunResult r = vt::test::Run(
        {"mkfs.fat", "-a", "-F", bits, "-s", std::to_string(fat->ulSectsPerCluster), "-R", std::to_string(fat->ulReserved),
         "-f", "2", "-r", std::to_string(fat->ulRootEntries ? fat->ulRootEntries : 512), img});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const FsckGeometry g = FsckV(img);
    EXPECT_EQ(g.bits, fat->ucFatKind == 3 ? 32u : fat->ucFatKind == 2 ? 16u : 12u);
    if (fat->ucFatKind == 3) {
      // The engine's FAT32 layout rounds the FAT up where mkfs.fat does not:
      // at most one sector more per FAT, the data that much later.
      EXPECT_GE(fat->ulSectsPerFat, g.spf);
      EXPECT_LE(fat->ulSectsPerFat, g.spf + 1);
      EXPECT_EQ(fat->ulDataStart - g.dataStart, 2 * (fat->ulSectsPerFat - g.spf));
    } else {
      EXPECT_EQ(g.spf, fat->ulSectsPerFat);
      EXPECT_EQ(g.dataStart, fat->ulDataStart);
    }
    EXPECT_EQ(g.clusterBytes, fat->ulBytesPerCluster);
  }
}

// A FAT plan shrunk toward 32769 sectors changes kind by the cluster count
// the layout would get: 32769 sectors in 4 KB clusters are 4089 clusters, too
// many for FAT12, so the plan stays FAT16 (2 KB clusters); below 4085
// clusters it becomes FAT12 with 4 KB clusters.
TEST_F(PlanTest, FatPlanKindFollowsTheClusterCount) {
  MakeMachine("256M");
  ASSERT_EQ(StartModel(), 0) << M().Log();
  VDrive* d = engine_->GetDrive(1);
  VPartition part(d, 0, new VMbrEntry(0, 0, 16065, 100000, &d->geometry), VCLASS_PRIMARY, 1);
  part.fs = new VFatFileSystem(&part, '*', FS_FAT);
  ASSERT_EQ(part.fs->Init(nullptr), 0);
  std::unique_ptr<VLimits> base(part.NewLimits(0, 2));
  auto* plan = dynamic_cast<VFatLimits*>(base.get());
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(plan->ucPlannedKind, 2);
  struct Step {
    uint32_t size;
    uint8_t kind;
    uint32_t cluster;
  };
  for (const Step s : {Step{32769, 2, 2048}, Step{32000, 1, 4096}, Step{32769, 2, 2048}}) {
    plan->ulSize = s.size;
    plan->UpdateClusterSize();
    EXPECT_EQ(plan->ucPlannedKind, s.kind) << s.size;
    EXPECT_EQ(plan->ulPlannedCluster, s.cluster) << s.size;
    // mkfs.fat takes the planned kind and cluster for that size.
    const std::string img = M().Path("k.img");
    std::remove(img.c_str());
    vt::test::MakeSparseImage(img, uint64_t{s.size} * 512);
    const vt::test::RunResult r = vt::test::Run({"mkfs.fat", "-a", "-F", s.kind == 1 ? "12" : "16", "-s",
                                                 std::to_string(s.cluster / 512), "-r", "512", img});
    EXPECT_EQ(r.status, 0) << s.size << r.out << r.err;
    EXPECT_EQ(FsckV(img).bits, s.kind == 1 ? 12u : 16u);
  }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Legal operations, names and the limits of a plan.

class PlanOpsTest : public PlanTest {
 protected:
  void SetUp() override {
    PlanTest::SetUp();
    if (IsSkipped()) return;
    MakeMachine("256M");
    vt::test::Sfdisk(M().Img(1), "start=63, size=" + std::to_string(5 * kCyl - 63) + ", type=6\nstart=" +
                                     std::to_string(10 * kCyl) + ", size=" + std::to_string(20 * kCyl) +
                                     ", type=5\nstart=" + std::to_string(10 * kCyl + 63) + ", size=" +
                                     std::to_string(4 * kCyl - 63) + ", type=6\n");
    MkfsFat(63, 5 * kCyl - 63);
    MkfsFat(10 * kCyl + 63, 4 * kCyl - 63, "16", "LOGICAL");
    Boot();
    ASSERT_EQ(StartModel(), 0) << M().Log();
  }
  VPartition* Ext() { return engine_->GetDrive(1)->FindExtended(); }
  VPartition* FreeHolding(uint32_t sector) {
    for (VPartition* p = engine_->GetDrive(1)->first; p; p = p->next)
      if (p->IsFree() && p->Start() <= sector && sector < p->End()) return p;
    return nullptr;
  }
};

TEST_F(PlanOpsTest, LegalOperations) {
  VPartition* c = engine_->GetDrive(0)->first;
  ASSERT_TRUE(c->IsActive());
  // Disk 0's active partition hides not; the Windows partition is neither
  // deleted nor formatted.
  EXPECT_EQ(c->ulLegalOps & (VOP_HIDE | VOP_DELETE), 0u);
  EXPECT_EQ(c->fs->CanFormat(), 0);
  // An extended partition with a logical one is not deleted; empty, it is.
  EXPECT_EQ(Ext()->ulLegalOps & VOP_DELETE, 0u);
  VPartition* logical = Holding(engine_.get(), 10 * kCyl + 63);
  ASSERT_NE(logical, nullptr);
  EXPECT_EQ(logical->ulClass, VCLASS_LOGICAL);
  EXPECT_NE(logical->ulLegalOps & VOP_DELETE, 0u);
  ASSERT_EQ(engine_->GetDrive(1)->DeletePartition(logical, 1), 0);
  EXPECT_NE(Ext()->ulLegalOps & VOP_DELETE, 0u);
  // The active FAT partition of disk 1 may be hidden.
  VPartition* d = Holding(engine_.get(), 63);
  ASSERT_EQ(d->SetActive(0), 0);
  EXPECT_NE(d->ulLegalOps & VOP_HIDE, 0u);
  EXPECT_EQ(d->ulLegalOps & VOP_SET_ACTIVE, 0u);
  // Free space: create only, and information.
  VPartition* gap = FreeHolding(6 * kCyl);
  ASSERT_NE(gap, nullptr);
  EXPECT_EQ(gap->ulLegalOps, VOP_CREATE);
  EXPECT_EQ(gap->fs->ulCaps, VCAP_CHECK_INFO);
  // Names.
  EXPECT_STREQ(gap->GetTypeName(), "Free Space");
  EXPECT_STREQ(d->GetTypeName(), "FAT16B");
  d->entry->ucType = 0x42;
  EXPECT_STREQ(d->GetTypeName(), "Type 42");
}

TEST_F(PlanOpsTest, LimitsSettersAndMessages) {
  // A logical plan in the extended partition's free space starts one track
  // after a cylinder boundary.
  VPartition* inExt = FreeHolding(20 * kCyl);
  ASSERT_NE(inExt, nullptr);
  ASSERT_EQ(inExt->ulClass, VCLASS_LOGICAL);
  std::unique_ptr<VLimits> plan(inExt->NewLimits(0, 1));
  ASSERT_NE(plan, nullptr);
  plan->SetFSType(FS_FAT, 0);
  plan->SetStart(20 * kCyl + 1000, 0);
  EXPECT_EQ(plan->ulStart, 20 * kCyl + kTrack);
  EXPECT_EQ(plan->End() % kCyl, 0u);
  EXPECT_EQ(plan->ulMessage, 0u);
  // A primary plan there would resize the extended partition (886).
  plan->SetPartitionClass(VCLASS_PRIMARY);
  EXPECT_EQ(plan->ulMessage, 886u);
  // A logical plan in primary free space outside it: 875.
  VPartition* gap = FreeHolding(6 * kCyl);
  std::unique_ptr<VLimits> outside(gap->NewLimits(0, 1));
  outside->SetFSType(FS_FAT, 0);
  outside->SetPartitionClass(VCLASS_LOGICAL);
  EXPECT_EQ(outside->ulMessage, 875u);
  // Sizes stay inside the range and on cylinder ends.
  outside->SetSize(100 * kCyl, 0);
  EXPECT_LE(outside->End(), gap->End());
  EXPECT_EQ(outside->End() % kCyl, 0u);
  outside->SetSize(1, 0);
  EXPECT_GE(outside->ulSize, outside->ulMinSize);
  // A FAT plan: the root steps, and no 64 KB row without the preference.
  VPartition* d = Holding(engine_.get(), 63);
  std::unique_ptr<VLimits> base(d->NewLimits(0, 0));
  auto* fat = dynamic_cast<VFatLimits*>(base.get());
  ASSERT_NE(fat, nullptr);
  EXPECT_EQ(fat->GetValidClusterSizes() & 0x80, 0u);
  EXPECT_EQ(fat->ulPlannedRoot, 512u);
  fat->ulPlannedRoot = 544;
  fat->ulPlannedCluster = fat->ulLoadedCluster * 2;  // a changed cluster: steps of 16
  ASSERT_EQ(fat->GetRootEntryStep(), 16u);
  for (const auto& [ask, got] : {std::pair{530u, 528u}, std::pair{538u, 544u}, std::pair{552u, 560u}}) {
    fat->ulPlannedRoot = 544;
    fat->SetRootEntries(ask);
    EXPECT_EQ(fat->ulPlannedRoot, got) << ask;
  }
}

// Past cylinder 1024: a primary FAT plan starting there cannot boot (1155);
// an ext2 plan that ends there may not (1153).
TEST_F(PlanTest, LimitsMessagesPastCylinder1024) {
  MakeMachine("9G");
  vt::test::Sfdisk(M().Img(1), "start=63, size=" + std::to_string(1020 * kCyl - 63) + ", type=83\n");
  ASSERT_EQ(StartModel(), 0) << M().Log();
  VPartition* gap = nullptr;
  for (VPartition* p = engine_->GetDrive(1)->first; p; p = p->next)
    if (p->IsFree()) gap = p;
  ASSERT_NE(gap, nullptr);
  std::unique_ptr<VLimits> plan(gap->NewLimits(0, 1));
  plan->SetFSType(FS_FAT, 0);
  plan->SetStart(1030 * kCyl, 0);
  plan->SetSize(10 * kCyl, 0);
  EXPECT_EQ(plan->ulMessage, 1155u);
  plan->SetFSType(FS_EXT2, 0);
  plan->SetStart(1020 * kCyl, 0);
  plan->SetSize(10 * kCyl, 0);
  EXPECT_EQ(plan->ulMessage, 1153u);
  // Such a FAT16 partition gets the large-disk type.
  EXPECT_EQ(VFileSystem::PartitionTypeFor(FS_FAT, VCLASS_PRIMARY, 10 * kCyl, 1030 * kCyl, 1024 * kCyl, false, false), 0x0E);
  EXPECT_EQ(VFileSystem::PartitionTypeFor(FS_FAT, VCLASS_PRIMARY, 10 * kCyl, 20 * kCyl, 1024 * kCyl, false, false), 0x06);
  EXPECT_EQ(VFileSystem::PartitionTypeFor(FS_FAT, VCLASS_PRIMARY, 0x7FFF, 20 * kCyl, 1024 * kCyl, false, false), 0x01);
  EXPECT_EQ(VFileSystem::PartitionTypeFor(FS_FAT, VCLASS_PRIMARY, 0x8000, 20 * kCyl, 1024 * kCyl, false, false), 0x04);
  EXPECT_EQ(VFileSystem::PartitionTypeFor(FS_UNFORMATTED, VCLASS_PRIMARY, VFAT_MAX_SECTS, 20 * kCyl, 1024 * kCyl, false, false), 0x0B);
  EXPECT_EQ(VFileSystem::PartitionTypeFor(FS_UNFORMATTED, VCLASS_PRIMARY, VFAT_MAX_SECTS - 1, 20 * kCyl, 1024 * kCyl, false, false), 0x06);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Drive letters.

// Under NT a create without a letter changes no letter; a letter a delete
// frees is offered to the next create; a Linux partition is offered none; a
// partition on a network drive's letter fails the load (127).
TEST_F(PlanOpsTest, LettersUnderNt) {
  const uint32_t mask = engine_->ulUsedLetters;
  VPartition* gap = FreeHolding(6 * kCyl);
  ASSERT_EQ(CreateIn(engine_.get(), 5 * kCyl, 2 * kCyl, FS_FAT, VCLASS_PRIMARY), 0);
  EXPECT_EQ(engine_->ulUsedLetters, mask);
  EXPECT_EQ(Holding(engine_.get(), 5 * kCyl)->fs->cLetter, '*');
  VPartition* d = Holding(engine_.get(), 63);
  ASSERT_EQ(d->fs->cLetter, 'D');
  ASSERT_EQ(engine_->GetDrive(1)->DeletePartition(d, 1), 0);
  gap = FreeHolding(100);
  ASSERT_NE(gap, nullptr);
  std::unique_ptr<VLimits> plan(gap->NewLimits(0, 1));
  plan->SetFSType(FS_FAT, 0);
  plan->SelectFirstDriveLetter();
  EXPECT_EQ(plan->GetDriveLetterChoice(), 'D');
  plan->SetFSType(FS_EXT2, 0);  // type 0x83
  uint8_t table[26];
  plan->GetAvailableDriveLetters(table);
  EXPECT_EQ(std::count(table, table + 26, 1), 0);
  EXPECT_EQ(plan->GetDriveLetterChoice(), '*');
  // A partition's letter that the system reports as a network drive.
  engine_->DiscardChanges();
  engine_->letterTable['D' - 'A'] = 4;
  EXPECT_EQ(engine_->LoadDrives(1), VMODEL_NETWORK_LETTER_CONFLICT);
}

// Outside the NT family (an injected system code) the model gives letters in
// that system's order: a new first primary on disk 1 takes D: and moves the
// logical partition's letter one up.
TEST_F(PlanOpsTest, LettersOutsideNtFollowTheSystemsOrder) {
  engine_->ulOSCodeOverride = 256;
  engine_->ComputeDriveLetters();
  VPartition* d = Holding(engine_.get(), 63);
  VPartition* logical = Holding(engine_.get(), 10 * kCyl + 63);
  EXPECT_EQ(engine_->GetDrive(0)->first->fs->cLetter, 'C');
  EXPECT_EQ(d->fs->cLetter, 'D');
  EXPECT_EQ(logical->fs->cLetter, 'E');
  // Hidden, D: gives its letter up and the logical one takes D:.
  ASSERT_EQ(d->Hide(0), 0);
  EXPECT_EQ(d->fs->cLetter, '*');
  EXPECT_EQ(logical->fs->cLetter, 'D');
  // A new primary there takes the letter of the disk's first primary and the
  // logical partition moves up to E:.
  VPartition* gap = FreeHolding(6 * kCyl);
  std::unique_ptr<VLimits> plan(gap->NewLimits(0, 1));
  plan->SetFSType(FS_FAT, 0);
  plan->SetStart(5 * kCyl, 0);
  plan->SetSize(2 * kCyl, 0);
  plan->SelectFirstDriveLetter();
  EXPECT_EQ(plan->GetDriveLetterChoice(), 'D');
  ASSERT_EQ(engine_->GetDrive(1)->CreatePartition(gap, plan.get()), 0);
  EXPECT_EQ(Holding(engine_.get(), 5 * kCyl)->fs->cLetter, 'D');
  EXPECT_EQ(logical->fs->cLetter, 'E');
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Redistribution verdicts and cluster classes.

// A drive of hand-made slots on disk 1's geometry: FAT partitions of (size,
// used) and free space, in that order.
struct SlotSpec {
  uint8_t fs;  // FS_FREE for free space
  uint32_t size, used;
  uint32_t wizardOptions = 0;
};

uint32_t Verdict(VEngine* e, const std::vector<SlotSpec>& slots, int* judged = nullptr) {
  VDrive d(e, e->GetDrive(1)->disk);
  uint32_t at = 63;
  for (const SlotSpec& s : slots) {
    auto* p = new VPartition(&d, -1, new VMbrEntry(0, s.fs == FS_FREE ? 0 : 6, at, s.size, &d.geometry),
                             VCLASS_PRIMARY, 1);
    if (s.fs == FS_FREE) {
      p->MakeFreeSpace();
    } else {
      p->fs = s.fs == FS_FAT ? new VFatFileSystem(p, '*', FS_FAT) : new VFileSystem(p, '*', s.fs);
      p->fs->lUsed = static_cast<int32_t>(s.used);
      p->fs->ulWizardOptions = s.wizardOptions;
    }
    d.AppendPartition(p);
    at += s.size;
  }
  uint32_t verdict = 99;
  const int rc = d.AnalyzeRebalance(&verdict);
  if (judged) *judged = rc;
  return verdict;
}

TEST_F(PlanTest, RebalanceVerdicts) {
  MakeMachine("256M");
  ASSERT_EQ(StartModel(), 0) << M().Log();
  VEngine* e = engine_.get();
  // One FAT partition and free space: the gain is the free space.
  EXPECT_EQ(Verdict(e, {{FS_FAT, 1000000, 100000}, {FS_FREE, 50000, 0}}), 0u);
  EXPECT_EQ(Verdict(e, {{FS_FAT, 1000000, 100000}, {FS_FREE, 100000, 0}}), 2u);
  EXPECT_EQ(Verdict(e, {{FS_FAT, 1000000, 100000}, {FS_FREE, 200000, 0}}), 3u);
  // Two partitions, one with much more room to spare than the other.
  EXPECT_EQ(Verdict(e, {{FS_NTFS, 1000000, 900000}, {FS_FAT, 1000000, 10000}}), 3u);
  // A FAT partition near the FAT maximum cannot grow.
  EXPECT_EQ(Verdict(e, {{FS_FAT, VFAT_MAX_SECTS - 100, 1000}, {FS_FREE, 2000000, 0}}), 0u);
  // Nothing resizable: a partition the wizard options keep at its size.
  EXPECT_EQ(Verdict(e, {{FS_FAT, 1000000, 100000, 0x2}, {FS_FREE, 500000, 0}}), 0u);
  // A slot of an unknown kind after the first cannot be judged.
  int judged = 1;
  Verdict(e, {{FS_FAT, 1000000, 100000}, {FS_UNKNOWN, 1000, 0}}, &judged);
  EXPECT_EQ(judged, 0);
}

TEST(PlanClusterClass, BySize) {
  uint32_t index = 0, below = 0;
  EXPECT_EQ(VDrive::ClusterSizeForSize(0, &index, &below), 0u);
  for (const auto& [size, sects, idx] : {std::tuple{1u, 2u, 1u}, std::tuple{0x8000u, 2u, 1u}, std::tuple{0x8001u, 4u, 2u},
                                          std::tuple{0x40000u, 8u, 3u}, std::tuple{0x400000u, 128u, 7u}}) {
    EXPECT_EQ(VDrive::ClusterSizeForSize(size, &index, &below), sects) << size;
    EXPECT_EQ(index, idx) << size;
  }
  VDrive::ClusterSizeForSize(0x80000, &index, &below);
  EXPECT_EQ(below, 0x80000u - 2048);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// The layout planner.

// What the planner offers and shows on the sequence machine's disk 1 (D: at
// the start with files, E: at cylinder 20, free space between and behind).
TEST_F(PlanSeqTest, LayoutPlannerSizesAndPreviews) {
  MakeSeqMachine();
  ASSERT_EQ(StartModel(), 0) << M().Log();
  VDrive* d = engine_->GetDrive(1);
  const auto loaded = DriveParts(d);
  uint32_t mn = 0, mx = 0, sg = 0;
  ASSERT_EQ(d->GetCreateSizeRange(0, 0, FS_FAT, 3, &mn, &mx, &sg), 1);
  EXPECT_EQ(mn, kCyl);  // 8192 sectors rounded up to a cylinder
  EXPECT_EQ(mx % kCyl, 0u);
  EXPECT_GE(mx, 15 * kCyl);
  EXPECT_LE(mx, 32 * kCyl);
  // The largest free block, which is more than eight cylinders.
  EXPECT_EQ(sg, 15 * kCyl);
  // With a free block large enough nothing moves: the new partition lies in it.
  VLayoutEntry* list = nullptr;
  ASSERT_EQ(d->PreviewLayout(0, 0, FS_FAT, 3, 6 * kCyl, "NEW", &list), 1);
  std::vector<std::pair<uint32_t, uint32_t>> want = loaded;
  want.insert(want.begin() + 1, {5 * kCyl + kTrack, 6 * kCyl - kTrack});
  EXPECT_EQ(ListParts(list), want);
  // The new entry is logical, inside a planned extended entry, with its label.
  for (const VLayoutEntry* e = list; e; e = e->next) {
    if (!e->IsUsed() || e->start != 5 * kCyl + kTrack) continue;
    EXPECT_EQ(e->logical, 1);
    EXPECT_EQ(e->kind, 12u);
    ASSERT_NE(e->prev, nullptr);
    EXPECT_TRUE(e->prev->IsExtended());
    EXPECT_LE(e->prev->start, e->start);
    EXPECT_GE(e->prev->End(), e->End());
    char label[16];
    e->fs->GetVolumeLabel(label, sizeof label, nullptr, nullptr);
    EXPECT_STREQ(label, "NEW");
  }
  VDrive::FreeLayoutList(list);
  // More than the disk holds: none, and the model and queue stay as they were.
  EXPECT_EQ(d->PreviewLayout(0, 0, FS_FAT, 3, 40 * kCyl, "NEW", &list), 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(d->ApplyLayout(nullptr, 0, FS_FAT, 3, 40 * kCyl, "NEW"), 0);
  EXPECT_FALSE(engine_->HasPendingChanges());
  EXPECT_EQ(DriveParts(d), loaded);
  // A bootable request on a disk that takes one.
  ASSERT_EQ(d->PreviewLayout(1, 0, FS_FAT, 3, 6 * kCyl, "BOOT", &list), 1);
  for (const VLayoutEntry* e = list; e; e = e->next)
    if (e->IsUsed() && e->start == 5 * kCyl) {
      EXPECT_EQ(e->logical, 0);
    }
  VDrive::FreeLayoutList(list);
  // A FAT request is never offered more than the FAT maximum.
  MakeMachine("9G");
  ASSERT_EQ(StartModel(), 0) << M().Log();
  ASSERT_EQ(engine_->GetDrive(1)->GetCreateSizeRange(0, 0, FS_FAT, 3, &mn, &mx, &sg), 1);
  EXPECT_EQ(mx, VFAT_MAX_SECTS / kCyl * kCyl);
  ASSERT_EQ(engine_->GetDrive(1)->GetCreateSizeRange(0, 0, FS_NTFS, 3, &mn, &mx, &sg), 1);
  EXPECT_GT(mx, VFAT_MAX_SECTS);
}

// A table with four partitions offers no new partition; one with three and
// an extended partition no bootable one, but a logical one.
TEST_F(PlanTest, LayoutPlannerNeedsARoomInTheTable) {
  const uint32_t c = kCyl;
  MakeMachine("256M");
  vt::test::Sfdisk(M().Img(1), "start=63, size=" + std::to_string(4 * c - 63) + ", type=6\nstart=" +
                                   std::to_string(4 * c) + ", size=" + std::to_string(4 * c) + ", type=83\nstart=" +
                                   std::to_string(8 * c) + ", size=" + std::to_string(4 * c) + ", type=83\nstart=" +
                                   std::to_string(12 * c) + ", size=" + std::to_string(4 * c) + ", type=83\n");
  ASSERT_EQ(StartModel(), 0) << M().Log();
  uint32_t mn = 0, mx = 0, sg = 0;
  EXPECT_EQ(engine_->GetDrive(1)->GetCreateSizeRange(0, 0, FS_FAT, 3, &mn, &mx, &sg), 0);
  VLayoutEntry* list = nullptr;
  EXPECT_EQ(engine_->GetDrive(1)->PreviewLayout(0, 0, FS_FAT, 3, 4 * c, "", &list), 0);
  MakeMachine("256M");
  vt::test::Sfdisk(M().Img(1), "start=63, size=" + std::to_string(4 * c - 63) + ", type=6\nstart=" +
                                   std::to_string(4 * c) + ", size=" + std::to_string(4 * c) + ", type=83\nstart=" +
                                   std::to_string(8 * c) + ", size=" + std::to_string(4 * c) + ", type=83\nstart=" +
                                   std::to_string(12 * c) + ", size=" + std::to_string(8 * c) + ", type=5\n");
  ASSERT_EQ(StartModel(), 0) << M().Log();
  EXPECT_EQ(engine_->GetDrive(1)->PreviewLayout(1, 0, FS_FAT, 3, 4 * c, "", &list), 0);
  ASSERT_EQ(engine_->GetDrive(1)->PreviewLayout(0, 0, FS_FAT, 3, 4 * c, "", &list), 1);
  VDrive::FreeLayoutList(list);
}

// A request whose shrinking succeeds but which then finds no block (the
// space freed lies behind a partition the planner may not move) answers none
// in apply mode too, and nothing is queued: the disk after a commit is the
// disk before, byte for byte.
TEST_F(PlanSeqTest, LayoutPlannerApplyQueuesNothingWhenThePreviewFails) {
  const uint32_t c = kCyl;
  MakeMachine("256M");
  vt::test::Sfdisk(M().Img(1), "start=63, size=" + std::to_string(8 * c - 63) + ", type=6\nstart=" +
                                   std::to_string(14 * c) + ", size=" + std::to_string(2 * c) + ", type=42\nstart=" +
                                   std::to_string(16 * c) + ", size=" + std::to_string(14 * c) + ", type=6\n");
  MkfsFat(63, 8 * c - 63, "16", "FIRST");
  MkfsFat(16 * c, 14 * c, "16", "BEHIND");
  Boot();
  ASSERT_EQ(StartModel(), 0) << M().Log();
  VDrive* d = engine_->GetDrive(1);
  // The first partition keeps its size (wizard option: do not resize).
  VPartition* first = Holding(engine_.get(), 63);
  ASSERT_NE(first, nullptr);
  first->fs->SetWizardOptions(0x2, 0);
  VPartition* other = Holding(engine_.get(), 14 * c);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(other->fs->GetFSType(), FS_UNKNOWN);
  const std::string before = vt::test::Sha256(M().Img(1));
  const auto loaded = DriveParts(d);
  VLayoutEntry* list = nullptr;
  EXPECT_EQ(d->PreviewLayout(0, 0, FS_FAT, 3, 10 * c, "", &list), 0);
  // The request fails after its shrinking step: the partition behind the
  // unknown one gives space there, but the block found lies before it.
  VLayoutEntry* work = d->CreateLayoutList();
  EXPECT_EQ(d->MakeRoom(work, 0, 0, 0, 10 * c, 0), nullptr);
  bool shrunk = false;
  for (const VLayoutEntry* e = work; e; e = e->next) shrunk = shrunk || (e->partition && e->size < e->partition->Size());
  EXPECT_TRUE(shrunk);
  VDrive::FreeLayoutList(work);
  d->FreeDropped();
  EXPECT_EQ(d->ApplyLayout(nullptr, 0, FS_FAT, 3, 10 * c, ""), 0);
  EXPECT_FALSE(engine_->HasPendingChanges());
  EXPECT_EQ(DriveParts(d), loaded);
  EXPECT_EQ(engine_->CommitChanges(), 0);
  EXPECT_EQ(vt::test::Sha256(M().Img(1)), before);
  // A request that fits is planned as the preview shows.
  EXPECT_EQ(PlanNew(engine_.get(), 5 * c), 0);
}

}  // namespace

namespace {

// Cluster reclaim: a FAT16 volume with 4 KB clusters and many small files
// gets 2 KB clusters (fsck.fat -v shows them, every file is unchanged) and
// the space won becomes a new FAT partition; the disk is what the model
// planned.  A volume small enough to be a FAT12 with 4 KB clusters stays a
// FAT16 and gets its clusters halved too.
TEST_F(PlanSeqTest, ReclaimHalvesTheClusterAndKeepsEveryFile) {
  struct Case {
    uint32_t cyls, sectsPerCluster, bytesAfter;
  };
  for (const Case& k : {Case{14, 8, 2048}, Case{2, 4, 1024}}) {
    SCOPED_TRACE(std::to_string(k.cyls) + " cylinders");
    const uint32_t c = kCyl;
    MakeMachine("256M");
    vt::test::Sfdisk(M().Img(1), "start=63, size=" + std::to_string(k.cyls * c - 63) + ", type=6\n");
    ASSERT_EQ(vt::test::Run({"mkfs.fat", "-F", "16", "-s", std::to_string(k.sectsPerCluster), "--offset", "63", "-n",
                             "SLACK", M().Img(1), std::to_string((k.cyls * c - 63) / 2)})
                  .status,
              0);
    std::vector<std::string> names, sums;
    std::vector<std::string> cmd = {"env", "MTOOLSRC=/dev/null", "mcopy", "-i", M().Img(1) + "@@32256"};
    for (int i = 0; i < 40; ++i) {
      const std::string name = "S" + std::to_string(i) + ".TXT";
      std::string data;
      for (int n = 0; n < 100 + i * 97; ++n) data += static_cast<char>('A' + (n * 13 + i) % 26);
      vt::test::WriteFile(M().Path(name), data);
      cmd.push_back(M().Path(name));
      names.push_back(name);
      sums.push_back(vt::test::Sha256(M().Path(name)));
    }
    cmd.push_back("::/");
    ASSERT_EQ(vt::test::Run(cmd).status, 0);
    Boot();
    ASSERT_EQ(StartModel(), 0) << M().Log();
    VDrive* d = engine_->GetDrive(1);
    EXPECT_GT(d->GetTotalReclaimable(), 0u);
    ASSERT_EQ(d->ReclaimSpace(), 0);
    VPartition* vol = Holding(engine_.get(), 63);
    ASSERT_NE(vol, nullptr);
    EXPECT_EQ(static_cast<VFatFileSystem*>(vol->fs)->ulBytesPerCluster, k.bytesAfter);
    const std::vector<Shown> planned = ShownParts(d);
    ASSERT_GE(planned.size(), 2u);
    ASSERT_EQ(engine_->CommitChanges(), 0) << M().Log();
    std::vector<SfdiskPart> want;
    for (const Shown& s : planned) want.push_back({s.start, s.size, s.type, s.active});
    EXPECT_EQ(vt::test::SfdiskJson(M().Img(1)), want) << Dump(M().Img(1));
    const vt::test::RunResult f = Fsck(1, 63, planned[0].size, true);
    EXPECT_EQ(f.status, 0) << f.out << f.err;
    EXPECT_NE(f.out.find(std::to_string(k.bytesAfter) + " bytes per cluster"), std::string::npos) << f.out;
    EXPECT_NE(f.out.find("16 bit entries"), std::string::npos) << f.out;
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string out = M().Path("back_" + names[i]);
      ASSERT_EQ(
          vt::test::Run({"env", "MTOOLSRC=/dev/null", "mcopy", "-n", "-i", M().Img(1) + "@@32256", "::/" + names[i], out})
              .status,
          0);
      EXPECT_EQ(vt::test::Sha256(out), sums[i]) << names[i];
    }
    for (const Shown& s : planned) {
      if (s.cls == VCLASS_EXTENDED) continue;
      const vt::test::RunResult g = Fsck(1, s.start, s.size);
      EXPECT_EQ(g.status, 0) << s << g.out << g.err;
    }
  }
}

// A FAT volume whose clusters are already 1 KB has no slack to win.
TEST_F(PlanSeqTest, ReclaimFindsNothingOnSmallClusters) {
  MakeSeqMachine();
  ASSERT_EQ(StartModel(), 0) << M().Log();
  VLayoutEntry* list = engine_->GetDrive(1)->CreateLayoutList();
  for (VLayoutEntry* e = list; e; e = e->next) {
    auto* fat = e->fs ? dynamic_cast<VFatFileSystem*>(e->fs) : nullptr;
    if (fat && fat->ulSectsPerCluster <= 2) {
      EXPECT_EQ(engine_->GetDrive(1)->GetClusterSlack(e), 0u);
    }
  }
  VDrive::FreeLayoutList(list);
}

}  // namespace

namespace {

// A reclaim whose new partition finds no room in a full table returns that
// error and queues nothing, the cluster change included.
TEST_F(PlanSeqTest, ReclaimThatFailsReturnsItsErrorAndQueuesNothing) {
  MakeFullTableWithSlack();
  ASSERT_EQ(StartModel(), 0) << M().Log();
  VDrive* d = engine_->GetDrive(1);
  ASSERT_GT(d->GetTotalReclaimable(), 0u);
  const auto loaded = DriveParts(d);
  const std::string before = vt::test::Sha256(M().Img(1));
  EXPECT_EQ(d->ReclaimSpace(), KSERR_NOT_FREE_SPACE);
  EXPECT_FALSE(engine_->HasPendingChanges());
  EXPECT_EQ(DriveParts(d), loaded);
  EXPECT_EQ(static_cast<VFatFileSystem*>(Holding(engine_.get(), 63)->fs)->ulBytesPerCluster, 4096u);
  EXPECT_EQ(engine_->CommitChanges(), 0);
  EXPECT_EQ(vt::test::Sha256(M().Img(1)), before);
}

// The same refused reclaim after a label change was queued on the disk: the
// model goes back to what it was after the label (slots, type bytes, letters,
// the cluster size), the label stays queued, and the commit writes the label
// alone.
TEST_F(PlanSeqTest, ReclaimRefusedAfterAQueuedStepKeepsThatStepOnly) {
  MakeFullTableWithSlack();
  ASSERT_EQ(StartModel(), 0) << M().Log();
  VDrive* d = engine_->GetDrive(1);
  ASSERT_EQ(Holding(engine_.get(), 63)->fs->SetVolumeLabel("NEWNAME", 7, 0), 0);
  ASSERT_EQ(engine_->builder->GetOperationCount(), 1u);
  const std::vector<Shown> before = ShownParts(d);
  EXPECT_EQ(d->ReclaimSpace(), KSERR_NOT_FREE_SPACE);
  EXPECT_EQ(engine_->builder->GetOperationCount(), 1u);
  EXPECT_EQ(ShownParts(d), before);
  VPartition* vol = Holding(engine_.get(), 63);
  ASSERT_NE(vol, nullptr);
  EXPECT_EQ(static_cast<VFatFileSystem*>(vol->fs)->ulBytesPerCluster, 4096u);
  EXPECT_EQ(vol->fs->label.ulSize, 7u);
  // A second try starts from the same model and is refused the same way.
  EXPECT_EQ(d->ReclaimSpace(), KSERR_NOT_FREE_SPACE);
  ASSERT_EQ(engine_->CommitChanges(), 0) << M().Log();
  std::vector<SfdiskPart> want;
  for (const Shown& s : before) want.push_back({s.start, s.size, s.type, s.active});
  EXPECT_EQ(vt::test::SfdiskJson(M().Img(1)), want) << Dump(M().Img(1));
  const vt::test::RunResult f = Fsck(1, 63, 14 * kCyl - 63, true);
  EXPECT_EQ(f.status, 0) << f.out << f.err;
  EXPECT_NE(f.out.find("4096 bytes per cluster"), std::string::npos) << f.out;
  const vt::test::RunResult l =
      vt::test::Run({"env", "MTOOLSRC=/dev/null", "mlabel", "-s", "-i", M().Img(1) + "@@32256", "::"});
  EXPECT_NE(l.out.find("NEWNAME"), std::string::npos) << l.out << l.err;
}

// An extended partition that sfdisk ran to the disk's last sector ends off
// the cylinder grid. The redistribution first gives back the free space at
// its end, so it can move down with its logical partition: the run plans
// what the preview shows, and the disk committed live passes sfdisk, fsck.fat
// and keeps the logical partition's file.
TEST_F(PlanSeqTest, RebalanceMovesAnExtendedPartitionEndingOffTheGrid) {
  const uint32_t c = kCyl;
  const uint32_t sectors = 256u * 2048u;
  MakeMachine("256M");
  vt::test::Sfdisk(M().Img(1), "start=63, size=" + std::to_string(20 * c - 63) + ", type=6\nstart=" +
                                   std::to_string(21 * c) + ", size=" + std::to_string(sectors - 21 * c) +
                                   ", type=5\nstart=" + std::to_string(21 * c + kTrack) + ", size=" +
                                   std::to_string(10 * c - kTrack) + ", type=6\n");
  MkfsFat(63, 20 * c - 63, "16", "BIG");
  MkfsFat(21 * c + kTrack, 10 * c - kTrack, "16", "LOGICAL");
  const std::string host = M().Path("logical.bin");
  std::string data;
  for (int k = 0; k < 70000; ++k) data += static_cast<char>('A' + (k * 13) % 26);
  vt::test::WriteFile(host, data);
  ASSERT_EQ(vt::test::Run({"env", "MTOOLSRC=/dev/null", "mcopy", "-i",
                           M().Img(1) + "@@" + std::to_string(uint64_t{21 * c + kTrack} * 512), host, "::/KEEP.BIN"})
                .status,
            0);
  Boot();
  ASSERT_EQ(StartModel(), 0) << M().Log();
  VDrive* d = engine_->GetDrive(1);
  ASSERT_NE(d->FindExtended(), nullptr);
  ASSERT_EQ(d->FindExtended()->End(), sectors);
  ASSERT_EQ(RebalanceAsPreviewed(engine_.get()), 0) << ::testing::PrintToString(ShownParts(d));
  const VPartition* ext = d->FindExtended();
  ASSERT_NE(ext, nullptr);
  EXPECT_LT(ext->Start(), 21 * c);
  EXPECT_EQ(ext->End() % c, 0u);
  const std::vector<Shown> planned = ShownParts(d);
  ASSERT_EQ(engine_->CommitChanges(), 0) << M().Log();
  std::vector<SfdiskPart> want;
  for (const Shown& s : planned) want.push_back({s.start, s.size, s.type, s.active});
  EXPECT_EQ(vt::test::SfdiskJson(M().Img(1)), want) << Dump(M().Img(1));
  const vt::test::RunResult v = vt::test::Run({"sfdisk", "--verify", M().Img(1)});
  EXPECT_EQ(v.status, 0) << v.out << v.err;
  uint32_t logicalStart = 0;
  for (const Shown& s : planned) {
    if (s.cls == VCLASS_EXTENDED) continue;
    if (s.cls == VCLASS_LOGICAL) logicalStart = s.start;
    const vt::test::RunResult f = Fsck(1, s.start, s.size);
    EXPECT_EQ(f.status, 0) << s << f.out << f.err;
  }
  ASSERT_NE(logicalStart, 0u);
  const std::string out = M().Path("logical.back");
  ASSERT_EQ(vt::test::Run({"env", "MTOOLSRC=/dev/null", "mcopy", "-n", "-i",
                           M().Img(1) + "@@" + std::to_string(uint64_t{logicalStart} * 512), "::/KEEP.BIN", out})
                .status,
            0);
  EXPECT_EQ(vt::test::Sha256(out), vt::test::Sha256(host));
}

// Types a plan may take, the hidden rule outside the NT family, and the
// information of a planned partition (its place, CHS as the table has it).
TEST_F(PlanOpsTest, CreateTypesHiddenPlansAndPlannedInformation) {
  VPartition* gap = FreeHolding(6 * kCyl);
  ASSERT_NE(gap, nullptr);
  std::unique_ptr<VLimits> plan(gap->NewLimits(0, 1));
  plan->SetFSType(FS_FAT, 1);
  EXPECT_EQ(plan->CanCreateType(FS_UNFORMATTED), 1);
  EXPECT_EQ(plan->CanCreateType(FS_EXTENDED), 0);   // the disk has one
  EXPECT_EQ(plan->CanCreateType(FS_FAT32), 0);      // 5 cylinders are below the FAT32 minimum
  EXPECT_EQ(plan->CanCreateType(FS_NTFS), 1);
  EXPECT_EQ(plan->ucFsType, FS_FAT);
  // Under NT nothing is hidden; outside it a second visible FAT primary is.
  EXPECT_EQ(plan->MustBeHidden(), 0);
  EXPECT_EQ(plan->GetPartitionType() & 0x10, 0);
  engine_->ulOSCodeOverride = 256;
  EXPECT_EQ(plan->MustBeHidden(), 1);
  EXPECT_EQ(plan->GetPartitionType(), 0x16);
  plan->SetPartitionClass(VCLASS_LOGICAL);
  EXPECT_EQ(plan->MustBeHidden(), 0);
  // Created there, the primary one is hidden and gets no letter; so is a
  // copy of the visible FAT primary.
  plan->SetPartitionClass(VCLASS_PRIMARY);
  plan->SetStart(5 * kCyl, 0);
  plan->SetSize(2 * kCyl, 0);
  plan->SelectFirstDriveLetter();
  ASSERT_EQ(engine_->GetDrive(1)->CreatePartition(gap, plan.get()), 0);
  VPartition* hidden = Holding(engine_.get(), 5 * kCyl);
  ASSERT_NE(hidden, nullptr);
  EXPECT_TRUE(hidden->IsHidden());
  EXPECT_EQ(hidden->fs->cLetter, '*');
  ASSERT_EQ(engine_->GetDrive(1)->DeletePartition(hidden, 1), 0);
  VPartition* rest = FreeHolding(6 * kCyl);
  ASSERT_NE(rest, nullptr);
  ASSERT_EQ(engine_->GetDrive(1)->CopyPartition(Holding(engine_.get(), 63), rest), 0);
  VPartition* copy = Holding(engine_.get(), 6 * kCyl);
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(copy->IsHidden());
  EXPECT_EQ(copy->fs->cLetter, '*');
  engine_->DiscardChanges();
  engine_->ulOSCodeOverride = 0;
  ASSERT_EQ(engine_->LoadDrives(1), 0);
  // A planned partition's information is its place.
  ASSERT_EQ(CreateIn(engine_.get(), 5 * kCyl, 3 * kCyl, FS_FAT, VCLASS_PRIMARY), 0);
  VPartition* made = Holding(engine_.get(), 5 * kCyl);
  ASSERT_NE(made, nullptr);
  EN_INFO info{};
  ASSERT_EQ(made->fs->GetInfo(&info), 0);
  EXPECT_EQ(info.place.ulFirstSect, made->Start());
  EXPECT_EQ(info.place.ulLastSect, made->End() - 1);
  EXPECT_EQ(info.place.ulNumSects, made->Size());
  EXPECT_EQ(info.place.usFirstCyl, made->Start() / kCyl);
  EXPECT_EQ(info.place.usLastHead, 254);
  EXPECT_EQ(info.place.usLastSect, 63);
  uint8_t check[128];
  std::fill(check, check + 128, 0xAA);
  ASSERT_EQ(made->fs->GetCheckInfo(check), 0);
  EXPECT_EQ(std::count(check, check + 128, 0), 128);
  // An unchanged partition's information comes from the engine.
  VPartition* d = Holding(engine_.get(), 63);
  ASSERT_EQ(d->fs->GetInfo(&info), 0);
  EXPECT_EQ(info.ucKind, EN_INFO_FAT);
  EXPECT_EQ(info.place.ulFirstSect, 63u);
}

}  // namespace

namespace {

// Closing the model stops the engine the Windows way: the DISK data of the
// live layout is written first, so a partition another program made shows
// there afterwards.
TEST_F(PlanTest, ClosingTheModelWritesTheLiveLayoutsDiskData) {
  MakeMachine("256M");
  Boot();
  vt::test::Sfdisk(M().Img(1), "start=" + std::to_string(2 * kCyl) + ", size=" + std::to_string(4 * kCyl) + ", type=6\n");
  MkfsFat(2 * kCyl, 4 * kCyl);
  vt::test::CTools c(M().Img(0));
  const std::vector<uint8_t> before = c.DiskValue("Information");
  ASSERT_EQ(StartModel(), 0) << M().Log();
  engine_.reset();
  M().Close();
  const std::vector<uint8_t> after = c.DiskValue("Information");
  ASSERT_FALSE(after.empty());
  EXPECT_NE(after, before);
  // The new partition's byte offset, 64 bits little-endian.
  const uint64_t offset = uint64_t{2 * kCyl} * 512;
  std::vector<uint8_t> le;
  for (int i = 0; i < 8; ++i) le.push_back(static_cast<uint8_t>(offset >> (8 * i)));
  EXPECT_NE(std::search(after.begin(), after.end(), le.begin(), le.end()), after.end());
  EXPECT_EQ(std::search(before.begin(), before.end(), le.begin(), le.end()), before.end());
}

}  // namespace
