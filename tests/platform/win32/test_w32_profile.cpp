// Profile strings over INI files of the machine's drives: reads judged by
// crudini on the same files, writes judged by crudini and by the bytes of
// the file, Windows' own rules (case-blind sections, quotes, the first of a
// name, cut buffers) by what Windows answers.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/platform/win32/w32_services.h"

namespace {

using vt::test::ReadFile;
using vt::test::WriteFile;

// Checks the profile calls on files reached by two roads: a call names C:\APP\W.INI, while the
// host sees the same file as c/APP/W.INI, where crudini can open it too. The helpers turn answers
// into strings and lists, so that a test compares whole values at once. SetUp maps C: to a host
// folder, and the FAT test later puts a disk image in its place. No test flushes anything between
// a call and its look at the file, so a write must have reached the file when the call returns.
class W32Profile : public vt::test::W32Services {
 protected:
  void SetUp() override {
    if (!vt::test::HaveTool("crudini")) GTEST_SKIP() << "crudini missing";
    Make("C=folder:c\n", "", false);
    // Both folders must be there before a test writes into them: WIN.INI and SYSTEM.INI are looked
    // for in WINNT, and a profile write does not make a missing folder.
    std::filesystem::create_directories(Host("c/WINNT"));
    std::filesystem::create_directories(Host("c/APP"));
  }

  // The result is built from the returned count, not from the terminator, so a count that is too
  // long brings in the 'X' filler and shows up in the comparison. The count leaves out the
  // terminator and so stays below size.
  static std::string Get(const char* app, const char* key, const char* def, const char* file, DWORD size = 512) {
    std::vector<char> buf(size + 1, 'X');
    const DWORD n = GetPrivateProfileStringA(app, key, def, buf.data(), size, file);
    EXPECT_LT(n, size);
    return std::string(buf.data(), n);
  }
  // A list answer as its strings.
  static std::vector<std::string> List(const char* buf, DWORD n) {
    std::vector<std::string> out;
    // Each string is followed by its own zero, and n counts those zeros but not the one that
    // closes the list. For "ab\0c\0" n is 5: i goes 0, 3, 5 and the loop ends with two strings. An
    // n of 0 gives an empty list.
    for (DWORD i = 0; i < n;) {
      const size_t len = std::strlen(buf + i);
      out.emplace_back(buf + i, len);
      i += static_cast<DWORD>(len) + 1;
    }
    return out;
  }
  static std::vector<std::string> Keys(const char* app, const char* file) {
    char buf[4096];
    // A null key asks for the names of all keys in the section instead of a value. A list beyond
    // 4096 bytes would come back cut, so test files have to stay small.
    return List(buf, GetPrivateProfileStringA(app, nullptr, "", buf, sizeof buf, file));
  }
  static std::vector<std::string> Sections(const char* file) {
    char buf[4096];
    return List(buf, GetPrivateProfileSectionNamesA(buf, sizeof buf, file));
  }
  // crudini's answer: the value, or nullopt when it has none.
  static std::optional<std::string> Crudini(const std::string& file, const std::string& section,
                                            const std::string& key = "") {
    std::vector<std::string> argv = {"crudini", "--get", file, section};
    // Without a key crudini answers for the section as a whole, so an empty key here tests whether
    // the section exists.
    if (!key.empty()) argv.push_back(key);
    auto r = vt::test::Run(argv);
    // A failed run becomes nullopt, which keeps a missing key apart from a key with an empty
    // value.
    if (r.status != 0) return std::nullopt;
    if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // A line end at the close of the text adds no empty last entry, so crudini's output gives
    // exactly one string for each line.
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

// The name serves twice, as the base name of the INI file and as the trace label when a check
// fails.
struct IniCase {
  const char* name;
  const char* text;
};

// Files both readers take alike: CR LF and LF, blanks around names and
// values, empty values, comments, keys in any case.
const IniCase kFiles[] = {
    {"plain", "[boot]\nshell=progman.exe\nsystem.drv=system.drv\n[386Enh]\nwoafont=dosapp.fon\n"},
    {"crlf", "[windows]\r\nload=\r\nrun=C:\\APPS\\RUN.EXE\r\nDevice=HP LaserJet,HPPCL,LPT1:\r\n\r\n[Desktop]\r\n"
             "Wallpaper=(None)\r\nTileWallpaper=0\r\n"},
    {"blanks", "[Settings]\nPath = C:\\Program Files\\App  \nName=   spaced name\nEmpty =\n\n[More]\nx=1\n"},
    {"comments", "; leading comment\n[Sec]\n; key=not a key\nreal=yes\n;another=no\nlast=end\n"},
    {"casing", "[Mixed]\nLowerKey=a\nUPPERKEY=B\nCamelCase=Mixed Value\n"},
    {"equals", "[Eq]\nurl=http://host/a=b&c=d\nformula=x = y + z\n"},
    {"nolastbreak", "[A]\nk=v\n[B]\nlast=no line end"},
};

// Takes crudini's listing as the expected answer and asks the profile calls for each entry in it,
// then compares the lists of sections and keys, so extra names on our side are found as well as
// missing ones.
TEST_F(W32Profile, ReadsAsCrudiniDoes) {
  for (const IniCase& c : kFiles) {
    SCOPED_TRACE(c.name);
    const std::string host = Host("c/APP/" + std::string(c.name) + ".ini");
    WriteFile(host, c.text);
    const std::string file = "C:\\APP\\" + std::string(c.name) + ".ini";
    // crudini's sections, then every "[ section ] key = value" it reads.
    auto listed = vt::test::Run({"crudini", "--get", host});
    ASSERT_EQ(listed.status, 0) << listed.err;
    // The comparison covers order and spelling: sections come in file order with the case they
    // were written in.
    EXPECT_EQ(Sections(file.c_str()), Lines(listed.out));
    auto all = vt::test::Run({"crudini", "--get", "--format=lines", host});
    ASSERT_EQ(all.status, 0) << all.err;
    std::map<std::string, std::vector<std::string>> keys;
    for (const std::string& line : Lines(all.out)) {
      // For "[ boot ] shell = progman.exe" close is 6, so the section is the 4 characters from 2
      // and the rest starts at 9.
      const size_t close = line.find(" ] ");
      ASSERT_EQ(line.rfind("[ ", 0), 0u) << line;
      ASSERT_NE(close, std::string::npos) << line;
      const std::string section = line.substr(2, close - 2);
      const std::string rest = line.substr(close + 3);
      // The first " = " divides name from value, so "formula = x = y + z" keeps "x = y + z" whole.
      // A line without it is taken as a name with an empty value.
      const size_t eq = rest.find(" = ");
      const std::string key = rest.substr(0, eq);
      const std::string value = eq == std::string::npos ? "" : rest.substr(eq + 3);
      keys[section].push_back(key);
      EXPECT_EQ(Get(section.c_str(), key.c_str(), "<none>", file.c_str()), value) << section << "/" << key;
      // Names compare without regard to case.
      std::string upper = key;
      // The cast to unsigned char is needed because toupper is undefined for negative char values.
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      EXPECT_EQ(Get(section.c_str(), upper.c_str(), "<none>", file.c_str()), value);
    }
    for (const std::string& s : Sections(file.c_str())) {
      // The keys were gathered in file order, and Keys must give the same order. A section crudini
      // listed no keys for gets an empty list from the map.
      EXPECT_EQ(Keys(s.c_str(), file.c_str()), keys[s]) << s;
      EXPECT_EQ(Get(s.c_str(), "no such key", "dflt", file.c_str()), "dflt");
    }
  }
  // A key crudini does not have, it does not give either.
  EXPECT_FALSE(Crudini(Host("c/APP/plain.ini"), "boot", "no such key"));
}

// Puts the special cases into one small file and compares with fixed answers, since these are the
// rules by which the calls go their own way.
TEST_F(W32Profile, WindowsRules) {
  WriteFile(Host("c/APP/rules.ini"),
            "top=before any section\n"
            "[First]\n"
            "  Indented = kept  \n"
            "dq=\"quoted value\"\n"
            "sq='single'\n"
            "half=\"open\n"
            "dup=one\n"
            "dup=two\n"
            "bare line\n"
            "[first]\n"
            "other=second section of the same name\n");
  const char* f = "C:\\APP\\rules.ini";
  EXPECT_EQ(Get("FIRST", "indented", "", f), "kept");
  EXPECT_EQ(Get(" first ", " dq ", "", f), "quoted value");  // names lose their blanks too
  EXPECT_EQ(Get("First", "sq", "", f), "single");
  // Quotes come off only as a matching pair, so a lone opening quote stays part of the value.
  EXPECT_EQ(Get("First", "half", "", f), "\"open");
  EXPECT_EQ(Get("First", "dup", "", f), "one");
  EXPECT_EQ(Get("first", "other", "none", f), "none");  // only the first section of a name counts
  // A key above the first header belongs to no section and cannot be reached.
  EXPECT_EQ(Get("First", "top", "none", f), "none");
  // The list of sections shows both spellings, although a lookup by either name stops at the first
  // one.
  EXPECT_EQ(Sections(f), (std::vector<std::string>{"First", "first"}));
  // The key list hides nothing: both dup lines appear, though a read gives only the first, and a
  // line without '=' counts as a key.
  EXPECT_EQ(Keys("First", f), (std::vector<std::string>{"Indented", "dq", "sq", "half", "dup", "dup", "bare line"}));
  char buf[256];
  // The section listing trims the blanks around name and value as a read does, but it leaves the
  // quotes on.
  const DWORD n = GetPrivateProfileSectionA("first", buf, sizeof buf, f);
  EXPECT_EQ(List(buf, n), (std::vector<std::string>{"Indented=kept", "dq=\"quoted value\"", "sq='single'",
                                                    "half=\"open", "dup=one", "dup=two", "bare line"}));
  // The default loses its trailing blanks; a cut value answers size - 1.
  EXPECT_EQ(Get("First", "missing", "def  ", f), "def");
  // Of 3 bytes one goes to the terminator, which leaves "ke" and a count of 2.
  EXPECT_EQ(Get("First", "indented", "", f, 3), "ke");
  // A cut list ends in two terminators and answers size - 2.
  char small[8];
  // The filler makes sure that the two zeros checked below were written by the call and were not
  // there before.
  std::memset(small, 'X', sizeof small);
  EXPECT_EQ(GetPrivateProfileStringA("First", nullptr, "", small, sizeof small, f), 6u);
  EXPECT_EQ(std::string(small, 8), std::string("Indent\0\0", 8));
  EXPECT_EQ(GetPrivateProfileIntA("First", "missing", 42, f), 42u);
  WriteFile(Host("c/APP/num.ini"), "[N]\na=123abc\nb=-5\nc=x\n");
  // Digits count up to the first character that is none, so "123abc" is 123.
  EXPECT_EQ(GetPrivateProfileIntA("n", "a", 0, "C:\\APP\\num.ini"), 123u);
  // The call returns an unsigned number, so a negative value has to be cast back before comparing.
  EXPECT_EQ(static_cast<int>(GetPrivateProfileIntA("n", "b", 0, "C:\\APP\\num.ini")), -5);
  // The default 7 is for a missing key only; a key that is there but holds no number gives 0.
  EXPECT_EQ(GetPrivateProfileIntA("n", "c", 7, "C:\\APP\\num.ini"), 0u);

  // A missing file reads as empty and says so.
  EXPECT_EQ(Get("a", "b", "fallback", "C:\\APP\\missing.ini"), "fallback");
  // The caller still gets its default, so the last error is the only sign that the file was
  // missing. It has to be read before the next call.
  EXPECT_EQ(GetLastError(), w32err::kFileNotFound);
  EXPECT_EQ(Get("a", "b", "fallback", "C:\\NOFOLDER\\missing.ini"), "fallback");
  EXPECT_EQ(Sections("C:\\APP\\missing.ini"), std::vector<std::string>{});
  EXPECT_EQ(Get("a", "b", "d", "Q:\\x.ini"), "");  // no such drive: an error, not a file
  EXPECT_EQ(GetLastError(), w32err::kPathNotFound);
}

TEST_F(W32Profile, WritesChangeOnlyTheirLine) {
  const char* f = "C:\\APP\\W.INI";
  const std::string host = Host("c/APP/W.INI");
  // The file does not exist yet: the first write creates it, with CR LF line ends.
  ASSERT_TRUE(WritePrivateProfileStringA("Setup", "Dir", "C:\\APPS", f));
  EXPECT_EQ(ReadFile(host), "[Setup]\r\nDir=C:\\APPS\r\n");
  // "setup" finds [Setup], so the key joins that section at its end. A new section, as in the next
  // call, is set off by an empty line.
  ASSERT_TRUE(WritePrivateProfileStringA("setup", "Mode", "fast", f));
  ASSERT_TRUE(WritePrivateProfileStringA("Fonts", "Arial", "ARIAL.TTF", f));
  EXPECT_EQ(ReadFile(host), "[Setup]\r\nDir=C:\\APPS\r\nMode=fast\r\n\r\n[Fonts]\r\nArial=ARIAL.TTF\r\n");
  EXPECT_EQ(Crudini(host, "Setup", "mode").value_or("-"), "fast");
  EXPECT_EQ(Crudini(host, "Fonts", "Arial").value_or("-"), "ARIAL.TTF");

  // A file of another writer: LF lines, comments, blanks, no last line end.
  WriteFile(host, "; made by hand\n[Setup]\nDIR = C:\\OLD   \n; note\n\n[Fonts]\nArial=ARIAL.TTF");
  ASSERT_TRUE(WritePrivateProfileStringA("SETUP", "dir", "D:\\NEW", f));
  ASSERT_TRUE(WritePrivateProfileStringA("Setup", "Added", "1", f));
  ASSERT_TRUE(WritePrivateProfileStringA("Fonts", "Times", "TIMES.TTF", f));
  // The replaced line keeps its own spelling DIR and its LF but loses the blanks. The new key goes
  // after the comment and before the empty line that closes the section. The last line had no end
  // and is given one before Times is added.
  EXPECT_EQ(ReadFile(host),
            "; made by hand\n[Setup]\nDIR=D:\\NEW\n; note\nAdded=1\r\n\n[Fonts]\nArial=ARIAL.TTF\r\nTimes=TIMES.TTF\r\n");
  EXPECT_EQ(Crudini(host, "Setup", "dir").value_or("-"), "D:\\NEW");
  EXPECT_EQ(Crudini(host, "Setup", "added").value_or("-"), "1");

  // Removing a key and a section; removing what is not there succeeds.
  ASSERT_TRUE(WritePrivateProfileStringA("Setup", "Added", nullptr, f));
  ASSERT_TRUE(WritePrivateProfileStringA("Fonts", nullptr, nullptr, f));
  ASSERT_TRUE(WritePrivateProfileStringA("Nowhere", nullptr, nullptr, f));
  ASSERT_TRUE(WritePrivateProfileStringA("Setup", "nokey", nullptr, f));
  // The empty line that stood before [Fonts] stays, since it belongs to the section above.
  EXPECT_EQ(ReadFile(host), "; made by hand\n[Setup]\nDIR=D:\\NEW\n; note\n\n");
  EXPECT_FALSE(Crudini(host, "Fonts", ""));

  // What crudini writes, we read.
  ASSERT_EQ(vt::test::Run({"crudini", "--set", host, "Tools", "Editor", "C:\\EDIT.EXE"}).status, 0);
  EXPECT_EQ(Get("tools", "editor", "", f), "C:\\EDIT.EXE");

  // A folder that is not there cannot take a file.
  EXPECT_FALSE(WritePrivateProfileStringA("a", "b", "c", "C:\\NOFOLDER\\X.INI"));
  EXPECT_EQ(GetLastError(), w32err::kPathNotFound);
}

TEST_F(W32Profile, WinIniAndSystemIniLiveInTheWindowsDirectory) {
  // These calls take no file name; the bytes read from WINNT/WIN.INI show where they go.
  ASSERT_TRUE(WriteProfileStringA("windows", "load", "C:\\TOOLS\\CLOCK.EXE"));
  EXPECT_EQ(ReadFile(Host("c/WINNT/WIN.INI")), "[windows]\r\nload=C:\\TOOLS\\CLOCK.EXE\r\n");
  char buf[64];
  EXPECT_EQ(GetProfileStringA("Windows", "Load", "", buf, sizeof buf), std::strlen("C:\\TOOLS\\CLOCK.EXE"));
  EXPECT_STREQ(buf, "C:\\TOOLS\\CLOCK.EXE");
  EXPECT_EQ(GetProfileIntA("windows", "none", 3), 3u);
  // The file is stored in lower case and asked for as SYSTEM.INI without a folder, so both the
  // case-blind lookup and the search in the Windows directory are tested.
  WriteFile(Host("c/WINNT/system.ini"), "[boot]\r\nshell=progman.exe\r\n");
  EXPECT_EQ(Get("boot", "shell", "", "SYSTEM.INI"), "progman.exe");
  EXPECT_EQ(Crudini(Host("c/WINNT/system.ini"), "boot", "shell").value_or("-"), "progman.exe");
  // The count takes in the terminator of the one entry but not the zero that ends the list: 23 + 1
  // = 24.
  EXPECT_EQ(GetProfileSectionA("windows", buf, sizeof buf), std::strlen("load=C:\\TOOLS\\CLOCK.EXE") + 1);
}

// The same calls on a FAT letter, judged by mtools and crudini.
TEST_F(W32Profile, OnAFatVolume) {
  for (const char* tool : {"sfdisk", "mkfs.fat", "mmd", "mtype", "fsck.fat"})
    if (!vt::test::HaveTool(tool)) GTEST_SKIP() << tool << " missing";
  const std::string img = Dir() / "disk0.img";
  vt::test::MakeSparseImage(img, 32ull << 20);
  vt::test::Sfdisk(img, "start=63, type=6\n");
  // mkfs.fat takes the offset in sectors but the size in blocks of 1 KiB: 65536 - 63 = 65473
  // sectors, halved and rounded down to 32736, so the volume ends inside the image.
  ASSERT_EQ(vt::test::Run({"mkfs.fat", "-F", "16", "--offset", "63", img, std::to_string((32ull * 2048 - 63) / 2)}).status, 0);
  // mtools wants the start of the volume in bytes: 63 * 512 = 32256.
  const std::string at = img + "@@" + std::to_string(63 * 512);
  ASSERT_EQ(vt::test::Run({"mmd", "-i", at, "::/APP"}).status, 0);
  // From here C: is the volume in the image and no longer the folder of SetUp; mtype below finds
  // the file there.
  Make("", "[Disk0]\nImage=disk0.img\n", false);
  ASSERT_TRUE(WritePrivateProfileStringA("Mover", "ScannedDrives", "CD", "C:\\APP\\MOVER.INI"));
  // The key is a path with a colon and backslashes, which are plain characters in a name; only '='
  // divides.
  ASSERT_TRUE(WritePrivateProfileStringA("rename", "C:\\APP\\OLD.DLL", "NUL", "C:\\APP\\MOVER.INI"));
  auto r = vt::test::Run({"mtype", "-i", at, "::/APP/MOVER.INI"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[Mover]\r\nScannedDrives=CD\r\n\r\n[rename]\r\nC:\\APP\\OLD.DLL=NUL\r\n");
  // crudini cannot look into the image, so it gets the bytes mtype read as a file of their own.
  WriteFile(Dir() / "copy.ini", r.out);
  EXPECT_EQ(Crudini(Dir() / "copy.ini", "Mover", "ScannedDrives").value_or("-"), "CD");
  EXPECT_EQ(Get("MOVER", "scanneddrives", "", "C:\\APP\\MOVER.INI"), "CD");
  // The volume stays sound.
  const std::string part = Dir() / "part.img";
  // Skipping 63 sectors gives a file that begins with the volume's boot sector, which is where
  // fsck.fat looks. With -n it only reports and repairs nothing.
  ASSERT_EQ(vt::test::Run({"dd", "if=" + img, "of=" + part, "bs=512", "skip=63", "status=none"}).status, 0);
  auto fsck = vt::test::Run({"fsck.fat", "-n", part});
  EXPECT_EQ(fsck.status, 0) << fsck.out;
}

}  // namespace
