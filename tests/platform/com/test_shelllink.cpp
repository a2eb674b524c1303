// The shell's link object: shortcuts it writes read by lnkinfo; shortcuts of
// the tests' own writer read by it, their unknown blocks written back as
// they were; Resolve by whether the target exists.
#include <cstring>

#include <gtest/gtest.h>

#include "platform/shell/shelllink.h"
#include "tests/support/fixture.h"
#include "tests/support/lnk_writer.h"

namespace vt::test {
namespace {

// C: is a host folder here, so C:\RUN.LNK for the link object is c/RUN.LNK under dir_ for the
// test. link_ and file_ are two interfaces of one object: the first sets and reads the fields, the
// second loads and saves them.
class ShellLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "c/APP");
    WriteFile(dir_ / "c/APP/RUN.EXE", "program");
    WriteFile(dir_ / "machine.ini", "[Machine]\nWindowsDirectory=C:\\WINNT\n[Drives]\nC=folder:c\n");
    // The variable is set before both resets, so that the state built afterwards belongs to this
    // folder machine.
    setenv("VT_MACHINE", dir_.path().c_str(), 1);
    w32ResetMachineForTesting();
    comResetMachineForTesting();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                               reinterpret_cast<void**>(&link_)),
              S_OK);
    ASSERT_EQ(link_->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file_)), S_OK);
  }
  void TearDown() override {
    // gtest runs TearDown even when an ASSERT in SetUp failed, so either pointer may still be
    // null. Both references go before CoUninitialize ends COM for the thread.
    if (file_) file_->Release();
    if (link_) link_->Release();
    CoUninitialize();
    w32ResetMachineForTesting();
    comResetMachineForTesting();
    unsetenv("VT_MACHINE");
  }
  // The wide string is a temporary that lives until the end of the full expression, which covers
  // the call that uses its c_str().
  HRESULT Load(const char* path) { return file_->Load(shellWide(path).c_str(), STGM_READ); }
  HRESULT Save(const char* path) { return file_->Save(shellWide(path).c_str(), 1); }

  TempDir dir_;
  IShellLinkA* link_ = nullptr;
  IPersistFile* file_ = nullptr;
};

TEST_F(ShellLinkTest, WrittenShortcutReadByLnkinfo) {
  if (!HaveTool("lnkinfo")) GTEST_SKIP() << "needs lnkinfo";
  ASSERT_EQ(link_->SetPath("C:\\APP\\RUN.EXE"), S_OK);
  // The quotes and the blank inside them must reach lnkinfo's output unaltered.
  ASSERT_EQ(link_->SetArguments("/x \"C:\\DOCS\\A B.TXT\""), S_OK);
  ASSERT_EQ(link_->SetWorkingDirectory("C:\\APP"), S_OK);
  ASSERT_EQ(link_->SetDescription("Runs the program"), S_OK);
  ASSERT_EQ(link_->SetIconLocation("C:\\APP\\RUN.EXE", 2), S_OK);
  ASSERT_EQ(Save("C:\\RUN.LNK"), S_OK);
  const RunResult r = vt::test::Run({"lnkinfo", dir_ / "c/RUN.LNK"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* want : {"C:\\APP\\RUN.EXE", "/x \"C:\\DOCS\\A B.TXT\"", "Runs the program"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  EXPECT_NE(r.out.find("Working directory"), std::string::npos) << r.out;
}

TEST_F(ShellLinkTest, ReadsTheTestWritersShortcutsAndKeepsUnknownBlocks) {
  // Both rounds use the same link object. The second Load therefore also has to replace the
  // OTHER.EXE target that the first round left in it.
  for (bool unicode : {true, false}) {
    LnkFields s;
    // The path is stored in two pieces, and GetPath has to join them: "C:\APP\" and "RUN.EXE" give
    // "C:\APP\RUN.EXE".
    s.target = "C:\\APP\\";
    s.suffix = "RUN.EXE";
    s.arguments = "C:\\DOCS\\B.TXT,1";
    s.workingDir = "C:\\APP";
    s.unicode = unicode;
    s.targetSize = 7;
    // The explicit length 5 keeps the zero byte, at which a plain C string would end. With the
    // eleven z's the block carries 16 bytes.
    s.extraBlock = LnkBlock(0xA0000099, std::string("\x01\x02\x03\x00\xFF", 5) + std::string(11, 'z'));
    const std::string bytes = MakeLnk(s);
    WriteFile(dir_ / "c/IN.LNK", bytes);
    ASSERT_EQ(Load("C:\\IN.LNK"), S_OK);
    char buf[MAX_PATH];
    WIN32_FIND_DATAA d;
    EXPECT_EQ(link_->GetPath(buf, MAX_PATH, &d, SLGP_SHORTPATH), S_OK);
    EXPECT_STREQ(buf, "C:\\APP\\RUN.EXE");
    EXPECT_STREQ(d.cFileName, "RUN.EXE");
    EXPECT_EQ(d.nFileSizeLow, 7u);
    EXPECT_EQ(link_->GetArguments(buf, MAX_PATH), S_OK);
    EXPECT_STREQ(buf, "C:\\DOCS\\B.TXT,1");
    EXPECT_EQ(link_->GetWorkingDirectory(buf, MAX_PATH), S_OK);
    EXPECT_STREQ(buf, "C:\\APP");
    // The low word 1 is SLR_NO_UI, with which the high word is a time limit in milliseconds, here
    // 0x000A or 10. As this runs before the save, the byte comparison below also shows that
    // resolving left the link as it was.
    EXPECT_EQ(link_->Resolve(nullptr, 0x000A0001), S_OK);
    // Written back unchanged: the same bytes.
    ASSERT_EQ(Save("C:\\OUT.LNK"), S_OK);
    EXPECT_EQ(ReadFile(dir_ / "c/OUT.LNK"), bytes) << "unicode " << unicode;
    // A new target keeps the unknown block.
    ASSERT_EQ(link_->SetPath("C:\\APP\\OTHER.EXE"), S_OK);
    ASSERT_EQ(Save("C:\\NEW.LNK"), S_OK);
    const std::string changed = ReadFile(dir_ / "c/NEW.LNK");
    EXPECT_NE(changed.find(s.extraBlock), std::string::npos);
    EXPECT_NE(changed.find("C:\\APP\\OTHER.EXE"), std::string::npos);
    // S_FALSE counts as success for FAILED(), so the exact code is compared.
    EXPECT_EQ(link_->Resolve(nullptr, 0x000A0001), S_FALSE);  // no such file
  }
}

TEST_F(ShellLinkTest, DamagedFilesAreRefused) {
  LnkFields s;
  s.target = "C:\\APP\\RUN.EXE";
  s.arguments = "/a";
  const std::string good = MakeLnk(s);
  // Besides the two plain non-shortcuts, these are the 0x4C-byte header alone, a cut 20 bytes
  // behind it, and a block of the header's length (4 + 0x48 = 0x4C) that has the right size field
  // and zeros for the rest.
  const std::string cases[] = {"", "not a shortcut", good.substr(0, 0x4C), good.substr(0, 0x60),
                               std::string("\x4C\0\0\0", 4) + std::string(0x48, '\0')};
  for (const std::string& bad : cases) {
    WriteFile(dir_ / "c/BAD.LNK", bad);
    EXPECT_EQ(Load("C:\\BAD.LNK"), E_FAIL) << bad.size();
  }
  // Lengths that point past the end.
  std::string cut = good;
  // These are the first two bytes behind the header. In little-endian order they now read 0x7FFF,
  // or 32767, far more than the file holds.
  cut[0x4C] = '\xFF';
  cut[0x4D] = '\x7F';
  WriteFile(dir_ / "c/BAD.LNK", cut);
  EXPECT_EQ(Load("C:\\BAD.LNK"), E_FAIL);
  EXPECT_TRUE(FAILED(Load("C:\\MISSING.LNK")));
}

}  // namespace
}  // namespace vt::test
