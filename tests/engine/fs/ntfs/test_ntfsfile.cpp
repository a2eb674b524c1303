// NTFS files and labels through the engine: labels set by us read by
// ntfslabel and the other way round; files made, grown, rewritten and
// deleted through NTFS_VOLUME and the engine's file layer (KSNTFS_FILE on a
// quarantined partition), read back byte for byte by ntfscat and icat, the
// volume then passed by ntfsfix and ntfs-3g's probe.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include "tests/support/retext.h"

#include "engine/core/disks/kslib.h"
#include "engine/core/files/ksfile.h"
#include "engine/core/kernel/fsdriver.h"
#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/le.h"
#include "engine/core/ops/enops.h"
#include "engine/fs/ntfs/ksntfsfile.h"
#include "engine/fs/ntfs/ntfsfile.h"
#include "tests/engine/fs/ntfs/ntfs_engine_util.h"
#include "tests/engine/fs/ntfs/ntfs_format_disk.h"
#include "tests/support/test_bridge.h"

namespace ntfstest {
namespace {

bool HaveTools() {
  for (const char* t : {"ntfs-3g.probe", "ntfsinfo", "ntfsfix", "ntfscat", "ntfscp", "ntfslabel", "ntfsls", "icat",
                        "dd"})
    if (!vt::test::HaveTool(t)) return false;
  return true;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The volume passes ntfs-3g's checks.
void ExpectSound(const std::string& vol) {
  const vt::test::RunResult fix = vt::test::Run({"ntfsfix", "-n", vol});
  EXPECT_EQ(fix.status, 0) << fix.out << fix.err;
  const vt::test::RunResult probe = vt::test::Run({"ntfs-3g.probe", "--readwrite", vol});
  EXPECT_EQ(probe.status, 0) << probe.out << probe.err;
}

// A volume in a partition: our own format (generated = false) or the test
// generator's, opened through the disk library.
struct Disk {
  FormatDisk d;
  vt::test::TestBridge* bridge = nullptr;
  explicit Disk(bool generated, uint64_t sectors = 16384, uint32_t cs = 512) : d(sectors) {
    vt::test::ResetEngineState();
    if (generated) {
      vt::test::NtfsImageLayout shape;
      shape.sectors = sectors;
      shape.clusterSize = cs;
      shape.label = "Generated";
      MakeVolume(d.Path("gen.img"), shape);
      d.PutVolume(d.Path("gen.img"));
      d.Open();
    } else {
      d.Open();
      vt::test::TestBridge bridge;
      EXPECT_EQ(enFormat(d.Part(), FS_NTFS, "Ours", 0), 0) << d.Log();
    }
  }
  std::string Volume() {
    d.Close();
    return d.Extract();
  }
};

// Labels set by the engine are what ntfslabel reads, and the other way round;
// an empty text removes the label; the mirror's copy follows.
TEST(NtfsLabel, BothWaysWithNtfslabel) {
  if (!HaveTools()) GTEST_SKIP() << "tools missing";
  for (bool generated : {false, true}) {
    SCOPED_TRACE(generated ? "generator" : "our format");
    Disk k(generated);
    vt::test::TestBridge bridge;
    ASSERT_EQ(enLabel(k.d.Part(), "Set by us"), 0) << k.d.Log();
    std::string vol = k.Volume();
    EXPECT_EQ(Trim(vt::test::Run({"ntfslabel", vol}).out), "Set by us");
    ExpectSound(vol);

    ASSERT_EQ(vt::test::Run({"ntfslabel", vol, "Set by ntfslabel"}).status, 0);
    k.d.PutVolume(vol);
    k.d.Open();
    char label[256] = {};
    ASSERT_EQ(ksFsReadLabel(k.d.Part(), label, sizeof label), 0);
    EXPECT_STREQ(label, "Set by ntfslabel");

    ASSERT_EQ(enLabel(k.d.Part(), ""), 0);
    ASSERT_EQ(ksFsReadLabel(k.d.Part(), label, sizeof label), 0);
    EXPECT_STREQ(label, "");
    vol = k.Volume();
    EXPECT_EQ(Trim(vt::test::Run({"ntfslabel", vol}).out), "");
    ExpectSound(vol);
  }
}

// Writing the label needs the partition locked.
TEST(NtfsLabel, UnlockedPartitionIsRefused) {
  if (!HaveTools()) GTEST_SKIP() << "tools missing";
  Disk k(false);
  const uint16_t wide[] = {'X', 0};
  EXPECT_EQ(ntfsSetVolLabel(k.d.Part(), wide), KSERR_LOCK_VIOLATION);
}

// The engine's file layer on a quarantined NTFS partition: BOOT.INI made,
// grown out of its record and rewritten shorter; every step read back by
// ntfscat and icat.
TEST(NtfsFile, BootIniOnAQuarantinedPartition) {
  if (!HaveTools()) GTEST_SKIP() << "tools missing";
  for (bool generated : {false, true}) {
    SCOPED_TRACE(generated ? "generator" : "our format");
    Disk k(generated);
    const std::string texts[] = {
        "[boot loader]\r\ntimeout=30\r\n",
        "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINNT\r\n" +
            std::string(2000, 'x') + "\r\n",
        "[boot loader]\r\ntimeout=5\r\n"};
    for (const std::string& text : texts) {
      k.d.Part()->ulFlags |= PI_QUARANTINED;
      FILE_BASE* f = ksFileOpen("BOOT.INI", KSFILE_CREATE_ALWAYS, k.d.Part(), nullptr);
      ASSERT_NE(f, nullptr) << k.d.Log();
      EXPECT_NE(dynamic_cast<KSNTFS_FILE*>(f), nullptr);
      EXPECT_NE(k.d.Log().find("Using Kestrelond NTFS file I/O library"), std::string::npos);
      uint32_t count = 0;
      EXPECT_EQ(ksFileWrite(f, text.data(), static_cast<uint32_t>(text.size()), &count), 0);
      EXPECT_EQ(count, text.size());
      EXPECT_EQ(ksFileClose(f), 0);
      delete f;
      // Read back through the engine too.
      f = ksFileOpen("\\BOOT.INI", KSFILE_READ, k.d.Part(), nullptr);
      ASSERT_NE(f, nullptr) << k.d.Log();
      std::string back(text.size() + 10, '\0');
      EXPECT_EQ(ksFileRead(f, back.data(), static_cast<uint32_t>(back.size()), &count), 0);
      back.resize(count);
      EXPECT_EQ(back, text);
      ksFileClose(f);
      delete f;

      const std::string vol = k.Volume();
      EXPECT_EQ(NtfsCat(vol, "/BOOT.INI"), text);
      const std::string inode = Trim(vt::test::Run({"ifind", "-o", "63", "-n", "/BOOT.INI", k.d.Image()}).out);
      EXPECT_EQ(vt::test::Run({"icat", "-o", "63", k.d.Image(), inode}).out, text) << inode;
      ExpectSound(vol);
      k.d.Open();
    }
  }
}

// A mounted volume for the record-level cases.
struct Mounted {
  Disk k;
  NTFS_VOLUME* vol = nullptr;
  uint32_t handle = 0;
  explicit Mounted(bool generated, uint64_t sectors = 16384, uint32_t cs = 512) : k(generated, sectors, cs) {
    Mount();
  }
  void Mount() {
    EXPECT_EQ(ksLogOpen(k.d.Part(), &handle), 0);
    EXPECT_EQ(ksLogLock(handle), 0);
    vol = new NTFS_VOLUME(k.d.Part());
    EXPECT_EQ(vol->Init(), 0) << k.d.Log();
  }
  void Unmount() {
    if (!vol) return;
    EXPECT_EQ(vol->UnInit(), 0);
    delete vol;
    vol = nullptr;
    ksLogUnlock(handle, 0);
    ksLogClose(handle);
  }
  ~Mounted() { Unmount(); }
  NTFS_FILE_TAG* Create(const char* path) {
    uint32_t frs = 0, dir = 0;
    EXPECT_EQ(vol->NtfsCreateFile(path, 0x20, &frs, &dir), 0) << path;
    NTFS_FILE_TAG* f = nullptr;
    EXPECT_EQ(vol->OpenFile(path, &f), 0) << path;
    return f;
  }
  std::string Volume() {
    Unmount();
    return k.Volume();
  }
  // The volume file back into the partition, mounted again.
  void Reopen(const std::string& volFile) {
    k.d.PutVolume(volFile);
    k.d.Open();
    Mount();
  }
};

// What creation refuses, and the look-up edge cases.
TEST(NtfsFile, CreationRefusalsAndLookups) {
  if (!HaveTools()) GTEST_SKIP() << "tools missing";
  Mounted m(false);
  uint32_t frs = 0, dir = 0;
  ASSERT_EQ(m.vol->NtfsCreateFile("a.txt", 0x20, &frs, &dir), 0);
  EXPECT_GE(frs, 24u);
  EXPECT_EQ(dir, 5u);
  EXPECT_EQ(m.vol->NtfsCreateFile("A.TXT", 0x20, &frs, &dir), KSERR_FAT_FILE_EXISTS);
  EXPECT_EQ(m.vol->NtfsCreateFile("nodir\\b.txt", 0x20, &frs, &dir), KSERR_FILE_OPEN);
  EXPECT_EQ(m.vol->NtfsCreateFile("c:d.txt", 0x20, &frs, &dir), KSERR_FILE_OPEN);
  ASSERT_EQ(m.vol->FindFile("\\", &frs, &dir), 0);
  EXPECT_EQ(frs, 5u);
  NTFS_FILE_TAG* f = reinterpret_cast<NTFS_FILE_TAG*>(1);
  EXPECT_EQ(m.vol->OpenFile("a.txt\\", &f), KSERR_PATH_INVALID);
  EXPECT_EQ(f, nullptr);
  const std::string vol = m.Volume();
  EXPECT_NE(vt::test::Run({"ntfsls", vol}).out.find("a.txt"), std::string::npos);
  ExpectSound(vol);
}

// Resident data stays in the record while it fits, then moves to clusters
// keeping its first bytes; writes add up; a size past the allocation is
// refused.
TEST(NtfsFile, ResidentDataMovesOutAndSizesAddUp) {
  if (!HaveTools()) GTEST_SKIP() << "tools missing";
  Mounted m(true, 16384, 4096);
  NTFS_FILE_TAG* f = m.Create("grow.bin");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(m.vol->Write(f, "0123456789", 10), 0);
  EXPECT_FALSE(f->data->flags & ATTR_F_NONRES);
  // An overwrite inside the value keeps what lies behind it.
  ASSERT_EQ(m.vol->Seek(f, 2), 0);
  ASSERT_EQ(m.vol->Write(f, "AB", 2), 0);
  EXPECT_EQ(m.vol->GetFileSize(f), 10u);
  const std::string more = Pattern(3000, 7);
  ASSERT_EQ(m.vol->Seek(f, 10), 0);
  ASSERT_EQ(m.vol->Write(f, more.data(), 3000), 0);
  EXPECT_FALSE(f->data->flags & ATTR_F_NONRES);
  ASSERT_EQ(m.vol->Write(f, more.data(), 3000), 0);
  EXPECT_TRUE(f->data->flags & ATTR_F_NONRES);
  EXPECT_EQ(m.vol->GetFileSize(f), 6010u);
  EXPECT_EQ(m.vol->SetFileSize(f, static_cast<uint32_t>(f->data->GetAllocatedLength() + 1)), KSERR_END_OF_FILE);
  // A write past the end: the clusters it takes held old bytes, which must
  // not show in the gap.
  std::vector<uint8_t> old(m.vol->clusterSize, 0xEE);
  for (uint32_t c = 0; c < m.vol->totalClusters; ++c) {
    if (m.vol->volBitmap->IsClear(c)) {
      ASSERT_EQ(ksLogWrite(m.vol->handle, c * m.vol->sectsPerClust, old.data(), m.vol->sectsPerClust), 0);
    }
  }
  ASSERT_EQ(m.vol->Seek(f, 20000), 0);
  ASSERT_EQ(m.vol->Write(f, "Z", 1), 0);
  ASSERT_EQ(m.vol->CloseFile(f), 0);
  const std::string vol = m.Volume();
  EXPECT_EQ(NtfsCat(vol, "/grow.bin"), "01AB456789" + more + more + std::string(20000 - 6010, '\0') + "Z");
  ExpectSound(vol);
}

// Two files grown a cluster at a time in turn take every other cluster: the
// runs outgrow the record and spill into extension records; shrunk, the file
// reads shorter; deleted, a file gives its record and clusters back.
TEST(NtfsFile, InterleavedGrowthSpillsIntoExtensionRecordsAndDeletes) {
  if (!HaveTools()) GTEST_SKIP() << "tools missing";
  Mounted m(false, 8192);
  NTFS_FILE_TAG* a = m.Create("comb_a.bin");
  NTFS_FILE_TAG* b = m.Create("comb_b.bin");
  ASSERT_TRUE(a && b);
  const uint32_t cs = m.vol->clusterSize;
  std::string da, db;
  // More runs than one 1024-byte record holds.
  for (uint32_t i = 0; i < 320; ++i) {
    const std::string pa = Pattern(cs, 2 * i), pb = Pattern(cs, 2 * i + 1);
    ASSERT_EQ(m.vol->Write(a, pa.data(), cs), 0) << i;
    ASSERT_EQ(m.vol->Write(b, pb.data(), cs), 0) << i;
    da += pa;
    db += pb;
  }
  EXPECT_GT(ntfsCountRuns(a->data->runs), 200u);
  ASSERT_EQ(m.vol->SetFileSize(b, 1000), 0);
  db.resize(1000);
  ASSERT_EQ(m.vol->CloseFile(a), 0);
  ASSERT_EQ(m.vol->CloseFile(b), 0);
  std::string vol = m.Volume();
  EXPECT_EQ(NtfsCat(vol, "/comb_a.bin"), da);
  EXPECT_EQ(NtfsCat(vol, "/comb_b.bin"), db);
  const std::string info = vt::test::Run({"ntfsinfo", "-v", "-F", "/comb_a.bin", vol}).out;
  EXPECT_NE(info.find("$ATTRIBUTE_LIST"), std::string::npos) << info;
  ExpectSound(vol);

  m.Reopen(vol);
  uint32_t n = 0, dir = 0;
  ASSERT_EQ(m.vol->FindFile("comb_b.bin", &n, &dir), 0);
  const uint32_t freeBefore = m.vol->volBitmap->GetClearCount(0, static_cast<uint32_t>(m.vol->totalClusters - 1),
                                                               0xFFFFFFFFu);
  ASSERT_EQ(m.vol->DeleteFrsFromIndexes(n), 0);
  ASSERT_EQ(m.vol->DeleteFrs(n), 0);
  EXPECT_TRUE(m.vol->mftBitmap->IsClear(n));
  EXPECT_EQ(m.vol->volBitmap->GetClearCount(0, static_cast<uint32_t>(m.vol->totalClusters - 1), 0xFFFFFFFFu),
            freeBefore + 320);
  EXPECT_EQ(m.vol->FindFile("comb_b.bin", &n, &dir), KSERR_FAT_FILE_NOT_FOUND);
  vol = m.Volume();
  EXPECT_EQ(vt::test::Run({"ntfsls", vol}).out.find("comb_b.bin"), std::string::npos);
  EXPECT_EQ(NtfsCat(vol, "/comb_a.bin"), da);
  ExpectSound(vol);
}

// A record of resident attributes only is deleted: record and bitmap unit free.
TEST(NtfsFile, DeletingAResidentFile) {
  if (!HaveTools()) GTEST_SKIP() << "tools missing";
  Mounted m(true);
  NTFS_FILE_TAG* f = m.Create("small.txt");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(m.vol->Write(f, "hello", 5), 0);
  ASSERT_EQ(m.vol->CloseFile(f), 0);
  uint32_t n = 0, dir = 0;
  ASSERT_EQ(m.vol->FindFile("small.txt", &n, &dir), 0);
  NTFS_FRS* rec = nullptr;
  ASSERT_EQ(m.vol->OpenFrs(n, NTFS_FRS_STRICT, &rec), 0);
  const uint16_t seq = get_le16(rec->buf.data(), 0x10);
  ASSERT_EQ(m.vol->CloseFrs(&rec), 0);
  ASSERT_EQ(m.vol->DeleteFrsFromIndexes(n), 0);
  ASSERT_EQ(m.vol->DeleteFrs(n), 0);
  EXPECT_TRUE(m.vol->mftBitmap->IsClear(n));
  std::string vol = m.Volume();
  EXPECT_EQ(vt::test::Run({"ntfsls", vol}).out.find("small.txt"), std::string::npos);
  ExpectSound(vol);
  // The record made again carries a new sequence number.
  m.Reopen(vol);
  NTFS_FILE_TAG* again = m.Create("again.txt");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->frs->number, n);
  EXPECT_EQ(get_le16(again->frs->buf.data(), 0x10), seq + 1);
  ASSERT_EQ(m.vol->CloseFile(again), 0);
  vol = m.Volume();
  EXPECT_NE(vt::test::Run({"ntfsls", vol}).out.find("again.txt"), std::string::npos);
  ExpectSound(vol);
}

}  // namespace
}  // namespace ntfstest
