// Run lists written back into file records and extension records, and the
// MFT grown record by record, judged by ntfs-3g's tools (ntfsinfo's runs,
// ntfscat's bytes, ntfsfix -n) and sleuthkit.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/le.h"
#include "engine/fs/ntfs/ntfsstruct.h"
#include "tests/engine/fs/ntfs/ntfs_engine_util.h"

namespace ntfstest {
namespace {

using vt::test::RunResult;

struct Vol {
  NtfsMachine m;
  std::string file;
  Vol(uint32_t cs, uint64_t sectors, uint32_t rs = 0) : m(sectors) {
    vt::test::NtfsImageLayout shape;
    shape.sectors = m.Sectors();
    shape.clusterSize = cs;
    shape.recordSize = rs;
    file = m.Path("vol.img");
    MakeVolume(file, shape);
  }
  void Copy(const std::string& path, const std::string& data) {
    const std::string src = m.Path("src");
    std::ofstream(src, std::ios::binary) << data;
    ASSERT_EQ(vt::test::Run({"ntfscp", file, src, path}).status, 0);
  }
  void Start() {
    m.PutVolume(file);
    m.Open();
  }
};

// The records ntfsinfo names as holding the attribute's segments
// ("Attribute list" entries are listed with their MFT reference).
std::set<uint32_t> ListedRecords(const std::string& image, uint32_t frs) {
  const RunResult r = vt::test::Run({"ntfsinfo", "-v", "-i", std::to_string(frs), image});
  std::set<uint32_t> out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find("MFT reference:");
    if (at == std::string::npos) continue;
    out.insert(static_cast<uint32_t>(std::stoul(line.substr(at + 14))));
  }
  return out;
}

// Replaces the attribute's runs with one run a cluster for each entry of
// `lcns` (neighbours merged).
void SetRuns(NTFS_ATTRIBUTE* a, const std::vector<uint32_t>& lcns) {
  ntfsDestroyList(&a->runs);
  RUN_TAG* last = nullptr;
  for (uint32_t l : lcns) {
    if (last && last->lcn + last->len == l) {
      ++last->len;
      continue;
    }
    ASSERT_EQ(ntfsInsertRun(&a->runs, last, l, 1, RUN_AFTER), 0);
    last = last ? last->next : a->runs;
  }
  a->SetAttrRunsDirty();
}

// The places of the file's clusters: every other one far away (many runs),
// or all back in one piece.
std::vector<uint32_t> Places(uint32_t base, uint32_t far, uint32_t count, bool scattered) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < count; ++i) out.push_back(scattered && (i % 2) ? far + i : base + i);
  return out;
}

struct Step {
  std::vector<ToolRun> runs;
  uint32_t mftInUse = 0;
};

// Moves the clusters of the file's data to `to` (from `from`), writes the
// record and the bitmaps, and gives the runs the engine ends with.
Step MoveAndCommit(Vol& v, uint32_t frs, const std::vector<uint32_t>& from, const std::vector<uint32_t>& to) {
  Step s;
  NTFS_VOLUME vol(v.m.Part());
  EXPECT_EQ(vol.Init(0, 0, 0), 0);
  NTFS_FRS* f = nullptr;
  NTFS_ATTRIBUTE* a = nullptr;
  EXPECT_EQ(vol.OpenFrsAndAttribute(frs, 0x80, 0, nullptr, &f, &a), 0);
  if (!a) return s;
  for (size_t i = 0; i < from.size(); ++i) {
    if (from[i] == to[i]) continue;
    EXPECT_TRUE(vol.volBitmap->IsClear(to[i])) << to[i];
    EXPECT_EQ(a->MoveClusts(from[i], to[i], 1), 0);
    a->movedFrom.push_back({from[i], 1});
  }
  SetRuns(a, to);
  EXPECT_EQ(f->Write(), 0);
  s.runs = EngineRuns(a);
  EXPECT_EQ(vol.WriteVolumeBitmap(), 0);
  EXPECT_EQ(vol.WriteMftBitmap(), 0);
  EXPECT_EQ(vol.CloseFrsAndAttribute(&f, &a), 0);
  s.mftInUse = vol.mftBitmap->GetSetCount(0, vol.GetMftRecords() - 1, 0xFFFFFFFFu);
  EXPECT_EQ(vol.UnInit(), 0);
  return s;
}

class NtfsCommit : public ::testing::TestWithParam<uint32_t> {};

INSTANTIATE_TEST_SUITE_P(ClusterSizes, NtfsCommit, ::testing::Values(512u, 4096u));

// A file's runs scattered so that they outgrow the base record: the data
// attribute moves into an extension record and spills into more; then the
// runs come back together and the extension records are released.
TEST_P(NtfsCommit, RunsGrowIntoExtensionRecordsAndShrinkBack) {
  const uint32_t cs = GetParam();
  const uint32_t clusters = 900;
  Vol v(cs, cs == 512 ? 40000 : 80000, 1024);
  const std::string data = Pattern(clusters * cs - 77, 17);
  v.Copy("/frag.bin", data);
  v.Copy("/after.txt", "a later file\n");
  v.Start();
  uint32_t frs = 0, base = 0, far = 0;
  {
    NTFS_VOLUME vol(v.m.Part());
    ASSERT_EQ(vol.Init(0, 0, 0), 0);
    std::string got;
    ASSERT_EQ(EngineRead(&vol, "\\frag.bin", &got, &frs), 0);
    NTFS_FRS* f = nullptr;
    NTFS_ATTRIBUTE* a = nullptr;
    ASSERT_EQ(vol.OpenFrsAndAttribute(frs, 0x80, 0, nullptr, &f, &a), 0);
    ASSERT_EQ(ntfsCountRuns(a->runs), 1u);
    base = a->runs->lcn;
    far = static_cast<uint32_t>(vol.totalClusters) - clusters - 10;
    for (uint32_t i = 0; i < clusters; ++i) ASSERT_TRUE(vol.volBitmap->IsClear(far + i));
    EXPECT_EQ(vol.CloseFrsAndAttribute(&f, &a), 0);
    EXPECT_EQ(vol.UnInit(), 0);
  }
  const auto spread = Places(base, far, clusters, true);
  const auto together = Places(base, far, clusters, false);
  const RunResult before = vt::test::Run({"ntfsinfo", "-m", v.m.Extract("before.img")});
  const Step grown = MoveAndCommit(v, frs, together, spread);
  ASSERT_EQ(grown.runs.size(), clusters);
  std::string out = v.m.Extract("grown.img");
  EXPECT_EQ(RunsDiff(grown.runs, NtfsInfoRuns(out, frs, "$DATA")), "");
  EXPECT_EQ(NtfsCat(out, "/frag.bin") == data, true);
  EXPECT_EQ(NtfsCat(out, "/after.txt"), "a later file\n");
  EXPECT_EQ(vt::test::Run({"ntfsfix", "-n", out}).status, 0);
  const std::set<uint32_t> recs = ListedRecords(out, frs);
  // The base record and at least three extension records from 24 on.
  EXPECT_GE(recs.size(), 3u);
  for (uint32_t r : recs) EXPECT_TRUE(r == frs || r >= NTFS_FIRST_USER_FRS) << r;
  const RunResult icat = vt::test::Run({"icat", out, std::to_string(frs)});
  EXPECT_EQ(icat.out == data, true);

  const Step shrunk = MoveAndCommit(v, frs, spread, together);
  ASSERT_EQ(shrunk.runs.size(), 1u);
  out = v.m.Extract("shrunk.img");
  EXPECT_EQ(RunsDiff(shrunk.runs, NtfsInfoRuns(out, frs, "$DATA")), "");
  EXPECT_EQ(NtfsCat(out, "/frag.bin") == data, true);
  EXPECT_EQ(vt::test::Run({"ntfsfix", "-n", out}).status, 0);
  // Only the extension record holding the header stays in use.
  EXPECT_EQ(shrunk.mftInUse + recs.size() - 2, grown.mftInUse);
  EXPECT_EQ(ListedRecords(out, frs).size(), 2u);
  const RunResult fs = vt::test::Run({"fsstat", out});
  EXPECT_EQ(fs.status, 0);
  (void)before;
  // The header now lies in an extension record: a new size alone (no run
  // changed) is written there too.
  {
    NTFS_VOLUME vol(v.m.Part());
    ASSERT_EQ(vol.Init(0, 0, 0), 0);
    NTFS_FRS* f = nullptr;
    NTFS_ATTRIBUTE* a = nullptr;
    ASSERT_EQ(vol.OpenFrsAndAttribute(frs, 0x80, 0, nullptr, &f, &a), 0);
    ASSERT_NE(a->hdrRec, f->buf.data());
    ASSERT_EQ(a->SetAttributeSize(data.size() - 1000, a->GetAllocatedLength(), ~0ull, 0, 0), 0);
    ASSERT_EQ(f->Write(), 0);
    EXPECT_EQ(vol.CloseFrsAndAttribute(&f, &a), 0);
    EXPECT_EQ(vol.UnInit(), 0);
  }
  out = v.m.Extract("cut.img");
  EXPECT_EQ(NtfsCat(out, "/frag.bin") == data.substr(0, data.size() - 1000), true);
  EXPECT_EQ(vt::test::Run({"ntfsfix", "-n", out}).status, 0);
}

// The current places of an attribute's clusters, one entry a cluster.
std::vector<uint32_t> ClusterPlaces(const NTFS_ATTRIBUTE* a) {
  std::vector<uint32_t> out;
  for (const RUN_TAG* r = a->runs; r; r = r->next)
    for (uint32_t i = 0; i < r->len; ++i) out.push_back(r->lcn + i);
  return out;
}

// A file ntfs-3g wrote in many runs, its segments in extension records that
// ntfs-3g made: gathered into one run the engine releases them; spread out
// again it makes its own.
TEST(NtfsCommitForeign, ExtensionRecordsNtfs3gMadeAreRewrittenAndReleased) {
  if (!FuseWorks()) GTEST_SKIP() << "ntfs-3g cannot mount here";
  Vol v(512, 24000);
  const std::string big = Pattern(1536 * 1024, 8);
  {
    // A ballast file first, then two-cluster files until the volume is full;
    // every other one goes and the big file fills the holes; the ballast
    // leaves one free stretch behind.
    Fuse mnt(v.file, v.m.Path("mnt"));
    ASSERT_TRUE(mnt.ok());
    std::ofstream(mnt / "ballast", std::ios::binary) << Pattern(1700 * 1024, 6);
    std::filesystem::create_directories(mnt / "fill");
    const std::string small = Pattern(800, 5);
    int made = 0;
    for (; made < 9000; ++made) {
      std::ofstream f(mnt / ("fill/f" + std::to_string(made)), std::ios::binary);
      f << small;
      f.close();
      if (!f) break;
    }
    for (int i = 0; i < made; i += 2) std::filesystem::remove(mnt / ("fill/f" + std::to_string(i)));
    std::ofstream(mnt / "frag.bin", std::ios::binary) << big;
    std::filesystem::remove(mnt / "ballast");
  }
  ASSERT_EQ(vt::test::Run({"ntfsfix", "-n", v.file}).status, 0);
  v.Start();
  uint32_t frs = 0;
  std::vector<uint32_t> spread, together;
  {
    NTFS_VOLUME vol(v.m.Part());
    ASSERT_EQ(vol.Init(0, 0, 0), 0);
    std::string got;
    ASSERT_EQ(EngineRead(&vol, "\\frag.bin", &got, &frs), 0);
    NTFS_FRS* f = nullptr;
    NTFS_ATTRIBUTE* a = nullptr;
    ASSERT_EQ(vol.OpenFrsAndAttribute(frs, 0x80, 0, nullptr, &f, &a), 0);
    ASSERT_GE(ntfsCountRuns(a->runs), 240u);
    ASSERT_TRUE(f->flags & FRS_F_LIST_LOADED);
    spread = ClusterPlaces(a);
    // The first free stretch that holds the whole file.
    const uint32_t n = static_cast<uint32_t>(spread.size());
    uint32_t at = 0;
    for (uint32_t run = 0; at + run < vol.totalClusters && run < n; ++run)
      if (!vol.volBitmap->IsClear(at + run)) {
        at += run + 1;
        run = ~0u;
      }
    for (uint32_t i = 0; i < n; ++i) {
      ASSERT_TRUE(vol.volBitmap->IsClear(at + i));
      together.push_back(at + i);
    }
    EXPECT_EQ(vol.CloseFrsAndAttribute(&f, &a), 0);
    EXPECT_EQ(vol.UnInit(), 0);
  }
  const std::set<uint32_t> theirs = ListedRecords(v.file, frs);
  ASSERT_GE(theirs.size(), 3u);
  const Step one = MoveAndCommit(v, frs, spread, together);
  ASSERT_EQ(one.runs.size(), 1u);
  std::string out = v.m.Extract("one.img");
  EXPECT_EQ(RunsDiff(one.runs, NtfsInfoRuns(out, frs, "$DATA")), "");
  EXPECT_EQ(NtfsCat(out, "/frag.bin") == big, true);
  EXPECT_EQ(vt::test::Run({"ntfsfix", "-n", out}).status, 0);
  EXPECT_LT(ListedRecords(out, frs).size(), theirs.size());
  const Step again = MoveAndCommit(v, frs, together, spread);
  EXPECT_EQ(again.runs.size(), NtfsInfoRuns(v.file, frs, "$DATA").size());
  out = v.m.Extract("again.img");
  EXPECT_EQ(RunsDiff(again.runs, NtfsInfoRuns(out, frs, "$DATA")), "");
  EXPECT_EQ(NtfsCat(out, "/frag.bin") == big, true);
  EXPECT_EQ(vt::test::Run({"ntfsfix", "-n", out}).status, 0);
  const RunResult icat = vt::test::Run({"icat", out, std::to_string(frs)});
  EXPECT_EQ(icat.out == big, true);
}

// The MFT grown by `grow` records, then past its first 32 clusters (16
// records) every other cluster moved far: one run a cluster, committed.
void ScatterMft(partition_info_tag* pi, uint32_t grow, uint32_t* records, std::vector<ToolRun>* runs) {
  NTFS_VOLUME vol(pi);
  ASSERT_EQ(vol.Init(0, 0, 0), 0);
  ASSERT_EQ(vol.EnlargeMft(grow), 0);
  *records = vol.GetMftRecords();
  const std::vector<uint32_t> from = ClusterPlaces(vol.mftData);
  std::vector<uint32_t> to = from;
  const uint32_t far = static_cast<uint32_t>(vol.totalClusters) - static_cast<uint32_t>(from.size()) - 8;
  for (size_t i = 32; i < to.size(); i += 2) to[i] = far + static_cast<uint32_t>(i);
  for (size_t i = 0; i < to.size(); ++i) {
    if (to[i] == from[i]) continue;
    ASSERT_TRUE(vol.volBitmap->IsClear(to[i]));
    ASSERT_EQ(vol.mftData->MoveClusts(from[i], to[i], 1), 0);
    vol.mftData->movedFrom.push_back({from[i], 1});
  }
  SetRuns(vol.mftData, to);
  ASSERT_EQ(vol.mftFrs->Write(), 0);
  *runs = EngineRuns(vol.mftData);
  ASSERT_EQ(vol.WriteMftBitmap(), 0);
  ASSERT_EQ(vol.WriteVolumeBitmap(), 0);
  ASSERT_EQ(vol.WriteMftMirror(), 0);
  EXPECT_EQ(vol.UnInit(), 0);
}

// The MFT's own data in many runs: record 0 keeps the runs of the first
// sixteen records and the rest goes to the reserved records 15, 14, ...
TEST(NtfsCommitMft, MftRunsSpillIntoReservedRecords) {
  Vol v(512, 40000, 1024);
  v.Start();
  uint32_t records = 0;
  std::vector<ToolRun> runs;
  ScatterMft(v.m.Part(), 240, &records, &runs);
  EXPECT_GE(runs.size(), 200u);
  std::string out = v.m.Extract();
  EXPECT_EQ(RunsDiff(runs, NtfsInfoRuns(out, 0, "$DATA")), "");
  const std::set<uint32_t> recs = ListedRecords(out, 0);
  EXPECT_TRUE(recs.count(15)) << recs.size();
  // Never 11, $Extend on later versions.
  for (uint32_t r : recs) EXPECT_TRUE(r == 0 || (r >= 12 && r <= 15)) << r;
  EXPECT_EQ(vt::test::Run({"ntfsfix", "-n", out}).status, 0);
  // The records behind the scattered clusters are found: ntfs-3g adds files.
  const std::string src = v.m.Path("src");
  std::ofstream(src, std::ios::binary) << Pattern(5000, 9);
  ASSERT_EQ(vt::test::Run({"ntfscp", out, src, "/late.bin"}).status, 0);
  EXPECT_EQ(NtfsCat(out, "/late.bin"), Pattern(5000, 9));
  const RunResult fs = vt::test::Run({"fsstat", out});
  EXPECT_EQ(fs.status, 0);
  (void)records;
  // Gathered again: the reserved records go back to what they were, in use
  // with an empty data attribute and their own number as sequence number.
  v.m.PutVolume(out);
  v.m.Open();
  {
    NTFS_VOLUME vol(v.m.Part());
    ASSERT_EQ(vol.Init(0, 0, 0), 0);
    const std::vector<uint32_t> from = ClusterPlaces(vol.mftData);
    // The first 32 stay where the boot sector says the MFT starts; the rest
    // goes into the first free stretch that holds it.
    std::vector<uint32_t> to = from;
    const uint32_t rest = static_cast<uint32_t>(from.size()) - 32;
    uint32_t at = 0;
    for (uint32_t run = 0; at + run < vol.totalClusters && run < rest; ++run)
      if (!vol.volBitmap->IsClear(at + run)) {
        at += run + 1;
        run = ~0u;
      }
    for (uint32_t i = 0; i < rest; ++i) to[32 + i] = at + i;
    for (size_t i = 0; i < to.size(); ++i) {
      if (to[i] == from[i]) continue;
      ASSERT_TRUE(vol.volBitmap->IsClear(to[i]) || from[i] == to[i]) << i;
      ASSERT_EQ(vol.mftData->MoveClusts(from[i], to[i], 1), 0);
      vol.mftData->movedFrom.push_back({from[i], 1});
    }
    SetRuns(vol.mftData, to);
    ASSERT_EQ(vol.mftFrs->Write(), 0);
    EXPECT_EQ(ntfsCountRuns(vol.mftData->runs), 2u);
    ASSERT_EQ(vol.WriteMftBitmap(), 0);
    ASSERT_EQ(vol.WriteVolumeBitmap(), 0);
    ASSERT_EQ(vol.WriteMftMirror(), 0);
    EXPECT_EQ(vol.UnInit(), 0);
  }
  out = v.m.Extract("gathered.img");
  EXPECT_EQ(vt::test::Run({"ntfsfix", "-n", out}).status, 0);
  EXPECT_EQ(NtfsCat(out, "/late.bin"), Pattern(5000, 9));
  for (uint32_t r : recs) {
    if (r == 0) continue;
    const RunResult info = vt::test::Run({"ntfsinfo", "-v", "-i", std::to_string(r), out});
    EXPECT_NE(info.out.find("IN_USE"), std::string::npos) << r;
    EXPECT_NE(info.out.find("MFT Record Seq. Numb.:\t " + std::to_string(r) + " "), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("$DATA"), std::string::npos) << r;
  }
}

// More runs than the reserved records 15 to 12 hold: record 11 ($Extend on
// later versions) is passed over and free user records take the rest.
TEST(NtfsCommitMft, ReservedRecordElevenIsNeverTaken) {
  Vol v(512, 40000, 1024);
  v.Start();
  uint32_t records = 0;
  std::vector<ToolRun> runs;
  ScatterMft(v.m.Part(), 700, &records, &runs);
  EXPECT_GE(runs.size(), 1000u);
  const std::string out = v.m.Extract();
  EXPECT_EQ(RunsDiff(runs, NtfsInfoRuns(out, 0, "$DATA")), "");
  const std::set<uint32_t> recs = ListedRecords(out, 0);
  EXPECT_EQ(recs.count(11), 0u);
  for (uint32_t r : {12u, 13u, 14u, 15u}) EXPECT_EQ(recs.count(r), 1u) << r;
  EXPECT_GE(*recs.rbegin(), NTFS_FIRST_USER_FRS);
  const RunResult fix = vt::test::Run({"ntfsfix", "-n", out});
  EXPECT_EQ(fix.status, 0) << fix.out << fix.err;
}

struct Growth {
  uint32_t cs, rs, count;
};

class NtfsGrowMft : public ::testing::TestWithParam<Growth> {};

INSTANTIATE_TEST_SUITE_P(Shapes, NtfsGrowMft,
                         ::testing::Values(Growth{512, 1024, 9}, Growth{4096, 4096, 9}, Growth{16384, 1024, 8},
                                           Growth{2048, 2048, 40}));

// The generator's MFT has the sixteen reserved records alone: growing it
// rounds its clusters up, writes the new records free, and the volume takes
// new files through ntfs-3g afterwards.
TEST_P(NtfsGrowMft, SixteenRecordMftGrows) {
  const Growth g = GetParam();
  Vol v(g.cs, 60000, g.rs);
  v.Start();
  const uint32_t want = (16 + g.count + 7) / 8 * 8;
  {
    NTFS_VOLUME vol(v.m.Part());
    ASSERT_EQ(vol.Init(0, 0, 0), 0);
    ASSERT_EQ(vol.GetMftRecords(), 16u);
    ASSERT_EQ(vol.EnlargeMft(g.count), 0);
    EXPECT_EQ(vol.GetMftRecords(), want);
    EXPECT_GE(vol.mftData->GetAllocatedLength(), uint64_t{want} * g.rs);
    ASSERT_EQ(vol.mftFrs->Write(), 0);
    ASSERT_EQ(vol.WriteMftBitmap(), 0);
    ASSERT_EQ(vol.WriteVolumeBitmap(), 0);
    ASSERT_EQ(vol.WriteMftMirror(), 0);
    EXPECT_EQ(vol.UnInit(), 0);
  }
  std::string out = v.m.Extract();
  EXPECT_EQ(vt::test::Run({"ntfsfix", "-n", out}).status, 0);
  const RunResult info = vt::test::Run({"ntfsinfo", "-v", "-i", "0", out});
  EXPECT_NE(info.out.find("Data size:"), std::string::npos) << info.out;
  // ntfs-3g takes the new records for new files.
  const std::string src = v.m.Path("src");
  std::ofstream(src, std::ios::binary) << Pattern(3000, 4);
  ASSERT_EQ(vt::test::Run({"ntfscp", out, src, "/new.bin"}).status, 0);
  EXPECT_EQ(NtfsCat(out, "/new.bin"), Pattern(3000, 4));
  EXPECT_EQ(vt::test::Run({"ntfsfix", "-n", out}).status, 0);
  const RunResult fs = vt::test::Run({"fsstat", out});
  EXPECT_EQ(fs.status, 0) << fs.err;
}

// The first file record the engine hands out on a 16-record MFT is 24.
TEST(NtfsGrowMftAlloc, FirstAllocationOnTheFormatsMftIs24) {
  Vol v(4096, 30000);
  v.Start();
  NTFS_VOLUME vol(v.m.Part());
  ASSERT_EQ(vol.Init(0, 0, 0), 0);
  uint32_t n = 0;
  ASSERT_EQ(vol.AllocateFrs(&n), 0);
  EXPECT_EQ(n, NTFS_FIRST_USER_FRS);
  EXPECT_EQ(vol.GetMftRecords(), 32u);
  ASSERT_EQ(vol.DeallocateFrs(n), 0);
  ASSERT_EQ(vol.mftFrs->Write(), 0);
  ASSERT_EQ(vol.WriteMftBitmap(), 0);
  ASSERT_EQ(vol.WriteVolumeBitmap(), 0);
  ASSERT_EQ(vol.WriteMftMirror(), 0);
  EXPECT_EQ(vol.UnInit(), 0);
  EXPECT_EQ(vt::test::Run({"ntfsfix", "-n", v.m.Extract()}).status, 0);
}

// A file in the root grown by a cluster: its data, its name's copy of
// the sizes and the root's entry for it follow.
TEST(NtfsSizes, GrownFileKeepsItsNameAndDirectoryEntryInStep) {
  Vol v(4096, 30000);
  const std::string first = Pattern(5000, 21);
  v.Copy("/grow.bin", first);
  v.Start();
  const std::string tail = Pattern(6000, 22);
  const std::string whole = first + tail;
  uint32_t frs = 0;
  {
    NTFS_VOLUME vol(v.m.Part());
    ASSERT_EQ(vol.Init(0, 0, 0), 0);
    std::string got;
    ASSERT_EQ(EngineRead(&vol, "\\grow.bin", &got, &frs), 0);
    NTFS_FRS* f = nullptr;
    NTFS_ATTRIBUTE* a = nullptr;
    ASSERT_EQ(vol.OpenFrsAndAttribute(frs, 0x80, 0, nullptr, &f, &a), 0);
    ASSERT_EQ(a->AddClusts(1), 0);
    ASSERT_EQ(a->SetAttributeSize(whole.size(), ~0ull, ~0ull, 0, 1), 0);
    ASSERT_EQ(a->WriteData(first.size(), tail.data(), static_cast<uint32_t>(tail.size())), 0);
    ASSERT_EQ(f->Write(), 0);
    ASSERT_EQ(vol.WriteVolumeBitmap(), 0);
    EXPECT_EQ(vol.CloseFrsAndAttribute(&f, &a), 0);
    EXPECT_EQ(vol.UnInit(), 0);
  }
  const std::string out = v.m.Extract();
  EXPECT_EQ(NtfsCat(out, "/grow.bin") == whole, true);
  EXPECT_EQ(vt::test::Run({"ntfsfix", "-n", out}).status, 0);
  // The name's sizes and the root's entry's, as ntfsinfo gives them.
  const RunResult info = vt::test::Run({"ntfsinfo", "-v", "-i", std::to_string(frs), out});
  const size_t fn = info.out.find("$FILE_NAME");
  ASSERT_NE(fn, std::string::npos);
  const std::string name = info.out.substr(fn, info.out.find("Dumping attribute", fn) - fn);
  EXPECT_NE(name.find(std::to_string(whole.size())), std::string::npos) << name;
  const RunResult root = vt::test::Run({"ntfsinfo", "-v", "-i", "5", out});
  const size_t entry = root.out.find("'grow.bin'");
  ASSERT_NE(entry, std::string::npos);
  const size_t sizeAt = root.out.rfind("Data Size:", entry);
  ASSERT_NE(sizeAt, std::string::npos);
  EXPECT_EQ(std::stoull(root.out.substr(sizeAt + 10)), whole.size());
}

}  // namespace
}  // namespace ntfstest
