// The engine's own FAT file layer behind ksFileOpen, on a machine made by
// `ntmachine new` (FAT16 C: at sector 63): a file written through KSFAT_FILE
// is read back through the machine's file view and by mtype, a file written
// through the view is read by KSFAT_FILE, and fsck.fat stays clean; open
// modes, seeks, sizes, a locked partition and a volume already mounted.
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <sstream>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "engine/core/kernel/ksfsreg.h"
#include "engine/core/files/ksfile.h"
#include "engine/core/disks/kslib.h"
#include "engine/fs/fat/fatvol.h"
#include "engine/fs/fat/ksfatfile.h"
#include "platform/machine/machine.h"
#include "tests/engine/fs/fat/fat_fixture.h"
#include "tests/support/engine_machine.h"

namespace {

using namespace fattest;
using vt::test::HaveTool;

class KsFatFile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTool("mtype") || !HaveTool("fsck.fat")) GTEST_SKIP() << "mtools/dosfstools";
    ksRegisterFileSystems();
    m_.MakeWithNtmachine({"--disk", "64M"});
  }

  std::string Dir() const { return m_.Root(); }
  std::string Image() const { return m_.Img(0); }
  std::string Log() const { return m_.Log(); }

  // The disk library opened on the machine, C: found.
  void OpenLib() {
    ASSERT_EQ(m_.Open(), 0) << Log();
    c_ = vt::test::PartAt(0, 63);
    ASSERT_NE(c_, nullptr);
    ASSERT_EQ(c_->ucFsType, FS_FAT);
    partSects_ = c_->ulSize;
  }
  void CloseLib() {
    c_ = nullptr;
    m_.Close();
  }

  std::unique_ptr<FILE_BASE> Open(const char* path, uint32_t mode) {
    return std::unique_ptr<FILE_BASE>(ksFileOpen(path, mode | KSFILE_ENGINE_LAYER, c_, nullptr));
  }
  std::string Mtype(const std::string& name) {
    auto r = vt::test::Run({"mtype", "-i", Image() + "@@32256", "::/" + name});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  FsckReport FsckC() {
    const std::string vol = m_.Dir() / "c.img";
    vt::test::MakeSparseImage(vol, uint64_t{partSects_} * 512);
    CopyRange(Image(), 63 * 512, vol, 0, uint64_t{partSects_} * 512);
    return Fsck(vol);
  }

  vt::test::EngineOverMachine m_;
  partition_info_tag* c_ = nullptr;
  uint32_t partSects_ = 0;
};

TEST_F(KsFatFile, BothViewsAgree) {
  const std::string ours = Pattern(70000, 21);  // several clusters, a partial last one
  const std::string theirs = Pattern(45678, 22);
  OpenLib();
  {
    auto f = Open("\\ENGINE.TXT", KSFILE_CREATE_ALWAYS);
    ASSERT_NE(f, nullptr) << Log();
    uint32_t n = 0;
    for (size_t pos = 0; pos < ours.size(); pos += 5000) {
      const uint32_t len = static_cast<uint32_t>(std::min<size_t>(5000, ours.size() - pos));
      ASSERT_EQ(ksFileWrite(f.get(), ours.data() + pos, len, &n), 0);
      EXPECT_EQ(n, len);
    }
    uint64_t size = 0;
    EXPECT_EQ(ksFileSize(f.get(), &size), 0);
    EXPECT_EQ(size, ours.size());
    EXPECT_EQ(ksFileClose(f.get()), 0);
  }
  for (const auto& slot : ksHandleTable) EXPECT_EQ(slot.ulState, KSH_FREE);  // lock and handle given back
  CloseLib();

  // The machine's view (its mtools driver) and mtype read what we wrote.
  EXPECT_TRUE(Mtype("ENGINE.TXT") == ours);
  {
    std::string err;
    auto m = vtm::Machine::Open(Dir(), &err);
    ASSERT_TRUE(m) << err;
    int e = 0;
    vtm::FileView* v = m->View('C', &e);
    ASSERT_TRUE(v) << e;
    std::unique_ptr<vtm::OpenFile> f;
    ASSERT_EQ(v->Open("\\ENGINE.TXT", vtm::OpenMode::kOpenExisting, false, &f), 0);
    std::string got(ours.size() + 10, '\0');
    size_t n = 0;
    ASSERT_EQ(f->Read(0, got.data(), got.size(), &n), 0);
    got.resize(n);
    EXPECT_TRUE(got == ours);
    f->Close();
    // And a file written through the view, for the reverse.
    std::unique_ptr<vtm::OpenFile> w;
    ASSERT_EQ(v->Open("\\VIEW.TXT", vtm::OpenMode::kCreateAlways, true, &w), 0);
    ASSERT_EQ(w->Write(0, theirs.data(), theirs.size()), 0);
    ASSERT_EQ(w->Close(), 0);
  }
  const FsckReport r = FsckC();
  EXPECT_EQ(r.status, 0) << r.text;

  OpenLib();
  {
    auto f = Open("C:\\view.txt", KSFILE_READ);
    ASSERT_NE(f, nullptr) << Log();
    std::string got(theirs.size() + 100, '\0');
    uint32_t n = 0;
    ASSERT_EQ(ksFileRead(f.get(), got.data(), static_cast<uint32_t>(got.size()), &n), 0);
    EXPECT_EQ(n, theirs.size());  // the end of the file ends the read
    got.resize(n);
    EXPECT_TRUE(got == theirs);
  }
}

TEST_F(KsFatFile, ModesSeeksAndSizes) {
  OpenLib();
  const std::string text = "BATCH_FILE_PROCESSED and the rest of the line\r\nnext line\r\n";
  uint32_t n = 0;
  {
    auto f = Open("\\MARK.TXT", KSFILE_CREATE_NEW);
    ASSERT_NE(f, nullptr) << Log();
    ASSERT_EQ(ksFileWrite(f.get(), text.data(), static_cast<uint32_t>(text.size()), &n), 0);
  }
  EXPECT_EQ(Open("\\MARK.TXT", KSFILE_CREATE_NEW), nullptr);  // exists
  EXPECT_EQ(Open("\\NOSUCH.TXT", KSFILE_READ), nullptr);
  EXPECT_EQ(Open("\\WINNT", KSFILE_READ), nullptr);  // a directory
  EXPECT_EQ(Open("\\WINNT\\NEW.TXT", KSFILE_CREATE_ALWAYS), nullptr);  // new files go into the root
  EXPECT_NE(Log().find("Using Kestrelond FAT file I/O library"), std::string::npos);
  {
    auto f = Open("\\MARK.TXT", KSFILE_APPEND);
    ASSERT_NE(f, nullptr);
    uint64_t pos = 0;
    EXPECT_EQ(ksFileTell(f.get(), &pos), 0);
    EXPECT_EQ(pos, text.size());
    ASSERT_EQ(ksFileWrite(f.get(), "tail", 4, &n), 0);
  }
  {
    auto f = Open("\\MARK.TXT", KSFILE_READ);
    ASSERT_NE(f, nullptr);
    EXPECT_NE(ksFileWrite(f.get(), "x", 1, &n), 0);  // opened for reading
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(ksFileSeek(f.get(), 6, KSFILE_SEEK_SET), 0);
    char b[64] = {};
    ASSERT_EQ(ksFileRead(f.get(), b, 14, &n), 0);
    EXPECT_EQ(std::string(b, n), "FILE_PROCESSED");
    EXPECT_EQ(ksFileSeek(f.get(), 0, KSFILE_SEEK_CUR), KSERR_NOT_APPLICABLE);
    EXPECT_EQ(ksFileSeek(f.get(), 0, KSFILE_SEEK_END), KSERR_NOT_APPLICABLE);
    EXPECT_EQ(ksFileSeek(f.get(), 100000, KSFILE_SEEK_SET), KSERR_FILE_SEEK);
    uint32_t attrs = 0;
    EXPECT_EQ(f->GetAttributes(&attrs), 0);
    EXPECT_EQ(f->SetAttributes(0x20), 0);
  }
  {
    auto f = Open("\\MARK.TXT", KSFILE_READ_WRITE);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ksFileSetSize(f.get(), 5), 0);
    uint64_t size = 0;
    EXPECT_EQ(ksFileSize(f.get(), &size), 0);
    EXPECT_EQ(size, 5u);
  }
  {
    auto f = Open("\\MARK.TXT", KSFILE_CREATE_ALWAYS);  // overwrite: empty again
    ASSERT_NE(f, nullptr);
    uint64_t size = 1;
    EXPECT_EQ(ksFileSize(f.get(), &size), 0);
    EXPECT_EQ(size, 0u);
    ASSERT_EQ(ksFileWrite(f.get(), "new", 3, &n), 0);
  }
  // Initialised without opening, then opened.
  {
    std::unique_ptr<FILE_BASE> f(ksFileOpen("\\MARK.TXT", KSFILE_READ | KSFILE_NO_OPEN | KSFILE_ENGINE_LAYER, c_, nullptr));
    ASSERT_NE(f, nullptr);
    char b[8];
    EXPECT_NE(ksFileRead(f.get(), b, 1, &n), 0);
    ASSERT_EQ(f->Open(), 0);
    ASSERT_EQ(ksFileRead(f.get(), b, 8, &n), 0);
    EXPECT_EQ(std::string(b, n), "new");
  }
  EXPECT_EQ(ksFileOpen("\\MARK.TXT", KSFILE_READ | KSFILE_ENGINE_LAYER, c_, "\\OTHER.TXT"), nullptr);
  EXPECT_EQ(ksFileOpen("\\MARK.TXT", KSFILE_READ | KSFILE_REFUSED | KSFILE_ENGINE_LAYER, c_, nullptr), nullptr);
  CloseLib();
  EXPECT_EQ(Mtype("MARK.TXT"), "new");
  const FsckReport r = FsckC();
  EXPECT_EQ(r.status, 0) << r.text;
}

TEST_F(KsFatFile, LockedPartitionAndMountedVolume) {
  OpenLib();
  // Another holder has the partition locked: the open fails with 29.
  uint32_t h = 0;
  ASSERT_EQ(ksLogOpen(c_, &h), 0);
  ASSERT_EQ(ksLogLock(h), 0);
  EXPECT_EQ(Open("\\BOOT.INI", KSFILE_READ), nullptr);
  EXPECT_NE(Log().find("Error 29"), std::string::npos) << Log();
  EXPECT_EQ(ksLogUnlock(h, 0), 0);
  EXPECT_EQ(ksLogClose(h), 0);

  // A volume the caller mounted is used as it is, and stays mounted.
  {
    FAT_VOLUME vol(c_);
    ASSERT_EQ(vol.Init(), 0);
    {
      auto f = Open("\\MOUNTED.TXT", KSFILE_CREATE_NEW);
      ASSERT_NE(f, nullptr) << Log();
      uint32_t n = 0;
      ASSERT_EQ(ksFileWrite(f.get(), "via the caller's volume", 23, &n), 0);
    }
    EXPECT_EQ(c_->pVolume, &vol);
    FAT_FILE* ff = nullptr;
    ASSERT_EQ(vol.OpenFile("MOUNTED.TXT", &ff, 0), 0);
    EXPECT_EQ(ff->GetSize(), 23u);
    delete ff;
  }
  for (const auto& slot : ksHandleTable) EXPECT_EQ(slot.ulState, KSH_FREE);
  CloseLib();
  EXPECT_EQ(Mtype("MOUNTED.TXT"), "via the caller's volume");
  EXPECT_EQ(FsckC().status, 0);
}

// A write that grows a file, cut off by a power loss at every sector it
// writes: the file then reads as it was, or with a prefix of the new bytes in
// place of the old, at its old or its new size; never with bytes it was not
// given (what the grown cluster held before, here a longer file's remains).
// The rewrite of a text file with a line put in front of it, within its last
// cluster and across a cluster boundary, and a size set beyond the end.
TEST_F(KsFatFile, AGrowingWriteCutAnywhereShowsOnlyBytesItWasGiven) {
  struct Case {
    const char* what;
    size_t oldSize, front;  // the file's size; the bytes put in front
    size_t grow;            // the size set this far beyond the end instead
  };
  const Case cases[] = {{"inside the last cluster", 400, 23, 0},
                        {"across a cluster boundary", 2040, 23, 0},
                        {"a size set beyond the end", 300, 0, 2700}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string old = Pattern(c.oldSize, 5);
    {
      // The cluster's slack holds what a longer file left there.
      OpenLib();
      auto f = Open("\\GROW.TXT", KSFILE_CREATE_ALWAYS);
      ASSERT_NE(f, nullptr) << Log();
      const std::string longer = std::string(6000, '#');
      uint32_t n = 0;
      ASSERT_EQ(ksFileWrite(f.get(), longer.data(), static_cast<uint32_t>(longer.size()), &n), 0);
      ASSERT_EQ(ksFileSetSize(f.get(), 0), 0);
      ASSERT_EQ(ksFileSeek(f.get(), 0, KSFILE_SEEK_SET), 0);
      ASSERT_EQ(ksFileWrite(f.get(), old.data(), static_cast<uint32_t>(old.size()), &n), 0);
      f.reset();
      CloseLib();
    }
    ASSERT_EQ(Mtype("GROW.TXT"), old);
    const std::string saved = m_.Root() + "/saved.img";
    vt::test::Run({"cp", "--sparse=always", Image(), saved});
    // What the write makes: the new text, and where it goes.
    std::string want;
    std::string data;
    if (c.grow == 0) {
      data = std::string(c.front, 'M');
      data.back() = '\n';
      data += old;
      want = data;
    } else {
      want = old + std::string(c.grow, '\0');
    }
    uint64_t spent = 0;
    auto write = [&]() {
      OpenLib();
      const uint64_t from = vtm::SectorWritesThisProcess();
      auto f = Open("\\GROW.TXT", KSFILE_READ_WRITE);
      if (!f) return -1;
      uint32_t n = 0;
      const int rc = c.grow ? ksFileSetSize(f.get(), want.size())
                            : ksFileWrite(f.get(), data.data(), static_cast<uint32_t>(data.size()), &n);
      f.reset();
      spent = vtm::SectorWritesThisProcess() - from;
      CloseLib();
      return rc;
    };
    // Counted under a budget the write never reaches, each request traced.
    vtm::ResetSectorWritesForTesting();
    const std::string trace = m_.Root() + "/writes.trace";
    std::remove(trace.c_str());
    setenv("VT_FAIL_WRITES_AFTER", "1000000000", 1);
    setenv("VT_WRITE_TRACE", trace.c_str(), 1);
    const int whole = write();
    unsetenv("VT_WRITE_TRACE");
    unsetenv("VT_FAIL_WRITES_AFTER");
    ASSERT_EQ(whole, 0) << Log();
    const uint64_t total = spent;
    ASSERT_EQ(Mtype("GROW.TXT"), want);
    EXPECT_EQ(FsckC().status, 0);
    ASSERT_GT(total, 1u);
    // A cut before each request, and one inside each of several sectors.
    std::vector<uint64_t> points;
    {
      std::istringstream lines(vt::test::ReadFile(trace));
      uint64_t at = 0, n = 0;
      while (lines >> n) {
        points.push_back(at);
        if (n > 1) points.push_back(at + 1);
        at += n;
      }
      ASSERT_EQ(at, total);
    }
    for (uint64_t k : points) {
      SCOPED_TRACE("cut after " + std::to_string(k) + " of " + std::to_string(total) + " sector writes");
      vt::test::Run({"cp", "--sparse=always", saved, Image()});
      vtm::ResetSectorWritesForTesting();
      // The budget counts from the library's open, which writes nothing here.
      setenv("VT_FAIL_WRITES_AFTER", std::to_string(k).c_str(), 1);
      write();
      unsetenv("VT_FAIL_WRITES_AFTER");
      const std::string got = Mtype("GROW.TXT");
      ASSERT_TRUE(got.size() == old.size() || got.size() == want.size()) << got.size();
      for (size_t i = 0; i < got.size(); ++i) {
        const bool fromOld = i < old.size() && got[i] == old[i];
        const bool fromNew = got[i] == want[i];
        ASSERT_TRUE(fromOld || fromNew) << "byte " << i << " is " << int(static_cast<unsigned char>(got[i]));
      }
    }
  }
}

}  // namespace
