// The NTFS upper-case table: its edge cases, how its three variants differ
// over all 65,536 characters, and agreement with the C library's towupper
// where the table maps a character.
#include <gtest/gtest.h>

#include <clocale>
#include <cwctype>
#include <set>

#include "engine/core/files/ntfsupcase.h"

namespace {

TEST(NtfsUpcase, EdgeCases) {
  for (int v : {0, 1, 2}) {
    EXPECT_EQ(ntfsUpcaseChar(0x00FF, v), 0x0178) << "variant " << v;
    EXPECT_EQ(ntfsUpcaseChar(0x0188, v), 0x0187) << "variant " << v;
    EXPECT_EQ(ntfsUpcaseChar(0x0189, v), 0x0189) << "variant " << v;
    EXPECT_EQ(ntfsUpcaseChar(0x018A, v), 0x018A) << "variant " << v;
    EXPECT_EQ(ntfsUpcaseChar('a', v), 'A');
    EXPECT_EQ(ntfsUpcaseChar('A', v), 'A');
    EXPECT_EQ(ntfsUpcaseChar(0x00F7, v), 0x00F7);  // division sign sits between two ranges
  }
  EXPECT_EQ(ntfsUpcaseChar(0x10D0, 0), 0x10A0);
  EXPECT_EQ(ntfsUpcaseChar(0x10D0, 1), 0x10A0);
  EXPECT_EQ(ntfsUpcaseChar(0x10D0, 2), 0x10D0);
  EXPECT_EQ(ntfsUpcaseChar(0x0131, 0), 0x0049);
  EXPECT_EQ(ntfsUpcaseChar(0x0131, 1), 0x0131);
  EXPECT_EQ(ntfsUpcaseChar(0x0131, 2), 0x0131);
}

TEST(NtfsUpcase, StepsAndChanges) {
  struct Case {
    uint16_t in, out;
  };
  const Case cases[] = {
      {0x018C, 0x018B}, {0x018B, 0x018B},                     // every 4
      {0x0192, 0x0191}, {0x0199, 0x0198}, {0x0195, 0x0195},   // every 7
      {0x01A8, 0x01A7}, {0x01AD, 0x01AC}, {0x01AA, 0x01AA},   // every 5
      {0x01C6, 0x01C4}, {0x01C9, 0x01C7}, {0x01CC, 0x01CA}, {0x01C7, 0x01C7},  // -2 every 3
      {0x01DD, 0x018E}, {0x0269, 0x0196}, {0x026F, 0x019C}, {0x026B, 0x026B},
      {0x0283, 0x01A9}, {0x0288, 0x01AE}, {0x0292, 0x01B7},
      {0x03AC, 0x0386}, {0x03C2, 0x03C2}, {0x03CC, 0x038C}, {0x03CE, 0x038F},
      {0x0451, 0x0401}, {0x045D, 0x045D}, {0x045F, 0x040F}, {0x04C8, 0x04C7},
      {0x0586, 0x0556}, {0x1E95, 0x1E94}, {0x1E96, 0x1E96}, {0x1F51, 0x1F59}, {0x1F52, 0x1F52},
      {0x1F70, 0x1FBA}, {0x1F7D, 0x1FFB}, {0x1FE5, 0x1FEC}, {0x2170, 0x2160}, {0x24E9, 0x24CF},
      {0xFF41, 0xFF21}, {0xFF5A, 0xFF3A}, {0xFF5B, 0xFF5B}, {0xFFFF, 0xFFFF}, {0x0000, 0x0000},
      {0x4E00, 0x4E00}, {0x0600, 0x0600},
  };
  for (const auto& c : cases) EXPECT_EQ(ntfsUpcaseChar(c.in, 1), c.out) << std::hex << c.in;
}

TEST(NtfsUpcase, VariantsDifferOnlyWhereTheyShould) {
  const std::set<uint16_t> nt3Only = {0x0131, 0x01C5, 0x01C8, 0x01CB, 0x01F2, 0x03C2,
                                      0x03D0, 0x03D1, 0x03D5, 0x03D6, 0x03F0, 0x03F1};
  int v1Changes = 0, v1v2Diff = 0, v0v1Diff = 0;
  for (uint32_t c = 0; c < 0x10000; ++c) {
    const auto ch = static_cast<uint16_t>(c);
    const uint16_t u0 = ntfsUpcaseChar(ch, 0), u1 = ntfsUpcaseChar(ch, 1), u2 = ntfsUpcaseChar(ch, 2);
    if (u1 != ch) ++v1Changes;
    if (u1 != u2) {
      ++v1v2Diff;
      EXPECT_TRUE(c >= 0x10D0 && c <= 0x10F5) << std::hex << c;
      EXPECT_EQ(u2, ch);
    }
    if (u0 != u1) {
      ++v0v1Diff;
      EXPECT_TRUE(nt3Only.count(ch)) << std::hex << c;
    }
    // An upper-case character stays as it is.
    for (int v : {0, 1, 2}) {
      const uint16_t u = ntfsUpcaseChar(ch, v);
      EXPECT_EQ(ntfsUpcaseChar(u, v), u) << "variant " << v << " char " << std::hex << c;
    }
  }
  EXPECT_EQ(v1v2Diff, 0x10F5 - 0x10D0 + 1);
  EXPECT_EQ(v0v1Diff, 12);
  EXPECT_GT(v1Changes, 600);
}

// Where the table folds a character, its capital is the one the C library
// knows.  The table predates later Unicode additions (Georgian capitals moved,
// new pairs in the Latin Extended and Greek blocks), so characters the table
// leaves alone are not compared.
TEST(NtfsUpcase, FoldsAgreeWithTowupper) {
  if (!std::setlocale(LC_CTYPE, "C.UTF-8")) GTEST_SKIP() << "no C.UTF-8 locale";
  int compared = 0;
  for (uint32_t c = 0; c < 0x10000; ++c) {
    if ((c >> 8) == 0x10) continue;  // Georgian: modern Unicode has other capitals
    const uint16_t u = ntfsUpcaseChar(static_cast<uint16_t>(c), 1);
    if (u == c) continue;
    EXPECT_EQ(static_cast<uint32_t>(std::towupper(static_cast<wint_t>(c))), u) << std::hex << c;
    ++compared;
  }
  EXPECT_GT(compared, 600);
  // Latin-1, Greek and Cyrillic letters: every lower-case letter the C
  // library folds within these ranges is folded the same way, apart from the
  // few the table does not know.
  const std::set<uint32_t> notInTable = {0x00B5, 0x0345, 0x0390, 0x03B0, 0x03C2, 0x03D0, 0x03D1,
                                         0x03D5, 0x03D6, 0x03D7, 0x03D9, 0x03DB, 0x03DD, 0x03DF,
                                         0x03E1, 0x03F0, 0x03F1, 0x03F2, 0x03F3, 0x03F5, 0x03F8,
                                         0x03FB, 0x037B, 0x037C, 0x037D, 0x0371, 0x0373, 0x0377,
                                         0x0450, 0x04CA, 0x045D, 0x0483, 0x048B, 0x048D, 0x048F,
                                         0x04C6, 0x04CE, 0x04CF, 0x04ED, 0x04F7, 0x04FB, 0x04FD,
                                         0x04FF};
  for (uint32_t c = 0x00E0; c < 0x0500; ++c) {
    if (c >= 0x0100 && c < 0x0370) continue;
    const auto lib = static_cast<uint32_t>(std::towupper(static_cast<wint_t>(c)));
    if (lib == c || notInTable.count(c)) continue;
    EXPECT_EQ(ntfsUpcaseChar(static_cast<uint16_t>(c), 1), lib) << std::hex << c;
  }
}

}  // namespace
