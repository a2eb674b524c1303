// FAT directories and files: on volumes made by mkfs.fat and filled by mcopy
// (nested directories, long names, empty, one-cluster and fragmented files)
// our reads equal the originals; files we create, write, cut, rename, move,
// copy and delete are seen exactly so by mdir/mtype and fsck.fat -n stays
// clean; corrupt chains and directories give statuses, never hangs.
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/disks/kslib.h"
#include "engine/fs/fat/fatfile.h"
#include "engine/fs/fat/fatgeom.h"
#include "engine/fs/fat/fattable.h"
#include "tests/engine/fs/fat/fat_fixture.h"

namespace {

using namespace fattest;
using vt::test::HaveTool;
using vt::test::TempDir;
using vt::test::WriteFile;

// The least mounted volume the file operations need: geometry and FAT read
// through the partition handle.
class TestVol : public FAT_FILE_OPS {
 public:
  explicit TestVol(uint32_t handle) : handle_(handle) {}
  int Mount() {
    std::vector<uint8_t> boot(512);
    int rc = ksLogRead(handle_, 0, boot.data(), 1);
    if (rc != 0) return rc;
    rc = vars.Init(boot.data());
    if (rc != 0) return rc;
    return FatLoadFat(handle_, &vars);
  }
  FAT_VARS* FileVars() override { return &vars; }
  uint32_t FileHandle() override { return handle_; }
  int FileWriteFat() override { return FatWriteFat(handle_, &vars); }

  FAT_VARS vars;

 private:
  uint32_t handle_;
};

struct Kind {
  const char* name;
  uint64_t sectors;
  std::vector<std::string> mkfs;
  uint32_t spc;
};

const Kind kKinds[] = {
    {"FAT12", 8192, {"-F", "12", "-s", "4"}, 4},
    {"FAT16", 65536, {"-F", "16", "-s", "4"}, 4},
    {"FAT32", 140000, {"-F", "32", "-s", "1"}, 1},
};

// The FSInfo sector (sector 1) of a volume file with its next-free hint unknown.
std::vector<uint8_t> Fsinfo(const std::string& vol) {
  std::vector<uint8_t> s = vt::test::ReadSectors(vol, 1, 1);
  for (int i = 0; i < 4; ++i) s[492 + i] = 0xFF;
  return s;
}

// A volume filled by mtools, put on a machine, mounted by TestVol.
class Filled {
 public:
  explicit Filled(const Kind& k) : kind(k), m(k.sectors, k.spc == 1 ? 0x0B : (k.sectors > 65535 ? 0x06 : 0x01)) {
    cb = 512 * k.spc;
    vol = dir.path() + "/vol.img";
    MkfsFat(vol, k.sectors, k.mkfs);
    files["EMPTY.TXT"] = "";
    files["ONE.BIN"] = Pattern(cb, 1);
    files["LONGFI~1.TXT"] = Pattern(3000, 2);
    files["SUB\\DEEP\\NESTED.BIN"] = Pattern(5000, 3);
    files["SUB\\MOVEME.TXT"] = Pattern(700, 4);
    files["A.BIN"] = Pattern(cb * 2, 5);
    files["C.BIN"] = Pattern(cb * 2, 6);
    files["FRAG.BIN"] = Pattern(cb * 5 + 123, 7);
    EXPECT_EQ(Mtools("mmd", vol, {"::/SUB", "::/SUB/DEEP"}).status, 0);
    Put("EMPTY.TXT", "::/EMPTY.TXT");
    Put("ONE.BIN", "::/ONE.BIN");
    Put("LONGFI~1.TXT", "::/Long File Name.txt");
    Put("SUB\\DEEP\\NESTED.BIN", "::/SUB/DEEP/NESTED.BIN");
    Put("SUB\\MOVEME.TXT", "::/SUB/MOVEME.TXT");
    Put("A.BIN", "::/A.BIN");
    WriteFile(dir.path() + "/b", Pattern(cb * 2, 9));
    EXPECT_EQ(Mtools("mcopy", vol, {dir.path() + "/b", "::/B.BIN"}).status, 0);
    Put("C.BIN", "::/C.BIN");
    EXPECT_EQ(Mtools("mdel", vol, {"::/B.BIN"}).status, 0);
    // FAT32: forget the FSInfo next-free hint so that mtools searches from the start.
    if (k.spc == 1) vt::test::WriteSectors(vol, 1, Fsinfo(vol));
    Put("FRAG.BIN", "::/FRAG.BIN");  // fills B's hole, then goes on behind C
    m.PutVolume(vol);
    m.Open();
    v = std::make_unique<TestVol>(m.Handle());
    EXPECT_EQ(v->Mount(), 0);
  }
  void Put(const std::string& key, const std::string& target) {
    const std::string host = dir.path() + "/f" + std::to_string(n++);
    WriteFile(host, files[key]);
    ASSERT_EQ(Mtools("mcopy", vol, {host, target}).status, 0) << target;
  }
  // Reads a whole file through the engine in chunks of `step` bytes.
  int ReadAll(const std::string& path, std::string* out, uint32_t step = 1000) {
    FAT_FILE* f = nullptr;
    int rc = v->OpenFile(path.c_str(), &f, 0);
    if (rc != 0) return rc;
    std::unique_ptr<FAT_FILE> hold(f);
    out->assign(f->GetSize(), '\0');
    for (uint32_t pos = 0; pos < f->GetSize(); pos += step) {
      const uint32_t len = std::min(step, f->GetSize() - pos);
      rc = v->Read(f, out->data() + pos, len);
      if (rc != 0) return rc;
    }
    return 0;
  }
  int WriteNew(const std::string& name, const std::string& data, uint32_t step = 777) {
    int rc = v->FileCreate(name.c_str(), FAT_ATTR_ARCHIVE);
    if (rc != 0) return rc;
    FAT_FILE* f = nullptr;
    rc = v->OpenFile(name.c_str(), &f, 0);
    if (rc != 0) return rc;
    std::unique_ptr<FAT_FILE> hold(f);
    for (uint32_t pos = 0; pos < data.size(); pos += step) {
      rc = v->Write(f, data.data() + pos, std::min<uint32_t>(step, static_cast<uint32_t>(data.size()) - pos));
      if (rc != 0) return rc;
    }
    return 0;
  }
  // Closes the machine and gives the volume as a file of its own.
  std::string Done() {
    v.reset();
    m.Close();
    return m.Extract(kind.sectors, "out.img");
  }

  const Kind& kind;
  TempDir dir;
  FatMachine m;
  std::string vol;
  uint32_t cb = 0;
  int n = 0;
  std::map<std::string, std::string> files;
  std::unique_ptr<TestVol> v;
};

std::string Mtype(const std::string& img, const std::string& path) {
  auto r = Mtools("mtype", img, {path});
  EXPECT_EQ(r.status, 0) << path << r.err;
  return r.out;
}

std::string MdirAll(const std::string& img) { return Mtools("mdir", img, {"-/", "-a", "::/"}).out; }

class FatFileKinds : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (!HaveTool("mkfs.fat") || !HaveTool("mcopy") || !HaveTool("fsck.fat")) GTEST_SKIP() << "dosfstools/mtools";
  }
};

TEST_P(FatFileKinds, ReadsEqualTheOriginals) {
  Filled s(GetParam());
  for (const auto& [path, data] : s.files) {
    for (uint32_t step : {1000u, s.cb, 1u << 20}) {
      std::string got;
      ASSERT_EQ(s.ReadAll(path, &got, step), 0) << path;
      EXPECT_TRUE(got == data) << path << " step " << step;
    }
  }
  // The fragmented file really is fragmented.
  FAT_FILE* f = nullptr;
  ASSERT_EQ(s.v->OpenFile("FRAG.BIN", &f, 0), 0);
  std::unique_ptr<FAT_FILE> hold(f);
  uint32_t c = f->GetStartClust(), jumps = 0;
  for (int i = 0; i < 10 && s.v->vars.IsClust(c); ++i) {
    const uint32_t next = s.v->vars.GetEntry(c);
    if (s.v->vars.IsClust(next) && next != c + 1) ++jumps;
    c = next;
  }
  EXPECT_GE(jumps, 1u);
}

TEST_P(FatFileKinds, PathFormsAndAttributeMasks) {
  Filled s(GetParam());
  for (const char* p : {"one.bin", "\\ONE.BIN", "C:\\ONE.BIN", "c:one.bin"}) {
    FAT_FILE* f = nullptr;
    ASSERT_EQ(s.v->OpenFile(p, &f, 0), 0) << p;
    EXPECT_EQ(f->GetSize(), s.cb);
    delete f;
  }
  FAT_FILE* f = nullptr;
  EXPECT_EQ(s.v->OpenFile("ONE.BIN", &f, FAT_ATTR_DIR), KSERR_FAT_FILE_NOT_FOUND);
  EXPECT_EQ(s.v->OpenFile("SUB", &f, FAT_ATTR_DIR), 0);
  delete f;
  EXPECT_EQ(s.v->OpenFile("ONE.BIN\\X", &f, 0), KSERR_FAT_FILE_NOT_FOUND);
  EXPECT_EQ(s.v->OpenFile("SUB\\NOPE.TXT", &f, 0), KSERR_FAT_FILE_NOT_FOUND);
  // The long name itself is not a short name: only LONGFI~1.TXT finds it.
  EXPECT_EQ(s.v->OpenFile("Long File Name.txt", &f, 0), KSERR_FAT_FILE_NOT_FOUND);
  // Seek and read bounds of a plain file.
  ASSERT_EQ(s.v->OpenFile("ONE.BIN", &f, 0), 0);
  std::unique_ptr<FAT_FILE> hold(f);
  char b[16];
  EXPECT_EQ(s.v->Seek(f, s.cb + 1), KSERR_FAT_SEEK);
  EXPECT_EQ(s.v->Seek(f, s.cb - 4), 0);
  EXPECT_EQ(s.v->Read(f, b, 5), KSERR_UNEXPECTED);
  EXPECT_EQ(s.v->Read(f, b, 4), 0);
  EXPECT_EQ(std::string(b, 4), s.files["ONE.BIN"].substr(s.cb - 4));
  uint32_t count = 0;
  EXPECT_EQ(s.v->CountRootEntries(&count), 0);
  EXPECT_GE(count, 8u);  // the long name's entries and the deleted B.BIN count too
}

TEST_P(FatFileKinds, ChangesAreSeenByMtoolsAndFsckStaysClean) {
  Filled s(GetParam());
  TestVol& v = *s.v;
  std::map<std::string, std::string> expect;  // mtools path -> content
  // A new file written in odd chunks, three and a half clusters.
  const std::string fresh = Pattern(s.cb * 3 + s.cb / 2, 11);
  ASSERT_EQ(s.WriteNew("NEW.TXT", fresh), 0);
  expect["::/NEW.TXT"] = fresh;
  // Appending at a cluster boundary (the one-cluster file, from its end).
  {
    FAT_FILE* f = nullptr;
    ASSERT_EQ(v.OpenFile("ONE.BIN", &f, 0), 0);
    std::unique_ptr<FAT_FILE> hold(f);
    ASSERT_EQ(v.Seek(f, s.cb), 0);
    const std::string more = Pattern(100, 12);
    ASSERT_EQ(v.Write(f, more.data(), 100), 0);
    expect["::/ONE.BIN"] = s.files["ONE.BIN"] + more;
  }
  // Overwrite in the middle of the fragmented file.
  {
    FAT_FILE* f = nullptr;
    ASSERT_EQ(v.OpenFile("FRAG.BIN", &f, 0), 0);
    std::unique_ptr<FAT_FILE> hold(f);
    std::string data = s.files["FRAG.BIN"];
    const std::string patch = Pattern(s.cb * 2, 13);
    ASSERT_EQ(v.Seek(f, s.cb / 2 + 3), 0);
    ASSERT_EQ(v.Write(f, patch.data(), static_cast<uint32_t>(patch.size())), 0);
    data.replace(s.cb / 2 + 3, patch.size(), patch);
    expect["::/FRAG.BIN"] = data;
  }
  // Cut a five-cluster file to one byte and another to nothing.
  uint32_t freeBefore = v.vars.CountFreeClusts();
  {
    FAT_FILE* f = nullptr;
    ASSERT_EQ(v.OpenFile("A.BIN", &f, 0), 0);
    std::unique_ptr<FAT_FILE> hold(f);
    ASSERT_EQ(v.SetFileSize(f, 1), 0);
    EXPECT_EQ(v.vars.CountFreeClusts(), freeBefore + 1);
    expect["::/A.BIN"] = s.files["A.BIN"].substr(0, 1);
    ASSERT_EQ(v.OpenFile("C.BIN", &f, 0), 0);
    std::unique_ptr<FAT_FILE> hold2(f);
    ASSERT_EQ(v.SetFileSize(f, 0), 0);
    EXPECT_EQ(f->GetStartClust(), 0u);
    expect["::/C.BIN"] = "";
  }
  // An empty file grown by three clusters: a chain from its start cluster.
  {
    FAT_FILE* f = nullptr;
    ASSERT_EQ(v.OpenFile("EMPTY.TXT", &f, 0), 0);
    std::unique_ptr<FAT_FILE> hold(f);
    ASSERT_EQ(v.SetFileSize(f, s.cb * 3), 0);
    uint32_t len = 0;
    ASSERT_NE(f->GetStartClust(), 0u);
    EXPECT_EQ(v.vars.ChainLength(f->GetStartClust(), &len), 0);
    EXPECT_EQ(len, 3u);
    const std::string d = Pattern(s.cb * 3, 14);
    ASSERT_EQ(v.Write(f, d.data(), static_cast<uint32_t>(d.size())), 0);
    expect["::/EMPTY.TXT"] = d;
  }
  // Rename in place, rename a long-named file, move a file and a directory up
  // into the root, copy, delete.
  ASSERT_EQ(v.FileRename("NEW.TXT", "RENAMED.TXT", 0), 0);
  expect["::/RENAMED.TXT"] = expect["::/NEW.TXT"];
  expect.erase("::/NEW.TXT");
  ASSERT_EQ(v.FileRename("LONGFI~1.TXT", "SHORT.TXT", 0), 0);
  expect["::/SHORT.TXT"] = s.files["LONGFI~1.TXT"];
  ASSERT_EQ(v.FileRename("SUB\\MOVEME.TXT", "MOVED.TXT", 0), 0);
  expect["::/MOVED.TXT"] = s.files["SUB\\MOVEME.TXT"];
  ASSERT_EQ(v.FileRename("SUB\\DEEP", "DEEP2", FAT_ATTR_DIR), 0);
  expect["::/DEEP2/NESTED.BIN"] = s.files["SUB\\DEEP\\NESTED.BIN"];
  ASSERT_EQ(v.FileCopy("FRAG.BIN", "COPY.BIN", 0), 0);
  expect["::/COPY.BIN"] = expect["::/FRAG.BIN"];
  ASSERT_EQ(v.FileDelete("DEEP2\\NESTED.BIN", 0), 0);
  expect.erase("::/DEEP2/NESTED.BIN");
  ASSERT_EQ(v.FileCreate("NEWDIR", FAT_ATTR_DIR), 0);
  // The engine's own reads agree before the volume leaves.
  for (const auto& [p, d] : expect) {
    std::string got;
    std::string path = p.substr(3);
    for (char& ch : path)
      if (ch == '/') ch = '\\';
    ASSERT_EQ(s.ReadAll(path, &got), 0) << path;
    EXPECT_TRUE(got == d) << path;
  }

  const std::string img = s.Done();
  const FsckReport r = Fsck(img);
  EXPECT_EQ(r.status, 0) << r.text;
  EXPECT_EQ(r.text.find("Orphan"), std::string::npos) << r.text;
  EXPECT_EQ(r.text.find("lost"), std::string::npos) << r.text;
  for (const auto& [p, d] : expect) EXPECT_TRUE(Mtype(img, p) == d) << p;
  const std::string listing = MdirAll(img);
  for (const char* gone : {"NEW.TXT", "LONGFI~1", "Long File Name", "MOVEME", "NESTED"})
    EXPECT_EQ(listing.find(gone), std::string::npos) << gone << "\n" << listing;
  for (const char* there : {"RENAMED", "SHORT", "MOVED", "DEEP2", "NEWDIR", "COPY"})
    EXPECT_NE(listing.find(there), std::string::npos) << there << "\n" << listing;
  // The moved directory's ".." names the root, the new one is empty.
  EXPECT_EQ(Mtools("mdir", img, {"::/DEEP2/.."}).status, 0);
  EXPECT_EQ(Mtools("mdir", img, {"::/NEWDIR"}).status, 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FatFileKinds, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Refusals and limits.

class FatFileEdges : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTool("mkfs.fat") || !HaveTool("mcopy") || !HaveTool("fsck.fat")) GTEST_SKIP() << "dosfstools/mtools";
  }
};

TEST_F(FatFileEdges, CreateOfAnExistingNameChangesNothing) {
  Filled s(kKinds[1]);
  const std::string before = vt::test::ReadFile(s.m.Image());
  EXPECT_EQ(s.v->FileCreate("ONE.BIN", 0), KSERR_FAT_FILE_EXISTS);
  EXPECT_EQ(s.v->FileCreate("c:\\one.bin", 0x20), KSERR_FAT_FILE_EXISTS);
  EXPECT_EQ(s.v->FileCopy("FRAG.BIN", "ONE.BIN", 0), KSERR_FAT_FILE_EXISTS);
  EXPECT_EQ(s.v->FileRename("A.BIN", "ONE.BIN", 0), KSERR_FAT_FILE_EXISTS);
  EXPECT_EQ(s.v->FileCreate("SUB\\NEW.TXT", 0), KSERR_FAT_FILE_NOT_FOUND);  // the root only
  EXPECT_EQ(s.v->FileCreate("BAD*NAME", 0), KSERR_BAD_ARGUMENT);
  EXPECT_EQ(s.v->FileCopy("SUB", "SUB2", FAT_ATTR_DIR), 1);  // directories are not copied as data
  EXPECT_TRUE(vt::test::ReadFile(s.m.Image()) == before);
  std::string got;
  ASSERT_EQ(s.ReadAll("ONE.BIN", &got), 0);
  EXPECT_TRUE(got == s.files["ONE.BIN"]);
}

TEST_F(FatFileEdges, FixedRootFullAndFat32RootGrows) {
  // FAT12 with a 16-entry root: the 17th entry is refused.
  {
    TempDir d;
    const std::string vol = d.path() + "/v.img";
    MkfsFat(vol, 4096, {"-F", "12", "-r", "16"});
    FatMachine m(4096, 0x01);
    m.PutVolume(vol);
    m.Open();
    TestVol v(m.Handle());
    ASSERT_EQ(v.Mount(), 0);
    int rc = 0, made = 0;
    for (; made < 40 && rc == 0; ++made) rc = v.FileCreate(("F" + std::to_string(made) + ".TXT").c_str(), 0x20);
    EXPECT_EQ(rc, KSERR_FAT_ROOT_FULL);
    EXPECT_EQ(made, 17);
  }
  // FAT32 with one-sector clusters: the root chain grows and stays readable.
  {
    TempDir d;
    const std::string vol = d.path() + "/v.img";
    MkfsFat(vol, 140000, {"-F", "32", "-s", "1"});
    FatMachine m(140000, 0x0B);
    m.PutVolume(vol);
    m.Open();
    {
      TestVol v(m.Handle());
      ASSERT_EQ(v.Mount(), 0);
      for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(v.FileCreate(("F" + std::to_string(i) + ".TXT").c_str(), 0x20), 0) << i;
      }
      uint32_t len = 0;
      EXPECT_EQ(v.vars.ChainLength(v.vars.rootClust, &len), 0);
      EXPECT_GE(len, 3u);
      uint32_t count = 0;
      EXPECT_EQ(v.CountRootEntries(&count), 0);
      EXPECT_EQ(count, 40u);
    }
    m.Close();
    const std::string img = m.Extract(140000, "out.img");
    EXPECT_EQ(Fsck(img).status, 0) << Fsck(img).text;
    EXPECT_NE(MdirAll(img).find("F39"), std::string::npos);
  }
}

TEST_F(FatFileEdges, NoSpaceUndoesTheGrow) {
  TempDir d;
  const std::string vol = d.path() + "/v.img";
  MkfsFat(vol, 4096, {"-F", "12", "-s", "1"});
  FatMachine m(4096, 0x01);
  m.PutVolume(vol);
  m.Open();
  TestVol v(m.Handle());
  ASSERT_EQ(v.Mount(), 0);
  ASSERT_EQ(v.FileCreate("BIG.BIN", 0x20), 0);
  FAT_FILE* f = nullptr;
  ASSERT_EQ(v.OpenFile("BIG.BIN", &f, 0), 0);
  std::unique_ptr<FAT_FILE> hold(f);
  const std::string one = Pattern(512, 1);
  ASSERT_EQ(v.Write(f, one.data(), 512), 0);
  std::vector<uint32_t> table(v.vars.fatTable, v.vars.fatTable + v.vars.clustCount + 2);
  const uint32_t freeNow = v.vars.CountFreeClusts();
  EXPECT_EQ(v.SetFileSize(f, (freeNow + 2) * 512), KSERR_NO_DISK_SPACE);
  const std::string big((freeNow + 1) * 512, 'x');
  EXPECT_EQ(v.Write(f, big.data(), static_cast<uint32_t>(big.size())), KSERR_NO_DISK_SPACE);
  EXPECT_TRUE(std::equal(table.begin(), table.end(), v.vars.fatTable));
  EXPECT_EQ(f->GetSize(), 512u);
  // Exactly the free space still fits.
  const std::string fill(freeNow * 512, 'y');
  EXPECT_EQ(v.Write(f, fill.data(), static_cast<uint32_t>(fill.size())), 0);
  EXPECT_EQ(v.vars.CountFreeClusts(), 0u);
  EXPECT_EQ(v.FileCopy("BIG.BIN", "COPY.BIN", 0), KSERR_NO_DISK_SPACE);
  FAT_FILE* g = nullptr;
  EXPECT_EQ(v.OpenFile("COPY.BIN", &g, 0), KSERR_FAT_FILE_NOT_FOUND);  // the half-made copy is gone
}

TEST_F(FatFileEdges, NotMountedAndDirectoryWrites) {
  Filled s(kKinds[0]);
  FAT_FILE* f = nullptr;
  ASSERT_EQ(s.v->OpenFile("SUB", &f, FAT_ATTR_DIR), 0);
  std::unique_ptr<FAT_FILE> hold(f);
  char b[64];
  EXPECT_EQ(s.v->Write(f, "x", 1), 1);
  EXPECT_EQ(s.v->SetFileSize(f, 10), 1);
  // A directory reads without a size limit: its "." entry first.
  EXPECT_EQ(s.v->Read(f, b, 64), 0);
  EXPECT_EQ(b[0], '.');
  EXPECT_EQ(b[32], '.');
  EXPECT_EQ(b[33], '.');
  TestVol bare(s.m.Handle());  // never mounted
  EXPECT_EQ(bare.OpenFile("ONE.BIN", &f, 0), KSERR_FAT_NOT_LOADED);
  FAT_FILE g(&bare);
  EXPECT_EQ(bare.Seek(&g, 0), KSERR_FAT_NOT_LOADED);
  EXPECT_EQ(bare.Read(&g, b, 1), KSERR_FAT_NOT_LOADED);
}

// ---------------------------------------------------------------------------
// Corrupt volumes.

TEST_F(FatFileEdges, CorruptChainsGiveStatuses) {
  Filled s(kKinds[1]);
  TestVol& v = *s.v;
  auto startOf = [&](const char* p) {
    FAT_FILE* f = nullptr;
    EXPECT_EQ(v.OpenFile(p, &f, 0), 0);
    const uint32_t c = f ? f->GetStartClust() : 0;
    delete f;
    return c;
  };
  std::string got;
  // A cyclic chain: the second cluster of FRAG.BIN leads back to the first.
  const uint32_t frag = startOf("FRAG.BIN");
  const uint32_t second = v.vars.GetEntry(frag);
  ASSERT_TRUE(v.vars.IsClust(second));
  ASSERT_EQ(v.vars.SetEntry(second, frag), 0);
  EXPECT_EQ(s.ReadAll("FRAG.BIN", &got), KSERR_FAT_BAD_ENTRIES);
  {
    FAT_FILE* f = nullptr;
    ASSERT_EQ(v.OpenFile("FRAG.BIN", &f, 0), 0);
    std::unique_ptr<FAT_FILE> hold(f);
    EXPECT_EQ(v.Write(f, "x", 1), KSERR_FAT_BAD_ENTRIES);
    EXPECT_EQ(v.SetFileSize(f, s.cb * 20), KSERR_FAT_BAD_ENTRIES);
  }
  EXPECT_EQ(v.FileCopy("FRAG.BIN", "LOOP.BIN", 0), KSERR_FAT_BAD_ENTRIES);
  {
    FAT_FILE* g = nullptr;
    EXPECT_EQ(v.OpenFile("LOOP.BIN", &g, 0), KSERR_FAT_FILE_NOT_FOUND);
  }
  EXPECT_EQ(v.FileDelete("FRAG.BIN", 0), 0);             // ends, freeing the loop
  EXPECT_EQ(v.vars.GetEntry(frag), 0u);
  EXPECT_EQ(v.vars.GetEntry(second), 0u);
  // A chain past the end: the first cluster of A.BIN points beyond the volume.
  ASSERT_EQ(v.vars.SetEntry(startOf("A.BIN"), v.vars.GetLastClust() + 5), 0);
  EXPECT_EQ(s.ReadAll("A.BIN", &got, s.cb), KSERR_UNEXPECTED);
  // A chain shorter than the size: the read ends when the chain does.
  ASSERT_EQ(v.vars.SetEntry(startOf("C.BIN"), FAT_ENTRY_EOC_MARK), 0);
  EXPECT_EQ(s.ReadAll("C.BIN", &got), KSERR_UNEXPECTED);
  // A directory whose chain loops on itself: a look-up in it ends.
  // (its free entries marked deleted, so that no end mark stops the search)
  const uint32_t sub = startOf("SUB");
  std::vector<uint8_t> sect(512);
  for (uint32_t i = 0; i < v.vars.sectsPerClust; ++i) {
    const uint32_t sn = v.vars.ClustToSect(sub) + i;
    ASSERT_EQ(ksFatRead(s.m.Handle(), sn, sect.data(), 1), 0);
    for (int k = 0; k < 16; ++k)
      if (sect[k * 32] == FAT_DE_END) sect[k * 32] = FAT_DE_DELETED;
    ASSERT_EQ(ksFatWrite(s.m.Handle(), sn, sect.data(), 1), 0);
  }
  ASSERT_EQ(v.vars.SetEntry(sub, sub), 0);
  FAT_FILE* f = nullptr;
  EXPECT_EQ(v.OpenFile("SUB\\ABSENT.TXT", &f, 0), KSERR_FAT_BAD_ENTRIES);
}

TEST_F(FatFileEdges, DirectoryLoopAndPatchedEntries) {
  Filled s(kKinds[0]);
  TestVol& v = *s.v;
  FAT_FILE* f = nullptr;
  // SUB\DEEP's start cluster made SUB's own: a directory that holds itself.
  ASSERT_EQ(v.OpenFile("SUB", &f, FAT_ATTR_DIR), 0);
  const uint32_t sub = f->GetStartClust();
  delete f;
  ASSERT_EQ(v.OpenFile("SUB\\DEEP", &f, FAT_ATTR_DIR), 0);
  f->SetStartClust(sub);
  ASSERT_EQ(v.FileUpdateDirEntry(f), 0);
  delete f;
  std::string deep = "SUB\\";
  for (int i = 0; i < 200; ++i) deep += "DEEP\\";
  EXPECT_EQ(v.OpenFile((deep + "NESTED.BIN").c_str(), &f, 0), KSERR_FAT_FILE_NOT_FOUND);
  ASSERT_EQ(v.OpenFile((deep + "MOVEME.TXT").c_str(), &f, 0), 0);  // the loop leads back to SUB
  delete f;

  // Entries patched in the root's first sector: a long-name entry with a
  // matching short name is never found, and an end mark hides what follows.
  const uint32_t rootSect = v.vars.FirstRootSect();
  std::vector<uint8_t> sect(512);
  ASSERT_EQ(ksFatRead(s.m.Handle(), rootSect, sect.data(), 1), 0);
  int one = -1;
  for (int k = 0; k < 16; ++k)
    if (std::memcmp(sect.data() + k * 32, "ONE     BIN", 11) == 0) one = k;
  ASSERT_GE(one, 0);
  sect[one * 32 + FAT_DE_ATTR] = FAT_ATTR_LFN;
  ASSERT_EQ(ksFatWrite(s.m.Handle(), rootSect, sect.data(), 1), 0);
  EXPECT_EQ(v.OpenFile("ONE.BIN", &f, 0), KSERR_FAT_FILE_NOT_FOUND);
  ASSERT_EQ(v.OpenFile("FRAG.BIN", &f, 0), 0);
  delete f;
  sect[one * 32 + FAT_DE_ATTR] = 0x20;
  sect[0] = FAT_DE_END;  // the first entry (SUB) becomes the end of the directory
  ASSERT_EQ(ksFatWrite(s.m.Handle(), rootSect, sect.data(), 1), 0);
  EXPECT_EQ(v.OpenFile("FRAG.BIN", &f, 0), KSERR_FAT_FILE_NOT_FOUND);
}

TEST(FatFileNames, ShortNameForms) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"boot.ini", "BOOT    INI"}, {"\\BOOT.INI", "BOOT    INI"}, {"C:\\BOOT.INI", "BOOT    INI"},
      {"LONGFILENAME", "LONGFILENAM"}, {".", "           "}, {"..", "           "},
      {"A\\B", "A          "}, {"x.y", "X       Y  "},
  };
  class NoVol : public FAT_FILE_OPS {
    FAT_VARS* FileVars() override { return nullptr; }
    uint32_t FileHandle() override { return 0; }
    int FileWriteFat() override { return 0; }
  } nv;
  for (const Case& c : cases) {
    uint8_t out[11];
    nv.FileNameToDirEntry(c.in, out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 11), c.out) << c.in;
  }
  KS_DATE d{17, 12, 2026, 4};
  KS_TIME t{13, 45, 31, 0};
  EXPECT_EQ(FAT_FILE_OPS::DateToDirDate(d), (2026 - 1980) * 512 + 12 * 32 + 17);
  EXPECT_EQ(FAT_FILE_OPS::TimeToDirTime(t), 13 * 2048 + 45 * 32 + 15);
}

}  // namespace
