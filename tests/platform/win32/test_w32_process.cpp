// Programs started by the Win32 stand-in: the C run-time's command-line rules,
// the machine's own programs found by name, exit codes, missing programs,
// cmd /c with chkdsk (judged by fsck.fat on the partition and the image's
// checksum), ShellExecuteA through SHELL32.DLL, main-window locks and times.
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/platform/win32/w32_services.h"

namespace {


// The expected words follow the C run-time's rules: backslashes are plain unless a quote follows
// them. Two backslashes before a quote give one backslash and the quote opens or closes; an odd
// one left over makes the quote a plain character.
TEST(W32CommandLine, SplitsAsTheRunTimeDoes) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  };
  // Read these without the C++ escapes. Three backslashes and a quote after a give one backslash
  // and a plain quote; four give two backslashes and an opening quote, so the blank after b stays
  // inside the word. In a"b"" c d the doubled quote inside quotes yields one quote and the quoting
  // goes on to the end of the line.
  const Case cases[] = {
      {"prog \"abc\" d e", {"prog", "abc", "d", "e"}},
      {"prog a\\\\b d\"e f\"g h", {"prog", "a\\\\b", "de fg", "h"}},
      {"prog a\\\\\\\"b c d", {"prog", "a\\\"b", "c", "d"}},
      {"prog a\\\\\\\\\"b c\" d e", {"prog", "a\\\\b c", "d", "e"}},
      {"prog a\"b\"\" c d", {"prog", "ab\" c d"}},
      {"  prog   spaced\targs  ", {"prog", "spaced", "args"}},
      {"prog \"\" empty", {"prog", "", "empty"}},
      {"prog C:\\PATH\\TO\\ trailing\\", {"prog", "C:\\PATH\\TO\\", "trailing\\"}},
      {"prog \"C:\\Program Files\\\\\" next", {"prog", "C:\\Program Files\\", "next"}},
      // The program's name takes quotes but keeps its backslashes.
      {"\"C:\\Program Files\\app.exe\" x", {"C:\\Program Files\\app.exe", "x"}},
      {"C:\\a\\\\b.exe \"q\\\"uote\"", {"C:\\a\\\\b.exe", "q\"uote"}},
      {"cmd.exe /c chkdsk.exe D: && pause", {"cmd.exe", "/c", "chkdsk.exe", "D:", "&&", "pause"}},
      {"prog $HOME;rm -rf x `y` 'z'", {"prog", "$HOME;rm", "-rf", "x", "`y`", "'z'"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(w32CommandLineToArgv(c.line), c.args) << c.line;
}

class W32Programs : public vt::test::W32Services {
 protected:
  void SetUp() override {
    Make();
    // The machine's own programs, for this test: the probe under their names.
    progs_ = Dir() / "bin";
    std::filesystem::create_directories(progs_);
    for (const char* name : {"kslaunch", "lettrnnt", "mover", "OstrakNT", "vt40nt", "ksbootnt", "vtformat"})
      std::filesystem::create_symlink(W32PROBE, progs_ + "/" + name);
    // The command interpreter and chkdsk are programs of their own beside the probe, not the probe
    // under another name.
    std::filesystem::create_symlink(std::filesystem::path(W32PROBE).parent_path() / "vtcmd", progs_ + "/vtcmd");
    std::filesystem::create_symlink(std::filesystem::path(W32PROBE).parent_path() / "vtchkdsk", progs_ + "/vtchkdsk");
    // Must be in place before the first start. The environment belongs to the whole process, so
    // the overwrite flag replaces a folder set by an earlier test.
    setenv("VT_W32_PROGRAM_DIR", progs_.c_str(), 1);
  }

  // Starts a command line with its output in a pipe; the exit code and the
  // output, or the start's error.
  struct Result {
    bool started = false;
    // Stays 0 when the program started; otherwise the GetLastError value of the failed start.
    DWORD error = 0;
    // Has a meaning only if started is true; a failed start also leaves 0 here.
    DWORD code = 0;
    // Standard output and standard error together, in the order written, since both go to the same
    // pipe.
    std::string out;
  };
  // Runs one program to its end and returns what it wrote and its exit code. With a null
  // application the program is taken from the line itself. A child that waits for further commands
  // while the test goes on cannot be run through this.
  static Result Start(const std::string& line, const char* application = nullptr) {
    Result r;
    HANDLE readOut = nullptr, writeOut = nullptr, readIn = nullptr, writeIn = nullptr;
    EXPECT_TRUE(CreatePipe(&readOut, &writeOut, nullptr, 0));
    EXPECT_TRUE(CreatePipe(&readIn, &writeIn, nullptr, 0));
    STARTUPINFOA si{};
    si.cb = sizeof si;
    // Without this flag the three handles below are ignored and the output would not reach the
    // pipe.
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = readIn;
    si.hStdOutput = writeOut;
    si.hStdError = writeOut;
    PROCESS_INFORMATION pi{};
    // CreateProcessA takes a writable, null-terminated line, so it gets a copy instead of the
    // string's own characters.
    std::vector<char> cmd(line.begin(), line.end());
    cmd.push_back('\0');
    r.started = CreateProcessA(application, cmd.data(), nullptr, nullptr, 1, 0, nullptr, nullptr, &si, &pi);
    // Read at once, before the CloseHandle calls below can replace the thread's last error.
    r.error = r.started ? 0 : GetLastError();
    // The parent's own write end has to go before the reading starts. While it is open the pipe
    // still has a writer, and the loop below would wait for ever after the child ended.
    CloseHandle(writeOut);
    CloseHandle(readIn);
    CloseHandle(writeIn);  // no keys: a pause ends at once
    if (r.started) {
      // The output is drained before the wait. A child that writes more than the pipe holds would
      // block until someone reads, and a wait placed first would then not return.
      char buf[4096];
      DWORD n = 0;
      while (::ReadFile(readOut, buf, sizeof buf, &n, nullptr) && n > 0) r.out.append(buf, n);
      EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
      EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &r.code));
      CloseHandle(pi.hProcess);
    }
    CloseHandle(readOut);
    return r;
  }

  // Folder of the program links; a test may remove a link to make that program missing.
  std::string progs_;
};

TEST_F(W32Programs, MappedProgramsStartAndTheirExitCodesComeBack) {
  const char* programs[] = {"C:\\VANTOREL\\..\\utility\\kslaunch", "C:\\VANTOREL\\..\\utility\\nt\\LETTRNNT.EXE",
                            "C:\\VANTOREL\\..\\utility\\tressw32\\tresswy.exe", "ostraknt.exe",
                            "C:\\VANTOREL\\VT40NT.EXE", "ksbootnt", "FORMAT.COM", "mover"};
  // The code goes up by one per program, from 3 for the first kslaunch to 10 for mover, so a fixed
  // or left-over code cannot pass for the right one.
  int n = 3;
  for (const char* program : programs) {
    SCOPED_TRACE(program);
    const Result r = Start(std::string(program) + " exit " + std::to_string(n));
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.code, static_cast<DWORD>(n));
    ++n;
  }
  // The main program's tool line reaches the launcher whole, argument by argument.
  const Result r = Start(
      "C:\\VANTOREL\\..\\utility\\kslaunch C:\\VANTOREL\\..\\utility\\nt\\lettrnnt.exe C:\\VANTOREL\\VT40NT.EXE");
  ASSERT_TRUE(r.started);
  // The first argument is a path and not a command word such as exit; the probe then lists its
  // arguments and ends with 100.
  EXPECT_EQ(r.code, 100u);
  EXPECT_NE(r.out.find("[C:\\VANTOREL\\..\\utility\\nt\\lettrnnt.exe]\n[C:\\VANTOREL\\VT40NT.EXE]\n"),
            std::string::npos)
      << r.out;
}

TEST_F(W32Programs, ArgumentsArriveAsTheChildsRunTimeSplitsThem) {
  const std::string line = "C:\\BIN\\KSLAUNCH.EXE args \"two words\" a\\\\\\\"b $HOME;x \"\" 'q' trail\\";
  const Result r = Start(line);
  ASSERT_TRUE(r.started) << r.error;
  // The raw line comes back unchanged, then the words after args, one to a bracket. The empty pair
  // of quotes survives as an empty word, and the dollar sign, semicolon and single quotes show
  // that no Unix shell touched the line.
  EXPECT_EQ(r.out, "line=" + line + "\n[two words]\n[a\\\"b]\n[$HOME;x]\n[]\n['q']\n[trail\\]\n");
  // The program named apart from the line.
  const Result named = Start("anything args x", "D:\\TOOLS\\LETTRNNT.EXE");
  ASSERT_TRUE(named.started) << named.error;
  // The program started is the one named apart, yet the child still takes the first word,
  // anything, as its own name, so x is the sole argument listed.
  EXPECT_EQ(named.out, "line=anything args x\n[x]\n");
}

TEST_F(W32Programs, UnquotedPathsWithBlanksAreTriedWordByWord) {
  const Result r = Start("C:\\Program Files\\Vantorel\\utility\\kslaunch args C:\\Program Files\\x");
  ASSERT_TRUE(r.started) << r.error;
  // The child's run-time splits the whole line, as on Windows.
  EXPECT_NE(r.out.find("[Files\\Vantorel\\utility\\kslaunch]\n[args]\n[C:\\Program]\n[Files\\x]\n"),
            std::string::npos)
      << r.out;
}

// The tool line with its paths quoted, as a program folder with blanks needs
// it: the launcher gets the tool's path and the main program's path whole.
TEST_F(W32Programs, QuotedToolLinesReachTheLauncherWhole) {
  // The folder ends in a backslash, which is harmless here because a file name follows it.
  // Directly before the closing quote it would turn that quote into a plain character.
  const std::string dir = "C:\\Program Files\\Vantorel\\";
  const Result r = Start("\"" + dir + "..\\utility\\kslaunch\" \"" + dir + "..\\utility\\nt\\lettrnnt.exe\" \"" + dir +
                         "VT40NT.EXE\"");
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_NE(r.out.find("[" + dir + "..\\utility\\nt\\lettrnnt.exe]\n[" + dir + "VT40NT.EXE]\n"), std::string::npos)
      << r.out;
}

TEST_F(W32Programs, MissingProgramsGiveTheSystemsCode) {
  for (const char* line : {"CONVERT.EXE  D: /FS:NTFS /V", "C:\\WINNT\\system32\\convert.exe D:", "nothing.exe",
                           "C:\\TOOLS\\UNKNOWN", "\"C:\\Program Files\\kslaunch\" x"}) {
    SCOPED_TRACE(line);
    const Result r = Start(line);
    if (std::string(line).find("kslaunch") != std::string::npos) {
      EXPECT_TRUE(r.started);  // quoted: found by its name as any other
      continue;
    }
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.error, w32err::kFileNotFound);
  }
  // WinExec reports failure through its return value, where anything above 31 means success; the
  // last error has to agree with it.
  EXPECT_EQ(WinExec("CONVERT.EXE  D: /FS:NTFS /V", 1), w32err::kFileNotFound);
  EXPECT_EQ(GetLastError(), w32err::kFileNotFound);
  // A mapped program that is not built yet is missing too.
  std::filesystem::remove(progs_ + "/ksbootnt");
  // The name is still a mapped one and just its link is gone, yet the caller sees the same code as
  // for an unknown program.
  const Result r = Start("ksbootnt.exe /S");
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.error, w32err::kFileNotFound);
  EXPECT_GT(WinExec("ostraknt exit 0", 1), 31u);
}

TEST_F(W32Programs, CmdRunsCommandsJoinedByTheirOperators) {
  const std::string cmd = "C:\\WINNT\\system32\\cmd.exe /c ";
  // Exit code 0 lets && go on to pause, which finds its input closed and ends with 0 as well.
  Result r = Start(cmd + "ostraknt exit 0 && pause");
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.code, 0u);
  EXPECT_NE(r.out.find("Press any key to continue . . . "), std::string::npos);
  // A code other than 0 stops at &&, and the 4 of the failed command becomes the code of cmd
  // itself.
  r = Start(cmd + "ostraknt exit 4 && pause");
  EXPECT_EQ(r.code, 4u);
  EXPECT_EQ(r.out.find("Press any key"), std::string::npos);
  // The reverse case: || runs echo because of the 4, and the code is then that of echo.
  r = Start(cmd + "ostraknt exit 4 || echo recovered");
  EXPECT_EQ(r.code, 0u);
  EXPECT_EQ(r.out, "recovered\n");
  // A single & runs both whatever the first returns, so the last code, 6, wins.
  r = Start(cmd + "ostraknt exit 5 & ostraknt exit 6");
  EXPECT_EQ(r.code, 6u);
  r = Start(cmd + "ostraknt args \"a&&b\"");  // quoted: an argument, not an operator
  EXPECT_NE(r.out.find("[a&&b]"), std::string::npos) << r.out;
  // Inside cmd a missing program is no failed start: cmd itself started, prints the message and
  // returns 1.
  r = Start(cmd + "convert.exe D: /FS:NTFS");
  EXPECT_EQ(r.code, 1u);
  EXPECT_NE(r.out.find("'convert.exe' is not recognized"), std::string::npos);
}

// chkdsk of a FAT letter answers as fsck.fat -n does and changes nothing.
TEST_F(W32Programs, ChkdskChecksAFatLetterReadOnly) {
  for (const char* tool : {"sfdisk", "mkfs.fat", "fsck.fat", "mcopy", "dd", "mkntfs", "ntfsfix"})
    if (!vt::test::HaveTool(tool)) GTEST_SKIP() << tool << " missing";
  const std::string img = Dir() / "disk0.img";
  vt::test::MakeSparseImage(img, 40ull << 20);
  // The partitions become C:, D: and E: in this order. The first ends at sector 63 + 40000 =
  // 40063, just before the second; the second ends where the third begins, 40064 + 32768 = 72832.
  // The third stays unformatted for the RAW case.
  vt::test::Sfdisk(img, "start=63, size=40000, type=6\nstart=40064, size=32768, type=7\nstart=72832, type=6\n");
  // The offset counts sectors, but the size counts blocks of 1024 bytes: 20000 of them fill the
  // 40000 sectors.
  ASSERT_EQ(vt::test::Run({"mkfs.fat", "-F", "16", "--offset", "63", img, "20000"}).status, 0);
  // mcopy wants the partition's start in bytes, 63 * 512 = 32256.
  const std::string at = img + "@@" + std::to_string(63 * 512);
  vt::test::WriteFile(Dir() / "f.txt", "some file\n");
  ASSERT_EQ(vt::test::Run({"mcopy", "-i", at, Dir() / "f.txt", "::/F.TXT"}).status, 0);
  Make("", "[Disk0]\nImage=disk0.img\n", false);
  const std::string part = Dir() / "part.img";
  // Cuts the partition out into a file of its own, so that fsck.fat finds the boot sector at its
  // start and the disk image is not touched. The status is 0 for a sound file system.
  auto verdict = [&] {
    EXPECT_EQ(vt::test::Run({"dd", "if=" + img, "of=" + part, "bs=512", "skip=63", "count=40000", "status=none"}).status, 0);
    return vt::test::Run({"fsck.fat", "-n", part}).status;
  };

  ASSERT_EQ(verdict(), 0);
  std::string before = vt::test::Sha256(img);
  Result r = Start("C:\\WINNT\\system32\\cmd.exe /c chkdsk.exe C: && pause");
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.code, 0u) << r.out;
  EXPECT_NE(r.out.find("The type of the file system is FAT."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Press any key"), std::string::npos);
  EXPECT_EQ(vt::test::Sha256(img), before);

  // The second FAT no longer matches the first: fsck.fat -n finds it, and so does chkdsk.
  std::vector<uint8_t> boot = vt::test::ReadSectors(img, 63, 1);
  // Both fields of the boot sector are 16 bits, low byte first: the reserved sectors before the
  // first FAT, and the length of one FAT. Their sum, counted from sector 63, is where the second
  // FAT begins.
  const uint32_t reserved = boot[14] | boot[15] << 8, fatSectors = boot[22] | boot[23] << 8;
  std::vector<uint8_t> fat2 = vt::test::ReadSectors(img, 63 + reserved + fatSectors, 1);
  // Flipping bits with a value other than 0 is sure to change the byte, whatever it held. The
  // first FAT is left alone, so the two copies now differ.
  fat2[100] ^= 0x5A;
  vt::test::WriteSectors(img, 63 + reserved + fatSectors, fat2);
  ASSERT_NE(verdict(), 0);
  // The damage changed the image, so the checksum has to be taken anew before chkdsk runs.
  before = vt::test::Sha256(img);
  r = Start("C:\\WINNT\\system32\\cmd.exe /c chkdsk.exe c: && pause");
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.code, 3u) << r.out;
  EXPECT_NE(r.out.find("found problems on C:"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Press any key"), std::string::npos);
  EXPECT_EQ(vt::test::Sha256(img), before);

  // An NTFS letter goes to ntfsfix -n, clean and then with a damaged $MFTMirr.
  const std::string ntfs = Dir() / "ntfs.img";
  vt::test::MakeSparseImage(ntfs, 32768ull * 512);
  ASSERT_EQ(vt::test::Run({"mkntfs", "-F", "-Q", "-q", "-s", "512", "-p", "40064", "-H", "255", "-S", "63", ntfs}).status,
            0);
  // notrunc keeps the rest of the disk image behind the copied part. sparse skips blocks of zeros,
  // which is right because nothing was written to this partition before.
  ASSERT_EQ(vt::test::Run({"dd", "if=" + ntfs, "of=" + img, "bs=512", "seek=40064", "conv=notrunc,sparse",
                           "status=none"})
                .status,
            0);
  before = vt::test::Sha256(img);
  r = Start("cmd.exe /c chkdsk.exe D: && pause");
  EXPECT_EQ(r.code, 0u) << r.out;
  EXPECT_NE(r.out.find("The type of the file system is NTFS."), std::string::npos) << r.out;
  EXPECT_EQ(vt::test::Sha256(img), before);
  std::vector<uint8_t> nboot = vt::test::ReadSectors(img, 40064, 1);
  uint64_t mirror = 0;
  // The cluster number of $MFTMirr is 64 bits at 0x38, low byte first, so the loop starts at the
  // highest byte. Byte 13 holds the sectors per cluster: cluster 2 with 8 sectors each would lie
  // at 40064 + 16 = 40080.
  for (int i = 7; i >= 0; --i) mirror = mirror << 8 | nboot[0x38 + i];
  const uint64_t mirrorSector = 40064 + mirror * nboot[13];
  std::vector<uint8_t> rec = vt::test::ReadSectors(img, mirrorSector, 1);
  rec[0x30] ^= 0x5A;  // the update sequence number: the record reads as torn
  vt::test::WriteSectors(img, mirrorSector, rec);
  before = vt::test::Sha256(img);
  r = Start("cmd.exe /c chkdsk.exe D: && pause");
  EXPECT_EQ(r.code, 3u) << r.out;
  EXPECT_NE(r.out.find("ntfsfix found problems on D:"), std::string::npos) << r.out;
  EXPECT_EQ(vt::test::Sha256(img), before);

  // What cannot be checked says so; repairs are refused.
  r = Start("chkdsk.exe E:");
  EXPECT_EQ(r.code, 3u);
  EXPECT_NE(r.out.find("The type of the file system is RAW."), std::string::npos) << r.out;
  // The checksum below is compared with the one taken before the last NTFS check, so a refused
  // repair must not have written anything.
  r = Start("chkdsk.exe C: /F");
  EXPECT_EQ(r.code, 3u);
  EXPECT_EQ(vt::test::Sha256(img), before);
  r = Start("chkdsk.exe Q:");
  EXPECT_EQ(r.code, 3u);
}

TEST_F(W32Programs, ShellExecuteThroughShell32IsRecorded) {
  using ShellExecuteFn = HINSTANCE (*)(HWND, const char*, const char*, const char*, const char*, int);
  EXPECT_EQ(LoadLibraryA("WEBBROWSER.DLL"), nullptr);
  EXPECT_EQ(GetLastError(), w32err::kModNotFound);
  HMODULE shell = LoadLibraryA("SHELL32.DLL");
  ASSERT_NE(shell, nullptr);
  EXPECT_EQ(GetProcAddress(shell, "ShellExecuteW"), nullptr);
  EXPECT_EQ(GetLastError(), w32err::kProcNotFound);
  // The pointer comes back without a type; the cast must match the six parameters of
  // ShellExecuteA.
  auto fn = reinterpret_cast<ShellExecuteFn>(GetProcAddress(shell, "ShellExecuteA"));
  ASSERT_NE(fn, nullptr);
  // ShellExecuteA returns a number dressed as a handle, and values above 32 mean success.
  EXPECT_GT(reinterpret_cast<uintptr_t>(fn(nullptr, "open", "http://www.example.com/support", nullptr, nullptr,
                                           SW_SHOWNORMAL)),
            32u);
  EXPECT_GT(reinterpret_cast<uintptr_t>(fn(nullptr, nullptr, "C:\\README.TXT", "a\tb", "C:\\", 0)), 32u);
  EXPECT_TRUE(FreeLibrary(shell));
  // One line per call with five fields parted by tabs: operation, file, parameters, folder and
  // show value. A null operation is recorded as open, other nulls as empty fields, and the tab
  // inside the parameters as a blank, so it cannot be taken for a field's end.
  EXPECT_EQ(vt::test::ReadFile(Dir() / "shellexecute"),
            "open\thttp://www.example.com/support\t\t\t1\nopen\tC:\\README.TXT\ta b\tC:\\\t0\n");
}

TEST_F(W32Programs, OneMainWindowOfAClassPerMachine) {
  EXPECT_EQ(FindWindowA("KSVantorel", nullptr), nullptr);
  // Another program holds the main program's window.
  HANDLE readOut, writeOut, readIn, writeIn;
  // The pipes are set up by hand here because Start returns after the child has ended, and this
  // child must live on and take commands.
  ASSERT_TRUE(CreatePipe(&readOut, &writeOut, nullptr, 0));
  ASSERT_TRUE(CreatePipe(&readIn, &writeIn, nullptr, 0));
  STARTUPINFOA si{};
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = readIn;
  si.hStdOutput = writeOut;
  si.hStdError = writeOut;
  PROCESS_INFORMATION pi{};
  char line[] = "vt40nt.exe window KSVantorel \"Vantorel 4.0 by Kestrelond\"";
  ASSERT_TRUE(CreateProcessA(nullptr, line, nullptr, nullptr, 1, 0, nullptr, nullptr, &si, &pi));
  // With the parent's write end closed, a child that dies early ends the reading instead of
  // leaving the test waiting. writeIn stays open, as the commands go through it.
  CloseHandle(writeOut);
  CloseHandle(readIn);
  // Reads byte by byte so that nothing after the line's end is taken from the pipe and lost to the
  // next call. At the end of the pipe it returns what it has.
  auto readLine = [&] {
    std::string s;
    char c;
    DWORD n;
    while (::ReadFile(readOut, &c, 1, &n, nullptr) && n == 1 && c != '\n') s += c;
    return s;
  };
  // The child reports once its window is held; looking for the window earlier would be a race.
  ASSERT_EQ(readLine(), "ready");

  // Class and title both match without regard to case; a null title accepts any window of the
  // class.
  HWND found = FindWindowA("ksvantorel", nullptr);
  ASSERT_NE(found, nullptr);
  EXPECT_NE(FindWindowA("KSVantorel", "vantorel 4.0 BY kestrelond"), nullptr);
  EXPECT_EQ(FindWindowA("KSVantorel", "Disk Administrator"), nullptr);
  EXPECT_EQ(FindWindowA("fdFrame", nullptr), nullptr);
  // The class alone decides: another title does not allow a second window.
  EXPECT_EQ(w32CreateMainWindow("KSVANTOREL", "second"), nullptr);
  EXPECT_EQ(GetLastError(), w32err::kAlreadyExists);
  // The second instance brings the first to the top; the first learns of it once.
  EXPECT_TRUE(SetWindowPos(found, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW));
  EXPECT_TRUE(SetForegroundWindow(found));
  DWORD n;
  ASSERT_TRUE(WriteFile(writeIn, "asked\n", 6, &n, nullptr));
  // The two calls above count as one request, and asking clears it, hence 0 the second time.
  EXPECT_EQ(readLine(), "1");
  ASSERT_TRUE(WriteFile(writeIn, "asked\n", 6, &n, nullptr));
  EXPECT_EQ(readLine(), "0");

  // It ends without closing its window: the lock goes with it.
  ASSERT_TRUE(WriteFile(writeIn, "die\n", 4, &n, nullptr));
  // The wait comes before the next search, since the lock is sure to be gone only when the process
  // has ended.
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, 9u);
  CloseHandle(pi.hProcess);
  CloseHandle(writeIn);
  CloseHandle(readOut);
  EXPECT_EQ(FindWindowA("KSVantorel", nullptr), nullptr);
  // The class is free again, so this process can take it, which a lock left behind would prevent.
  HWND mine = w32CreateMainWindow("KSVantorel", "Vantorel");
  ASSERT_NE(mine, nullptr);
  EXPECT_NE(FindWindowA("KSVantorel", "Vantorel"), nullptr);
  EXPECT_TRUE(DestroyWindow(mine));
  EXPECT_EQ(FindWindowA("KSVantorel", nullptr), nullptr);
}

TEST(W32Time, FileTimesAsTheCalendarAndTheHostZoneSayIt) {
  // 2001-09-09 01:46:40.123 UTC
  const uint64_t t = 116444736000000000ull + 1000000000ull * 10000000ull + 1230000;
  // A file time counts steps of 100 ns since 1601, and 116444736000000000 of them lie before 1970.
  // The 1230000 added on top are 123 ms. The value is split into its low and high 32 bits.
  FILETIME ft{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
  SYSTEMTIME st{};
  ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
  EXPECT_EQ(st.wYear, 2001);
  EXPECT_EQ(st.wMonth, 9);
  EXPECT_EQ(st.wDay, 9);
  EXPECT_EQ(st.wDayOfWeek, 0);  // a Sunday
  EXPECT_EQ(st.wHour, 1);
  EXPECT_EQ(st.wMinute, 46);
  EXPECT_EQ(st.wSecond, 40);
  EXPECT_EQ(st.wMilliseconds, 123);
  FILETIME back{};
  ASSERT_TRUE(SystemTimeToFileTime(&st, &back));
  // The way back is exact because the time has no part finer than a millisecond, the smallest unit
  // a SYSTEMTIME holds.
  EXPECT_EQ(back.dwLowDateTime, ft.dwLowDateTime);
  EXPECT_EQ(back.dwHighDateTime, ft.dwHighDateTime);
  SYSTEMTIME bad = st;
  bad.wMonth = 2;
  bad.wDay = 29;  // 2001 has no 29 February
  EXPECT_FALSE(SystemTimeToFileTime(&bad, &back));

  // Local time in a zone with summer time, judged by date(1).
  if (!vt::test::HaveTool("date")) GTEST_SKIP();
  const char* old = getenv("TZ");
  // A copy, because the text getenv points to may change with the setenv calls below. The pointer
  // itself still tells an unset TZ from an empty one at the end.
  const std::string saved = old ? old : "";
  for (const char* zone : {"Europe/Berlin", "America/New_York", "UTC"}) {
    setenv("TZ", zone, 1);
    // Makes the C library take up the changed TZ in this process.
    tzset();
    // One moment in September 2001 and one in January 2002, so Berlin and New York are tested both
    // with and without summer time.
    for (int64_t unix : {1000000000ll, 1011000000ll}) {
      const uint64_t v = 116444736000000000ull + static_cast<uint64_t>(unix) * 10000000ull;
      FILETIME utc{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)}, local{};
      ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
      ASSERT_TRUE(FileTimeToSystemTime(&local, &st));
      char mine[64];
      // Written as the date format below prints it: no leading zeros but for the minutes, and the
      // line end that date adds.
      std::snprintf(mine, sizeof mine, "%d/%d/%d %d:%02d\n", st.wMonth, st.wDay, st.wYear, st.wHour, st.wMinute);
      auto r = vt::test::Run({"env", std::string("TZ=") + zone, "date", "-d", "@" + std::to_string(unix), "+%-m/%-d/%Y %-H:%M"});
      EXPECT_EQ(mine, r.out) << zone;
      FILETIME again{};
      ASSERT_TRUE(LocalFileTimeToFileTime(&local, &again));
      EXPECT_EQ(again.dwLowDateTime, utc.dwLowDateTime) << zone;
    }
  }
  // Puts the zone back for the tests that follow, with unset kept apart from empty.
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

}  // namespace
