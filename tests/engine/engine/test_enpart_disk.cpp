// enCreate (extended and not-formatted partitions), enDelete, enSetActive and
// enHide on sfdisk images.  After each change the image is judged by
// `sfdisk --verify`, `sfdisk --json` and `parted -s IMG unit s print`.
//
// The entry points run with the legal-operation bits the rules give each
// layout; each test states the permissions it relies on and checks that the
// rules give them.
#include <gtest/gtest.h>

#include <algorithm>
#include "tests/support/retext.h"
#include <string>
#include <vector>

#include "engine/core/disks/enpart.h"
#include "engine/core/disks/ksfree.h"
#include "engine/core/disks/kspart.h"
#include "engine/core/kernel/kspref.h"
#include "tests/engine/engine/engine_machine.h"
#include "tests/support/sfdisk_json.h"
#include "tests/support/test_bridge.h"

namespace {

using namespace vt::test;

// ---------------------------------------------------------------------------
// The tools' view.

using Tp = vt::test::SfdiskPart;
using vt::test::SfdiskJson;

// sfdisk finds no fault, lists exactly `want`, and parted shows each of them.
void ExpectTools(const std::string& img, const std::vector<Tp>& want) {
  RunResult v = Run({"sfdisk", "--verify", img});
  EXPECT_EQ(v.status, 0) << v.out << v.err;
  EXPECT_NE(v.out.find("No errors detected"), std::string::npos) << v.out << v.err;
  EXPECT_EQ(SfdiskJson(img), want);
  RunResult p = Run({"parted", "-s", img, "unit", "s", "print"});
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.err, "");
  for (const Tp& t : want) {
    const std::string row("\\n *[0-9]+ +" + N(t.start) + "s +" + N(t.start + t.size - 1) + "s +" + N(t.size) + "s ");
    EXPECT_TRUE(vt::test::ReFound(p.out, row)) << "parted shows no partition " << t.start << "+" << t.size << "\n"
                                                << p.out;
  }
}

int ActiveEntries(const std::string& img) {
  const std::vector<uint8_t> mbr = ReadSectors(img, 0, 1);
  int n = 0;
  for (int i = 0; i < 4; ++i) n += mbr[446 + 16 * i] == 0x80;
  return n;
}

// The rules give the record at least these legal-operation bits.
void Legal(partition_info_tag* pi, uint32_t bits) {
  ASSERT_NE(pi, nullptr);
  ASSERT_EQ(pi->ulFlags & bits, bits) << "the rules do not offer " << std::hex << bits << " at " << std::dec
                                      << pi->ulStart;
}

partition_info_tag* LogicalFree(disk_info_tag* d) {
  for (partition_info_tag* p : Records(d))
    if (p->ucFsType == FS_FREE && (p->ulFlags & PI_LOGICAL)) return p;
  return nullptr;
}

bool HandlesFree() {
  for (const auto& slot : ksHandleTable)
    if (slot.ulState != KSH_FREE) return false;
  return true;
}

class EnPart : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"sfdisk", "parted"})
      if (!HaveTool(tool)) GTEST_SKIP() << tool << " not installed";
    ResetEngineState();
  }
  void TearDown() override {
    ResetEngineState();
    unsetenv("VT_MACHINE");
  }
};

// ---------------------------------------------------------------------------
// enCreate.

TEST_F(EnPart, CreateExtendedThenLogicalDrivesTakingTheEmptyFirstRecord) {
  EngineMachine m(200, "63," + N(10 * kC - kS) + ",6\n");
  ASSERT_EQ(m.Start(), 0) << m.Log();
  TestBridge bridge;
  disk_info_tag* d = m.Disk(1);
  const std::string img = m.Img(1);
  const Tp p1{kS, 10 * kC - kS, 0x06, false};

  ASSERT_EQ(enCreate(FreeAt(d, 10 * kC), FS_EXTENDED, nullptr, 40 * kC, 10 * kC, 0, '*'), 0) << m.Log();
  partition_info_tag* ext = PartAt(d, 10 * kC);
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->ucFsType, FS_EXTENDED);
  EXPECT_EQ(ext->ulSize, 40 * kC);
  EXPECT_EQ(CountFs(d, FS_EPBR), 1u);
  const Tp extTp{10 * kC, 40 * kC, 0x05, false};
  ExpectTools(img, {p1, extTp});
  // The creation ran under its own progress text.
  ASSERT_NE(bridge.Last("Progress"), nullptr);
  EXPECT_EQ(bridge.Last("Progress")->progress.bPercent, 100);

  // A second extended partition: no room, nothing written.
  const std::vector<uint8_t> mbr = ReadSectors(img, 0, 1);
  EXPECT_EQ(enCreate(FreeAt(d, 60 * kC), FS_EXTENDED, nullptr, 10 * kC, 60 * kC, 0, '*'), KSERR_NO_ROOM);
  EXPECT_EQ(ReadSectors(img, 0, 1), mbr);

  // The first logical drive at the start of the empty extended partition
  // takes the place of its empty first extended boot record.
  ASSERT_NE(LogicalFree(d), nullptr);
  ASSERT_EQ(enCreate(LogicalFree(d), FS_UNFORMATTED, nullptr, 5 * kC, 10 * kC, 0, 'E'), 0) << m.Log();
  EXPECT_EQ(CountFs(d, FS_EPBR), 1u);
  partition_info_tag* l1 = PartAt(d, 10 * kC + kS);
  ASSERT_NE(l1, nullptr);
  EXPECT_EQ(l1->ucFsType, FS_UNFORMATTED);
  EXPECT_EQ(l1->ucType, 0x06);
  EXPECT_EQ(l1->ulSize, 5 * kC - kS);
  EXPECT_EQ(ReadSectors(img, 10 * kC + kS, 1), std::vector<uint8_t>(512, 0xF6));

  // A second one further in: a new extended boot record linked from the first.
  ASSERT_EQ(enCreate(LogicalFree(d), FS_UNFORMATTED, nullptr, 10 * kC, 20 * kC + 500, 0, 'F'), 0) << m.Log();
  EXPECT_EQ(CountFs(d, FS_EPBR), 2u);
  partition_info_tag* l2 = PartAt(d, 20 * kC + kS);
  ASSERT_NE(l2, nullptr);
  EXPECT_EQ(l2->ulSize, 10 * kC - kS);
  ExpectTools(img, {p1, extTp, {10 * kC + kS, 5 * kC - kS, 0x06, false}, {20 * kC + kS, 10 * kC - kS, 0x06, false}});

  // Read again from the disk, the engine sees the same layout.
  ASSERT_EQ(m.Start(), 0) << m.Log();
  d = m.Disk(1);
  ASSERT_NE(PartAt(d, 10 * kC + kS), nullptr);
  EXPECT_EQ(PartAt(d, 10 * kC + kS)->ulSize, 5 * kC - kS);
  ASSERT_NE(PartAt(d, 20 * kC + kS), nullptr);
  EXPECT_EQ(CountFs(d, FS_EPBR), 2u);
}

struct PlaceCase {
  const char* what;
  uint32_t first, size;
  Tp want;
};

TEST_F(EnPart, CreateNotFormattedPrimaryPlacementAndType) {
  const std::vector<PlaceCase> cases = {
      {"at sector 0: the second track", 0, 10 * kC, {kS, 10 * kC - kS, 0x06}},
      {"end inside a cylinder: to its end", 10 * kC, 5 * kC + 100, {10 * kC, 6 * kC, 0x06}},
      {"start rounded to the nearer cylinder; small", 10 * kC + 200, 20000, {10 * kC, 2 * kC, 0x01}},
      {"below 65536 sectors", 10 * kC, 60000, {10 * kC, 4 * kC, 0x04}},
      {"beyond cylinder 1024", 1030 * kC, 20 * kC, {1030 * kC, 20 * kC, 0x0E}},
      {"FAT32 size below cylinder 1024", 500 * kC, 270 * kC, {500 * kC, 270 * kC, 0x0B}},
      {"FAT32 size beyond cylinder 1024", 800 * kC, 270 * kC, {800 * kC, 270 * kC, 0x0C}},
      {"up to the end of the disk", 1090 * kC, 10 * kC, {1090 * kC, 10 * kC, 0x0E}},
  };
  for (const PlaceCase& c : cases) {
    SCOPED_TRACE(c.what);
    EngineMachine m(1100);
    ASSERT_EQ(m.Start(), 0) << m.Log();
    TestBridge bridge;
    disk_info_tag* d = m.Disk(1);
    ASSERT_EQ(enCreate(FreeAt(d, 0), FS_UNFORMATTED, nullptr, c.size, c.first, 0, 'D'), 0) << m.Log();
    partition_info_tag* pi = PartAt(d, static_cast<uint32_t>(c.want.start));
    ASSERT_NE(pi, nullptr);
    EXPECT_EQ(pi->ucFsType, FS_UNFORMATTED);
    EXPECT_EQ(pi->ucType, c.want.type);
    EXPECT_EQ(pi->ulSize, c.want.size);
    ExpectTools(m.Img(1), {c.want});
  }
}

TEST_F(EnPart, CreatePastTheEndOfTheDiskIsRefusedNotCut) {
  EngineMachine m(1100);
  ASSERT_EQ(m.Start(), 0) << m.Log();
  TestBridge bridge;
  disk_info_tag* d = m.Disk(1);
  const std::vector<uint8_t> mbr = ReadSectors(m.Img(1), 0, 1);
  EXPECT_EQ(enCreate(FreeAt(d, 0), FS_UNFORMATTED, nullptr, 20 * kC, 1090 * kC, 0, 'D'), KSERR_NO_ROOM);
  EXPECT_EQ(ReadSectors(m.Img(1), 0, 1), mbr);
  EXPECT_EQ(CountFs(d, FS_UNFORMATTED), 0u);
}

TEST_F(EnPart, SixtyFourKClustersKeepALargerPartitionFat) {
  for (int allow : {0, 1}) {
    EngineMachine m(400);
    ASSERT_EQ(m.Start(), 0) << m.Log();
    PREFERENCES prefs;
    prefs.allow64KClusters = static_cast<uint8_t>(allow);
    TestBridge bridge(&prefs);
    const uint32_t size = 4178367 + 1;
    ASSERT_EQ(enCreate(FreeAt(m.Disk(1), 0), FS_UNFORMATTED, nullptr, size, 10 * kC, 0, 'D'), 0) << m.Log();
    EXPECT_EQ(PartAt(m.Disk(1), 10 * kC)->ucType, allow ? 0x06 : 0x0B) << "allow " << allow;
  }
}

TEST_F(EnPart, CreateExtendedPlacementAndType) {
  struct Case {
    uint32_t first, size;
    Tp want;
  };
  for (const Case& c : {Case{0, 40 * kC, {kC, 40 * kC, 0x05}}, Case{1000 * kC, 50 * kC, {1000 * kC, 50 * kC, 0x0F}}}) {
    EngineMachine m(1100);
    ASSERT_EQ(m.Start(), 0) << m.Log();
    TestBridge bridge;
    ASSERT_EQ(enCreate(FreeAt(m.Disk(1), 0), FS_EXTENDED, nullptr, c.size, c.first, 0, '*'), 0) << m.Log();
    ExpectTools(m.Img(1), {c.want});
    EXPECT_EQ(CountFs(m.Disk(1), FS_EPBR), 1u);
  }
}

TEST_F(EnPart, CreateRefusals) {
  EngineMachine m(200, "63," + N(10 * kC - kS) + ",6\n" + N(10 * kC) + "," + N(10 * kC) + ",83\n");
  ASSERT_EQ(m.Start(), 0) << m.Log();
  TestBridge bridge;
  disk_info_tag* d = m.Disk(1);
  const std::vector<uint8_t> mbr = ReadSectors(m.Img(1), 0, 1);

  EXPECT_EQ(enCreate(PartAt(d, kS), FS_UNFORMATTED, nullptr, kC, 30 * kC, 0, 'D'), KSERR_NOT_FREE_SPACE);
  EXPECT_EQ(enCreate(nullptr, FS_UNFORMATTED, nullptr, kC, 30 * kC, 0, 'D'), KSERR_NOT_FREE_SPACE);
  // A file system the engine cannot format: nothing is written.
  EXPECT_EQ(enCreate(FreeAt(d, 30 * kC), FS_XENIX, "NEW", 10 * kC, 30 * kC, 0, 'D'), KSERR_NOT_APPLICABLE);
  EXPECT_EQ(enCreate(FreeAt(d, 30 * kC), FS_UNFORMATTED, nullptr, 0, 30 * kC, 0, 'D'), KSERR_PT_NO_SECTORS);
  // Every cylinder position up to the requested end is taken.
  EXPECT_EQ(enCreate(FreeAt(d, 30 * kC), FS_UNFORMATTED, nullptr, 2 * kC, 9 * kC, 0, 'D'), KSERR_NO_ROOM);
  EXPECT_EQ(ReadSectors(m.Img(1), 0, 1), mbr);
  EXPECT_EQ(Records(d).size(), 3u);
}

TEST_F(EnPart, FailedPlacementKeepsTheEmptyExtendedBootRecord) {
  // An extended partition of less than a cylinder: the new drive would take
  // the empty first record's place but cannot fit behind it.
  EngineMachine m(200, "63," + N(10 * kC - kS) + ",6\n" + N(10 * kC) + ",8000,5\n");
  ASSERT_EQ(m.Start({"/IPE"}), 0) << m.Log();
  TestBridge bridge;
  disk_info_tag* d = m.Disk(1);
  ASSERT_EQ(CountFs(d, FS_EPBR), 1u);
  const size_t records = Records(d).size();
  partition_info_tag* free = FreeAt(d, 20 * kC);
  ASSERT_NE(free, nullptr);
  EXPECT_EQ(enCreate(free, FS_UNFORMATTED, nullptr, kC, 10 * kC, 0, 'E'), KSERR_NO_ROOM) << m.Log();
  EXPECT_EQ(CountFs(d, FS_EPBR), 1u);
  EXPECT_EQ(Records(d).size(), records);
}

// ---------------------------------------------------------------------------
// enDelete.

TEST_F(EnPart, DeleteLogicalPrimaryAndExtended) {
  EngineMachine m(200, "63," + N(10 * kC - kS) + ",6,*\n" + N(10 * kC) + "," + N(30 * kC) + ",5\n" +
                           N(40 * kC) + "," + N(10 * kC) + ",83\n" + N(10 * kC + kS) + "," + N(10 * kC - kS) +
                           ",6\n" + N(20 * kC + kS) + "," + N(10 * kC - kS) + ",83\n");
  ASSERT_EQ(m.Start(), 0) << m.Log();
  TestBridge bridge;
  disk_info_tag* d = m.Disk(1);
  const std::string img = m.Img(1);
  const Tp p1{kS, 10 * kC - kS, 0x06, true}, ext{10 * kC, 30 * kC, 0x05, false}, p3{40 * kC, 10 * kC, 0x83, false},
      l1{10 * kC + kS, 10 * kC - kS, 0x06, false}, l2{20 * kC + kS, 10 * kC - kS, 0x83, false};
  ExpectTools(img, {p1, ext, l1, l2, p3});

  ASSERT_EQ(enDelete(PartAt(d, 20 * kC + kS)), 0) << m.Log();
  ExpectTools(img, {p1, ext, l1, p3});
  EXPECT_NE(FreeAt(d, 25 * kC), nullptr);
  ASSERT_EQ(enDelete(PartAt(d, 40 * kC)), 0) << m.Log();
  ExpectTools(img, {p1, ext, l1});
  ASSERT_EQ(enDelete(PartAt(d, 10 * kC + kS)), 0) << m.Log();
  ExpectTools(img, {p1, ext});
  EXPECT_EQ(CountFs(d, FS_EPBR), 1u);  // the first record stays, without a drive
  ASSERT_EQ(enDelete(PartAt(d, 10 * kC)), 0) << m.Log();
  ExpectTools(img, {p1});
  EXPECT_EQ(CountFs(d, FS_EPBR), 0u);
  EXPECT_NE(FreeAt(d, 30 * kC), nullptr);
  // Nothing asked on disk 1, nothing left locked or open.
  EXPECT_EQ(bridge.Count("OKCancel"), 0u);
  EXPECT_TRUE(HandlesFree());
  EXPECT_TRUE(m.Log().find("\nenDelete complete (ksRet == 0) (ksRet2 == 0)") != std::string::npos);
}

TEST_F(EnPart, DeletingTheActivePartitionOfDiskZeroAsksFirst) {
  EngineMachine m;
  ASSERT_EQ(m.Start(), 0) << m.Log();
  TestBridge bridge;
  partition_info_tag* c = PartAt(m.Disk(0), kS);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->ulFlags & PI_ACTIVE);
  const std::vector<uint8_t> mbr = ReadSectors(m.Img(0), 0, 1);

  bridge.Answer("OKCancel", 7);
  EXPECT_EQ(enDelete(c), 7);
  EXPECT_EQ(bridge.Texts("OKCancel"), std::vector<std::string>{"OKCancel(574,569,0)"});
  EXPECT_EQ(ReadSectors(m.Img(0), 0, 1), mbr);
  EXPECT_EQ(PartAt(m.Disk(0), kS), c);
  EXPECT_TRUE(HandlesFree());

  ASSERT_EQ(enDelete(c), 0) << m.Log();  // the bridge's own answer: OK
  EXPECT_EQ(bridge.Count("OKCancel"), 2u);
  EXPECT_EQ(PartAt(m.Disk(0), kS), nullptr);
  EXPECT_EQ(SfdiskJson(m.Img(0)), std::vector<Tp>{});
}

// ---------------------------------------------------------------------------
// enSetActive.

// Disk 1: P1 FAT (active), P2 FAT, P3 Linux.
std::string ThreePrimaries() {
  return "63," + N(10 * kC - kS) + ",6,*\n" + N(10 * kC) + "," + N(10 * kC) + ",6\n" + N(20 * kC) + "," +
         N(10 * kC) + ",83\n";
}

TEST_F(EnPart, SetActiveMovesTheBootFlagAndHidesTheOtherFatPrimary) {
  EngineMachine m(200, ThreePrimaries());
  ASSERT_EQ(m.Start(), 0) << m.Log();
  TestBridge bridge;
  disk_info_tag* d = m.Disk(1);
  const std::string img = m.Img(1);
  partition_info_tag* p1 = PartAt(d, kS);
  partition_info_tag* p2 = PartAt(d, 10 * kC);
  partition_info_tag* p3 = PartAt(d, 20 * kC);
  ASSERT_TRUE(p1 && p2 && p3);
  const char p1Letter = p1->cDriveLetter;

  Legal(p1, PI_CAN_HIDE);
  Legal(p2, PI_CAN_SET_ACTIVE | PI_CAN_HIDE);
  ASSERT_EQ(enSetActive(p2), 0) << m.Log();
  ExpectTools(img, {{kS, 10 * kC - kS, 0x16, false}, {10 * kC, 10 * kC, 0x06, true}, {20 * kC, 10 * kC, 0x83, false}});
  EXPECT_TRUE(p2->ulFlags & PI_ACTIVE);
  EXPECT_FALSE(p1->ulFlags & PI_ACTIVE);
  EXPECT_EQ(p1->ucType, 0x16);
  EXPECT_EQ(p1->cDriveLetter, p1Letter) << "hidden for the activation, it keeps its letter";

  // A Linux partition hides nothing.
  Legal(p2, PI_CAN_HIDE);
  Legal(p3, PI_CAN_SET_ACTIVE);
  ASSERT_EQ(enSetActive(p3), 0) << m.Log();
  ExpectTools(img, {{kS, 10 * kC - kS, 0x16, false}, {10 * kC, 10 * kC, 0x06, false}, {20 * kC, 10 * kC, 0x83, true}});

  // The hidden FAT partition: the others are hidden first, then it is
  // unhidden, with no question since no other FAT primary is visible then.
  Legal(p1, PI_CAN_SET_ACTIVE | PI_CAN_UNHIDE);
  Legal(p2, PI_CAN_HIDE);
  ASSERT_EQ(enSetActive(p1), 0) << m.Log();
  ExpectTools(img, {{kS, 10 * kC - kS, 0x06, true}, {10 * kC, 10 * kC, 0x16, false}, {20 * kC, 10 * kC, 0x83, false}});
  EXPECT_EQ(bridge.Count("YesNo"), 0u);
  EXPECT_TRUE(HandlesFree());
}

TEST_F(EnPart, SetActiveWithoutPermissionChangesNothing) {
  EngineMachine m(200, ThreePrimaries() + N(30 * kC) + "," + N(10 * kC) + ",5\n");
  ASSERT_EQ(m.Start(), 0) << m.Log();
  TestBridge bridge;
  partition_info_tag* p2 = PartAt(m.Disk(1), 30 * kC);
  ASSERT_NE(p2, nullptr);
  ASSERT_FALSE(p2->ulFlags & PI_CAN_SET_ACTIVE) << "an extended partition never boots";
  const std::vector<uint8_t> mbr = ReadSectors(m.Img(1), 0, 1);
  EXPECT_EQ(enSetActive(p2), 0);
  EXPECT_EQ(ReadSectors(m.Img(1), 0, 1), mbr);
}

// The stand-in record of a disk whose table the engine refused (a partition
// off the head boundary) is refused with the table's finding, nothing written.
TEST_F(EnPart, SetActiveOnARefusedTableIsRefused) {
  EngineMachine m(200, "2048," + N(20 * kC) + ",6\n");
  ASSERT_EQ(m.Start(), 0) << m.Log();
  TestBridge bridge;
  ASSERT_TRUE(m.Disk(1)->ulFlags & DISK_BAD_MBR);
  const auto recs = Records(m.Disk(1));
  ASSERT_EQ(recs.size(), 1u);
  ASSERT_EQ(recs[0]->ucFsType, FS_BAD_MBR);
  const std::vector<uint8_t> mbr = ReadSectors(m.Img(1), 0, 1);
  const int rc = enSetActive(recs[0]);
  EXPECT_NE(rc, 0);
  EXPECT_EQ(rc, static_cast<int>(recs[0]->ulEpbrSect));
  EXPECT_EQ(ReadSectors(m.Img(1), 0, 1), mbr);
  EXPECT_EQ(ActiveEntries(m.Img(1)), 0);
  const RunResult v = vt::test::Run({"sfdisk", "-d", m.Img(1)});
  EXPECT_TRUE(vt::test::ReFound(v.out, "start=\\s*2048, size=\\s*" + N(20 * kC) + ", type=6\n")) << v.out;
}

TEST_F(EnPart, SetActiveNeverLeavesTwoActiveEntriesWhenWritesFail) {
  for (int n = 0; n <= 3; ++n) {
    SCOPED_TRACE("FailWritesAfter=" + N(n));
    EngineMachine m(200, ThreePrimaries());
    m.machineLines = "FailWritesAfter=" + N(n) + "\n";
    ASSERT_EQ(m.Start(), 0) << m.Log();
    TestBridge bridge;
    disk_info_tag* d = m.Disk(1);
    partition_info_tag* p1 = PartAt(d, kS);
    partition_info_tag* p2 = PartAt(d, 10 * kC);
    Legal(p1, PI_CAN_HIDE);
    Legal(p2, PI_CAN_SET_ACTIVE | PI_CAN_HIDE);
    vtm::ResetSectorWritesForTesting();
    const int ret = enSetActive(p2);
    if (n == 0)
      EXPECT_GT(static_cast<uint32_t>(ret), uint32_t{KSERR_NT_BASE}) << "the table write fails";
    else
      EXPECT_EQ(ret, 0);
    EXPECT_EQ(ActiveEntries(m.Img(1)), 1);
    const std::vector<Tp> tools = SfdiskJson(m.Img(1));
    ASSERT_EQ(tools.size(), 3u);
    const bool p2Active = n > 0;
    EXPECT_EQ(tools[0].boot, !p2Active);
    EXPECT_EQ(tools[1].boot, p2Active);
    // The records say what the disk says.
    EXPECT_EQ((p1->ulFlags & PI_ACTIVE) != 0, !p2Active);
    EXPECT_EQ((p2->ulFlags & PI_ACTIVE) != 0, p2Active);
  }
}

// ---------------------------------------------------------------------------
// enHide.

TEST_F(EnPart, HideAndUnhide) {
  EngineMachine m(200, ThreePrimaries());
  ASSERT_EQ(m.Start(), 0) << m.Log();
  TestBridge bridge;
  disk_info_tag* d = m.Disk(1);
  const std::string img = m.Img(1);
  partition_info_tag* p1 = PartAt(d, kS);
  partition_info_tag* p2 = PartAt(d, 10 * kC);
  ASSERT_TRUE(p1 && p2);
  ASSERT_NE(p2->cDriveLetter, '*');
  const char p1Letter = p1->cDriveLetter;
  const Tp p3{20 * kC, 10 * kC, 0x83, false};

  // Not held by the caller: locked, hidden, and its letter is gone.
  Legal(p2, PI_CAN_HIDE);
  ASSERT_EQ(enHide(p2, 0), 0) << m.Log();
  ExpectTools(img, {{kS, 10 * kC - kS, 0x06, true}, {10 * kC, 10 * kC, 0x16, false}, p3});
  EXPECT_EQ(p2->cDriveLetter, '*');
  EXPECT_FALSE(p2->ulFlags & PI_LOCKED);
  EXPECT_TRUE(HandlesFree());

  // Unhiding while another FAT primary is visible asks; "no" changes nothing.
  Legal(p2, PI_CAN_UNHIDE);
  bridge.Answer("YesNo", 7);
  EXPECT_EQ(enHide(p2, 0), 7);
  EXPECT_EQ(bridge.Texts("YesNo"), std::vector<std::string>{"YesNo(574,519,0,0)"});
  EXPECT_EQ(SfdiskJson(img)[1].type, 0x16);
  ASSERT_EQ(enHide(p2, 0), 0) << m.Log();  // the bridge's own answer: yes
  ExpectTools(img, {{kS, 10 * kC - kS, 0x06, true}, {10 * kC, 10 * kC, 0x06, false}, p3});

  // The active partition of disk 1, held by the caller: hidden, no longer
  // active, and it keeps its letter.
  Legal(p1, PI_CAN_HIDE);
  ASSERT_EQ(enHide(p1, EN_HIDE_HELD), 0) << m.Log();
  ExpectTools(img, {{kS, 10 * kC - kS, 0x16, false}, {10 * kC, 10 * kC, 0x06, false}, p3});
  EXPECT_FALSE(p1->ulFlags & PI_ACTIVE);
  EXPECT_EQ(p1->cDriveLetter, p1Letter);
}

TEST_F(EnPart, HidingTheActivePartitionOfDiskZeroKeepsItsBootIndicator) {
  EngineMachine m;
  ASSERT_EQ(m.Start(), 0) << m.Log();
  TestBridge bridge;
  partition_info_tag* c = PartAt(m.Disk(0), kS);
  ASSERT_NE(c, nullptr);
  // The rules never offer it, and the entry point does nothing without them.
  ASSERT_FALSE(c->ulFlags & PI_CAN_HIDE);
  const std::vector<uint8_t> mbr = ReadSectors(m.Img(0), 0, 1);
  EXPECT_EQ(enHide(c, EN_HIDE_HELD), KSERR_NOT_APPLICABLE) << m.Log();
  EXPECT_EQ(ReadSectors(m.Img(0), 0, 1), mbr);
  EXPECT_TRUE(c->ulFlags & PI_ACTIVE);
  EXPECT_EQ(c->cDriveLetter, 'C');
}

TEST_F(EnPart, HideRefusesTypesItWouldDestroy) {
  EngineMachine m(200, "63," + N(10 * kC - kS) + ",83\n" + N(10 * kC) + "," + N(10 * kC) + ",93\n" + N(20 * kC) +
                           "," + N(10 * kC) + ",a5\n" + N(30 * kC) + "," + N(10 * kC) + ",84\n");
  ASSERT_EQ(m.Start(), 0) << m.Log();
  TestBridge bridge;
  disk_info_tag* d = m.Disk(1);
  const std::vector<uint8_t> mbr = ReadSectors(m.Img(1), 0, 1);
  for (uint32_t start : {kS, 10 * kC, 20 * kC, 30 * kC}) {
    partition_info_tag* pi = PartAt(d, start);
    ASSERT_NE(pi, nullptr);
    const uint8_t type = pi->ucType;
    // The rules offer unhiding for the known hidden types 0x93 and 0x84, but
    // their type byte is not one these operations fit.
    EXPECT_FALSE(pi->ulFlags & PI_CAN_HIDE) << std::hex << int(type);
    EXPECT_EQ(enHide(pi, 0), KSERR_NOT_APPLICABLE) << std::hex << int(type);
    EXPECT_EQ(pi->ucType, type);
  }
  EXPECT_EQ(ReadSectors(m.Img(1), 0, 1), mbr);
  EXPECT_EQ(bridge.Count("YesNo"), 0u);
  EXPECT_TRUE(HandlesFree());
  ExpectTools(m.Img(1), {{kS, 10 * kC - kS, 0x83}, {10 * kC, 10 * kC, 0x93}, {20 * kC, 10 * kC, 0xA5},
                         {30 * kC, 10 * kC, 0x84}});
}

TEST_F(EnPart, HidingABootManagerBootableLogicalDriveAsks) {
  EngineMachine m(200, "63," + N(10 * kC - kS) + ",6\n" + N(10 * kC) + "," + N(20 * kC) + ",5\n" +
                           N(10 * kC + kS) + "," + N(10 * kC - kS) + ",6\n");
  ASSERT_EQ(m.Start(), 0) << m.Log();
  TestBridge bridge;
  partition_info_tag* l1 = PartAt(m.Disk(1), 10 * kC + kS);
  ASSERT_NE(l1, nullptr);
  const char letter = l1->cDriveLetter;
  ASSERT_NE(letter, '*');
  l1->ucBmBootable = 1;
  Legal(l1, PI_CAN_HIDE);

  // "No" keeps it visible and is no error; the letter stays.
  bridge.Answer("YesNo", 7);
  EXPECT_EQ(enHide(l1, 0), 0);
  EXPECT_EQ(bridge.Texts("YesNo"), std::vector<std::string>{"YesNo(574,518,0,0)"});
  EXPECT_EQ(l1->ucType, 0x06);
  EXPECT_EQ(l1->cDriveLetter, letter);
  EXPECT_TRUE(HandlesFree());
  // Any other refusal is returned.
  bridge.Answer("YesNo", 2);
  EXPECT_EQ(enHide(l1, 0), 2);
  EXPECT_EQ(l1->ucType, 0x06);

  ASSERT_EQ(enHide(l1, 0), 0) << m.Log();
  ExpectTools(m.Img(1), {{kS, 10 * kC - kS, 0x06}, {10 * kC, 20 * kC, 0x05}, {10 * kC + kS, 10 * kC - kS, 0x16}});
  EXPECT_EQ(l1->cDriveLetter, '*');
}

}  // namespace
