// Random layouts written by sfdisk -- in and out of sector order, on
// cylinder, 1 MiB and odd boundaries, with gaps, up to four primary entries
// and logical drives listed before and after each other -- with a marker in
// every partition, then random creates, deletes, resizes, set-actives and
// hides through the entry points, with and without /IPE, each offered only
// where the rules' legal-operation bits allow it.  After every edit: sfdisk
// --verify finds nothing new, every other partition is listed as it was,
// every other marker is intact, and the engine's records, as left and as
// read afresh, equal sfdisk --json.
//
// CI runs a fixed seed and a bounded number of layouts; VT_LAYOUT_SEED and
// VT_LAYOUT_CASES run others by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/core/disks/enpart.h"
#include "engine/core/disks/kslegal.h"
#include "engine/core/disks/kspart.h"
#include "tests/engine/layouts/layout_gen.h"
#include "tests/engine/layouts/layout_judge.h"
#include "tests/support/test_bridge.h"

namespace {

using namespace vt::test;

// Draws partition tables as sfdisk scripts, lets sfdisk write them to an image, and drives the
// engine's entry points over the result. The edits of one layout run on the same image, so each
// starts from what the one before left. A single seeded generator supplies both the layouts and
// the edits: a draw added, removed or moved anywhere changes what a given seed produces from there
// on. Each edit notes the partitions it may change before the entry point runs, then passes
// through JudgeEdit, a renewal of the markers and JudgeReread, in that order.
struct Part {
  uint64_t start, size;
  int type;
};

// The script holds partition lines only; the label and unit lines are put in front of it when
// sfdisk is run.
struct Layout {
  uint32_t cyls = 0;
  std::string script;
  std::string text;  // for messages
};

class Gen : public LayoutRng {
 public:
  explicit Gen(uint64_t seed) : LayoutRng(seed) {}

  // Gives each region between two cuts at most one table entry: the region numbered extAt becomes
  // the extended partition and is filled with logical drives, the others become primaries. Regions
  // that come out too small are dropped, so a layout can have fewer entries than regions.
  Layout Make() {
    Layout l;
    const Frame fr = DrawFrame(120, 200, 4);
    l.cyls = fr.cyls;
    const int mode = fr.mode, regions = fr.regions, extAt = fr.extAt;
    const std::vector<uint64_t>& cuts = fr.cuts;
    const int primTypes[] = {0x06, 0x83, 0x07, 0x0B, 0x0C, 0x82, 0x01, 0x83};
    const int logTypes[] = {0x83, 0x82, 0x83, 0x06, 0x07};
    std::vector<std::string> primLines, logLines;
    for (int i = 0; i < regions; ++i) {
      const auto [a, b] = Inside(cuts[i], cuts[i + 1], mode);
      // Leaves out a region of four cylinders or less (64260 sectors at 16065 a cylinder). This
      // also catches an end at or before the start, for which b - a would make no usable size.
      if (b <= a + 4 * kC) continue;
      if (i == extAt) {
        primLines.push_back("start=" + N(a) + ", size=" + N(b - a) + ", type=5");
        Logicals(a, b, mode, 6, kC, kC, [&](uint64_t s, uint64_t e) {
          logLines.push_back("start=" + N(s) + ", size=" + N(e - s) + ", type=" +
                             ToHex(logTypes[Below(sizeof logTypes / sizeof *logTypes)]));
        });
      } else {
        primLines.push_back("start=" + N(a) + ", size=" + N(b - a) + ", type=" +
                            ToHex(primTypes[Below(sizeof primTypes / sizeof *primTypes)]) +
                            (Coin(4) ? ", bootable" : ""));
      }
    }
    if (Coin(2)) Shuffle(primLines);
    if (Coin(2)) Shuffle(logLines);
    // The shuffles stay within each list, so the line of the extended partition still comes before
    // those of the drives inside it.
    for (const std::string& s : primLines) l.script += s + "\n";
    for (const std::string& s : logLines) l.script += s + "\n";
    l.text = l.script;
    return l;
  }

 private:
  static std::string ToHex(int t) {
    char b[8];
    // sfdisk reads type codes as hexadecimal without a prefix: 0x0B goes out as "b", 0x83 as "83".
    std::snprintf(b, sizeof b, "%x", t);
    return b;
  }
};

// Keeps the order of Records, so that an index drawn from the generator picks the same record
// again when a seed is rerun.
template <class Pred>
std::vector<partition_info_tag*> Pick(disk_info_tag* d, Pred pred) {
  std::vector<partition_info_tag*> v;
  for (partition_info_tag* p : Records(d))
    if (pred(p)) v.push_back(p);
  return v;
}

// An extended partition passes, so it can be drawn for an edit too; the delete below allows for
// that.
bool IsPart(const partition_info_tag* p) {
  return p->ucFsType != FS_FREE && p->ucFsType != FS_EPBR && p->ucFsType != FS_BAD_MBR;
}

class LayoutRandom : public testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTool("sfdisk")) GTEST_SKIP() << "sfdisk not installed";
    ResetEngineState();
  }
  void TearDown() override { ResetEngineState(); }
};

TEST_F(LayoutRandom, EditsKeepEveryOtherPartition) {
  const uint64_t seed = EnvNumber("VT_LAYOUT_SEED", 20261217);
  const uint64_t cases = EnvNumber("VT_LAYOUT_CASES", 8);
  const int opsPerCase = 4;
  Gen g(seed);
  // A layout ends up in one of rejected, refused or usable. A draw that finds no record to work on
  // uses up its turn but is not counted in edits.
  size_t usable = 0, edits = 0, made = 0, rejected = 0, refused = 0;
  for (uint64_t c = 0; c < cases; ++c) {
    const Layout l = g.Make();
    const bool ipe = g.Coin(2);
    SCOPED_TRACE("seed " + N(seed) + " case " + N(c) + (ipe ? " /IPE" : "") + "\n" + l.text);
    EngineMachine m(l.cyls);
    const std::string img = m.Img(1);
    RunResult r = vt::test::Run({"sfdisk", "-q", "--no-reread", img}, "label: dos\nunit: sectors\n" + l.script);
    if (r.status != 0 || !VerifyFindings(img).empty()) {  // not a layout sfdisk accepts
      ++rejected;
      continue;
    }
    WriteMarkers(img, SfdiskJson(img));
    ASSERT_EQ(m.Start(ipe ? std::vector<std::string>{"/IPE"} : std::vector<std::string>{}), 0) << m.Log();
    if (IsBad(m.Disk(1))) {  // the checks refuse it: nothing is offered
      ++refused;
      continue;
    }
    ++usable;
    ASSERT_EQ(EngineView(m.Disk(1)), SfdiskJson(img)) << "the engine opens what sfdisk lists";

    for (int op = 0; op < opsPerCase; ++op) {
      TestBridge bridge;
      disk_info_tag* d = m.Disk(1);
      const Before before = Snap(img, false);
      // Start sectors of the partitions the edit may change. A create leaves it empty, so no
      // existing partition is excused.
      std::set<uint64_t> targets;
      bool keepTypes = true;
      std::string what;
      int ret = -1;
      const int kind = static_cast<int>(g.Below(5));
      if (kind == 0) {
        auto fs = Pick(d, [](partition_info_tag* p) { return p->ucFsType == FS_FREE && (p->ulFlags & PI_CAN_CREATE); });
        if (fs.empty()) continue;
        partition_info_tag* f = fs[g.Below(fs.size())];
        const uint64_t cylsIn = f->ulSize / kC;
        if (cylsIn == 0) continue;
        const uint64_t off = g.Below(cylsIn) * kC;
        // Offset and size are whole cylinders counted from the start of the free space, and the
        // size is cut where that space ends. With 50000 sectors free, cylsIn is 3; an offset of
        // 32130 and a draw of three cylinders (48195) leave 17870.
        const uint64_t size = std::min<uint64_t>((1 + g.Below(cylsIn)) * kC, f->ulSize - off);
        const bool extended = !(f->ulFlags & PI_LOGICAL) && g.Coin(3);
        what = "create " + N(size) + " at " + N(f->ulStart + off) + (extended ? " extended" : "");
        ret = enCreate(f, extended ? FS_EXTENDED : FS_UNFORMATTED, nullptr, static_cast<uint32_t>(size),
                       static_cast<uint32_t>(f->ulStart + off), 0, '*');
      } else if (kind == 1) {
        auto ps = Pick(d, [](partition_info_tag* p) { return IsPart(p) && (p->ulFlags & PI_CAN_DELETE); });
        if (ps.empty()) continue;
        partition_info_tag* p = ps[g.Below(ps.size())];
        targets.insert(p->ulStart);
        // The logical drives go with their extended partition, so they are targets too. They are
        // gathered while the records still list them.
        if (p->ucFsType == FS_EXTENDED)
          for (partition_info_tag* q : Records(d))
            if (q->ulFlags & PI_LOGICAL) targets.insert(q->ulStart);
        what = "delete " + N(p->ulStart);
        ret = enDelete(p);
      } else if (kind == 2) {
        auto ps = Pick(d, [](partition_info_tag* p) { return IsPart(p) && (p->ulFlags & PI_CAN_RESIZE); });
        if (ps.empty()) continue;
        partition_info_tag* p = ps[g.Below(ps.size())];
        const uint64_t maxSize = std::max<uint64_t>(p->ulMaxSize, p->ulSize);
        uint64_t end = p->ulStart + 1 + g.Below(maxSize);
        // Rounds the new end down to a cylinder, but not below the end of the cylinder the
        // partition starts in, so the size cannot reach zero. From start 63, a drawn end of 40064
        // becomes 32130 (size 32067), and one of 5064 becomes 16065 (size 16002).
        end = std::max<uint64_t>(end / kC * kC, (p->ulStart / kC + 1) * kC);
        targets.insert(p->ulStart);
        what = "resize " + N(p->ulStart) + " to end " + N(end);
        ret = ksResizePartition(p, static_cast<uint32_t>(end - p->ulStart));
        ksResetLegalOps(d);
      } else if (kind == 3) {
        auto ps = Pick(d, [](partition_info_tag* p) { return IsPart(p) && (p->ulFlags & PI_CAN_SET_ACTIVE); });
        if (ps.empty()) continue;
        partition_info_tag* p = ps[g.Below(ps.size())];
        targets.insert(p->ulStart);
        keepTypes = false;  // the other DOS primaries are hidden
        what = "set active " + N(p->ulStart);
        ret = enSetActive(p);
      } else {
        auto ps = Pick(d, [](partition_info_tag* p) {
          return IsPart(p) && (p->ulFlags & (PI_CAN_HIDE | PI_CAN_UNHIDE));
        });
        if (ps.empty()) continue;
        partition_info_tag* p = ps[g.Below(ps.size())];
        targets.insert(p->ulStart);
        what = "hide/unhide " + N(p->ulStart);
        ret = enHide(p, 0);
      }
      ++edits;
      // A refusal is no failure in itself: it is only left out of this count, and the image is
      // judged just the same.
      made += ret == 0;
      JudgeEdit(what + " (result " + std::to_string(ret) + ")", img, before, m.Disk(1), targets, keepTypes);
      // Gives new and resized partitions a marker for the next round. Done before JudgeEdit, it
      // would write over the damage that the judgement looks for.
      WriteMarkers(img, SfdiskJson(img));
      // Taken before the reread, to compare the engine's verdict on its own records with its
      // verdict on the table read back.
      const bool wasGood = !IsBad(m.Disk(1));
      JudgeReread(m, ipe);
      EXPECT_EQ(IsBad(m.Disk(1)), !wasGood) << what << ": the checks turn down what the engine wrote\n" << m.Log();
      // Further edits would start from an image already known to be wrong and bury the first
      // fault.
      if (HasFailure()) return;
    }
    m.Stop();
  }
  RecordProperty("usable_layouts", static_cast<int>(usable));
  RecordProperty("edits", static_cast<int>(edits));
  std::printf("seed %llu: %zu layouts opened (%zu not written by sfdisk, %zu turned down by the checks), %zu edits, %zu made\n",
              static_cast<unsigned long long>(seed), usable, rejected, refused, edits, made);
  // Without this, a run in which every layout was turned away would pass with nothing tested.
  EXPECT_GT(usable, 0u);
}

}  // namespace
