// OS/2 extended attributes on FAT.  No Linux tool writes them: the EA files
// here are written from the file's documented layout, placed on volumes made
// by mkfs.fat with mcopy and given their OS/2 name by a byte patch.  Good and
// corrupt files, the 64 KB buffer limits, 64 KB clusters, clearing the
// handles (mdir must still list every long name), and corrupted bytes at
// random.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/kernel/kserror.h"
#include "engine/core/kernel/kspref.h"
#include "engine/fs/fat/fatea.h"
#include "engine/fs/fat/fatvol.h"
#include "tests/engine/fs/fat/fat_fixture.h"
#include "tests/engine/fs/fat/fat_image.h"
#include "tests/engine/fs/fat/fatvol_testutil.h"
#include "tests/support/test_bridge.h"

namespace {

using namespace fattest;
using namespace fatvoltest;
using Bytes = std::vector<uint8_t>;
using vt::test::TempDir;
using vt::test::TestBridge;

// Builds OS/2 EA files byte by byte, puts them on FAT volumes and tests how they are checked, read
// and cleared. The small helpers nest: values go into Entry, entries into Record, and records into
// an EaFile, whose Build lays out the header, the handle table and the clusters. MakeEaVolume
// copies the result onto a volume, renames it, gives three files the handles 1 to 3 and opens a
// machine on it. Damage has to be put into the EaFile before that call; only the random test
// writes into the finished machine image. All numbers are stored low byte first.
void Put16(Bytes& b, size_t o, uint32_t v) {
  b[o] = static_cast<uint8_t>(v);
  b[o + 1] = static_cast<uint8_t>(v >> 8);
}
// Low half first, so the four bytes come out in little-endian order.
void Put32(Bytes& b, size_t o, uint32_t v) {
  Put16(b, o, v & 0xFFFF);
  Put16(b, o + 2, v >> 16);
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Keeps the low 16 bits only, so a length above 65535 would be cut without notice.
Bytes Word(uint32_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

// EA values: a type and what follows it.
Bytes LengthValue(uint16_t type, const std::string& data) {
  // The length counts the data alone, not the four bytes before it: Ascii("one") is FD FF 03 00
  // and three letters, 7 bytes.
  return Cat({Word(type), Word(static_cast<uint32_t>(data.size())), Bytes(data.begin(), data.end())});
}
Bytes Ascii(const std::string& s) { return LengthValue(0xFFFD, s); }
// A count and then complete values, each with its own type. Since an element may itself be a Mvmt,
// calls can be nested to any depth, which the recursion tests use.
Bytes Mvmt(const std::vector<Bytes>& elems) {
  Bytes out = Cat({Word(0xFFDF), Word(static_cast<uint32_t>(elems.size()))});
  for (const Bytes& e : elems) out.insert(out.end(), e.begin(), e.end());
  return out;
}
// Multi-value single-type: a count, then elements of type, length and data.
Bytes Mvst(const std::vector<Bytes>& elems) {
  // The layout is the one Mvmt writes; only the type word at the front is replaced.
  Bytes out = Mvmt(elems);
  Put16(out, 0, 0xFFDE);
  return out;
}

// One entry of an EA list.
Bytes Entry(const std::string& name, const Bytes& value, uint8_t flag = 0) {
  // The name's length byte leaves out the closing zero, which is still written. An entry thus
  // takes 4 + name + 1 + value bytes: "N" with Ascii("v") makes 4 + 1 + 1 + 5 = 11.
  Bytes out = {flag, static_cast<uint8_t>(name.size())};
  const Bytes len = Word(static_cast<uint32_t>(value.size()));
  out.insert(out.end(), len.begin(), len.end());
  out.insert(out.end(), name.begin(), name.end());
  out.push_back(0);
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// A record: "EA", the list size at 26 (the entries plus the 4 bytes of the
// size itself, unless `listSize` says otherwise), the entries from 30.
Bytes Record(const Bytes& entries, int64_t listSize = -1) {
  Bytes out(30, 0);
  out[0] = 'E';
  out[1] = 'A';
  // A negative listSize means that the right size is computed, for instance 11 + 4 = 15 for one
  // entry of 11 bytes. Corrupt rows pass their own to make the field wrong.
  Put32(out, 26, listSize >= 0 ? static_cast<uint32_t>(listSize) : static_cast<uint32_t>(entries.size() + 4));
  out.insert(out.end(), entries.begin(), entries.end());
  return out;
}

// The EA file: a header cluster holding the handle table, then each record
// in whole clusters, handle 1, 2, ... in order.
struct EaFile {
  // Has to equal the cluster size of the volume the file is put on, or the records are not where
  // the reader looks for them.
  uint32_t clustBytes = 2048;
  // Number of clusters the header and the table take, and so the index of the first record's
  // cluster.
  uint32_t base0 = 1;
  std::vector<Bytes> records;  // handle i + 1
  // Works on raw offsets, for damage that the fields above cannot express.
  std::function<void(Bytes&)> patch;  // applied to the finished bytes

  // The table fills the header clusters from byte 512 on, two bytes per handle: (2048 - 512) / 2 =
  // 768.
  uint32_t Handles() const { return (base0 * clustBytes - 512) / 2; }
  // Cluster index of each record.
  std::vector<uint32_t> Index() const {
    // Holds one element more than there are records, the end of the file in clusters. GoodFile
    // gives 1, 2, 3 and 5, as its third record takes two clusters.
    std::vector<uint32_t> at;
    uint32_t next = base0;
    for (const Bytes& r : records) {
      at.push_back(next);
      next += static_cast<uint32_t>((r.size() + clustBytes - 1) / clustBytes);
    }
    at.push_back(next);  // the end
    return at;
  }
  Bytes Build() const {
    const std::vector<uint32_t> at = Index();
    Bytes out(uint64_t{at.back()} * clustBytes, 0);
    out[0] = 'E';
    out[1] = 'D';
    // 240 bases of two bytes from offset 32 end exactly at 512, where the handle table starts.
    for (uint32_t i = 0; i < 240; ++i) Put16(out, 32 + 2 * i, base0);
    // 0xFFFF marks a handle without a record. Entry 0 of the table keeps it, since records start
    // at handle 1.
    for (uint32_t h = 0; h < Handles(); ++h) Put16(out, 512 + 2 * h, 0xFFFF);
    for (size_t i = 0; i < records.size(); ++i) {
      // The entry is relative to the page base, so the first record is stored as 0. Zero is
      // therefore a valid entry and cannot mean unused.
      Put16(out, 512 + 2 * (i + 1), at[i] - base0);
      std::copy(records[i].begin(), records[i].end(), out.begin() + uint64_t{at[i]} * clustBytes);
    }
    // Last, so that nothing written above can undo the damage.
    if (patch) patch(out);
    return out;
  }
};

// Three sound records that differ on purpose: a single value, a list with nested values and one
// flagged entry, and a value too long for one 2 KB cluster. The last is 30 + 10 + 3004 = 3044
// bytes.
EaFile GoodFile() {
  EaFile f;
  f.records.push_back(Record(Entry(".TYPE", Ascii("Plain Text"))));
  f.records.push_back(Record(Cat({Entry(".LONGNAME", Ascii("A file with a long name"), 0x80),
                                  Entry(".HISTORY", Mvmt({Ascii("made"), LengthValue(0xFFFE, "\x01\x02\x03")})),
                                  Entry(".KEYPHRASES", Mvst({Ascii("one"), Ascii("two")}))})));
  // Two clusters.
  f.records.push_back(Record(Entry(".ICON", LengthValue(0xFFF9, Pattern(3000, 9)))));
  return f;
}

// A volume with the EA file in its root and the handles in the entries.
struct EaVolume {
  TempDir tmp;
  std::string vol;
  uint64_t sectors;
  std::unique_ptr<FatMachine> m;
  Bytes ea;
};

// Returns a value, so failures inside are EXPECTs and the test goes on. Without the EA file the
// three handles are still written, which leaves files pointing to records that do not exist.
std::unique_ptr<EaVolume> MakeEaVolume(const EaFile& file, uint64_t sectors = 32768,
                                       std::vector<std::string> mkfs = {"-F", "16", "-s", "4"}, bool withEa = true) {
  auto v = std::make_unique<EaVolume>();
  v->sectors = sectors;
  v->vol = v->tmp / "vol.img";
  MkfsFat(v->vol, sectors, mkfs);
  FillVolume(v->vol, v->tmp.path(),
             {{"::A.BIN", Pattern(5000, 1)}, {"::B.TXT", "bee"}, {"::SUB/C.BIN", Pattern(300, 3)}});
  if (withEa) {
    v->ea = file.Build();
    const std::string host = v->tmp / "ea";
    vt::test::WriteFile(host, std::string(v->ea.begin(), v->ea.end()));
    // Copied under a plain 8.3 name first, because the OS/2 name has blanks within it and is
    // patched in afterwards.
    EXPECT_EQ(Mtools("mcopy", v->vol, {host, "::EADATA.SF"}).status, 0);
  }
  {
    FatImage img(v->vol);
    if (withEa) {
      const uint64_t e = img.Entry("EADATA.SF");
      EXPECT_NE(e, 0u);
      // The 11 bytes of a directory entry's name, 8 for the name and 3 for the extension, both
      // with blanks and no dot.
      const std::string name = "EA DATA  SF";
      for (size_t i = 0; i < 11; ++i) img.At(e + i) = static_cast<uint8_t>(name[i]);
      img.At(e + 11) = 0x06;  // hidden, system
    }
    // Bytes 20 and 21 of a FAT12 or FAT16 directory entry hold the EA handle. FAT32 uses the same
    // two for the upper half of the start cluster.
    img.Put16(img.Entry("A.BIN") + 20, 1);
    img.Put16(img.Entry("B.TXT") + 20, 2);
    img.Put16(img.Entry("SUB/C.BIN") + 20, 3);
    img.Save();
  }
  // The partition type is 0x06 for every volume, the FAT12 one of the 64 KB cluster test included.
  v->m = std::make_unique<FatMachine>(sectors, 0x06);
  v->m->PutVolume(v->vol);
  v->m->Open();
  return v;
}

// ---------------------------------------------------------------------------

TEST(FatEa, GoodFileReadsAndChecks) {
  const EaFile file = GoodFile();
  auto v = MakeEaVolume(file);
  // Other systems see a sound volume.
  const auto fsck = vt::test::Run({"fsck.fat", "-n", v->vol});
  EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;

  TestBridge bridge;
  FAT_VOLUME vol(v->m->Part());
  ASSERT_EQ(vol.Init(), 0);
  EXPECT_EQ(vol.CheckEas(), 0) << v->m->Log();
  EXPECT_EQ(vol.statEaFileSize, v->ea.size());
  Bytes buf(FAT_EA_BUF_BYTES);
  for (uint16_t h = 1; h <= 3; ++h) {
    ASSERT_EQ(vol.GetEA(h, buf.data(), FAT_EA_BUF_BYTES), 0) << h;
    const Bytes& rec = file.records[h - 1];
    // Only the record's own length is compared; what follows in the buffer is the rest of its last
    // cluster.
    EXPECT_TRUE(std::equal(rec.begin(), rec.end(), buf.begin())) << h;
  }
  uint32_t idx = 0;
  EXPECT_EQ(vol.GetEAClustIdx(3, &idx), 0);
  // Page base 1 plus the stored entry 2.
  EXPECT_EQ(idx, 3u);
  // Clusters 3 and 4, the last two of the five in the file.
  EXPECT_EQ(vol.GetEAClustsAllocated(3), 2u);
  // Handle 0 and the first one after the three records both hold 0xFFFF.
  EXPECT_EQ(vol.GetEAClustIdx(0, &idx), KSERR_FAT_EA_INDEX_DELETED);
  EXPECT_EQ(vol.GetEAClustIdx(4, &idx), KSERR_FAT_EA_INDEX_DELETED);
  // The handle equal to the table's entry count is the first out of range.
  EXPECT_EQ(vol.GetEAClustIdx(static_cast<uint16_t>(file.Handles() - 1), &idx), KSERR_FAT_EA_INDEX_DELETED);
  EXPECT_EQ(vol.GetEAClustIdx(static_cast<uint16_t>(file.Handles()), &idx), KSERR_FAT_EA_INDEX_RANGE);
}

TEST(FatEa, LoaderLoadsRecordsAndTakesMissingOnesAsNone) {
  const EaFile file = GoodFile();
  auto v = MakeEaVolume(file);
  TestBridge bridge;
  FAT_EA ea;
  ASSERT_EQ(ea.Init(v->m->Part()), 0);
  EXPECT_EQ(ea.LoadEa(2), 0);
  EXPECT_EQ(ea.loaded, 1u);
  EXPECT_TRUE(std::equal(file.records[1].begin(), file.records[1].end(), ea.eaBuf));
  // Handle 0, an unused one, the first past the table and the highest possible. GetEAClustIdx has
  // error codes for such handles, but the loader takes them as a file without EAs: it returns 0
  // with nothing loaded.
  for (uint16_t none : {uint16_t{0}, uint16_t{4}, static_cast<uint16_t>(file.Handles()), uint16_t{0xFFFF}}) {
    EXPECT_EQ(ea.LoadEa(none), 0) << none;
    // Also shows that the record loaded before does not stay marked as loaded.
    EXPECT_EQ(ea.loaded, 0u) << none;
  }
  // Filled beforehand, so that the empty result must have been written by GetLongname.
  char name[8] = "x";
  EXPECT_EQ(ea.GetLongname(name), 0);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(ea.UnInit(), 0);
  // UnInit has to let go of the partition, or a later volume would find it still held.
  EXPECT_EQ(v->m->Part()->pVolume, nullptr);
}

TEST(FatEa, VolumeWithoutEaFile) {
  auto v = MakeEaVolume(EaFile{}, 32768, {"-F", "16", "-s", "4"}, false);
  TestBridge bridge;
  // A missing EA file is fine for the check, whereas LoadEa below reports it as not found.
  EXPECT_EQ(ksCheckFatEas(v->m->Part()), 0);
  FAT_EA ea;
  ASSERT_EQ(ea.Init(v->m->Part()), 0);
  EXPECT_EQ(ea.LoadEa(1), KSERR_FAT_FILE_NOT_FOUND);
  EXPECT_EQ(ea.loaded, 0u);
}

// A page whose base is 0xFFFF holds deleted handles: passed over.
TEST(FatEa, DeletedPageIsPassedOver) {
  EaFile file = GoodFile();
  file.patch = [](Bytes& b) {
    // Page 0 keeps its base, so handles 1 to 3 stay readable while every later page is deleted.
    for (uint32_t i = 1; i < 240; ++i) Put16(b, 32 + 2 * i, 0xFFFF);
    // A plain entry in a deleted page: the page's base decides, so the handle still counts as
    // deleted although its own entry is not 0xFFFF.
    Put16(b, 512 + 2 * 130, 0);  // handle 130: page 1
  };
  auto v = MakeEaVolume(file);
  TestBridge bridge;
  FAT_VOLUME vol(v->m->Part());
  ASSERT_EQ(vol.Init(), 0);
  EXPECT_EQ(vol.CheckEas(), 0) << v->m->Log();
  uint32_t idx = 0;
  EXPECT_EQ(vol.GetEAClustIdx(130, &idx), KSERR_FAT_EA_INDEX_DELETED);
}

// The 64 KB record buffer: a list of 65536 - 26 bytes fits, one more byte
// does not.
TEST(FatEa, RecordBufferLimit) {
  for (const uint32_t extra : {0u, 1u}) {
    EaFile file;
    // The list starts at byte 26 of the record, so a list of 65510 bytes makes a record of exactly
    // 65536.
    const uint32_t list = 65536 - 26 + extra;
    // One binary value filling the list: entry = 5 + 3 + value, value = 4 + n.
    const Bytes entry = Entry("BIG", LengthValue(0xFFFE, Pattern(list - 4 - 5 - 3 - 4, 5)));
    file.records.push_back(Record(entry));
    ASSERT_EQ(file.records[0].size(), list + 26u);
    auto v = MakeEaVolume(file);
    TestBridge bridge;
    FAT_VOLUME vol(v->m->Part());
    ASSERT_EQ(vol.Init(), 0);
    Bytes buf(FAT_EA_BUF_BYTES);
    EXPECT_EQ(vol.GetEA(1, buf.data(), FAT_EA_BUF_BYTES), extra ? KSERR_FAT_EA_ALLOCATION : 0);
    if (!extra) {
      EXPECT_TRUE(std::equal(file.records[0].begin(), file.records[0].end(), buf.begin()));
    }
    // The check has the same limit as the reader, but reports the file as corrupt and not the
    // allocation.
    EXPECT_EQ(vol.CheckEas(), extra ? KSERR_FAT_EA_FILE_CORRUPT : 0);
  }
}

// 64 KB clusters: the table and the records are found with 32-bit arithmetic.
TEST(FatEa, SixtyFourKilobyteClusters) {
  EaFile file = GoodFile();
  // 128 sectors of 512 bytes. With four clusters the file is 256 KB long, so offsets within it no
  // longer fit in 16 bits.
  file.clustBytes = 65536;
  auto v = MakeEaVolume(file, 32768, {"-F", "12", "-s", "128"});
  TestBridge bridge;
  {
    FAT_VOLUME vol(v->m->Part());
    ASSERT_EQ(vol.Init(), 0);
    // Checked first, because with any other cluster size the rest would not test what it is meant
    // to.
    ASSERT_EQ(vol.clustBytes, 65536u);
    EXPECT_EQ(vol.CheckEas(), 0) << v->m->Log();
    Bytes buf(FAT_EA_BUF_BYTES);
    ASSERT_EQ(vol.GetEA(3, buf.data(), FAT_EA_BUF_BYTES), 0);
    EXPECT_TRUE(std::equal(file.records[2].begin(), file.records[2].end(), buf.begin()));
    // Pages past the 240 that have a base are out of range.
    uint32_t idx = 0;
    // 240 * 128 = 30720. The 64 KB table has room for 32512 handles, so this one has an entry but
    // no page base and must be refused.
    EXPECT_EQ(vol.GetEAClustIdx(240 * 128, &idx), KSERR_FAT_EA_INDEX_RANGE);
  }
  FAT_EA ea;
  ASSERT_EQ(ea.Init(v->m->Part()), 0);
  EXPECT_EQ(ea.LoadEa(1), 0);
  EXPECT_EQ(ea.loaded, 1u);
}

// ---------------------------------------------------------------------------
// Corrupt files: each gives 2024 with the line that names what is wrong.

struct CorruptRow {
  const char* name;
  // May change the records, which are then laid out as usual, or set a patch for the finished
  // bytes.
  std::function<void(EaFile&)> make;
  // Compared together with the line end, so it has to be the end of a logged line, while other
  // text may come before it.
  const char* line;
};

// Offsets follow from Build: page bases from 32, handles from 512 and the first record at 2048. A
// base of 20 asks for a header of 20 clusters in a file of five. A base of 33 gives (67584 - 512)
// / 2 = 33536 handles, or 262 pages, more than the 240 that have a base. Setting handle 9 to 0
// makes it smaller than handle 3's entry of 2, with the unused handles between them passed over.
std::vector<CorruptRow> CorruptRows() {
  // Wraps a byte patch into the form a row needs. The inner function keeps its own copy of p,
  // since it is called long after this one returned.
  auto bytes = [](std::function<void(Bytes&)> p) { return [p](EaFile& f) { f.patch = p; }; };
  return {
      {"HeaderSignature", bytes([](Bytes& b) { b[1] = 'X'; }), "EA Signature invalid"},
      {"HeaderBasesDecrease", bytes([](Bytes& b) { Put16(b, 32 + 2 * 10, 0); }), "Invalid EA header (values decreased)"},
      {"PageBaseZero", bytes([](Bytes& b) { Put16(b, 32, 0); }), "Invalid EA header (page base 0)"},
      {"TableBeyondFile", bytes([](Bytes& b) { for (int i = 0; i < 240; ++i) Put16(b, 32 + 2 * i, 20); }),
       "EA file shorter than its handle table"},
      {"TooManyPages", bytes([](Bytes& b) { for (int i = 0; i < 240; ++i) Put16(b, 32 + 2 * i, 33); }),
       "Too many pages allocated in the EA file"},
      {"PageFirstEntry", bytes([](Bytes& b) { Put16(b, 512 + 2 * 128, 5); }),
       "Invalid EA page (first entry is not 0xFFFF)"},
      {"PageEntriesDecrease", bytes([](Bytes& b) { Put16(b, 512 + 2 * 9, 0); }), "Invalid EA page (values decreased)"},
      {"RecordSignature", bytes([](Bytes& b) { b[2048 + 1] = 'X'; }), "EAFATHEAD Signature invalid"},
      // Handle 4 starts in the second cluster of handle 3's record.
      {"AllocationTooSmall", bytes([](Bytes& b) { Put16(b, 512 + 2 * 4, 3); }),
       "EA Allocation too small for contained EA"},
      {"RecordPastFileEnd", bytes([](Bytes& b) { Put16(b, 512 + 2 * 3, 40); }),
       "EA Allocation too small for contained EA"},
      {"ListSizeBelowFour", [](EaFile& f) { f.records[0] = Record(Entry("N", Ascii("v")), 2); },
       "EA Allocation too small for contained EA"},
      {"StoredExternally", [](EaFile& f) { f.records[0] = Record(Entry("N", Ascii("v"), 0x40)); },
       "EA Stored externally"},
      {"SizeFieldTooSmall",
       [](EaFile& f) {
         const Bytes e = Cat({Entry("N", Ascii("value")), Entry("M", Ascii("more"))});
         // The entries take 15 + 14 = 29 bytes and the right size would be 33; 30 is stored, so
         // the last entry ends three bytes past the list.
         f.records[0] = Record(e, static_cast<int64_t>(e.size() + 4 - 3));
       },
       "EA Size field too small"},
      {"ValueLengthPastValue",
       [](EaFile& f) {
         Bytes value = Ascii("abc");
         // The value has three bytes of data but claims 40. The entry's own value length is still
         // right, so only the inner length is wrong.
         Put16(value, 2, 40);
         f.records[0] = Record(Entry("N", value));
       },
       "EA MVST Attribute size exceeded"},
      {"MvstElementPastValue",
       [](EaFile& f) {
         Bytes value = Mvst({Ascii("one"), Ascii("two")});
         // The 4 bytes of type and count, the 7 of the first element and the 2 of the second one's
         // type put this length at offset 13.
         Put16(value, 4 + 7 + 2, 200);  // the second element's length
         f.records[0] = Record(Entry("N", value));
       },
       "EA MVST Attribute size exceeded"},
      {"MvstInvalidType",
       [](EaFile& f) { f.records[0] = Record(Entry("N", Mvst({Ascii("one"), LengthValue(0x9000, "x")}))); },
       "EA Contains invalid EA type"},
      {"MvmtTooShort", [](EaFile& f) { f.records[0] = Record(Entry("N", Bytes{0xDF, 0xFF, 1})); },
       "EA Attribute size exceeded"},
      {"RecursionTooDeep",
       [](EaFile& f) {
         Bytes v = Ascii("leaf");
         // The leaf within 21 lists makes 22 levels.
         for (int i = 0; i < 21; ++i) v = Mvmt({v});
         f.records[0] = Record(Entry("N", v));
       },
       "EA Recursion level exceeded"},
  };
}

class FatEaCorrupt : public ::testing::TestWithParam<CorruptRow> {};

TEST_P(FatEaCorrupt, GivesCorruptWithItsLine) {
  EaFile file = GoodFile();
  // Before MakeEaVolume, which builds the file and writes it to the volume.
  GetParam().make(file);
  auto v = MakeEaVolume(file);
  TestBridge bridge;
  {
    FAT_VOLUME vol(v->m->Part());
    // Init must succeed in spite of the damage: the EA file is judged by CheckEas and not when the
    // volume is set up.
    ASSERT_EQ(vol.Init(), 0);
    EXPECT_EQ(vol.CheckEas(), KSERR_FAT_EA_FILE_CORRUPT);
  }
  EXPECT_NE(v->m->Log().find(std::string(GetParam().line) + "\r\n"), std::string::npos) << v->m->Log();
  // The same verdict from the entry point, which needs the partition free; the block above has
  // ended its volume by then.
  EXPECT_EQ(ksCheckFatEas(v->m->Part()), KSERR_FAT_EA_FILE_CORRUPT);
}

INSTANTIATE_TEST_SUITE_P(Rows, FatEaCorrupt, ::testing::ValuesIn(CorruptRows()),
                         [](const auto& info) { return std::string(info.param.name); });

// The nesting limit is 20 levels: 20 pass.
TEST(FatEa, TwentyLevelsOfNestingPass) {
  EaFile file = GoodFile();
  Bytes v = Ascii("leaf");
  // 19 lists around the leaf, 20 levels counting the leaf itself.
  for (int i = 0; i < 19; ++i) v = Mvmt({v});
  file.records[0] = Record(Entry("N", v));
  auto vol = MakeEaVolume(file);
  TestBridge bridge;
  EXPECT_EQ(ksCheckFatEas(vol->m->Part()), 0) << vol->m->Log();
}

// The integrity check logs a corrupt EA file as one error of severity 96 and
// goes on; with EA errors ignored it does not look.
TEST(FatEa, IntegrityCheckLogsCorruptEaFile) {
  EaFile file = GoodFile();
  file.patch = [](Bytes& b) { b[0] = 'X'; };
  auto v = MakeEaVolume(file);
  for (const bool ignore : {false, true}) {
    PREFERENCES prefs;
    if (ignore) prefs.options |= KSPREF_IGNORE_OS2_EAS;
    TestBridge bridge(&prefs);
    // Empties the list, so that the counts below belong to this pass alone.
    G_pErrorList->FlushErrors();
    FAT_VOLUME vol(v->m->Part());
    EXPECT_EQ(vol.CheckIntegrity(), 0);
    // Counted from the handles in the directory entries, so neither the damaged EA file nor the
    // ignore option changes it.
    EXPECT_EQ(vol.statFilesWithEas, 3u);
    EXPECT_EQ(vol.statDirsWithEas, 0u);
    if (ignore) {
      EXPECT_EQ(G_pErrorList->GetErrorCount(), 0u);
      continue;
    }
    ASSERT_EQ(G_pErrorList->GetErrorCount(), 1u);
    KSERROR* e = nullptr;
    G_pErrorList->FindError(e, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, KSERR_FAT_EA_FILE_CORRUPT);
    EXPECT_EQ(e->severity, KSERR_SEV_ERROR);
    EXPECT_NE(v->m->Log().find("EA error\r\n"), std::string::npos);
  }
}

// ---------------------------------------------------------------------------
// Clearing the handles.

TEST(FatEa, ZeroEasClearsHandlesAndKeepsLongNames) {
  TempDir tmp;
  const std::string vol = tmp / "vol.img";
  MkfsFat(vol, 32768, {"-F", "16", "-s", "4", "-n", "EAVOL"});
  FillVolume(vol, tmp.path(),
             {{"::averylongfilename.txt", "long"}, {"::SUB/another long name here.bin", Pattern(3000, 2)},
              {"::SUB/SHORT.TXT", "s"}, {"::Mixed Case Dir/inner file name.dat", Pattern(100, 3)}});
  // Listed before any handle is written, and the listing after ZeroEAs must be the same.
  const auto before = Mtools("mdir", vol, {"-/", "-a", "::"});
  ASSERT_EQ(before.status, 0);
  ASSERT_NE(before.out.find("averylongfilename.txt"), std::string::npos);
  // A handle in every short entry but the label.
  std::vector<uint64_t> shortEntries, longEntries;
  {
    FatImage img(vol);
    std::vector<uint32_t> dirs = {0};
    // An index and not an iterator, because dirs grows while it is walked; 0 stands for the root.
    for (size_t d = 0; d < dirs.size(); ++d) {
      for (uint64_t o : img.DirSlots(dirs[d])) {
        const uint8_t first = img.Byte(o), attr = img.Byte(o + 11);
        if (first == 0) break;
        if (first == 0xE5) continue;
        // Long-name entries are told apart before the label test, as their attribute 0x0F contains
        // the label's bit 0x08 as well. Their bytes 20 and 21 are characters of the name, which is
        // why clearing them would spoil it.
        if ((attr & 0x3F) == 0x0F) {
          longEntries.push_back(o);
          continue;
        }
        if (attr & 0x08) continue;
        shortEntries.push_back(o);
        img.Put16(o + 20, 0x1234);
        // The entries "." and ".." get a handle too but are not followed, or the walk would never
        // end.
        if ((attr & 0x10) && first != '.') dirs.push_back(img.StartOf(o));
      }
    }
    img.Save();
  }
  // Makes sure that there are long names to lose; the four on the volume take two entries each.
  ASSERT_GE(longEntries.size(), 6u);
  std::vector<std::string> longBytes;
  {
    // Opened again after the save, so these are the bytes on disk just before ZeroEAs runs.
    FatImage img(vol);
    for (uint64_t o : longEntries) longBytes.push_back(img.Bytes(o, 32));
  }
  FatMachine m(32768, 0x06);
  m.PutVolume(vol);
  m.Open();
  {
    FAT_VOLUME v(m.Part());
    ASSERT_EQ(v.Init(), 0);
    ASSERT_EQ(v.ZeroEAs(), 0);
  }
  // The tools below need the volume as a file of its own, without the disk around it.
  const std::string after = m.Extract(32768, "after.img");
  FatImage img(after);
  for (uint64_t o : shortEntries) EXPECT_EQ(img.U16(o + 20), 0u) << o;
  for (size_t i = 0; i < longEntries.size(); ++i) EXPECT_EQ(img.Bytes(longEntries[i], 32), longBytes[i]);
  EXPECT_EQ(Mtools("mdir", after, {"-/", "-a", "::"}).out, before.out);
  const auto fsck = vt::test::Run({"fsck.fat", "-n", after});
  EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
}

TEST(FatEa, ZeroEasLeavesFat32Alone) {
  TempDir tmp;
  const std::string vol = tmp / "vol.img";
  MkfsFat(vol, 68000, {"-F", "32", "-s", "1"});
  FillVolume(vol, tmp.path(), {{"::averylongfilename.txt", "long"}, {"::SUB/C.BIN", Pattern(3000, 2)}});
  FatMachine m(68000, 0x0B);
  m.PutVolume(vol);
  m.Open();
  const uint64_t before = FileDigest(m.Image());
  FAT_VOLUME v(m.Part());
  ASSERT_EQ(v.Init(), 0);
  EXPECT_EQ(v.ZeroEAs(), 0);
  // Clearing bytes 20 and 21 on FAT32 would cut the upper half off the start clusters, so the call
  // returns 0 and leaves the whole image as it was.
  EXPECT_EQ(FileDigest(m.Image()), before);
}

// ---------------------------------------------------------------------------
// Random bytes of a good EA file corrupted: a fixed seed, a bounded number of
// cases.  The check answers 0 or 2024, the reader loads or refuses, and
// nothing reads outside what was read (the sanitizer build watches).

TEST(FatEaRandom, CorruptBytesNeverCrash) {
  const uint32_t seed = 4242;
  std::mt19937 rng(seed);
  const EaFile file = GoodFile();
  auto v = MakeEaVolume(file);
  uint64_t eaOffset = 0;
  {
    FatImage img(v->vol);
    // Looked up by its final name, since MakeEaVolume has already renamed it.
    const uint64_t e = img.Entry("EA DATA. SF");
    ASSERT_NE(e, 0u);
    const uint32_t start = img.StartOf(e);
    // mcopy on a fresh volume writes the file in one run.
    for (uint32_t c = start, n = 1; n < v->ea.size() / img.ClustBytes(); ++n, c = img.Fat(c))
      ASSERT_EQ(img.Fat(c), c + 1);
    // The volume starts one track into the disk image, so offsets within it move by that much.
    eaOffset = kTrack * 512 + img.ClustOffset(start);
  }
  const int fd = open(v->m->Image().c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  int corrupt = 0;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " case " + std::to_string(round));
    // From the good bytes each time; as the whole file is written again, the damage of the round
    // before disappears.
    Bytes bytes = v->ea;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < flips; ++i) {
      // Mostly where the structure is: header, table start, record heads.
      const uint32_t region = rng() % 4;
      // Three of the four regions are small: the first 64 bytes, the first 32 handles and the head
      // of the first record. The fourth is the whole file. Even spreading would mostly hit padding
      // and data, where changes go unnoticed.
      size_t at = region == 0   ? rng() % 64
                  : region == 1 ? 512 + rng() % 64
                  : region == 2 ? 2048 + rng() % 128
                                : rng() % bytes.size();
      bytes[at] = static_cast<uint8_t>(rng());
    }
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(eaOffset)),
              static_cast<ssize_t>(bytes.size()));
    TestBridge bridge;
    // A new volume in each round, set up after the write, so nothing read from the former bytes is
    // left in it.
    FAT_VOLUME vol(v->m->Part());
    ASSERT_EQ(vol.Init(), 0);
    const int rc = vol.CheckEas();
    EXPECT_TRUE(rc == 0 || rc == KSERR_FAT_EA_FILE_CORRUPT) << rc;
    if (rc) ++corrupt;
    Bytes buf(FAT_EA_BUF_BYTES);
    // Goes over used and unused handles, also when CheckEas found damage, because the reader must
    // cope with a corrupt file on its own.
    for (uint16_t h = 0; h < 8; ++h) {
      const int r = vol.GetEA(h, buf.data(), FAT_EA_BUF_BYTES);
      EXPECT_TRUE(r == 0 || r == KSERR_FAT_EA_ALLOCATION || r == KSERR_FAT_EA_INDEX_RANGE ||
                  r == KSERR_FAT_EA_INDEX_DELETED || r == KSERR_FAT_EA_FILE_CORRUPT)
          << r;
    }
  }
  close(fd);
  // As the bytes are drawn at random, some rounds do no harm; more than 10 of the 60 have to, or
  // the test would hardly reach the error paths.
  EXPECT_GT(corrupt, 10);
}

}  // namespace
