// The conversion's pieces on their own: the FAT12 widening stays within the
// bytes read, the geometry is checked before it is narrowed, long names past
// 255 characters are not names, and trees too deep or paths too long are
// refused before anything is written.
#include <cstring>

#include <gtest/gtest.h>

#include "engine/core/kernel/kserror.h"
#include "engine/fs/fat/fatparms.h"
#include "engine/fs/fat/fatwalk.h"
#include "tests/engine/fs/fat/fat_image.h"
#include "tests/engine/fs/convert/f2h_util.h"

namespace {

using namespace f2h;

TEST(FatParms, Widening12BitEntriesStaysWithinTheBytesRead) {
  // Entries 0xFF7 (bad), 0xFFF (end), 0x123, 0x456 in 6 bytes.
  const uint8_t src[6] = {0xF7, 0xFF, 0xFF, 0x23, 0x61, 0x45};
  uint16_t dst[8];
  for (uint16_t& d : dst) d = 0xABCD;
  ksConvert12to16Bit(dst, src, 6, 7);
  EXPECT_EQ(dst[0], 0xFFF7);
  EXPECT_EQ(dst[1], 0xFFFF);
  EXPECT_EQ(dst[2], 0x123);
  EXPECT_EQ(dst[3], 0x456);
  // Asked for 8 entries, only 4 were there: the rest is not written.
  for (int i = 4; i < 8; ++i) EXPECT_EQ(dst[i], 0xABCD) << i;
  // Five bytes hold three whole entries and half of a fourth.
  for (uint16_t& d : dst) d = 0xABCD;
  ksConvert12to16Bit(dst, src, 5, 7);
  EXPECT_EQ(dst[1], 0xFFFF);
  EXPECT_EQ(dst[2], 0x123);
  EXPECT_EQ(dst[3], 0xABCD);
}

TEST(FatParms, GeometryIsCheckedBeforeItIsNarrowed) {
  struct Case {
    const char* what;
    size_t at;
    int bytes;
    uint32_t value;
    int code;
  };
  const Case cases[] = {
      {"data start past the end", 14, 2, 0xFFFF, KSERR_FAT_BAD_GEOMETRY},
      {"no FAT copies", 16, 1, 0, KSERR_FAT_BAD_GEOMETRY},
      {"FAT too small for the clusters", 22, 2, 1, KSERR_FAT_BAD_GEOMETRY},
      {"64 KB clusters", 13, 1, 128, KSERR_FAT_CLUSTER_TOO_BIG},
      {"bigger than its partition", 19, 2, 0xFFFF, KSERR_FAT_TOO_BIG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FatDisk d(20000, {"-F", "16", "-s", "2"});
    {
      fattest::FatImage img(d.vol);
      if (c.bytes == 1)
        img.At(c.at) = static_cast<uint8_t>(c.value);
      else
        img.Put16(c.at, c.value);
      img.Save();
    }
    d.Open();
    sFATVARS fv;
    EXPECT_EQ(InitFatVarsAndFat(d.m->Part(), &fv), c.code);
    EXPECT_FALSE(fv.HasFat());
  }
  // A sound volume: FAT16 by its cluster count, entries read.
  FatDisk d(20000, {"-F", "16", "-s", "2"});
  d.Open();
  sFATVARS fv;
  ASSERT_EQ(InitFatVarsAndFat(d.m->Part(), &fv), 0);
  EXPECT_EQ(fv.fatBits, 16);
  EXPECT_EQ(fv.Entry(0) & 0xFF00, 0xFF00);
  ksReleaseFatVars(&fv);
}

// A long name's entries: ordinal, 13 characters, attribute 0x0F, checksum.
std::vector<uint8_t> LfnEntries(const std::string& name, const uint8_t* short11) {
  const size_t n = (name.size() + 12) / 13;
  std::vector<uint8_t> out;
  static constexpr size_t kUnits[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  for (size_t k = n; k >= 1; --k) {
    uint8_t e[32] = {};
    e[0] = static_cast<uint8_t>(k | (k == n ? 0x40 : 0));
    e[11] = 0x0F;
    e[13] = LfnChksum(short11);
    for (size_t i = 0; i < 13; ++i) {
      const size_t at = (k - 1) * 13 + i;
      const uint16_t u = at < name.size() ? static_cast<uint8_t>(name[at]) : (at == name.size() ? 0 : 0xFFFF);
      e[kUnits[i]] = static_cast<uint8_t>(u);
      e[kUnits[i] + 1] = static_cast<uint8_t>(u >> 8);
    }
    out.insert(out.end(), e, e + 32);
  }
  return out;
}

TEST(FatWalk, LongNamesPast255AreNotNames) {
  const uint8_t shortName[11] = {'L', 'O', 'N', 'G', '~', '1', ' ', ' ', 'T', 'X', 'T'};
  for (const size_t len : {13u, 254u, 255u, 256u, 259u, 260u}) {
    SCOPED_TRACE(len);
    std::string name(len, 'a');
    name[0] = 'Z';
    const std::vector<uint8_t> lfn = LfnEntries(name, shortName);
    LFN_GATHER g;
    for (size_t at = 0; at < lfn.size(); at += 32) g.Feed(lfn.data() + at);
    uint8_t entry[32] = {};
    std::memcpy(entry, shortName, 11);
    entry[11] = 0x20;
    g.Feed(entry);
    EXPECT_EQ(g.Valid(), len <= 255);
    if (g.Valid()) {
      EXPECT_EQ(g.Name(), name);
    }
  }
  // A wrong checksum falls back to the short name.
  std::vector<uint8_t> lfn = LfnEntries("Some name.txt", shortName);
  lfn[13] ^= 1;
  LFN_GATHER g;
  g.Feed(lfn.data());
  uint8_t entry[32] = {};
  std::memcpy(entry, shortName, 11);
  g.Feed(entry);
  EXPECT_FALSE(g.Valid());
}

// Trees deeper than the walk's 35 levels and paths past its 600 characters
// are refused with 505 before anything is written.
TEST(FatWalk, TooDeepOrTooLongIsRefused) {
  struct Case {
    const char* what;
    std::string path;
  };
  std::string deep = "::";
  for (int i = 0; i < 36; ++i) deep += "D" + std::to_string(i) + "/";
  std::string longPath = "::";
  for (int i = 0; i < 3; ++i) longPath += std::string(200, static_cast<char>('a' + i)) + "/";
  for (const Case& c : {Case{"36 levels", deep + "F.TXT"}, Case{"over 600 characters", longPath + "F.TXT"}}) {
    SCOPED_TRACE(c.what);
    FatDisk d(20000, {"-F", "16", "-s", "2"});
    d.Fill({{c.path, "deep"}});
    d.Open();
    d.m->Close();
    const std::string before = vt::test::Sha256(d.m->Image());
    d.m->Open();
    EXPECT_EQ(ConvertToHpfs(d.m->Part()), KSERR_PATH_INVALID) << d.m->Log();
    d.m->Close();
    EXPECT_EQ(vt::test::Sha256(d.m->Image()), before);
  }
  // 35 levels convert.
  std::string ok = "::";
  for (int i = 0; i < 34; ++i) ok += "D" + std::to_string(i) + "/";
  FatDisk d(20000, {"-F", "16", "-s", "2"});
  d.Fill({{ok + "F.TXT", "deep"}});
  d.Open();
  EXPECT_EQ(ConvertToHpfs(d.m->Part()), 0) << d.m->Log();
}

}  // namespace
