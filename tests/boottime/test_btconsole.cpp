// The boot screen and the keyboard: what ksPrintf and the ksShowStr route put
// on standard output, the keyboard class device over a pipe (presses,
// releases, the end of input), and the small C-library services of the ext2
// code.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <future>
#include <string>

#include "boottime/btconsole.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/disks/kslib.h"
#include "platform/nt/ntapi.h"
#include "tests/support/fixture.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// A pipe standing in for the keyboard's input.
class KeyboardPipe {
 public:
  // Makes the read end of the pipe the keyboard's input. A test writes the other end through
  // Type().
  KeyboardPipe() {
    EXPECT_EQ(pipe(fds_), 0);
    ntSetKeyboardInputForTesting(fds_[0]);
  }
  ~KeyboardPipe() {
    // The input is detached before the descriptors are closed, so the keyboard device is not left
    // with a closed number that another open could reuse.
    ntSetKeyboardInputForTesting(-1);
    CloseWriter();
    close(fds_[0]);
  }
  void Type(const std::string& s) { ASSERT_EQ(write(fds_[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void CloseWriter() {
    if (fds_[1] >= 0) close(fds_[1]);
    // Marks the writer as closed, so the destructor can call this again after a test has already
    // done so.
    fds_[1] = -1;
  }
  // What is still unread in the pipe (the writer must be closed).
  std::string Rest() {
    std::string s;
    char buf[256];
    // read() returns 0 at the end of the pipe just when no writer is left. With one still open,
    // this loop would block.
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  }

 private:
  int fds_[2] = {-1, -1};
};

class BtConsole : public testing::Test {
 protected:
  // The open keyboard outlasts a single test, and other tests start by expecting it closed. This
  // runs after the test's local KeyboardPipe is gone.
  void TearDown() override {
    if (ksNtKbdOpen()) ksNtCloseKeyboard();
  }
};

HANDLE OpenKeyboardDevice(const char16_t* name, uint32_t disposition, NTSTATUS* status) {
  UNICODE_STRING u;
  RtlInitUnicodeString(&u, name);
  OBJECT_ATTRIBUTES oa;
  // Names are compared without regard to case, which lets a test open the device by a differently
  // cased path.
  InitializeObjectAttributes(&oa, &u, OBJ_CASE_INSENSITIVE, nullptr);
  IO_STATUS_BLOCK iosb;
  // Stays null when the open fails, so callers can check the handle as well as the status.
  HANDLE h = nullptr;
  *status = NtCreateFile(&h, GENERIC_READ | SYNCHRONIZE, &oa, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ,
                         disposition, FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0);
  return h;
}

struct Record {
  uint16_t make;
  uint16_t flags;
};

// Reads one record with a buffer of exactly its size. The two fields are 16-bit little-endian
// values at offsets 2 and 4, so the bytes 1E 00 become 0x001E.
Record ReadRecord(HANDLE h) {
  uint8_t buf[kKeyboardInputDataBytes];
  IO_STATUS_BLOCK iosb;
  EXPECT_EQ(NtReadFile(h, nullptr, nullptr, nullptr, &iosb, buf, sizeof buf, nullptr, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, kKeyboardInputDataBytes);
  return {static_cast<uint16_t>(buf[2] | buf[3] << 8), static_cast<uint16_t>(buf[4] | buf[5] << 8)};
}

TEST_F(BtConsole, PrintfShowsTheFormattedTextAsUtf8) {
  CaptureStdout();
  EXPECT_EQ(ksPrintf("Error %d reading %s.\n", 602, "the batch file"), 0);
  EXPECT_EQ(ksPrintf("Price: \x80%lu", uint32_t{5}), 0);  // code page 1252: the euro sign
  // The single byte 0x80 comes out as three UTF-8 bytes. The literal is split before the 5 because
  // a hex escape would otherwise take that digit in.
  EXPECT_EQ(GetCapturedStdout(), "Error 602 reading the batch file.\nPrice: \xE2\x82\xAC" "5");
}

TEST_F(BtConsole, PrintfOfAnEmptyFormatShowsNothing) {
  CaptureStdout();
  EXPECT_EQ(ksPrintf(""), 0);
  // A format that is not empty but produces no text must print nothing as well.
  EXPECT_EQ(ksPrintf("%s", ""), 0);
  EXPECT_EQ(GetCapturedStdout(), "");
}

// Of 6000 characters the first 4095 are shown and the rest are dropped, not printed in a second
// piece.
TEST_F(BtConsole, PrintfCutsAt4095Bytes) {
  const std::string longText(6000, 'a');
  CaptureStdout();
  ksPrintf("%s", longText);
  EXPECT_EQ(GetCapturedStdout(), std::string(4095, 'a'));
}

TEST_F(BtConsole, PrintfWithMissingValuesShowsMarkersNotMemory) {
  CaptureStdout();
  // The text has two conversions and no values are given, so each one is shown as <?>.
  ksPrintf(btMsgText(BTMSG_ERROR_LINE));
  EXPECT_EQ(GetCapturedStdout(), "\n\n  ERROR #<?>: <?>\n\n");
}

TEST_F(BtConsole, ShowTextAndTheShowStrRouteTakeTextsAsTheyStand) {
  // Routing replaces this global function pointer, so the old one is kept and put back before the
  // check.
  const KS_SHOWSTR_FN saved = ksShowStr;
  btConsoleRouteShowStr();
  CaptureStdout();
  // These texts are not formats: percent signs must appear unchanged, even "%n".
  btShowText("100% %s done\n");
  ksShowStr("\nksLibClose ERROR: %d%n");
  // A null text adds nothing to the output.
  btShowText(nullptr);
  // A counted string stores its length in bytes in 16 bits, which is fewer than 32768 UTF-16
  // units. 70000 characters therefore need at least three pieces, joined without a gap.
  const std::string big(70000, 'z');  // beyond one counted string
  btShowText(big.c_str());
  const std::string out = GetCapturedStdout();
  ksShowStr = saved;
  EXPECT_EQ(out, "100% %s done\n\nksLibClose ERROR: %d%n" + big);
}

TEST_F(BtConsole, DisplayStringRefusesAMalformedString) {
  // 0xD800 is the first half of a surrogate pair, but "b" follows instead of the second half, so
  // the string has no valid UTF-8 form.
  char16_t lone[] = {u'a', 0xD800, u'b', 0};
  UNICODE_STRING u;
  RtlInitUnicodeString(&u, lone);
  EXPECT_EQ(NtDisplayString(&u), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(NtDisplayString(nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(BtConsole, KeyboardDeviceGivesPressAndReleaseRecordsPerLine) {
  KeyboardPipe kbd;
  kbd.Type("ab\n\n");
  // With the writer closed, reads past the typed text meet the end of input instead of waiting for
  // more.
  kbd.CloseWriter();
  NTSTATUS st;
  HANDLE h = OpenKeyboardDevice(u"\\device\\KEYBOARDCLASS0", FILE_OPEN, &st);
  ASSERT_EQ(st, STATUS_SUCCESS);
  // A line yields one press, for its first character, and one release. The "b" gets no record of
  // its own: the next record is already the release of "a".
  Record r = ReadRecord(h);  // "a" pressed...
  EXPECT_EQ(r.make, 0x1E);
  EXPECT_EQ(r.flags, KEY_MAKE);
  r = ReadRecord(h);  // ...and released at the end of its line
  EXPECT_EQ(r.make, 0x1E);
  EXPECT_EQ(r.flags, KEY_BREAK);
  r = ReadRecord(h);  // an empty line: Enter
  EXPECT_EQ(r.make, 0x1C);
  EXPECT_EQ(r.flags, KEY_MAKE);
  r = ReadRecord(h);
  EXPECT_EQ(r.flags, KEY_BREAK);
  // ReadRecord() also checks the status, so each of these reads must succeed and deliver a full
  // record rather than report an end of file.
  for (int i = 0; i < 3; ++i) {  // the end of input: a release on every read
    r = ReadRecord(h);
    EXPECT_EQ(r.flags, KEY_BREAK);
  }
  EXPECT_EQ(NtClose(h), STATUS_SUCCESS);
}

TEST_F(BtConsole, KeyboardDeviceRefusesWhatItCannotDo) {
  KeyboardPipe kbd;
  NTSTATUS st;
  // The device already exists, so asking to create it collides with its name.
  EXPECT_EQ(OpenKeyboardDevice(u"\\Device\\KeyboardClass0", FILE_CREATE, &st), nullptr);
  EXPECT_EQ(st, STATUS_OBJECT_NAME_COLLISION);
  // Just the failure is checked here, not which status reports it.
  EXPECT_EQ(OpenKeyboardDevice(u"\\Device\\KeyboardClass1", FILE_OPEN, &st), nullptr);
  EXPECT_FALSE(NT_SUCCESS(st));
  HANDLE h = OpenKeyboardDevice(u"\\Device\\KeyboardClass0", FILE_OPEN, &st);
  ASSERT_EQ(st, STATUS_SUCCESS);
  // Shorter than one record, so the read has to fail instead of delivering part of one.
  uint8_t small[8];
  IO_STATUS_BLOCK iosb;
  EXPECT_EQ(NtReadFile(h, nullptr, nullptr, nullptr, &iosb, small, sizeof small, nullptr, nullptr),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(NtWriteFile(h, nullptr, nullptr, nullptr, &iosb, small, sizeof small, nullptr, nullptr),
            STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(NtClose(h), STATUS_SUCCESS);
}

TEST_F(BtConsole, OpeningTheKeyboardTwiceOpensItOnce) {
  KeyboardPipe kbd;
  EXPECT_EQ(ksNtKbdOpen(), 0);
  EXPECT_EQ(ksNtOpenKeyboard(), STATUS_SUCCESS);
  EXPECT_EQ(ksNtOpenKeyboard(), STATUS_SUCCESS);
  EXPECT_EQ(ksNtKbdOpen(), 1);
  EXPECT_EQ(ksNtCloseKeyboard(), STATUS_SUCCESS);
  EXPECT_EQ(ksNtKbdOpen(), 0);
  // Had the second call opened it again, a handle would be left to close.
  EXPECT_EQ(ksNtCloseKeyboard(), STATUS_INVALID_HANDLE);
}

TEST_F(BtConsole, AnyKeyTakesOneKeyStrokeAndLeavesTheRest) {
  KeyboardPipe kbd;
  kbd.Type("first key\nsecond\n");
  ASSERT_EQ(ksNtOpenKeyboard(), STATUS_SUCCESS);
  ntGetAnyKey();
  kbd.CloseWriter();
  // The whole first line counts as one key stroke. The second must still be in the pipe, so the
  // keyboard may not read ahead past a line break.
  EXPECT_EQ(kbd.Rest(), "second\n");
}

TEST_F(BtConsole, AnyKeyWaitsForTheReleaseOfAKeyHeldDown) {
  KeyboardPipe kbd;
  ASSERT_EQ(ksNtOpenKeyboard(), STATUS_SUCCESS);
  // Without a line break the device has a press to report but no release, so ntGetAnyKey() has to
  // keep waiting.
  kbd.Type("x");  // pressed, not yet released
  auto waiting = std::async(std::launch::async, [] { ntGetAnyKey(); });
  // A slow machine cannot make this check fail wrongly: it can just miss an early return. The line
  // break that permits a return is typed afterwards.
  const bool returnedEarly = waiting.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
  kbd.Type("\n");  // released
  const bool returned = waiting.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // The future's destructor waits for its thread, so a call that is still blocked has to be
  // released by ending the input.
  if (!returned) kbd.CloseWriter();  // never leave the test hanging
  EXPECT_FALSE(returnedEarly);
  EXPECT_TRUE(returned);
}

TEST_F(BtConsole, AnyKeyReturnsAtTheEndOfInput) {
  KeyboardPipe kbd;
  kbd.CloseWriter();
  ASSERT_EQ(ksNtOpenKeyboard(), STATUS_SUCCESS);
  // Runs on another thread so that the wait below can be limited to ten seconds.
  auto waiting = std::async(std::launch::async, [] {
    ntGetAnyKey();
    ntGetAnyKey();  // and again: the input stays over
  });
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(BtConsole, AnyKeyWithoutAKeyboardSaysSo) {
  // The message is expected just when no keyboard is open, so the test first makes sure of that.
  ASSERT_EQ(ksNtKbdOpen(), 0);
  CaptureStdout();
  ntGetAnyKey();
  EXPECT_EQ(GetCapturedStdout(), "Keyboard not open for reading");
}

TEST_F(BtConsole, AFailingKeyboardReadIsLoggedAndEndsTheWait) {
  vt::test::TempDir dir;
  const std::string log = dir / "debug.log";
  ASSERT_TRUE(ksDebugOpen(log.c_str()));
  KeyboardPipe kbd;
  ASSERT_EQ(ksNtOpenKeyboard(), STATUS_SUCCESS);
  // The keyboard code still holds its old handle, so ntGetAnyKey() goes on to read and gets
  // 0xC0000008, the status for an invalid handle. It must log that and return instead of trying
  // again.
  ntResetMachineForTesting();  // every handle goes, the keyboard's too
  ntGetAnyKey();
  // The log is closed before its contents are read back.
  ksDebugClose();
  EXPECT_EQ(ksNtCloseKeyboard(), STATUS_INVALID_HANDLE);
  EXPECT_NE(vt::test::ReadFile(log).find("Reading the keyboard failed status = 0xc0000008\n"), std::string::npos);
}

TEST_F(BtConsole, TimeIsSecondsSince1970) {
  // time() reads the coarse clock and can lag the precise one by a tick
  // across a second boundary; compare against the clock the system time uses.
  const auto now = [] {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec);
  };
  int64_t stored = 0;
  const int64_t before = now();
  const int64_t t = ksTime(&stored);
  const int64_t after = now();
  // The stored and returned values must be equal, and both must lie between two readings of the
  // same clock. This holds even if a second passes during the call.
  EXPECT_EQ(stored, t);
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  // The pointer may be left out.
  EXPECT_GE(ksTime(), t);
}

TEST_F(BtConsole, Ext2ErrorOutputGoesToTheDebugLog) {
  vt::test::TempDir dir;
  const std::string log = dir / "debug.log";
  ASSERT_TRUE(ksDebugOpen(log.c_str()));
  // The format and its values are ignored: the values here do not even fit their conversions. A
  // fixed message goes to the log, and 18 is returned.
  EXPECT_EQ(ksFprintf(stderr, "%s %d", 1, "ignored"), 18);
  EXPECT_EQ(ksFputs("pass 1 done\n"), 1);
  // A null text gets the same return value as a real one.
  EXPECT_EQ(ksFputs(nullptr), 1);
  ksDebugClose();
  const std::string text = vt::test::ReadFile(log);
  EXPECT_NE(text.find("Ext-2 file system error."), std::string::npos);
  EXPECT_NE(text.find("pass 1 done\n"), std::string::npos);
  // Confirms that the values passed to ksFprintf() did not reach the log.
  EXPECT_EQ(text.find("ignored"), std::string::npos);
}

}  // namespace
