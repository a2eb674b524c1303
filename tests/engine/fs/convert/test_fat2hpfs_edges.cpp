// Volumes at the edges: FAT16 of 4085/4086 clusters with data in the last
// cluster, data below sector 20, bad clusters, a hidden type; a cancel
// during the walk; and power lost at every sector write of the switch-over
// and at points spread before it.
#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "engine/core/kernel/fsdriver.h"
#include "engine/core/kernel/ksengine.h"
#include "engine/core/kernel/kserror.h"
#include "platform/machine/machine.h"
#include "tests/engine/fs/fat/fat_image.h"
#include "tests/engine/fs/convert/f2h_util.h"
#include "tests/support/test_bridge.h"

namespace {

using namespace f2h;
using fatvoltest::Files;

constexpr uint64_t kStart = 63;

std::string NoSlash(std::string p) {
  if (p.size() > 1 && p.back() == '\\') p.pop_back();
  return p;
}

// Converts and expects the decoder to pass and every file to be as before.
void ConvertAndExpectFiles(FatDisk& d, const FatView& before) {
  ASSERT_EQ(ConvertToHpfs(d.m->Part()), 0) << d.m->Log();
  d.m->Close();
  const hpfstest::Decoded dec = hpfstest::DecodeHpfs(d.m->Image(), kStart * 512, d.PartSectors());
  ASSERT_TRUE(dec.ok()) << dec.Report();
  std::map<std::string, std::string> got;
  for (const auto& [p, f] : dec.files) got[Upper(NoSlash(p))] = f.data;
  for (const auto& [p, item] : before) {
    ASSERT_TRUE(got.count(p)) << p;
    EXPECT_TRUE(got[p] == item.data) << p;
  }
}

// Moves a one-cluster file into the volume's last cluster.
void IntoLastCluster(const std::string& vol, const std::string& name) {
  fattest::FatImage img(vol);
  const uint64_t e = img.Entry(name);
  ASSERT_NE(e, 0u);
  const uint32_t from = img.U16(e + 26);
  const uint32_t to = img.clusters + 1;
  ASSERT_EQ(img.Fat(to), 0u);
  for (uint32_t i = 0; i < img.ClustBytes(); ++i) img.At(img.ClustOffset(to) + i) = img.Byte(img.ClustOffset(from) + i);
  img.SetFat(to, 0xFFFF);
  img.SetFat(from, 0);
  img.Put16(e + 26, to);
  img.Save();
}

// A FAT16 volume made by mkfs.fat with the sector count lowered to leave
// 4085 or 4086 clusters: still FAT16 by the cluster count.
TEST(FatToHpfsEdges, Fat16OfFewClustersWithDataInTheLastCluster) {
  for (const uint32_t clusters : {4085u, 4086u}) {
    SCOPED_TRACE(clusters);
    // mkfs.fat's smallest FAT16 here, then fewer sectors.
    FatDisk d(4200, {"-F", "16", "-s", "1", "-f", "2", "-r", "512", "-R", "1"});
    {
      fattest::FatImage img(d.vol);
      ASSERT_GT(img.clusters, clusters);
      img.Put16(19, img.dataSect + clusters);
      img.Save();
    }
    d.Fill({{"::LAST.BIN", Pattern(400, 1)}, {"::A.BIN", Pattern(9000, 2)}, {"::Sub/B.TXT", "bee"}});
    IntoLastCluster(d.vol, "LAST.BIN");
    const auto fsck = vt::test::Run({"fsck.fat", "-n", d.vol});
    ASSERT_EQ(fsck.status, 0) << fsck.out;
    const FatView before = ReadFatView(d.vol, d.tmp.path());
    d.Open();
    ConvertAndExpectFiles(d, before);
  }
}

// A volume that fills its partition with data in its last cluster: the
// conversion record's sector and the top of the partition are packed free
// first.
TEST(FatToHpfsEdges, FullPartitionIsPackedFirst) {
  // The partition runs from sector 63 to the end of the first cylinder.
  FatDisk d(255 * 63 - 63, {"-F", "16", "-s", "1"});
  d.Fill({{"::LAST.BIN", Pattern(300, 1)}, {"::A.BIN", Pattern(40000, 2)}, {"::Sub/B.TXT", "bee"}});
  IntoLastCluster(d.vol, "LAST.BIN");
  const FatView before = ReadFatView(d.vol, d.tmp.path());
  d.Open();
  ASSERT_EQ(d.PartSectors(), 255u * 63 - 63);
  ConvertAndExpectFiles(d, before);
}

// The data area starts at sector 8: its first clusters give way to the
// HPFS boot area.
TEST(FatToHpfsEdges, DataBelowSector20) {
  FatDisk d(4000, {"-F", "12", "-s", "4", "-r", "16"});
  {
    fattest::FatImage img(d.vol);
    ASSERT_LT(img.dataSect, 20u);
  }
  d.Fill({{"::FIRST.BIN", Pattern(5000, 1)}, {"::SECOND.BIN", Pattern(3000, 2)}});
  const FatView before = ReadFatView(d.vol, d.tmp.path());
  d.Open();
  ConvertAndExpectFiles(d, before);
}

// Bad clusters of mkfs.fat -l become the bad-sector list and stay used.
TEST(FatToHpfsEdges, BadClusters) {
  vt::test::TempDir t;
  vt::test::WriteFile(t / "bad", "3000\n3001\n5000\n");
  FatDisk d(20000, {"-F", "16", "-s", "2", "-l", t / "bad"});
  d.Fill({{"::A.BIN", Pattern(20000, 1)}, {"::B.BIN", Pattern(70000, 2)}});
  const FatView before = ReadFatView(d.vol, d.tmp.path());
  d.Open();
  ConvertAndExpectFiles(d, before);
  const hpfstest::Decoded dec = hpfstest::DecodeHpfs(d.m->Image(), kStart * 512, d.PartSectors());
  EXPECT_EQ(dec.badList.size(), 6u);
  EXPECT_EQ(MbrType(d.m->Image()), 0x07);
}

// A cancel while the tree is walked leaves the FAT volume as it was.
TEST(FatToHpfsEdges, CancelDuringTheWalk) {
  FatDisk d(20000, {"-F", "16", "-s", "2"});
  Files f;
  for (int i = 0; i < 40; ++i) f["::F" + std::to_string(i) + ".TXT"] = Pattern(100 + i, i);
  d.Fill(f);
  const FatView before = ReadFatView(d.vol, d.tmp.path());
  d.Open();
  const std::string fat = [&] {
    fattest::FatImage img(d.vol);
    return img.Bytes(0, (img.dataSect) * 512);
  }();
  vt::test::TestBridge bridge;
  int calls = 0;
  bridge.hook = [&](const vt::test::BridgeCall& call, uint32_t*) -> std::optional<int> {
    if (call.slot == "Progress" && ++calls > 6) return 1;
    return std::nullopt;
  };
  EXPECT_EQ(ConvertToHpfs(d.m->Part()), KSERR_CANCELLED) << d.m->Log();
  d.m->Close();
  const std::string vol = d.Partition();
  const auto fsck = vt::test::Run({"fsck.fat", "-n", vol});
  EXPECT_EQ(fsck.status, 0) << fsck.out;
  EXPECT_EQ(MbrType(d.m->Image()), 0x06);
  {
    // Boot sector, FATs and root directory byte for byte as before.
    fattest::FatImage img(vol);
    EXPECT_TRUE(img.Bytes(0, fat.size()) == fat);
  }
  const FatView after = ReadFatView(vol, d.tmp.path());
  EXPECT_EQ(after.size(), before.size());
  for (const auto& [p, item] : before) EXPECT_TRUE(after.count(p) && after.at(p).data == item.data) << p;
}

// Power lost after the N-th sector write.
class PowerCut : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = std::make_unique<FatDisk>(20000, std::vector<std::string>{"-F", "16", "-s", "4", "-i", "0BADF00D"});
    base_->Fill({{"::A.BIN", Pattern(9000, 1)}, {"::Dir/B.TXT", "bee"}, {"::C long name.bin", Pattern(5000, 3)}});
    before_ = ReadFatView(base_->vol, base_->tmp.path());
    fattest::FatImage img(base_->vol);
    for (const auto& name : {"A.BIN", "DIR/B.TXT"}) {
      std::vector<uint32_t> chain;
      for (uint32_t c = img.U16(img.Entry(name) + 26); c >= 2 && c < 0xFFF7 && chain.size() < 100; c = img.Fat(c))
        chain.push_back(c);
      chains_[name] = chain;
    }
    clustBytes_ = img.ClustBytes();
    dataSect_ = img.dataSect;
    spc_ = img.spc;
  }
  void TearDown() override { unsetenv("VT_FAIL_WRITES_AFTER"); }

  // A fresh disk converted with the power failing after `n` writes (none: no
  // failure); the sector writes the conversion made.
  uint64_t Run(std::optional<uint64_t> n, int* rc) {
    disk_ = std::make_unique<FatDisk>(20000, std::vector<std::string>{"-F", "16", "-s", "4"});
    std::filesystem::copy_file(base_->vol, disk_->vol, std::filesystem::copy_options::overwrite_existing);
    if (n)
      setenv("VT_FAIL_WRITES_AFTER", std::to_string(*n).c_str(), 1);
    else
      unsetenv("VT_FAIL_WRITES_AFTER");
    disk_->Open();
    vtm::ResetSectorWritesForTesting();
    *rc = ConvertToHpfs(disk_->m->Part());
    const uint64_t writes = vtm::SectorWritesThisProcess();
    disk_->m->Close();
    unsetenv("VT_FAIL_WRITES_AFTER");
    return writes;
  }

  // What the disk must show after a cut, by how far the switch-over got.
  void Judge(uint64_t n) {
    SCOPED_TRACE("cut after " + std::to_string(n));
    const std::string img = disk_->m->Image();
    const uint8_t type = MbrType(img);
    const uint64_t part = disk_->PartSectors();
    const auto flex = vt::test::ReadSectors(img, kStart + part - 1, 1);
    const auto spare = vt::test::ReadSectors(img, kStart + 17, 1);
    const bool spareWritten = G32(spare, 0) == 0xF9911849;
    // Until sectors 1-19 are zeroed the FAT volume is whole: fsck.fat,
    // blkid and every file say so.
    auto expectFat = [&](const std::string& vol) {
      const auto fsck = vt::test::Run({"fsck.fat", "-n", vol});
      EXPECT_EQ(fsck.status, 0) << fsck.out;
      const std::string blk = Blkid(vol);
      EXPECT_NE(blk.find("TYPE=vfat"), std::string::npos) << blk;
      EXPECT_NE(blk.find("UUID=0BAD-F00D"), std::string::npos) << blk;
      const FatView after = ReadFatView(vol, disk_->tmp.path());
      for (const auto& [p, item] : before_) EXPECT_TRUE(after.count(p) && after.at(p).data == item.data) << p;
    };
    if (type == 0x06) {
      expectFat(disk_->Partition());
      return;
    }
    if (type == 0x3C) {
      const std::string vol = disk_->Partition();
      if (vt::test::ReadSectors(vol, 0, 20) == vt::test::ReadSectors(base_->vol, 0, 20)) {
        ++markedFat_;
        expectFat(vol);
      }
      EXPECT_EQ(G32(flex, 0), 0x2A201A4Cu);
      EXPECT_EQ(flex[510], 'K');
      EXPECT_EQ(flex[511], 'S');
      // Building done (0) once the type is written, but the cut may come
      // between the two; state 2 until the boot area is written, then 1.
      EXPECT_LE(G16(flex, 8), 1u);
      EXPECT_TRUE(G16(flex, 10) == 2u || (spareWritten && G16(flex, 10) == 1u)) << G16(flex, 10);
      EXPECT_EQ(flex[32], 0x06);
    } else {
      EXPECT_EQ(type, 0x07);
    }
    if (!spareWritten) {
      // The file bytes are all still in their old clusters.
      for (const auto& [name, chain] : chains_) {
        std::string data;
        for (uint32_t c : chain) {
          const auto s = vt::test::ReadSectors(img, kStart + dataSect_ + uint64_t{c - 2} * spc_, spc_);
          data.append(s.begin(), s.end());
        }
        std::string key = "\\" + std::string(name);
        std::replace(key.begin(), key.end(), '/', '\\');
        const std::string& want = before_.at(Upper(key)).data;
        EXPECT_TRUE(data.substr(0, want.size()) == want) << name;
      }
      return;
    }
    const hpfstest::Decoded dec = hpfstest::DecodeHpfs(img, kStart * 512, part);
    ASSERT_TRUE(dec.ok()) << dec.Report();
    std::map<std::string, std::string> got;
    for (const auto& [p, f] : dec.files) got[Upper(NoSlash(p))] = f.data;
    for (const auto& [p, item] : before_) EXPECT_TRUE(got.count(p) && got[p] == item.data) << p;
  }

  std::unique_ptr<FatDisk> base_, disk_;
  FatView before_;
  std::map<std::string, std::vector<uint32_t>> chains_;
  uint32_t clustBytes_ = 0, dataSect_ = 0, spc_ = 0;
  int markedFat_ = 0;  // cuts that left type 0x3C over the FAT volume's own first sectors
};

TEST_F(PowerCut, EveryWriteOfTheSwitchOverAndPointsBefore) {
  int rc = -1;
  const uint64_t total = Run(std::nullopt, &rc);
  ASSERT_EQ(rc, 0);
  ASSERT_GT(total, 60u);
  std::vector<uint64_t> cuts;
  // The switch-over's writes are the last ones (about 40 sectors).
  for (uint64_t n = total - 60; n < total; ++n) cuts.push_back(n);
  for (uint64_t k = 1; k <= 5; ++k) cuts.push_back((total - 60) * k / 6);
  for (uint64_t n : cuts) {
    Run(n, &rc);
    EXPECT_NE(rc, 0) << n;
    if (n == total - 60) {
      // The window starts before the switch-over's first write.
      EXPECT_EQ(MbrType(disk_->m->Image()), 0x06);
      EXPECT_NE(G32(vt::test::ReadSectors(disk_->m->Image(), kStart + disk_->PartSectors() - 1, 1), 0), 0x2A201A4Cu);
    }
    Judge(n);
  }
  // Step 26 marks the type before step 27 zeroes sectors 1-19.
  EXPECT_GT(markedFat_, 0);
}

// The next start after each cut: the switch-over is undone (FAT, fsck.fat
// and every file) or finished (HPFS, the decoder and every file) from the
// conversion record, or the partition is named and left byte for byte.
TEST_F(PowerCut, TheNextStartFinishesOrUndoesEveryCutSwitchOver) {
  int rc = -1;
  const uint64_t total = Run(std::nullopt, &rc);
  ASSERT_EQ(rc, 0);
  int fat = 0, hpfs = 0, named = 0;
  for (uint64_t n = total - 60; n < total; ++n) {
    SCOPED_TRACE("cut after " + std::to_string(n) + " of " + std::to_string(total));
    Run(n, &rc);
    const std::string img = disk_->m->Image();
    const bool marked = MbrType(img) == 0x3C;
    const std::string sum = vt::test::Sha256(img);
    disk_->m->Open();
    ASSERT_EQ(enInitializeEngine(), 0) << disk_->m->Log();
    int again = 0;
    if (disk_->m->Part()->ucType == 0x3C) again = ksFsResumeInterrupted(disk_->m->Part(), 0x06);
    disk_->m->Close();
    const uint8_t type = MbrType(img);
    if (type == 0x3C) {
      ++named;
      const auto fx = vt::test::ReadSectors(img, kStart + disk_->PartSectors() - 1, 1);
      ADD_FAILURE() << "named after cut " << n << ": building " << G16(fx, 8) << " state " << G16(fx, 10)
                    << " sig " << std::hex << G32(fx, 0);
      EXPECT_EQ(again, KSERR_HPFS_CONVERT_INTERRUPTED);
      EXPECT_EQ(vt::test::Sha256(img), sum);
      continue;
    }
    if (type == 0x06) {
      fat += marked;
      const std::string vol = disk_->Partition();
      const auto fsck = vt::test::Run({"fsck.fat", "-n", vol});
      EXPECT_EQ(fsck.status, 0) << fsck.out;
      const FatView after = ReadFatView(vol, disk_->tmp.path());
      for (const auto& [p, item] : before_) EXPECT_TRUE(after.count(p) && after.at(p).data == item.data) << p;
      // The start clears the record it undid.
      if (marked) { EXPECT_NE(G32(vt::test::ReadSectors(img, kStart + disk_->PartSectors() - 1, 1), 0), 0x2A201A4Cu); }
      continue;
    }
    ASSERT_EQ(type, 0x07);
    hpfs += marked;
    const hpfstest::Decoded dec = hpfstest::DecodeHpfs(img, kStart * 512, disk_->PartSectors());
    ASSERT_TRUE(dec.ok()) << dec.Report();
    std::map<std::string, std::string> got;
    for (const auto& [p, f] : dec.files) got[Upper(NoSlash(p))] = f.data;
    for (const auto& [p, item] : before_) EXPECT_TRUE(got.count(p) && got[p] == item.data) << p;
    if (marked) { EXPECT_EQ(G32(vt::test::ReadSectors(img, kStart + disk_->PartSectors() - 1, 1), 0), 0u); }
  }
  EXPECT_GT(fat, 0);
  EXPECT_GT(hpfs, 0);
  EXPECT_EQ(named, 0);
  std::cout << "undone to FAT " << fat << ", finished to HPFS " << hpfs << ", named " << named << "\n";
}

// A record whose temporary super block is gone cannot finish: the start
// names the partition and writes nothing to it.
TEST_F(PowerCut, ARecordThatCannotFinishIsNamedAndLeftAlone) {
  int rc = -1;
  const uint64_t total = Run(std::nullopt, &rc);
  ASSERT_EQ(rc, 0);
  // Past the point of no return: sectors 1-19 zeroed in part.
  uint64_t n = total - 60;
  for (; n < total; ++n) {
    Run(n, &rc);
    const auto flex = vt::test::ReadSectors(disk_->m->Image(), kStart + disk_->PartSectors() - 1, 1);
    if (MbrType(disk_->m->Image()) == 0x3C && G32(flex, 0) == 0x2A201A4Cu && G16(flex, 8) == 0) break;
  }
  ASSERT_LT(n, total);
  const std::string img = disk_->m->Image();
  const auto flex = vt::test::ReadSectors(img, kStart + disk_->PartSectors() - 1, 1);
  vt::test::WriteSectors(img, kStart + G32(flex, 24), std::vector<uint8_t>(512, 0));
  const std::string sum = vt::test::Sha256(img);
  disk_->m->Open();
  ASSERT_EQ(enInitializeEngine(), 0);
  EXPECT_EQ(disk_->m->Part()->ucType, 0x3C);
  EXPECT_EQ(ksFsResumeInterrupted(disk_->m->Part(), 0), KSERR_HPFS_CONVERT_INTERRUPTED);
  // A record naming another type than the batch line's is not taken either.
  disk_->m->Close();
  EXPECT_EQ(vt::test::Sha256(img), sum);
}

}  // namespace
