// The engine library linked with the stub back end of this folder and no
// system stand-in: the engine starts, reads the tables sfdisk laid out through
// the stub's sector I/O, and writes a change that sfdisk reads back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/disks/enpart.h"
#include "engine/core/disks/kscheck2.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/disks/records.h"
#include "engine/core/kernel/ksengine.h"
#include "tests/engine/backend/stub_backend.h"
#include "tests/support/fixture.h"
#include "tests/support/sfdisk_json.h"

namespace {

using vt::test::SfdiskJson;
using vt::test::SfdiskPart;
using vt::test::TempDir;

// sfdisk writes its CHS bytes for 255 heads and 63 sectors per track.
constexpr uint32_t kHeads = 255;
constexpr uint32_t kSpt = 63;
constexpr uint32_t kCylSects = kHeads * kSpt;
constexpr uint64_t kImageBytes = uint64_t{kCylSects} * 3 * 512;  // 3 cylinders

class BackendLink : public ::testing::Test {
 protected:
  void SetUp() override {
    ksLibResetForTesting();
    stub::Reset();
  }
  void TearDown() override {
    enStopEngine();
    ksLibResetForTesting();
    stub::Reset();
  }

  // Lays out an image with sfdisk and hands its bytes to the stub as disk 0.
  void AddSfdiskDisk(const std::string& script) {
    const std::string img = dir_ / "disk0.img";
    vt::test::MakeSparseImage(img, kImageBytes);
    vt::test::Sfdisk(img, script);
    const std::string bytes = vt::test::ReadFile(img);
    stub::AddDisk(std::vector<uint8_t>(bytes.begin(), bytes.end()), kHeads, kSpt);
  }

  int Start() {
    static char prog[] = "stubprog";
    static char* argv[] = {prog, nullptr};
    uint32_t status = 1;
    return enStartEngine(KSCMD_SPLIT, nullptr, 1, argv, &status);
  }

  // The stub's disk 0 written back out, as sfdisk sees it.
  std::vector<SfdiskPart> DiskNow() {
    const std::string img = dir_ / "after.img";
    const std::vector<uint8_t>& b = stub::DiskBytes(0);
    vt::test::WriteFile(img, std::string(b.begin(), b.end()));
    return SfdiskJson(img);
  }

  TempDir dir_;
};

TEST(BackendLinkStub, NoDisksIsAClearFailure) {
  ksLibResetForTesting();
  stub::Reset();
  // No disk means no drive letter names a partition: the open says so, and
  // the engine has no disks to offer.
  static char prog[] = "stubprog";
  static char* argv[] = {prog, nullptr};
  uint32_t status = 1;
  EXPECT_EQ(enStartEngine(KSCMD_SPLIT, nullptr, 1, argv, &status), KSERR_NO_LETTER_PARTITION);
  disk_info_tag* d = reinterpret_cast<disk_info_tag*>(1);
  EXPECT_EQ(enGetDiskInfo(&d), 0);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(enStopEngine(), 0);
  ksLibResetForTesting();
}

TEST_F(BackendLink, ReadsTablesThroughTheBackEnd) {
  AddSfdiskDisk("label: dos\nstart=63, size=16002, type=6, bootable\nstart=16065, size=16065, type=83\n");
  stub::SetLetter('C', 0, 63);
  ASSERT_EQ(Start(), 0);

  disk_info_tag* d = nullptr;
  ASSERT_EQ(enGetDiskInfo(&d), 0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->pNext, nullptr);
  EXPECT_EQ(d->usHeads, kHeads);
  EXPECT_EQ(d->usSectsPerTrack, kSpt);
  EXPECT_EQ(d->ulTotalSects, kImageBytes / 512);

  // The table records are sfdisk's partitions, and the letter the back end
  // gave lands on the first.
  std::vector<SfdiskPart> seen;
  for (partition_info_tag* p : Records(d)) {
    if (p->ucFsType == FS_FREE) continue;
    seen.push_back({p->ulStart, p->ulSize, p->ucType, (p->ulFlags & PI_ACTIVE) != 0});
    if (p->ulStart == 63) {
      EXPECT_EQ(p->cDriveLetter, 'C');
      EXPECT_TRUE(p->ulFlags & PI_OS_LETTER);
    }
  }
  EXPECT_EQ(seen, SfdiskJson(dir_ / "disk0.img"));
  EXPECT_EQ(stub::Count().writes, 0);
}

TEST_F(BackendLink, WritesTablesThroughTheBackEnd) {
  AddSfdiskDisk("label: dos\nstart=63, size=16002, type=6, bootable\nstart=16065, size=16065, type=83\n");
  stub::SetLetter('C', 0, 63);
  ASSERT_EQ(Start(), 0);
  disk_info_tag* d = nullptr;
  ASSERT_EQ(enGetDiskInfo(&d), 0);
  partition_info_tag* second = nullptr;
  for (partition_info_tag* p : Records(d))
    if (p->ulStart == kCylSects) second = p;
  ASSERT_NE(second, nullptr);

  ASSERT_EQ(enSetActive(second), 0);
  EXPECT_GT(stub::Count().writes, 0);
  const std::vector<SfdiskPart> want = {{63, 16002, 6, false}, {kCylSects, kCylSects, 0x83, true}};
  EXPECT_EQ(DiskNow(), want);
}

// The logical lock is the engine's; the back end is asked for its own hold only
// on a lettered partition, and gives it back when the lock is released.
TEST_F(BackendLink, LocksAskTheBackEndOnlyForLetteredPartitions) {
  AddSfdiskDisk("label: dos\nstart=63, size=16002, type=6\nstart=16065, size=16065, type=83\n");
  stub::SetLetter('C', 0, 63);
  ASSERT_EQ(Start(), 0);
  disk_info_tag* d = nullptr;
  ASSERT_EQ(enGetDiskInfo(&d), 0);
  partition_info_tag* lettered = nullptr;
  partition_info_tag* bare = nullptr;
  for (partition_info_tag* p : Records(d)) {
    if (p->ulStart == 63) lettered = p;
    if (p->ulStart == kCylSects && p->ucFsType != FS_FREE) bare = p;
  }
  ASSERT_NE(lettered, nullptr);
  ASSERT_NE(bare, nullptr);

  uint32_t hc = 0, hb = 0;
  ASSERT_EQ(ksLogOpen(lettered, &hc), 0);
  ASSERT_EQ(ksLogOpen(bare, &hb), 0);
  EXPECT_EQ(ksLogLock(hc), 0);
  EXPECT_EQ(ksLogLock(hc), KSERR_ALREADY_LOCKED);
  EXPECT_EQ(ksLogLock(hb), 0);
  EXPECT_EQ(stub::Count().locks, 1);
  EXPECT_EQ(ksLogUnlock(hb, 0), 0);
  EXPECT_EQ(ksLogUnlock(hc, 0), 0);
  EXPECT_EQ(ksLogUnlock(hc, 0), KSERR_ALREADY_UNLOCKED);
  EXPECT_EQ(stub::Count().unlocks, 1);
  EXPECT_EQ(ksLogClose(hc), 0);
  EXPECT_EQ(ksLogClose(hb), 0);
}

}  // namespace
