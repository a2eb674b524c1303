// The NTFS format through the engine's format entry: the volumes it writes
// at each cluster size are judged by ntfs-3g's tools (probe, ntfsinfo,
// ntfsfix, ntfscat, ntfscp), sleuthkit and fsntfsinfo; bad sectors move the
// MFT and land in $Bad; too small a partition keeps its old volume.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include "tests/support/retext.h"
#include <sstream>

#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/le.h"
#include "engine/core/ops/enops.h"
#include "engine/fs/ntfs/ntfsformat.h"
#include "tests/engine/fs/ntfs/ntfs_engine_util.h"
#include "tests/engine/fs/ntfs/ntfs_format_disk.h"
#include "tests/support/test_bridge.h"

namespace ntfstest {
namespace {


using vt::test::RunResult;

bool HaveTools() {
  for (const char* t : {"ntfs-3g.probe", "ntfsinfo", "ntfsfix", "ntfscat", "ntfscp", "ntfslabel", "ntfscluster",
                        "fsstat", "fls", "icat", "fsntfsinfo", "sfdisk", "dd"})
    if (!vt::test::HaveTool(t)) return false;
  return true;
}

// ntfsinfo -m's "Name: value" lines.
std::map<std::string, std::string> NtfsInfoM(const std::string& vol) {
  std::map<std::string, std::string> out;
  std::istringstream in(vt::test::Run({"ntfsinfo", "-m", vol}).out);
  std::string line;
  while (std::getline(in, line)) {
    const size_t c = line.find(':');
    if (c == std::string::npos) continue;
    std::string k = line.substr(0, c), v = line.substr(c + 1);
    k.erase(0, k.find_first_not_of(" \t"));
    v.erase(0, v.find_first_not_of(" \t"));
    if (!out.count(k)) out[k] = v;
  }
  return out;
}

// The number a value starts with (decimal, or hex after 0x).
uint64_t Num(const std::string& s) {
  try {
    return std::stoull(s, nullptr, 0);
  } catch (const std::exception&) {
    return ~uint64_t{0};
  }
}

struct Shape {
  uint64_t sectors;
  uint32_t spc;
  uint32_t recordSize;
};

// Each size's cluster and record size; the volume as every reader sees it.
TEST(NtfsFormat, EachSizeGivesAVolumeTheToolsAccept) {
  if (!HaveTools()) GTEST_SKIP() << "tools missing";
  const Shape shapes[] = {{4096, 1, 1024}, {0x100000, 2, 1024}, {0x200000, 4, 2048}, {0x400000, 8, 4096}};
  std::string upcase;
  for (uint32_t c = 0; c < 0x10000; ++c) {
    const uint16_t u = vt::test::NtfsImageUpcase(static_cast<uint16_t>(c));
    upcase.push_back(static_cast<char>(u & 0xFF));
    upcase.push_back(static_cast<char>(u >> 8));
  }
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.sectors);
    vt::test::ResetEngineState();
    FormatDisk d(s.sectors, 0x06);
    d.Open();
    vt::test::TestBridge bridge;
    ASSERT_EQ(enFormat(d.Part(), FS_NTFS, "Fresh NTFS", 0), 0) << d.Log();
    EXPECT_EQ(d.Part()->ucType, 0x07);
    EXPECT_EQ(d.Part()->ucFsType, FS_NTFS);
    // The boot sector's three copies are one, with the boot program's mark.
    const std::vector<uint8_t> boot = d.Sector(0);
    EXPECT_EQ(boot, d.Sector(s.sectors / 2));
    EXPECT_EQ(boot, d.Sector(s.sectors - 1));
    EXPECT_EQ(boot[510], 0x55);
    EXPECT_EQ(boot[511], 0xAA);
    EXPECT_EQ(get_le32(boot.data(), 0x1C), kStart);
    EXPECT_EQ(static_cast<uint32_t>(get_le64(boot.data(), 0x48)), d.Part()->ulSerial);
    d.Close();

    const std::string vol = d.Extract();
    EXPECT_EQ(vt::test::Run({"ntfs-3g.probe", "--readwrite", vol}).status, 0);
    EXPECT_EQ(vt::test::Run({"ntfsfix", "-n", vol}).status, 0);
    auto info = NtfsInfoM(vol);
    EXPECT_EQ(info["Volume Version"], "1.2") << vt::test::Run({"ntfsinfo", "-m", vol}).out;
    EXPECT_EQ(info["Volume Name"], "Fresh NTFS");
    EXPECT_EQ(info["Volume Flags"], "0x0000");
    EXPECT_EQ(Num(info["Cluster Size"]), 512ull * s.spc);
    EXPECT_EQ(Num(info["MFT Record Size"]), s.recordSize);
    const uint64_t mft = (32 + s.spc - 1) / s.spc;
    const uint64_t mirr = (s.sectors / 2 + 1 + s.spc - 1) / s.spc;
    EXPECT_EQ(Num(info["LCN of Data Attribute for FILE_MFT"]), mft);
    EXPECT_EQ(Num(info["LCN of Data Attribute for File_MFTMirr"]), mirr);
    EXPECT_EQ(Num(info["Volume Size in Clusters"]), (s.sectors - 1) / s.spc);
    EXPECT_EQ(NtfsCat(vol, "/$UpCase"), upcase);

    const RunResult st = vt::test::Run({"fsstat", "-o", "63", d.Image()});
    EXPECT_EQ(st.status, 0) << st.err;
    EXPECT_NE(st.out.find("File System Type: NTFS"), std::string::npos);
    const RunResult ls = vt::test::Run({"fls", "-o", "63", d.Image()});
    EXPECT_EQ(ls.status, 0) << ls.err;
    for (const char* name : {"$MFT", "$MFTMirr", "$LogFile", "$Volume", "$AttrDef", "$Bitmap", "$Boot", "$BadClus",
                             "$Quota", "$UpCase"})
      EXPECT_NE(ls.out.find(std::string(name) + "\n"), std::string::npos) << name << "\n" << ls.out;
    const RunResult fi = vt::test::Run({"fsntfsinfo", "-H", vol});
    EXPECT_EQ(fi.status, 0) << fi.out << fi.err;

    // ntfs-3g writes files into it and reads them back.
    const std::string small = Pattern(300, 1), big = Pattern(300000, 2);
    std::ofstream(d.Path("small"), std::ios::binary) << small;
    std::ofstream(d.Path("big"), std::ios::binary) << big;
    ASSERT_EQ(vt::test::Run({"ntfscp", vol, d.Path("small"), "/small.txt"}).status, 0);
    ASSERT_EQ(vt::test::Run({"ntfscp", vol, d.Path("big"), "/big.bin"}).status, 0);
    EXPECT_EQ(NtfsCat(vol, "/small.txt"), small);
    EXPECT_EQ(NtfsCat(vol, "/big.bin"), big);
    EXPECT_EQ(vt::test::Run({"ntfsfix", "-n", vol}).status, 0);
    EXPECT_EQ(vt::test::Run({"ntfs-3g.probe", "--readwrite", vol}).status, 0);
  }
}

// Below 4096 sectors the format is refused and the old volume stays.
TEST(NtfsFormat, TooSmallKeepsTheOldVolume) {
  if (!HaveTools()) GTEST_SKIP() << "tools missing";
  vt::test::ResetEngineState();
  FormatDisk d(4095, 0x06);
  d.Open();
  vt::test::TestBridge bridge;
  std::vector<uint8_t> mark(512, 0x5A);
  ASSERT_EQ(phyWrite(d.Part()->pDisk, d.Part()->ulStart, mark.data(), 1), 0);
  EXPECT_EQ(enFormat(d.Part(), FS_NTFS, "X", 0), KSERR_HPFS_TOO_SMALL);
  EXPECT_EQ(d.Sector(0), mark);
  EXPECT_EQ(d.Part()->ucType, 0x06);
}

// Bad sectors where the MFT and its mirror would go move them to the next
// places whose whole extent is good; the bad clusters land in $Bad, which
// ntfs-3g's tools report.
TEST(NtfsFormat, BadSectorsMoveTheMftAndLandInBad) {
  if (!HaveTools()) GTEST_SKIP() << "tools missing";
  const uint64_t n = 8192, k = n / 2 + 1;
  struct Case {
    const char* what;
    std::vector<uint64_t> bad;  // partition sectors
    uint32_t mode;
    uint64_t mft, mirr;
  };
  const Case cases[] = {
      // Inside the MFT's 32 sectors, not at their start: the whole extent counts.
      {"quick test", {40, k + 3}, 0, 41, k + 4},
      // Found by the full test, away from the system files.
      {"full test", {5000, 5001}, 1, 32, k},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vt::test::ResetEngineState();
    FormatDisk d(n);
    std::string keys = "BadSectors=";
    for (uint64_t s : c.bad) keys += std::to_string(kStart + s) + (s == c.bad.back() ? "" : ",");
    d.Open(keys);
    vt::test::TestBridge bridge;
    ASSERT_EQ(enFormat(d.Part(), FS_NTFS, "Bad", c.mode), 0) << d.Log();
    d.Close();
    const std::string vol = d.Extract();
    EXPECT_EQ(vt::test::Run({"ntfs-3g.probe", "--readwrite", vol}).status, 0);
    EXPECT_EQ(vt::test::Run({"ntfsfix", "-n", vol}).status, 0);
    auto info = NtfsInfoM(vol);
    EXPECT_EQ(Num(info["LCN of Data Attribute for FILE_MFT"]), c.mft);
    EXPECT_EQ(Num(info["LCN of Data Attribute for File_MFTMirr"]), c.mirr);
    const std::vector<ToolRun> bad = NtfsInfoRuns(vol, 8, "$DATA");
    for (uint64_t s : c.bad) {
      bool listed = false;
      for (const ToolRun& r : bad) listed |= r.lcn >= 0 && uint64_t(r.lcn) <= s && s < uint64_t(r.lcn) + r.len;
      EXPECT_TRUE(listed) << s << "\n" << vt::test::Run({"ntfsinfo", "-v", "-i", "8", vol}).out;
      const std::string owner = vt::test::Run({"ntfscluster", "-c", std::to_string(s), vol}).out;
      EXPECT_NE(owner.find("$BadClus"), std::string::npos) << owner;
    }
    // Files written afterwards keep off the bad clusters.
    const std::string data = Pattern(200000, 3);
    std::ofstream(d.Path("data"), std::ios::binary) << data;
    ASSERT_EQ(vt::test::Run({"ntfscp", vol, d.Path("data"), "/data.bin"}).status, 0);
    EXPECT_EQ(NtfsCat(vol, "/data.bin"), data);
  }
}

// Bad sectors in every place the MFT could take: 1035, "Too many bad
// sectors on partition".
TEST(NtfsFormat, NoGoodPlaceForTheMftIsRefused) {
  if (!HaveTools()) GTEST_SKIP() << "tools missing";
  vt::test::ResetEngineState();
  FormatDisk d(8192);
  std::string keys = "BadSectors=";
  for (uint64_t s = 40; s <= 220; s += 30) keys += std::to_string(kStart + s) + (s + 30 <= 220 ? "," : "");
  d.Open(keys);
  vt::test::TestBridge bridge;
  EXPECT_EQ(enFormat(d.Part(), FS_NTFS, "Bad", 0), KSERR_TOO_MANY_BAD_SECTORS) << d.Log();
  // $Boot's clusters have no other place either (the full test finds it).
  vt::test::ResetEngineState();
  FormatDisk boot(8192);
  boot.Open("BadSectors=" + std::to_string(kStart + 10));
  EXPECT_EQ(enFormat(boot.Part(), FS_NTFS, "Bad", 1), KSERR_TOO_MANY_BAD_SECTORS) << boot.Log();
}

}  // namespace
}  // namespace ntfstest
