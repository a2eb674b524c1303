// Code-page conversion: the 8-bit tables against iconv, round trips, the
// fallback tables, string conversion bounds and case-insensitive comparison.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/core/files/cpcvt.h"
#include "tests/support/fixture.h"

namespace {

using vt::test::Run;

// iconv's UTF-16 form of one byte of a code page; -1 when iconv refuses it.
int IconvByte(const std::string& charset, uint8_t byte) {
  auto r = Run({"iconv", "-f", charset, "-t", "UTF-16LE"}, std::string(1, static_cast<char>(byte)));
  if (r.status != 0 || r.out.size() != 2) return -1;
  return static_cast<uint8_t>(r.out[0]) | (static_cast<uint8_t>(r.out[1]) << 8);
}

// iconv's UTF-16 form of a run of single-byte characters, one unit each.
std::vector<uint16_t> IconvBytes(const std::string& charset, const std::string& bytes) {
  auto r = Run({"iconv", "-f", charset, "-t", "UTF-16LE"}, bytes);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<uint16_t> out;
  for (size_t i = 0; i + 1 < r.out.size(); i += 2)
    out.push_back(static_cast<uint16_t>(static_cast<uint8_t>(r.out[i]) | (static_cast<uint8_t>(r.out[i + 1]) << 8)));
  return out;
}

std::string ByteRange(int first, int last) {
  std::string s;
  for (int b = first; b <= last; ++b) s.push_back(static_cast<char>(b));
  return s;
}

bool IsUnderscorePosition(int b) {
  for (int p : {0x80, 0x81, 0x8D, 0x8E, 0x8F, 0x90, 0x9D, 0x9E})
    if (b == p) return true;
  return false;
}

TEST(CodePageTables, DosTableIsCp850) {
  auto units = IconvBytes("CP850", ByteRange(128, 255));
  ASSERT_EQ(units.size(), 128u);
  for (int b = 128; b < 256; ++b) {
    EXPECT_EQ(cpDosToUnicode[b - 128], units[b - 128]) << "byte 0x" << std::hex << b;
    EXPECT_EQ(Cp8ToUnicode(CP_DOS, static_cast<uint8_t>(b)), units[b - 128]) << "byte 0x" << std::hex << b;
  }
}

TEST(CodePageTables, WinTableIsCp1252ExceptTheKeptOutPositions) {
  int compared = 0;
  for (int b = 0x80; b <= 0x9F; ++b) {
    const int expected = IconvByte("CP1252", static_cast<uint8_t>(b));
    if (IsUnderscorePosition(b)) {
      EXPECT_EQ(CPWinToUnicode[b - 0x80], 0x005F) << "byte 0x" << std::hex << b;
      continue;
    }
    ASSERT_NE(expected, -1) << "iconv has no CP1252 character for 0x" << std::hex << b;
    EXPECT_EQ(CPWinToUnicode[b - 0x80], expected) << "byte 0x" << std::hex << b;
    ++compared;
  }
  EXPECT_EQ(compared, 24);
  // The rest of page 1 is Latin-1, i.e. CP1252 too.
  auto units = IconvBytes("CP1252", ByteRange(160, 255));
  ASSERT_EQ(units.size(), 96u);
  for (int b = 160; b < 256; ++b) EXPECT_EQ(Cp8ToUnicode(CP_WIN, static_cast<uint8_t>(b)), units[b - 160]);
}

TEST(CodePageTables, IsoPageIsLatin1AboveTheControlRange) {
  auto units = IconvBytes("ISO-8859-1", ByteRange(160, 255));
  ASSERT_EQ(units.size(), 96u);
  for (int b = 160; b < 256; ++b) EXPECT_EQ(Cp8ToUnicode(CP_ISO, static_cast<uint8_t>(b)), units[b - 160]);
  for (int b = 128; b < 160; ++b) EXPECT_EQ(Cp8ToUnicode(CP_ISO, static_cast<uint8_t>(b)), 0x5F) << b;
  for (int b = 0; b < 128; ++b)
    for (int page : {CP_DOS, CP_WIN, CP_ISO}) EXPECT_EQ(Cp8ToUnicode(page, static_cast<uint8_t>(b)), b);
}

TEST(CodePageTables, EveryByteRoundTripsWhereTheMappingIsOneToOne) {
  for (int b = 0; b < 256; ++b) {
    const auto byte = static_cast<uint8_t>(b);
    EXPECT_EQ(CpUnicodeTo8(CP_DOS, Cp8ToUnicode(CP_DOS, byte)), byte) << "page 0 byte " << b;
    const uint8_t win = CpUnicodeTo8(CP_WIN, Cp8ToUnicode(CP_WIN, byte));
    EXPECT_EQ(win, IsUnderscorePosition(b) ? 0x5F : byte) << "page 1 byte " << b;
    const uint8_t iso = CpUnicodeTo8(CP_ISO, Cp8ToUnicode(CP_ISO, byte));
    EXPECT_EQ(iso, (b >= 128 && b < 160) ? 0x5F : byte) << "page 2 byte " << b;
  }
  // The same through whole strings: bytes 1-255 to UTF-16 and back.
  const std::string all = ByteRange(1, 255);
  for (int page : {CP_DOS, CP_WIN}) {
    std::vector<uint8_t> wide(2 * 256, 0xEE);
    cpcvt(CP_UNICODE, wide.data(), page, all.c_str(), static_cast<uint32_t>(wide.size()));
    EXPECT_EQ(wide[2 * 255], 0);
    EXPECT_EQ(wide[2 * 255 + 1], 0);
    std::vector<char> back(256, 'Z');
    cpcvt(page, back.data(), CP_UNICODE, wide.data(), 256);
    ASSERT_EQ(back[255], 0);
    for (int b = 1; b < 256; ++b) {
      const uint8_t want = (page == CP_WIN && IsUnderscorePosition(b)) ? 0x5F : static_cast<uint8_t>(b);
      EXPECT_EQ(static_cast<uint8_t>(back[b - 1]), want) << "page " << page << " byte " << b;
    }
  }
}

template <size_t N>
void CheckFallbackTable(const uint8_t (&table)[N][2], const char* name, bool startsAtZero) {
  size_t end = N;
  for (size_t i = 0; i < N; ++i)
    if (table[i][0] == 0 && table[i][1] == 0) {
      end = i;
      break;
    }
  EXPECT_EQ(end, N - 1) << name << ": the end pair is the last pair";
  ASSERT_GT(end, 0u);
  EXPECT_EQ(table[0][0] == 0, startsAtZero) << name;
  for (size_t i = 0; i < end; ++i) {
    EXPECT_GE(table[i][1], 0x21) << name << " pair " << i;
    EXPECT_LE(table[i][1], 0x7E) << name << " pair " << i;
    if (i > 0) {
      EXPECT_LT(table[i - 1][0], table[i][0]) << name << " pair " << i << " out of order";
    }
  }
}

TEST(CodePageFallbacks, TablesHaveTheirSizesAndAreSorted) {
  CheckFallbackTable(CPAltForms00, "CPAltForms00", false);
  CheckFallbackTable(CPAltForms01, "CPAltForms01", true);
  CheckFallbackTable(CPAltForms02, "CPAltForms02", true);
  CheckFallbackTable(CPAltFormsFF, "CPAltFormsFF", false);
  EXPECT_EQ(std::size(CPAltForms00), 60u);
  EXPECT_EQ(std::size(CPAltForms01), 216u);
  EXPECT_EQ(std::size(CPAltForms02), 216u);
  EXPECT_EQ(std::size(CPAltFormsFF), 96u);
}

TEST(CodePageFallbacks, LookAlikes) {
  struct Case {
    uint16_t ch;
    uint8_t alt;
  };
  const Case cases[] = {
      {0x00C0, 'A'}, {0x00C3, 'A'}, {0x00C6, 'A'}, {0x00C7, 'C'}, {0x00FF, 'y'}, {0x0100, 'A'},
      {0x0101, 'a'}, {0x0141, 'L'}, {0x0142, 'l'}, {0x0160, 'S'}, {0x017E, 'z'}, {0x0200, 'A'},
      {0x0201, 'a'}, {0xFF01, '!'}, {0xFF21, 'A'}, {0xFF5E, '~'},
      // no pair, or no table for the high byte
      {0x00B0, '_'}, {0x00D7, '_'}, {0x0300, '_'}, {0x4E00, '_'}, {0xFF00, '_'}, {0xFFFF, '_'},
  };
  for (const auto& c : cases) EXPECT_EQ(CPAltUnicodeForm(c.ch), c.alt) << std::hex << c.ch;
  // A real pair for low byte 0 is found, not taken for the end.
  EXPECT_EQ(CPAltUnicodeForm(0x0100), 'A');
  EXPECT_EQ(CPAltUnicodeForm(0x0000), '_');
  // Lookup: the table first, the fallback after.
  EXPECT_EQ(CpLookupW(0x00E9, cpDosToUnicode, 128), 0x82);
  EXPECT_EQ(CpLookupW(0x2026, CPWinToUnicode, 32), 0x85);
  EXPECT_EQ(CpLookupW(0x0100, CPWinToUnicode, 32), 'A');
  EXPECT_EQ(CpLookupW(0x20AC, CPWinToUnicode, 32), '_');
}

TEST(CodePageConvert, EdgeCases) {
  char out[8];
  cpcvt(CP_WIN, out, CP_DOS, "\x82", sizeof out);
  EXPECT_EQ(std::string(out), "\xE9");
  cpcvt(CP_DOS, out, CP_WIN, "\x80", sizeof out);
  EXPECT_EQ(std::string(out), "_");
  const uint8_t lstroke[] = {0x41, 0x01, 0x00, 0x4E, 0x00, 0x00};  // U+0141 U+4E00
  cpcvt(CP_DOS, out, CP_UNICODE, lstroke, sizeof out);
  EXPECT_EQ(std::string(out), "L_");
  EXPECT_EQ(Cp8ToUnicode(CP_ISO, 0x85), 0x5F);
  EXPECT_EQ(Cp8ToUnicode(CP_WIN, 0x85), 0x2026);
  EXPECT_EQ(Cp8ToUnicode(CP_WIN, 0x9F), 0x0178);
  EXPECT_EQ(CpUnicodeTo8(CP_WIN, 0x0178), 0x9F);
  EXPECT_EQ(CpUnicodeTo8(CP_WIN, 0x00E9), 0xE9);
  EXPECT_EQ(CpUnicodeTo8(CP_WIN, 0x0085), '_');   // a C1 control is not in page 1
  EXPECT_EQ(CpUnicodeTo8(CP_ISO, 0x0085), 0x85);  // but is itself in page 2
  EXPECT_EQ(CpUnicodeTo8(CP_ISO, 0x0141), '_');   // page 2 has no fallback
  EXPECT_EQ(CpUnicodeTo8(CP_DOS, 0x0141), 'L');
}

TEST(CodePageConvert, LengthBoundsTheDestination) {
  // 8-bit to 8-bit: the terminator is written when it fits ...
  char out[8];
  std::memset(out, 'Z', sizeof out);
  cpcvt(CP_DOS, out, CP_WIN, "abc", 4);
  EXPECT_EQ(std::string(out, 5), std::string("abc\0Z", 5));
  // ... and not when the length runs out first.
  std::memset(out, 'Z', sizeof out);
  cpcvt(CP_DOS, out, CP_WIN, "abcdef", 3);
  EXPECT_EQ(std::string(out, 4), "abcZ");
  // Same page: a plain bounded copy.
  std::memset(out, 'Z', sizeof out);
  cpcvt(CP_WIN, out, CP_WIN, "\x80xyz", 3);
  EXPECT_EQ(std::string(out, 4), "\x80xyZ");
  // To UTF-16 the length counts destination bytes, two per unit; an odd
  // byte is not used.
  uint8_t wide[10];
  std::memset(wide, 0xEE, sizeof wide);
  cpcvt(CP_UNICODE, wide, CP_WIN, "\x85\x41", 5);
  const uint8_t expected[] = {0x26, 0x20, 0x41, 0x00, 0xEE, 0xEE};
  EXPECT_EQ(0, std::memcmp(wide, expected, sizeof expected));
  std::memset(wide, 0xEE, sizeof wide);
  cpcvt(CP_UNICODE, wide, CP_WIN, "AB", 6);
  const uint8_t terminated[] = {0x41, 0x00, 0x42, 0x00, 0x00, 0x00, 0xEE};
  EXPECT_EQ(0, std::memcmp(wide, terminated, sizeof terminated));
  // UTF-16 to UTF-16: length / 2 units.
  uint8_t copy[8];
  std::memset(copy, 0xEE, sizeof copy);
  const uint8_t src[] = {0x31, 0x00, 0x32, 0x00, 0x33, 0x00, 0x00, 0x00};
  cpcvt(CP_UNICODE, copy, CP_UNICODE, src, 5);
  const uint8_t two[] = {0x31, 0x00, 0x32, 0x00, 0xEE};
  EXPECT_EQ(0, std::memcmp(copy, two, sizeof two));
  // UTF-16 to 8-bit: length characters.
  std::memset(out, 'Z', sizeof out);
  cpcvt(CP_WIN, out, CP_UNICODE, src, 3);
  EXPECT_EQ(std::string(out, 4), "123Z");
  // Unaligned UTF-16 source and destination are fine: units are bytes on disk.
  uint8_t odd[12] = {0xEE, 0x41, 0x00, 0x00, 0x00};
  std::memset(out, 'Z', sizeof out);
  cpcvt(CP_DOS, out, CP_UNICODE, odd + 1, sizeof out);
  EXPECT_STREQ(out, "A");
}

TEST(CodePageCase, UpperCase) {
  EXPECT_EQ(cptoupper(CP_WIN, 'a'), 'A');
  EXPECT_EQ(cptoupper(CP_WIN, 0xE9), 0xC9);   // e acute
  EXPECT_EQ(cptoupper(CP_WIN, 0xFF), 0x9F);   // y diaeresis: its capital is at 0x9F in page 1
  EXPECT_EQ(cptoupper(CP_WIN, 0x9A), 0x8A);   // s caron
  EXPECT_EQ(cptoupper(CP_DOS, 0x82), 0x90);   // e acute in code page 850
  EXPECT_EQ(cptoupper(CP_DOS, 0x87), 0x80);   // c cedilla
  EXPECT_EQ(cptoupper(CP_DOS, 0xD5), 0xD5);   // dotless i has no capital in the table
  // A capital the page lacks: the character stays as it is, never '_' or a
  // look-alike that would make it equal to another letter.
  EXPECT_EQ(cptoupper(CP_DOS, 0x98), 0x98);   // y diaeresis, no capital in 850
  EXPECT_EQ(cptoupper(CP_ISO, 0xFF), 0xFF);   // nor in ISO 8859-1
  EXPECT_EQ(cptoupper(CP_UNICODE, 0x00FF), 0x0178);
  EXPECT_EQ(cptoupper(CP_UNICODE, 0x0431), 0x0411);
  EXPECT_EQ(cptoupper(CP_UNICODE, 0x10D0), 0x10D0);  // names compare with variant 2
}

TEST(CodePageCase, Compare) {
  EXPECT_LT(cpstricmp(CP_DOS, "abc", "ABD"), 0);
  EXPECT_EQ(cpstricmp(CP_DOS, "abc", "ABD"), 'C' - 'D');
  EXPECT_EQ(cpstricmp(CP_DOS, "abc", "ABC"), 0);
  EXPECT_EQ(cpstricmp(CP_DOS, "ab", "abc"), -'C');
  EXPECT_EQ(cpstricmp(CP_DOS, "abc", "ab"), 'C');
  EXPECT_EQ(cpstricmp(CP_DOS, "", ""), 0);
  EXPECT_EQ(cpstricmp(CP_DOS, "\x82t\x82", "\x90T\x90"), 0);  // ete / ETE with acutes, page 850
  EXPECT_EQ(cpstricmp(CP_WIN, "\xE9t\xE9", "\xC9T\xC9"), 0);
  EXPECT_NE(cpstricmp(CP_ISO, "\xFF", "_"), 0);
  EXPECT_EQ(cpstrnicmp(CP_WIN, "abcX", "ABCY", 3), 0);
  EXPECT_EQ(cpstrnicmp(CP_WIN, "abcX", "ABCY", 4), 'X' - 'Y');
  EXPECT_EQ(cpstrnicmp(CP_WIN, "abc", "xyz", 0), 0);
  EXPECT_EQ(cpstrnicmp(CP_WIN, "ab", "ab", 10), 0);  // stops at the terminator
  // UTF-16 names.
  const uint8_t a[] = {0xFF, 0x00, 0x61, 0x00, 0x00, 0x00};  // U+00FF a
  const uint8_t b[] = {0x78, 0x01, 0x41, 0x00, 0x00, 0x00};  // U+0178 A
  const uint8_t c[] = {0x78, 0x01, 0x00, 0x00};              // U+0178
  EXPECT_EQ(cpstricmp(CP_UNICODE, a, b), 0);
  EXPECT_EQ(cpstricmp(CP_UNICODE, a, c), 'A');
  EXPECT_EQ(cpstricmp(CP_UNICODE, c, a), -'A');
}

}  // namespace
