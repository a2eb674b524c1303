// The FAT format: a table of partition sizes across every FAT12/16/32
// boundary judged by fsck.fat (geometry and a clean verdict), blkid (type,
// label, serial), sfdisk (type byte) and mtools (files in and out); the FAT32
// reserved area; the boot code kept; hidden partitions kept hidden; bad
// sectors of the machine turned into bad clusters or refused in the system
// area; the failures before anything is written.
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/kserror.h"
#include "engine/core/kernel/kspref.h"
#include "engine/fs/fat/fatvol.h"
#include "tests/engine/fs/fat/fat_fixture.h"
#include "tests/engine/fs/fat/fatvol_testutil.h"
#include "tests/support/sfdisk_json.h"
#include "tests/support/test_bridge.h"

namespace {

using namespace fattest;
using vt::test::ReadSectors;
using vt::test::Run;

uint16_t Le16(const std::vector<uint8_t>& b, size_t off) { return static_cast<uint16_t>(b[off] | (b[off + 1] << 8)); }
uint32_t Le32(const std::vector<uint8_t>& b, size_t off) { return Le16(b, off) | (uint32_t{Le16(b, off + 2)} << 16); }

// A disk whose partition at sector 63 has exactly `sectors` sectors and type
// `type`; its first sector holds `first` (0xF6: never written), as the format
// entry point leaves it.  A small FAT12 partition follows in the last cylinder.
class FormatDisk {
 public:
  FormatDisk(uint64_t sectors, uint8_t type, uint8_t first = 0xF6) : m_(sectors, type), sectors_(sectors) {
    char hex[8];
    snprintf(hex, sizeof hex, "%x", type);
    // A visible partition in the image's last cylinder, so that the machine
    // has a drive letter when the one formatted is hidden.
    const uint64_t last = vt::test::FileSize(m_.Image()) / 512 - kCyl;
    vt::test::Sfdisk(m_.Image(), "label: dos\nunit: sectors\n63," + std::to_string(sectors) + "," + hex + "\n" +
                                     std::to_string(last) + "," + std::to_string(kCyl) + ",1\n");
    m_.FillFirstSector(first);
  }
  // Opens the machine (extra [Disk0] keys) and locks the partition.
  void Open(const std::string& keys = "") {
    // Exact sizes do not end on a cylinder: the table check only notes that.
    m_.Open(keys, {"/IPE"});
    ASSERT_EQ(m_.Part()->ulSize, sectors_);
    ASSERT_EQ(ksLogLock(m_.Handle()), 0);
  }
  int Format(const char* label, uint32_t test, uint8_t fsCode) {
    return FatFormatPartition(m_.Part(), m_.Handle(), fsCode, label, test);
  }
  // The volume as a file of its own, the machine closed.
  std::string Volume() {
    m_.Close();
    return m_.Extract(sectors_);
  }
  FatMachine& M() { return m_; }

 private:
  FatMachine m_;
  uint64_t sectors_;
};

// blkid's KEY=value lines for a file.
std::string Blkid(const std::string& file) {
  return Run({"blkid", "-p", "-o", "export", file}).out;
}

std::string SerialText(uint32_t serial) {
  char s[16];
  snprintf(s, sizeof s, "%04X-%04X", serial >> 16, serial & 0xFFFF);
  return s;
}

struct SizeCase {
  const char* name;
  uint32_t sectors;
  uint8_t fsCode;     // 1 FAT, 13 FAT32
  uint32_t fatBits;
  uint32_t spc;
  uint32_t sectsPerFat;
  uint32_t clusters;
  uint32_t totalSects;  // in the boot sector
  uint8_t type;         // partition type byte
  bool allow64K = false;
};

// The worked sizes and each side of every boundary: the FAT12 limit (4084
// clusters; a size that would give 4085 stays FAT12 with 4084 and hands the
// rest to its FATs), the 65536-sector type change, each cluster-size step, the
// largest FAT16 (65278 clusters in a 255-sector FAT), 64 KB clusters, and
// the smallest and a large FAT32.
const SizeCase kSizes[] = {
    {"fat12 small", 8000, 1, 12, 8, 3, 995, 8000, 0x01},
    {"fat12 4084 clusters", 32729, 1, 12, 8, 12, 4084, 32729, 0x01},
    {"fat12 at most 4084 clusters", 32737, 1, 12, 8, 16, 4084, 32737, 0x01},
    {"fat16 above the fat12 sizes", 32768, 1, 16, 4, 32, 8167, 32768, 0x04},
    {"fat16 20 MB", 40960, 1, 16, 4, 40, 10211, 40960, 0x04},
    {"fat16 below 65536 sectors", 65535, 1, 16, 4, 64, 16343, 65535, 0x04},
    {"fat16 at 65536 sectors", 65536, 1, 16, 4, 64, 16343, 65536, 0x06},
    {"fat16 100 MB", 204800, 1, 16, 4, 200, 51091, 204800, 0x06},
    {"fat16 last 2 KB size", 260096, 1, 16, 4, 254, 64888, 260096, 0x06},
    {"fat16 first 4 KB size", 260097, 1, 16, 8, 127, 32476, 260097, 0x06},
    {"fat16 largest 32 KB", 2095104, 1, 16, 32, 255, 65278, 2089471, 0x06},
    {"fat16 64 KB clusters", 4200000, 1, 16, 128, 129, 32810, 4200000, 0x06, true},
    {"fat32 smallest", 532000, 13, 32, 8, 520, 66366, 532000, 0x0B},
    {"fat32 1 GB", 2097152, 13, 32, 8, 2045, 261628, 2097152, 0x0B},
};

class FatFormatSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FatFormatSizes, VolumePassesFsckWithTheExpectedGeometry) {
  const SizeCase& c = GetParam();
  PREFERENCES prefs;
  prefs.allow64KClusters = c.allow64K ? 1 : 0;
  vt::test::TestBridge bridge(&prefs);
  FormatDisk d(c.sectors, 0x06);
  d.Open();
  ASSERT_EQ(d.Format("NEWVOL", 0, c.fsCode), 0) << d.M().Log();
  const uint32_t serial = d.M().Part()->ulSerial;
  EXPECT_EQ(d.M().Part()->ucType, c.type);
  EXPECT_EQ(d.M().Part()->ucFsType, c.fsCode == 13 ? FS_FAT32 : FS_FAT);
  const std::string image = d.M().Image();
  const std::string vol = d.Volume();

  const FsckReport f = Fsck(vol);
  EXPECT_EQ(f.status, 0) << f.text;
  EXPECT_EQ(f.text.find("differences"), std::string::npos) << f.text;
  EXPECT_EQ(f.fatBits, c.fatBits) << f.text;
  EXPECT_EQ(f.bytesPerClust, c.spc * 512) << f.text;
  EXPECT_EQ(f.sectsPerFat, c.sectsPerFat) << f.text;
  EXPECT_EQ(f.clusters, c.clusters) << f.text;
  EXPECT_EQ(f.numFats, 2u);
  EXPECT_EQ(f.reserved, c.fsCode == 13 ? 32u : 1u) << f.text;
  if (c.fsCode == 13) {
    EXPECT_EQ(f.rootClust, 2u);
  } else {
    EXPECT_GE(f.rootEntries, 512u);
  }
  EXPECT_EQ(f.hidden, 63u);
  const std::vector<uint8_t> boot = ReadSectors(vol, 0, 1);
  const uint32_t total = Le16(boot, 19) ? Le16(boot, 19) : Le32(boot, 32);
  EXPECT_EQ(total, c.totalSects);

  const std::string id = Blkid(vol);
  EXPECT_NE(id.find("TYPE=vfat"), std::string::npos) << id;
  EXPECT_NE(id.find("LABEL=NEWVOL"), std::string::npos) << id;
  EXPECT_NE(id.find("UUID=" + SerialText(serial)), std::string::npos) << id;

  const std::vector<vt::test::SfdiskPart> parts = vt::test::SfdiskJson(image);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].type, c.type);
  EXPECT_EQ(parts[0].start, 63u);
  EXPECT_EQ(parts[0].size, c.sectors);
}

INSTANTIATE_TEST_SUITE_P(Table, FatFormatSizes, ::testing::ValuesIn(kSizes),
                         [](const ::testing::TestParamInfo<SizeCase>& i) {
                           std::string n = i.param.name;
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

TEST(FatFormat, FilesRoundTripThroughMtools) {
  for (const uint8_t code : {uint8_t{1}, uint8_t{13}}) {
    const uint32_t sectors = code == 13 ? 600000 : 100000;
    FormatDisk d(sectors, 0x06);
    d.Open();
    ASSERT_EQ(d.Format("FILES", 0, code), 0);
    const std::string vol = d.Volume();
    vt::test::TempDir tmp;
    const fatvoltest::Files files = fatvoltest::MixedFiles(code == 13 ? 4096 : 2048);
    fatvoltest::FillVolume(vol, tmp.path(), files);
    fatvoltest::ExpectFiles(vol, files);
    const FsckReport f = Fsck(vol);
    EXPECT_EQ(f.status, 0) << f.text;
  }
}

TEST(FatFormat, Fat32ReservedAreaBackupAndFsInfo) {
  FormatDisk d(600000, 0x0B);
  d.Open();
  ASSERT_EQ(d.Format(nullptr, 0, 13), 0);
  const std::string vol = d.Volume();
  const std::vector<uint8_t> r = ReadSectors(vol, 0, 32);
  auto sect = [&](uint32_t s) { return std::vector<uint8_t>(r.begin() + s * 512, r.begin() + (s + 1) * 512); };
  // Sectors 1-5: the signature only, but sector 1 became FSInfo.
  for (uint32_t s = 2; s <= 5; ++s) {
    std::vector<uint8_t> want(512, 0);
    want[510] = 0x55;
    want[511] = 0xAA;
    EXPECT_EQ(sect(s), want) << s;
  }
  EXPECT_EQ(sect(6), sect(0));
  for (const uint32_t s : {1u, 7u}) {
    const std::vector<uint8_t> info = sect(s);
    EXPECT_EQ(Le32(info, 0), 0x41615252u) << s;
    EXPECT_EQ(Le32(info, 484), 0x61417272u) << s;
    EXPECT_EQ(Le32(info, 488), Fsck(vol).clusters - 1) << s;  // all free but the root
  }
  for (uint32_t s = 8; s < 32; ++s) EXPECT_EQ(sect(s), std::vector<uint8_t>(512, 0)) << s;
  // No label: no label entry, "NO NAME" in the boot sector.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data()) + 71, 11), "NO NAME    ");
  EXPECT_EQ(Blkid(vol).find("LABEL="), std::string::npos);
}

// objdump's reading of a boot sector's code from its jump target on.
std::string Disassemble(const std::vector<uint8_t>& sect, size_t from) {
  vt::test::TempDir tmp;
  vt::test::WriteFile(tmp / "code.bin", std::string(sect.begin() + from, sect.end()));
  return Run({"objdump", "-D", "-b", "binary", "-mi8086", tmp / "code.bin"}).out;
}

// Boot code that fits the new volume stays; a sector without any (never
// written, or of another kind whose jump would land in the new parameter
// block) gets our boot program: jump, message, key press, next device.
TEST(FatFormat, BootCodeSurvivesOrGetsOurBootProgram) {
  struct Row {
    const char* name;
    uint32_t sectors;
    uint8_t fsCode;
    uint8_t fill;        // the first sector's bytes before the format
    bool fat16Jump;      // EB 3C 90 in front of them
    bool kept;
    const char* fileSays;
  };
  const Row rows[] = {
      {"never written fat12", 16000, 1, 0xF6, false, false, "FAT (12 bit)"},
      {"never written fat16", 100000, 1, 0xF6, false, false, "FAT (16 bit)"},
      {"never written fat32", 600000, 13, 0xF6, false, false, "FAT (32 bit)"},
      {"zeroed fat16", 100000, 1, 0x00, false, false, "FAT (16 bit)"},
      {"fat16 code kept", 100000, 1, 0x5A, true, true, "FAT (16 bit)"},
      {"fat16 code under fat32", 600000, 13, 0x5A, true, false, "FAT (32 bit)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    FormatDisk d(r.sectors, 0x06, r.fill);
    if (r.fat16Jump) {
      const std::string jump = "\xEB\x3C\x90";
      vt::test::Sh("printf '" + jump + "' | dd of='" + d.M().Image() + "' bs=1 seek=" + std::to_string(63 * 512) +
                   " conv=notrunc status=none");
    }
    d.Open();
    ASSERT_EQ(d.Format("CODE", 0, r.fsCode), 0) << d.M().Log();
    const std::string vol = d.Volume();
    const std::vector<uint8_t> b = ReadSectors(vol, 0, 1);
    EXPECT_EQ(Le16(b, 510), 0xAA55);
    const size_t code = r.fsCode == 13 ? 0x5A : 0x3E;
    EXPECT_EQ(b[0], 0xEB);
    EXPECT_EQ(size_t{b[1]} + 2, code);
    if (r.kept) {
      for (size_t i = code; i < 510; ++i) ASSERT_EQ(b[i], r.fill) << i;
    } else {
      const std::string text(b.begin() + code, b.begin() + 510);
      EXPECT_NE(text.find("A kernel file is missing from the disk."), std::string::npos);
      // The program: stack, the message through the BIOS, a key, the next device.
      const std::string dis = Disassemble(b, code);
      for (const char* insn : {"cli", "int    $0x10", "int    $0x16", "int    $0x19", "hlt"})
        EXPECT_NE(dis.find(insn), std::string::npos) << insn << "\n" << dis;
      if (r.fsCode == 13) {
        // The backup boot sector carries it too.
        EXPECT_TRUE(ReadSectors(vol, 6, 1) == b);
      }
    }
    EXPECT_EQ(Fsck(vol).status, 0) << Fsck(vol).text;
    const std::string says = vt::test::Run({"file", "-b", vol}).out;
    EXPECT_NE(says.find(r.fileSays), std::string::npos) << says;
    EXPECT_NE(Blkid(vol).find("TYPE=vfat"), std::string::npos);
    EXPECT_NE(Blkid(vol).find("LABEL=CODE"), std::string::npos);
  }
}

struct TypeCase {
  const char* name;
  uint32_t sectors;
  uint8_t fsCode;
  uint8_t oldType;
  std::string diskKeys;
  uint8_t want;
};

TEST(FatFormat, TypeByteFitsTheVolumeAndKeepsHiddenHidden) {
  // 16 heads: the first 1024 cylinders end at sector 1032192.
  const std::string smallCyls = "Heads=16\nSectorsPerTrack=63";
  const TypeCase cases[] = {
      {"hidden fat16 stays hidden", 204800, 1, 0x16, "", 0x16},
      {"hidden small fat16", 40960, 1, 0x16, "", 0x14},
      {"hidden fat12", 8000, 1, 0x11, "", 0x11},
      {"fat16 past cylinder 1024", 1100000, 1, 0x06, smallCyls, 0x0E},
      {"hidden fat16 past cylinder 1024", 1100000, 1, 0x16, smallCyls, 0x1E},
      {"fat32 past cylinder 1024", 1100000, 13, 0x0B, smallCyls, 0x0C},
      {"hidden fat32 below cylinder 1024", 600000, 13, 0x1B, "", 0x1B},
      {"fat16 below cylinder 1024 from a fat32 type", 204800, 1, 0x0C, "", 0x06},
  };
  for (const TypeCase& c : cases) {
    FormatDisk d(c.sectors, c.oldType);
    d.Open(c.diskKeys);
    ASSERT_EQ(d.Format("T", 0, c.fsCode), 0) << c.name << d.M().Log();
    EXPECT_EQ(d.M().Part()->ucType, c.want) << c.name;
    const std::string image = d.M().Image();
    const std::string vol = d.Volume();
    EXPECT_EQ(vt::test::SfdiskJson(image).at(0).type, c.want) << c.name;
    EXPECT_EQ(Fsck(vol).status, 0) << c.name;
  }
}

// The FAT entries of a volume file (test-side decoding).
std::vector<uint32_t> FatEntries(const std::string& vol) {
  const FsckReport f = Fsck(vol);
  const std::vector<uint8_t> fat = ReadSectors(vol, f.reserved, f.sectsPerFat);
  std::vector<uint32_t> e(f.clusters + 2);
  for (uint32_t c = 0; c < e.size(); ++c) {
    if (f.fatBits == 32) {
      e[c] = Le32(fat, c * 4) & 0x0FFFFFFF;
    } else if (f.fatBits == 16) {
      e[c] = Le16(fat, c * 2);
    } else {
      const uint16_t w = Le16(fat, c * 3 / 2);
      e[c] = (c & 1) ? w >> 4 : w & 0xFFF;
    }
  }
  return e;
}

TEST(FatFormat, SurfaceTestMakesBadSectorsBadClusters) {
  struct Case {
    uint32_t sectors;
    uint8_t code;
    uint32_t bad;  // partition-relative sector
  };
  for (const Case c : {Case{100000, 1, 10000}, Case{8000, 1, 5000}, Case{600000, 13, 100000}}) {
    FormatDisk d(c.sectors, 0x06);
    d.Open("BadSectors=" + std::to_string(63 + c.bad) + "-" + std::to_string(63 + c.bad + 1));
    ASSERT_EQ(d.Format("BAD", 1, c.code), 0) << d.M().Log();
    const std::string vol = d.Volume();
    const FsckReport f = Fsck(vol);
    EXPECT_EQ(f.status, 0) << f.text;
    const uint32_t spc = f.bytesPerClust / 512;
    const uint32_t clust = (c.bad - f.firstDataSect) / spc + 2;
    const std::vector<uint32_t> e = FatEntries(vol);
    const uint32_t badMark = f.fatBits == 32 ? 0x0FFFFFF7 : f.fatBits == 16 ? 0xFFF7 : 0xFF7;
    uint32_t bads = 0;
    for (uint32_t k = 2; k < e.size(); ++k) bads += e[k] == badMark;
    EXPECT_EQ(e.at(clust), badMark) << c.sectors;
    // Two sectors in one cluster, or one each in two neighbours.
    const uint32_t clust2 = (c.bad + 1 - f.firstDataSect) / spc + 2;
    EXPECT_EQ(bads, clust == clust2 ? 1u : 2u);
  }
}

TEST(FatFormat, Fat32RootIsTheLowestGoodCluster) {
  FormatDisk d(600000, 0x0B);
  // The first data sector of this layout: 32 + 2 x 586.
  const uint32_t firstData = 32 + 2 * 586;
  d.Open("BadSectors=" + std::to_string(63 + firstData));
  ASSERT_EQ(d.Format("ROOT", 1, 13), 0) << d.M().Log();
  const std::string vol = d.Volume();
  const FsckReport f = Fsck(vol);
  ASSERT_EQ(f.firstDataSect, firstData) << f.text;
  EXPECT_EQ(f.rootClust, 3u);
  EXPECT_EQ(f.status, 0) << f.text;
}

TEST(FatFormat, BadSectorInTheSystemAreaFailsTheFormat) {
  // With the surface test the mark fails; without it, the check of the
  // written system area does.  Either way the volume is left unmounted.
  for (const uint32_t test : {1u, 0u}) {
    // (Sector 0 is not among them: the lock itself reads it.)
    for (const uint32_t bad : {1u, 40u, 150u}) {
      FormatDisk d(100000, 0x06);
      d.Open("BadSectors=" + std::to_string(63 + bad));
      auto vol = std::make_unique<FAT_VOLUME>(d.M().Part());
      const int rc = vol->Format("X", test, 1);
      if (test == 1) {
        EXPECT_EQ(rc, KSERR_FAT_BAD_SECT_IN_FS) << bad;
      } else {
        EXPECT_NE(rc, 0) << bad;  // a write of a bad sector, or 509 afterwards
      }
      EXPECT_EQ(vol->fatVars, nullptr);
    }
  }
}

TEST(FatFormat, FailuresBeforeAnythingIsWritten) {
  FormatDisk d(100000, 0x06);
  d.M().Open("", {"/IPE"});  // not locked
  const std::vector<uint8_t> before = ReadSectors(d.M().Image(), 63, 8);
  {
    auto vol = std::make_unique<FAT_VOLUME>(d.M().Part());
    EXPECT_EQ(vol->Format("X", 0, 1), KSERR_LOCK_VIOLATION);
    EXPECT_EQ(vol->fatVars, nullptr);
  }
  ASSERT_EQ(ksLogLock(d.M().Handle()), 0);
  // FAT32 on a partition too small for 65525 clusters.
  EXPECT_EQ(d.Format("X", 0, 13), KSERR_FAT_BAD_PARMS);
  EXPECT_EQ(ReadSectors(d.M().Image(), 63, 8), before);
}

TEST(FatFormat, NoClusterSizeFor64KWithoutThePreference) {
  PREFERENCES prefs;
  prefs.allow64KClusters = 0;
  vt::test::TestBridge bridge(&prefs);
  FormatDisk d(4200000, 0x06);
  d.Open();
  EXPECT_EQ(d.Format("X", 0, 1), KSERR_FAT_NO_CLUST_SIZE);
}

TEST(FatFormat, CancelThroughProgressUnmounts) {
  vt::test::TestBridge bridge;
  bridge.hook = [](const vt::test::BridgeCall& call, uint32_t*) -> std::optional<int> {
    if (call.slot == "Progress") return 7;
    return std::nullopt;
  };
  FormatDisk d(100000, 0x06);
  d.Open();
  auto vol = std::make_unique<FAT_VOLUME>(d.M().Part());
  EXPECT_EQ(vol->Format("X", 0, 1), KSERR_CANCELLED);
  EXPECT_EQ(vol->fatVars, nullptr);
}

}  // namespace

namespace {

// Random sizes (fixed seed, a bounded count): every volume passes fsck.fat,
// is FAT12 exactly when it has at most 4084 clusters, and gets the type byte
// of its kind.
TEST(FatFormat, RandomSizesGiveConsistentVolumes) {
  std::mt19937 rng(2106);
  for (int i = 0; i < 10; ++i) {
    const bool fat32 = i % 4 == 3;
    const uint32_t sectors = fat32 ? std::uniform_int_distribution<uint32_t>(540000, 3000000)(rng)
                                   : std::uniform_int_distribution<uint32_t>(2200, 4192256)(rng);
    FormatDisk d(sectors, 0x06);
    d.Open();
    ASSERT_EQ(d.Format("RANDOM", 0, fat32 ? 13 : 1), 0) << sectors;
    const uint8_t type = d.M().Part()->ucType;
    const FsckReport f = Fsck(d.Volume());
    EXPECT_EQ(f.status, 0) << sectors << f.text;
    const uint32_t bits = f.clusters <= 4084 ? 12 : f.clusters <= 65524 ? 16 : 32;
    EXPECT_EQ(f.fatBits, bits) << sectors;
    const uint8_t want = bits == 32 ? 0x0B : bits == 12 ? 0x01 : f.totalSects < 65536 ? 0x04 : 0x06;
    EXPECT_EQ(type, want) << sectors;
    EXPECT_LE(f.totalSects, sectors);
  }
}

}  // namespace

namespace {

// A partition whose old volume had 2048-byte sectors: the new volume has
// 512-byte ones, and every structure lands where 512-byte sectors put it.
TEST(FatFormat, OldVolumeOfLargerSectorsIsReplacedWhole) {
  vt::test::TempDir tmp;
  const uint32_t sectors = 204800;
  const std::string old = tmp / "old.img";
  MkfsFat(old, sectors, {"-F", "16", "-S", "2048"});
  FatMachine m(sectors, 0x06);
  m.PutVolume(old);
  m.Open();
  ASSERT_EQ(m.Part()->usSectScale, 4);
  ASSERT_EQ(ksLogLock(m.Handle()), 0);
  ASSERT_EQ(FatFormatPartition(m.Part(), m.Handle(), FS_FAT, "New", 0), 0) << m.Log();
  EXPECT_EQ(m.Part()->usBytesPerSect, 512);
  EXPECT_EQ(m.Part()->usSectScale, 1);
  m.Close();
  const std::string vol = m.Extract(m.PartSectors());
  const FsckReport f = Fsck(vol);
  EXPECT_EQ(f.status, 0) << f.text;
  EXPECT_NE(Blkid(vol).find("LABEL=NEW\n"), std::string::npos) << Blkid(vol);
  EXPECT_EQ(f.bytesPerSect, 512u) << f.text;
  EXPECT_EQ(f.fatBits, 16u) << f.text;
}

}  // namespace
