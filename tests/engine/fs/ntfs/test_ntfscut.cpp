// NTFS volumes from ntfs-3g's tools under power cuts and with one damaged
// field.  A shrink, a grow and a move are cut after every Nth sector write of
// the whole run: the partition is then typed 0x3C, or ntfsfix, sleuthkit and
// every file's bytes (ntfscat) find the volume the table names sound.  A torn
// file record is damage to the check; a primary boot sector that disagrees
// with its backup or lost its signature stops every operation; a file whose
// long attribute list lies in the cut clusters does not stop a shrink.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/le.h"
#include "engine/core/move/ksmove.h"
#include "engine/core/ops/enops.h"
#include "engine/fs/ntfs/ntfscheck.h"
#include "engine/fs/ntfs/ntfsmove.h"
#include "engine/fs/ntfs/ntfsstruct.h"
#include "engine/fs/ntfs/ntfsvol.h"
#include "platform/machine/machine.h"
#include "tests/engine/fs/ntfs/ntfs_check_util.h"
#include "tests/engine/fs/ntfs/ntfs_disk.h"

namespace ntfstest {
namespace {

constexpr int kInProgress = 0x3C;

class NtfsCut : public NtfsDisk {
 protected:
  void TearDown() override { unsetenv("VT_FAIL_WRITES_AFTER"); }

  // The one entry of the table.
  vt::test::SfdiskPart Entry() {
    const auto parts = vt::test::SfdiskJson(img);
    EXPECT_EQ(parts.size(), 1u);
    return parts.empty() ? vt::test::SfdiskPart{} : parts[0];
  }

  // How an operation is run: `open` opens the engine (and locks what it
  // needs), `run` changes the volume.
  struct Op {
    std::function<partition_info_tag*()> open;
    std::function<int(partition_info_tag*)> run;
  };

  // Sector writes of one uncut run of `op` on the clean image, which is put
  // back afterwards; *opening gets the writes of the opening alone.
  uint64_t Writes(const std::string& clean, const Op& op, uint64_t* opening) {
    const uint64_t base = vtm::SectorWritesThisProcess();
    partition_info_tag* pi = op.open();
    const uint64_t opened = vtm::SectorWritesThisProcess();
    *opening = opened - base;
    EXPECT_EQ(pi ? op.run(pi) : -1, 0) << m.Log();
    const uint64_t n = vtm::SectorWritesThisProcess() - opened;
    m.Close();
    vt::test::Run({"cp", "--sparse=always", clean, img});
    return n;
  }

  // Runs `op` with the writes of its run cut after `after` sectors (the
  // machine reads the limit when it opens).
  int CutAfter(uint64_t opening, uint64_t after, const Op& op) {
    const uint64_t base = vtm::SectorWritesThisProcess();
    setenv("VT_FAIL_WRITES_AFTER", std::to_string(base + opening + after).c_str(), 1);
    partition_info_tag* pi = op.open();
    const int rc = pi ? op.run(pi) : -1;
    unsetenv("VT_FAIL_WRITES_AFTER");
    m.Close();
    return rc;
  }

  // What a cut may leave: the in-progress type, or a volume that the tools
  // find sound, with every file, where the table puts it.  Whether it was
  // marked.
  bool JudgeCut() {
    const vt::test::SfdiskPart e = Entry();
    if (e.type == kInProgress) return true;
    EXPECT_EQ(e.type, 7);
    ExpectSame(static_cast<uint32_t>(e.start), static_cast<uint32_t>(e.size));
    return false;
  }

  // The run cut after every Nth of its writes (at least 30 points) on the
  // image as it is now; `op` opens the engine and runs the operation.
  void CutEverywhere(const Op& op, uint32_t* marked, uint32_t* sound) {
    const std::string clean = m.Path("clean.img");
    vt::test::Run({"cp", "--sparse=always", img, clean});
    uint64_t opening = 0;
    const uint64_t total = Writes(clean, op, &opening);
    ASSERT_GT(total, 30u);
    const uint64_t step = std::max<uint64_t>(1, total / 36);
    for (uint64_t cut = 0; cut < total; cut += step) {
      SCOPED_TRACE("cut after " + std::to_string(cut) + " of " + std::to_string(total) + " sector writes");
      vt::test::Run({"cp", "--sparse=always", clean, img});
      EXPECT_NE(CutAfter(opening, cut, op), 0);
      if (JudgeCut())
        ++*marked;
      else
        ++*sound;
      if (::testing::Test::HasFailure()) break;
    }
    vt::test::Run({"cp", "--sparse=always", clean, img});
  }
};

TEST_F(NtfsCut, AShrinkCutAnywhereLeavesTheOldVolumeOrTheMarkOrTheNew) {
  // Files on both sides of the new end: runs, the bitmap and the middle
  // backup move.
  Make(10, Cyl(1), Cyl(2), 1024, 7u << 20);
  const Op op{[&] { return OpenLocked(Cyl(1)); }, [&](partition_info_tag* pi) { return ntfsResize(pi, Cyl(1), 0); }};
  uint32_t marked = 0, sound = 0;
  CutEverywhere(op, &marked, &sound);
  EXPECT_GT(marked, 20u);
  partition_info_tag* pi = op.open();
  ASSERT_NE(pi, nullptr);
  ASSERT_EQ(op.run(pi), 0) << m.Log();
  m.Close();
  EXPECT_EQ(Table(), "start=" + std::to_string(Cyl(1)) + ",size=" + std::to_string(Cyl(1)) + ",type=7");
  ExpectSame(Cyl(1), Cyl(1));
}

TEST_F(NtfsCut, AGrowthCutAnywhereLeavesTheOldVolumeOrTheMarkOrTheNew) {
  Make(10, Cyl(1), Cyl(2), 512, 9u << 20);
  const Op op{[&] { return OpenLocked(Cyl(1)); }, [&](partition_info_tag* pi) { return ntfsResize(pi, Cyl(3), 0); }};
  uint32_t marked = 0, sound = 0;
  CutEverywhere(op, &marked, &sound);
  EXPECT_GT(marked, 20u);
  partition_info_tag* pi = op.open();
  ASSERT_NE(pi, nullptr);
  ASSERT_EQ(op.run(pi), 0) << m.Log();
  m.Close();
  EXPECT_EQ(Table(), "start=" + std::to_string(Cyl(1)) + ",size=" + std::to_string(Cyl(3)) + ",type=7");
  ExpectSame(Cyl(1), Cyl(3));
}

TEST_F(NtfsCut, AMoveCutAnywhereLeavesTheOldVolumeOrTheMarkOrTheNew) {
  // Down by half its size: the new place overlaps the old.
  Make(10, Cyl(2), Cyl(2), 1024, 7u << 20);
  const Op op{[&] { return Open(Cyl(2)); }, [&](partition_info_tag* pi) { return ksMove(pi, Cyl(1), 0); }};
  uint32_t marked = 0, sound = 0;
  CutEverywhere(op, &marked, &sound);
  EXPECT_GT(marked, 20u);
  partition_info_tag* pi = op.open();
  ASSERT_NE(pi, nullptr);
  ASSERT_EQ(op.run(pi), 0) << m.Log();
  m.Close();
  EXPECT_EQ(Table(), "start=" + std::to_string(Cyl(1)) + ",size=" + std::to_string(Cyl(2)) + ",type=7");
  ExpectSame(Cyl(1), Cyl(2));
}

// A record whose first sector carries a newer sequence number than its
// second, as a cut between them leaves it: the check finds it.
TEST_F(NtfsCut, ATornRecordIsDamageToTheCheck) {
  Make(10, Cyl(1), Cyl(2), 512, 0);
  const auto boot = vt::test::ReadSectors(img, Cyl(1), 1);
  const uint64_t mft = Cyl(1) + get_le64(boot.data(), NTFS_BS_MFT_LCN) * boot[NTFS_BS_SECTS_PER_CLUST];
  // The root directory's record (5, 1 KiB records): sector 0 written anew.
  const uint64_t at = mft + 5 * 2;
  auto rec = vt::test::ReadSectors(img, at, 2);
  ASSERT_EQ(std::string(rec.begin(), rec.begin() + 4), "FILE");
  const uint16_t usn = get_le16(rec.data(), 0x30);
  put_le16(rec.data(), 0x30, static_cast<uint16_t>(usn + 1));
  put_le16(rec.data(), 510, static_cast<uint16_t>(usn + 1));
  vt::test::WriteSectors(img, at, std::vector<uint8_t>(rec.begin(), rec.begin() + 512));
  // sleuthkit cannot list the root any more.
  EXPECT_NE(vt::test::Run({"fls", "-o", std::to_string(Cyl(1)), img}).status, 0);
  partition_info_tag* pi = Open(Cyl(1));
  ASSERT_NE(pi, nullptr);
  ntfs_chkdsk_tag stats{};
  CheckNow(pi, &stats);
  bool torn = false;
  for (const Finding& f : Findings()) torn |= f.code == KSERR_NTFS_USN && f.severity >= KSERR_SEV_ERROR;
  EXPECT_TRUE(torn) << Show(Findings());
  // As the check before a move or resize runs it (one unrepaired error
  // ends it), it fails.
  G_pErrorList->SetupErrorList(100, 1, KSERR_SEV_ERROR);
  EXPECT_NE(ntfsCheck(pi, &stats, 0), 0);
}

// A record of two 512-byte clusters goes out in one request.
TEST_F(NtfsCut, RecordsAreWrittenInOneRequest) {
  Make(10, Cyl(1), Cyl(2), 512, 9u << 20);
  partition_info_tag* pi = OpenLocked(Cyl(1));
  ASSERT_NE(pi, nullptr);
  {
    // The volume goes before the machine frees the partition it belongs to.
    NTFS_VOLUME vol(pi);
    ASSERT_EQ(vol.Init(), 0);
    ASSERT_EQ(vol.clusterSize, 512u);
    ASSERT_EQ(vol.frsSize, 1024u);
    std::vector<uint8_t> rec(vol.frsSize);
    ASSERT_EQ(vol.ReadFrs(NTFS_ROOT_FRS, rec.data(), 1), 0);
    const uint64_t base = vtm::SectorWritesThisProcess(), requests = vtm::WriteRequestsThisProcess();
    ASSERT_EQ(vol.WriteFrs(nullptr, NTFS_ROOT_FRS, rec.data()), 0);
    EXPECT_EQ(vtm::SectorWritesThisProcess() - base, 2u);
    EXPECT_EQ(vtm::WriteRequestsThisProcess() - requests, 1u);
    ASSERT_EQ(vol.UnInit(), 0);
  }
  m.Close();
  ExpectSame(Cyl(1), Cyl(2));
}

// The primary boot sector says 0 clusters an index block; the backup at the
// partition's end is intact.  A resize, a move and a label are refused with
// nothing written, and the check names the mismatch as an error.
TEST_F(NtfsCut, ABootSectorDisagreeingWithItsBackupStopsEveryOperationButACheck) {
  Make(10, Cyl(1), Cyl(2), 1024, 7u << 20);
  auto primary = vt::test::ReadSectors(img, Cyl(1), 1);
  const auto backup = vt::test::ReadSectors(img, Cyl(1) + Cyl(2) - 1, 1);
  ASSERT_EQ(primary, backup);
  primary[NTFS_BS_CLUST_PER_INDEX] = 0;
  vt::test::WriteSectors(img, Cyl(1), primary);
  const std::string before = vt::test::Sha256(Extract(Cyl(1), Cyl(2), "before.img"));

  partition_info_tag* pi = OpenLocked(Cyl(1));
  ASSERT_NE(pi, nullptr);
  EXPECT_EQ(ntfsResize(pi, Cyl(1), 0), KSERR_NTFS_BOOT_BACKUP) << m.Log();
  m.Close();
  pi = Open(Cyl(1));
  ASSERT_NE(pi, nullptr);
  EXPECT_NE(ksMove(pi, Cyl(4), 0), 0) << m.Log();
  m.Close();
  pi = Open(Cyl(1));
  ASSERT_NE(pi, nullptr);
  ntfs_chkdsk_tag stats{};
  CheckNow(pi, &stats);
  bool found = false;
  for (const Finding& f : Findings()) found |= f.code == KSERR_NTFS_BOOT_BACKUP && f.severity >= KSERR_SEV_ERROR;
  EXPECT_TRUE(found) << Show(Findings());
  m.Close();
  EXPECT_EQ(Table(), "start=" + std::to_string(Cyl(1)) + ",size=" + std::to_string(Cyl(2)) + ",type=7");
  EXPECT_EQ(vt::test::Sha256(Extract(Cyl(1), Cyl(2), "after.img")), before);
  EXPECT_EQ(vt::test::ReadSectors(img, Cyl(1) + Cyl(2) - 1, 1), backup);
}

// The primary lost its 55 AA: the partition is a damaged NTFS volume, never
// free space to cut; the backup stays at the partition's end.
TEST_F(NtfsCut, ABootSectorWithoutItsSignatureIsNeverResizedAsUnformatted) {
  Make(10, Cyl(1), Cyl(2), 1024, 7u << 20);
  auto primary = vt::test::ReadSectors(img, Cyl(1), 1);
  primary[510] = primary[511] = 0;
  vt::test::WriteSectors(img, Cyl(1), primary);
  const std::string before = vt::test::Sha256(Extract(Cyl(1), Cyl(2), "before.img"));
  partition_info_tag* pi = OpenLocked(Cyl(1));
  ASSERT_NE(pi, nullptr);
  EXPECT_EQ(pi->ucFsType, FS_NTFS);
  uint32_t out = 0;
  EXPECT_NE(ksResize(pi, Cyl(1), 0, &out), 0) << m.Log();
  m.Close();
  EXPECT_EQ(Table(), "start=" + std::to_string(Cyl(1)) + ",size=" + std::to_string(Cyl(2)) + ",type=7");
  EXPECT_EQ(vt::test::Sha256(Extract(Cyl(1), Cyl(2), "after.img")), before);
}

// A file with 120 named streams keeps its attribute list in clusters of its
// own, above the new end: the shrink moves them with the streams.
TEST_F(NtfsCut, AShrinkMovesALongAttributeListOutOfTheCut) {
  constexpr uint32_t kFrom = Cyl(3), kTo = Cyl(1), kCs = 512;
  m.Close();
  img = m.Img(0);
  vt::test::MakeSparseImage(img, uint64_t{10} * kCylSects * 512);
  m.disks = 1;
  vt::test::Sfdisk(img, "label: dos\nunit: sectors\n" + std::to_string(Cyl(1)) + "," + std::to_string(kFrom) + ",7\n");
  const std::string vol = m.Path("vol.img");
  vt::test::NtfsImageLayout shape;
  shape.sectors = kFrom;
  shape.clusterSize = kCs;
  shape.hiddenSectors = Cyl(1);
  MakeVolume(vol, shape);
  files.clear();
  Copy(vol, "/filler.bin", Pattern(uint64_t{16} << 20, 99));
  const auto fillerRuns = NtfsInfoRuns(vol, Inode(vol, "filler.bin"), "$DATA");
  const auto mftRuns = NtfsInfoRuns(vol, 0, "$DATA");
  Copy(vol, "/many.bin", "main stream\n");
  const std::string src = m.Path("stream");
  std::map<std::string, std::string> streams;
  for (int i = 0; i < 120; ++i) {
    const std::string name = "st" + std::to_string(i);
    streams[name] = Pattern(300 + 7 * i, 1000 + i);
    vt::test::WriteFile(src, streams[name]);
    const vt::test::RunResult r = vt::test::Run({"ntfscp", "-N", name, vol, src, "/many.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  Cut(vol, "/filler.bin");
  const uint32_t inode = Inode(vol, "many.bin");
  const auto list = NtfsInfoRuns(vol, inode, "$ATTRIBUTE_LIST");
  ASSERT_FALSE(list.empty()) << "no non-resident attribute list";
  const uint64_t newClusters = (kTo - 1) / (kCs / 512);
  bool high = false;
  for (const ToolRun& r : list) high |= r.lcn >= 0 && uint64_t(r.lcn) + r.len > newClusters;
  std::string where;
  for (const ToolRun& r : fillerRuns) where += " filler " + std::to_string(r.lcn) + "+" + std::to_string(r.len);
  for (const ToolRun& r : mftRuns) where += " mft " + std::to_string(r.lcn) + "+" + std::to_string(r.len);
  ASSERT_TRUE(high) << "the list lies below the new end: " << list.size() << " runs from " << list[0].lcn << " of "
                    << newClusters << where;
  ASSERT_EQ(vt::test::Run({"dd", "if=" + vol, "of=" + img, "bs=512", "seek=" + std::to_string(Cyl(1)),
                           "conv=notrunc", "status=none"})
                .status,
            0);

  partition_info_tag* pi = OpenLocked(Cyl(1));
  ASSERT_NE(pi, nullptr);
  EXPECT_EQ(ntfsResize(pi, kTo, 0), 0) << m.Log();
  m.Close();
  EXPECT_EQ(Table(), "start=" + std::to_string(Cyl(1)) + ",size=" + std::to_string(kTo) + ",type=7");
  const std::string out = ExpectSame(Cyl(1), kTo);
  for (const ToolRun& r : NtfsInfoRuns(out, inode, "$ATTRIBUTE_LIST"))
    EXPECT_TRUE(r.lcn < 0 || uint64_t(r.lcn) + r.len <= newClusters) << r.lcn;
  for (const auto& [name, data] : streams) {
    const vt::test::RunResult r = vt::test::Run({"ntfscat", "-n", name, out, "/many.bin"});
    EXPECT_EQ(r.status, 0) << name << r.err;
    EXPECT_TRUE(r.out == data) << name;
  }
}

}  // namespace
}  // namespace ntfstest
