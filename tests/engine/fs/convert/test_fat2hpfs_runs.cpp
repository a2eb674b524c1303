// Files whose chains make 8/9, 480/481 and 28,800/28,801 runs: the fnode's
// leaves, one and two levels of ALSECs, and the third level; every file
// still reads the same through its runs in the old clusters.  OS/2 EAs come
// over as HPFS EA lists: inside the fnode up to 316 bytes, values over 128
// bytes out of line, lists of many pieces through an ALSEC.
#include <cstdio>

#include <gtest/gtest.h>

#include "engine/core/kernel/kserror.h"
#include "tests/engine/fs/fat/fat_image.h"
#include "tests/engine/fs/convert/f2h_util.h"
#include "tests/support/fat_ea_gen.h"

namespace {

using namespace f2h;
using vt::test::EaGen;

constexpr uint64_t kStart = 63;

// Rechains `name` (a file of exactly `runs` clusters, contiguous) so that no
// cluster follows its neighbour: evens first, then odds.
void Scatter(const std::string& vol, const std::string& name, uint32_t runs) {
  fattest::FatImage img(vol);
  const uint64_t e = img.Entry(name);
  ASSERT_NE(e, 0u) << name;
  const uint32_t c0 = img.U16(e + 26);
  std::vector<uint32_t> order;
  for (uint32_t i = 0; i < runs; i += 2) order.push_back(c0 + i);
  for (uint32_t i = 1; i < runs; i += 2) order.push_back(c0 + i);
  for (size_t i = 0; i < order.size(); ++i) img.SetFat(order[i], i + 1 < order.size() ? order[i + 1] : 0xFFFF);
  img.Save();
}

// fsck.fat accepts the volume; its files as mtools reads them; the volume
// converted and decoded.
void ConvertChecked(FatDisk& d, FatView* before, hpfstest::Decoded* dec) {
  const auto fsck = vt::test::Run({"fsck.fat", "-n", d.vol});
  ASSERT_EQ(fsck.status, 0) << fsck.out;
  *before = ReadFatView(d.vol, d.tmp.path());
  d.Open();
  ASSERT_EQ(ConvertToHpfs(d.m->Part()), 0) << d.m->Log();
  d.m->Close();
  *dec = hpfstest::DecodeHpfs(d.m->Image(), kStart * 512, d.PartSectors());
  ASSERT_TRUE(dec->ok()) << dec->Report();
}

// Each file \<prefix><n>.BIN has n runs and its bytes. Eight runs fit the
// fnode; one level of ALSECs maps up to 480, more takes a node level.
void ExpectRuns(const hpfstest::Decoded& dec, const FatView& before, const std::string& prefix,
                const std::vector<uint32_t>& counts) {
  const std::map<uint32_t, uint32_t> alsecs = {{8, 0}, {9, 1}, {480, 12}, {481, 14}};
  for (uint32_t n : counts) {
    const std::string p = "\\" + prefix + std::to_string(n) + ".BIN";
    SCOPED_TRACE(p);
    const auto it = dec.files.find(p);
    ASSERT_NE(it, dec.files.end());
    EXPECT_EQ(it->second.runs, n);
    EXPECT_EQ(it->second.alsecs > 0, n > 8);
    if (alsecs.count(n)) {
      EXPECT_EQ(it->second.alsecs, alsecs.at(n));
    }
    EXPECT_TRUE(it->second.data == before.at(Upper(p)).data);
  }
}

TEST(FatToHpfsRuns, AllocationDepths) {
  const std::vector<uint32_t> counts = {8, 9, 480, 481, 28800, 28801};
  FatDisk d(66000, {"-F", "16", "-s", "1"});
  fatvoltest::Files f;
  for (uint32_t n : counts) f["::R" + std::to_string(n) + ".BIN"] = Pattern(size_t{n} * 512 - 100, n);
  d.Fill(f);
  for (uint32_t n : counts) Scatter(d.vol, "R" + std::to_string(n) + ".BIN", n);
  FatView before;
  hpfstest::Decoded dec;
  ASSERT_NO_FATAL_FAILURE(ConvertChecked(d, &before, &dec));
  ASSERT_NO_FATAL_FAILURE(ExpectRuns(dec, before, "R", counts));
}

// Runs as mtools makes them: one-cluster files in a row, every other one
// deleted, then each file copied on its own into the holes (mcopy takes the
// lowest free clusters), so a file of n clusters has n runs.
TEST(FatToHpfsRuns, RunsOfFilesCopiedIntoHoles) {
  const std::vector<uint32_t> counts = {8, 9, 480, 481};
  uint32_t holes = 0;
  for (uint32_t n : counts) holes += n;
  FatDisk d(20000, {"-F", "16", "-s", "1"});
  ASSERT_EQ(Mtools("mmd", d.vol, {"::FILL"}).status, 0);
  std::vector<std::string> fill;
  for (uint32_t i = 0; i < 2 * holes; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%c%05u.BIN", i % 2 ? 'O' : 'E', i);
    const std::string path = d.tmp / name;
    vt::test::WriteFile(path, Pattern(512, i));
    fill.push_back(path);
  }
  fill.push_back("::FILL/");
  ASSERT_EQ(Mtools("mcopy", d.vol, fill).status, 0);
  ASSERT_EQ(Mtools("mdel", d.vol, {"::FILL/O*.BIN"}).status, 0);
  for (uint32_t n : counts) {
    const std::string path = d.tmp / ("H" + std::to_string(n) + ".BIN");
    vt::test::WriteFile(path, Pattern(size_t{n} * 512 - 7, n));
    ASSERT_EQ(Mtools("mcopy", d.vol, {path, "::"}).status, 0);
  }
  FatView before;
  hpfstest::Decoded dec;
  ASSERT_NO_FATAL_FAILURE(ConvertChecked(d, &before, &dec));
  ASSERT_NO_FATAL_FAILURE(ExpectRuns(dec, before, "H", counts));
  std::map<std::string, std::string> got;
  for (const auto& [p, f] : dec.files) got[Upper(p)] = f.data;
  for (const auto& [p, item] : before) {
    if (!item.dir) {
      EXPECT_TRUE(got.count(p) && got[p] == item.data) << p;
    }
  }
}

// A file's data stays where FAT had it: the HPFS run starts at its cluster.
TEST(FatToHpfsRuns, DataStaysInItsClusters) {
  FatDisk d(40000, {"-F", "16", "-s", "4"});
  d.Fill({{"::KEEP.BIN", Pattern(30000, 3)}, {"::SMALL.TXT", "small"}});
  uint64_t at = 0;
  {
    fattest::FatImage img(d.vol);
    at = img.ClustOffset(img.U16(img.Entry("KEEP.BIN") + 26)) / 512;
  }
  d.Open();
  ASSERT_EQ(ConvertToHpfs(d.m->Part()), 0) << d.m->Log();
  d.m->Close();
  const hpfstest::Decoded dec = hpfstest::DecodeHpfs(d.m->Image(), kStart * 512, d.PartSectors());
  ASSERT_TRUE(dec.ok()) << dec.Report();
  const auto fn = vt::test::ReadSectors(d.m->Image(), kStart + dec.files.at("\\KEEP.BIN").fnode, 1);
  // The fnode's first leaf: logical 0, then the run's length and first sector.
  EXPECT_EQ(G32(fn, 64), 0u);
  EXPECT_EQ(G32(fn, 72), at);
}

// EA volumes: the generator's EA file in the root as OS/2 keeps it, each
// file pointing at its record.
struct EaCase {
  std::string file;
  std::vector<EaGen::Ea> eas;
};

TEST(FatToHpfsEas, ListsCarryOver) {
  auto bin = [](size_t n, uint8_t seed) {
    EaGen::Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 31 + i);
    return b;
  };
  std::vector<EaCase> cases;
  // Lists of 316 (in the fnode) and 317 bytes (out of line).
  cases.push_back({"L316.TXT", {{"A", bin(128, 1)}, {"B", bin(128, 2), 0x80}, {"C", bin(42, 3)}}});
  cases.push_back({"L317.TXT", {{"A", bin(128, 1)}, {"B", bin(128, 2)}, {"C", bin(43, 3)}}});
  // Values of 128 (inline) and 129 bytes (out of line).
  cases.push_back({"V128.TXT", {{".TYPE", bin(128, 4)}}});
  cases.push_back({"V129.TXT", {{".ICON", bin(129, 5), 0x80}}});
  // A list of more than 40 pieces of 512 bytes: an ALSEC of node and leaves.
  std::vector<EaGen::Ea> many;
  for (int i = 0; i < 180; ++i) many.push_back({"EA" + std::to_string(1000 + i), bin(120, static_cast<uint8_t>(i))});
  cases.push_back({"SUB/MANY.TXT", many});
  // A list of a few pieces: an ALSEC of leaves only.
  std::vector<EaGen::Ea> some(many.begin(), many.begin() + 12);
  cases.push_back({"SOME.TXT", some});

  FatDisk d(40000, {"-F", "16", "-s", "4"});
  fatvoltest::Files files;
  for (const EaCase& c : cases) files["::" + c.file] = "data of " + c.file;
  d.Fill(files);
  EaGen gen;
  gen.clustBytes = 2048;
  for (const EaCase& c : cases) gen.records.push_back(EaGen::Record(c.eas));
  const EaGen::Bytes ea = gen.Build();
  vt::test::WriteFile(d.tmp / "ea", std::string(ea.begin(), ea.end()));
  ASSERT_EQ(Mtools("mcopy", d.vol, {d.tmp / "ea", "::EADATA.SF"}).status, 0);
  {
    fattest::FatImage img(d.vol);
    const uint64_t e = img.Entry("EADATA.SF");
    ASSERT_NE(e, 0u);
    const std::string name = "EA DATA  SF";
    for (size_t i = 0; i < 11; ++i) img.At(e + i) = static_cast<uint8_t>(name[i]);
    img.At(e + 11) = 0x07;
    for (size_t i = 0; i < cases.size(); ++i) img.Put16(img.Entry(cases[i].file) + 20, static_cast<uint32_t>(i + 1));
    img.Save();
  }
  const auto fsck = vt::test::Run({"fsck.fat", "-n", d.vol});
  EXPECT_EQ(fsck.status, 0) << fsck.out;
  d.Open();
  ASSERT_EQ(ConvertToHpfs(d.m->Part()), 0) << d.m->Log();
  d.m->Close();
  const hpfstest::Decoded dec = hpfstest::DecodeHpfs(d.m->Image(), kStart * 512, d.PartSectors());
  ASSERT_TRUE(dec.ok()) << dec.Report();
  // The EA file itself is gone; its EAs belong to their files.
  for (const auto& [p, f] : dec.files) EXPECT_EQ(Upper(p).find("EA DATA"), std::string::npos) << p;
  const auto entries = ReadHpfsEntries(d.m->Image(), kStart);
  for (const EaCase& c : cases) {
    std::string p = "\\" + c.file;
    std::replace(p.begin(), p.end(), '/', '\\');
    SCOPED_TRACE(p);
    const auto it = dec.files.find(p);
    ASSERT_NE(it, dec.files.end());
    EXPECT_EQ(it->second.data, "data of " + c.file);
    ASSERT_EQ(it->second.eas.size(), c.eas.size());
    bool need = false;
    for (size_t i = 0; i < c.eas.size(); ++i) {
      EXPECT_EQ(it->second.eas[i].name, c.eas[i].name);
      EXPECT_TRUE(it->second.eas[i].value == std::string(c.eas[i].value.begin(), c.eas[i].value.end())) << i;
      EXPECT_EQ(it->second.eas[i].flags & 0x80, c.eas[i].flag & 0x80);
      EXPECT_EQ((it->second.eas[i].flags & 1) != 0, c.eas[i].value.size() > 128) << i;
      need = need || (c.eas[i].flag & 0x80);
    }
    const auto fn = vt::test::ReadSectors(d.m->Image(), kStart + it->second.fnode, 1);
    const size_t list = EaGen::ListBytes(c.eas);
    const uint16_t inside = G16(fn, 52);
    const uint32_t outside = G32(fn, 44);
    if (c.file == "L316.TXT") {
      EXPECT_EQ(inside, 316u);
      EXPECT_EQ(outside, 0u);
    }
    if (c.file == "L317.TXT") {
      EXPECT_EQ(inside, 0u);
      EXPECT_EQ(outside, 317u);
      EXPECT_EQ(fn[54], 0);
    }
    if (list > 512) {
      EXPECT_EQ(fn[54], 2);
    }
    const auto e = entries.find(Upper(p));
    ASSERT_NE(e, entries.end());
    EXPECT_EQ((e->second.flags & 0x80) != 0, need);
  }
}

}  // namespace
