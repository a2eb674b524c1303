// The cluster-move executor on mkfs.fat + mcopy volumes: random maps with
// cycles and chains of occupied destinations, the FAT32 root, maps it must
// refuse, a pass that cannot make progress, and power loss at many points of
// a run (every file still reads as written).
#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/fs/fat/fatdir.h"
#include "engine/fs/fat/fatexec.h"
#include "engine/fs/fat/fattable.h"
#include "engine/fs/fat/fatvol.h"
#include "platform/machine/machine.h"
#include "tests/engine/fs/fat/fat_fixture.h"
#include "tests/engine/fs/fat/fatgeo_testutil.h"
#include "tests/engine/fs/fat/fatvol_testutil.h"

namespace {

using namespace fattest;
using namespace fatvoltest;
using namespace fatgeotest;
using vt::test::TempDir;

struct ExecRow {
  const char* name;
  int kind;
  uint64_t sectors;
  uint32_t spc;
  uint8_t type;
};

// A random map over the used clusters: each source goes to a distinct
// other cluster, used (then it moves too) or free, so the map holds cycles,
// chains of occupied destinations and plain moves.
std::vector<uint32_t> RandomMap(FAT_VARS* v, uint32_t seed, uint32_t sources, bool withRoot) {
  std::mt19937 rng(seed);
  std::vector<uint32_t> used, freeC;
  for (uint32_t c = 2; c <= v->GetLastClust(); ++c) {
    const uint32_t e = v->GetEntry(c);
    if (e == FAT_ENTRY_FREE) freeC.push_back(c);
    else if (e != FAT_ENTRY_BAD) used.push_back(c);
  }
  std::shuffle(used.begin(), used.end(), rng);
  used.resize(std::min<size_t>(used.size(), sources));
  if (withRoot && v->IsClust(v->rootClust) && std::find(used.begin(), used.end(), v->rootClust) == used.end())
    used.push_back(v->rootClust);
  std::shuffle(freeC.begin(), freeC.end(), rng);
  freeC.resize(std::min<size_t>(freeC.size(), used.size() / 2));
  std::vector<uint32_t> dests = used;
  dests.insert(dests.end(), freeC.begin(), freeC.end());
  std::vector<uint32_t> map(uint64_t{v->clustCount} + 2, 0);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::shuffle(dests.begin(), dests.end(), rng);
    bool fixed = false;
    for (size_t i = 0; i < used.size(); ++i) fixed |= dests[i] == used[i];
    if (!fixed) break;
  }
  for (size_t i = 0; i < used.size(); ++i)
    if (dests[i] != used[i]) map[used[i]] = dests[i];
  return map;
}

class FatExec : public ::testing::TestWithParam<ExecRow> {};

TEST_P(FatExec, RandomMapMovesEveryClusterAndKeepsEveryFile) {
  const ExecRow r = GetParam();
  TempDir tmp;
  const std::string vol = tmp / "vol.img";
  MkfsFat(vol, r.sectors, {"-F", std::to_string(r.kind), "-s", std::to_string(r.spc), "-n", "EXECVOL"});
  const Files files = MixedFiles(r.spc * 512);
  FillVolume(vol, tmp.path(), files);
  FatMachine m(r.sectors, r.type);
  m.PutVolume(vol);
  m.Open();
  {
    FAT_VOLUME v(m.Part());
    ASSERT_EQ(v.Init(), 0);
    std::vector<uint32_t> map = RandomMap(v.fatVars, 11, 80, true);
    const std::vector<uint32_t> plan = map;
    const uint32_t oldRoot = v.fatVars->rootClust;
    std::vector<uint32_t> before(v.fatVars->fatTable, v.fatVars->fatTable + v.fatVars->GetLastClust() + 1);
    ASSERT_EQ(v.ExecuteMap(map.data()), 0) << m.Log();
    for (uint32_t c = 0; c < map.size(); ++c) ASSERT_EQ(map[c], 0u) << c;
    // Every source now free unless it was itself a destination; every
    // destination holds data.
    std::set<uint32_t> dests;
    for (uint32_t c = 2; c < plan.size(); ++c)
      if (plan[c]) dests.insert(plan[c]);
    for (uint32_t c = 2; c < plan.size(); ++c) {
      if (!plan[c]) continue;
      EXPECT_NE(v.fatVars->GetEntry(plan[c]), FAT_ENTRY_FREE) << c;
      if (!dests.count(c)) {
        EXPECT_EQ(v.fatVars->GetEntry(c), FAT_ENTRY_FREE) << c;
      }
    }
    if (r.kind == 32 && plan[oldRoot]) {
      EXPECT_EQ(v.fatVars->rootClust, plan[oldRoot]);
    }
    EXPECT_EQ(v.fatVars->CountUsedClusts(),
              static_cast<uint32_t>(std::count_if(before.begin() + 2, before.end(),
                                                  [](uint32_t e) { return e >= 2 && e != FAT_ENTRY_BAD; })));
  }
  m.Close();
  const std::string out = m.Extract(r.sectors);
  const FsckReport f = Fsck(out);
  EXPECT_EQ(f.status, 0) << f.text;
  ExpectExtracted(out, tmp.path(), files);
  EXPECT_EQ(ProbeBlkid(out).label, "EXECVOL");
}

INSTANTIATE_TEST_SUITE_P(Kinds, FatExec,
                         ::testing::Values(ExecRow{"Fat12", 12, 4000, 1, 0x01},
                                           ExecRow{"Fat16", 16, 100000, 4, 0x06},
                                           ExecRow{"Fat32", 32, 600000, 1, 0x0B}),
                         [](const auto& i) { return std::string(i.param.name); });

// A fixture volume for the single cases.
struct SmallVolume {
  TempDir tmp;
  std::string vol;
  Files files;
  FatMachine m{100000, 0x06};
  explicit SmallVolume(uint64_t sectors = 100000, int kind = 16, uint32_t spc = 4) : m(sectors, kind == 12 ? 0x01 : 0x06) {
    vol = tmp / "vol.img";
    MkfsFat(vol, sectors, {"-F", std::to_string(kind), "-s", std::to_string(spc)});
    files = MixedFiles(spc * 512);
    FillVolume(vol, tmp.path(), files);
    m.PutVolume(vol);
    m.Open();
  }
};

// The first cluster of a file and the first cluster of a directory trade
// places: a pure cycle, finished through a detour.
TEST(FatExecCases, PureCycleOfAFileAndADirectory) {
  SmallVolume s;
  {
    FAT_VOLUME v(s.m.Part());
    ASSERT_EQ(v.Init(), 0);
    uint8_t e[32];
    ASSERT_EQ(FatFindPath(&v, "FRAG.BIN", e), 0);
    const uint32_t a = FatEntryStartClust(v.fatVars, e);
    ASSERT_EQ(FatFindPath(&v, "SUB", e), 0);
    const uint32_t b = FatEntryStartClust(v.fatVars, e);
    std::vector<uint32_t> map(v.fatVars->clustCount + 2, 0);
    map[a] = b;
    map[b] = a;
    EXECUTOR_FAT exec;
    ASSERT_EQ(exec.Init(&v), 0);
    ASSERT_EQ(exec.Execute(map.data()), 0) << s.m.Log();
    // Two passes at least: the detour, then the two moves.
    EXPECT_GE(exec.fatWrites, 5u);
    ASSERT_EQ(FatFindPath(&v, "FRAG.BIN", e), 0);
    EXPECT_EQ(FatEntryStartClust(v.fatVars, e), b);
    ASSERT_EQ(FatFindPath(&v, "SUB", e), 0);
    EXPECT_EQ(FatEntryStartClust(v.fatVars, e), a);
  }
  s.m.Close();
  const std::string out = s.m.Extract(100000);
  EXPECT_EQ(Fsck(out).status, 0) << Fsck(out).text;
  ExpectExtracted(out, s.tmp.path(), s.files);
}

TEST(FatExecCases, EmptyMapWritesTheFatOnce) {
  SmallVolume s;
  FAT_VOLUME v(s.m.Part());
  ASSERT_EQ(v.Init(), 0);
  std::vector<uint32_t> map(v.fatVars->clustCount + 2, 0);
  EXECUTOR_FAT exec;
  ASSERT_EQ(exec.Init(&v), 0);
  ASSERT_EQ(exec.Execute(map.data()), 0);
  EXPECT_EQ(exec.fatWrites, 1u);
}

// A destination that holds data which does not move: refused before
// anything is written.
TEST(FatExecCases, OccupiedDestinationWithoutItsOwnMoveIsRefused) {
  SmallVolume s;
  s.m.Close();
  const std::vector<uint8_t> before = vt::test::ReadSectors(s.m.Image(), 0, 100063);
  s.m.Open();
  {
    FAT_VOLUME v(s.m.Part());
    ASSERT_EQ(v.Init(), 0);
    uint8_t e[32];
    ASSERT_EQ(FatFindPath(&v, "FRAG.BIN", e), 0);
    const uint32_t a = FatEntryStartClust(v.fatVars, e);
    ASSERT_EQ(FatFindPath(&v, "ONE.BIN", e), 0);
    const uint32_t b = FatEntryStartClust(v.fatVars, e);
    std::vector<uint32_t> map(v.fatVars->clustCount + 2, 0);
    map[a] = b;
    EXPECT_EQ(v.ExecuteMap(map.data()), KSERR_FAT_ALIGN_MAP);
    // Two sources, one destination.
    std::fill(map.begin(), map.end(), 0);
    const uint32_t f = v.fatVars->SelectFreeClust(2);
    map[a] = f;
    map[b] = f;
    EXPECT_EQ(v.ExecuteMap(map.data()), KSERR_FAT_ALIGN_MAP);
  }
  s.m.Close();
  EXPECT_EQ(vt::test::ReadSectors(s.m.Image(), 0, 100063), before);
}

// A full volume: a cycle needs a free cluster for its detour and has none.
// The run stops with 2008 instead of repeating passes, and nothing is lost.
TEST(FatExecCases, CycleOnAFullVolumeEndsWithNoSpace) {
  TempDir tmp;
  const std::string vol = tmp / "vol.img";
  MkfsFat(vol, 4000, {"-F", "12", "-s", "1"});
  Files files{{"::A.BIN", Pattern(1000, 1)}, {"::B.BIN", Pattern(700, 2)}};
  FillVolume(vol, tmp.path(), files);
  FatMachine m(4000, 0x01);
  m.PutVolume(vol);
  m.Open();
  uint32_t freeN = 0;
  {
    FAT_VOLUME v(m.Part());
    ASSERT_EQ(v.Init(), 0);
    freeN = v.fatVars->CountFreeClusts();
  }
  m.Close();
  // Fill every free cluster with one more file's chain.
  ASSERT_GT(freeN, 10u);
  const std::string big = Pattern(uint64_t{freeN} * 512, 3);
  vt::test::WriteFile(tmp / "big", big);
  const std::string image = m.Image() + "@@" + std::to_string(kTrack * 512);
  ASSERT_EQ(Mtools("mcopy", image, {tmp / "big", "::BIG.BIN"}).status, 0);
  files["::BIG.BIN"] = big;
  m.Open();
  {
    FAT_VOLUME v(m.Part());
    ASSERT_EQ(v.Init(), 0);
    ASSERT_EQ(v.fatVars->CountFreeClusts(), 0u);
    uint8_t e[32];
    ASSERT_EQ(FatFindPath(&v, "A.BIN", e), 0);
    const uint32_t a = FatEntryStartClust(v.fatVars, e);
    ASSERT_EQ(FatFindPath(&v, "B.BIN", e), 0);
    const uint32_t b = FatEntryStartClust(v.fatVars, e);
    std::vector<uint32_t> map(v.fatVars->clustCount + 2, 0);
    map[a] = b;
    map[b] = a;
    EXPECT_EQ(v.ExecuteMap(map.data()), KSERR_NO_DISK_SPACE);
  }
  m.Close();
  const std::string out = m.Extract(4000);
  EXPECT_EQ(Fsck(out).status, 0) << Fsck(out).text;
  ExpectFiles(out, files);
}

// Power loss at many points of a run: whatever the disk holds then, every
// file reads as it was written.
TEST(FatExecCrash, EveryFileReadableAfterAnInterruptionAnywhere) {
  TempDir tmp;
  const std::string vol = tmp / "vol.img";
  MkfsFat(vol, 100000, {"-F", "16", "-s", "2"});
  const Files files = MixedFiles(1024);
  FillVolume(vol, tmp.path(), files);
  uint64_t base = 0;
  auto run = [&](uint64_t budget, uint64_t* written) {
    FatMachine m(100000, 0x06);
    m.PutVolume(vol);
    FailWritesAfter(budget ? base + budget : 0);
    m.Open();
    FailWritesAfter(0);
    const uint64_t at = vtm::SectorWritesThisProcess();
    int rc = 0;
    {
      FAT_VOLUME v(m.Part());
      EXPECT_EQ(v.Init(), 0);
      std::vector<uint32_t> map = RandomMap(v.fatVars, 5, 120, false);
      rc = v.ExecuteMap(map.data());
    }
    if (written) {
      *written = vtm::SectorWritesThisProcess() - at;
      base = at;
    }
    m.Close();
    const std::string out = m.Extract(100000, "out" + std::to_string(budget) + ".img");
    ExpectFiles(out, files);
    return rc;
  };
  uint64_t total = 0;
  ASSERT_EQ(run(0, &total), 0);
  ASSERT_GT(total, 50u);
  // Fixed points spread over the run, the first writes included.
  std::vector<uint64_t> points{1, 2, 3, 5, 8};
  for (uint64_t k = 1; k <= 14; ++k) points.push_back(total * k / 15);
  for (uint64_t n : points) {
    SCOPED_TRACE("after " + std::to_string(n) + " of " + std::to_string(total) + " sector writes");
    EXPECT_NE(run(n, nullptr), 0);
  }
}

}  // namespace
