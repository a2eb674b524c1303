// ksbootnt's prompt and question box on a pseudo-terminal (script -qc): keys
// are read one at a time without the terminal's echo, only the program's own
// echo shows; Backspace on an empty and on a full line, Escape, the 79th
// character, and a wrong answer repeating the cleaned text.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tools/bootsel/bootsel_machine.h"

namespace {

using bootsel_test::BootMachine;
using bootsel_test::Layout;

// ksbootnt under `script -qc`: the program's terminal is script's
// pseudo-terminal; we type into it and read what shows.
class Terminal {
 public:
  explicit Terminal(const std::string& args) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      close(in[1]);
      close(out[0]);
      const std::string cmd = std::string(KSBOOTNT) + (args.empty() ? "" : " " + args);
      execlp("script", "script", "-qec", cmd.c_str(), "/dev/null", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Terminal() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return pid_ > 0 && in_ >= 0 && out_ >= 0; }
  void Type(const std::string& keys) { ASSERT_EQ(write(in_, keys.data(), keys.size()), ssize_t(keys.size())); }
  // Reads until the text has shown (bounded by ctest's timeout), or the end.
  bool WaitFor(const std::string& text) {
    while (seen_.find(text, mark_) == std::string::npos)
      if (!ReadSome()) return false;
    return true;
  }
  // What showed since the last Mark.
  std::string Since() const { return seen_.substr(mark_); }
  void Mark() { mark_ = seen_.size(); }
  int Finish() {
    while (ReadSome()) {
    }
    close(in_);
    in_ = -1;
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  const std::string& seen() const { return seen_; }

 private:
  bool ReadSome() {
    char buf[512];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    seen_.append(buf, static_cast<size_t>(n));
    return true;
  }
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string seen_;
  size_t mark_ = 0;
};

const char kEnterId[] = "Enter ID:  ";

TEST(KsBootConsole, PromptEchoesOnlyWhatItTakesWithBackspace) {
  if (!bootsel_test::HaveTools()) GTEST_SKIP();
  BootMachine m(Layout::kA);
  setenv("VT_MACHINE", m.Dir().c_str(), 1);
  Terminal t("");
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitFor(kEnterId)) << t.seen();
  // The listing as the console shows it: 0x10 is the arrow of code page 437.
  EXPECT_NE(t.seen().find("\r\n\xe2\x96\xba" "1  C:DOS           FAT          Primary,Bootable"), std::string::npos)
      << t.seen();
  t.Mark();
  // Backspace on the empty line does nothing; on "9" it takes the 9 back.
  t.Type("\x7f");
  t.Type("9");
  ASSERT_TRUE(t.WaitFor("9"));
  t.Type("\x7f");
  ASSERT_TRUE(t.WaitFor("9\b \b"));
  t.Type("3");
  ASSERT_TRUE(t.WaitFor("9\b \b3"));
  t.Type("\r");
  EXPECT_EQ(t.Finish(), 0) << t.seen();
  const std::string after = t.Since();
  EXPECT_EQ(after.rfind("9\b \b3\r\n", 0), 0u) << after;
  // ID 3 (Linux) is active now, and the restart is recorded.
  EXPECT_TRUE(m.RestartRecorded());
  m.ExpectDisks({0x06, 0x07, 0x83, 0x05}, 2);
}

TEST(KsBootConsole, EscapeEndsTheLine) {
  if (!bootsel_test::HaveTools()) GTEST_SKIP();
  BootMachine m(Layout::kA);
  setenv("VT_MACHINE", m.Dir().c_str(), 1);
  Terminal t("");
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitFor(kEnterId)) << t.seen();
  t.Mark();
  t.Type("\x1b");
  EXPECT_EQ(t.Finish(), 0) << t.seen();
  // No line break of its own: the empty line is no ID.
  EXPECT_EQ(t.Since(),
            "\r\nError:  Invalid partition ID number.\r\n\r\nPlease enter a number in the range 1-3.\r\n");
  EXPECT_FALSE(m.RestartRecorded());
  m.ExpectDisks({0x06, 0x07, 0x83, 0x05}, 0);
}

TEST(KsBootConsole, TheSeventyNinthCharacterEndsTheLine) {
  if (!bootsel_test::HaveTools()) GTEST_SKIP();
  BootMachine m(Layout::kA);
  setenv("VT_MACHINE", m.Dir().c_str(), 1);
  Terminal t("");
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitFor(kEnterId)) << t.seen();
  t.Mark();
  t.Type(std::string(79, '0'));
  EXPECT_EQ(t.Finish(), 0) << t.seen();
  // 79 zeros are the number 0: the line ended without Enter.
  EXPECT_EQ(t.Since(), std::string(79, '0') +
                           "\r\nError:  Invalid partition ID number.\r\n\r\nPlease enter a number in the range 1-3.\r\n");
  m.ExpectDisks({0x06, 0x07, 0x83, 0x05}, 0);
}

TEST(KsBootConsole, QuestionBoxRepeatsTheCleanedTextOnAWrongAnswer) {
  if (!bootsel_test::HaveTools()) GTEST_SKIP();
  BootMachine m(Layout::kC);
  setenv("VT_MACHINE", m.Dir().c_str(), 1);
  Terminal t("/P:2");
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitFor("(Y/N): ")) << t.seen();
  const std::string rule(74, '_');
  const std::string box = "\r\n\r\n\r\n\r\n\r\n\r\n\r\n" + rule + "\r\n\r\n  --- Warning ---\r\n" + rule + "\r\n\r\n" +
                          "OS/2 and Windows 95 do not support multiple visible\r\nprimary partitions. If you "
                          "unhide this partition and then\r\nboot OS/2 or Windows 95, data loss can occur.\r\n"
                          "Continue with unhide? (Y/N): ";
  EXPECT_NE(t.seen().find(box), std::string::npos) << t.seen();
  t.Mark();
  t.Type("x\r");
  ASSERT_TRUE(t.WaitFor("No: ")) << t.seen();
  EXPECT_EQ(t.Since(), "x\r\nInvalid answer - Enter 'Y' for Yes or 'N' for No: ");
  t.Mark();
  t.Type("n\r");
  EXPECT_EQ(t.Finish(), 0) << t.seen();
  EXPECT_EQ(t.Since().rfind("n\r\n", 0), 0u) << t.Since();
  // No: the partition stays hidden, but it is the active one.
  EXPECT_TRUE(m.RestartRecorded());
  m.ExpectDisks({0x06, 0x1E, 0x82, 0x05}, 1);
}

}  // namespace
