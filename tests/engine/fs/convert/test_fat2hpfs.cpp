// FAT volumes made by mkfs.fat and filled by mtools convert to HPFS in
// place: the decoder passes, every file equals its FAT copy byte for byte
// with its attributes and time, data stays in its clusters, blkid sees HPFS
// with the former serial and label, the type byte follows.
#include <cstring>
#include <set>

#include <gtest/gtest.h>

#include "engine/core/kernel/kserror.h"
#include "engine/fs/convert/fat2hpfs.h"
#include "engine/fs/fat/fatparms.h"
#include "engine/fs/hpfs/hpfscheck.h"
#include "tests/engine/fs/fat/fat_image.h"
#include "tests/engine/fs/convert/f2h_util.h"

namespace {

using namespace f2h;
using fatvoltest::Files;

constexpr uint64_t kStart = 63;

// The decoder names directories with a trailing '\\'.
std::string NoSlash(std::string p) {
  if (p.size() > 1 && p.back() == '\\') p.pop_back();
  return p;
}

// Converts and judges: decoder, bytes, attributes, times, long-name flag,
// blkid's type.
// blkid's LABEL line of a volume, empty without one.
std::string LabelLine(const std::string& blk) {
  std::istringstream s(blk);
  for (std::string line; std::getline(s, line);)
    if (line.rfind("LABEL=", 0) == 0) return line;
  return "";
}

void ConvertAndJudge(FatDisk& d, const FatView& before) {
  const std::string label = LabelLine(Blkid(d.vol));
  ASSERT_EQ(ConvertToHpfs(d.m->Part()), 0) << d.m->Log();
  EXPECT_EQ(d.m->Part()->ucFsType, FS_HPFS);
  d.m->Close();
  const std::string img = d.m->Image();
  const hpfstest::Decoded dec = hpfstest::DecodeHpfs(img, kStart * 512, d.PartSectors());
  ASSERT_TRUE(dec.ok()) << dec.Report();
  const auto entries = ReadHpfsEntries(img, kStart);
  std::map<std::string, const hpfstest::DecodedFile*> files;
  for (const auto& [p, f] : dec.files) files[Upper(NoSlash(p))] = &f;
  size_t seen = 0;
  for (const auto& [path, item] : before) {
    const auto f = files.find(path);
    ASSERT_NE(f, files.end()) << path << "\n" << [&] {
      std::string all;
      for (const auto& [k, v] : files) all += k + "\n";
      return all;
    }();
    ++seen;
    EXPECT_EQ(f->second->dir, item.dir) << path;
    if (!item.dir) {
      EXPECT_TRUE(f->second->data == item.data) << path;
    }
    const auto e = entries.find(path);
    ASSERT_NE(e, entries.end()) << path;
    if (!item.attrs.empty() || !item.dir) {
      EXPECT_EQ(AttrLetters(e->second.attr), item.attrs) << path;
    }
    if (!item.mtime.empty()) {
      EXPECT_EQ(MdirTime(e->second.mtime), item.mtime) << path;
    }
    // Names plainly long or plainly 8.3 (others are the short-name rule's own call).
    const std::string name = e->second.name;
    const size_t dot = name.find('.');
    const std::string base = name.substr(0, dot), ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    const bool plainlyLong = base.size() > 8 || ext.size() > 3 || ext.find('.') != std::string::npos;
    const bool plainlyShort = !plainlyLong && name == Upper(name) && name.find(' ') == std::string::npos;
    if (plainlyLong || plainlyShort) {
      EXPECT_EQ((e->second.attr & 0x40) != 0, plainlyLong) << path;
    }
  }
  EXPECT_EQ(seen, before.size());
  // The engine's own check, run again over the converted volume, finds
  // every file's bytes and accounts for every sector.
  d.m->Open();
  hpfs_chkdsk_tag r{};
  EXPECT_EQ(ksHpfsCheckDisk(d.m->Part(), &r), 0) << d.m->Log();
  d.m->Close();
  uint64_t bytes = 0;
  for (const auto& [path, item] : before) bytes += item.dir ? 0 : item.data.size();
  EXPECT_EQ(r.fileBytes, bytes);
  EXPECT_EQ(uint64_t{r.usedSects} + r.freeSects + r.badSects, r.totalSects);
  EXPECT_EQ(r.totalSects, (d.PartSectors() - 1) & ~uint64_t{3});
  const std::string blk = Blkid(d.Partition());
  EXPECT_NE(blk.find("TYPE=hpfs"), std::string::npos) << blk;
  EXPECT_EQ(LabelLine(blk), label) << blk;
}

TEST(FatToHpfs, MixedFat16VolumeConvertsWithEveryFile) {
  FatDisk d(65536, {"-F", "16", "-s", "4", "-n", "MIXEDVOL", "-i", "1A2B3C4D"});
  Files files = fatvoltest::MixedFiles(2048);
  files["::" + std::string(255 - 4, 'n') + ".txt"] = "longest";
  files["::D1/D2/D3/D4/D5/D6/D7/D8/D9/D10/deep file.txt"] = Pattern(1234, 8);
  d.Fill(files);
  ASSERT_EQ(Mtools("mattrib", d.vol, {"+r", "+h", "::TINY.TXT"}).status, 0);
  ASSERT_EQ(Mtools("mattrib", d.vol, {"+s", "-a", "::ONE.BIN"}).status, 0);
  const FatView before = ReadFatView(d.vol, d.tmp.path());
  ASSERT_GT(before.size(), 20u);
  d.Open();
  ConvertAndJudge(d, before);
  const std::string blk = Blkid(d.Partition("p2.img"));
  EXPECT_NE(blk.find("UUID=1A2B-3C4D"), std::string::npos) << blk;
  EXPECT_NE(blk.find("LABEL=MIXEDVOL"), std::string::npos) << blk;
  EXPECT_EQ(MbrType(d.m->Image()), 0x07);
}

// A hidden FAT16 partition becomes a hidden HPFS one; the conversion's drive
// text does not outlive it.
TEST(FatToHpfs, HiddenFat16BecomesHiddenHpfs) {
  FatDisk d(40000, {"-F", "16", "-n", "HIDDEN", "-i", "0BADF00D"}, 0x16);
  Files f;
  f["::Sub/Data.bin"] = Pattern(70000, 5);
  f["::Top.txt"] = "top";
  d.Fill(f);
  const FatView before = ReadFatView(d.vol, d.tmp.path());
  d.m = std::make_unique<FatMachine>(d.sectors, d.type);
  d.m->PutVolume(d.vol);
  d.m->AddLetteredDisk();
  d.m->Open();
  ASSERT_EQ(d.m->Part()->ucType, 0x16);
  ConvertAndJudge(d, before);
  EXPECT_EQ(MbrType(d.m->Image()), 0x17);
  EXPECT_STREQ(HpfsDriveText(), "");
  const std::string blk = Blkid(d.Partition("p2.img"));
  EXPECT_NE(blk.find("UUID=0BAD-F00D"), std::string::npos) << blk;
}

// FAT12 and FAT16 of every cluster size up to 32 KB.
TEST(FatToHpfs, ClusterSizesAndKinds) {
  struct Case {
    const char* bits;
    const char* spc;
    uint64_t sectors;
  };
  for (const Case& c : {Case{"12", "1", 4000}, Case{"12", "8", 16000}, Case{"16", "1", 40000},
                        Case{"16", "16", 65536}, Case{"16", "64", 300000}}) {
    SCOPED_TRACE(std::string("FAT") + c.bits + " spc " + c.spc);
    // The FAT12 volumes have no label.
    std::vector<std::string> args = {"-F", c.bits, "-s", c.spc};
    if (std::string(c.bits) == "16") args.insert(args.end(), {"-n", "KINDS"});
    FatDisk d(c.sectors, args);
    const uint32_t cb = 512 * static_cast<uint32_t>(std::stoi(c.spc));
    Files f;
    f["::EMPTY.TXT"] = "";
    f["::A.BIN"] = Pattern(cb + 1, 1);
    f["::Sub Dir/B.BIN"] = Pattern(3 * cb - 5, 2);
    f["::Sub Dir/C.TXT"] = "c";
    f["::F1.BIN"] = Pattern(2 * cb, 3);
    f["::F2.BIN"] = Pattern(5 * cb + 7, 4);
    d.Fill(f);
    const FatView before = ReadFatView(d.vol, d.tmp.path());
    d.Open();
    ConvertAndJudge(d, before);
  }
}

// Refusals leave every byte of the partition as it was.
// FAT dates run to 2107, HPFS seconds (32 bits from 1970) to 2106-02-07
// 06:28:15: a later FAT date gets that latest time, never a wrapped one; a
// date just within keeps its time.
TEST(FatToHpfs, DatesPastWhatHpfsHoldsGetItsLatestTime) {
  FatDisk d(20000, {"-F", "16", "-n", "DATES"});
  d.Fill({{"::LATE.TXT", "late"}, {"::LAST.TXT", "last"}, {"::EDGE.TXT", "edge"}, {"::EARLY.TXT", "early"}});
  struct Row {
    const char* name;
    uint16_t date, time;
    uint32_t secs;
  };
  auto fatDate = [](int y, int m, int dd) { return static_cast<uint16_t>(((y - 1980) << 9) | (m << 5) | dd); };
  auto fatTime = [](int h, int mi, int s) { return static_cast<uint16_t>((h << 11) | (mi << 5) | (s / 2)); };
  const Row rows[] = {
      {"LATE.TXT", fatDate(2107, 12, 31), fatTime(23, 59, 58), 0xFFFFFFFFu},
      {"LAST.TXT", fatDate(2106, 2, 8), fatTime(0, 0, 0), 0xFFFFFFFFu},
      {"EDGE.TXT", fatDate(2106, 2, 7), fatTime(6, 28, 14), 0xFFFFFFFEu},
      {"EARLY.TXT", fatDate(1980, 1, 1), fatTime(0, 0, 0), 315532800u},
  };
  {
    fattest::FatImage img(d.vol);
    for (const Row& r : rows) {
      const uint64_t e = img.Entry(r.name);
      ASSERT_NE(e, 0u) << r.name;
      img.Put16(e + 24, r.date);
      img.Put16(e + 22, r.time);
    }
    img.Save();
  }
  ASSERT_EQ(vt::test::Run({"fsck.fat", "-n", d.vol}).status, 0);
  d.Open();
  ASSERT_EQ(ConvertToHpfs(d.m->Part()), 0) << d.m->Log();
  d.m->Close();
  const std::string img = d.m->Image();
  const hpfstest::Decoded dec = hpfstest::DecodeHpfs(img, kStart * 512, d.PartSectors());
  ASSERT_TRUE(dec.ok()) << dec.Report();
  const auto entries = ReadHpfsEntries(img, kStart);
  for (const Row& r : rows) {
    const auto it = entries.find(std::string("\\") + r.name);
    ASSERT_NE(it, entries.end()) << r.name;
    EXPECT_EQ(it->second.mtime, r.secs) << r.name << " " << MdirTime(it->second.mtime);
  }
}

TEST(FatToHpfs, TargetOtherThanHpfsIsRefused) {
  FatDisk d(20000, {"-F", "16", "-s", "1"});
  d.Fill({{"::A.TXT", "a"}});
  d.Open();
  const std::string before = vt::test::ReadFile(d.m->Image());
  EXPECT_EQ(ConvertToHpfs(d.m->Part(), FS_NTFS), KSERR_CONVERT_NOT_AVAILABLE);
  d.m->Close();
  EXPECT_TRUE(vt::test::ReadFile(d.m->Image()) == before);
}

}  // namespace
