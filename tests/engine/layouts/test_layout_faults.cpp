// Table edits on layouts that sfdisk and parted write and the engine did not:
// chains of extended boot records out of sector order, damaged entries kept
// under /IPE, GUID partition tables and disks larger than the engine
// addresses.  One named row a case, each judged by sfdisk -d, sfdisk
// --verify and markers written into every partition.  The entry points run
// with the legal-operation bits the rules give each layout.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/core/disks/enpart.h"
#include "engine/core/disks/ksfree.h"
#include "engine/core/disks/kspart.h"
#include "tests/engine/layouts/layout_judge.h"
#include "tests/support/test_bridge.h"

namespace {

using namespace vt::test;

partition_info_tag* LogicalFreeAfter(disk_info_tag* d, uint32_t sector) {
  for (partition_info_tag* p : Records(d))
    if (p->ucFsType == FS_FREE && (p->ulFlags & PI_LOGICAL) && p->ulStart >= sector) return p;
  return nullptr;
}

// What a row does to the disk; returns the entry point's result, or -1 when
// the rules offer nothing to do it with.  *target: the start it aims at.
using Op = std::function<int(disk_info_tag* d, uint64_t* target)>;

// enCreate of a not-formatted partition in the free space holding `at`.
Op CreateAt(uint32_t at, uint32_t size) {
  return [=](disk_info_tag* d, uint64_t* target) {
    partition_info_tag* f = FreeAt(d, at);
    if (!f || !(f->ulFlags & PI_CAN_CREATE)) return -1;
    *target = at;
    return enCreate(f, FS_UNFORMATTED, nullptr, size, at, 0, '*');
  };
}

// enCreate in the first logical free space at or after `from`.
Op CreateLogicalAfter(uint32_t from, uint32_t cyls) {
  return [=](disk_info_tag* d, uint64_t* target) {
    partition_info_tag* f = LogicalFreeAfter(d, from);
    if (!f || !(f->ulFlags & PI_CAN_CREATE)) return -1;
    *target = f->ulStart;
    const uint32_t size = std::min<uint32_t>(f->ulSize, cyls * kC);
    return enCreate(f, FS_UNFORMATTED, nullptr, size, f->ulStart, 0, '*');
  };
}

// enDelete of the partition at `start`, when the rules allow it.
Op DeleteAt(uint32_t start) {
  return [=](disk_info_tag* d, uint64_t* target) {
    partition_info_tag* p = PartAt(d, start);
    if (!p || !(p->ulFlags & PI_CAN_DELETE)) return -1;
    *target = start;
    return enDelete(p);
  };
}

// Every entry point on every record of the disk; the first result that is
// not a refusal, or 1 when all refused.
int EveryEntryPoint(disk_info_tag* d, uint64_t*) {
  std::vector<uint32_t> starts;
  for (partition_info_tag* p : Records(d)) starts.push_back(p->ulStart);
  for (uint32_t s : starts) {
    for (partition_info_tag* p : Records(d)) {
      if (p->ulStart != s) continue;
      if (p->ucFsType == FS_FREE) {
        int r = enCreate(p, FS_UNFORMATTED, nullptr, p->ulSize, p->ulStart, 0, '*');
        if (r == 0) return 0;
        r = enCreate(p, FS_EXTENDED, nullptr, p->ulSize, p->ulStart, 0, '*');
        if (r == 0) return 0;
        break;
      }
      if (p->ucFsType == FS_EPBR) continue;
      if (enSetActive(p) == 0 || enHide(p, 0) == 0 || ksResizePartition(p, p->ulSize / 2) == 0 ||
          ksChangePartType(p, 0x07, FS_HPFS) == 0)
        return 0;
      if (enDelete(p) == 0) return 0;
      break;
    }
  }
  return 1;
}

struct FaultRow {
  const char* name;
  uint32_t cyls;
  std::string script;   // sfdisk input after "label: dos" / "unit: sectors"
  bool ipe;
  std::function<void(const std::string& img)> damage;  // after sfdisk, before the engine
  Op op;
  bool done;            // the edit is to succeed (else: refused, image unchanged)
};

void PrintTo(const FaultRow& r, std::ostream* os) { *os << r.name; }

// Out of sector order: the first extended boot record holds the drive at
// 2000000, the second (at 497952) the drive at 500000.
const char* const kOutOfOrder =
    "start=2048, size=409600, type=83\n"
    "start=411648, size=3000000, type=5\n"
    "start=2000000, size=204800, type=83\n"
    "start=500000, size=204800, type=83\n";

// A chain that runs backwards and forwards on a cylinder-aligned disk.
const char* const kBackward =
    "start=80325, size=257040, type=1\n"
    "start=369495, size=1799270, type=5\n"
    "start=722988, size=128520, type=6\n"
    "start=867573, size=144522, type=83\n"
    "start=530208, size=96390, type=83\n"
    "start=369558, size=144522, type=82\n"
    "start=642663, size=64260, type=83\n";

void ZeroExtendedSize(const std::string& img) {
  std::vector<uint8_t> mbr = ReadSectors(img, 0, 1);
  for (int i = 0; i < 4; ++i)
    if (mbr[446 + 16 * i + 4] == 0x05)
      for (int k = 12; k < 16; ++k) mbr[446 + 16 * i + k] = 0;
  WriteSectors(img, 0, mbr);
}

const FaultRow kRows[] = {
    {"OutOfOrderChainCreateBehindFirstRecord", 261, kOutOfOrder, false, nullptr, CreateLogicalAfter(411648, 2),
     true},
    {"OutOfOrderChainCreateBetweenDrives", 261, kOutOfOrder, false, nullptr, CreateLogicalAfter(704800, 10), true},
    {"OutOfOrderChainCreateAfterLastDrive", 261, kOutOfOrder, false, nullptr, CreateLogicalAfter(2204800, 10), true},
    {"OutOfOrderChainDeleteFarDriveOfFirstRecord", 261, kOutOfOrder, false, nullptr, DeleteAt(2000000), true},
    {"OutOfOrderChainDeleteSecondDrive", 261, kOutOfOrder, false, nullptr, DeleteAt(500000), true},
    {"IpeBackwardChainDeleteSwapDrive", 200, kBackward, true, nullptr, DeleteAt(369558), true},
    {"IpeBackwardChainDeleteDriveOfFirstRecord", 200, kBackward, true, nullptr, DeleteAt(722988), true},
    {"IpeBackwardChainDeleteLastLinked", 200, kBackward, true, nullptr, DeleteAt(642663), true},
    {"IpeBackwardChainDeleteMiddle", 200, kBackward, true, nullptr, DeleteAt(530208), true},
    {"IpeBackwardChainCreateInAGap", 200, kBackward, true, nullptr, CreateLogicalAfter(1012095, 5), true},
    {"IpeExtendedSizeZeroOffersNoPrimaryOverTheDrive", 200,
     "start=16065, size=1000000, type=5\nstart=16128, size=100000, type=83\n", true, ZeroExtendedSize,
     CreateAt(48195, 5 * kC), false},
    {"IpeExtendedSizeZeroPrimaryAfterTheDrive", 200,
     "start=16065, size=1000000, type=5\nstart=16128, size=100000, type=83\n", true, ZeroExtendedSize,
     CreateAt(20 * kC, 5 * kC), true},
};

class LayoutFaults : public testing::TestWithParam<FaultRow> {
 protected:
  void SetUp() override {
    if (!HaveTool("sfdisk")) GTEST_SKIP() << "sfdisk not installed";
    ResetEngineState();
  }
  void TearDown() override { ResetEngineState(); }
};

TEST_P(LayoutFaults, EditKeepsEveryOtherPartition) {
  const FaultRow& row = GetParam();
  EngineMachine m(row.cyls, row.script);
  const std::string img = m.Img(1);
  WriteMarkers(img, SfdiskJson(img));
  if (row.damage) row.damage(img);
  const Before before = Snap(img);
  const std::string dump = vt::test::Run({"sfdisk", "-d", img}).out;

  ASSERT_EQ(m.Start(row.ipe ? std::vector<std::string>{"/IPE"} : std::vector<std::string>{}), 0) << m.Log();
  TestBridge bridge;
  disk_info_tag* d = m.Disk(1);
  ASSERT_NE(d, nullptr);
  ASSERT_FALSE(IsBad(d)) << "the checks accept the layout\n" << m.Log();
  EXPECT_EQ(EngineView(d), before.parts) << "the engine opens what sfdisk lists";
  // Free space never covers a sector that a table entry or EPBR claims.
  for (partition_info_tag* f : Records(d)) {
    if (f->ucFsType != FS_FREE) continue;
    for (const Tp& p : before.parts) {
      if (p.type == 0x05 || p.size == 0) continue;
      EXPECT_FALSE(f->ulStart < p.start + p.size && p.start < uint64_t{f->ulStart} + f->ulSize)
            << "free space at " << f->ulStart << "+" << f->ulSize << " covers " << p;
    }
  }

  uint64_t target = 0;
  const int ret = row.op(d, &target);
  if (row.done) {
    ASSERT_EQ(ret, 0) << m.Log();
    EXPECT_NE(vt::test::Run({"sfdisk", "-d", img}).out, dump) << "the edit was made";
  } else {
    EXPECT_NE(ret, 0);
    EXPECT_EQ(vt::test::Run({"sfdisk", "-d", img}).out, dump);
    EXPECT_EQ(ImageDigest(img), before.image) << "a refused edit writes nothing";
  }
  JudgeEdit(row.name, img, before, d, {target}, true);
  JudgeReread(m, row.ipe);
}

INSTANTIATE_TEST_SUITE_P(Rows, LayoutFaults, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<FaultRow>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// GUID partition tables: listed, never changed.

class GptDisk : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { ResetEngineState(); }
  void TearDown() override { ResetEngineState(); }
};

TEST_P(GptDisk, EveryEntryPointRefusesAndTheImageStaysTheSame) {
  const std::string tool = GetParam();
  if (!HaveTool(tool)) GTEST_SKIP() << tool << " not installed";
  EngineMachine m(200);
  const std::string img = m.Img(1);
  if (tool == "parted") {
    ASSERT_EQ(vt::test::Run({"parted", "-s", img, "mklabel", "gpt", "mkpart", "a", "1MiB", "100MiB", "mkpart", "b", "200MiB",
                   "400MiB"}).status, 0);
  } else {
    ASSERT_EQ(vt::test::Run({"sgdisk", "-o", "-n", "1:2048:+100M", "-n", "2:0:+200M", img}).status, 0);
  }
  const std::string sum = ImageDigest(img);
  for (bool ipe : {false, true}) {
    SCOPED_TRACE(ipe ? "/IPE" : "checks on");
    ASSERT_EQ(m.Start(ipe ? std::vector<std::string>{"/IPE"} : std::vector<std::string>{}), 0) << m.Log();
    TestBridge bridge;
    disk_info_tag* d = m.Disk(1);
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(Records(d).empty()) << "the disk is listed";
    for (partition_info_tag* p : Records(d))
      EXPECT_EQ(p->ulFlags & PI_LEGAL_OPS_MASK, 0u) << "an operation offered at " << p->ulStart;
    uint64_t target = 0;
    EXPECT_NE(EveryEntryPoint(d, &target), 0);
    EXPECT_EQ(ImageDigest(img), sum);
    m.Stop();
  }
  EXPECT_EQ(ImageDigest(img), sum);
}

INSTANTIATE_TEST_SUITE_P(Tools, GptDisk, testing::Values("parted", "sgdisk"));

// ---------------------------------------------------------------------------
// Disks larger than the engine addresses.

class LargeDisk : public testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTool("sfdisk")) GTEST_SKIP() << "sfdisk not installed";
    ResetEngineState();
  }
  void TearDown() override { ResetEngineState(); }
};

TEST_F(LargeDisk, CreateBeyondTheAddressableEndIsRefusedNotShortened) {
  // 600 GiB: the engine addresses 65535 cylinders of 255 x 63 sectors.
  const uint32_t cyls = static_cast<uint32_t>((600ull << 30) / 512 / kC);
  EngineMachine m(cyls, "start=2048, size=409600, type=83\n");
  const std::string img = m.Img(1);
  WriteMarkers(img, SfdiskJson(img));
  const Before before = Snap(img);
  ASSERT_EQ(m.Start(), 0) << m.Log();
  TestBridge bridge;
  disk_info_tag* d = m.Disk(1);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->ulEndSect, 65535u * kC);
  partition_info_tag* f = FreeAt(d, 1000000000);
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(f->ulFlags & PI_CAN_CREATE);
  EXPECT_EQ(enCreate(f, FS_UNFORMATTED, nullptr, 100000000, 1000000000, 0, '*'), KSERR_NO_ROOM) << m.Log();
  EXPECT_EQ(ImageDigest(img), before.image);
  JudgeEdit("refused", img, before, d, {}, true);

  // A request that fits is made as asked.
  f = FreeAt(d, 1000000000);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(enCreate(f, FS_UNFORMATTED, nullptr, 40 * kC, 1000000000 / kC * kC, 0, '*'), 0) << m.Log();
  partition_info_tag* p = PartAt(d, 1000000000 / kC * kC);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->ulSize, 40 * kC);
  JudgeEdit("made", img, before, d, {p->ulStart}, true);
}

}  // namespace
