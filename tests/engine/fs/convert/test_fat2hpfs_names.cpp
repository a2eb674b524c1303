// Names: long names differing only in case get "!n" before the extension (a
// 255-character one shortened to stay a valid name), a renamed directory
// keeps its own files, and thousands of names in one directory make a deep
// DIRBLK tree.
#include <gtest/gtest.h>

#include "engine/core/kernel/kserror.h"
#include "tests/engine/fs/fat/fat_image.h"
#include "tests/engine/fs/convert/f2h_util.h"

namespace {

using namespace f2h;
using fatvoltest::Files;

constexpr uint64_t kStart = 63;

// Changes the first character of a long name (in its long-name entry just
// before the short entry of `shortPath`) to `to`; the checksum still holds.
void PatchLongNameChar(const std::string& vol, const std::string& shortPath, char to) {
  fattest::FatImage img(vol);
  const uint64_t e = img.Entry(shortPath);
  ASSERT_NE(e, 0u) << shortPath;
  // The entries of a name lie before its short entry; the one of ordinal 1
  // (holding the first characters) is the one right before it.
  const uint64_t lfn = e - 32;
  ASSERT_EQ(img.Byte(lfn + 11), 0x0F);
  ASSERT_EQ(img.Byte(lfn) & 0x3F, 1);
  img.At(lfn + 1) = static_cast<uint8_t>(to);
  img.Save();
}

hpfstest::Decoded Decode(FatDisk& d) {
  return hpfstest::DecodeHpfs(d.m->Image(), kStart * 512, d.PartSectors());
}

TEST(FatToHpfsNames, CaseClashesGetANumber) {
  FatDisk d(40000, {"-F", "16", "-s", "4"});
  const std::string q250(250, 'q');
  d.Fill({{"::Xead me.txt", "first"},
          {"::Read me.txt", "second"},
          {"::Xir/in.txt", "in x"},
          {"::Dir/in.txt", "in Dir"},
          {"::Z" + q250 + ".txt", "long one"},
          {"::Q" + q250 + ".txt", "long two"},
          {"::Vol!9.txt", "nine"},
          {"::Wol!9.txt", "nine again"}});
  const auto dir = Mtools("mdir", d.vol, {"-a", "::"});
  // Short names as mtools chose them: the line's first 12 columns.
  auto shortFor = [&](const std::string& longName) {
    std::istringstream s(dir.out);
    for (std::string line; std::getline(s, line);)
      if (line.size() > longName.size() + 12 && line.substr(line.size() - longName.size()) == longName) {
        std::string base = line.substr(0, 8), ext = line.substr(9, 3);
        while (!base.empty() && base.back() == ' ') base.pop_back();
        while (!ext.empty() && ext.back() == ' ') ext.pop_back();
        return ext.empty() ? base : base + "." + ext;
      }
    ADD_FAILURE() << longName << " not in\n" << dir.out;
    return std::string();
  };
  PatchLongNameChar(d.vol, shortFor("Xead me.txt"), 'r');
  PatchLongNameChar(d.vol, shortFor("Xir"), 'd');
  PatchLongNameChar(d.vol, shortFor("Z" + q250 + ".txt"), 'q');
  PatchLongNameChar(d.vol, shortFor("Wol!9.txt"), 'v');
  d.Open();
  ASSERT_EQ(ConvertToHpfs(d.m->Part()), 0) << d.m->Log();
  d.m->Close();
  const hpfstest::Decoded dec = Decode(d);
  ASSERT_TRUE(dec.ok()) << dec.Report();
  std::map<std::string, std::string> data;
  for (const auto& [p, f] : dec.files) data[p] = f.data;
  // Which of each pair came first is the directory's order; both are there.
  auto either = [&](const std::string& a1, const std::string& b1, const std::string& a2, const std::string& b2,
                    const std::string& x, const std::string& y) {
    const bool one = data.count(a1) && data.count(b1) && data[a1] == x && data[b1] == y;
    const bool two = data.count(a2) && data.count(b2) && data[a2] == y && data[b2] == x;
    EXPECT_TRUE(one || two) << a1 << " / " << b1 << "\n" << dec.Report();
  };
  either("\\read me.txt", "\\Read me!1.txt", "\\Read me.txt", "\\read me!1.txt", "first", "second");
  either("\\vol!9.txt", "\\Vol!10.txt", "\\Vol!9.txt", "\\vol!10.txt", "nine again", "nine");
  // The renamed directory keeps its own file.
  EXPECT_TRUE((data["\\dir\\IN.TXT"] == "in x" && data["\\Dir!1\\IN.TXT"] == "in Dir") ||
              (data["\\Dir\\IN.TXT"] == "in Dir" && data["\\dir!1\\IN.TXT"] == "in x"))
      << [&] {
           std::string all;
           for (const auto& [k, v] : data) all += k + " = " + v.substr(0, 20) + "\n";
           return all;
         }();
  // A 255-character name with "!1" is shortened to stay within 255.
  size_t longNames = 0;
  for (const auto& [p, f] : dec.files) {
    const std::string name = p.substr(p.rfind('\\') + 1);
    EXPECT_LE(name.size(), 255u) << p;
    if (name.size() >= 250) ++longNames;
  }
  EXPECT_EQ(longNames, 2u);
}

// Thousands of names in one directory: the DIRBLK tree gets three levels.
TEST(FatToHpfsNames, ThousandsOfNamesInOneDirectory) {
  FatDisk d(131072, {"-F", "16", "-s", "4"});
  // mcopy of a whole host folder is one mtools run.
  const std::string src = d.tmp / "many";
  std::filesystem::create_directories(src + "/BIG");
  // Names unique in their first characters keep mtools' short names quick.
  const int n = 1600;
  auto nameOf = [](int i) { return "N" + std::to_string(10000 + i) + " has a rather long name.txt"; };
  for (int i = 0; i < n; ++i) vt::test::WriteFile(src + "/BIG/" + nameOf(i), std::to_string(i));
  setenv("MTOOLS_SKIP_CHECK", "1", 1);
  ASSERT_EQ(vt::test::Run({"mcopy", "-s", "-i", d.vol, src + "/BIG", "::"}).status, 0);
  d.Open();
  ASSERT_EQ(ConvertToHpfs(d.m->Part()), 0) << d.m->Log();
  d.m->Close();
  const hpfstest::Decoded dec = Decode(d);
  ASSERT_TRUE(dec.ok()) << dec.Report();
  EXPECT_GE(dec.maxDirblkDepth, 3u);
  int found = 0;
  for (int i = 0; i < n; ++i) {
    const auto f = dec.files.find("\\BIG\\" + nameOf(i));
    if (f != dec.files.end() && f->second.data == std::to_string(i)) ++found;
  }
  EXPECT_EQ(found, n);
}

}  // namespace
