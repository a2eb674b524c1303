// A FAT drive's view keeps what it read while the image is unchanged; every
// change is seen at once: one made through the view, one made by another
// process (mtools on the image), and one made through the machine's disks.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/machine/machine.h"
#include "tests/support/fixture.h"

namespace vtm {
namespace {

using vt::test::TempDir;

std::string ReadAll(FileView* v, const std::string& path, int* rc) {
  std::unique_ptr<OpenFile> f;
  *rc = v->Open(path, OpenMode::kOpenExisting, false, &f);
  if (*rc != 0) return {};
  std::string s(static_cast<size_t>(f->Size()), '\0');
  size_t got = 0;
  *rc = f->Read(0, s.data(), s.size(), &got);
  f->Close();
  s.resize(got);
  return s;
}

void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(60)); }

TEST(ViewCache, EveryChangeIsSeenWhereverItComesFrom) {
  if (!vt::test::HaveTool("mcopy")) GTEST_SKIP() << "mtools";
  TempDir t;
  const std::string dir = t / "m";
  ASSERT_EQ(vt::test::Run({vt::test::BinDir() + "/ntmachine", "new", dir, "--disk", "32M"}).status, 0);
  std::string err;
  std::unique_ptr<Machine> m = Machine::Open(dir, &err);
  ASSERT_TRUE(m) << err;
  FileView* c = m->View('C', nullptr);
  ASSERT_NE(c, nullptr);
  const std::string vol = dir + "/disk0.img@@32256";
  int rc = 0;
  Settle();
  const std::string boot = ReadAll(c, "\\BOOT.INI", &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(ReadAll(c, "\\boot.ini", &rc), boot);  // kept, under any case
  {
    // A kept file that is open still holds the volume: no lock while it is.
    std::unique_ptr<OpenFile> f;
    ASSERT_EQ(c->Open("\\BOOT.INI", OpenMode::kOpenExisting, false, &f), 0);
    EXPECT_TRUE(c->Busy());
    f->Close();
    EXPECT_FALSE(c->Busy());
    ASSERT_EQ(c->Open("\\BOOT.INI", OpenMode::kOpenExisting, false, &f), 0);
    EXPECT_TRUE(c->Busy());
    f.reset();
    EXPECT_FALSE(c->Busy());
  }
  DirEntry e;
  EXPECT_NE(c->Stat("\\NEW.TXT", &e), 0);

  // Another process writes the volume: seen straight after, and once settled.
  const std::string host = t / "new.txt";
  vt::test::WriteFile(host, "from outside");
  ASSERT_EQ(vt::test::Run({"mcopy", "-i", vol, host, "::/NEW.TXT"}).status, 0);
  ASSERT_EQ(c->Stat("\\NEW.TXT", &e), 0);
  EXPECT_EQ(e.size, 12u);
  Settle();
  EXPECT_EQ(ReadAll(c, "\\NEW.TXT", &rc), "from outside");
  vt::test::WriteFile(host, "changed outside!");
  ASSERT_EQ(vt::test::Run({"mcopy", "-o", "-i", vol, host, "::/NEW.TXT"}).status, 0);
  EXPECT_EQ(ReadAll(c, "\\NEW.TXT", &rc), "changed outside!");

  // Through the view.
  Settle();
  EXPECT_EQ(ReadAll(c, "\\NEW.TXT", &rc), "changed outside!");
  {
    std::unique_ptr<OpenFile> f;
    ASSERT_EQ(c->Open("\\NEW.TXT", OpenMode::kCreateAlways, true, &f), 0);
    ASSERT_EQ(f->Write(0, "mine", 4), 0);
    ASSERT_EQ(f->Close(), 0);
  }
  EXPECT_EQ(ReadAll(c, "\\NEW.TXT", &rc), "mine");
  EXPECT_EQ(vt::test::Run({"mtype", "-i", vol, "::/NEW.TXT"}).out, "mine");
  std::vector<DirEntry> list;
  ASSERT_EQ(c->List("\\", &list), 0);
  ASSERT_EQ(c->Remove("\\NEW.TXT"), 0);
  EXPECT_NE(c->Stat("\\NEW.TXT", &e), 0);
  std::vector<DirEntry> after;
  ASSERT_EQ(c->List("\\", &after), 0);
  EXPECT_EQ(after.size() + 1, list.size());

  // Through the machine's disks: the root directory wiped.
  Settle();
  ASSERT_EQ(c->Stat("\\BOOT.INI", &e), 0);
  // FAT16 made by mkfs.fat: the root directory follows the reserved sectors
  // and both FATs; found from the boot sector.
  uint8_t bs[512];
  ASSERT_EQ(m->GetDisk(0)->Read(63, 1, bs), IoStatus::kOk);
  const uint64_t reserved = bs[14] | bs[15] << 8, fats = bs[16], perFat = bs[22] | bs[23] << 8;
  const uint64_t root = 63 + reserved + fats * perFat;
  std::vector<uint8_t> zeros(512 * 4, 0);
  ASSERT_EQ(m->GetDisk(0)->Write(root, 4, zeros.data()), IoStatus::kOk);
  ASSERT_EQ(m->GetDisk(0)->Flush(), IoStatus::kOk);
  EXPECT_NE(c->Stat("\\BOOT.INI", &e), 0);
  EXPECT_NE(ReadAll(c, "\\BOOT.INI", &rc), boot);
}

}  // namespace
}  // namespace vtm
