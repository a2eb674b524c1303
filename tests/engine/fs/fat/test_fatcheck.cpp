// The FAT integrity check on volumes made by mkfs.fat and mtools and then
// damaged by byte patches: its findings against fsck.fat -n (whether a volume
// is damaged and the kind of damage), its statistics against fsck.fat -v, the
// error manager's limits, the progress and the volume left unchanged.
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include "tests/support/retext.h"
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/kernel/kserror.h"
#include "engine/core/kernel/kspref.h"
#include "engine/fs/fat/fatcheck.h"
#include "engine/fs/fat/fatdir.h"
#include "engine/fs/fat/fatvol.h"
#include "tests/engine/fs/fat/fat_fixture.h"
#include "tests/engine/fs/fat/fat_image.h"
#include "tests/engine/fs/fat/fatvol_testutil.h"
#include "tests/support/test_bridge.h"

namespace {

using namespace fattest;
using namespace fatvoltest;
using vt::test::TempDir;
using vt::test::TestBridge;

// Builds FAT volumes, damages them on purpose and compares what CheckIntegrity reports with what
// fsck.fat says about the same bytes. MakeBase or FillVolume makes a sound volume file, a FatImage
// patches it and has to be saved, and RunCheck then puts it into a fresh FatMachine, runs the
// check and copies everything of interest into an Outcome. The tests look only at that Outcome,
// because the volume object and the bridge are gone once RunCheck returns. Table rows cover one
// kind of damage each for FAT12, FAT16 and FAT32, and a seeded random test mixes several.
constexpr uint64_t kFat16Sects = 32768;  // 16 MB, 2 KB clusters with -s 4

// The base volume of the damage table: two files in the root, a directory
// with a file and a directory in it.
void MakeBase(const std::string& vol, const std::string& scratch, uint64_t sectors,
              const std::vector<std::string>& mkfs) {
  // With 2 KB clusters A.BIN and C.BIN take three clusters each (5000 / 2048 rounded up) and B.BIN
  // two. The damage rows rely on A.BIN and B.BIN having a second cluster.
  MkfsFat(vol, sectors, mkfs);
  // Three files are too few for FillVolume to make its gap, which comes at the fifth file, so no
  // GAP2.TMP is left on this volume.
  FillVolume(vol, scratch,
             {{"::A.BIN", Pattern(5000, 1)}, {"::B.BIN", Pattern(3000, 2)}, {"::SUB/C.BIN", Pattern(5000, 3)}});
  // Has to follow FillVolume, which creates SUB. D2 stays empty and gives the loop rows a
  // directory one level further down.
  ASSERT_EQ(Mtools("mmd", vol, {"::SUB/D2"}).status, 0);
}

// What the check did on a volume: its status, the codes logged (in order),
// the values of each, the debug log.
struct Outcome {
  // Starts at -1 so that an Outcome that was never filled cannot pass for a successful check,
  // which is 0.
  int status = -1;
  std::vector<int> codes;
  // Parallel to codes: values[i] holds the numbers logged with codes[i].
  std::vector<std::vector<uint32_t>> values;
  std::string log;
  // Digests of the whole machine image; equal ones mean that the check wrote nothing.
  uint64_t diskBefore = 0, diskAfter = 0;
  uint32_t files = 0, dirs = 0, fileClusts = 0, dirClusts = 0, longNames = 0, hiddenFiles = 0, hiddenDirs = 0;
  uint32_t slack = 0;
  // Whether the volume had a directory table after the check; tableDirs is its count, or 0 without
  // a table.
  bool tableBuilt = false;
  uint32_t tableDirs = 0;
};

// The defaults give a locked volume, the EA check included and the error list's limits untouched.
struct CheckOptions {
  bool lock = true;
  bool ignoreEas = false;
  // Error manager limits: unfixed limit and the severity it counts (0: as
  // the library made it).
  uint32_t unfixedLimit = 0;
  // Only used when unfixedLimit is not 0, since RunCheck passes both in one call.
  uint32_t limitedSeverity = 0;
};

// Runs one integrity check on a machine built for this call alone, so calls do not influence each
// other and the caller may patch volFile again between two of them. `type` is the partition type
// byte and should fit the FAT kind that mkfs made.
Outcome RunCheck(const std::string& volFile, uint64_t sectors, uint8_t type, const CheckOptions& opt = {}) {
  Outcome o;
  FatMachine m(sectors, type);
  m.PutVolume(volFile);
  m.Open();
  PREFERENCES prefs;
  if (opt.ignoreEas) prefs.options |= KSPREF_IGNORE_OS2_EAS;
  TestBridge bridge(&prefs);
  // The limits must be in place before CheckIntegrity starts logging. The number of errors as such
  // stays unbounded; only unfixed ones of the given severity count.
  if (opt.unfixedLimit) G_pErrorList->SetupErrorList(KSLIST_UNBOUNDED, opt.unfixedLimit, opt.limitedSeverity);
  // Taken after Open, so that the comparison covers the check and the locking around it and
  // nothing done earlier.
  o.diskBefore = FileDigest(m.Image());
  {
    // The inner block ends the volume's life before the second digest, so a write made by Unlock
    // or by the destructor would show up as well.
    FAT_VOLUME vol(m.Part());
    if (opt.lock) {
      // EXPECT and not ASSERT: the function returns a value, and ASSERT works only in functions
      // returning void.
      EXPECT_EQ(vol.Lock(), 0);
    }
    o.status = vol.CheckIntegrity();
    // The statistics and the directory table belong to `vol` and have to be copied out before the
    // block ends.
    o.files = vol.statFiles;
    o.dirs = vol.statDirs;
    o.fileClusts = vol.statFileClusts;
    o.dirClusts = vol.statDirClusts;
    o.longNames = vol.statLongNames;
    o.hiddenFiles = vol.statHiddenFiles;
    o.hiddenDirs = vol.statHiddenDirs;
    o.slack = vol.statSlackBytes;
    o.tableBuilt = vol.dirTable != nullptr;
    o.tableDirs = vol.dirTable ? vol.dirTable->count : 0;
    vol.Unlock(0);
  }
  for (uint32_t i = 0; i < G_pErrorList->GetErrorCount(); ++i) {
    KSERROR* e = nullptr;
    G_pErrorList->FindError(e, i);
    // An index without an error is skipped for both lists, which keeps codes and values in step.
    if (!e) continue;
    o.codes.push_back(e->code);
    std::vector<uint32_t> vals;
    for (uint32_t k = 0; k < e->GetValueCount(); ++k) vals.push_back(e->GetValue(k));
    o.values.push_back(vals);
  }
  o.log = m.Log();
  // Read after the volume is gone; see diskBefore for the other half.
  o.diskAfter = FileDigest(m.Image());
  return o;
}

// Joins the codes with blanks, for failure messages only.
std::string Codes(const std::vector<int>& codes) {
  std::string s;
  for (int c : codes) s += std::to_string(c) + " ";
  return s;
}

// ---------------------------------------------------------------------------
// The damage table.

struct DamageRow {
  // Becomes part of the test's name, so it may hold letters, digits and underscores only.
  const char* name;
  // Applied to the saved volume before either checker sees it. It looks up clusters and entries
  // when it runs, so one row serves all FAT widths.
  std::function<void(FatImage&)> damage;
  // A set: neither the order nor repeats matter. An empty set also means that fsck.fat has to find
  // the volume clean.
  std::set<int> codes;      // what the check logs
  int status;               // what it returns (7: a fatal finding stopped it)
  // Searched for as a substring of fsck.fat's output; an empty string skips the search, and the
  // same goes for debugLine.
  const char* fsckSays;     // the kind of damage in fsck.fat's words ("" clean)
  const char* debugLine;    // our line naming the finding
};

// The FAT entry of a file's first cluster is the number of its second one. This holds only for
// files of two clusters or more; for a shorter file the result would be the end mark.
uint32_t Second(const FatImage& img, const char* path) { return img.Fat(img.StartOf(img.Entry(path))); }

// Each row patches one thing, but one patch can have several findings. Pointing A.BIN's first FAT
// entry out of range gives a bad link and also leaves the rest of its chain without an owner,
// hence the lost clusters. Offset 28 of a directory entry is the file size: 9000 bytes there need
// five 2 KB clusters where the chain has three. Cross-linked files and a bad cluster within a
// chain end the check with KSERR_CANCELLED; the other rows let it run to its end with 0.
std::vector<DamageRow> DamageRows() {
  return {
      {"Clean", [](FatImage&) {}, {}, 0, "", ""},
      {"CrossLinkedFiles",
       [](FatImage& i) { i.SetFat(i.StartOf(i.Entry("B.BIN")), Second(i, "A.BIN")); },
       {KSERR_CROSSLINKED_FILES}, KSERR_CANCELLED, "share clusters", "is cross-linked at"},
      {"LostChain", [](FatImage& i) { i.SetFat(i.FreeClust(), i.Eoc()); }, {KSERR_FAT_LOST_CLUSTERS}, 0,
       "Reclaimed 1 unused cluster", "A lost cluster chain was found, starting with #"},
      {"SizeTooBig", [](FatImage& i) { i.Put32(i.Entry("A.BIN") + 28, 9000); }, {KSERR_FAT_SIZE_MISMATCH}, 0,
       "File size is 9000 bytes, cluster chain length is", "size is too large for cluster allocation"},
      {"SizeTooSmall", [](FatImage& i) { i.Put32(i.Entry("SUB/C.BIN") + 28, 1000); }, {KSERR_FAT_SIZE_MISMATCH},
       0, "File size is 1000 bytes, cluster chain length is >", "size is too small for cluster allocation"},
      {"ZeroSizeWithChain", [](FatImage& i) { i.Put32(i.Entry("B.BIN") + 28, 0); }, {KSERR_FAT_SIZE_MISMATCH}, 0,
       "File size is 0 bytes", "B.BIN size is too small"},
      {"FatCopiesDiffer", [](FatImage& i) { i.SetFat(i.FreeClust() + 7, 0x55, 1); }, {KSERR_FAT_COPIES_DIFFER}, 0,
       "FATs differ", "FAT 1 does not match the primary FAT"},
      {"InvalidFatEntry", [](FatImage& i) { i.SetFat(i.StartOf(i.Entry("A.BIN")), i.clusters + 100); },
       {KSERR_FAT_BAD_DIR_CLUST, KSERR_FAT_LOST_CLUSTERS}, 0, "out of range", "Invalid cluster entry #"},
      {"InvalidStartCluster", [](FatImage& i) { i.SetStart(i.Entry("B.BIN"), i.clusters + 100); },
       {KSERR_FAT_BAD_DIR_CLUST, KSERR_FAT_LOST_CLUSTERS}, 0, "Start cluster beyond limit",
       "Invalid starting cluster, file B.BIN"},
      // A's chain ends in a free cluster: the link, the file too long for
      // it, and its third cluster lost.
      {"ChainIntoFreeCluster", [](FatImage& i) { i.SetFat(Second(i, "A.BIN"), 0); },
       {KSERR_FAT_BAD_DIR_CLUST, KSERR_FAT_SIZE_MISMATCH, KSERR_FAT_LOST_CLUSTERS}, 0, "free cluster",
       "(a free cluster)"},
      {"DirectoryLoopToItself",
       [](FatImage& i) {
         const uint32_t sub = i.StartOf(i.Entry("SUB"));
         // The new entry is a directory (attribute 0x10) starting at SUB's own cluster, so a walk
         // that followed it would enter SUB again and again. It is expected as a cross-link, and
         // the check still finishes with 0.
         i.PutEntry(i.FreeSlot(sub), "LOOP", 0x10, sub, 0);
       },
       {KSERR_CROSSLINKED_FILES}, 0, "Start does point to containing directory", "File LOOP is cross-linked at"},
      {"DirectoryLoopToParent",
       [](FatImage& i) {
         const uint32_t sub = i.StartOf(i.Entry("SUB"));
         // Here the loop takes two steps, SUB to D2 and through BACK to SUB again, so comparing an
         // entry with its own directory is not enough to notice it.
         i.PutEntry(i.FreeSlot(i.StartOf(i.Entry("SUB/D2"))), "BACK", 0x10, sub, 0);
       },
       {KSERR_CROSSLINKED_FILES}, 0, "containing directory's parent", "File BACK is cross-linked at"},
      {"BadClusterInChain", [](FatImage& i) { i.SetFat(Second(i, "A.BIN"), i.Bad()); }, {KSERR_FAT_DATA_IN_BAD},
       KSERR_CANCELLED, "bad cluster", "Bad cluster at"},
      {"FreeBadCluster",
       [](FatImage& i) {
         i.SetFat(i.FreeClust(), i.Bad());
         // A cluster marked bad is no longer free, so the free count goes down by one along with
         // it. The row must be clean for both checkers.
         i.AdjustFree(-1);
       },
       {}, 0, "", ""},
  };
}

// One volume geometry: its size, the partition type byte for the machine and the mkfs.fat options
// that force the FAT width and the cluster size.
struct KindRow {
  const char* name;
  uint64_t sectors;
  uint8_t type;
  std::vector<std::string> mkfs;
};

// Every pair of a KindRow and a DamageRow is a test of its own, 3 x 14 = 42 in all.
class FatCheckDamage : public ::testing::TestWithParam<std::tuple<KindRow, DamageRow>> {};

TEST_P(FatCheckDamage, AgreesWithFsckOnDamageAndKind) {
  const auto& [kind, row] = GetParam();
  TempDir tmp;
  const std::string vol = tmp / "vol.img";
  MakeBase(vol, tmp.path(), kind.sectors, kind.mkfs);
  {
    FatImage img(vol);
    row.damage(img);
    // Without Save the patches stay in memory, and both checkers would read the undamaged file.
    img.Save();
  }
  // -n keeps fsck.fat from repairing anything, so RunCheck afterwards reads the same damaged
  // bytes.
  const auto fsck = vt::test::Run({"fsck.fat", "-n", vol});
  const std::string said = fsck.out + fsck.err;
  const Outcome o = RunCheck(vol, kind.sectors, kind.type);

  // The two must agree on whether there is damage at all: fsck.fat's exit status is not 0 exactly
  // when the row expects codes.
  EXPECT_EQ(fsck.status != 0, !row.codes.empty()) << said;
  if (*row.fsckSays) {
    EXPECT_NE(said.find(row.fsckSays), std::string::npos) << said;
  }
  EXPECT_EQ(std::set<int>(o.codes.begin(), o.codes.end()), row.codes) << Codes(o.codes) << o.log;
  EXPECT_EQ(o.status, row.status) << o.log;
  if (*row.debugLine) {
    EXPECT_NE(o.log.find(row.debugLine), std::string::npos) << o.log;
  }
  EXPECT_TRUE(o.diskBefore == o.diskAfter) << "the check changed the disk";
}

// The sizes fit the FAT widths: 8192 sectors at 4 each stay near 2048 clusters, within FAT12,
// while 68000 one-sector clusters leave more than the 65525 that FAT32 needs after the FATs are
// taken off.
const KindRow kKinds[] = {
    {"Fat16", kFat16Sects, 0x06, {"-F", "16", "-s", "4"}},
    {"Fat12", 8192, 0x01, {"-F", "12", "-s", "4"}},
    {"Fat32", 68000, 0x0B, {"-F", "32", "-s", "1"}},
};

INSTANTIATE_TEST_SUITE_P(Table, FatCheckDamage, ::testing::Combine(::testing::ValuesIn(kKinds), ::testing::ValuesIn(DamageRows())),
                         [](const auto& info) {
                           // Gives names such as Fat16_LostChain. They have to be unique within
                           // the suite, which the pair of both names ensures.
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// ---------------------------------------------------------------------------

TEST(FatCheck, LostChainCarriesItsClusterNumber) {
  TempDir tmp;
  const std::string vol = tmp / "vol.img";
  MakeBase(vol, tmp.path(), kFat16Sects, {"-F", "16", "-s", "4"});
  uint32_t lost = 0;
  {
    FatImage img(vol);
    // Three past the first free cluster, so that a check reporting just the first free number
    // would fail.
    lost = img.FreeClust() + 3;
    img.SetFat(lost, img.Eoc());
    img.Save();
  }
  const Outcome o = RunCheck(vol, kFat16Sects, 0x06);
  ASSERT_EQ(o.codes, std::vector<int>{KSERR_FAT_LOST_CLUSTERS});
  EXPECT_EQ(o.values[0], std::vector<uint32_t>{lost});
  // The line end belongs to the search: without it, #12 would also be found in #120.
  EXPECT_NE(o.log.find("starting with #" + std::to_string(lost) + "\r\n"), std::string::npos);
}

TEST(FatCheck, SizesAreComparedOnlyWhileLocked) {
  TempDir tmp;
  const std::string vol = tmp / "vol.img";
  MakeBase(vol, tmp.path(), kFat16Sects, {"-F", "16", "-s", "4"});
  {
    FatImage img(vol);
    img.Put32(img.Entry("A.BIN") + 28, 9000);  // three clusters' worth needs five
    img.Save();
  }
  CheckOptions unlocked;
  unlocked.lock = false;
  // The same damaged file is checked twice; only the lock differs, so the lock alone decides
  // whether the wrong size is reported.
  EXPECT_TRUE(RunCheck(vol, kFat16Sects, 0x06, unlocked).codes.empty());
  EXPECT_EQ(RunCheck(vol, kFat16Sects, 0x06).codes, std::vector<int>{KSERR_FAT_SIZE_MISMATCH});
}

// A FAT of five comparison pieces (FAT32, clusters of one sector): a second copy
// differing in one entry only -- at either side of a piece's end, or the
// last cluster's -- is found, once.
TEST(FatCheck, CopiesDifferingAnywhereAreFound) {
  TempDir tmp;
  const std::string vol = tmp / "vol.img";
  constexpr uint64_t kSects = 80000;
  MakeBase(vol, tmp.path(), kSects, {"-F", "32", "-s", "1"});
  const std::string clean = tmp / "clean.img";
  std::filesystem::copy_file(vol, clean);
  uint32_t last = 0;
  {
    FatImage img(vol);
    // Makes sure that the FAT reaches past two 64 KB pieces, or the entries patched below would
    // not lie at piece borders.
    ASSERT_GT(uint64_t{img.spf} * img.bps, 2u * 65536);
    // Cluster numbers start at 2, so the last one is the count plus 1.
    last = img.clusters + 1;
  }
  // A 64 KB piece holds 65536 / 4 = 16384 FAT32 entries: 16383 is the last of the first piece,
  // 16384 the first of the second and 32768 the first of the third.
  for (const uint32_t c : {16383u, 16384u, 32768u, last}) {
    SCOPED_TRACE(c);
    // Back to the sound volume each time, so exactly one entry differs per round.
    std::filesystem::copy_file(clean, vol, std::filesystem::copy_options::overwrite_existing);
    {
      FatImage img(vol);
      // XOR with a value other than 0 changes the entry whatever it held. The last argument picks
      // the second copy; the first stays right, so no other finding can arise.
      img.SetFat(c, img.Fat(c) ^ 0x5A, 1);
      img.Save();
    }
    const Outcome o = RunCheck(vol, kSects, 0x0C);
    EXPECT_EQ(o.status, 0);
    // Comparing the vector and not a set also proves that the difference is logged only once.
    EXPECT_EQ(o.codes, std::vector<int>{KSERR_FAT_COPIES_DIFFER});
  }
  std::filesystem::copy_file(clean, vol, std::filesystem::copy_options::overwrite_existing);
  EXPECT_TRUE(RunCheck(vol, kSects, 0x0C).codes.empty());
}

// With the resize settings (stop after the first unfixed error of severity
// 96) a warning passes and an error stops the check with 983.
TEST(FatCheck, ErrorManagerLimitsDecideWhetherTheCheckStops) {
  TempDir tmp;
  const std::string vol = tmp / "vol.img";
  MakeBase(vol, tmp.path(), kFat16Sects, {"-F", "16", "-s", "4"});
  CheckOptions resize;
  // One unfixed error of the limited severity is enough to stop.
  resize.unfixedLimit = 1;
  resize.limitedSeverity = KSERR_SEV_ERROR;
  {
    FatImage img(vol);
    // Only the second FAT copy is changed, which counts as a warning and so does not use up the
    // limit.
    img.SetFat(img.FreeClust() + 7, 0x55, 1);
    img.Save();
  }
  Outcome o = RunCheck(vol, kFat16Sects, 0x06, resize);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.codes, std::vector<int>{KSERR_FAT_COPIES_DIFFER});
  {
    FatImage img(vol);
    const uint32_t f = img.FreeClust();
    img.SetFat(f, img.Eoc());
    // A second chain of one cluster, separate from the first because each carries its own end
    // mark. The FAT difference from the first half is still on the volume and is logged again
    // before them.
    img.SetFat(f + 2, img.Eoc());
    img.Save();
  }
  o = RunCheck(vol, kFat16Sects, 0x06, resize);
  EXPECT_EQ(o.status, KSERR_TOO_MANY_ERRORS);
  // The first lost chain stopped it: the second was never reported.
  EXPECT_EQ(o.codes, (std::vector<int>{KSERR_FAT_COPIES_DIFFER, KSERR_FAT_LOST_CLUSTERS}));
}

// ---------------------------------------------------------------------------
// Statistics against fsck.fat -v.

uint32_t FsckFiles(const std::string& text) {
  vt::test::ReGroups m;
  // Without a match the result is 0xFFFFFFFF, a count no volume here can reach, so a changed
  // output format fails the comparison.
  if (!(m = vt::test::ReSearch(text, R"((\d+) files?, \d+/\d+ clusters)"))) return 0xFFFFFFFF;
  return static_cast<uint32_t>(std::stoul(m[1]));
}

class FatCheckStats : public ::testing::TestWithParam<KindRow> {};

TEST_P(FatCheckStats, EqualFsckVerbose) {
  const KindRow k = GetParam();
  TempDir tmp;
  const std::string vol = tmp / "vol.img";
  MkfsFat(vol, k.sectors, k.mkfs);
  // Read from the still empty volume because the file sizes depend on the cluster size. Its FAT is
  // out of date after FillVolume, so only the geometry is used later.
  FatImage geometry(vol);
  const Files files = MixedFiles(geometry.ClustBytes());
  FillVolume(vol, tmp.path(), files);
  ASSERT_EQ(Mtools("mattrib", vol, {"+h", "::TINY.TXT"}).status, 0);
  ASSERT_EQ(Mtools("mattrib", vol, {"+h", "::OTHER"}).status, 0);
  const FsckReport f = Fsck(vol);
  ASSERT_EQ(f.status, 0) << f.text;

  const Outcome o = RunCheck(vol, k.sectors, k.type);
  EXPECT_EQ(o.status, 0) << o.log;
  EXPECT_TRUE(o.codes.empty()) << Codes(o.codes);
  // fsck counts files and directories alike, the root not among them.
  const uint32_t rootDirs = geometry.fat32 ? 1 : 0;
  EXPECT_EQ(o.files + o.dirs - rootDirs, FsckFiles(f.text)) << f.text;
  EXPECT_EQ(o.fileClusts + o.dirClusts, f.usedClusters) << f.text;
  // SUB, SUB/DEEP, SUB/DEEP/DEEPER, OTHER (+ the FAT32 root).
  EXPECT_EQ(o.dirs, 4 + rootDirs);
  // FillVolume leaves GAP2.TMP, a copy of the fifth file, behind.
  const std::string& gap = std::next(files.begin(), 4)->second;
  EXPECT_EQ(o.files, files.size() + 1);
  EXPECT_EQ(o.hiddenFiles, 1u);
  EXPECT_EQ(o.hiddenDirs, 1u);
  // "A Long File Name.data": 21 characters, two long-name entries.
  EXPECT_EQ(o.longNames, 2u);
  const uint64_t cb = geometry.ClustBytes();
  // Slack is the size rounded up to whole clusters minus the size: 5000 bytes in 2 KB clusters
  // take 6144 and waste 1144. An empty file has no cluster and adds 0.
  uint64_t slack = (gap.size() + cb - 1) / cb * cb - gap.size();
  for (const auto& [path, data] : files) slack += (data.size() + cb - 1) / cb * cb - data.size();
  EXPECT_EQ(o.slack, slack);
  // The directory table: the root and every directory.
  EXPECT_TRUE(o.tableBuilt);
  EXPECT_GE(o.tableDirs, 5u);
  EXPECT_NE(o.log.find("CheckEas\r\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FatCheckStats,
                         ::testing::Values(KindRow{"Fat12", 8192, 0x01, {"-F", "12", "-s", "2"}},
                                           KindRow{"Fat16", kFat16Sects, 0x06, {"-F", "16", "-s", "4"}},
                                           KindRow{"Fat32", 68000, 0x0B, {"-F", "32", "-s", "1"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Progress.

TEST(FatCheck, ProgressRangesAndCancel) {
  TempDir tmp;
  const std::string vol = tmp / "vol.img";
  MakeBase(vol, tmp.path(), kFat16Sects, {"-F", "16", "-s", "4"});
  FatMachine m(kFat16Sects, 0x06);
  m.PutVolume(vol);
  m.Open();
  // Leaving out the EA check must not leave the bar short of 100, so both ways are run.
  for (const bool ignore : {false, true}) {
    PREFERENCES prefs;
    if (ignore) prefs.options |= KSPREF_IGNORE_OS2_EAS;
    TestBridge bridge(&prefs);
    FAT_VOLUME v(m.Part());
    ASSERT_EQ(v.CheckIntegrity(), 0);
    const auto calls = bridge.Texts("Progress");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(bridge.Last("Progress")->progress.bPercent, 100);
    // The bar never moves back.
    uint32_t last = 0;
    for (const vt::test::BridgeCall& c : bridge.Calls()) {
      // The bridge records other calls too, whose progress values do not count here.
      if (c.slot != "Progress") continue;
      EXPECT_GE(c.progress.bPercent, last);
      last = c.progress.bPercent;
    }
  }
  // A cancel at the third report ends the check with 7.
  TestBridge bridge;
  // The third Progress call is answered with 7, the cancel answer, and CheckIntegrity has to hand
  // it on as its own result.
  bridge.AnswerAt("Progress", 3, 7);
  FAT_VOLUME v(m.Part());
  EXPECT_EQ(v.CheckIntegrity(), KSERR_CANCELLED);
}

TEST(FatCheck, IgnoringEaErrorsSkipsTheEaCheck) {
  TempDir tmp;
  const std::string vol = tmp / "vol.img";
  MakeBase(vol, tmp.path(), kFat16Sects, {"-F", "16", "-s", "4"});
  CheckOptions ignore;
  ignore.ignoreEas = true;
  const Outcome o = RunCheck(vol, kFat16Sects, 0x06, ignore);
  EXPECT_EQ(o.status, 0);
  // EqualFsckVerbose expects this line with the default options, so its absence here is due to the
  // option.
  EXPECT_EQ(o.log.find("CheckEas\r\n"), std::string::npos);
}

TEST(FatCheck, EntryPointChecksThePartition) {
  TempDir tmp;
  const std::string vol = tmp / "vol.img";
  MakeBase(vol, tmp.path(), kFat16Sects, {"-F", "16", "-s", "4"});
  {
    FatImage img(vol);
    img.SetFat(img.FreeClust(), img.Eoc());
    img.Save();
  }
  FatMachine m(kFat16Sects, 0x06);
  m.PutVolume(vol);
  m.Open();
  TestBridge bridge;
  // Findings do not change the result: the lost chain is in the error list while the call returns
  // 0.
  EXPECT_EQ(FatCheckFs(m.Part()), 0);
  EXPECT_EQ(G_pErrorList->GetErrorCount(), 1u);
  // The volume that the call set up must be off the partition again afterwards.
  EXPECT_EQ(m.Part()->pVolume, nullptr);
  // A volume of another kind holding the partition is not replaced.
  VOLUME_BASE other(m.Part());
  EXPECT_EQ(FatCheckFs(m.Part()), KSERR_VOLUME_IN_USE);
}

// ---------------------------------------------------------------------------
// Randomized damage: a fixed seed, a bounded number of cases.  The check never
// hangs, never writes, ends with 0 or a fatal finding's 7, and calls a volume
// damaged exactly when fsck.fat does.

TEST(FatCheckRandom, DamagedExactlyWhenFsckSaysSo) {
  const uint32_t seed = 20261217;
  // The standard fixes the output of mt19937, so a seed and case number from a failure message
  // lead back to the same damage.
  std::mt19937 rng(seed);
  TempDir tmp;
  const std::string base = tmp / "base.img";
  // Two sectors per cluster, which has to match the 1024 given to MixedFiles.
  MkfsFat(base, kFat16Sects, {"-F", "16", "-s", "2"});
  FillVolume(base, tmp.path(), MixedFiles(1024));
  // The order matters: the first seven are files and the last three directories, and the size
  // damage below draws from the first seven only.
  std::vector<std::string> paths = {"EMPTY.TXT", "ONE.BIN", "TINY.TXT", "FRAG.BIN", "SUB/INNER.BIN", "SUB/DEEP/BIG.BIN",
                                    "OTHER/X.BIN", "SUB", "SUB/DEEP", "OTHER"};
  int damaged = 0;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " case " + std::to_string(round));
    const std::string vol = tmp / "case.img";
    std::remove(vol.c_str());
    vt::test::MakeSparseImage(vol, kFat16Sects * 512);
    // Each round starts from a new copy of the base, so damage never adds up between rounds.
    CopyRange(base, 0, vol, 0, kFat16Sects * 512);
    {
      FatImage img(vol);
      // Collected before any damage, so a cluster freed by the first patch of a round can still be
      // drawn by the next one.
      std::vector<uint32_t> used;
      for (uint32_t c = 2; c < img.clusters + 2; ++c)
        if (img.Fat(c) != 0) used.push_back(c);
      auto pick = [&](const std::vector<uint32_t>& v) { return v[rng() % v.size()]; };
      const int damages = 1 + static_cast<int>(rng() % 3);
      for (int d = 0; d < damages; ++d) {
        switch (rng() % 7) {
          case 0: img.SetFat(pick(used), pick(used)); break;
          case 1: img.SetFat(pick(used), img.Eoc()); break;
          case 2: img.SetFat(pick(used), 0); break;
          case 3: img.SetFat(pick(used), img.Bad()); break;
          // The last valid number is clusters + 1, so this starts at the first one out of range.
          case 4: img.SetFat(pick(used), img.clusters + 2 + rng() % 100); break;
          case 5: {
            const uint64_t e = img.Entry(paths[rng() % 7]);
            // A size below eight clusters, 0 to 8191 bytes here. Entry gives 0 when the path is
            // not found, which can happen after an earlier patch of the same round cut off its
            // directory.
            if (e) img.Put32(e + 28, rng() % (8 * img.ClustBytes()));
            break;
          }
          case 6: {
            const uint64_t e = img.Entry(paths[rng() % paths.size()]);
            // Half of the time a cluster that is in use, which may cross-link, and otherwise one
            // beyond the volume.
            if (e) img.SetStart(e, rng() % 2 ? pick(used) : img.clusters + 2 + rng() % 50);
            break;
          }
        }
      }
      img.Save();
    }
    const auto fsck = vt::test::Run({"fsck.fat", "-n", vol});
    const Outcome o = RunCheck(vol, kFat16Sects, 0x06);
    EXPECT_TRUE(o.status == 0 || o.status == KSERR_CANCELLED) << o.status;
    // Patches may have no effect, such as writing the value already there, so clean rounds are
    // allowed as long as both checkers agree.
    EXPECT_EQ(fsck.status != 0, !o.codes.empty()) << fsck.out << fsck.err << "\nours: " << Codes(o.codes) << o.log;
    EXPECT_TRUE(o.diskBefore == o.diskAfter);
    if (!o.codes.empty()) ++damaged;
  }
  // Guards the test itself: were nearly all rounds clean, the agreement would prove little.
  EXPECT_GT(damaged, 10);
}

}  // namespace
