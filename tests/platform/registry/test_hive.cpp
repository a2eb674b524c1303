// Hive files: every value form survives a write and a read, the file has the
// shape NT expects, and damaged files are refused without a crash.
#include "platform/registry/hive.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <random>

#include "platform/machine/fileview.h"
#include "tests/support/fixture.h"

namespace {

using namespace vtm::reg;
using vtm::winerror::kAccessDenied;
using vtm::winerror::kAlreadyExists;
using vtm::winerror::kFileNotFound;
using vtm::winerror::kInvalidParameter;
using Bytes = std::vector<uint8_t>;

// The value is built byte by byte, so it works at an unaligned offset and on a host of either byte
// order: 78 56 34 12 gives 0x12345678. The top byte is made unsigned before the shift, since as an
// int a byte of 0x80 or more would be shifted into the sign bit. There is no bounds check: off + 3
// must lie inside the vector.
uint32_t Le32(const Bytes& b, size_t off) {
  return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}
// The inverse of Le32, lowest byte first. It overwrites bytes that must already exist and does not
// grow the vector.
void SetLe32(Bytes& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Patches the format's 16-bit fields, such as name lengths and list counts, without touching the
// two bytes that follow them.
void SetLe16(Bytes& b, size_t off, uint16_t v) {
  b[off] = static_cast<uint8_t>(v);
  b[off + 1] = static_cast<uint8_t>(v >> 8);
}
// Recomputes the header checksum: the XOR of the 127 words in bytes 0 to 0x1FB, stored in the
// 128th at 127 * 4 = 0x1FC. A test that patches a header field calls this last, so that the loader
// meets the patched field and not merely a stale checksum. The buffer needs at least 512 bytes.
void FixChecksum(Bytes& b) {
  uint32_t sum = 0;
  for (size_t i = 0; i < 127; ++i) sum ^= Le32(b, i * 4);
  SetLe32(b, 0x1FC, sum);
}

// Uses EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
// function that returns one. After a failure the test goes on with whatever is in the buffer.
Bytes Serialize(const Hive& h) {
  Bytes out;
  EXPECT_EQ(h.Serialize(&out), 0);
  return out;
}

// Takes a hive through its file form in memory, so what the tests then query comes from the parsed
// bytes and not from the original object. The result is null if the load failed, so callers assert
// on it before they use it.
std::unique_ptr<Hive> Reload(const Hive& h) {
  std::unique_ptr<Hive> back;
  EXPECT_EQ(Hive::Load(Serialize(h), &back), 0);
  return back;
}

// The same size and seed give the same bytes on every platform, because the standard fixes the
// output of mt19937. Tests therefore call it again to get the expected data instead of keeping a
// copy.
Bytes Pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// The data is the raw stored form, already encoded, so that a value can be compared byte for byte
// whatever its type.
struct TypedValue {
  std::string name;
  uint32_t type;
  Bytes data;
};

// Builds an equal list at each call, in a fixed order. The round trip test relies on both: it
// writes from one call, compares with another, and expects enumeration to follow this order.
std::vector<TypedValue> EveryForm() {
  std::vector<uint8_t> multi, emptyMulti;
  EXPECT_EQ(EncodeMultiSz({"autocheck autochk *", "second", "\xC4rger"}, &multi), 0);
  EXPECT_EQ(EncodeMultiSz({}, &emptyMulti), 0);
  // The lengths 0, 3, 4 and 5 lie around the limit of four bytes up to which data is held inline
  // in the value cell instead of in a data cell. Where a name is split into two literals, the
  // split ends the hex escape, which would otherwise take the following "e" as another digit.
  return {
      {"Text", kRegSz, EncodeSz("Hello, registry")},
      {"EmptyText", kRegSz, EncodeSz("")},
      {"Expand", kRegExpandSz, EncodeSz("%SystemRoot%\\system32")},
      {"Dword", kRegDword, EncodeDword(0x12345678)},
      {"Multi", kRegMultiSz, multi},
      {"EmptyMulti", kRegMultiSz, emptyMulti},
      {"NoBytes", kRegBinary, {}},
      {"Three", kRegBinary, {1, 2, 3}},
      {"Four", kRegBinary, {0xDE, 0xAD, 0xBE, 0xEF}},
      {"Five", kRegBinary, {1, 2, 3, 4, 5}},
      {"Large", kRegBinary, Pattern(20000, 1)},        // more than a bin and more than 16 KB
      {"Larger", kRegBinary, Pattern(300000, 2)},      // spans many bin units
      {"Odd", 0x1234, {9, 8, 7, 6, 5, 4, 3}},          // unknown type: raw bytes
      {"None", kRegNone, {}},
      {"", kRegSz, EncodeSz("default value")},
      {"Gr\xF6\xDF" "e", kRegSz, EncodeSz("Latin-1 name")},
      {"Euro\x80", kRegSz, EncodeSz("name outside Latin-1, kept in UTF-16 \x80")},
  };
}

// Compares the raw bytes first and the typed getters afterwards, so a failure tells whether the
// storage or the decoding is at fault.
TEST(HiveRoundTrip, EveryValueFormComesBack) {
  Hive h;
  ASSERT_EQ(h.CreateKey("Values"), 0);
  for (const auto& v : EveryForm()) ASSERT_EQ(h.SetValue("Values", v.name, v.type, v.data), 0) << v.name;
  auto back = Reload(h);
  ASSERT_TRUE(back);
  KeyInfo info;
  ASSERT_EQ(back->QueryKeyInfo("Values", &info), 0);
  EXPECT_EQ(info.values, EveryForm().size());
  // The largest entry, "Larger", sets this figure. It counts data bytes, not the space that its
  // cells take in the file.
  EXPECT_EQ(info.maxValueDataBytes, 300000u);
  uint32_t i = 0;
  for (const auto& v : EveryForm()) {
    uint32_t type = 0;
    Bytes data;
    ASSERT_EQ(back->QueryValue("Values", v.name, &type, &data), 0) << v.name;
    EXPECT_EQ(type, v.type) << v.name;
    EXPECT_EQ(data, v.data) << v.name;
    std::string name;
    // One lookup goes by name and this one by position. The index advances with the loop, so both
    // must arrive at the same value.
    ASSERT_EQ(back->EnumValue("Values", i++, &name, &type, &data), 0);
    EXPECT_EQ(name, v.name);  // values keep the order they were added in
  }
  std::string name;
  // The index is now 17, one past the last value. The end of an enumeration has its own code, and
  // null may be passed for the type and data.
  EXPECT_EQ(back->EnumValue("Values", i, &name, nullptr, nullptr), regerror::kNoMoreItems);

  std::string s;
  // The getter accepts the expandable type as well as plain text and leaves the %SystemRoot% in it
  // as written.
  ASSERT_EQ(back->GetString("Values", "Expand", &s), 0);
  EXPECT_EQ(s, "%SystemRoot%\\system32");
  ASSERT_EQ(back->GetString("Values", "EmptyText", &s), 0);
  EXPECT_EQ(s, "");
  uint32_t d = 0;
  ASSERT_EQ(back->GetDword("Values", "Dword", &d), 0);
  EXPECT_EQ(d, 0x12345678u);
  std::vector<std::string> m;
  ASSERT_EQ(back->GetMultiString("Values", "Multi", &m), 0);
  EXPECT_EQ(m, (std::vector<std::string>{"autocheck autochk *", "second", "\xC4rger"}));
  ASSERT_EQ(back->GetMultiString("Values", "EmptyMulti", &m), 0);
  EXPECT_TRUE(m.empty());
  // The typed getters do not convert: a value that exists with another type gives kInvalidData,
  // which callers can tell from a missing value.
  EXPECT_EQ(back->GetDword("Values", "Text", &d), regerror::kInvalidData);
  EXPECT_EQ(back->GetString("Values", "Dword", &s), regerror::kInvalidData);
  EXPECT_EQ(back->GetMultiString("Values", "Text", &m), regerror::kInvalidData);
}

// Reads the raw bytes instead of loading them, because a mistake made alike by the writer and the
// loader would pass a round trip unnoticed.
TEST(HiveRoundTrip, FileHasTheShapeNtReads) {
  Hive h;
  ASSERT_EQ(h.CreateKey("DISK"), 0);
  ASSERT_EQ(h.SetValue("DISK", "Information", kRegBinary, Pattern(5000, 3)), 0);
  // Setting a value does not create its key. The same call succeeds below, once the key is there.
  ASSERT_EQ(h.SetValue("Big", "x", kRegBinary, {}), kFileNotFound);
  ASSERT_EQ(h.CreateKey("Big"), 0);
  ASSERT_EQ(h.SetValue("Big", "x", kRegBinary, Pattern(40000, 4)), 0);
  Bytes b = Serialize(h);
  // The smallest possible file is a 4096-byte header and one 4096-byte bin. The fixed offsets read
  // below rely on it.
  ASSERT_GE(b.size(), 8192u);
  EXPECT_EQ(std::memcmp(b.data(), "regf", 4), 0);
  EXPECT_EQ(Le32(b, 4), Le32(b, 8));                  // sequence numbers agree
  EXPECT_EQ(Le32(b, 0x14), 1u);                       // version 1.3
  EXPECT_EQ(Le32(b, 0x18), 3u);
  EXPECT_EQ(Le32(b, 0x28), b.size() - 4096);          // length of the bins
  uint32_t sum = 0;
  for (size_t i = 0; i < 127; ++i) sum ^= Le32(b, i * 4);
  EXPECT_EQ(Le32(b, 0x1FC), sum);
  // The root key is the first cell of the first bin.
  EXPECT_EQ(Le32(b, 0x24), 0x20u);
  // Cell offsets count from the end of the header and point at the cell's four-byte size, so the
  // root's data starts at 4096 + 0x20 + 4 = 0x1024.
  EXPECT_EQ(std::memcmp(b.data() + 0x1024, "nk", 2), 0);
  EXPECT_EQ(b[0x1026] & 0x04, 0x04);                  // hive entry flag
  // The root's subkey list is an "lf" list whose hints are the names' first characters.
  uint32_t list = Le32(b, 0x1024 + 0x1C);
  // The reads below end 24 bytes into the cell: 4 for the size, 4 for signature and count, and two
  // entries of 8. The test has to stop here if those bytes are not in the buffer.
  ASSERT_LT(list + 4096 + 24, b.size());
  EXPECT_EQ(std::memcmp(b.data() + 4096 + list + 4, "lf", 2), 0);
  EXPECT_EQ(b[4096 + list + 6], 2);
  // An entry is a key offset followed by four hint bytes, so the hints lie at 12 and 20. A name of
  // three letters is filled up with a zero. "Big" comes first although it was created second,
  // because the list is sorted.
  EXPECT_EQ(std::memcmp(b.data() + 4096 + list + 12, "Big\0", 4), 0);
  EXPECT_EQ(std::memcmp(b.data() + 4096 + list + 20, "DISK", 4), 0);
  // Every bin is a whole number of 4 KB units, fully tiled with 8-byte aligned cells.
  size_t bins = 0;
  // The position advances by the size that each bin states, so the walk ends only if the bins join
  // up without gaps.
  for (size_t off = 4096; off < b.size();) {
    ASSERT_EQ(std::memcmp(b.data() + off, "hbin", 4), 0) << off;
    // A bin records its own distance from the end of the header: 0 for the first one, at file
    // offset 4096.
    EXPECT_EQ(Le32(b, off + 4), off - 4096);
    uint32_t size = Le32(b, off + 8);
    // This must stop the test and not just record a failure, since a size of zero would keep the
    // outer loop on the same bin for ever.
    ASSERT_TRUE(size >= 4096 && size % 4096 == 0);
    size_t cell = off + 32;
    while (cell < off + size) {
      int32_t raw = static_cast<int32_t>(Le32(b, cell));
      // A negative size marks a cell in use and a positive one a free cell. The number is widened
      // before the sign is turned, because the most negative 32-bit value has no positive
      // counterpart in 32 bits.
      int64_t len = raw < 0 ? -static_cast<int64_t>(raw) : raw;
      // As with the bins, a length of zero would never advance the walk, so the test ends here.
      ASSERT_TRUE(len >= 8 && len % 8 == 0);
      cell += static_cast<size_t>(len);
    }
    // The inner loop also stops when a cell runs past the end of the bin. Equality shows that the
    // last cell ends exactly on it.
    EXPECT_EQ(cell, off + size);
    off += size;
    ++bins;
  }
  // Only a lower bound, so that the writer stays free in how it places the cells.
  EXPECT_GE(bins, 3u);
}

TEST(HiveRoundTrip, ManySubkeysSpanSeveralLists) {
  // The counts lie just below, at and just above 500, and then well beyond it, so both a single
  // list and a split one are covered.
  for (int count : {499, 500, 501, 1234}) {
    Hive h;
    ASSERT_EQ(h.CreateKey("Many"), 0);
    // Added in reverse and in mixed case: the hive keeps NT's order regardless.
    for (int i = count - 1; i >= 0; --i) {
      char name[32];
      // The zero padding makes the order of the names equal to the order of the numbers. Without
      // it key10 would sort before key2 and the index check below would fail.
      std::snprintf(name, sizeof name, i % 2 ? "key%05d" : "KEY%05d", i);
      ASSERT_EQ(h.CreateKey(std::string("Many\\") + name), 0);
      ASSERT_EQ(h.SetDword(std::string("Many\\") + name, "n", static_cast<uint32_t>(i)), 0);
    }
    auto back = Reload(h);
    ASSERT_TRUE(back);
    KeyInfo info;
    ASSERT_EQ(back->QueryKeyInfo("Many", &info), 0);
    EXPECT_EQ(info.subkeys, static_cast<uint32_t>(count));
    for (int i = 0; i < count; ++i) {
      std::string name;
      ASSERT_EQ(back->EnumKey("Many", static_cast<uint32_t>(i), &name), 0);
      char want[32];
      std::snprintf(want, sizeof want, "key%05d", i);
      // Even numbers were created in capitals, so the stored spelling differs from the wanted one
      // in case, while the position must match exactly.
      EXPECT_TRUE(strcasecmp(name.c_str(), want) == 0) << name << " at " << i;
      uint32_t n = 0;
      // The key and the value are asked for in another case than they were created in, so the
      // search through the lists has to ignore case too.
      ASSERT_EQ(back->GetDword(std::string("many\\") + want, "N", &n), 0);
      EXPECT_EQ(n, static_cast<uint32_t>(i));
    }
    std::string name;
    EXPECT_EQ(back->EnumKey("Many", static_cast<uint32_t>(count), &name), regerror::kNoMoreItems);
  }
}

TEST(HiveRoundTrip, DeepPathsUpToTheLimit) {
  std::string path;
  // Gives d0\d1\...\d9\d0 and so on, exactly kMaxKeyDepth parts long. The separator goes before
  // each part but the first.
  for (size_t i = 0; i < kMaxKeyDepth; ++i) path += (i ? "\\" : "") + std::string("d") + std::to_string(i % 10);
  Hive h;
  bool created = false;
  ASSERT_EQ(h.CreateKey(path, &created), 0);
  EXPECT_TRUE(created);
  ASSERT_EQ(h.SetString(path, "leaf", "bottom"), 0);
  // One level more than the limit is refused, which together with the success above fixes the
  // limit exactly.
  EXPECT_EQ(h.CreateKey(path + "\\one_more"), kInvalidParameter);
  auto back = Reload(h);
  ASSERT_TRUE(back);
  std::string s;
  ASSERT_EQ(back->GetString(path, "LEAF", &s), 0);
  EXPECT_EQ(s, "bottom");
  // Creating a key that exists is not an error. The flag alone tells the caller whether anything
  // new was made, and here it must turn from true to false.
  ASSERT_EQ(back->CreateKey(path, &created), 0);
  EXPECT_FALSE(created);
}

TEST(HiveEdit, NamesCompareWithoutCase) {
  Hive h;
  ASSERT_EQ(h.CreateKey("ControlSet001\\Control\\Session Manager"), 0);
  EXPECT_TRUE(h.KeyExists("controlset001\\CONTROL\\session manager"));
  EXPECT_TRUE(h.KeyExists("\\ControlSet001\\Control\\"));  // stray separators are passed over
  ASSERT_EQ(h.SetString("CONTROLSET001\\control\\Session Manager", "Value", "one"), 0);
  // A name that differs only in case finds the existing value and replaces its data, so the count
  // below stays at one.
  ASSERT_EQ(h.SetString("ControlSet001\\Control\\Session Manager", "VALUE", "two"), 0);
  KeyInfo info;
  ASSERT_EQ(h.QueryKeyInfo("ControlSet001\\Control\\Session Manager", &info), 0);
  EXPECT_EQ(info.values, 1u);
  std::string name;
  ASSERT_EQ(h.EnumValue("ControlSet001\\Control\\Session Manager", 0, &name, nullptr, nullptr), 0);
  EXPECT_EQ(name, "Value");  // the first spelling stays
  // The two bytes are the small and the capital form of one accented letter, 0x20 apart as in
  // ASCII. A comparison that folds only a to z would miss the match.
  ASSERT_EQ(h.CreateKey("\xE4pfel"), 0);
  EXPECT_TRUE(h.KeyExists("\xC4PFEL"));  // Latin-1 letters too
  // This must find the existing key. The root then has two subkeys, ControlSet001 and the accented
  // one, and not three. The empty path in the next call means the root itself.
  ASSERT_EQ(h.CreateKey("controlset001"), 0);
  ASSERT_EQ(h.QueryKeyInfo("", &info), 0);
  EXPECT_EQ(info.subkeys, 2u);
}

TEST(HiveEdit, DeleteAndRename) {
  Hive h;
  ASSERT_EQ(h.CreateKey("A\\B\\C"), 0);
  ASSERT_EQ(h.CreateKey("A\\Other"), 0);
  ASSERT_EQ(h.SetString("A", "Information", "current"), 0);
  ASSERT_EQ(h.SetString("A", "VirtualInfo", "planned"), 0);
  ASSERT_EQ(h.SetDword("A", "Keep", 7), 0);

  // A plain delete removes only a key without subkeys, which is why the successful calls below go
  // from the leaf upwards.
  EXPECT_EQ(h.DeleteKey("A\\B"), kAccessDenied);     // has a subkey
  EXPECT_EQ(h.DeleteKey(""), kAccessDenied);         // the root
  EXPECT_EQ(h.DeleteKey("A\\Missing"), kFileNotFound);
  ASSERT_EQ(h.DeleteKey("A\\B\\C"), 0);
  ASSERT_EQ(h.DeleteKey("a\\b"), 0);
  ASSERT_EQ(h.CreateKey("X\\Y\\Z"), 0);
  // The second argument asks for the whole tree, so the subkeys that would block a plain delete go
  // with the key.
  ASSERT_EQ(h.DeleteKey("X", true), 0);

  // The engine's swap: Information -> Backup_Info, VirtualInfo -> Information.
  EXPECT_EQ(h.RenameValue("A", "VirtualInfo", "information"), kAlreadyExists);
  // The order matters: a rename onto a name in use is refused, so Information has to be moved away
  // before VirtualInfo can take its place.
  ASSERT_EQ(h.RenameValue("A", "Information", "Backup_Info"), 0);
  ASSERT_EQ(h.RenameValue("A", "VirtualInfo", "Information"), 0);
  EXPECT_EQ(h.RenameValue("A", "VirtualInfo", "Other"), kFileNotFound);
  // The new name matches the value that is being renamed, and that must not count as a collision
  // with another one.
  ASSERT_EQ(h.RenameValue("A", "keep", "KEEP"), 0);  // a change of case only
  ASSERT_EQ(h.DeleteValue("A", "Missing"), kFileNotFound);

  auto back = Reload(h);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->KeyExists("A\\B"));
  EXPECT_FALSE(back->KeyExists("X"));
  EXPECT_TRUE(back->KeyExists("A\\Other"));
  std::string s;
  ASSERT_EQ(back->GetString("A", "Backup_Info", &s), 0);
  EXPECT_EQ(s, "current");
  ASSERT_EQ(back->GetString("A", "Information", &s), 0);
  EXPECT_EQ(s, "planned");
  // With null for both results the call only tells whether the value exists.
  EXPECT_EQ(back->QueryValue("A", "VirtualInfo", nullptr, nullptr), kFileNotFound);
  std::vector<std::string> names;
  for (uint32_t i = 0;; ++i) {
    std::string n;
    // Any code but zero ends the loop. If an error came early, the list of names would be short
    // and the comparison below would fail.
    if (back->EnumValue("A", i, &n, nullptr, nullptr)) break;
    names.push_back(n);
  }
  // The values were added as Information, VirtualInfo and Keep. A rename changes the name in its
  // slot and does not move the value to the end.
  EXPECT_EQ(names, (std::vector<std::string>{"Backup_Info", "Information", "KEEP"}));  // places kept
  ASSERT_EQ(back->DeleteValue("A", "information"), 0);
  EXPECT_EQ(back->QueryValue("A", "Information", nullptr, nullptr), kFileNotFound);
  // The delete above is enough to set the flag. A hive fresh from a file reports false, as the
  // save test checks.
  EXPECT_TRUE(back->Modified());
}

TEST(HiveEdit, RefusesWhatTheFormatCannotHold) {
  Hive h;
  // Each limit is tried at one past its value. For key names the exact maximum is tried as well,
  // so the check can be neither too strict nor too loose by one.
  EXPECT_EQ(h.CreateKey(std::string(kMaxKeyNameChars + 1, 'k')), kInvalidParameter);
  EXPECT_EQ(h.CreateKey(std::string(kMaxKeyNameChars, 'k')), 0);
  EXPECT_EQ(h.SetValue("", std::string(kMaxValueNameChars + 1, 'v'), kRegNone, {}), kInvalidParameter);
  EXPECT_EQ(h.SetValue("", "big", kRegBinary, Bytes(kMaxValueData + 1)), kInvalidParameter);
  EXPECT_EQ(h.SetMultiString("", "m", {"a", "", "b"}), kInvalidParameter);  // "" would end the list
  std::vector<uint8_t> data;
  ASSERT_EQ(EncodeMultiSz({}, &data), 0);
  EXPECT_EQ(data, Bytes(4, 0));  // an empty list is two terminators
  EXPECT_EQ(DecodeMultiSz({'a', 0, 0, 0, 0, 0, 'b', 0, 0, 0}), std::vector<std::string>{"a"});  // ends at the empty string
  EXPECT_EQ(DecodeMultiSz({'a', 0, 'b'}), std::vector<std::string>{"a"});  // odd byte ignored
  EXPECT_EQ(DecodeSz({'x', 0, 'y', 0}), "xy");                               // no terminator
  // The euro sign maps to 0x80, as in Windows code page 1252. A character with no single-byte form
  // becomes a question mark instead of making the conversion fail.
  EXPECT_EQ(FromUtf16(u"\u20AC\u4E2D"), "\x80?");
}

TEST(HiveFile, SaveIsAtomicAndLoads) {
  vt::test::TempDir dir;
  Hive h("ROOT");
  ASSERT_EQ(h.CreateKey("Software\\Test"), 0);
  ASSERT_EQ(h.SetString("Software\\Test", "s", "v"), 0);
  std::string path = dir / "NTUSER.DAT";
  ASSERT_EQ(h.SaveFile(path), 0);
  // The data changes between the two saves, so reading "w" at the end proves that the second file
  // replaced the first.
  ASSERT_EQ(h.SetString("Software\\Test", "s", "w"), 0);
  ASSERT_EQ(h.SaveFile(path), 0);  // over the old one
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++files;
  }
  // The folder is empty at the start, so a temporary file that survived either save would raise
  // the count to two or more.
  EXPECT_EQ(files, 1u);  // no temporary left behind
  std::unique_ptr<Hive> back;
  ASSERT_EQ(Hive::LoadFile(path, &back), 0);
  EXPECT_EQ(back->RootName(), "ROOT");
  std::string s;
  ASSERT_EQ(back->GetString("software\\test", "S", &s), 0);
  EXPECT_EQ(s, "w");
  EXPECT_FALSE(back->Modified());
  EXPECT_EQ(Hive::LoadFile(dir / "missing", &back), kFileNotFound);
  // A missing folder gives another code than a missing file, so a caller can tell the two apart.
  EXPECT_EQ(h.SaveFile(dir / "no/such/dir/file"), vtm::winerror::kPathNotFound);
}

// ---- damaged hives ----------------------------------------------------------------------

// A small hive and the file offsets of its cells, for the patches below.
struct Sample {
  // The offsets below point just past a cell's size field. Subtracting 4 reaches the size, and
  // subtracting 4100, the header plus that field, gives back the offset that other cells store.
  Bytes bytes;
  size_t root = 0;        // file offset of the root key's cell data (after the size)
  size_t list = 0;        // root's subkey list cell data
  size_t child = 0;       // first subkey's cell data
  size_t values = 0;      // child's value list
  size_t value = 0;       // child's first value cell ("big", stored in a data cell)
  size_t data = 0;        // its data cell
  size_t inlineValue = 0; // child's second value ("small", inline)
};

// Finds the cells by following the offsets in the written file, so the patches keep working if the
// writer lays its cells out differently. "Child" is the first subkey because it sorts before
// "Second", and "big" the first value because it was added first.
Sample MakeSample() {
  Hive h;
  EXPECT_EQ(h.CreateKey("Child\\Grandchild"), 0);
  EXPECT_EQ(h.CreateKey("Second"), 0);
  EXPECT_EQ(h.SetValue("Child", "big", kRegBinary, Pattern(100, 9)), 0);
  EXPECT_EQ(h.SetDword("Child", "small", 5), 0);
  Sample s;
  s.bytes = Serialize(h);
  // Turns a stored cell offset into the file offset of the cell's data: 0x20 becomes 4096 + 32 + 4
  // = 0x1024.
  auto at = [&](size_t cellOff) { return 4096 + cellOff + 4; };
  s.root = at(Le32(s.bytes, 0x24));
  s.list = at(Le32(s.bytes, s.root + 0x1C));
  // The first entry follows two bytes of signature and two of count. Entries here are 8 bytes
  // long, while the value list read below is a plain row of 4-byte offsets.
  s.child = at(Le32(s.bytes, s.list + 4));
  s.values = at(Le32(s.bytes, s.child + 0x28));
  s.value = at(Le32(s.bytes, s.values));
  s.data = at(Le32(s.bytes, s.value + 8));
  s.inlineValue = at(Le32(s.bytes, s.values + 4));
  return s;
}

// One way to break a sample. The text names the case in a failure message, and the function
// patches the bytes through the offsets stored with them.
struct Damage {
  const char* what;
  std::function<void(Sample&)> apply;
};

TEST(HiveCorrupt, EveryDamageIsRefused) {
  // The checksum covers only the header. Patches there recompute it, except the two cases that are
  // about the checksum itself. Patches in the bins need no such step.
  const Damage damages[] = {
      {"bad signature", [](Sample& s) { s.bytes[0] = 'R'; FixChecksum(s.bytes); }},
      {"sequence numbers differ", [](Sample& s) { SetLe32(s.bytes, 8, Le32(s.bytes, 4) + 1); FixChecksum(s.bytes); }},
      {"checksum wrong", [](Sample& s) { s.bytes[0x1FC] ^= 1; }},
      {"header changed, checksum not", [](Sample& s) { s.bytes[0x30] ^= 0x40; }},
      {"major version", [](Sample& s) { SetLe32(s.bytes, 0x14, 2); FixChecksum(s.bytes); }},
      {"not a primary file", [](Sample& s) { SetLe32(s.bytes, 0x1C, 1); FixChecksum(s.bytes); }},
      {"length beyond the file", [](Sample& s) { SetLe32(s.bytes, 0x28, static_cast<uint32_t>(s.bytes.size())); FixChecksum(s.bytes); }},
      {"length not whole bins", [](Sample& s) { SetLe32(s.bytes, 0x28, Le32(s.bytes, 0x28) - 8); FixChecksum(s.bytes); }},
      {"length zero", [](Sample& s) { SetLe32(s.bytes, 0x28, 0); FixChecksum(s.bytes); }},
      {"root beyond the end", [](Sample& s) { SetLe32(s.bytes, 0x24, 0x7FFFFFF0); FixChecksum(s.bytes); }},
      {"root unaligned", [](Sample& s) { SetLe32(s.bytes, 0x24, 0x24); FixChecksum(s.bytes); }},
      {"root is not a key", [](Sample& s) { SetLe32(s.bytes, 0x24, static_cast<uint32_t>(s.values - 4100)); FixChecksum(s.bytes); }},
      {"root is none", [](Sample& s) { SetLe32(s.bytes, 0x24, 0xFFFFFFFF); FixChecksum(s.bytes); }},
      {"bin signature", [](Sample& s) { s.bytes[4096] = 'X'; }},
      {"bin offset field", [](Sample& s) { SetLe32(s.bytes, 4096 + 4, 4096); }},
      {"bin size zero", [](Sample& s) { SetLe32(s.bytes, 4096 + 8, 0); }},
      {"bin size past the end", [](Sample& s) { SetLe32(s.bytes, 4096 + 8, 0x10000000); }},
      {"cell size zero", [](Sample& s) { SetLe32(s.bytes, s.root - 4, 0); }},
      {"cell size unaligned", [](Sample& s) { SetLe32(s.bytes, s.root - 4, static_cast<uint32_t>(static_cast<int32_t>(Le32(s.bytes, s.root - 4)) - 4)); }},
      {"cell past its bin", [](Sample& s) { SetLe32(s.bytes, s.root - 4, static_cast<uint32_t>(-8192)); }},
      {"cell size most negative", [](Sample& s) { SetLe32(s.bytes, s.root - 4, 0x80000000u); }},
      {"root signature", [](Sample& s) { s.bytes[s.root] = 'x'; }},
      {"root name longer than its cell", [](Sample& s) { SetLe16(s.bytes, s.root + 0x48, 0xFFFF); }},
      {"huge subkey count", [](Sample& s) { SetLe32(s.bytes, s.root + 0x14, 0x7FFFFFFF); }},
      {"subkey count one too many", [](Sample& s) { SetLe32(s.bytes, s.root + 0x14, Le32(s.bytes, s.root + 0x14) + 1); }},
      {"subkey count one too few", [](Sample& s) { SetLe32(s.bytes, s.root + 0x14, Le32(s.bytes, s.root + 0x14) - 1); }},
      {"list count huge", [](Sample& s) { SetLe16(s.bytes, s.list + 2, 0xFFFF); }},
      {"list signature", [](Sample& s) { s.bytes[s.list + 1] = 'z'; }},
      {"list beyond the end", [](Sample& s) { SetLe32(s.bytes, s.root + 0x1C, 0x40000000); }},
      {"list entry is the root (loop)", [](Sample& s) { SetLe32(s.bytes, s.list + 4, 0x20); }},
      {"list entry is itself", [](Sample& s) { SetLe32(s.bytes, s.list + 4, static_cast<uint32_t>(s.list - 4100)); }},
      {"two entries, one key", [](Sample& s) { SetLe32(s.bytes, s.list + 12, Le32(s.bytes, s.list + 4)); }},
      {"child list is its parent's list", [](Sample& s) { SetLe32(s.bytes, s.child + 0x1C, Le32(s.bytes, s.root + 0x1C)); SetLe32(s.bytes, s.child + 0x14, 2); }},
      {"child's subkey is the root", [](Sample& s) {
         // This is the cell offset of the child's own subkey list, which holds the one entry for
         // Grandchild.
         uint32_t grand = Le32(s.bytes, s.child + 0x1C);
         // Skips the header, the cell size, and the signature with its count, to reach the first
         // entry. Pointing it at the root makes a key its own ancestor, which would send an
         // unguarded descent round for ever.
         SetLe32(s.bytes, 4096 + grand + 4 + 4, 0x20); }},
      {"index root of index roots", [](Sample& s) { s.bytes[s.list] = 'r'; s.bytes[s.list + 1] = 'i'; }},
      {"huge value count", [](Sample& s) { SetLe32(s.bytes, s.child + 0x24, 0x40000000); }},
      {"value list beyond the end", [](Sample& s) { SetLe32(s.bytes, s.child + 0x28, 0x7FFFFFF8); }},
      {"value entry is a key", [](Sample& s) { SetLe32(s.bytes, s.values, 0x20); }},
      {"same value twice", [](Sample& s) { SetLe32(s.bytes, s.values + 4, Le32(s.bytes, s.values)); }},
      {"value signature", [](Sample& s) { s.bytes[s.value] = 'n'; }},
      {"value name longer than its cell", [](Sample& s) { SetLe16(s.bytes, s.value + 2, 0x8000); }},
      {"value data longer than its cell", [](Sample& s) { SetLe32(s.bytes, s.value + 4, 0x7FFFFFF0); }},
      {"value data offset beyond", [](Sample& s) { SetLe32(s.bytes, s.value + 8, 0x7FFFFFF0); }},
      {"value data is its own cell", [](Sample& s) { SetLe32(s.bytes, s.value + 8, static_cast<uint32_t>(s.value - 4100)); }},
      {"inline data longer than 4", [](Sample& s) { SetLe32(s.bytes, s.inlineValue + 4, 0x80000005u); }},
      {"duplicate value names", [](Sample& s) {
         std::memcpy(s.bytes.data() + s.inlineValue + 0x14, "big", 3);
         // The length has to shrink as well. With the old length of 5 the name would read "bigll"
         // and would not clash with "big".
         SetLe16(s.bytes, s.inlineValue + 2, 3); }},
      {"security beyond the end", [](Sample& s) { SetLe32(s.bytes, s.child + 0x2C, 0x7FFFFFF8); }},
      {"security not an sk cell", [](Sample& s) { SetLe32(s.bytes, s.child + 0x2C, 0x20); }},
      {"security descriptor too long", [](Sample& s) {
         // The root's security cell is reached through its offset field. The patch then claims a
         // descriptor of 65536 bytes.
         size_t sk = 4096 + Le32(s.bytes, s.root + 0x2C) + 4;
         SetLe32(s.bytes, sk + 0x10, 0x10000); }},
      {"truncated in the bins", [](Sample& s) { s.bytes.resize(s.bytes.size() - 100); }},
      {"truncated to the header", [](Sample& s) { s.bytes.resize(4096); }},
      {"truncated inside the header", [](Sample& s) { s.bytes.resize(300); }},
      {"empty", [](Sample& s) { s.bytes.clear(); }},
  };
  {
    // If the intact sample did not load, the cases below would pass for the wrong reason.
    Sample s = MakeSample();
    std::unique_ptr<Hive> h;
    ASSERT_EQ(Hive::Load(s.bytes, &h), 0) << "the undamaged sample must load";
  }
  for (const Damage& d : damages) {
    // A new sample for each case keeps one patch from hiding or adding to another.
    Sample s = MakeSample();
    Bytes before = s.bytes;
    d.apply(s);
    // Catches a patch that writes what was already there, which would test nothing.
    ASSERT_NE(s.bytes, before) << d.what;
    std::unique_ptr<Hive> h;
    EXPECT_EQ(Hive::Load(s.bytes, &h), regerror::kBadDb) << d.what;
    // A refused load must not hand out a partly built hive.
    EXPECT_FALSE(h) << d.what;
  }
}

// Random damage anywhere: every load either succeeds or says ERROR_BADDB,
// never crashes, hangs or reads outside the buffer (run under the sanitizers).
TEST(HiveCorrupt, RandomDamageNeverCrashes) {
  Sample s = MakeSample();
  // The fixed seed makes a failing round come back in the next run.
  std::mt19937 rng(12345);
  int refused = 0;
  for (int round = 0; round < 3000; ++round) {
    Bytes b = s.bytes;
    int flips = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < flips; ++i) {
      // The offsets start behind the header, so the damage falls on bins and cells and a load is
      // not turned away at once for a bad checksum.
      size_t at = 4096 + rng() % (b.size() - 4096);
      b[at] = static_cast<uint8_t>(rng());
    }
    if (round % 3 == 0) FixChecksum(b);
    // Every seventh round also cuts the file somewhere in the bins. The header then promises more
    // bytes than there are.
    if (round % 7 == 0) b.resize(4096 + rng() % (b.size() - 4096));
    std::unique_ptr<Hive> h;
    int rc = Hive::Load(b, &h);
    ASSERT_TRUE(rc == 0 || rc == regerror::kBadDb) << rc;
    if (rc) {
      ++refused;
    } else {
      Bytes again;
      ASSERT_EQ(h->Serialize(&again), 0);  // whatever loads can be written back
      std::unique_ptr<Hive> h2;
      ASSERT_EQ(Hive::Load(again, &h2), 0);
    }
  }
  // Guards the test itself: a loader that accepted everything would satisfy the checks above.
  EXPECT_GT(refused, 100);
}

}  // namespace

namespace {

// The boot-time swap edits the SYSTEM hive file in place: from the root key
// (the first cell), through the root's "lf" list and its "DISK" hint, to the
// DISK key's value cells, whose names it compares and overwrites byte for
// byte.  Our files must allow that walk, and the result must load.
TEST(HiveFile, SupportsTheBootTimeInPlaceRename) {
  Hive h;
  ASSERT_EQ(h.CreateKey("ControlSet001"), 0);
  ASSERT_EQ(h.CreateKey("DISK"), 0);
  ASSERT_EQ(h.CreateKey("Select"), 0);
  // The two values differ in length and seed, so the checks at the end can tell which data belongs
  // to which name.
  ASSERT_EQ(h.SetValue("DISK", "Information", kRegBinary, Pattern(300, 7)), 0);
  ASSERT_EQ(h.SetValue("DISK", "VirtualInfo", kRegBinary, Pattern(200, 8)), 0);
  Bytes b = Serialize(h);

  ASSERT_EQ(std::memcmp(b.data() + 0x1024, "nk", 2), 0);  // root: first cell of the first bin
  uint32_t count = Le32(b, 0x1024 + 0x14);
  size_t list = 4096 + Le32(b, 0x1024 + 0x1C) + 4;
  ASSERT_EQ(std::memcmp(b.data() + list, "lf", 2), 0);
  // The walk reads a single list. Equal counts show that it holds the whole set of subkeys and is
  // not split over several lists.
  ASSERT_EQ(b[list + 2] | (b[list + 3] << 8), static_cast<int>(count));
  size_t disk = 0;
  for (uint32_t i = 0; i < count; ++i)
    if (std::memcmp(b.data() + list + 8 + 8 * i, "DISK", 4) == 0) disk = 4096 + Le32(b, list + 4 + 8 * i) + 4;
  // Zero stands for not found. A real offset cannot be zero, since the header comes first.
  ASSERT_NE(disk, 0u);
  ASSERT_EQ(std::memcmp(b.data() + disk, "nk", 2), 0);
  uint32_t values = Le32(b, disk + 0x24);
  ASSERT_EQ(values, 2u);
  size_t vlist = 4096 + Le32(b, disk + 0x28) + 4;
  // Overwrites a name where it stands, so both names must have the same length. The three names
  // used here have 11 characters each. The comparison is exact in case, unlike the lookups of the
  // hive class.
  auto rename = [&](const char* from, const char* to) {
    for (uint32_t i = 0; i < values; ++i) {
      size_t vk = 4096 + Le32(b, vlist + 4 * i) + 4;
      EXPECT_EQ(std::memcmp(b.data() + vk, "vk", 2), 0);
      uint16_t len = static_cast<uint16_t>(b[vk + 2] | (b[vk + 3] << 8));
      EXPECT_EQ(Le32(b, vk + 4) & 0x08000000u, 0u);  // the flag the boot-time walk refuses
      // The length is compared first, so a name that merely begins with the wanted one does not
      // match.
      if (len == std::strlen(from) && std::memcmp(b.data() + vk + 0x14, from, len) == 0) {
        std::memcpy(b.data() + vk + 0x14, to, len);
        return true;
      }
    }
    return false;
  };
  // Moving Information away first means that at no point do two values in the key share a name.
  ASSERT_TRUE(rename("Information", "Backup_Info"));
  ASSERT_TRUE(rename("VirtualInfo", "Information"));

  std::unique_ptr<Hive> back;
  // The renames touched only the bins, so the header checksum still holds and needs no update.
  ASSERT_EQ(Hive::Load(b, &back), 0);
  Bytes data;
  ASSERT_EQ(back->QueryValue("DISK", "Information", nullptr, &data), 0);
  // The 200 bytes written as VirtualInfo now answer to Information: the name has moved while the
  // data stayed in its cell.
  EXPECT_EQ(data, Pattern(200, 8));
  ASSERT_EQ(back->QueryValue("DISK", "Backup_Info", nullptr, &data), 0);
  EXPECT_EQ(data, Pattern(300, 7));
}

}  // namespace
