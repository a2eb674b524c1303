// Legal operations of records read from real images: tables laid out by
// sfdisk, volumes made by mkfs.fat, opened through a machine directory and
// recomputed as the engine's start does.  The FAT12/16 root-resize rule reads
// the boot sector here, so it is checked on these volumes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/core/disks/kscheck2.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/disks/ksdisk.h"
#include "engine/core/disks/kslegal.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksswitch.h"
#include "platform/nt/ntapi.h"
#include "tests/support/engine_machine.h"
#include "tests/support/fixture.h"

namespace {

using namespace vt::test;

constexpr uint32_t S = 63;
constexpr uint32_t C = 255 * 63;

constexpr uint32_t SL = PI_CAN_SET_LABEL, CP = PI_CAN_COPY, HI = PI_CAN_HIDE, RB = PI_CAN_RETEST_BAD_SECTS,
                   SA = PI_CAN_SET_ACTIVE, RC = PI_CAN_RESIZE_CLUSTER, RR = PI_CAN_RESIZE_ROOT, FO = PI_CAN_FORMAT,
                   DE = PI_CAN_DELETE, CR = PI_CAN_CREATE, RS = PI_CAN_RESIZE, B28 = PI_FAT_OPS, MV = PI_CAN_MOVE,
                   CK = PI_CAN_CHECK, CI = PI_CAN_CHECK_INFO;
constexpr uint32_t FAT_NM = SL | RB | RC | FO | RS | B28 | CK;  // the FAT operations but Move

std::string Bits(uint32_t m) {
  static const struct {
    uint32_t bit;
    const char* name;
  } names[] = {{SL, "SetLabel"}, {CP, "Copy"}, {HI, "Hide"}, {PI_CAN_UNHIDE, "Unhide"}, {RB, "RetestBad"},
               {SA, "SetActive"}, {RC, "ResizeCluster"}, {RR, "ResizeRoot"}, {FO, "Format"}, {DE, "Delete"},
               {CR, "Create"}, {RS, "Resize"}, {B28, "bit28"}, {MV, "Move"}, {CK, "Check"}, {CI, "CheckInfo"}};
  std::string s;
  for (const auto& n : names)
    if (m & n.bit) s += (s.empty() ? "" : "|") + std::string(n.name);
  return s.empty() ? "none" : s;
}

std::string Line(uint64_t start, uint64_t size, const char* type, bool boot = false) {
  return std::to_string(start) + "," + std::to_string(size) + "," + type + (boot ? ",*" : "") + "\n";
}

// Formats `sectors` sectors at `start` of the image with mkfs.fat.
void MkFat(const TempDir& tmp, const std::string& img, uint64_t start, uint64_t sectors,
           const std::vector<std::string>& opts) {
  const std::string f = tmp / ("vol" + std::to_string(start));
  MakeSparseImage(f, sectors * 512);
  std::vector<std::string> argv = {"mkfs.fat"};
  argv.insert(argv.end(), opts.begin(), opts.end());
  argv.push_back(f);
  RunResult r = Run(argv);
  ASSERT_EQ(r.status, 0) << r.err;
  r = Run({"dd", "if=" + f, "of=" + img, "bs=512", "seek=" + std::to_string(start), "conv=notrunc,sparse",
           "status=none"});
  ASSERT_EQ(r.status, 0) << r.err;
}

// Disk 0: a FAT16 C: of five cylinders, then free space.  Disk 1: FAT12 with
// small and with 32-sector clusters, FAT32, and an extended partition with a
// FAT16 logical drive and free space behind it; all four MBR slots taken.
class LegalMachine : public EngineOverMachine {
 public:
  void Make() {
    MakeSparseImage(Img(0), 64ull << 20);
    Sfdisk(Img(0), "label: dos\nunit: sectors\n" + Line(S, 5 * C - S, "6", true));
    ASSERT_NO_FATAL_FAILURE(MkFat(tmp_, Img(0), S, 5 * C - S, {"-F", "16", "-s", "4", "-n", "SYSTEM"}));

    MakeSparseImage(Img(1), 256ull << 20);
    Sfdisk(Img(1), "label: dos\nunit: sectors\n" + Line(S, C - S, "1") + Line(C, 4 * C, "1") +
                       Line(5 * C, 10 * C, "b") + Line(15 * C, 10 * C, "5") + Line(15 * C + S, 4 * C - S, "6"));
    ASSERT_NO_FATAL_FAILURE(MkFat(tmp_, Img(1), S, C - S, {"-F", "12", "-s", "4"}));
    ASSERT_NO_FATAL_FAILURE(MkFat(tmp_, Img(1), C, 4 * C, {"-F", "12", "-s", "32"}));
    ASSERT_NO_FATAL_FAILURE(MkFat(tmp_, Img(1), 5 * C, 10 * C, {"-F", "32", "-s", "1"}));
    ASSERT_NO_FATAL_FAILURE(MkFat(tmp_, Img(1), 15 * C + S, 4 * C - S, {"-F", "16", "-s", "4"}));
  }

  // Opens the engine on both disks and recomputes every record's legal
  // operations, as the engine's start does once the disks are read.
  int Open(const std::string& disk1Keys = "") {
    disks = 2;
    diskLines[1] = disk1Keys;
    const int rc = EngineOverMachine::Open();
    if (rc == 0) ksResetLegalOps();
    return rc;
  }

 private:
  TempDir tmp_;
};

bool HaveTools() {
  for (const char* tool : {"sfdisk", "mkfs.fat", "dd"})
    if (!HaveTool(tool)) return false;
  return true;
}


partition_info_tag* At(disk_info_tag* d, uint32_t start, uint8_t fs) {
  for (partition_info_tag* p : Records(d))
    if (p->ulStart == start && p->ucFsType == fs) return p;
  return nullptr;
}

struct Want {
  uint32_t start;
  uint8_t fs;
  uint32_t ops;
};

void ExpectDisk(disk_info_tag* d, const std::vector<Want>& want) {
  ASSERT_NE(d, nullptr);
  const std::vector<partition_info_tag*> list = Records(d);
  ASSERT_EQ(list.size(), want.size());
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE("disk " + std::to_string(d->usDiskNum) + " record at " + std::to_string(list[i]->ulStart));
    EXPECT_EQ(list[i]->ulStart, want[i].start);
    EXPECT_EQ(list[i]->ucFsType, want[i].fs);
    EXPECT_EQ(Bits(list[i]->ulFlags & PI_LEGAL_OPS_MASK), Bits(want[i].ops));
  }
}

TEST(LegalImages, RecordsReadFromSfdiskLayoutsGetTheirMasks) {
  if (!HaveTools()) GTEST_SKIP() << "sfdisk, mkfs.fat or dd not installed";
  LegalMachine m;
  ASSERT_NO_FATAL_FAILURE(m.Make());
  ASSERT_EQ(m.Open(), 0) << m.Log();

  // C: is disk 0's active partition: neither hideable nor to be set active.
  // Its small clusters allow a root resize; the copy partner is disk 1's
  // logical free space.
  ExpectDisk(GetDi(0), {{S, FS_FAT, FAT_NM | MV | RR | DE | CI | CP}, {5 * C, FS_FREE, CI | CR | CP}});
  ExpectDisk(GetDi(1), {
                           // A cylinder less a track: no room for a cylinder above its used sectors.
                           {S, FS_FAT, SA | HI | (FAT_NM & ~RS) | RR | DE | CI | CP},
                           {C, FS_FAT, SA | HI | FAT_NM | DE | CI | CP},  // 32 sectors a cluster: no root resize
                           {5 * C, FS_FAT32, SA | HI | FAT_NM | DE | CI},  // fits no free space
                           {15 * C, FS_EXTENDED, CI | RS},
                           {15 * C, FS_EPBR, FO | DE | CI},
                           {15 * C + S, FS_FAT, HI | FAT_NM | MV | RR | DE | CI | CP},
                           {19 * C, FS_FREE, CI | CR | CP},
                           {25 * C, FS_FREE, CI},  // no MBR slot left
                       });

  // The partners of disk 1's logical free space, on both disks.
  partition_info_tag* logFree = At(GetDi(1), 19 * C, FS_FREE);
  ASSERT_NE(logFree, nullptr);
  uint32_t n = 0;
  EXPECT_EQ(ksSetPiCopy2(logFree, &n), 0);
  EXPECT_EQ(n, 4u);
  for (int disk = 0; disk < 2; ++disk)
    for (partition_info_tag* p : Records(GetDi(disk))) {
      const bool partner = (disk == 0 && p->ulStart == S) ||
                           (disk == 1 && (p->ulStart == S || p->ulStart == C || p->ulStart == 15 * C + S));
      EXPECT_EQ((p->ulFlags & PI_COPY_PARTNER) != 0, partner) << "disk " << disk << " at " << p->ulStart;
    }
}

void PatchBytesPerSector(const std::string& img, uint64_t sector, uint16_t value) {
  std::vector<uint8_t> boot = ReadSectors(img, sector, 1);
  ASSERT_EQ(boot.size(), 512u);
  boot[11] = static_cast<uint8_t>(value & 0xFF);
  boot[12] = static_cast<uint8_t>(value >> 8);
  WriteSectors(img, sector, boot);
}

TEST(LegalImages, FatOperationsFollowTheBootSectorsSectorSize) {
  if (!HaveTools()) GTEST_SKIP() << "sfdisk, mkfs.fat or dd not installed";
  const struct {
    uint16_t bytesPerSect;
    uint16_t scale;
    uint32_t ops;
  } cases[] = {
      {1024, 2, SA | HI | FAT_NM | RR | DE | CI | CP},  // a multiple of 512: the FAT operations
      {2048, 4, SA | HI | FAT_NM | RR | DE | CI | CP},
      {1000, 0, SA | HI | FO | DE | CI | CP},  // not a multiple: none of them
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytesPerSect);
    LegalMachine m;
    ASSERT_NO_FATAL_FAILURE(m.Make());
    ASSERT_NO_FATAL_FAILURE(PatchBytesPerSector(m.Img(1), S, c.bytesPerSect));
    ASSERT_EQ(m.Open(), 0) << m.Log();
    partition_info_tag* p = At(GetDi(1), S, FS_FAT);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->usBytesPerSect, c.bytesPerSect);
    EXPECT_EQ(p->usSectScale, c.scale);
    EXPECT_EQ(Bits(p->ulFlags & PI_LEGAL_OPS_MASK), Bits(c.ops));
  }
}

TEST(LegalImages, UnreadableBootSectorOnlyChecksAndFormats) {
  if (!HaveTools()) GTEST_SKIP() << "sfdisk, mkfs.fat or dd not installed";
  LegalMachine m;
  ASSERT_NO_FATAL_FAILURE(m.Make());
  ASSERT_EQ(m.Open("BadSectors=" + std::to_string(C) + "\n"), 0) << m.Log();
  partition_info_tag* p = At(GetDi(1), C, FS_FAT);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->ulFlags & PI_UNREADABLE);
  EXPECT_EQ(Bits(p->ulFlags & PI_LEGAL_OPS_MASK), Bits(SA | HI | FO | DE | CI | CK));
}

}  // namespace
