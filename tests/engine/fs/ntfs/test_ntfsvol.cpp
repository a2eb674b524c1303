// The NTFS volume: refusals of damaged and foreign volumes, the boot sector
// updates, cluster moves and a run moved and committed, judged by ntfs-3g's
// tools and sleuthkit.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/le.h"
#include "engine/fs/ntfs/ntfsstruct.h"
#include "platform/nt/ntsysinfo.h"
#include "tests/engine/fs/ntfs/ntfs_engine_util.h"

namespace ntfstest {
namespace {

using vt::test::RunResult;

// A fresh generated volume in a machine; `fill` runs ntfscp copies first.
struct Vol {
  NtfsMachine m;
  std::string file;
  explicit Vol(uint32_t cs, uint64_t sectors = 30000) : m(sectors) {
    vt::test::NtfsImageLayout shape;
    // The image is made as large as the machine's partition, so the volume's last sector falls on
    // the partition's last one.
    shape.sectors = m.Sectors();
    shape.clusterSize = cs;
    file = m.Path("vol.img");
    MakeVolume(file, shape);
  }
  // Works on the image file, as Patch does, so it has to come before Start hands that file to the
  // machine. A failed ASSERT leaves only this function and not the calling test.
  void Copy(const std::string& path, const std::string& data) {
    const std::string src = m.Path("src");
    // The unnamed stream is closed at the end of the statement, so the data is in the file before
    // ntfscp reads it.
    std::ofstream(src, std::ios::binary) << data;
    ASSERT_EQ(vt::test::Run({"ntfscp", file, src, path}).status, 0);
  }
  void Patch(uint64_t byte, const std::vector<uint8_t>& bytes) {
    // Opening for both reading and writing keeps the rest of the image; for writing alone it would
    // be truncated.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(byte));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::vector<uint8_t> Read(uint64_t byte, size_t n) {
    std::ifstream f(file, std::ios::binary);
    f.seekg(static_cast<std::streamoff>(byte));
    std::vector<uint8_t> b(n);
    f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(n));
    return b;
  }
  // Finds a record from the boot sector, which it reads anew on every call, so it must run before
  // a patch spoils those fields. It treats the table as one piece, which is enough for the first
  // records.
  uint64_t MftByte(uint32_t rec) {
    const auto boot = Read(0, 512);
    const uint64_t cs = uint64_t{get_le16(boot.data(), 0x0B)} * boot[0x0D];
    const int8_t v = static_cast<int8_t>(boot[0x40]);
    // A negative value is a power of two in bytes, -10 giving 1 << 10 = 1024; a positive one
    // counts clusters.
    const uint64_t rs = v < 0 ? (1u << -v) : v * cs;
    return get_le64(boot.data(), 0x30) * cs + rec * rs;
  }
  // The byte where the root's index block starts.
  uint64_t IndexBlockByte() {
    std::ifstream f(file, std::ios::binary);
    std::vector<char> buf(512);
    for (uint64_t s = 0;; ++s) {
      f.seekg(static_cast<std::streamoff>(s * 512));
      // A failed read at the end of the image ends the search. The 0 cannot be mistaken for a
      // block, since sector 0 is the boot sector.
      if (!f.read(buf.data(), 512)) return 0;
      if (std::memcmp(buf.data(), "INDX", 4) == 0) return s * 512;
    }
  }
  void Start() {
    m.PutVolume(file);
    m.Open();
  }
};

// One kind of damage and the code it must give. The patch edits the image file before the machine
// opens it.
struct Refusal {
  const char* what;
  std::function<void(Vol&)> patch;
  int code;
  bool onLookup;  // the damage shows when a path is looked up, not at mount
};

TEST(NtfsRefusals, DamagedAndForeignVolumesGiveTheirCodes) {
  // Patched numbers are little-endian. In the index block the first entry starts at 0x40, with its
  // length at +8 and the upper half of its file reference at +4. In the boot sector 0xF3 is -13, a
  // record of 8192 bytes, and 5 clusters of 2048 would make one of 10240.
  const Refusal cases[] = {
      {"attribute of length 0",
       [](Vol& v) {
         const uint64_t r = v.MftByte(3);
         // The record header keeps the offset of the first attribute at 0x14, and an attribute's
         // length stands four bytes into it.
         const uint32_t first = get_le16(v.Read(r, 0x30).data(), 0x14);
         v.Patch(r + first + 4, {0, 0, 0, 0});
       },
       KSERR_NTFS_ATTR_POSITION, false},
      {"attribute of length 8",
       [](Vol& v) {
         const uint64_t r = v.MftByte(3);
         const uint32_t first = get_le16(v.Read(r, 0x30).data(), 0x14);
         // Unlike 0, a length of 8 would let a walk advance, but it is shorter than any attribute
         // header.
         v.Patch(r + first + 4, {8, 0, 0, 0});
       },
       KSERR_NTFS_ATTR_POSITION, false},
      {"sequence mismatch in a second sector", [](Vol& v) { v.Patch(v.MftByte(3) + 1022, {0x34, 0x12}); },
       KSERR_NTFS_USN, false},
      {"array at 0x30", [](Vol& v) { v.Patch(v.MftByte(0) + 4, {0x30, 0}); }, KSERR_NTFS_USN, false},
      {"3 sectors per cluster", [](Vol& v) { v.Patch(0x0D, {3}); }, KSERR_NTFS_CLUSTER_SIZE, false},
      {"4096-byte sectors", [](Vol& v) { v.Patch(0x0B, {0x00, 0x10}); }, KSERR_NTFS_CLUSTER_SIZE, false},
      {"clusters per record -13", [](Vol& v) { v.Patch(0x40, {0xF3}); }, KSERR_NTFS_FRS_SIZE, false},
      {"clusters per record +5", [](Vol& v) { v.Patch(0x40, {5}); }, KSERR_NTFS_FRS_SIZE, false},
      {"2^32 sectors", [](Vol& v) { v.Patch(0x28, {0, 0, 0, 0, 1, 0, 0, 0}); }, KSERR_NTFS_CLUSTER_TOO_LARGE,
       false},
      {"OEM name", [](Vol& v) { v.Patch(3, {'X'}); }, KSERR_NTFS_BOOT_SIGNATURE, false},
      {"index entry of length 0", [](Vol& v) { v.Patch(v.IndexBlockByte() + 0x40 + 8, {0, 0}); },
       KSERR_NTFS_INDEX_ENTRY_TOO_LONG, true},
      {"index entry past its block", [](Vol& v) { v.Patch(v.IndexBlockByte() + 0x40 + 8, {0xF8, 0x7F}); },
       KSERR_NTFS_INDEX_ENTRY_TOO_LONG, true},
      {"reference above 2^32", [](Vol& v) { v.Patch(v.IndexBlockByte() + 0x40 + 4, {1}); },
       KSERR_NTFS_FILE_NUMBER_TOO_LARGE, true},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case gets a new volume, so that no damage carries over to the next code.
    Vol v(2048, 20000);
    c.patch(v);
    v.Start();
    NTFS_VOLUME vol(v.m.Part());
    const int rc = vol.Init(0, 0, 0);
    if (!c.onLookup) {
      EXPECT_EQ(rc, c.code);
      continue;
    }
    // Damage in the index must not stop the mount; otherwise the lookup below would not be what is
    // tested.
    ASSERT_EQ(rc, 0);
    uint32_t frs = 0, dir = 0;
    // The first entry of the root's block is $AttrDef.
    EXPECT_EQ(vol.FindFile("\\$AttrDef", &frs, &dir), c.code);
  }
}

// mkntfs writes NTFS 3.1: refused as a version the engine does not support
// before its records (update sequence at another place) are taken for damage.
TEST(NtfsRefusals, VolumesMkntfsMakesAreRefused) {
  if (!vt::test::HaveTool("mkntfs")) GTEST_SKIP();
  NtfsMachine m(20000);
  const std::string file = m.Path("vol.img");
  vt::test::MakeSparseImage(file, m.Sectors() * 512);
  // Sector size and geometry are given explicitly, so that they are not what the engine refuses.
  // -F is needed because the target is a plain file.
  ASSERT_EQ(vt::test::Run({"mkntfs", "-F", "-q", "-f", "-s", "512", "-p", "63", "-H", "255", "-S", "63", file}).status, 0);
  m.PutVolume(file);
  m.Open();
  NTFS_VOLUME vol(m.Part());
  EXPECT_EQ(vol.Init(0, 0, 0), KSERR_FAT_VERSION);
}

TEST(NtfsRefusals, PartitionOfOtherSectorSizes) {
  Vol v(4096, 20000);
  v.Start();
  // Only the partition's record changes. The boot sector still says 512, so the disagreement
  // between the two is what gets refused.
  v.m.Part()->usBytesPerSect = 4096;
  NTFS_VOLUME vol(v.m.Part());
  EXPECT_EQ(vol.Init(0, 0, 0), KSERR_NTFS_CLUSTER_SIZE);
}

TEST(NtfsBoot, SerialHiddenSectorsAndGeometryKeepTheCopies) {
  Vol v(4096, 30000);
  v.Start();
  {
    NTFS_VOLUME vol(v.m.Part());
    ASSERT_EQ(vol.Init(0, 0, 0), 0);
    ASSERT_EQ(vol.AssignSerialNumber(0xA1B2C3D4u), 0);
    ASSERT_EQ(vol.SetDriveGeometry(128, 32), 0);
    // A generated volume says 63 hidden sectors; make it wrong first.
    put_le32(vol.boot, 0x1C, 999);
    ASSERT_EQ(vol.UpdateHiddenSects(), 0);
    // Closed before Extract, so that the tools judge what the engine left on the disk.
    EXPECT_EQ(vol.UnInit(), 0);
  }
  const std::string out = v.m.Extract();
  const auto first = vt::test::ReadSectors(out, 0, 1);
  // NTFS keeps the copy of its boot sector in the partition's last sector, so each update has to
  // reach both.
  const auto last = vt::test::ReadSectors(out, v.m.Sectors() - 1, 1);
  EXPECT_EQ(first, last);
  EXPECT_EQ(get_le32(first.data(), 0x1C), kStart);
  EXPECT_EQ(get_le16(first.data(), 0x1A), 128);
  EXPECT_EQ(get_le16(first.data(), 0x18), 32);
  // The field has 64 bits while the assigned number has 32, so the upper half must read as zero.
  EXPECT_EQ(get_le64(first.data(), 0x48), 0xA1B2C3D4ull);
  const RunResult fs = vt::test::Run({"fsstat", out});
  EXPECT_NE(fs.out.find("Volume Serial Number: 00000000A1B2C3D4"), std::string::npos) << fs.out;
  EXPECT_EQ(vt::test::Run({"ntfsfix", "-n", out}).status, 0);
  const RunResult sf = vt::test::Run({"sfdisk", "--dump", v.m.Image()});
  EXPECT_NE(sf.out.find("start=          63"), std::string::npos) << sf.out;
}

// Clusters in the upper part of the volume, well away from the files.
class NtfsMoveClusts : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clusters of one sector let the tests use cluster numbers as sector offsets from kStart.
    v_ = std::make_unique<Vol>(512, 30000);
    v_->Start();
    vol_ = std::make_unique<NTFS_VOLUME>(v_->m.Part());
    ASSERT_EQ(vol_->Init(0, 0, 0), 0);
    // The boot file's data attribute only serves as the object to call on. The clusters that the
    // tests move are not its own.
    ASSERT_EQ(vol_->OpenFrsAndAttribute(NTFS_BOOT_FRS, 0x80, 0, nullptr, &frs_, &attr_), 0);
  }
  void TearDown() override {
    if (vol_) {
      // The record and attribute belong to the volume and are closed before it. vol_ can be null
      // when a set-up stopped early.
      vol_->CloseFrsAndAttribute(&frs_, &attr_);
      vol_->UnInit();
    }
    // The memory limit outlives the fixture, so it is lifted here for the tests that follow.
    ntSetAvailableMemory(~0ull);
  }
  std::unique_ptr<Vol> v_;
  // Declared after v_ and thus destroyed first, since the volume works on v_'s partition.
  std::unique_ptr<NTFS_VOLUME> vol_;
  NTFS_FRS* frs_ = nullptr;
  NTFS_ATTRIBUTE* attr_ = nullptr;
};

TEST_F(NtfsMoveClusts, OverlapsUpAndDownCopyTheSource) {
  // One page of memory: a move buffer of 6 clusters of 512 bytes.
  ntSetAvailableMemory(4096);
  // Moves of up to 6 clusters fit one buffer, longer ones take several passes. For 10 by 4, a
  // first pass from the front would read 0-5 and write 4-9, destroying 6-9 before they are read,
  // so a move up has to start at its far end. 10 by 20 does not overlap at all.
  struct Case {
    uint32_t count;
    int32_t distance;
  } cases[] = {{10, 4}, {10, -4}, {10, 2}, {10, 20}, {13, 1}, {5, 3}, {6, -1}, {20, 7}};
  uint32_t base = 20000;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " by " + std::to_string(c.distance));
    // The seed differs between cases (1054 for 10 by 4, 1046 for 10 by -4), so data left by an
    // earlier case cannot pass for a correct copy.
    const std::string data = Pattern(c.count * 512, c.count * 100 + static_cast<uint32_t>(c.distance + 50));
    ASSERT_EQ(ksLogWrite(vol_->handle, base, data.data(), c.count), 0);
    const uint32_t to = static_cast<uint32_t>(static_cast<int32_t>(base) + c.distance);
    ASSERT_EQ(attr_->MoveClusts(base, to, c.count), 0);
    const auto moved = vt::test::ReadSectors(v_->m.Image(), kStart + to, c.count);
    EXPECT_EQ(std::string(moved.begin(), moved.end()), data);
    for (uint32_t i = 0; i < c.count; ++i) EXPECT_TRUE(vol_->volBitmap->IsSet(to + i));
    // Frees source and target together: no distance exceeds 20, so 40 extra clusters cover both.
    // With bases 100 apart the cases never meet.
    vol_->volBitmap->ClearRange(std::min(base, to), c.count + 40);
    base += 100;
  }
}

TEST_F(NtfsMoveClusts, FailedCopyLeavesTheBitmapAsItWas) {
  vol_->UnInit();
  vol_.reset();
  // Both pointers came from the volume just dropped. They are cleared so that TearDown cannot
  // close them if the new set-up stops early.
  frs_ = nullptr;
  attr_ = nullptr;
  v_->m.Close();
  // The bad sector is the sixth of the ten target clusters, so the target range is sound at its
  // start and fails in the middle.
  v_->m.Open("BadSectors=" + std::to_string(kStart + 25005));
  vol_ = std::make_unique<NTFS_VOLUME>(v_->m.Part());
  ASSERT_EQ(vol_->Init(0, 0, 0), 0);
  ASSERT_EQ(vol_->OpenFrsAndAttribute(NTFS_BOOT_FRS, 0x80, 0, nullptr, &frs_, &attr_), 0);
  // The source is marked used first, as a file's clusters would be; otherwise the check that it
  // stays claimed would mean nothing.
  vol_->volBitmap->SetRange(24000, 10);
  EXPECT_NE(attr_->MoveClusts(24000, 25000, 10), 0);
  for (uint32_t i = 0; i < 10; ++i) {
    EXPECT_TRUE(vol_->volBitmap->IsSet(24000 + i));
    EXPECT_TRUE(vol_->volBitmap->IsClear(25000 + i));
  }
}

TEST_F(NtfsMoveClusts, TheMiddleClusterIsOffered) {
  const uint32_t mid = vol_->clusterLimit / 2;
  std::vector<uint32_t> saved(vol_->volBitmap->pulBits, vol_->volBitmap->pulBits + vol_->volBitmap->ulWords);
  vol_->volBitmap->SetRange(0, vol_->clusterLimit);
  // With every other cluster claimed, mid is the only possible answer for one cluster, and no room
  // is left for two.
  vol_->volBitmap->Clear(mid);
  RUN_TAG* found = nullptr;
  ASSERT_EQ(attr_->FindFreeClusts(1, nullptr, 0, &found), 0);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->lcn, mid);
  ntfsDestroyList(&found);
  EXPECT_EQ(attr_->FindFreeClusts(2, nullptr, 0, &found), KSERR_NTFS_PARTITION_FULL);
  // The real bitmap goes back before TearDown closes the volume, which should not end with the
  // made-up one.
  std::copy(saved.begin(), saved.end(), vol_->volBitmap->pulBits);
}

TEST(NtfsMoveRun, RunMovedAndCommittedReadsBack) {
  Vol v(4096, 30000);
  // 20580 bytes take six clusters, the last one partly filled.
  const std::string data = Pattern(5 * 4096 + 100, 42);
  v.Copy("/moved.bin", data);
  v.Start();
  uint32_t frs = 0;
  std::vector<ToolRun> before;
  {
    NTFS_VOLUME vol(v.m.Part());
    ASSERT_EQ(vol.Init(0, 0, 0), 0);
    std::string got;
    ASSERT_EQ(EngineRead(&vol, "\\moved.bin", &got, &frs), 0);
    NTFS_FRS* f = nullptr;
    NTFS_ATTRIBUTE* a = nullptr;
    ASSERT_EQ(vol.OpenFrsAndAttribute(frs, 0x80, 0, nullptr, &f, &a), 0);
    before = EngineRuns(a);
    // A single run is required, since oldLcn + 2 is the file's third cluster only if the file lies
    // in one piece.
    ASSERT_EQ(before.size(), 1u);
    const uint32_t oldLcn = a->runs->lcn;
    // The run from its third cluster on goes elsewhere, in one piece.
    ASSERT_EQ(a->MoveRun(a->runs, 2), 0);
    // Split in two: the first two clusters stay where they were, the other four have moved.
    ASSERT_EQ(ntfsCountRuns(a->runs), 2u);
    EXPECT_EQ(a->runs->lcn, oldLcn);
    // Still claimed until the record is written.
    EXPECT_TRUE(vol.volBitmap->IsSet(oldLcn + 2));
    ASSERT_EQ(f->Write(), 0);
    EXPECT_TRUE(vol.volBitmap->IsClear(oldLcn + 2));
    // Comes after the record's write, which is what releases the old clusters. Written earlier,
    // the bitmap on disk would still claim them.
    ASSERT_EQ(vol.WriteVolumeBitmap(), 0);
    // Taken while the attribute is open and compared further down with what ntfs-3g's tool reads
    // from the extracted volume.
    const auto after = EngineRuns(a);
    EXPECT_EQ(vol.CloseFrsAndAttribute(&f, &a), 0);
    EXPECT_EQ(vol.UnInit(), 0);
    const std::string out = v.m.Extract();
    EXPECT_EQ(RunsDiff(after, NtfsInfoRuns(out, frs, "$DATA")), "");
    EXPECT_EQ(NtfsCat(out, "/moved.bin"), data);
    EXPECT_EQ(vt::test::Run({"ntfsfix", "-n", out}).status, 0);
    const RunResult istat = vt::test::Run({"istat", out, std::to_string(frs)});
    EXPECT_EQ(istat.status, 0);
  }
}

}  // namespace
}  // namespace ntfstest
