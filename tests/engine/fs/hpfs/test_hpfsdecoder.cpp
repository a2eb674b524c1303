// The decoder and populator judge each other: every file the populator
// writes comes back byte for byte, and each kind of damage is named.
#include <functional>

#include <gtest/gtest.h>

#include "tests/engine/fs/hpfs/hpfs_testutil.h"
#include "tests/support/hpfs_decoder.h"

namespace hpfstest {

// The bytes depend on nothing but n and seed, so a test can call Bytes again with the same
// arguments instead of keeping the expected data. A longer string starts with the shorter one of
// the same seed. The arithmetic wraps at 32 bits, which is defined for uint32_t, and bits 16 to 23
// are taken because the low bits of such a generator repeat after a short period.
std::string Bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 7;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

namespace {

PopFile Plain(const std::string& path, std::string data, uint32_t runs) {
  PopFile f;
  f.path = path;
  f.data = std::move(data);
  f.runs = runs;
  return f;
}

}  // namespace

// Sizes and run counts sit on the edges of the allocation tree: 8 runs are the most an fnode lists
// itself and 9 need an ALSEC, while 480 runs fill 12 ALSECs of 40 and 481 need one more level. The
// tests below look files up by these paths and counts, so a change here must be carried there.
std::vector<PopFile> RichFiles() {
  std::vector<PopFile> f;
  f.push_back(Plain("\\A.TXT", Bytes(100, 1), 1));
  f.push_back(Plain("\\EMPTY", "", 0));
  f.push_back(Plain("\\EIGHT.BIN", Bytes(8 * 700, 2), 8));
  // One byte past nine sectors gives 4609 bytes in 10 sectors, so nine runs cannot all be one
  // sector long.
  f.push_back(Plain("\\NINE.BIN", Bytes(9 * 512 + 1, 3), 9));
  f.push_back(Plain("\\R480.BIN", Bytes(480 * 512, 4), 480));
  // Three bytes short still takes 481 sectors, so there is a sector for each of the 481 runs and
  // the last one is partly filled.
  f.push_back(Plain("\\R481.BIN", Bytes(481 * 512 - 3, 5), 481));
  f.push_back(Plain("\\Long file name.text", Bytes(513, 6), 2));
  PopFile inl{"\\EA\\INFNODE", false, Bytes(10, 7), 1, EaForm::kInFnode, {{".TYPE", "Plain Text", 0}}};
  PopFile run{"\\EA\\RUN", false, Bytes(10, 8), 1, EaForm::kRun,
              {{".LONGNAME", Bytes(700, 9), 0}, {"V.RUN", Bytes(900, 10), 1}}};
  PopFile als{"\\EA\\ALSEC", false, Bytes(10, 11), 1, EaForm::kAlsec,
              {{"BIG", Bytes(1500, 12), 0}, {"V.ALSEC", Bytes(1300, 13), 3}}};
  f.push_back(inl);
  f.push_back(run);
  f.push_back(als);
  PopFile dir{"\\EA\\DIRWITHEA", true, "", 0, EaForm::kInFnode, {{"D", "x", 0}}};
  f.push_back(dir);
  for (int i = 0; i < 120; ++i) {
    char name[32];
    snprintf(name, sizeof name, "\\DEEP\\SUB\\F%03d.DAT", i);
    // Sizes go from 0 to 4403 bytes and the run counts cycle through 1, 2 and 3. Some files are
    // too small for the runs asked for: F001.DAT has 37 bytes, one sector, and asks for two.
    f.push_back(Plain(name, Bytes(static_cast<size_t>(i * 37), 100 + i), static_cast<uint32_t>(i % 3 + 1)));
  }
  return f;
}

namespace {

constexpr uint32_t kSects = 40000;

class DecoderTest : public ::testing::Test {
 protected:
  // The volume starts at sector 0 of the image, hence the 0 passed as partition start in these
  // tests. Four entries to a dirblk make the 120 files of \DEEP\SUB grow a tree several levels
  // deep. The layout remembers where the populator put things, so the damage cases can aim at
  // them.
  void SetUp() override {
    image = dir / "vol.img";
    vt::test::MakeSparseImage(image, uint64_t{kSects} * 512);
    opt.partSects = kSects;
    opt.maxPerDirblk = 4;
    files = RichFiles();
    layout = PopulateHpfs(image, 0, opt, files);
  }
  vt::test::TempDir dir;
  std::string image;
  PopOptions opt;
  std::vector<PopFile> files;
  PopLayout layout;
};

TEST_F(DecoderTest, EveryFileComesBackByteForByte) {
  Decoded d = DecodeHpfs(image, 0, kSects);
  ASSERT_TRUE(d.ok()) << d.Report();
  EXPECT_EQ(d.sectsOnVol, kSects);
  EXPECT_EQ(d.label, "POPULATED  ");
  for (const PopFile& f : files) {
    // Decoded directories are keyed with a trailing backslash, files without one.
    const std::string path = f.dir ? f.path + "\\" : f.path;
    ASSERT_TRUE(d.files.count(path)) << path;
    const DecodedFile& g = d.files.at(path);
    EXPECT_EQ(g.dir, f.dir) << path;
    EXPECT_TRUE(g.data == f.data) << path;
    if (!f.dir && !f.data.empty()) {
      // A file cannot have more runs than sectors: 37 bytes with two runs asked for round up to
      // (37 + 511) / 512 = 1 sector, so one run is expected.
      EXPECT_EQ(g.runs, std::min<uint32_t>(f.runs, (f.data.size() + 511) / 512)) << path;
    }
    // This one has to stop the test, since the loop below indexes g.eas by the count of f.eas.
    ASSERT_EQ(g.eas.size(), f.eas.size()) << path;
    for (size_t i = 0; i < f.eas.size(); ++i) {
      EXPECT_EQ(g.eas[i].name, f.eas[i].name);
      EXPECT_TRUE(g.eas[i].value == f.eas[i].value) << path << " " << f.eas[i].name;
    }
  }
  EXPECT_EQ(d.files.at("\\NINE.BIN").alsecs, 1u);
  EXPECT_EQ(d.files.at("\\R480.BIN").alsecs, 12u);
  // 481 runs at 40 to a leaf ALSEC need 13, one more than the 12 the fnode names directly for 480
  // runs, so a node ALSEC comes between.
  EXPECT_EQ(d.files.at("\\R481.BIN").alsecs, 14u);  // one node ALSEC over 13 leaf ALSECs
  EXPECT_GE(d.maxDirblkDepth, 3u);
  EXPECT_EQ(d.dirblksOutsideBand, 0u);
}

TEST_F(DecoderTest, DirblksOutsideTheBandAreOwnedThroughTheBitmap) {
  const std::string img2 = dir / "out.img";
  vt::test::MakeSparseImage(img2, uint64_t{kSects} * 512);
  PopOptions o = opt;
  o.dirblksOutsideBand = true;
  o.bad = {39000, 39001, 39998};
  PopulateHpfs(img2, 0, o, files);
  Decoded d = DecodeHpfs(img2, 0, kSects);
  ASSERT_TRUE(d.ok()) << d.Report();
  EXPECT_GT(d.dirblksOutsideBand, 10u);
  // The comparison covers order as well as content, so the bad sectors above are listed in the
  // order the decoder gives them back.
  EXPECT_EQ(d.badList, o.bad);
}

// One row of the damage table: apply changes the populated image at places taken from the layout,
// and expect is the text the decoder's report is then searched for.
struct Damage {
  const char* what;
  std::function<void(const std::string&, const PopLayout&)> apply;
  const char* expect;
};

TEST_F(DecoderTest, EachKindOfDamageIsNamed) {
  const std::string clean = dir / "clean.img";
  vt::test::Run({"cp", "--sparse=always", image, clean});
  const std::vector<Damage> table = {
      {"super signature", [](auto& i, auto&) { Poke32(i, 0, 16, 0, 1); }, "super block: signatures"},
      {"super changed, spare not", [](auto& i, auto&) { Poke(i, 0, 16, 200, {1}); }, "super block checksum"},
      {"spare changed", [](auto& i, auto&) { Poke(i, 0, 17, 200, {1}); }, "spare block checksum"},
      {"free sector marked used", [](auto& i, auto& l) { SetBitmapBit(i, 0, l, kSects - 1, false); },
       "used but owned by nothing"},
      {"root fnode marked free", [](auto& i, auto& l) { SetBitmapBit(i, 0, l, l.rootFnode, true); }, "but free"},
      {"fnode parent", [](auto& i, auto& l) { Poke32(i, 0, l.fnodes.at("\\A.TXT"), 28, 5); }, "fnode parent pointer"},
      {"ALSEC self", [](auto& i, auto& l) { Poke32(i, 0, l.alsecs.at("\\NINE.BIN")[0], 4, 7); },
       "signature or self pointer"},
      {"leaf logical", [](auto& i, auto& l) { Poke32(i, 0, l.alsecs.at("\\NINE.BIN")[0], 20 + 12, 9); },
       "leaf logical"},
      {"alloc header count", [](auto& i, auto& l) { Poke(i, 0, l.fnodes.at("\\A.TXT"), 60, {3}); }, "free + used"},
      {"size differs", [](auto& i, auto& l) { Poke32(i, 0, l.fnodes.at("\\A.TXT"), 160, 99); },
       "size in the entry and in the fnode"},
      {"runs shorter than size", [](auto& i, auto& l) { Poke32(i, 0, l.fnodes.at("\\EIGHT.BIN"), 160, 8 * 700 + 2000); },
       "sectors for"},
      {"shared run", [](auto& i, auto& l) { Poke32(i, 0, l.fnodes.at("\\A.TXT"), 72, l.firstRun.at("\\EIGHT.BIN")); },
       "already owned"},
      {"EA ALSEC parent", [](auto& i, auto& l) { Poke32(i, 0, l.eaSect.at("\\EA\\ALSEC"), 8, 3); }, "EA ALSEC"},
      {"code page table", [](auto& i, auto& l) { Poke(i, 0, l.cpData, 40, {0x41}); }, "entry checksum"},
      {"bad count", [](auto& i, auto&) { Poke32(i, 0, 16, 20, 0xFFFFFFF0); }, "count beyond"},
      {"down pointer loop", [](auto& i, auto& l) {
         // The last entry of the root's top dirblk points down to the top itself.
         const uint32_t top = l.rootDirblk;
         // In a dirblk the word at offset 4 is the offset of the first free byte, and entries
         // start at 20, each beginning with its 16-bit length. The walk adds up lengths until it
         // reaches the free space, which leaves `last` at the end entry.
         const uint32_t freeOff = Peek32(i, 0, top, 4);
         std::vector<uint8_t> b = vt::test::ReadSectors(i, top, 4);
         uint32_t pos = 20, last = 20;
         while (pos < freeOff) { last = pos; pos += b[pos] | (b[pos + 1] << 8); }
         const uint32_t len = b[last] | (b[last + 1] << 8);
         // Flag bit 4 says that the last four bytes of the entry are a down pointer. Without it
         // the write would hit other data and the case would test something else, so it fails
         // loudly.
         if (b[last + 2] & 4) Poke32(i, 0, top, last + len - 4, top);
         else ADD_FAILURE() << "root end entry has no down pointer";
       }, "dirblk"},
      {"end entry gone", [](auto& i, auto& l) {
         const uint32_t top = l.dirblks.at("\\EA\\").front();
         const uint32_t freeOff = Peek32(i, 0, top, 4);
         // An end entry without a down pointer is 32 bytes long, so it starts at freeOff - 32. Its
         // flags are at offset 2, and zeroing them removes the end mark.
         Poke(i, 0, top, freeOff - 32 + 2, {0});
       }, "no end entry"},
      {"order", [](auto& i, auto& l) {
         const uint32_t top = l.dirblks.at("\\EA\\").front();
         // The offset is 20 for the dirblk header, 36 for the first entry, which stands for the
         // parent, and 31 to the name within the second entry.
         Poke(i, 0, top, 20 + 36 + 31, {'Z'});  // ALSEC -> ZLSEC sorts after INFNODE
       }, "out of order"},
  };
  for (const Damage& dmg : table) {
    SCOPED_TRACE(dmg.what);
    // Damage is not undone, so the image is copied afresh before each case. The layout still fits,
    // because the copy has every structure at its old place.
    vt::test::Run({"cp", "--sparse=always", clean, image});
    dmg.apply(image, layout);
    Decoded d = DecodeHpfs(image, 0, kSects);
    // One damage may raise several complaints; the test asks just that the expected one is among
    // them.
    EXPECT_TRUE(d.Has(dmg.expect)) << d.Report();
  }
}

// The value for "abc" follows from adding each byte and rotating left by 7: 0x61 becomes 0x3080,
// adding 0x62 gives 0x30E2 and then 0x187100, adding 0x63 gives 0x187163 and then 0x0C38B180.
TEST(HpfsChecksum, KnownValues) {
  std::vector<uint8_t> zero(512, 0);
  EXPECT_EQ(Chksum(zero.data(), 512), 0u);
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(Chksum(abc, 3), 0x0C38B180u);
}

}  // namespace
}  // namespace hpfstest
