// Hive files judged by another implementation: hivexsh, hivexget and hivexml
// read what we write, and we read what hivexsh writes.
#include <gtest/gtest.h>

#include <random>

#include "platform/machine/machine.h"
#include "platform/registry/hive.h"
#include "platform/registry/registry.h"
#include "tests/support/fixture.h"

namespace {

using namespace vtm::reg;
using Bytes = std::vector<uint8_t>;

// Gives each test a folder of its own and the steps they share: Save writes a hive there, and Get
// and Shell run the hivex tools on the file and return what they print. Both also record a failure
// if the tool reports one, so tests need to check only the text.
class Hivex : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so a machine without the tools reports
    // skipped tests and not failed ones.
    if (!vt::test::HaveTool("hivexsh") || !vt::test::HaveTool("hivexget") || !vt::test::HaveTool("hivexml"))
      GTEST_SKIP() << "libhivex-bin is not installed";
  }

  // The path comes back even if the save failed. The failure is recorded here, and the tool that
  // opens the file will then fail too.
  std::string Save(const Hive& h, const std::string& name) {
    std::string path = dir_ / name;
    EXPECT_EQ(h.SaveFile(path), 0);
    return path;
  }

  // hivexget's output for one value (strings and numbers as text, other data raw).
  static std::string Get(const std::string& file, const std::string& key, const std::string& value) {
    auto r = vt::test::Run({"hivexget", file, key, value});
    EXPECT_EQ(r.status, 0) << key << " " << value << ": " << r.err;
    return r.out;
  }

  // The script goes to the tool's standard input. Changes need the write flag, which has to stand
  // before the file name.
  static std::string Shell(const std::string& file, const std::string& script, bool write = false) {
    std::vector<std::string> argv = {"hivexsh"};
    if (write) argv.push_back("-w");
    argv.push_back(file);
    auto r = vt::test::Run(argv, script);
    EXPECT_EQ(r.status, 0) << r.err;
    // A message on the error stream counts as a failure even when the exit status is zero.
    EXPECT_EQ(r.err, "");
    return r.out;
  }

  vt::test::TempDir dir_;
};

// The size and seed fix the bytes, so a test can rebuild the expected data long after the hive was
// written.
Bytes Pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

TEST_F(Hivex, ReadsEveryValueForm) {
  Hive h;
  const std::string k = "Software\\Forms";
  ASSERT_EQ(h.CreateKey(k), 0);
  ASSERT_EQ(h.SetString(k, "Text", "Hello, registry"), 0);
  ASSERT_EQ(h.SetString(k, "Empty", ""), 0);
  ASSERT_EQ(h.SetString(k, "Expand", "%SystemRoot%\\system32", kRegExpandSz), 0);
  // The literal is split so that the "e" is not read as part of the hex escape before it. The
  // strings are in a single-byte encoding here and come back from the tool as UTF-8.
  ASSERT_EQ(h.SetString(k, "Latin", "Gr\xF6\xDF" "e \x80"), 0);
  ASSERT_EQ(h.SetDword(k, "Dword", 0x12345678), 0);
  ASSERT_EQ(h.SetMultiString(k, "Multi", {"autocheck autochk *", "two", "three"}), 0);
  ASSERT_EQ(h.SetMultiString(k, "EmptyMulti", {}), 0);
  ASSERT_EQ(h.SetValue(k, "NoBytes", kRegBinary, {}), 0);
  ASSERT_EQ(h.SetValue(k, "Small", kRegBinary, {1, 2, 3}), 0);
  ASSERT_EQ(h.SetValue(k, "Large", kRegBinary, Pattern(20000, 1)), 0);
  ASSERT_EQ(h.SetValue(k, "Larger", kRegBinary, Pattern(70000, 2)), 0);
  ASSERT_EQ(h.SetValue(k, "Odd", 0x1234, {9, 8, 7}), 0);
  ASSERT_EQ(h.SetString(k, "", "default"), 0);
  ASSERT_EQ(h.SetString(k, "Na\xEFve \x80uro", "name in UTF-16"), 0);
  std::string f = Save(h, "forms.hiv");
  // The tool's paths start with a backslash, while those given to the hive class do not.
  const std::string key = "\\Software\\Forms";

  // For text and numbers the tool adds a line end, which therefore belongs to the expected output.
  // Binary data below comes without one.
  EXPECT_EQ(Get(f, key, "Text"), "Hello, registry\n");
  EXPECT_EQ(Get(f, key, "Empty"), "\n");
  EXPECT_EQ(Get(f, key, "Expand"), "%SystemRoot%\\system32\n");
  EXPECT_EQ(Get(f, key, "Latin"), "Gr\xC3\xB6\xC3\x9F" "e \xE2\x82\xAC\n");  // UTF-8
  // The tool prints numbers in decimal: 0x12345678 is 305419896.
  EXPECT_EQ(Get(f, key, "Dword"), "305419896\n");
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix
  // and leaves open what the tool prints after the last string.
  EXPECT_EQ(Get(f, key, "Multi").rfind("autocheck autochk *\ntwo\nthree\n", 0), 0u);
  // The tool takes "@" for the value with the empty name.
  EXPECT_EQ(Get(f, key, "@"), "default\n");
  EXPECT_EQ(Get(f, key, "Na\xC3\xAFve \xE2\x82\xACuro"), "name in UTF-16\n");
  Bytes large = Pattern(20000, 1), larger = Pattern(70000, 2);
  EXPECT_EQ(Get(f, key, "Large"), std::string(large.begin(), large.end()));
  EXPECT_EQ(Get(f, key, "Larger"), std::string(larger.begin(), larger.end()));
  EXPECT_EQ(Get(f, key, "Small"), std::string("\x01\x02\x03"));

  // This listing shows the type along with the bytes, which the single-value tool does not. It
  // covers the forms that are empty or of an unknown type.
  std::string lsval = Shell(f, "cd Software\\Forms\nlsval\n");
  EXPECT_NE(lsval.find("\"EmptyMulti\"=hex(7):00,00,00,00\n"), std::string::npos) << lsval;
  EXPECT_NE(lsval.find("\"NoBytes\"=hex(3):\n"), std::string::npos);
  // The type is printed in decimal, so 0x1234 appears as 4660.
  EXPECT_NE(lsval.find("\"Odd\"=hex(4660):09,08,07\n"), std::string::npos);
  EXPECT_NE(lsval.find("\"Dword\"=dword:12345678\n"), std::string::npos);
  // The tool doubles the backslash in its output and the C++ literal doubles it again, hence four
  // for one.
  EXPECT_NE(lsval.find("\"Expand\"=str(2):\"%SystemRoot%\\\\system32\"\n"), std::string::npos);
}

TEST_F(Hivex, ReadsManyAndDeepKeys) {
  Hive h;
  for (int i = 0; i < 1234; ++i) ASSERT_EQ(h.CreateKey("Many\\k" + std::to_string(i)), 0);
  std::string deep;
  // Builds level0\level1 and so on down to level99, a chain of 100 nested keys.
  for (int i = 0; i < 100; ++i) deep += (i ? "\\" : "") + std::string("level") + std::to_string(i);
  ASSERT_EQ(h.CreateKey(deep), 0);
  ASSERT_EQ(h.SetDword(deep, "depth", 100), 0);
  std::string f = Save(h, "many.hiv");

  std::string ls = Shell(f, "cd Many\nls\n");
  // The listing has one key to a line, so the number of line ends is the number of subkeys.
  EXPECT_EQ(std::count(ls.begin(), ls.end(), '\n'), 1234);
  // The line ends on both sides make this match a whole name and not a part of one.
  EXPECT_NE(ls.find("\nk1233\n"), std::string::npos);
  EXPECT_EQ(Get(f, "\\" + deep, "depth"), "100\n");
  // The XML dump walks the whole hive, so one successful run covers the wide key and the deep
  // chain together.
  auto xml = vt::test::Run({"hivexml", f});
  EXPECT_EQ(xml.status, 0) << xml.err;
  EXPECT_NE(xml.out.find("<node name=\"k999\">"), std::string::npos);
}

TEST_F(Hivex, SeededSystemHive) {
  // The new hive is a temporary that lives until the end of this statement, long enough for Save
  // to write it.
  std::string f = Save(*Registry::NewSystemHive(), "SYSTEM");
  EXPECT_EQ(Get(f, "\\ControlSet001\\Control\\Session Manager", "BootExecute").rfind("autocheck autochk *\n", 0), 0u);
  EXPECT_EQ(Get(f, "\\Select", "Current"), "1\n");
  EXPECT_EQ(Get(f, "\\Select", "Default"), "1\n");
  EXPECT_EQ(Get(f, "\\Select", "LastKnownGood"), "1\n");
  EXPECT_EQ(Get(f, "\\Select", "Failed"), "0\n");
  // The comparison is exact, so it also fails if seeding leaves an extra key at the root or the
  // order changes.
  EXPECT_EQ(Shell(f, "ls\n"), "ControlSet001\nDISK\nSelect\n");
  // The version and the folder passed in here are what the next two checks expect to find in the
  // hive.
  std::string sw = Save(*Registry::NewSoftwareHive("4.0", "C:\\WINNT"), "SOFTWARE");
  EXPECT_EQ(Get(sw, "\\Microsoft\\Windows NT\\CurrentVersion", "CurrentVersion"), "4.0\n");
  EXPECT_EQ(Get(sw, "\\Microsoft\\Windows NT\\CurrentVersion", "SystemRoot"), "C:\\WINNT\n");
}

TEST_F(Hivex, WeReadWhatHivexWrote) {
  Hive h;
  const std::string sm = "ControlSet001\\Control\\Session Manager";
  ASSERT_EQ(h.CreateKey(sm), 0);
  ASSERT_EQ(h.SetMultiString(sm, "BootExecute", {"autocheck autochk *"}), 0);
  // Large data that the script replaces with nine bytes, so the loader also meets a value that has
  // shrunk.
  ASSERT_EQ(h.SetValue(sm, "Blob", kRegBinary, Pattern(30000, 5)), 0);
  for (int i = 0; i < 600; ++i) ASSERT_EQ(h.CreateKey("Many\\k" + std::to_string(i)), 0);
  ASSERT_EQ(h.CreateKey("Gone\\Below"), 0);
  std::string f = Save(h, "SYSTEM");
  std::string out = dir_ / "SYSTEM.hivex";
  // The setval command replaces the key's values with the four name and data pairs after it, so
  // Blob has to be given again. The hex bytes for BootExecute spell "auto" in UTF-16 with two
  // terminators. Deleting Gone takes its subkey along. The commit goes to a second file, which is
  // the one loaded below.
  Shell(f,
        "cd \\ControlSet001\\Control\\Session Manager\n"
        "setval 4\n"
        "BootExecute\n"
        "hex:7:61,00,75,00,74,00,6f,00,00,00,00,00\n"
        "Added\n"
        "string:from hivex\n"
        "Num\n"
        "dword:0x0000cafe\n"
        "Blob\n"
        "hex:3:01,02,03,04,05,06,07,08,09\n"
        "add New Child\n"
        "cd \\Many\n"
        "add AAA\n"
        "add zzz\n"
        "cd \\Gone\n"
        "del\n"
        "commit " + out + "\n",
        true);

  std::unique_ptr<Hive> back;
  ASSERT_EQ(Hive::LoadFile(out, &back), 0);
  std::vector<std::string> multi;
  ASSERT_EQ(back->GetMultiString(sm, "BootExecute", &multi), 0);
  EXPECT_EQ(multi, std::vector<std::string>{"auto"});
  std::string s;
  ASSERT_EQ(back->GetString(sm, "Added", &s), 0);
  EXPECT_EQ(s, "from hivex");
  uint32_t n = 0;
  ASSERT_EQ(back->GetDword(sm, "Num", &n), 0);
  EXPECT_EQ(n, 0xCAFEu);
  uint32_t type = 0;
  Bytes data;
  ASSERT_EQ(back->QueryValue(sm, "Blob", &type, &data), 0);
  EXPECT_EQ(data, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_TRUE(back->KeyExists(sm + "\\New Child"));
  EXPECT_FALSE(back->KeyExists("Gone"));
  KeyInfo info;
  ASSERT_EQ(back->QueryKeyInfo("Many", &info), 0);
  // The 600 keys written at first and the two added by the script.
  EXPECT_EQ(info.subkeys, 602u);
  std::string first, last;
  ASSERT_EQ(back->EnumKey("Many", 0, &first), 0);
  // Index 601 is the last of 602. The added names sort before and after the "k" names, so this
  // checks that insertions at both ends are read in order.
  ASSERT_EQ(back->EnumKey("Many", 601, &last), 0);
  EXPECT_EQ(first, "AAA");
  EXPECT_EQ(last, "zzz");

  // And what we write back from it, hivex reads again.
  ASSERT_EQ(back->SetString(sm, "Added", "round two"), 0);
  // Saves the hive that came from the other tool's file, so its cells have passed through both
  // implementations before the tool reads them again.
  std::string again = Save(*back, "SYSTEM.again");
  EXPECT_EQ(Get(again, "\\ControlSet001\\Control\\Session Manager", "Added"), "round two\n");
  EXPECT_EQ(Get(again, "\\ControlSet001\\Control\\Session Manager", "Num"), "51966\n");
}

// The registry of a machine whose C: is the FAT partition of disk 0, as
// "ntmachine new" makes it: hive files go through the machine's FAT driver
// (mtools), and what lands in the volume is judged by fsck.fat and hivexget.
TEST_F(Hivex, RegistryOnAFatWindowsVolume) {
  // The skip returns from the test, so a single missing tool is enough to end it before a disk
  // image is made.
  for (const char* tool : {"mcopy", "mmd", "mdir", "mkfs.fat", "fsck.fat", "sfdisk"})
    if (!vt::test::HaveTool(tool)) GTEST_SKIP() << tool << " missing";
  const uint64_t start = 2048;
  std::string img = dir_ / "disk0.img";
  vt::test::MakeSparseImage(img, 64ull << 20);
  // Type 6 marks a FAT16 partition, in keeping with the file system made in the next step.
  vt::test::Sfdisk(img, "start=" + std::to_string(start) + ", type=6, bootable\n");
  // The offset is given to mkfs.fat in sectors, while mtools below wants it in bytes.
  auto mk = vt::test::Run({"mkfs.fat", "-F", "16", "--offset", std::to_string(start), img});
  ASSERT_EQ(mk.status, 0) << mk.err;
  // The image name is relative and refers to the disk made above in the same folder.
  vt::test::WriteFile(dir_ / "machine.ini",
                      "[Machine]\nWindowsDirectory=C:\\WINNT\nVersion=4.0\n[Disk0]\nImage=disk0.img\n");
  std::string error;
  auto machine = vtm::Machine::Open(dir_.path(), &error);
  ASSERT_TRUE(machine) << error;
  Registry reg(*machine);
  ASSERT_EQ(reg.SeedHives(), 0);
  // The path goes through CurrentControlSet, but the check on the extracted file finds the value
  // under ControlSet001.
  const std::string sm = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
  ASSERT_EQ(reg.SetMultiString(RootKey::kLocalMachine, sm, "BootExecute",
                               {"autocheck autovtnt C:\\WINNT\\system32\\KS_VT40.KSB", "autocheck autochk *"}),
            0);
  ASSERT_EQ(reg.SetValue(RootKey::kLocalMachine, "SYSTEM\\DISK", "Information", kRegBinary, Pattern(9000, 11)), 0);
  std::vector<std::string> boot;
  // This reads through the registry object. The checks after it look at the volume itself, so they
  // show that the data reached the disk.
  ASSERT_EQ(reg.GetMultiString(RootKey::kLocalMachine, sm, "BootExecute", &boot), 0);
  EXPECT_EQ(boot.size(), 2u);

  // The syntax of mtools for a volume inside an image, with the offset in bytes: 2048 * 512 =
  // 1048576.
  std::string volume = img + "@@" + std::to_string(start * 512);
  std::string part = dir_ / "part.img";
  // Copies the partition into a file of its own, because fsck.fat expects a file system at the
  // start of what it is given.
  auto dd = vt::test::Run({"dd", "if=" + img, "of=" + part, "bs=512", "skip=" + std::to_string(start), "status=none"});
  ASSERT_EQ(dd.status, 0) << dd.err;
  // The -n option checks without changing anything, and a status of zero means that no errors were
  // found.
  auto fsck = vt::test::Run({"fsck.fat", "-n", part});
  EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
  std::string system = dir_ / "SYSTEM.out";
  // The environment keeps a user's own mtools settings from changing the result, and -n lets mcopy
  // overwrite without asking, since no one is there to answer.
  auto cp = vt::test::Run({"env", "HOME=" + dir_.path(), "MTOOLSRC=/dev/null", "MTOOLS_SKIP_CHECK=1", "mcopy", "-n",
                           "-i", volume, "::/WINNT/system32/config/SYSTEM", system});
  ASSERT_EQ(cp.status, 0) << cp.err;
  EXPECT_EQ(Get(system, "\\ControlSet001\\Control\\Session Manager", "BootExecute")
                .rfind("autocheck autovtnt C:\\WINNT\\system32\\KS_VT40.KSB\nautocheck autochk *\n", 0),
            0u);
  Bytes info = Pattern(9000, 11);
  // The comparison covers all 9000 bytes, so a wrong or missing cluster in the file's chain would
  // show up here.
  EXPECT_EQ(Get(system, "\\DISK", "Information"), std::string(info.begin(), info.end()));
}

}  // namespace
