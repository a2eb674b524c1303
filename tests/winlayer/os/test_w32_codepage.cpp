// The code-page conversions the Windows build uses, judged byte by byte by
// iconv: the DOS page (850) and the ANSI page (1252) to UTF-16 and between
// each other, and the case-insensitive comparisons.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/files/cpcvt.h"
#include "tests/support/fixture.h"

namespace {

// Bytes page 1252 leaves unassigned, and the three NT 4.0's page 1252 did
// not have yet (the euro sign, Z and z with caron): the engine shows '_'.
bool Skipped1252(int b) {
  return b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D || b == 0x80 || b == 0x8E || b == 0x9E;
}

// iconv's UTF-16 for the bytes 0x20-0xFF of a page (one call), indexed by byte;
// 0 for a byte left out.
std::vector<char16_t> IconvToUtf16(const std::string& page, bool skip1252) {
  std::string in;
  for (int b = 0x20; b < 0x100; ++b)
    if (!(skip1252 && Skipped1252(b))) in.push_back(static_cast<char>(b));
  vt::test::TempDir t;
  vt::test::WriteFile(t / "in", in);
  const vt::test::RunResult r = vt::test::Run({"iconv", "-f", page, "-t", "UTF-16LE", t / "in"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.size(), in.size() * 2);
  std::vector<char16_t> out(0x100, 0);
  for (size_t i = 0; i < in.size() && 2 * i + 1 < r.out.size(); ++i)
    out[static_cast<uint8_t>(in[i])] =
        static_cast<char16_t>(static_cast<uint8_t>(r.out[2 * i]) | (static_cast<uint8_t>(r.out[2 * i + 1]) << 8));
  return out;
}

TEST(W32CodePages, EightBitPagesToUtf16AgreeWithIconv) {
  if (!vt::test::HaveTool("iconv")) GTEST_SKIP() << "needs iconv";
  for (auto [page, name] : {std::pair{CP_DOS, "CP850"}, std::pair{CP_WIN, "CP1252"}}) {
    const std::vector<char16_t> want = IconvToUtf16(name, page == CP_WIN);
    for (int b = 0x20; b < 0x100; ++b) {
      if (want[b] == 0) continue;
      const char src[2] = {static_cast<char>(b), 0};
      char16_t dst[2] = {};
      cpcvt(CP_UNICODE, dst, page, src, sizeof dst);
      EXPECT_EQ(dst[0], want[b]) << name << " byte " << b;
    }
  }
}

TEST(W32CodePages, AnsiToOemAgreesWithIconvWhereBothHaveTheLetter) {
  if (!vt::test::HaveTool("iconv")) GTEST_SKIP() << "needs iconv";
  const std::vector<char16_t> ansi = IconvToUtf16("CP1252", true);
  const std::vector<char16_t> oem = IconvToUtf16("CP850", false);
  int compared = 0;
  for (int b = 0x20; b < 0x100; ++b) {
    if (ansi[b] == 0) continue;
    int match = -1;
    for (int o = 0x20; o < 0x100 && match < 0; ++o)
      if (oem[o] == ansi[b]) match = o;
    if (match < 0) continue;  // page 850 lacks the letter
    const char src[2] = {static_cast<char>(b), 0};
    char dst[2] = {};
    cpcvt(CP_DOS, dst, CP_WIN, src, sizeof dst);
    EXPECT_EQ(static_cast<uint8_t>(dst[0]), match) << "byte " << b;
    ++compared;
  }
  EXPECT_GT(compared, 150);
  // The capital U with diaeresis, both ways.
  const char u[2] = {static_cast<char>(0xDC), 0};
  char oemU[2] = {};
  cpcvt(CP_DOS, oemU, CP_WIN, u, sizeof oemU);
  EXPECT_EQ(static_cast<uint8_t>(oemU[0]), 0x9Au);
  char16_t wide[2] = {};
  cpcvt(CP_UNICODE, wide, CP_WIN, u, sizeof wide);
  EXPECT_EQ(wide[0], u'\u00DC');
}

TEST(W32CodePages, CaseInsensitiveComparison) {
  EXPECT_LT(cpstricmp(CP_DOS, "abc", "ABD"), 0);
  EXPECT_EQ(cpstricmp(CP_DOS, "abc", "ABC"), 0);
  EXPECT_GT(cpstricmp(CP_WIN, "abd", "ABC"), 0);
  // OEM lower u-umlaut (0x81) and upper (0x9A).
  EXPECT_EQ(cpstricmp(CP_DOS, "\x81", "\x9A"), 0);
  EXPECT_EQ(cpstrnicmp(CP_DOS, "abcX", "ABCY", 3), 0);
}

}  // namespace
