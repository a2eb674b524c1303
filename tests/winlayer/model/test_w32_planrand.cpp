// Random planned sequences against the disk: a layout sfdisk makes with FAT
// volumes mkfs.fat makes, then operations drawn from what the model offers
// (its legal operations and limits), committed live.  The disk as sfdisk,
// fsck.fat and mtools read it must be what the model planned, the reloaded
// model too, and no file of a volume kept is lost.  A refused operation
// leaves the model and its queue as they were.
//
// VT_PLAN_SEED and VT_PLAN_CASES run other or more cases by hand, VT_PLAN_OPS
// cuts a case to its first operations; a failing case prints its seed,
// layout and operations.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/disks/kslib.h"
#include "tests/support/fixture.h"
#include "tests/support/sfdisk_json.h"
#include "tests/winlayer/model/w32_plan.h"
#include "winlayer/model/vmodel.h"

using namespace vt::plantest;

namespace {

// Disk 1's size and its cylinders.
constexpr const char* kDisk = "256M";
constexpr uint32_t kCyls = 32;

// A volume mkfs.fat made, known by its serial number, and its files.
struct Volume {
  uint32_t start = 0;
  std::vector<std::pair<std::string, std::string>> files;  // name, checksum
};

struct Layout {
  std::string script;
  // Serial number -> the volume's files.
  std::map<uint32_t, Volume> volumes;
};

bool IsFatType(int t) {
  switch (t & ~0x10) {
    case 0x01: case 0x04: case 0x06: case 0x0B: case 0x0C: case 0x0E: return true;
    default: return false;
  }
}

class PlanRandTest : public PlanTest {
 protected:
  // A random layout on disk 1: up to four table entries on cylinder
  // boundaries with gaps, one of them perhaps an extended partition with a
  // logical one; FAT12/16 volumes with files, a Linux one without.
  void MakeLayout(std::mt19937& rng, Layout* out) {
    MakeMachine(kDisk);
    struct P {
      uint32_t start, size;
      int type;
      bool logical, boot;
    };
    std::vector<P> parts;
    const int entries = static_cast<int>(rng() % 5);
    const int extAt = rng() % 2 ? static_cast<int>(rng() % 4) : -1;
    uint32_t cyl = 0;
    bool booted = false;
    for (int i = 0; i < entries; ++i) {
      uint32_t gap = rng() % 3 == 0 ? 1 + rng() % 3 : 0;
      if (i == extAt && cyl + gap == 0) gap = 1;
      const uint32_t at = cyl + gap;
      if (i == extAt) {
        const uint32_t n = 3 + rng() % 8;
        if (at + n > kCyls) break;
        parts.push_back({at * kCyl, n * kCyl, 0x05, false, false});
        const uint32_t lsize = 2 + rng() % (n - 1);
        parts.push_back({at * kCyl + kTrack, lsize * kCyl - kTrack, 0x06, true, false});
        cyl = at + n;
        continue;
      }
      const uint32_t n = 2 + rng() % 4;
      if (at + n > kCyls) break;
      const uint32_t s = at == 0 ? kTrack : at * kCyl;
      const uint32_t r = rng() % 6;
      const int type = r == 0 ? 0x83 : (r == 1 && n == 2) ? 0x01 : 0x06;
      const bool boot = !booted && rng() % 4 == 0;
      booted = booted || boot;
      parts.push_back({s, (at + n) * kCyl - s, type, false, boot});
      cyl = at + n;
    }
    std::ostringstream script;
    script << "label: dos\n";
    for (const P& p : parts)
      if (!p.logical)
        script << "start=" << p.start << ", size=" << p.size << ", type=" << std::hex << p.type << std::dec
               << (p.boot ? ", bootable" : "") << "\n";
    for (const P& p : parts)
      if (p.logical) script << "start=" << p.start << ", size=" << p.size << ", type=" << std::hex << p.type << std::dec << "\n";
    out->script = script.str();
    vt::test::Sfdisk(M().Img(1), out->script);
    int n = 0;
    for (const P& p : parts) {
      if (p.type != 0x06 && p.type != 0x01) continue;
      const uint32_t serial = 0x10000000u + static_cast<uint32_t>(rng() % 0x0FFFFFFF);
      char id[16];
      std::snprintf(id, sizeof id, "%08X", serial);
      const vt::test::RunResult r =
          vt::test::Run({"mkfs.fat", "-F", p.type == 0x01 ? "12" : "16", "-i", id, "--offset", std::to_string(p.start),
                         "-n", "VOL" + std::to_string(n), M().Img(1), std::to_string(p.size / 2)});
      ASSERT_EQ(r.status, 0) << r.err;
      Volume v;
      v.start = p.start;
      std::vector<std::string> cmd = {"env", "MTOOLSRC=/dev/null", "mcopy", "-i",
                                      M().Img(1) + "@@" + std::to_string(uint64_t{p.start} * 512)};
      const int files = 1 + static_cast<int>(rng() % 3);
      for (int f = 0; f < files; ++f) {
        const std::string name = "F" + std::to_string(n) + "_" + std::to_string(f) + ".BIN";
        std::string data(1 + rng() % 60000, '\0');
        for (char& ch : data) ch = static_cast<char>(rng());
        vt::test::WriteFile(M().Path(name), data);
        cmd.push_back(M().Path(name));
        v.files.emplace_back(name, vt::test::Sha256(M().Path(name)));
      }
      cmd.push_back("::/");
      ASSERT_EQ(vt::test::Run(cmd).status, 0);
      out->volumes[serial] = v;
      ++n;
    }
    Boot();
  }

  VDrive* D() { return engine_->GetDrive(1); }

  // The slots of disk 1 that pass `ok`.
  template <typename F>
  std::vector<VPartition*> Pick(F ok) {
    std::vector<VPartition*> v;
    for (VPartition* p = D()->first; p; p = p->next)
      if (ok(p)) v.push_back(p);
    return v;
  }

  // What the model shows of disk 1, beside its queue's length and free slots.
  std::string State() {
    std::ostringstream s;
    s << ::testing::PrintToString(ShownParts(D())) << " ops " << engine_->builder->GetOperationCount() << " free";
    for (VPartition* p = D()->first; p; p = p->next)
      if (p->IsFree()) s << " " << p->Start() << "+" << p->Size() << "c" << p->ulClass;
    return s.str();
  }

  // The model's own rules: slots in order, none overlapping, logical ones
  // inside the extended one, every partition ending on a cylinder.
  void ExpectModelSound(const std::string& where) {
    const VPartition* ext = D()->FindExtended();
    uint32_t lastEnd = 0;
    for (VPartition* p = D()->first; p; p = p->next) {
      if (!p->IsExtended()) {
        EXPECT_GE(p->Start(), lastEnd) << where << " " << State();
        lastEnd = p->End();
      }
      if (p->IsFree()) continue;
      EXPECT_EQ(p->End() % kCyl, 0u) << where << " " << State();
      if (p->ulClass == VCLASS_LOGICAL) {
        EXPECT_TRUE(ext && p->Start() >= ext->Start() && p->End() <= ext->End()) << where << " " << State();
      }
    }
  }

  // One random planned operation on disk 1, drawn from what the model
  // offers.  Returns its description ("" when none was drawn); `rc` gets its
  // answer.  Volumes deleted or formatted leave `alive`.
  std::string RandomOp(std::mt19937& rng, std::set<uint32_t>* alive, int* rc) {
    auto any = [&](const std::vector<VPartition*>& v) { return v.empty() ? nullptr : v[rng() % v.size()]; };
    auto in = [&](uint32_t lo, uint32_t hi) { return hi > lo ? lo + static_cast<uint32_t>(rng() % (hi - lo + 1)) : lo; };
    auto used = [](VPartition* p) { return !p->IsFree() && !p->IsExtended() && p->fs; };
    std::ostringstream d;
    *rc = 0;
    switch (rng() % 13) {
      case 0:
      case 1: {  // create
        VPartition* slot = any(Pick([](VPartition* p) { return p->IsFree() && (p->ulLegalOps & VOP_CREATE); }));
        if (!slot) return "";
        std::unique_ptr<VLimits> plan(slot->NewLimits(0, 1));
        if (!plan) return "";
        uint32_t cls = plan->ulClass;
        if (plan->CanBeLogical() && (rng() % 2 || !plan->CanBePrimary())) cls = VCLASS_LOGICAL;
        else if (plan->CanBePrimary()) cls = VCLASS_PRIMARY;
        if (cls != plan->ulClass) plan->SetPartitionClass(cls);
        plan->SetFSType(FS_FAT, 0);
        if (rng() % 2) plan->SetStart(in(plan->ulRangeStart, plan->ulRangeEnd), 0);
        const uint32_t min = plan->GetMinSize(), max = plan->ulMaxSize;
        if (max < min) return "";
        const uint32_t size = in(min, max);
        plan->SetSize(size, 1);
        d << "create c" << cls << " in " << slot->Start() << "+" << slot->Size() << " at " << plan->ulStart << " size "
          << size << " -> " << plan->ulSize;
        *rc = D()->CreatePartition(slot, plan.get());
        break;
      }
      case 2: {  // delete
        VPartition* p = any(Pick([](VPartition* q) { return !q->IsFree() && (q->ulLegalOps & VOP_DELETE); }));
        if (!p) return "";
        d << "delete " << p->Start();
        if (p->fs) alive->erase(p->fs->ulSerial);
        *rc = D()->DeletePartition(p, 1);
        break;
      }
      case 3:
      case 4:
      case 5: {  // move, resize or both
        VPartition* p = any(Pick([&](VPartition* q) { return used(q) && (q->fs->CanMove() || q->fs->CanResize()); }));
        if (!p) return "";
        std::unique_ptr<VLimits> plan(p->NewLimits(0, 0));
        if (!plan) return "";
        const int kind = static_cast<int>(rng() % 3);
        d << "replan " << p->Start() << "+" << p->Size();
        if (kind != 1 && p->fs->CanMove()) {
          const uint32_t to = in(plan->ulRangeStart, plan->ulHighestStart);
          plan->SetStart(to, 0);
          d << " start " << to;
        }
        if (kind != 0 && p->fs->CanResize()) {
          const uint32_t size = in(plan->GetMinSize(), plan->ulMaxSize);
          plan->SetSize(size, 1);
          d << " size " << size;
        }
        d << " -> " << plan->ulStart << "+" << plan->ulSize;
        *rc = p->MoveResize(plan.get(), 1);
        break;
      }
      case 6: {  // set active, hide, unhide
        const uint32_t bit = rng() % 3 == 0 ? VOP_SET_ACTIVE : rng() % 2 ? VOP_HIDE : VOP_UNHIDE;
        VPartition* p = any(Pick([bit](VPartition* q) { return !q->IsFree() && (q->ulLegalOps & bit); }));
        if (!p) return "";
        d << (bit == VOP_SET_ACTIVE ? "activate " : bit == VOP_HIDE ? "hide " : "unhide ") << p->Start();
        *rc = bit == VOP_SET_ACTIVE ? p->SetActive(1) : bit == VOP_HIDE ? p->Hide(1) : p->Unhide(1);
        break;
      }
      case 7: {  // label
        VPartition* p = any(Pick([&](VPartition* q) { return used(q) && q->fs->CanSetLabel(); }));
        if (!p) return "";
        const std::string text = "L" + std::to_string(rng() % 100000);
        d << "label " << p->Start() << " " << text;
        *rc = p->fs->SetVolumeLabel(text.c_str(), static_cast<uint32_t>(text.size()), 0);
        break;
      }
      case 8: {  // format
        VPartition* p =
            any(Pick([&](VPartition* q) { return used(q) && q->fs->CanFormat() && q->fs->CanFormatAs(FS_FAT); }));
        if (!p) return "";
        d << "format " << p->Start();
        alive->erase(p->fs->ulSerial);
        *rc = p->Format(FS_FAT, "FMT", 3, 0);
        break;
      }
      case 9: {  // copy
        VPartition* src = any(Pick([&](VPartition* q) { return used(q) && q->fs->CanCopy(); }));
        if (!src) return "";
        VPartition* dst = any(
            Pick([&](VPartition* q) { return q->IsFree() && (q->ulLegalOps & VOP_CREATE) && q->CanReceiveCopy(src); }));
        if (!dst) return "";
        d << "copy " << src->Start() << " to " << dst->Start() << "+" << dst->Size();
        *rc = D()->CopyPartition(src, dst);
        break;
      }
      case 10: {  // the layout planner
        const int bootable = static_cast<int>(rng() % 2);
        uint32_t min = 0, max = 0, suggested = 0;
        if (D()->GetCreateSizeRange(bootable, 0, FS_FAT, 3, &min, &max, &suggested) != 1 || max < min) return "";
        const uint32_t size = in(min, max);
        d << "layout bootable " << bootable << " size " << size << " (" << min << ".." << max << ")";
        *rc = PlanNew(engine_.get(), size, bootable);
        break;
      }
      case 11: {  // redistribution
        d << "rebalance";
        *rc = RebalanceAsPreviewed(engine_.get());
        if (*rc == -1) *rc = 1;  // nothing to do: a refusal
        break;
      }
      default: {  // cluster reclaim
        if (D()->GetTotalReclaimable() == 0) return "";
        d << "reclaim";
        *rc = D()->ReclaimSpace();
        break;
      }
    }
    return d.str();
  }

  // Commits the queue live and judges the disk against the plan.
  void CommitAndJudge(const Layout& layout, const std::set<uint32_t>& alive, const std::string& where) {
    const std::vector<Shown> planned = ShownParts(D());
    std::map<uint32_t, uint32_t> serialAt;  // start -> serial
    std::map<uint32_t, uint8_t> fsAt;
    for (VPartition* p = D()->first; p; p = p->next)
      if (!p->IsFree() && p->fs) {
        serialAt[p->Start()] = p->fs->ulSerial;
        fsAt[p->Start()] = p->fs->ucFsType;
      }
    // Every volume kept is somewhere in the plan.
    for (uint32_t s : alive) {
      bool found = false;
      for (const auto& [start, serial] : serialAt) found = found || serial == s;
      EXPECT_TRUE(found) << where << ": volume " << std::hex << s << std::dec << " lost from the plan";
    }
    if (!engine_->HasPendingChanges()) return;
    ASSERT_EQ(engine_->CommitChanges(), 0) << where << M().Log();
    EXPECT_FALSE(engine_->HasPendingChanges()) << where;
    std::vector<SfdiskPart> want;
    for (const Shown& s : planned) want.push_back({s.start, s.size, s.type, s.active});
    EXPECT_EQ(vt::test::SfdiskJson(M().Img(1)), want) << where << "\n" << Dump(M().Img(1)) << M().Log();
    const vt::test::RunResult v = vt::test::Run({"sfdisk", "--verify", M().Img(1)});
    EXPECT_EQ(v.status, 0) << where << v.out << v.err;
    // Letters of hidden partitions stay with Windows until it restarts.
    std::vector<Shown> reloaded = ShownParts(D());
    for (size_t i = 0; i < reloaded.size() && i < planned.size(); ++i)
      if (planned[i].letter == '*' && (planned[i].type & 0x10)) reloaded[i].letter = '*';
    EXPECT_EQ(reloaded, planned) << where;
    for (const Shown& s : planned) {
      if (s.cls == VCLASS_EXTENDED || !IsFatType(s.type)) continue;
      if (fsAt[s.start] != FS_FAT && fsAt[s.start] != FS_FAT32) continue;
      const vt::test::RunResult f = Fsck(1, s.start, s.size);
      EXPECT_EQ(f.status, 0) << where << " " << s << f.out << f.err;
      const auto vol = layout.volumes.find(serialAt[s.start]);
      if (vol == layout.volumes.end()) continue;
      for (const auto& [name, sum] : vol->second.files) {
        const std::string back = M().Path("back_" + name);
        std::remove(back.c_str());
        const vt::test::RunResult r =
            vt::test::Run({"env", "MTOOLSRC=/dev/null", "mcopy", "-n", "-i",
                           M().Img(1) + "@@" + std::to_string(uint64_t{s.start} * 512), "::/" + name, back});
        EXPECT_EQ(r.status, 0) << where << " " << s << " " << name << r.err;
        EXPECT_EQ(vt::test::Sha256(back), sum) << where << " " << s << " " << name;
      }
    }
  }

  // One case: its layout, `ops` random operations, committed once at the end
  // or after every one.
  static int Failures() { return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count(); }

  void RunCase(uint32_t seed, int ops, bool everyStep) {
    const int failuresBefore = Failures();
    std::mt19937 rng(seed);
    Layout layout;
    MakeLayout(rng, &layout);
    std::string log;
    auto context = [&] {
      return "seed " + std::to_string(seed) + (everyStep ? " (commit every step)" : "") + "\nlayout:\n" +
             layout.script + "operations:\n" + log;
    };
    if (Failures() != failuresBefore) {
      ADD_FAILURE() << "failing case: " << context();
      return;
    }
    ASSERT_EQ(StartModel(), 0) << context() << M().Log();
    std::set<uint32_t> alive;
    for (VPartition* p = D()->first; p; p = p->next)
      if (!p->IsFree() && p->fs && layout.volumes.count(p->fs->ulSerial)) alive.insert(p->fs->ulSerial);
    EXPECT_EQ(alive.size(), layout.volumes.size()) << context() << State();
    // A case stops at its first fault: what follows would only repeat it.
    for (int i = 0; i < ops && Failures() == failuresBefore; ++i) {
      const std::string before = State();
      int rc = 0;
      std::set<uint32_t> aliveAfter = alive;
      const std::string what = RandomOp(rng, &aliveAfter, &rc);
      if (what.empty()) continue;
      log += "  " + what + " = " + std::to_string(rc) + "\n";
      // (-3 and -4: the planner's run differed from its preview, already a
      // failure.)
      if (rc != 0 && rc != -3 && rc != -4) {
        // Refused: nothing changed.
        EXPECT_EQ(State(), before) << context();
      } else {
        alive = aliveAfter;
      }
      ExpectModelSound(context());
      if (everyStep) CommitAndJudge(layout, alive, context());
    }
    if (!everyStep && Failures() == failuresBefore) CommitAndJudge(layout, alive, context());
    if (Failures() != failuresBefore) ADD_FAILURE() << "failing case: " << context();
  }
};

uint32_t EnvOr(const char* name, uint32_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<uint32_t>(std::strtoul(v, nullptr, 0)) : fallback;
}

TEST_F(PlanRandTest, RandomSequencesCommittedLiveEqualTheModel) {
  const uint32_t seed = EnvOr("VT_PLAN_SEED", 1);
  const uint32_t cases = EnvOr("VT_PLAN_CASES", 5);
  for (uint32_t i = 0; i < cases; ++i) {
    // Every third case commits after each operation: each prefix judged.
    RunCase(seed + i, static_cast<int>(EnvOr("VT_PLAN_OPS", 6)), (seed + i) % 3 == 0);
  }
}

// Cases the random runs found, cut to the operations that show the fault.
struct Found {
  uint32_t seed;
  int ops;
  bool everyStep;
  const char* what;
};
const Found kFound[] = {
    {3, 3, true, "a copy into a logical slot planned its end a track past the cylinder the disk's copy ends on"},
    {107, 4, false, "a plan that changed nothing queued an adjust in place, which rewrote the type byte by size"},
    {124, 5, false, "a cluster reclaim in place left the type byte the engine's adjust rewrites by size"},
    {118, 5, false,
     "the reclaim's new partition packed a Linux partition the engine cannot adjust; a FAT16 volume below 16 MB "
     "planned as type 01 where the engine writes 04"},
    {103, 3, false, "the redistribution's preview packed a partition into the table's cylinder, where its run cannot"},
    {413, 5, false, "hiding the active partition of a second disk kept its active flag, which the engine's hide clears"},
    {212, 6, false,
     "a partition created, hidden and set active in one plan: the set-active's unhide gave it a letter in the plan "
     "that the disk's set-active line does not give"},
    {435, 1, true,
     "a pure move of a FAT volume re-estimated its used sectors, so the redistribution's run grew a partition it "
     "had moved one cylinder less than its preview"},
    {637, 2, false,
     "the redistribution's run shrank a partition to the cylinder just short of the average, then grew it again by a "
     "cylinder its preview did not show"},
    {538, 4, false, "the same with a logical partition the run had moved before shrinking it"},
    {370, 5, false, "a reclaim refused for want of room after a move was planned left its volumes' type bytes retyped"},
    {380, 5, false, "a reclaim refused after a resize was planned left a volume's type byte retyped"},
    {421, 6, false, "a reclaim refused after a copy and a create were planned left a type byte retyped"},
    {310, 4, false,
     "a layout request refused half-way after creates were planned left logical partitions and the extended "
     "partition where the failed run had moved them"},
    {297, 1, true,
     "a FAT16 volume copied into a smaller room: the copy's resize keeps the cluster size, which leaves it under 4085 "
     "clusters, a FAT12 typed 01; the plan kept it FAT16 (04)"},
    {360, 1, true, "a logical FAT16 volume copied to a primary slot and cut there: FAT12 on disk, FAT16 in the plan"},
    {330, 4, true,
     "the reclaim halved a volume's cluster in place, then its layout moved it: the move folded into the adjust in "
     "place, which the engine then carries out as a move only (no new geometry, the type byte kept)"},
    {363, 3, true, "a copy, the source deleted, a reclaim: a cluster halved in place folded into the move after it"},
    {432, 3, true, "a hidden volume whose cluster the reclaim halved, folded into the move after it: 16 on disk, 14 planned"},
    {417, 1, true,
     "the reclaim's layout planned a FAT16 volume it only moves as FAT12 with 4 KB clusters (its kind chosen by size "
     "at its own size) and folded that into the move"},
    {389, 1, false, "a reclaim that moved a volume planned at its own size as FAT12: the next step found type 6, not 1"},
    {391, 3, false,
     "a volume replanned at its own size became FAT12 (01) in the plan, then moved: folded into the move, the disk "
     "kept FAT16 (06) and the next step was refused (632)"},
    {452, 3, false,
     "a reclaim halving the cluster of a volume the plan had moved: folded into that move, the geometry change was "
     "lost (632)"},
    {828, 5, true,
     "a set-active hid a lettered partition, keeping its letter, then unhid the other one with that letter: the "
     "grow of the hidden one locked the letter the system no longer gave it and went to the restart path"},
    {826, 5, false,
     "a set-active hid a lettered partition, keeping its letter, which the plan then gave a new logical partition; "
     "a second set-active unhid the first one with that letter, taking it from the logical one (the commit failed)"},
    {861, 2, true,
     "a partition a set-active hid kept its letter on the disk; set active again, the plan gave it the first free "
     "letter where the system unhides it with the letter it kept"},
    {851, 2, false,
     "the redistribution's run moved every partition up into the room left over and packed none back down: the "
     "free space in front of the first one, a track short of a cylinder in the table's cylinder, was not enough"},
    {901, 4, false, "the same, the run leaving each partition a cylinder above its preview"},
    {758, 5, false, "the same with three primary partitions in front of the extended one"},
};

// A copy whose source's size does not end on a cylinder from its start: the
// disk's copy is cut back to the cylinder below (a resize, which sets the type
// byte by size); one that ends on a cylinder keeps the source's type byte.
TEST_F(PlanRandTest, CopyEndsWhereThePlanSays) {
  RunCase(231, 1, false);  // copy 63+48132 to 48195: 32130 sectors
  RunCase(237, 1, true);  // copy 96390+64260 (type 06) to 160650: type 06
}

// A logical partition planned in the free space in front of an extended
// partition that holds logical ones: the plan widens the extended partition
// and creates the logical one at its head, where the widening left an empty
// first extended boot record that the new drive takes over.
TEST_F(PlanRandTest, LogicalInFrontOfTheFirstLogical) {
  RunCase(213, 4, true);
  RunCase(102, 6, false);
}

// A partition without a letter (created in this plan, or in an earlier
// commit) that a format gives one: the format itself gives no letter, so the
// letter is queued as a change after it.
TEST_F(PlanRandTest, CreatedThenFormattedKeepsItsLetter) {
  RunCase(202, 3, false);
  RunCase(519, 5, true);  // created and committed, then moved twice and formatted
  RunCase(411, 6, false);
  RunCase(411, 6, true);
}

// A volume moved to a track into its cylinder (its cylinder offset), then
// redistributed: the move down takes the track in front of it too, in the
// preview as in the run.
TEST_F(PlanRandTest, RebalanceMovesAVolumeOverTheTrackInFrontOfIt) {
  RunCase(233, 3, false);
  RunCase(207, 6, false);
}

// Each found case is a test of its own, so that they run side by side.
class PlanRandFound : public PlanRandTest, public ::testing::WithParamInterface<Found> {};

TEST_P(PlanRandFound, CommitsAsPlanned) {
  SCOPED_TRACE(GetParam().what);
  RunCase(GetParam().seed, GetParam().ops, GetParam().everyStep);
}

INSTANTIATE_TEST_SUITE_P(CasesFoundBefore, PlanRandFound, ::testing::ValuesIn(kFound),
                         [](const ::testing::TestParamInfo<Found>& i) { return "Seed" + std::to_string(i.param.seed); });

}  // namespace
