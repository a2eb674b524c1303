// The catalogue's name table and records, and the lookup of a path by its
// long form on a FAT drive whose 8.3 aliases mdir shows.
#include <regex>

#include "mover/filedb/catalogue.h"
#include "tests/mover/filedb/filedb_fixture.h"

namespace vt::test {
namespace {

using ksutil::Catalogue;
using ksutil::Key;

// zlib complements the start value it is given, so passing all ones makes its register begin at
// zero. Python's result is the reference for each text, and the last check pins one value as a
// constant.
TEST(Catalogue, HashIsZlibCrc32FromAllOnes) {
  if (!HaveTool("python3")) GTEST_SKIP() << "needs python3";
  for (const char* text : {"ABC", "C:\\WINNT\\SYSTEM32", "NOTEPAD.EXE", ""}) {
    const RunResult r = vt::test::Run({"python3", "-c", std::string("import sys,zlib;print(zlib.crc32(sys.argv[1].encode(), "
                                                          "0xFFFFFFFF))"),
                             text});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ksutil::Crc32(text), std::stoul(r.out)) << text;
  }
  EXPECT_EQ(ksutil::Crc32("ABC"), 0xA33D25A5u);
}

// A key is a hash and an index that counts the texts sharing that hash. Adding a known text gives
// back its key instead of a new index, which is why index 2 finds nothing at the end.
TEST(Catalogue, SameHashTextsGetIndexesInOrderAndTheirOwnTexts) {
  ksutil::NameTable t;
  Key a, b, again;
  // Makes sure that the two texts really collide; without that the indexes below would prove
  // nothing.
  ASSERT_EQ(ksutil::Crc32("F1993B9A.TXT"), 0x743DADCAu);
  ASSERT_EQ(ksutil::Crc32("F2260840.TXT"), 0x743DADCAu);
  ASSERT_EQ(t.AddName("F1993B9A.TXT", &a), S_OK);
  ASSERT_EQ(t.AddName("F2260840.TXT", &b), S_OK);
  ASSERT_EQ(t.AddName("F1993B9A.TXT", &again), S_OK);
  EXPECT_EQ(a.hash, b.hash);
  EXPECT_EQ(a.index, 0);
  EXPECT_EQ(b.index, 1);
  EXPECT_TRUE(again == a);
  char buf[32];
  uint32_t size = sizeof buf;
  ASSERT_EQ(t.GetName(b.hash, b.index, buf, &size), S_OK);
  EXPECT_STREQ(buf, "F2260840.TXT");
  // Size goes in as the room in the buffer and comes back as the bytes used: 12 characters and the
  // NUL.
  EXPECT_EQ(size, 13u);
  // Room for five bytes gives four characters and the NUL, still with S_OK, so the result code
  // does not tell a caller that the text was cut.
  size = 5;  // too small: cut, size left
  ASSERT_EQ(t.GetName(a.hash, a.index, buf, &size), S_OK);
  EXPECT_STREQ(buf, "F199");
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(t.GetName(a.hash, 2, buf, &size), E_FAIL);
  Key k;
  EXPECT_EQ(t.FindName("f1993b9a.txt", &k), E_FAIL);  // callers hand in upper case
}

// A suite name of its own, since GoogleTest does not let TEST and TEST_F share one.
class CatalogueOnMachine : public FileDbTest {};

TEST_F(CatalogueOnMachine, RecordsFoundByAnyCaseAndByTheLongFormOfAShortPath) {
  if (!HaveTool("mdir")) GTEST_SKIP() << "needs mtools";
  // The library stays unregistered: this test uses the catalogue's classes directly and creates no
  // COM object.
  Make(true, "", false);
  const std::string h = dir_ / "h";
  WriteFile(h, "x");
  Mtools({"mmd", "::/Program Files"});
  Mtools({"mmd", "::/Program Files/Long Name Dir"});
  Mtools({"mcopy", h, "::/Program Files/Long Name Dir/Read Me.txt"});
  // The aliases as mdir shows them.
  const std::string root = Mtools({"mdir", "-a", "::/"}).out;
  const std::string inner = Mtools({"mdir", "-a", "::/Program Files"}).out;
  const std::string file = Mtools({"mdir", "-a", "::/Program Files/Long Name Dir"}).out;
  // The matches point into root, inner and file, so those strings have to live until shortPath is
  // built. The aliases are read, not assumed, because mtools picks them.
  std::smatch m1, m2, m3;
  ASSERT_TRUE(std::regex_search(root, m1, std::regex(R"((\S+~\d+)\s+<DIR>.*Program Files)")));
  ASSERT_TRUE(std::regex_search(inner, m2, std::regex(R"((\S+~\d+)\s+<DIR>.*Long Name Dir)")));
  // mdir shows base name and extension in separate columns, so they are captured apart and joined
  // with a dot below.
  ASSERT_TRUE(std::regex_search(file, m3, std::regex(R"((\S+~\d+) +(\S+) .*Read Me\.txt)")));
  const std::string shortPath =
      "D:\\" + m1[1].str() + "\\" + m2[1].str() + "\\" + m3[1].str() + "." + m3[2].str();

  ksutil::Catalogue cat;
  Key d;
  // This entry makes D: a known drive. Q: gets none, so the AddFolder for it further down leaves
  // no trace.
  ASSERT_EQ(cat.names.AddName("D:", &d), S_OK);
  cat.AddFolder("d:\\Program Files\\Long Name Dir");
  Key name;
  ASSERT_EQ(cat.names.AddName("READ ME.TXT", &name), S_OK);  // a file's name must be known first
  WIN32_FIND_DATAA data{};
  data.nFileSizeLow = 1;
  cat.AddFile("D:\\Program Files\\Long Name Dir\\Read Me.txt", data);
  const ksutil::FileId id = cat.FindFile("D:\\PROGRAM FILES\\LONG NAME DIR\\READ ME.TXT");
  ASSERT_NE(id, 0u);
  EXPECT_EQ(cat.FindFile("d:\\program files\\Long Name Dir\\read me.TXT"), id);
  // The catalogue was given long names only, so this lookup has to turn each alias into its long
  // form through the FAT volume. NOPE~1 only looks like an alias and ends as 0, the id for not
  // found.
  EXPECT_EQ(cat.FindFile(shortPath), id) << shortPath;
  EXPECT_EQ(cat.FindFile("D:\\PROGRAM FILES\\NOPE~1\\READ ME.TXT"), 0u);
  // Folders: parents made along; a folder with files is not removed; a
  // drive never scanned gets nothing.
  const ksutil::FolderId dir = cat.FolderNodeOf(cat.File(id)->folder);
  std::string parentText;
  ASSERT_TRUE(cat.FolderText(cat.Folder(dir)->parent, &parentText));
  EXPECT_EQ(parentText, "D:\\PROGRAM FILES");
  // Refused without a result code, as the folder still holds a file; only hasRecord tells.
  cat.RemoveFolder("D:\\Program Files\\Long Name Dir");
  EXPECT_TRUE(cat.Folder(dir)->hasRecord);
  cat.AddFolder("Q:\\ELSEWHERE");
  Key q;
  EXPECT_EQ(cat.names.FindName("Q:\\ELSEWHERE", &q), E_FAIL);
  // Removed, still found until the purge.
  cat.RemoveFile(shortPath);
  EXPECT_EQ(cat.FindFile("D:\\PROGRAM FILES\\LONG NAME DIR\\READ ME.TXT"), id);
  cat.PurgeFiles();
  EXPECT_EQ(cat.FindFile("D:\\PROGRAM FILES\\LONG NAME DIR\\READ ME.TXT"), 0u);
  // The same call as above takes effect now that the file is purged. The node itself stays
  // reachable by its id and loses only its record.
  cat.RemoveFolder("D:\\Program Files\\Long Name Dir");
  EXPECT_FALSE(cat.Folder(dir)->hasRecord);
}

}  // namespace
}  // namespace vt::test
