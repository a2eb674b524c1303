// The NTFS check on broken structures (a cyclic index, runs past the volume,
// a record that names itself as its base, random damage): it ends with a
// finding in bounded time and changes nothing.  The repairable error
// objects' refusals, the lock flag and the driver record's check slot.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

#include "engine/core/kernel/fsdriver.h"
#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/le.h"
#include "engine/core/ops/enops.h"
#include "engine/fs/ntfs/ntfserror.h"
#include "engine/fs/ntfs/ntfsvol.h"
#include "tests/engine/fs/ntfs/ntfs_check_util.h"
#include "tests/support/test_bridge.h"

namespace ntfstest {
namespace {

using vt::test::BridgeCall;

uint32_t Inode(const std::string& vol, const std::string& path) {
  const vt::test::RunResult r = vt::test::Run({"ntfsinfo", "-F", path, vol});
  const size_t at = r.out.find("Dumping Inode ");
  return at == std::string::npos ? 0 : static_cast<uint32_t>(std::stoul(r.out.substr(at + 14)));
}

// A filled 4096-byte-cluster volume (4096-byte records, contiguous MFT).
class Filled {
 public:
  Filled() : m(40000) {
    vt::test::NtfsImageLayout shape;
    shape.sectors = m.Sectors();
    vol = m.Path("vol.img");
    MakeVolume(vol, shape);
    content = FillVolume(vol, m.Path("scratch"), 60, false);
    mft = NtfsInfoRuns(vol, 0, "$DATA");
  }
  // Records are one 4096-byte cluster each.
  uint64_t Record(uint32_t n) const {
    for (const ToolRun& r : mft)
      if (n >= r.vcn && n < r.vcn + r.len) return (r.lcn + (n - r.vcn)) * 4096;
    ADD_FAILURE() << "record " << n << " not in the MFT";
    return 0;
  }
  // Runs the check with a bridge that repairs nothing: its result, the
  // findings, and whether the image stayed as it was.
  int CheckDeclining(std::vector<Finding>* found, bool* unchanged) {
    m.PutVolume(vol);
    m.Open();
    const std::string before = vt::test::Sha256(m.Image());
    vt::test::TestBridge bridge;
    bridge.hook = [](const vt::test::BridgeCall& c, uint32_t*) -> std::optional<int> {
      if (c.slot == "GetFixOption") return 0;
      return std::nullopt;
    };
    ntfs_chkdsk_tag stats;
    const int rc = CheckNow(m.Part(), &stats);
    *found = Findings();
    *unchanged = vt::test::Sha256(m.Image()) == before;
    m.Close();
    return rc;
  }
  NtfsMachine m;
  std::string vol;
  Content content;
  std::vector<ToolRun> mft;
};

TEST(NtfsCheckStruct, IndexBufferReachedTwiceIsFoundOnce) {
  if (!FuseWorks()) GTEST_SKIP();
  Filled f;
  const uint32_t dir = Inode(f.vol, "/wide");
  auto rec = ReadAt(f.vol, f.Record(dir), 4096);
  // The root of /wide: its node entries point at two blocks; the first now
  // points where the last does.
  size_t ofs = get_le16(rec.data(), 0x14);
  while (ofs < 4000 && get_le32(rec.data(), ofs) != 0x90) ofs += get_le32(rec.data(), ofs + 4);
  ASSERT_LT(ofs, 4000u);
  const size_t value = ofs + get_le16(rec.data(), ofs + 0x14);
  size_t e = value + 0x10 + get_le32(rec.data(), value + 0x10);
  std::vector<size_t> nodes;
  for (int guard = 0; guard < 64; ++guard) {
    const uint16_t fl = get_le16(rec.data(), e + 12);
    if (fl & 1) nodes.push_back(e);
    if (fl & 2) break;
    e += get_le16(rec.data(), e + 8);
  }
  ASSERT_GE(nodes.size(), 2u) << "the directory needs index blocks";
  const size_t last = nodes.back(), first = nodes.front();
  put_le64(rec.data(), first + get_le16(rec.data(), first + 8) - 8,
           get_le64(rec.data(), last + get_le16(rec.data(), last + 8) - 8));
  WriteAt(f.vol, f.Record(dir), rec);
  std::vector<Finding> found;
  bool unchanged = false;
  f.CheckDeclining(&found, &unchanged);
  EXPECT_TRUE(unchanged);
  EXPECT_EQ(Show(found), "1640/96 ");
}

// The node entries of a directory's index root: (offset in the record, name).
std::vector<std::pair<size_t, std::string>> RootNodes(const std::vector<uint8_t>& rec) {
  std::vector<std::pair<size_t, std::string>> out;
  size_t ofs = get_le16(rec.data(), 0x14);
  while (ofs < 4000 && get_le32(rec.data(), ofs) != 0x90) ofs += get_le32(rec.data(), ofs + 4);
  if (ofs >= 4000) return out;
  const size_t value = ofs + get_le16(rec.data(), ofs + 0x14);
  size_t e = value + 0x10 + get_le32(rec.data(), value + 0x10);
  for (int guard = 0; guard < 64 && e + 16 < rec.size(); ++guard) {
    const uint16_t fl = get_le16(rec.data(), e + 12);
    if (fl & 1) {
      std::string name;
      if (!(fl & 2))
        for (uint32_t k = 0; k < rec[e + 0x10 + 0x40]; ++k) name += static_cast<char>(rec[e + 0x10 + 0x42 + 2 * k]);
      out.emplace_back(e, name);
    }
    if (fl & 2) break;
    e += get_le16(rec.data(), e + 8);
  }
  return out;
}

// Makes file `b` (one run) start on cluster `lcn`, its own clusters freed.
void CrossLink(Filled& f, uint32_t b, uint64_t lcn) {
  auto rec = ReadAt(f.vol, f.Record(b), 4096);
  size_t ofs = get_le16(rec.data(), 0x14);
  while (ofs < 4000 && !(get_le32(rec.data(), ofs) == 0x80 && rec[ofs + 8])) ofs += get_le32(rec.data(), ofs + 4);
  ASSERT_LT(ofs, 4000u);
  const size_t pair = ofs + get_le16(rec.data(), ofs + 0x20);
  const uint8_t h = rec[pair];
  ASSERT_GE(h >> 4, 2);
  const uint64_t oldLcn = static_cast<uint16_t>(get_le16(rec.data(), pair + 1 + (h & 0xF)));
  for (uint32_t k = 0; k < (h >> 4); ++k) rec[pair + 1 + (h & 0xF) + k] = static_cast<uint8_t>(lcn >> (8 * k));
  WriteAt(f.vol, f.Record(b), rec);
  const uint64_t len = get_le64(rec.data(), ofs + 0x28) / 4096;
  for (uint64_t c = oldLcn; c < oldLcn + len; ++c) SetClusterBit(f.vol, 4096, c, false);
}

TEST(NtfsCheckStruct, ChildBufferNumberAtTheBitmapsEndIsBeyondIt) {
  if (!FuseWorks()) GTEST_SKIP();
  Filled f;
  const uint32_t dir = Inode(f.vol, "/wide");
  auto rec = ReadAt(f.vol, f.Record(dir), 4096);
  const auto nodes = RootNodes(rec);
  ASSERT_FALSE(nodes.empty());
  // /wide's buffer bitmap is 8 bytes: buffer 64 is the first past it.
  const size_t e = nodes.front().first;
  put_le64(rec.data(), e + get_le16(rec.data(), e + 8) - 8, 64);
  WriteAt(f.vol, f.Record(dir), rec);
  std::vector<Finding> found;
  bool unchanged = false;
  f.CheckDeclining(&found, &unchanged);
  EXPECT_TRUE(unchanged);
  EXPECT_EQ(Show(found), "1638/96 ");
}

TEST(NtfsCheckStruct, CrossLinkWithANamedStreamNamesItsFile) {
  if (!FuseWorks()) GTEST_SKIP();
  Filled f;
  const std::string mnt = f.m.Path("ads");
  std::filesystem::create_directories(mnt);
  ASSERT_EQ(vt::test::Run({"ntfs-3g", "-o", "streams_interface=windows", f.vol, mnt}).status, 0);
  std::ofstream(mnt + "/ads.txt") << "small";
  std::ofstream(mnt + "/ads.txt:stream", std::ios::binary) << Pattern(9000, 77);
  UnmountAndWait(mnt);
  const uint32_t a = Inode(f.vol, "/ads.txt");
  const auto streamRuns = NtfsInfoRuns(f.vol, a, "$DATA");
  ASSERT_EQ(streamRuns.size(), 1u);
  const uint32_t b = Inode(f.vol, "/wide/entry_50.dat");
  CrossLink(f, b, streamRuns[0].lcn);
  f.m.PutVolume(f.vol);
  f.m.Open();
  vt::test::TestBridge bridge;
  bridge.Answer("GetFixOption", 4, a);
  ntfs_chkdsk_tag stats;
  CheckNow(f.m.Part(), &stats);
  ASSERT_EQ(Show(Findings()), "501/96 ");
  const BridgeCall* ask = bridge.Last("GetFixOption");
  ASSERT_NE(ask, nullptr);
  // Both files, in record order: the stream's owner was made last.
  EXPECT_EQ(ask->array, (std::vector<uint32_t>{b, a}));
  EXPECT_EQ(bridge.Texts("DisplayFixedStatus"), (std::vector<std::string>{"DisplayFixedStatus(501,1)"}));
  vt::test::TestBridge quiet;
  EXPECT_EQ(CheckNow(f.m.Part(), &stats), 0);
  EXPECT_EQ(Show(Findings()), "");
  const std::string out = f.m.Extract();
  EXPECT_EQ(vt::test::Run({"ntfsfix", "-n", out}).status, 0);
  EXPECT_EQ(vt::test::Run({"ntfscat", "-a", "0x80", "-n", "stream", out, "/ads.txt"}).out, Pattern(9000, 77));
}

TEST(NtfsCheckStruct, AFileWhoseEntryHoldsAChildBlockIsNotDeleted) {
  if (!FuseWorks()) GTEST_SKIP();
  Filled f;
  const uint32_t dir = Inode(f.vol, "/wide");
  const auto nodes = RootNodes(ReadAt(f.vol, f.Record(dir), 4096));
  std::string keyed;
  for (const auto& [ofs, name] : nodes)
    if (!name.empty()) keyed = name;
  ASSERT_FALSE(keyed.empty()) << "no entry over a child block";
  const std::string xPath = "/wide/" + keyed;
  const uint32_t x = Inode(f.vol, xPath);
  const std::string xData = NtfsCat(f.vol, xPath);
  // X takes the clusters of a file found before it.
  const auto first = NtfsInfoRuns(f.vol, Inode(f.vol, "/five.bin"), "$DATA");
  ASSERT_FALSE(first.empty());
  CrossLink(f, x, first[0].lcn);
  const std::string xNow = NtfsCat(f.vol, xPath);
  f.m.PutVolume(f.vol);
  f.m.Open();
  vt::test::TestBridge bridge;
  bridge.Answer("GetFixOption", 2);
  ntfs_chkdsk_tag stats;
  CheckNow(f.m.Part(), &stats);
  EXPECT_EQ(Show(Findings()), "501/96 ");
  EXPECT_EQ(bridge.Texts("DisplayFixedStatus"), (std::vector<std::string>{"DisplayFixedStatus(501,0)"}));
  const std::string out = f.m.Extract();
  // The entry and its subtree stay: X and its neighbours are still found.
  bool ok = false;
  EXPECT_EQ(NtfsCat(out, xPath, &ok), xNow);
  EXPECT_TRUE(ok);
  // Nothing was deleted: the file sharing with X is there too.
  for (const auto& [path, data] : f.content.files) {
    if (path != xPath) {
      EXPECT_TRUE(NtfsCat(out, path) == data) << path;
    }
  }
  EXPECT_EQ(vt::test::Run({"ntfsfix", "-n", out}).status, 0);
  (void)x;
  (void)xData;
  EXPECT_EQ(vt::test::Sha256(out), vt::test::Sha256(f.vol)) << "a refused repair writes nothing";
}

TEST(NtfsCheckStruct, RunPastTheVolumeAndARecordThatIsItsOwnBase) {
  if (!FuseWorks()) GTEST_SKIP();
  Filled f;
  const uint32_t a = Inode(f.vol, "/wide/entry_3.dat");
  const uint32_t b = Inode(f.vol, "/wide/entry_4.dat");
  auto rec = ReadAt(f.vol, f.Record(a), 4096);
  size_t ofs = get_le16(rec.data(), 0x14);
  while (ofs < 4000 && get_le32(rec.data(), ofs) != 0x80) ofs += get_le32(rec.data(), ofs + 4);
  ASSERT_LT(ofs, 4000u);
  const size_t pair = ofs + get_le16(rec.data(), ofs + 0x20);
  const uint8_t h = rec[pair];
  ASSERT_GE(h >> 4, 2);
  // Two bytes of LCN: 0x7F00 clusters is far past a 5000-cluster volume.
  rec[pair + 1 + (h & 0xF)] = 0x00;
  rec[pair + 2 + (h & 0xF)] = 0x7F;
  WriteAt(f.vol, f.Record(a), rec);
  auto recB = ReadAt(f.vol, f.Record(b), 4096);
  put_le32(recB.data(), 0x20, b);
  put_le16(recB.data(), 0x26, get_le16(recB.data(), 0x10));
  WriteAt(f.vol, f.Record(b), recB);

  std::vector<Finding> found;
  bool unchanged = false;
  f.CheckDeclining(&found, &unchanged);
  EXPECT_TRUE(unchanged);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].code, KSERR_NTFS_CLUSTER_BEYOND_END) << Show(found);
  // Two records were never walked: nothing may be offered as lost.
  for (const Finding& x : found) EXPECT_NE(x.code, KSERR_NTFS_LOST_CLUSTERS) << Show(found);
}

TEST(NtfsCheckStruct, RandomDamageEndsWithoutWriting) {
  if (!FuseWorks()) GTEST_SKIP();
  Filled f;
  const std::string clean = f.m.Path("clean.img");
  std::filesystem::copy_file(f.vol, clean);
  const uint32_t wide = Inode(f.vol, "/wide");
  const auto idx = NtfsInfoRuns(f.vol, wide, "$INDEX_ALLOCATION");
  std::mt19937 rng(20261217);
  for (int round = 0; round < 12; ++round) {
    std::filesystem::copy_file(clean, f.vol, std::filesystem::copy_options::overwrite_existing);
    // Bytes of user records or of /wide's index blocks.
    for (int k = 0; k < 12; ++k) {
      uint64_t at;
      if ((rng() & 1) || idx.empty()) {
        at = f.Record(16 + rng() % 60) + rng() % 4096;
      } else {
        at = idx[0].lcn * 4096 + rng() % (idx[0].len * 4096);
      }
      WriteAt(f.vol, at, {static_cast<uint8_t>(rng())});
    }
    std::vector<Finding> found;
    bool unchanged = false;
    const int rc = f.CheckDeclining(&found, &unchanged);
    EXPECT_TRUE(unchanged) << "round " << round;
    if (rc != 0) {
      EXPECT_FALSE(found.empty()) << "round " << round << " rc " << rc;
    }
  }
}

TEST(NtfsCheckStruct, WithoutTheLockNothingIsOfferedForRepair) {
  if (!FuseWorks()) GTEST_SKIP();
  Filled f;
  // A free cluster marked used.
  SetClusterBit(f.vol, 4096, 4000, true);
  f.m.PutVolume(f.vol);
  f.m.Open();
  const std::string before = vt::test::Sha256(f.m.Image());
  vt::test::TestBridge bridge;
  bridge.Answer("GetFixOption", 6);
  ntfs_chkdsk_tag stats;
  CheckNow(f.m.Part(), &stats, 1);
  EXPECT_EQ(Show(Findings()), "1609/96 ");
  EXPECT_EQ(bridge.Count("GetFixOption"), 0u);
  EXPECT_EQ(bridge.Texts("DisplayError"), (std::vector<std::string>{"DisplayError(1609,96,2,4000,4000)"}));
  EXPECT_EQ(vt::test::Sha256(f.m.Image()), before);
  // The driver record's check holds no lock of its own: nothing is
  // repaired.  An unrepaired error does not end a check with room for 30;
  // with room for one (the resize's setting) it ends it.
  const FS_DRIVER* d = ksFindFsDriver(f.m.Part()->ucFsType);
  ASSERT_NE(d, nullptr);
  ASSERT_NE(d->check, nullptr);
  G_pErrorList->SetupErrorList(100, 30, 96);
  EXPECT_EQ(ksCheckFs(f.m.Part(), 0), 0);
  EXPECT_EQ(Show(Findings()), "1609/96 ");
  G_pErrorList->SetupErrorList(100, 1, 96);
  f.m.Part()->ulFlags &= ~PI_CHECKED;
  EXPECT_EQ(ksCheckFs(f.m.Part(), 0), KSERR_TOO_MANY_ERRORS);
  EXPECT_FALSE(f.m.Part()->ulFlags & PI_CHECKED);
  EXPECT_TRUE(f.m.Part()->ulFlags & PI_UNREADABLE);
  EXPECT_EQ(vt::test::Sha256(f.m.Image()), before);
}

TEST(NtfsCheckStruct, EnCheckRepairsUnderItsLock) {
  if (!FuseWorks()) GTEST_SKIP();
  Filled f;
  SetClusterBit(f.vol, 4096, 4000, true);
  f.m.PutVolume(f.vol);
  f.m.Open();
  vt::test::TestBridge bridge;
  bridge.Answer("GetFixOption", 6);
  EXPECT_EQ(enCheck(f.m.Part(), 0), 0) << f.m.Log();
  EXPECT_EQ(bridge.Texts("DisplayFixedStatus"), (std::vector<std::string>{"DisplayFixedStatus(1609,1)"}));
  EXPECT_TRUE(f.m.Part()->ulFlags & PI_CHECKED);
  const std::string out = f.m.Extract();
  EXPECT_EQ(vt::test::Run({"ntfsfix", "-n", out}).status, 0);
  for (const auto& [path, data] : f.content.files) EXPECT_TRUE(NtfsCat(out, path) == data) << path;
}

// Option 5 gives lost clusters to a new file in the root, under the first
// "FILEnnnn.KSE" name not taken: its data is the clusters' bytes, the volume
// then checks clean (ours and ntfsfix) and every other file reads as before.
TEST(NtfsCheckStruct, LostClustersBecomeANewFile) {
  if (!FuseWorks()) GTEST_SKIP();
  Filled f;
  vt::test::WriteFile(f.m.Path("taken"), "already here\n");
  ASSERT_EQ(vt::test::Run({"ntfscp", f.vol, f.m.Path("taken"), "/FILE0000.KSE"}).status, 0);
  const std::string lost = Pattern(3 * 4096, 42);
  WriteAt(f.vol, 4000ull * 4096, std::vector<uint8_t>(lost.begin(), lost.end()));
  for (uint64_t c = 4000; c < 4003; ++c) SetClusterBit(f.vol, 4096, c, true);
  f.m.PutVolume(f.vol);
  f.m.Open();
  {
    vt::test::TestBridge bridge;
    bridge.Answer("GetFixOption", 5);
    EXPECT_EQ(enCheck(f.m.Part(), 0), 0) << f.m.Log();
    EXPECT_EQ(bridge.Texts("DisplayFixedStatus"), (std::vector<std::string>{"DisplayFixedStatus(1609,1)"}));
  }
  EXPECT_NE(f.m.Log().find("NtfsCreateFile called with file \"FILE0001.KSE\""), std::string::npos);
  const std::string out = f.m.Extract();
  const vt::test::RunResult fix = vt::test::Run({"ntfsfix", "-n", out});
  EXPECT_EQ(fix.status, 0) << fix.out << fix.err;
  EXPECT_TRUE(NtfsCat(out, "/FILE0001.KSE") == lost);
  EXPECT_EQ(NtfsCat(out, "/FILE0000.KSE"), "already here\n");
  for (const auto& [path, data] : f.content.files) EXPECT_TRUE(NtfsCat(out, path) == data) << path;
  ntfs_chkdsk_tag stats;
  EXPECT_EQ(CheckNow(f.m.Part(), &stats), 0);
  EXPECT_EQ(Show(Findings()), "");
}

TEST(NtfsCheckStruct, ErrorObjectsRefuseWhatTheyDoNotTake) {
  vt::test::NtfsImageLayout shape;
  NtfsMachine m(20000);
  shape.sectors = m.Sectors();
  const std::string vol = m.Path("vol.img");
  MakeVolume(vol, shape);
  m.PutVolume(vol);
  m.Open();
  const std::string before = vt::test::Sha256(m.Image());
  NTFS_VOLUME v(m.Part());
  ASSERT_EQ(v.Init(0, 0, 0), 0);
  KSERRFIX one(1), three(3), six(6), four(4);
  NTFS_LOSTCLUSTER_ERROR lost(&v, 100, 101, KSERR_NTFS_LOST_CLUSTERS, 96, 1);
  EXPECT_EQ(lost.Fix(one), 1);
  EXPECT_EQ(lost.fixed, 0);
  EXPECT_EQ(lost.Init(5), KSERR_BAD_ARGUMENT);
  NTFS_CROSSLINK_ERROR x(&v, 20, 0x80, KSERR_CROSSLINKED_FILES, 96, 1);
  EXPECT_EQ(x.Fix(three), 1);
  EXPECT_EQ(x.Init(1, 2), KSERR_BAD_ARGUMENT);
  // Option 4 without the record to keep.
  EXPECT_EQ(v.FixCrossLinkedInfo(&x, four), KSERR_BAD_ARGUMENT);
  NTFS_VOLBITMAP_ERROR vb(&v, nullptr, 20, KSERR_NTFS_CLUSTER_CROSSLINKED, 96, 1);
  EXPECT_EQ(vb.Init(1, 2), KSERR_BAD_ARGUMENT);
  EXPECT_EQ(vb.Init(), 0);
  NTFS_GENERAL_ERROR g(&v, 20, KSERR_NTFS_ATTR_SIZES, 96, 1);
  EXPECT_EQ(g.Init(20, 0x80), 0);
  EXPECT_EQ(g.GetValueCount(), 2u);
  g.fixed = 1;
  EXPECT_EQ(g.Fix(one), 0);  // already fixed: nothing is called
  EXPECT_EQ(v.FixLostClusters(10, 9, 6), KSERR_BAD_ARGUMENT);
  EXPECT_EQ(v.UnInit(), 0);
  EXPECT_EQ(vt::test::Sha256(m.Image()), before);
}

}  // namespace
}  // namespace ntfstest

namespace ntfstest {
namespace {

// The move driver runs the NTFS check first: an unrepaired finding stops the
// move (the move allows no unfixed error); repaired, the volume moves.
TEST(NtfsCheckMove, TheMoveChecksFirst) {
  if (!FuseWorks()) GTEST_SKIP();
  for (const int option : {0, 6}) {
    Filled f;
    SetClusterBit(f.vol, 4096, 4000, true);
    f.m.PutVolume(f.vol);
    f.m.Open();
    const std::string before = vt::test::Sha256(f.m.Image());
    vt::test::TestBridge bridge;
    bridge.hook = [option](const BridgeCall& c, uint32_t*) -> std::optional<int> {
      if (c.slot == "GetFixOption") return option;
      return std::nullopt;
    };
    const uint32_t target = 255 * 63 + 63;
    const int rc = enMove(f.m.Part(), target, 0);
    bool asked = false;
    for (const BridgeCall& c : bridge.Calls())
      if (c.slot == "GetFixOption" || c.slot == "DisplayError") asked = asked || (!c.args.empty() && c.args[0] == 1609);
    EXPECT_TRUE(asked) << "the check did not run: " << f.m.Log();
    if (option == 0) {
      EXPECT_EQ(rc, KSERR_TOO_MANY_ERRORS);
      EXPECT_EQ(vt::test::Sha256(f.m.Image()), before);
      continue;
    }
    ASSERT_EQ(rc, 0) << f.m.Log();
    const std::string out = f.m.Path("moved.img");
    ASSERT_EQ(vt::test::Run({"dd", "if=" + f.m.Image(), "of=" + out, "bs=512", "skip=" + std::to_string(target),
                             "count=" + std::to_string(f.m.Sectors()), "status=none"})
                  .status,
              0);
    // (ntfsfix is not asked here: a raw move leaves the backup boot
    // sector's hidden-sector count behind, which is the move's business.)
    vt::test::TestBridge quiet;
    ntfs_chkdsk_tag stats;
    EXPECT_EQ(CheckNow(f.m.Part(), &stats), 0);
    EXPECT_EQ(Show(Findings()), "");
    for (const auto& [path, data] : f.content.files) EXPECT_TRUE(NtfsCat(out, path) == data) << path;
  }
}

}  // namespace
}  // namespace ntfstest

namespace ntfstest {
namespace {

// A record that cannot be read does not end the cross-link search: the files
// sharing clusters are all named, and with the user pass cut short no lost
// cluster is reported.
TEST(NtfsCheckStruct, CrossLinkSearchGoesPastAnUnreadableRecord) {
  if (!FuseWorks()) GTEST_SKIP();
  Filled f;
  const uint32_t a = Inode(f.vol, "/wide/entry_10.dat");
  const uint32_t b = Inode(f.vol, "/wide/entry_11.dat");
  const uint32_t bad = Inode(f.vol, "/wide/entry_59.dat");
  ASSERT_GT(bad, b);
  const auto runs = NtfsInfoRuns(f.vol, a, "$DATA");
  ASSERT_FALSE(runs.empty());
  CrossLink(f, b, runs[0].lcn);
  // The update-sequence word at the end of the bad record's first sector.
  auto word = ReadAt(f.vol, f.Record(bad) + 510, 2);
  word[0] ^= 0xFF;
  WriteAt(f.vol, f.Record(bad) + 510, word);
  f.m.PutVolume(f.vol);
  f.m.Open();
  vt::test::TestBridge bridge;
  bridge.Answer("GetFixOption", 0);
  ntfs_chkdsk_tag stats;
  CheckNow(f.m.Part(), &stats);
  const auto found = Findings();
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].code, KSERR_CROSSLINKED_FILES) << Show(found);
  for (const Finding& x : found) EXPECT_NE(x.code, KSERR_NTFS_LOST_CLUSTERS) << Show(found);
  const BridgeCall* ask = bridge.Last("GetFixOption");
  ASSERT_NE(ask, nullptr);
  EXPECT_EQ(ask->array, (std::vector<uint32_t>{a, b}));
}

}  // namespace
}  // namespace ntfstest
