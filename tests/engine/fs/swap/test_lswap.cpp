// Linux swap partitions of the old page format: format, check, resize and move
// on machine disks laid out here (255 heads, 63 sectors per track).  Pages are
// judged by blkid and file, tables by sfdisk, and the page map by a decoder
// written here from the page layout alone.
#include <cstdint>
#include <cstring>
#include <random>
#include "tests/support/retext.h"
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/disks/kslib.h"
#include "engine/core/disks/kspart.h"
#include "engine/core/kernel/fsdriver.h"
#include "engine/core/kernel/ksfsreg.h"
#include "engine/core/disks/partlimits.h"
#include "engine/core/move/ksmove.h"
#include "engine/core/ops/enops.h"
#include "engine/fs/swap/lswap.h"
#include "tests/engine/move/move_fixture.h"
#include "tests/support/test_bridge.h"

namespace {

using movetest::kCyl;
using movetest::TableEntry;
using movetest::TableSector;
using vt::test::ReadSectors;
using vt::test::RunResult;
using vt::test::WriteSectors;

constexpr uint32_t C(uint32_t cyls) { return cyls * kCyl; }
constexpr uint32_t kTrack = 63;
constexpr uint32_t kSwap = C(1);  // where the swap partition starts

// A disk of `cyls` cylinders: a FAT partition in cylinder 0 and a swap
// partition (0x82) of `size` sectors at cylinder 1.
struct SwapMachine {
  vt::test::TempDir dir;
  std::string Img() const { return dir / "disk0.img"; }

  SwapMachine(uint32_t cyls, uint32_t size, const std::string& machineLines = "", const std::string& diskLines = "") {
    vt::test::MakeSparseImage(Img(), uint64_t{cyls} * kCyl * 512);
    WriteSectors(Img(), 0, TableSector({{0, 0x80, 0x06, kTrack, C(1) - kTrack, kTrack}, {1, 0, 0x82, kSwap, size, kSwap}}));
    vt::test::WriteFile(dir / "machine.ini", "[Machine]\nWindowsDirectory=C:\\WINNT\n" + machineLines +
                                                 "[Disk0]\nImage=disk0.img\n" + diskLines);
  }
  std::vector<uint8_t> Page(uint32_t start = kSwap) const { return ReadSectors(Img(), start, 8); }
  void PutPage(const std::vector<uint8_t>& page, uint32_t start = kSwap) const { WriteSectors(Img(), start, page); }
};

class LswapTest : public movetest::MoveTest {
 protected:
  void Open(const SwapMachine& m, uint32_t start = kSwap) {
    // Sizes off the cylinder grid are part of what is tested.
    UseDir(m.dir.path(), KSLIB_IGNORE_PT_ERRORS);
    if (HasFatalFailure()) return;
    // As the engine's start does: the swap volume class for moves.
    ksRegisterFileSystems();
    swap_ = Part(start);
    ASSERT_NE(swap_, nullptr) << Log();
  }
  // The swap record, as the engine's format and resize entries reach it.
  static const FS_DRIVER& Driver() {
    const FS_DRIVER* d = ksFindFsDriver(FS_LINUX_SWAP);
    EXPECT_NE(d, nullptr);
    static const FS_DRIVER none{};
    return d ? *d : none;
  }
  partition_info_tag* swap_ = nullptr;
  vt::test::TestBridge bridge_;
};

// ---------------------------------------------------------------------------
// What the tools and the decoder say.

// blkid's low-level probe at the partition's offset.
std::string Blkid(const std::string& img, uint32_t start = kSwap) {
  RunResult r = vt::test::Run({"blkid", "-p", "-O", std::to_string(uint64_t{start} * 512), img});
  return r.out;
}

void ExpectOldSwap(const SwapMachine& m, uint32_t start = kSwap) {
  const std::string b = Blkid(m.Img(), start);
  EXPECT_NE(b.find("TYPE=\"swap\""), std::string::npos) << b;
  EXPECT_NE(b.find("VERSION=\"0\""), std::string::npos) << b;
  const std::string page = m.dir / "page.bin";
  std::vector<uint8_t> p = m.Page(start);
  vt::test::WriteFile(page, std::string(p.begin(), p.end()));
  RunResult f = vt::test::Run({"file", "-s", page});
  EXPECT_NE(f.out.find("Linux old swap file"), std::string::npos) << f.out;
}

// The page map as the page layout defines it: bit k of byte j for page 8j + k.
bool Usable(const std::vector<uint8_t>& page, uint32_t p) { return (page[p / 8] >> (p % 8)) & 1; }

// Page 0 unusable, pages 1 to pages - 1 usable except `bad`, none from `pages` on.
void ExpectMap(const std::vector<uint8_t>& page, uint32_t pages, const std::set<uint32_t>& bad = {}) {
  ASSERT_EQ(page.size(), 4096u);
  EXPECT_EQ(std::string(page.begin() + 4086, page.end()), "SWAP-SPACE");
  uint32_t wrong = 0;
  for (uint32_t p = 0; p < 32688; ++p) {
    const bool want = p >= 1 && p < pages && !bad.count(p);
    if (Usable(page, p) != want && ++wrong <= 5) ADD_FAILURE() << "page " << p << " usable " << Usable(page, p);
  }
  EXPECT_EQ(wrong, 0u);
}

uint64_t SfdiskSize(const std::string& img, uint32_t start) {
  RunResult r = vt::test::Run({"sfdisk", "-d", img});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string re("start= *" + std::to_string(start) + ", size= *([0-9]+), type=82");
  vt::test::ReGroups m;
  if (!(m = vt::test::ReSearch(r.out, re))) {
    ADD_FAILURE() << r.out;
    return 0;
  }
  return std::stoull(m[1]);
}

// A version-0 page of `pages` pages made here: usable 1 .. pages - 1.
std::vector<uint8_t> HandPage(uint32_t pages) {
  std::vector<uint8_t> page(4096, 0);
  for (uint32_t p = 1; p < pages && p < 32688; ++p) page[p / 8] |= uint8_t(1u << (p % 8));
  std::memcpy(page.data() + 4086, "SWAP-SPACE", 10);
  return page;
}

// ---------------------------------------------------------------------------
// Format

constexpr int kAnyFailure = -1;

struct FormatCase {
  const char* name;
  uint32_t size;
  uint32_t test;               // the test flag
  std::vector<uint32_t> bad;   // bad sectors, relative
  int result;
  uint32_t pages;
  std::set<uint32_t> badPages; // the pages the map must show unusable
};
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class LswapFormat : public LswapTest, public testing::WithParamInterface<FormatCase> {};

TEST_P(LswapFormat, PageMapFollowsSizeAndBadSectors) {
  const FormatCase& c = GetParam();
  std::string bad;
  for (uint32_t s : c.bad) bad += (bad.empty() ? "" : ",") + std::to_string(kSwap + s);
  SwapMachine m((kSwap + c.size) / kCyl + 2, c.size, "", bad.empty() ? "" : "BadSectors=" + bad + "\n");
  Open(m);
  // A page left from before must not survive a format.
  const std::vector<uint8_t> before = m.Page();
  // No page yet: the open does not know the partition as swap.
  ASSERT_NE(swap_->ucFsType, FS_LINUX_SWAP);
  const uint8_t fsBefore = swap_->ucFsType;
  ASSERT_NE(Driver().format, nullptr);
  const int rc = Driver().format(swap_, 0, FS_LINUX_SWAP, "ignored", c.test);
  // The record names what was written, and only then.
  EXPECT_EQ(swap_->ucFsType, rc == 0 ? uint8_t{FS_LINUX_SWAP} : fsBefore);
  if (c.result == kAnyFailure)
    EXPECT_NE(rc, 0) << Log();
  else
    EXPECT_EQ(rc, c.result) << Log();
  if (c.result != 0) {
    if (c.result == KSERR_HPFS_TOO_SMALL) {
      EXPECT_EQ(m.Page(), before);
    }
    return;
  }
  ExpectOldSwap(m);
  ExpectMap(m.Page(), c.pages, c.badPages);
  EXPECT_EQ(lswapCheck(swap_), 0) << Log();
  uint32_t free = 0;
  EXPECT_EQ(lswapEstimateFilesAndFreeSects(swap_, &free), 0);
  EXPECT_EQ(free, c.size - 8);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, LswapFormat,
    testing::Values(
        FormatCase{"Smallest", 80, 0, {}, 0, 10, {}},
        FormatCase{"SmallestTested", 80, 1, {}, 0, 10, {}},
        FormatCase{"SmallestTestedBadSectors", 80, 1, {17, 79}, 0, 10, {2, 9}},
        FormatCase{"SmallestUntestedBadSector", 80, 0, {17}, 0, 10, {}},
        FormatCase{"TooSmall", 79, 0, {}, KSERR_HPFS_TOO_SMALL, 0, {}},
        FormatCase{"TooSmallTested", 79, 1, {}, KSERR_HPFS_TOO_SMALL, 0, {}},
        FormatCase{"TooSmallBadSectors", 79, 1, {17}, KSERR_HPFS_TOO_SMALL, 0, {}},
        // Past 261,504 sectors the map has no room: 32,688 pages.
        FormatCase{"Large", 300000, 0, {}, 0, 32688, {}},
        FormatCase{"LargeTested", 300000, 1, {}, 0, 32688, {}},
        FormatCase{"LargeTestedBadSectors", 300000, 1, {100, 261503, 270000}, 0, 32688, {12, 32687}},
        // Only the page itself is tested: the bad sector stays usable.
        FormatCase{"UntestedBadSectorStaysUsable", 300000, 0, {100}, 0, 32688, {}},
        FormatCase{"TestedBadSectors", 8000, 1, {8, 100, 101, 7999}, 0, 1000, {1, 12, 999}},
        FormatCase{"OddSize", 8007, 1, {8006}, 0, 1000, {}},
        // A bad sector in the page: the page cannot be written, and says so.
        FormatCase{"BadSectorInThePage", 8000, 1, {7}, kAnyFailure, 0, {}}),
    [](const testing::TestParamInfo<FormatCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Check

// mkswap's page (the newer signature, version 1) is refused as a version the
// engine does not support, not taken for a damaged page.
TEST_F(LswapTest, CheckRefusesTheNewerSignature) {
  constexpr uint32_t kSize = 8000;
  SwapMachine m(3, kSize);
  const std::string vol = m.dir / "mkswap.img";
  vt::test::MakeSparseImage(vol, uint64_t{kSize} * 512);
  RunResult mk = vt::test::Run({"mkswap", "-q", vol});
  ASSERT_EQ(mk.status, 0) << mk.err;
  const std::string data = vt::test::ReadFile(vol).substr(0, 4096);
  ASSERT_EQ(data.substr(4086), "SWAPSPACE2");
  m.PutPage(std::vector<uint8_t>(data.begin(), data.end()));
  Open(m);
  EXPECT_EQ(lswapCheck(swap_), KSERR_FAT_VERSION) << Log();
  EXPECT_NE(Log().find("Linux swap version 1 is not supported"), std::string::npos) << Log();
  EXPECT_EQ(m.Page(), std::vector<uint8_t>(data.begin(), data.end()));  // never written
}

struct CheckCase {
  const char* name;
  uint32_t size;
  int usablePage;   // a page made usable by hand, -1 none
  int result;
};
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class LswapCheck : public LswapTest, public testing::WithParamInterface<CheckCase> {};

TEST_P(LswapCheck, HandMadePages) {
  const CheckCase& c = GetParam();
  SwapMachine m((kSwap + c.size) / kCyl + 2, c.size);
  std::vector<uint8_t> page = HandPage(lswapSizeInPages(c.size));
  if (c.usablePage >= 0) page[c.usablePage / 8] |= uint8_t(1u << (c.usablePage % 8));
  m.PutPage(page);
  Open(m);
  lswap_info_tag info{};
  EXPECT_EQ(lswapCheck(swap_, &info), c.result) << Log();
  EXPECT_EQ(m.Page(), page);
  if (c.result != 0) return;
  EXPECT_EQ(info.ulStart, kSwap);
  EXPECT_EQ(info.ulEnd, kSwap + c.size - 1);
  EXPECT_EQ(info.ulSize, c.size);
  EXPECT_EQ(info.usStartCyl, 1);
  EXPECT_EQ(info.usStartHead, 0);
  EXPECT_EQ(info.usStartSect, 1);
  EXPECT_EQ(info.usHeads, 255);
  EXPECT_EQ(info.usSectsPerTrack, 63);
  EXPECT_EQ(info.ulSectsPerPage, 8u);
  EXPECT_EQ(info.ulBadSects, 0u);
  EXPECT_EQ(info.ulUsableSects, c.size - 8);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, LswapCheck,
    testing::Values(CheckCase{"Sound", 8000, -1, 0},
                    CheckCase{"SoundLarge", 300000, -1, 0},
                    CheckCase{"FirstPageUsable", 8000, 0, KSERR_FAT_BOOT_SECT},
                    CheckCase{"PageAtTheCountUsable", 8000, 1000, KSERR_FAT_BOOT_SECT},
                    CheckCase{"LastMappedPageUsable", 8000, 32687, KSERR_FAT_BOOT_SECT}),
    [](const testing::TestParamInfo<CheckCase>& i) { return std::string(i.param.name); });

// Damaged pages at random (fixed seed): the check passes exactly those that the
// page layout allows, and never writes.
TEST_F(LswapTest, CheckJudgesRandomPagesAsTheLayoutDoes) {
  constexpr uint32_t kSize = 8000, kPages = 1000;
  SwapMachine m(3, kSize);
  Open(m);
  std::mt19937 rng(1605);
  for (int i = 0; i < 200; ++i) {
    std::vector<uint8_t> page = HandPage(kPages);
    const uint32_t kind = rng() % 5;
    if (kind == 0) {
      for (uint8_t& b : page) b = static_cast<uint8_t>(rng());
    } else if (kind == 1) {
      page[4086 + rng() % 10] ^= static_cast<uint8_t>(1u << (rng() % 8));
    } else if (kind == 2) {
      const uint32_t p = kPages + rng() % (32688 - kPages);
      page[p / 8] |= uint8_t(1u << (p % 8));
    } else if (kind == 3) {
      page[0] |= 1;
    } else {
      const uint32_t p = 1 + rng() % (kPages - 1);  // a bad page is fine
      page[p / 8] &= uint8_t(~(1u << (p % 8)));
    }
    bool sound = std::string(page.begin() + 4086, page.end()) == "SWAP-SPACE" && !Usable(page, 0);
    for (uint32_t p = kPages; p < 32688 && sound; ++p) sound = !Usable(page, p);
    m.PutPage(page);
    EXPECT_EQ(lswapCheck(swap_), sound ? 0 : KSERR_FAT_BOOT_SECT) << "case " << i << " kind " << kind;
    EXPECT_EQ(m.Page(), page) << "case " << i;
  }
}

TEST_F(LswapTest, CheckReportsBadPagesInItsRecord) {
  SwapMachine m(3, 8000);
  std::vector<uint8_t> page = HandPage(1000);
  page[12 / 8] &= uint8_t(~(1u << (12 % 8)));
  page[999 / 8] &= uint8_t(~(1u << (999 % 8)));
  m.PutPage(page);
  Open(m);
  lswap_info_tag info{};
  ASSERT_EQ(lswapCheck(swap_, &info), 0) << Log();
  EXPECT_EQ(info.ulBadSects, 16u);
  EXPECT_EQ(info.ulUsableSects, 8000u - 8 - 16);
}

// ---------------------------------------------------------------------------
// Resize

struct ResizeCase {
  const char* name;
  uint32_t from, to;
  uint32_t options;
  std::vector<uint32_t> bad;       // relative bad sectors
  std::set<uint32_t> badPages;
};
void PrintTo(const ResizeCase& c, std::ostream* os) { *os << c.name; }

class LswapResize : public LswapTest, public testing::WithParamInterface<ResizeCase> {};

TEST_P(LswapResize, TableAndPageFollowTheNewSize) {
  const ResizeCase& c = GetParam();
  std::string bad;
  for (uint32_t s : c.bad) bad += (bad.empty() ? "" : ",") + std::to_string(kSwap + s);
  SwapMachine m(12, c.from, "", bad.empty() ? "" : "BadSectors=" + bad + "\n");
  m.PutPage(HandPage(lswapSizeInPages(c.from)));
  Open(m);
  ASSERT_NE(Driver().resize, nullptr);
  uint32_t out = 99;
  ASSERT_EQ(Driver().resize(swap_, c.to, c.options, &out), 0) << Log();
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(swap_->ulSize, c.to);
  EXPECT_EQ(SfdiskSize(m.Img(), kSwap), c.to);
  ExpectOldSwap(m);
  ExpectMap(m.Page(), lswapSizeInPages(c.to), c.badPages);
  Open(m);
  EXPECT_EQ(lswapCheck(swap_), 0) << Log();
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, LswapResize,
    testing::Values(
        ResizeCase{"Grow", C(2), C(4), 0, {}, {}},
        // The added sectors are tested: a bad one there makes its page unusable.
        ResizeCase{"GrowTested", C(2), C(4), 1, {C(2) + 100, C(4) - 1}, {(C(2) + 100) / 8, (C(4) - 1) / 8}},
        // Not tested: it stays usable, as a swap area would find out itself.
        ResizeCase{"GrowUntested", C(2), C(4), 0, {C(2) + 100}, {}},
        ResizeCase{"GrowPastTheMap", C(2), C(10), 1, {}, {}},
        ResizeCase{"Shrink", C(4), C(1), 0, {}, {}},
        ResizeCase{"ShrinkWithinTheMap", C(10), C(4), 0, {}, {}}),
    [](const testing::TestParamInfo<ResizeCase>& i) { return std::string(i.param.name); });

TEST_F(LswapTest, ResizeBelowTheSmallestSizeChangesNothing) {
  SwapMachine m(3, C(1));
  m.PutPage(HandPage(lswapSizeInPages(C(1))));
  Open(m);
  const std::vector<uint8_t> before = m.Page();
  EXPECT_EQ(lswapResize(swap_, 79, 0), KSERR_HPFS_TOO_SMALL);
  EXPECT_EQ(m.Page(), before);
  EXPECT_EQ(SfdiskSize(m.Img(), kSwap), C(1));
}

// A shrink whose page write fails keeps the partition's size: the page must
// go before the table, or a table write that succeeds would leave the old page
// offering pages past the new end.  Budgets from none to seven sectors tear
// the page anywhere; the table sector would fit in any of them.
TEST_F(LswapTest, ShrinkWithAFailedPageWriteKeepsTheSize) {
  for (uint32_t budget : {0u, 1u, 4u, 7u}) {
    SCOPED_TRACE("FailWritesAfter=" + std::to_string(budget));
    SwapMachine m(12, C(4), "FailWritesAfter=" + std::to_string(budget) + "\n");
    m.PutPage(HandPage(lswapSizeInPages(C(4))));
    Open(m);
    if (HasFatalFailure()) return;
    EXPECT_NE(Driver().resize(swap_, C(1), 0, nullptr), 0) << Log();
    EXPECT_EQ(SfdiskSize(m.Img(), kSwap), C(4));
    EXPECT_EQ(swap_->ulSize, C(4));
    // Whatever part of the page was written, no usable page lies past the
    // partition, so the page still passes.
    const std::vector<uint8_t> page = m.Page();
    for (uint32_t p = 0; p < 32688; ++p)
      if (Usable(page, p)) {
        ASSERT_LT(p, lswapSizeInPages(C(4)));
      }
    if (budget == 0) ExpectMap(page, lswapSizeInPages(C(4)));
    Open(m);
    EXPECT_EQ(lswapCheck(swap_), 0) << Log();
  }
}

// Grows and shrinks at random (fixed seed) on one open machine: after each
// step the table, the page map and the check agree with the new size; bad
// sectors of the partition's far end count only once a tested grow reached them.
TEST_F(LswapTest, RandomResizeSequence) {
  const uint32_t badRel = C(9) + 40;
  SwapMachine m(12, C(2), "", "BadSectors=" + std::to_string(kSwap + badRel) + "\n");
  m.PutPage(HandPage(lswapSizeInPages(C(2))));
  Open(m);
  if (HasFatalFailure()) return;
  std::mt19937 rng(3160);
  bool badMarked = false;
  int markedSteps = 0;
  for (int step = 0; step < 12; ++step) {
    const uint32_t oldSize = swap_->ulSize;
    const uint32_t to = C(1 + rng() % 11);
    const uint32_t options = rng() % 2;
    SCOPED_TRACE("step " + std::to_string(step) + " to " + std::to_string(to) + " options " + std::to_string(options));
    ASSERT_EQ(Driver().resize(swap_, to, options, nullptr), 0) << Log();
    const uint32_t pages = lswapSizeInPages(to);
    if (to <= badRel) badMarked = false;  // the page fell outside and was dropped
    else if (oldSize <= badRel && (options & 1)) badMarked = true;
    std::set<uint32_t> bad;
    if (badMarked && badRel / 8 < pages) bad.insert(badRel / 8);
    markedSteps += !bad.empty();
    EXPECT_EQ(SfdiskSize(m.Img(), kSwap), to);
    ExpectMap(m.Page(), pages, bad);
    EXPECT_EQ(lswapCheck(swap_), 0) << Log();
  }
  // The seed reaches the bad sector with a tested grow.
  EXPECT_GT(markedSteps, 0);
}

// A grow whose table write fails writes no page.
TEST_F(LswapTest, GrowWithAFailedTableWriteKeepsThePage) {
  SwapMachine m(12, C(2), "FailWritesAfter=0\n");
  m.PutPage(HandPage(lswapSizeInPages(C(2))));
  Open(m);
  EXPECT_NE(lswapResize(swap_, C(4), 0), 0) << Log();
  EXPECT_EQ(SfdiskSize(m.Img(), kSwap), C(2));
  ExpectMap(m.Page(), lswapSizeInPages(C(2)));
}

// A grow past what the page maps is refused and changes nothing: the entry
// point's rounding to the largest size must not shrink a partition already
// larger than the map (it did, by three cylinders, and said success).
TEST_F(LswapTest, AGrowPastTheMapIsRefusedAndNeverShrinks) {
  struct Case {
    const char* name;
    uint32_t size, to;
    bool throughEnResize;
  } const cases[] = {
      {"larger than the map, planned grow", 300000, C(25), true},
      {"larger than the map, one cylinder more", 300000, 300000 + kCyl, true},
      {"larger than the map, the file system's entry", 300000, C(20), false},
      {"within the map, the file system's entry past it", C(2), C(20), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SwapMachine m(30, c.size);
    m.PutPage(HandPage(lswapSizeInPages(c.size)));
    Open(m);
    if (HasFatalFailure()) return;
    const std::vector<uint8_t> page = m.Page();
    if (c.throughEnResize) {
      PARTITION_LIMITS* limits = nullptr;
      ASSERT_EQ(enGetResizeLimits(swap_, &limits, 0), 0) << Log();
      limits->InitLimitsForBatch(kSwap, c.to);
      EXPECT_EQ(enResize(swap_, limits, 0), KSERR_RESIZE_TOO_LARGE) << Log();
      delete limits;
    } else {
      EXPECT_EQ(Driver().resize(swap_, c.to, 0, nullptr), KSERR_RESIZE_TOO_LARGE) << Log();
    }
    EXPECT_EQ(swap_->ulSize, c.size);
    EXPECT_EQ(SfdiskSize(m.Img(), kSwap), c.size);
    EXPECT_EQ(m.Page(), page);
    Open(m);
    EXPECT_EQ(lswapCheck(swap_), 0) << Log();
  }
}

// The limits the resize rules ask: the smallest a resize takes (rounded to
// the cylinder grid), the largest within the room after the partition and no
// more than the page map describes.
struct LimitsCase {
  const char* name;
  uint32_t diskCyls;
  uint32_t size;
  uint32_t neighbour;  // start of a partition after the swap partition, 0 none
  uint32_t minSize, maxSize;
};
void PrintTo(const LimitsCase& c, std::ostream* os) { *os << c.name; }

class LswapLimits : public LswapTest, public testing::WithParamInterface<LimitsCase> {};

TEST_P(LswapLimits, RoomAndPageMapBoundTheSize) {
  const LimitsCase& c = GetParam();
  SwapMachine m(c.diskCyls, c.size);
  std::vector<TableEntry> table{{0, 0x80, 0x06, kTrack, C(1) - kTrack, kTrack}, {1, 0, 0x82, kSwap, c.size, kSwap}};
  if (c.neighbour) table.push_back({2, 0, 0x83, c.neighbour, C(1), c.neighbour});
  WriteSectors(m.Img(), 0, TableSector(table));
  m.PutPage(HandPage(lswapSizeInPages(c.size)));
  Open(m);
  if (HasFatalFailure()) return;
  ASSERT_EQ(swap_->ucFsType, FS_LINUX_SWAP);
  ASSERT_NE(Driver().resizeLimits, nullptr);
  uint32_t lo = 0, hi = 0;
  ASSERT_EQ(Driver().resizeLimits(swap_, &lo, &hi), 0);
  EXPECT_EQ(lo, c.minSize);
  EXPECT_EQ(hi, c.maxSize);
  // Both ends are sizes the resize takes.
  EXPECT_GE(lo, 80u);
  EXPECT_EQ(ksFsResizeLimits(swap_, &lo, &hi), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rooms, LswapLimits,
    testing::Values(
        // Room to the disk's end (cylinders 1 to 11).
        LimitsCase{"RoomToTheDiskEnd", 12, C(2), 0, C(1), C(11)},
        // 261,504 sectors end inside cylinder 17 of the partition.
        LimitsCase{"PageMapBound", 30, C(2), 0, C(1), C(17)},
        LimitsCase{"NeighbourAfter", 12, C(2), C(5), C(1), C(4)},
        // Larger than the map describes: the largest size lies below the present one.
        LimitsCase{"LargerThanTheMap", 30, 300000, 0, C(1), C(17)}),
    [](const testing::TestParamInfo<LimitsCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Move

struct MoveCase {
  const char* name;
  uint32_t from, to;
};
void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

class LswapMove : public LswapTest, public testing::WithParamInterface<MoveCase> {};

// Only the page moves: every other sector of the disk keeps what it held.
TEST_P(LswapMove, OnlyThePageMoves) {
  const MoveCase& c = GetParam();
  constexpr uint32_t kSize = C(2);
  SwapMachine m(12, kSize);
  // Rewrite the table with the swap partition at `from`, and fill the disk
  // past cylinder 1 with a pattern.
  WriteSectors(m.Img(), 0, TableSector({{0, 0x80, 0x06, kTrack, C(1) - kTrack, kTrack}, {1, 0, 0x82, c.from, kSize, c.from}}));
  WriteSectors(m.Img(), C(1), movetest::Pattern(C(1), C(11), 0x3C));
  const std::vector<uint8_t> page = HandPage(lswapSizeInPages(kSize));
  m.PutPage(page, c.from);
  const std::string before = m.dir / "before.img";
  ASSERT_EQ(vt::test::Run({"cp", "--sparse=always", m.Img(), before}).status, 0);

  Open(m, c.from);
  ASSERT_EQ(swap_->ucFsType, FS_LINUX_SWAP);
  ASSERT_EQ(ksMove(swap_, c.to, 0), 0) << Log();
  EXPECT_EQ(swap_->ulStart, c.to);

  EXPECT_EQ(SfdiskSize(m.Img(), c.to), kSize);
  ExpectOldSwap(m, c.to);
  WriteSectors(before, c.to, page);
  RunResult cmp = vt::test::Run({"cmp", "-i", std::to_string(uint64_t{C(1)} * 512), before, m.Img()});
  EXPECT_EQ(cmp.status, 0) << cmp.out << cmp.err;

  Open(m, c.to);
  EXPECT_EQ(lswapCheck(swap_), 0) << Log();
}

// Bad sectors found at the new place become unusable pages of the moved page.
TEST_F(LswapTest, MoveMarksTheNewPlacesBadSectors) {
  constexpr uint32_t kSize = C(2), kTo = C(6);
  SwapMachine m(12, kSize, "", "BadSectors=" + std::to_string(kTo + 100) + "," + std::to_string(kSwap + 200) + "\n");
  m.PutPage(HandPage(lswapSizeInPages(kSize)));
  Open(m);
  ASSERT_EQ(ksMove(swap_, kTo, MOVE_MODE_TEST_BAD_SECTS), 0) << Log();
  EXPECT_EQ(SfdiskSize(m.Img(), kTo), kSize);
  // The old place's bad sector is not the new place's.
  ExpectMap(m.Page(kTo), lswapSizeInPages(kSize), {100 / 8});
  Open(m, kTo);
  EXPECT_EQ(lswapCheck(swap_), 0) << Log();
}

INSTANTIATE_TEST_SUITE_P(
    Places, LswapMove,
    testing::Values(MoveCase{"UpIntoFreeSpace", C(1), C(6)}, MoveCase{"UpOverItself", C(1), C(2)},
                    MoveCase{"DownIntoFreeSpace", C(6), C(1)}, MoveCase{"DownOverItself", C(4), C(3)}),
    [](const testing::TestParamInfo<MoveCase>& i) { return std::string(i.param.name); });

}  // namespace
