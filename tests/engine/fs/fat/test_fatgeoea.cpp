// Cluster-size changes of volumes that carry OS/2 extended attributes: the
// EA file (written by the test's generator from the file's layout, placed
// with mcopy and named by a byte patch) is re-based so that every handle in
// the directory entries still finds its own record, and clusters records no
// longer need are given back.  Judged by fsck.fat -n, mcopy -s / mtype and
// the generator's own reader; power loss at many points of such a change.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/fs/fat/fatea.h"
#include "engine/fs/fat/fatlimits.h"
#include "engine/fs/fat/fatvol.h"
#include "platform/machine/machine.h"
#include "tests/engine/fs/fat/fat_fixture.h"
#include "tests/engine/fs/fat/fat_image.h"
#include "tests/engine/fs/fat/fatgeo_testutil.h"
#include "tests/engine/fs/fat/fatvol_testutil.h"
#include "tests/support/fat_ea_gen.h"
#include "tests/support/test_bridge.h"

namespace {

using namespace fattest;
using namespace fatvoltest;
using namespace fatgeotest;
using vt::test::EaGen;
using vt::test::TempDir;

EaGen::Bytes Bin(size_t n, uint8_t seed) {
  EaGen::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 37 + i * 11);
  return b;
}

// A record whose list holds `bytes` of binary value, and one of text.
EaGen::Bytes BigRecord(size_t bytes, uint8_t seed) {
  return EaGen::Record({{".ICON", EaGen::Value(0xFFF9, Bin(bytes, seed)), 0}});
}
EaGen::Bytes TextRecord(const std::string& text) {
  return EaGen::Record({{".TYPE", EaGen::Ascii(text), 0}, {".LONGNAME", EaGen::Ascii(text + " long"), 0x80}});
}

struct EaRow {
  const char* name;
  uint32_t spc;        // mkfs.fat
  uint32_t newClust;   // bytes
  uint32_t base0;      // clusters of header and table
  bool pageBases;      // bases at each page's first record
  bool spare;          // records with unused clusters behind them
  bool even = false;   // every record two or four 1 KB clusters long
};

// The files with handles: handle i + 1 of the generator (or handles[i]) goes
// to file i.
struct EaFixture {
  TempDir tmp;
  std::string vol;
  Files files;
  EaGen gen;
  EaGen::Bytes ea;
  std::vector<std::string> owners;  // "::" paths, one per record
  std::unique_ptr<FatMachine> m;

  EaFixture(const EaRow& r, uint64_t sectors = 60000, const std::function<void(EaGen::Bytes&)>& patch = nullptr) {
    vol = tmp / "vol.img";
    MkfsFat(vol, sectors, {"-F", "16", "-s", std::to_string(r.spc), "-n", "EAVOL"});
    files = MixedFiles(512 * r.spc);
    gen.clustBytes = 512 * r.spc;
    gen.base0 = r.base0;
    gen.pageBases = r.pageBases;
    // Records of less than a cluster, of a few clusters and of many; with
    // page bases the handles spread over three pages.
    const std::vector<EaGen::Bytes> recs = {TextRecord("Plain Text"), BigRecord(3000, 1), TextRecord("x"),
                                            BigRecord(9000, 2),        BigRecord(700, 3),  BigRecord(20000, 4),
                                            TextRecord("last one")};
    gen.records = recs;
    if (r.even)
      gen.records = {BigRecord(1500, 5), BigRecord(3500, 6), BigRecord(1200, 7), BigRecord(3900, 8),
                     BigRecord(1000, 9), BigRecord(1800, 10), BigRecord(3100, 11)};
    if (r.pageBases) gen.handles = {1, 2, 130, 131, 200, 260, 300};
    if (r.spare) gen.spare = {2, 0, 1, 3, 0, 2, 1};
    owners = {"::EMPTY.TXT", "::ONE.BIN",  "::TINY.TXT",          "::SUB/INNER.BIN",
              "::FRAG.BIN",  "::OTHER/X.BIN", "::SUB/DEEP/BIG.BIN"};
    FillVolume(vol, tmp.path(), files);
    ea = gen.Build();
    if (patch) patch(ea);
    vt::test::WriteFile(tmp / "ea", std::string(ea.begin(), ea.end()));
    EXPECT_EQ(Mtools("mcopy", vol, {tmp / "ea", "::EADATA.SF"}).status, 0);
    {
      FatImage img(vol);
      const uint64_t e = img.Entry("EADATA.SF");
      EXPECT_NE(e, 0u);
      const std::string name = "EA DATA  SF";
      for (size_t i = 0; i < 11; ++i) img.At(e + i) = static_cast<uint8_t>(name[i]);
      img.At(e + 11) = 0x06;
      for (size_t i = 0; i < owners.size(); ++i) {
        const uint64_t o = img.Entry(owners[i].substr(2));
        EXPECT_NE(o, 0u) << owners[i];
        if (o) img.Put16(o + 20, gen.HandleOf(i));
      }
      img.Save();
    }
    m = std::make_unique<FatMachine>(sectors, 0x06);
    m->PutVolume(vol);
  }

  // The volume as it now is: fsck.fat clean, every file equal, every handle
  // of every owner naming its own record, no record holding clusters it does
  // not need.
  void Expect(uint32_t clustBytes) { Expect(*m, clustBytes); }
  // `trimmed`: the cluster size changed, so records hold only what they need.
  void Expect(FatMachine& on, uint32_t clustBytes, bool trimmed = true) {
    const std::string out = on.Extract(ProbeSfdisk(on.Image()).size, "after.img");
    const FsckReport r = Fsck(out);
    EXPECT_EQ(r.status, 0) << r.text;
    EXPECT_EQ(r.bytesPerClust, clustBytes);
    ExpectExtracted(out, tmp.path(), files);
    const auto t = Mtools("mtype", out, {"::EA*"});
    ASSERT_EQ(t.status, 0) << t.err;
    const EaGen::Bytes got(t.out.begin(), t.out.end());
    EXPECT_EQ(got.size() % clustBytes, 0u);
    EXPECT_EQ(Mtools("mdir", out, {"-a", "-b", "::"}).out.find("QXV"), std::string::npos);
    FatImage img(out);
    for (size_t i = 0; i < owners.size(); ++i) {
      SCOPED_TRACE(owners[i]);
      const uint32_t h = img.U16(img.Entry(owners[i].substr(2)) + 20);
      EXPECT_EQ(h, gen.HandleOf(i));
      const EaGen::Bytes rec = EaGen::ReadRecord(got, clustBytes, h);
      EXPECT_TRUE(rec == gen.records[i]) << rec.size() << " bytes, expected " << gen.records[i].size();
      // Exactly the clusters the record needs.
      if (trimmed) {
        EXPECT_EQ(EaGen::Allocated(got, clustBytes, h), (gen.records[i].size() + clustBytes - 1) / clustBytes);
      }
    }
  }
};

void Change(FatMachine* m, uint32_t clustBytes, uint32_t size = 0) {
  FAT_VOLUME v(m->Part());
  ASSERT_EQ(v.Init(), 0);
  FAT_LIMITS lim;
  lim.clustBytes = clustBytes;
  lim.fatType = FAT_TYPE_FAT16;
  lim.plannedSize = size ? size : m->Part()->ulSize;
  lim.rootCapacity = 512;
  ASSERT_EQ(v.ChangeGeometry(&lim, 0), 0) << m->Log();
  // The engine's own check agrees.
  EXPECT_EQ(v.CheckEas(), 0) << m->Log();
}

class FatGeoEaMatrix : public ::testing::TestWithParam<EaRow> {};

TEST_P(FatGeoEaMatrix, EveryHandleFindsItsRecord) {
  const EaRow r = GetParam();
  EaFixture f(r);
  f.m->Open();
  Change(f.m.get(), r.newClust);
  f.m->Close();
  f.Expect(r.newClust);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FatGeoEaMatrix,
    ::testing::Values(EaRow{"shrink_2K_to_512", 4, 512, 1, false, false},
                      EaRow{"grow_2K_to_8K_pads_header_and_records", 4, 8192, 1, false, false},
                      EaRow{"grow_512_to_4K_page_bases", 1, 4096, 3, true, false},
                      EaRow{"grow_1K_to_16K_spare", 2, 16384, 2, false, true},
                      EaRow{"shrink_4K_to_1K_spare_page_bases", 8, 1024, 1, true, true},
                      // Already on multiples of the ratio: nothing inserted.
                      EaRow{"grow_1K_to_2K_aligned", 2, 2048, 2, false, false}),
    [](const auto& i) { return std::string(i.param.name); });

// Down and up again on one volume, with a size change on the way.
TEST(FatGeoEa, ThereAndBackKeepsTheEas) {
  EaFixture f(EaRow{"", 4, 0, 1, true, true}, 100000);
  f.m->Open();
  Change(f.m.get(), 512);
  f.m->Close();
  f.Expect(512);
  f.m->Open();
  const uint32_t cyls = static_cast<uint32_t>((f.m->Part()->ulSize + kTrack) / kCyl);
  Change(f.m.get(), 32768, static_cast<uint32_t>((cyls - 1) * kCyl - kTrack));
  f.m->Close();
  f.Expect(32768);
}

// Every FAT12/16 choice the size table offers for an EA volume, at its
// smallest and largest size, keeps every handle on its record.
TEST(FatGeoEa, EveryOfferedChoiceSucceeds) {
  EaFixture f(EaRow{"", 4, 0, 1, true, true});
  FAT_LIMITS lim;
  f.m->Open();
  {
    FAT_VOLUME v(f.m->Part());
    ASSERT_EQ(v.GetGeometryLimits(&lim, 0), 0) << f.m->Log();
  }
  f.m->Close();
  const std::string start = f.m->Extract(60000, "start.img");
  int tried = 0;
  for (uint32_t i = 0; i < FAT_LIMITS_CLUST_SIZES; ++i) {
    for (const uint32_t size : {lim.fat16MinSects[i], lim.fat16MaxSects[i]}) {
      if (size == 0) continue;
      SCOPED_TRACE(std::to_string(512u << i) + " bytes, " + std::to_string(size) + " sectors");
      FatMachine m(60000, 0x06);
      m.PutVolume(start);
      m.Open();
      Change(&m, 512u << i, size);
      m.Close();
      f.Expect(m, 512u << i, (512u << i) != 2048);
      ++tried;
    }
  }
  EXPECT_GE(tried, 8);
}

// Records and table already on whole new clusters: nothing is inserted,
// and the file keeps its length.
TEST(FatGeoEa, AlignedRecordsGetNoPadding) {
  EaFixture f(EaRow{"", 2, 0, 2, false, false, true});
  f.m->Open();
  Change(f.m.get(), 2048);
  EXPECT_NE(f.m->Log().find("ChangeEAClustBasis: 0 clusters inserted"), std::string::npos);
  f.m->Close();
  f.Expect(2048);
  const std::string out = f.m->Extract(ProbeSfdisk(f.m->Image()).size, "after.img");
  EXPECT_EQ(Mtools("mtype", out, {"::EA*"}).out.size(), f.ea.size());
}

// Same cluster size: the EA file is not touched at all.
TEST(FatGeoEa, SameClusterSizeLeavesTheFileAsItWas) {
  EaFixture f(EaRow{"", 4, 0, 1, false, true});
  f.m->Open();
  Change(f.m.get(), 2048);
  f.m->Close();
  const std::string out = f.m->Extract(ProbeSfdisk(f.m->Image()).size, "after.img");
  EXPECT_EQ(Fsck(out).status, 0);
  const auto t = Mtools("mtype", out, {"::EA*"});
  EXPECT_TRUE(EaGen::Bytes(t.out.begin(), t.out.end()) == f.ea);
}

// Indices that would not fit 16 bits at the new size refuse the change
// before anything is irreversible: the volume is the one it was.  Later
// pages based at index 1100 become 70400 at 64 times smaller clusters.
TEST(FatGeoEa, IndexOverflowIsRefusedBeforeThePointOfNoReturn) {
  EaFixture f(EaRow{"", 64, 0, 1, false, false}, 300000, [](EaGen::Bytes& b) {
    for (uint32_t p = 1; p < 240; ++p) EaGen::Put16(b, 32 + 2 * p, 1100);
  });
  f.m->Open();
  {
    FAT_VOLUME v(f.m->Part());
    ASSERT_EQ(v.Init(), 0);
    FAT_LIMITS lim;
    lim.clustBytes = 512;
    lim.fatType = FAT_TYPE_FAT16;
    lim.plannedSize = f.m->Part()->ulSize;
    lim.rootCapacity = 512;
    EXPECT_EQ(v.ChangeGeometry(&lim, 0), KSERR_ILLEGAL_OPERATION) << f.m->Log();
  }
  f.m->Close();
  EXPECT_EQ(MbrType(f.m->Image()), 0x06);
  const std::string out = f.m->Extract(ProbeSfdisk(f.m->Image()).size, "after.img");
  const FsckReport fr = Fsck(out);
  EXPECT_EQ(fr.status, 0) << fr.text;
  EXPECT_EQ(fr.bytesPerClust, 32768u);
  ExpectExtracted(out, f.tmp.path(), f.files);
  const auto t = Mtools("mtype", out, {"::EA*"});
  EXPECT_TRUE(EaGen::Bytes(t.out.begin(), t.out.end()) == f.ea);
}

// Power loss at many points of an EA volume's cluster-size change: while
// the partition is not marked 0x3C, every file and the EA file read as they
// were written.
TEST(FatGeoEaCrash, FilesAndEasReadableUnlessMarkedInProgress) {
  EaFixture f(EaRow{"", 4, 0, 1, true, true});
  f.m->Close();
  CutRuns runs(f.m->Extract(60000, "start.img"), 60000, 0x06, [](FAT_VOLUME& v) {
    FAT_LIMITS lim;
    lim.clustBytes = 8192;
    lim.fatType = FAT_TYPE_FAT16;
    lim.plannedSize = v.partition->ulSize;
    lim.rootCapacity = 512;
    return v.ChangeGeometry(&lim, 0);
  });
  const int unmarked = runs.CutAtSteps(10, 50, [&](const CutRuns::Result& r) {
    ExpectFiles(r.volume, f.files);
    // The EA file itself is only replaced behind the mark.
    const auto t = Mtools("mtype", r.volume, {"::EA*"});
    EXPECT_TRUE(EaGen::Bytes(t.out.begin(), t.out.end()) == f.ea);
  });
  EXPECT_GT(unmarked, 0);
}

}  // namespace
