// Directory indexes edited: files made from new records and added by name,
// a directory whose root outgrows its record and moves into a first index
// block, a full block refused, an entry deleted; judged by fls, ntfscat and
// ntfsfix -n.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/le.h"
#include "engine/fs/ntfs/ntfsindex.h"
#include "engine/fs/ntfs/ntfsstruct.h"
#include "tests/engine/fs/ntfs/ntfs_engine_util.h"

namespace ntfstest {
namespace {

using vt::test::RunResult;

const uint16_t kI30[4] = {'$', 'I', '3', '0'};

std::vector<uint16_t> Wide(const std::string& s) { return std::vector<uint16_t>(s.begin(), s.end()); }

// A new record with a name under `parent`: a file with a resident value, or
// an empty directory (its index root alone).
int MakeRecord(NTFS_VOLUME* vol, const std::string& name, uint32_t parent, const std::string& data, bool dir,
               uint32_t* out) {
  uint32_t n = 0;
  int rc = vol->AllocateFrs(&n);
  if (rc) return rc;
  NTFS_FRS* f = nullptr;
  rc = vol->OpenFrs(n, NTFS_FRS_NEW, &f);
  if (rc) return rc;
  const auto w = Wide(name);
  rc = f->AddFileNameAttr(static_cast<uint32_t>(w.size()), w.data(), 0, dir ? 0 : data.size(),
                          dir ? 0x10000000u : 0x20u, 1);
  uint8_t* a = nullptr;
  if (rc == 0) rc = f->GetFirstAttr(&a);
  while (rc == 0 && get_le32(a, 0) != 0x30) rc = f->GetNextAttr(&a);
  if (rc == 0) {
    uint8_t* v = a + get_le16(a, 0x14);
    put_le32(v, 0, parent);
    put_le16(v, 6, parent == NTFS_ROOT_FRS ? 5 : 1);
  }
  if (rc == 0 && dir) {
    uint8_t root[48] = {};
    put_le32(root, 0, 0x30);
    put_le32(root, 4, 1);
    put_le32(root, 8, 4096);
    root[12] = static_cast<uint8_t>(4096 / vol->clusterSize);
    put_le32(root, 0x10, 0x10);
    put_le32(root, 0x14, 0x20);
    put_le32(root, 0x18, 0x20);
    put_le16(root, 0x28, 16);
    put_le16(root, 0x2C, 2);
    rc = f->AddResidentAttr(0x90, 4, kI30, sizeof root, root, nullptr);
  } else if (rc == 0) {
    rc = f->AddResidentAttr(0x80, 0, nullptr, static_cast<uint32_t>(data.size()),
                            reinterpret_cast<const uint8_t*>(data.data()), nullptr);
  }
  if (rc == 0) rc = f->Write();
  vol->CloseFrs(&f);
  *out = n;
  return rc;
}

int AddToDir(NTFS_VOLUME* vol, uint32_t dir, uint32_t n) {
  NTFS_FRS* d = nullptr;
  int rc = vol->OpenFrs(dir, NTFS_FRS_STRICT, &d);
  if (rc) return rc;
  NTFS_INDEX* idx = nullptr;
  rc = d->OpenIndex(0, &idx);
  if (rc == 0) rc = idx->AddIndexEntry(n);
  const int rc2 = d->CloseIndex(&idx);
  vol->CloseFrs(&d);
  return rc ? rc : rc2;
}

int DeleteFromDir(NTFS_VOLUME* vol, uint32_t dir, const std::string& name) {
  NTFS_FRS* d = nullptr;
  int rc = vol->OpenFrs(dir, NTFS_FRS_STRICT, &d);
  if (rc) return rc;
  NTFS_INDEX* idx = nullptr;
  rc = d->OpenIndex(0, &idx);
  const auto w = Wide(name);
  if (rc == 0) rc = idx->DeleteIndexEntry(static_cast<uint32_t>(w.size()), w.data());
  const int rc2 = d->CloseIndex(&idx);
  vol->CloseFrs(&d);
  return rc ? rc : rc2;
}

// Writes the record as free and gives its number back.
void FreeRecord(NTFS_VOLUME* vol, uint32_t n) {
  std::vector<uint8_t> rec(vol->frsSize);
  NTFS_FRS::InitFrs(rec.data(), vol->frsSize, 0);
  EXPECT_EQ(vol->WriteFrs(nullptr, n, rec.data()), 0);
  EXPECT_EQ(vol->DeallocateFrs(n), 0);
}

std::string Name(int i) { return "a rather long file name number " + std::to_string(i) + ".txt"; }

TEST(NtfsIndexEdit, FilesAddedDirectoryRootMovesIntoABlockEntriesDeleted) {
  NtfsMachine m(40000);
  vt::test::NtfsImageLayout shape;
  shape.sectors = m.Sectors();
  shape.clusterSize = 512;
  const std::string file = m.Path("vol.img");
  MakeVolume(file, shape);
  m.PutVolume(file);
  m.Open();
  std::map<std::string, std::string> files;
  {
    NTFS_VOLUME vol(m.Part());
    ASSERT_EQ(vol.Init(0, 0, 0), 0);
    uint32_t sub = 0, n = 0;
    ASSERT_EQ(MakeRecord(&vol, "sub", NTFS_ROOT_FRS, "", true, &sub), 0);
    EXPECT_EQ(sub, NTFS_FIRST_USER_FRS);
    ASSERT_EQ(AddToDir(&vol, NTFS_ROOT_FRS, sub), 0);
    ASSERT_EQ(MakeRecord(&vol, "top.txt", NTFS_ROOT_FRS, "in the root\n", false, &n), 0);
    ASSERT_EQ(AddToDir(&vol, NTFS_ROOT_FRS, n), 0);
    files["top.txt"] = "in the root\n";
    // A name already there changes nothing.
    EXPECT_EQ(AddToDir(&vol, NTFS_ROOT_FRS, n), KSERR_FAT_FILE_EXISTS);
    // Enough names that the directory's root no longer fits its record; in
    // an order that is not the names' own.
    const int order[] = {7, 2, 11, 0, 15, 4, 9, 13, 1, 6, 14, 3, 10, 8, 12, 5};
    for (int i : order) {
      const std::string data = "file " + std::to_string(i) + "\n";
      ASSERT_EQ(MakeRecord(&vol, Name(i), sub, data, false, &n), 0);
      ASSERT_EQ(AddToDir(&vol, sub, n), 0) << i;
      files["sub/" + Name(i)] = data;
    }
    {
      NTFS_FRS* d = nullptr;
      ASSERT_EQ(vol.OpenFrs(sub, NTFS_FRS_STRICT, &d), 0);
      NTFS_INDEX* idx = nullptr;
      ASSERT_EQ(d->OpenIndex(0, &idx), 0);
      EXPECT_NE(idx->alloc, nullptr);
      EXPECT_EQ(d->CloseIndex(&idx), 0);
      vol.CloseFrs(&d);
    }
    uint32_t gone = 0, dir = 0;
    ASSERT_EQ(vol.FindFile(("\\sub\\" + Name(6)).c_str(), &gone, &dir), 0);
    ASSERT_EQ(DeleteFromDir(&vol, sub, Name(6)), 0);
    FreeRecord(&vol, gone);
    ASSERT_EQ(vol.FindFile(("\\sub\\" + Name(5)).c_str(), &gone, &dir), 0);
    EXPECT_EQ(vol.FindFile(("\\sub\\" + Name(6)).c_str(), &gone, &dir), KSERR_FAT_FILE_NOT_FOUND);
    files.erase("sub/" + Name(6));
    EXPECT_EQ(DeleteFromDir(&vol, sub, "no such name"), KSERR_FAT_FILE_NOT_FOUND);
    ASSERT_EQ(vol.mftFrs->Write(), 0);
    ASSERT_EQ(vol.WriteMftBitmap(), 0);
    ASSERT_EQ(vol.WriteVolumeBitmap(), 0);
    ASSERT_EQ(vol.WriteMftMirror(), 0);
    EXPECT_EQ(vol.UnInit(), 0);
  }
  const std::string out = m.Extract();
  const RunResult fix = vt::test::Run({"ntfsfix", "-n", out});
  EXPECT_EQ(fix.status, 0) << fix.out << fix.err;
  const RunResult fls = vt::test::Run({"fls", "-r", "-p", out});
  for (const auto& [path, data] : files) {
    EXPECT_NE(fls.out.find("\t" + path + "\n"), std::string::npos) << path << "\n" << fls.out;
    EXPECT_EQ(NtfsCat(out, "/" + path), data) << path;
  }
  // The deleted name shows only as deleted (sleuthkit reads the slack).
  std::istringstream lines(fls.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(Name(6)) != std::string::npos) {
      EXPECT_NE(line.find(" * "), std::string::npos) << line;
    }
  }
  // The root's end entry names no key: libfsntfs walks the directory.
  if (vt::test::HaveTool("fsntfsinfo")) {
    const RunResult tree = vt::test::Run({"fsntfsinfo", "-H", out});
    EXPECT_EQ(tree.status, 0) << tree.out << tree.err;
    EXPECT_NE(tree.out.find("\\sub\\" + Name(3)), std::string::npos) << tree.out;
  }
  // ntfs-3g adds to the engine's directory block.
  const std::string src = m.Path("src");
  std::ofstream(src, std::ios::binary) << "later\n";
  ASSERT_EQ(vt::test::Run({"ntfscp", out, src, "/sub/later.txt"}).status, 0);
  EXPECT_EQ(NtfsCat(out, "/sub/later.txt"), "later\n");
  EXPECT_EQ(NtfsCat(out, "/sub/" + Name(3)), "file 3\n");
}

// A directory block that is full takes no more names: the blocks are not
// split.
TEST(NtfsIndexEdit, FullBlockIsRefused) {
  NtfsMachine m(30000);
  vt::test::NtfsImageLayout shape;
  shape.sectors = m.Sectors();
  shape.clusterSize = 4096;
  const std::string file = m.Path("vol.img");
  MakeVolume(file, shape);
  m.PutVolume(file);
  m.Open();
  {
    NTFS_VOLUME vol(m.Part());
    ASSERT_EQ(vol.Init(0, 0, 0), 0);
    int rc = 0, i = 0;
    for (; i < 80 && rc == 0; ++i) {
      uint32_t n = 0;
      ASSERT_EQ(MakeRecord(&vol, Name(i), NTFS_ROOT_FRS, "x", false, &n), 0);
      rc = AddToDir(&vol, NTFS_ROOT_FRS, n);
      if (rc) FreeRecord(&vol, n);
    }
    EXPECT_EQ(rc, KSERR_ILLEGAL_OPERATION) << i;
    EXPECT_GT(i, 10);
    ASSERT_EQ(vol.mftFrs->Write(), 0);
    ASSERT_EQ(vol.WriteMftBitmap(), 0);
    ASSERT_EQ(vol.WriteVolumeBitmap(), 0);
    ASSERT_EQ(vol.WriteMftMirror(), 0);
    EXPECT_EQ(vol.UnInit(), 0);
  }
  const std::string out = m.Extract();
  EXPECT_EQ(vt::test::Run({"ntfsfix", "-n", out}).status, 0);
  EXPECT_EQ(NtfsCat(out, "/" + Name(0)), "x");
  const RunResult fs = vt::test::Run({"fsstat", out});
  EXPECT_EQ(fs.status, 0);
}

}  // namespace
}  // namespace ntfstest

namespace ntfstest {
namespace {

// An entry that heads a child block (ntfs-3g's multi-level directories have
// them) is not deleted: its subtree would leave the directory with it.
TEST(NtfsIndexEdit, EntryWithAChildBlockIsKept) {
  if (!FuseWorks()) GTEST_SKIP() << "ntfs-3g cannot mount here";
  NtfsMachine m(30000);
  vt::test::NtfsImageLayout shape;
  shape.sectors = m.Sectors();
  shape.clusterSize = 4096;
  const std::string file = m.Path("vol.img");
  MakeVolume(file, shape);
  {
    Fuse mnt(file, m.Path("mnt"));
    ASSERT_TRUE(mnt.ok());
    std::filesystem::create_directories(mnt / "d");
    for (int i = 0; i < 200; ++i) std::ofstream(mnt / ("d/" + Name(i)), std::ios::binary) << i;
  }
  m.PutVolume(file);
  m.Open();
  {
    NTFS_VOLUME vol(m.Part());
    ASSERT_EQ(vol.Init(0, 0, 0), 0);
    uint32_t d = 0, parent = 0;
    ASSERT_EQ(vol.FindFile("\\d", &d, &parent), 0);
    NTFS_FRS* f = nullptr;
    ASSERT_EQ(vol.OpenFrs(d, NTFS_FRS_STRICT, &f), 0);
    NTFS_INDEX* idx = nullptr;
    ASSERT_EQ(f->OpenIndex(0, &idx), 0);
    std::string interior;
    for (int i = 0; i < 200 && interior.empty(); ++i) {
      const auto w = Wide(Name(i));
      uint8_t* e = nullptr;
      ASSERT_EQ(idx->FindEntry(static_cast<uint32_t>(w.size()), w.data(), &e), 0);
      ASSERT_NE(e, nullptr);
      if (get_le16(e, IE_FLAGS) & IE_HAS_CHILD) interior = Name(i);
    }
    ASSERT_FALSE(interior.empty());
    const auto w = Wide(interior);
    EXPECT_EQ(idx->DeleteIndexEntry(static_cast<uint32_t>(w.size()), w.data()), KSERR_ILLEGAL_OPERATION);
    EXPECT_EQ(f->CloseIndex(&idx), 0);
    vol.CloseFrs(&f);
    EXPECT_EQ(vol.UnInit(), 0);
  }
  const std::string out = m.Extract();
  const RunResult fls = vt::test::Run({"fls", "-r", "-p", out});
  for (int i = 0; i < 200; ++i) EXPECT_NE(fls.out.find("\td/" + Name(i) + "\n"), std::string::npos) << i;
  EXPECT_EQ(vt::test::Run({"ntfsfix", "-n", out}).status, 0);
}

// Mounting for a volume being built: record 0 with the MFT's first run at
// the boot sector's place, $Bitmap's record, the bitmaps as the format
// starts from; nothing reaches the disk until a record is written.
TEST(NtfsCreate, MountInCreationModeBuildsTheFirstRecords) {
  NtfsMachine m(20000);
  vt::test::NtfsImageLayout shape;
  shape.sectors = m.Sectors();
  shape.clusterSize = 2048;
  const std::string file = m.Path("vol.img");
  MakeVolume(file, shape);
  m.PutVolume(file);
  m.Open();
  const auto before = vt::test::ReadSectors(m.Image(), kStart, 64);
  NTFS_VOLUME vol(m.Part());
  ASSERT_EQ(vol.Init(0, 1, 0), 0);
  const uint64_t mftLcn = get_le64(vol.boot, NTFS_BS_MFT_LCN);
  EXPECT_EQ(vol.GetMftRecords(), 1u);
  ASSERT_NE(vol.mftData->runs, nullptr);
  EXPECT_EQ(vol.mftData->runs->lcn, mftLcn);
  EXPECT_EQ(vol.mftData->runs->len, 1u);
  EXPECT_EQ(vol.mftData->runs->next, nullptr);
  EXPECT_EQ(vol.mftBitmapAttr->GetDataSize(), 8u);
  EXPECT_EQ(vol.mftBitmapAttr->GetAllocatedLength(), 2048u);
  EXPECT_TRUE(vol.mftBitmap->IsSet(0));
  EXPECT_TRUE(vol.mftBitmap->IsClear(1));
  EXPECT_TRUE(vol.volBitmap->IsSet(static_cast<uint32_t>(mftLcn)));
  EXPECT_TRUE(vol.volBitmap->IsClear(static_cast<uint32_t>(mftLcn) + 1));
  EXPECT_EQ(vol.freeClusters, vol.totalClusters);
  EXPECT_EQ(vol.volInfo[8], 1);
  EXPECT_EQ(vol.volInfo[9], 2);
  // Record 0 names itself $MFT and carries the three standard attributes.
  std::vector<uint32_t> types;
  uint8_t* a = nullptr;
  for (int rc = vol.mftFrs->GetFirstAttr(&a); rc == 0; rc = vol.mftFrs->GetNextAttr(&a))
    types.push_back(get_le32(a, 0));
  EXPECT_EQ(types, (std::vector<uint32_t>{0x10, 0x30, 0x50, 0x80, 0xB0}));
  EXPECT_EQ(get_le16(vol.bitmapFrs->buf.data(), FRS_FLAGS) & FRS_IN_USE, FRS_IN_USE);
  EXPECT_EQ(vt::test::ReadSectors(m.Image(), kStart, 64), before);
  // Written, it lands at the boot sector's place and reads back strictly.
  ASSERT_EQ(vol.mftFrs->Write(), 0);
  std::vector<uint8_t> rec(vol.frsSize);
  ASSERT_EQ(vol.ReadFrs(0, rec.data(), 1), 0);
  EXPECT_EQ(std::memcmp(rec.data(), vol.mftFrs->buf.data(), vol.frsSize), 0);
  EXPECT_EQ(vol.UnInit(), 0);
}

}  // namespace
}  // namespace ntfstest
