// The console of a console program: keys one at a time from a pipe and from
// a terminal (a pseudo-terminal here), without echo, Backspace and Enter as
// the console gives them, extended keys with their prefix, and OEM output.
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fixture.h"

namespace {


TEST(W32Console, KeysFromAPipe) {
  // Backspace as the terminal's erase byte, CR LF and LF as one Enter each,
  // Escape and the bytes as they are; the pipe's end ends the keys.
  auto r = vt::test::Run({W32PROBE, "keys"}, std::string("ab\x7f\r\n\n\x1b" "x\x08") + "\xe9");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ready\n97\n98\n8\n13\n13\n27\n120\n8\n233\n");
  r = vt::test::Run({W32PROBE, "keys"}, "12q34");
  EXPECT_EQ(r.out, "ready\n49\n50\n");
}

TEST(W32Console, OemTextToAPipeIsBytes) {
  auto r = vt::test::Run({W32PROBE, "oem", "\\x10 1 \\xdb\\xc9"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\x10 1 \xdb\xc9");
}

// A program on a pseudo-terminal: what it prints, and the keys it is given.
class Terminal {
 public:
  explicit Terminal(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    std::vector<std::string> copy = argv;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = forkpty(&fd_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~Terminal() {
    if (fd_ >= 0) close(fd_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return pid_ > 0 && fd_ >= 0; }
  void Type(const std::string& keys) { ASSERT_EQ(write(fd_, keys.data(), keys.size()), ssize_t(keys.size())); }
  // Reads until the text has come (bounded by ctest's timeout), or the end.
  bool WaitFor(const std::string& text) {
    while (seen_.find(text) == std::string::npos) {
      char buf[256];
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      seen_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  void ReadToEnd() {
    char buf[256];
    for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) seen_.append(buf, static_cast<size_t>(n));
  }
  const std::string& seen() const { return seen_; }
  int Wait() {
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string seen_;
};

TEST(W32Console, KeysFromATerminalWithoutEcho) {
  Terminal t({W32PROBE, "keys"});
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitFor("ready\r\n"));
  // Each key as the console gives it; nothing the user types shows by itself.
  t.Type("a");
  ASSERT_TRUE(t.WaitFor("97\r\n"));
  t.Type("\x7f");  // the terminal's erase key
  ASSERT_TRUE(t.WaitFor("8\r\n"));
  t.Type("\r");
  ASSERT_TRUE(t.WaitFor("13\r\n"));
  t.Type("\x1b[A");  // up arrow: the prefix 0, then its scan code
  ASSERT_TRUE(t.WaitFor("72\r\n"));
  t.Type("\x03");  // Ctrl-C is a key here, not the end of the program
  ASSERT_TRUE(t.WaitFor("3\r\n"));
  t.Type("xyq");  // typed ahead: still no echo
  t.ReadToEnd();
  EXPECT_EQ(t.Wait(), 0);
  EXPECT_EQ(t.seen(), "ready\r\n97\r\n8\r\n13\r\n0\r\n72\r\n3\r\n120\r\n121\r\n");
}

TEST(W32Console, OemTextOnATerminalShowsAsTheConsoleShowsIt) {
  Terminal t({W32PROBE, "oem", "\\x10 ID\\xb3\\x82\\x07"});
  ASSERT_TRUE(t.ok());
  t.ReadToEnd();
  EXPECT_EQ(t.Wait(), 0);
  // 0x10 the arrow, 0xB3 a box line, 0x82 e acute (code page 437), BEL kept.
  EXPECT_EQ(t.seen(), "\xe2\x96\xba ID\xe2\x94\x82\xc3\xa9\x07");
}

}  // namespace
