// NT stand-in calls that need no disk tools: counted strings, time, handles,
// privileges and restart, and the behaviour without a machine.
#include <time.h>

#include <cstring>

#include <gtest/gtest.h>

#include "platform/nt/ntapi.h"
#include "platform/nt/ntheap.h"
#include "platform/nt/ntsysinfo.h"
#include "tests/platform/nt/nt_test_util.h"

namespace {

using namespace nttest;

// ---- strings ----

TEST(NtStrings, AnsiToUnicodeTakesWindows1252) {
  const char text[] = "A\x80\x9F\xE9\x81z";  // euro sign, Y diaeresis, e acute, an unassigned byte
  ANSI_STRING a;
  RtlInitAnsiString(&a, text);
  // Length counts the six bytes of text, and MaximumLength is one more because it takes in the
  // terminator.
  EXPECT_EQ(a.Length, 6);
  EXPECT_EQ(a.MaximumLength, 7);
  UNICODE_STRING u;
  // The last argument asks the call to allocate the buffer, so u and back each have to go to their
  // matching RtlFree call further down.
  ASSERT_EQ(RtlAnsiStringToUnicodeString(&u, &a, true), STATUS_SUCCESS);
  // Each of the six bytes becomes one 16-bit unit, so Length is 6 * 2 = 12 bytes, again without
  // the terminator.
  ASSERT_EQ(u.Length, 12);
  const char16_t want[] = {u'A', 0x20AC, 0x0178, 0x00E9, 0x0081, u'z', 0};
  // sizeof want is 14 bytes, so the comparison also covers the terminator, which Length leaves
  // out.
  EXPECT_EQ(std::memcmp(u.Buffer, want, sizeof want), 0);

  // The way back has to give the same bytes. The unassigned 0x81 survives because it travelled as
  // U+0081 and was not replaced.
  ANSI_STRING back;
  ASSERT_EQ(RtlUnicodeStringToAnsiString(&back, &u, true), STATUS_SUCCESS);
  EXPECT_EQ(std::string(back.Buffer, back.Length), std::string(text));
  EXPECT_EQ(back.Buffer[back.Length], 0);
  RtlFreeUnicodeString(&u);
  RtlFreeAnsiString(&back);
  // Freeing also clears Buffer, so no dangling pointer is left in the string.
  EXPECT_EQ(u.Buffer, nullptr);
  EXPECT_EQ(back.Buffer, nullptr);
}

TEST(NtStrings, UnicodeOutsideTheCodePageBecomesQuestionMark) {
  // U+4E2D has no place in Windows-1252 and turns into a question mark. U+20AC does have one, byte
  // 0x80, so the result is still three bytes long.
  char16_t text[] = {u'x', 0x4E2D, 0x20AC, 0};
  UNICODE_STRING u;
  RtlInitUnicodeString(&u, text);
  EXPECT_EQ(u.Length, 6);
  EXPECT_EQ(u.MaximumLength, 8);
  char buf[8];
  // With the last argument false the text goes into buf, and the 8 in MaximumLength is the limit
  // the call has to respect.
  ANSI_STRING a{0, sizeof buf, buf};
  ASSERT_EQ(RtlUnicodeStringToAnsiString(&a, &u, false), STATUS_SUCCESS);
  EXPECT_EQ(std::string(a.Buffer, a.Length), "x?\x80");
}

TEST(NtStrings, CallerBufferWithoutRoomForTheTerminatorOverflows) {
  ANSI_STRING a;
  RtlInitAnsiString(&a, "abcd");
  char16_t buf[4];
  // Four characters and a terminator need 5 * 2 = 10 bytes. With 8 the call fails although the
  // text alone would fit; the array of five below is the smallest that works.
  UNICODE_STRING u{0, sizeof buf, buf};  // 8 bytes: the text, no terminator
  EXPECT_EQ(RtlAnsiStringToUnicodeString(&u, &a, false), STATUS_BUFFER_OVERFLOW);
  char16_t big[5];
  UNICODE_STRING v{0, sizeof big, big};
  EXPECT_EQ(RtlAnsiStringToUnicodeString(&v, &a, false), STATUS_SUCCESS);
  EXPECT_EQ(v.Length, 8);
}

TEST(NtStrings, AllocationFailureIsNoMemory) {
  ANSI_STRING a;
  RtlInitAnsiString(&a, "abc");
  UNICODE_STRING u{};
  // The switch is not tied to an object, so it has to be turned off again before another test
  // allocates. The check between is an EXPECT, which does not leave the test early and skip that.
  ntHeapSetFailing(true);
  EXPECT_EQ(RtlAnsiStringToUnicodeString(&u, &a, true), STATUS_NO_MEMORY);
  ntHeapSetFailing(false);
}

TEST(NtStrings, NullSourceGivesEmptyString) {
  // The fields start with junk, so the zeros below show that the call writes all three of them.
  UNICODE_STRING u{5, 5, reinterpret_cast<char16_t*>(1)};
  RtlInitUnicodeString(&u, nullptr);
  EXPECT_EQ(u.Length, 0);
  EXPECT_EQ(u.MaximumLength, 0);
  EXPECT_EQ(u.Buffer, nullptr);
}

// ---- time ----

TEST(NtTime, TimeFieldsOfKnownInstants) {
  // Ticks are 100 ns units since the start of 1601, and 116444736000000000 of them lead to 1970.
  // In the third case 86399 seconds give 23:59:59, and the 1234567 ticks left are 123.4567 ms, cut
  // to 123. The last case is the day after 28 February 2100, a year divisible by four that has no
  // leap day. Weekday counts from Sunday as 0.
  struct Case {
    int64_t ticks;
    TIME_FIELDS want;
  } cases[] = {
      {0, {1601, 1, 1, 0, 0, 0, 0, 1}},                                   // a Monday
      {116444736000000000LL, {1970, 1, 1, 0, 0, 0, 0, 4}},                // a Thursday
      {116444736000000000LL + 951782400LL * 10000000 + 86399LL * 10000000 + 1234567,
       {2000, 2, 29, 23, 59, 59, 123, 2}},                                 // leap day, a Tuesday
      {116444736000000000LL + 4107542400LL * 10000000, {2100, 3, 1, 0, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    LARGE_INTEGER t;
    t.QuadPart = c.ticks;
    TIME_FIELDS f{};
    RtlTimeToTimeFields(&t, &f);
    EXPECT_EQ(f.Year, c.want.Year) << c.ticks;
    EXPECT_EQ(f.Month, c.want.Month) << c.ticks;
    EXPECT_EQ(f.Day, c.want.Day) << c.ticks;
    EXPECT_EQ(f.Hour, c.want.Hour) << c.ticks;
    EXPECT_EQ(f.Minute, c.want.Minute) << c.ticks;
    EXPECT_EQ(f.Second, c.want.Second) << c.ticks;
    EXPECT_EQ(f.Milliseconds, c.want.Milliseconds) << c.ticks;
    EXPECT_EQ(f.Weekday, c.want.Weekday) << c.ticks;
  }
}

TEST(NtTime, SystemTimeIsTheHostClockAndLocalTimeTheHostZone) {
  // time() may read a coarser clock: compare with the precise one.
  auto ticksNow = [] {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // 11644473600 is the number of seconds from 1601 to 1970. Seconds are scaled to 100 ns ticks,
    // and the nanoseconds are divided by 100 to match.
    return (static_cast<int64_t>(ts.tv_sec) + 11644473600LL) * 10000000 + ts.tv_nsec / 100;
  };
  // The call is bracketed by two readings of the same clock, so the test needs no tolerance. Both
  // are cut to whole ticks in the same way, which keeps the comparison fair.
  const int64_t before = ticksNow();
  LARGE_INTEGER now;
  ASSERT_EQ(NtQuerySystemTime(&now), STATUS_SUCCESS);
  const int64_t after = ticksNow();
  EXPECT_GE(now.QuadPart, before);
  EXPECT_LE(now.QuadPart, after);

  // A fixed zone with an offset and summer time, so that the offset is seen.
  const char* oldTz = getenv("TZ");
  // The text is copied because setenv may invalidate the pointer that getenv returned. From here
  // on oldTz only tells whether the variable was set at all.
  std::string saved = oldTz ? oldTz : "";
  // Five hours behind UTC, and four from the second Sunday of March to the first Sunday of
  // November. The rule is spelled out, so no zone database is needed.
  setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  // Makes the C library take up the new TZ value before the conversions.
  tzset();
  LARGE_INTEGER winter, summer, local;
  // 1700000000 is in mid November 2023, and 60 days more lead to January 2024, well inside
  // standard time.
  winter.QuadPart = 116444736000000000LL + 1700000000LL * 10000000 + 60LL * 86400 * 10000000;  // January
  summer.QuadPart = 116444736000000000LL + 1720000000LL * 10000000;                              // July
  ASSERT_EQ(RtlSystemTimeToLocalTime(&winter, &local), STATUS_SUCCESS);
  // Local minus system time is negative west of Greenwich: five hours in winter, four in summer.
  EXPECT_EQ(local.QuadPart - winter.QuadPart, -5LL * 3600 * 10000000);
  ASSERT_EQ(RtlSystemTimeToLocalTime(&summer, &local), STATUS_SUCCESS);
  EXPECT_EQ(local.QuadPart - summer.QuadPart, -4LL * 3600 * 10000000);
  if (oldTz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  // The restored zone also has to be loaded, or later tests in this process could still see the
  // one set above.
  tzset();
}

// ---- without a machine ----

TEST(NtNoMachine, CallsFailWithNoSuchDeviceAndSayWhyOnce) {
  unsetenv("VT_MACHINE");
  ntResetMachineForTesting();
  // The capture has to start before the first call, since that may already be the one that prints
  // the reason.
  testing::internal::CaptureStderr();
  HANDLE h = nullptr;
  EXPECT_EQ(Create("\\Device\\Harddisk0\\Partition0", kRW, kShareRW, FILE_OPEN, 0, &h), STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(Create("\\??\\C:\\x.txt", kRW, kShareRW, FILE_OPEN, 0, &h), STATUS_NO_SUCH_DEVICE);
  SYSTEM_CONFIGURATION_INFORMATION sci{};
  EXPECT_EQ(NtQuerySystemInformation(SystemConfigurationInformation, &sci, sizeof sci, nullptr),
            STATUS_NO_SUCH_DEVICE);
  Name link("\\??\\C:");
  EXPECT_EQ(ZwOpenSymbolicLinkObject(&h, SYMBOLIC_LINK_QUERY, &link.oa), STATUS_NO_SUCH_DEVICE);
  std::string err = testing::internal::GetCapturedStderr();
  // Four calls fail, but the variable may be named once only. The second search starts one
  // character past the first hit and must find nothing.
  size_t first = err.find("VT_MACHINE");
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find("VT_MACHINE", first + 1), std::string::npos) << err;
}

TEST(NtNoMachine, BadMachineNamesItsFault) {
  MachineDir md;
  // The configuration is there but its disk image is not. The status is the same as with no
  // machine at all, so only the message on stderr tells the two apart.
  md.Ini("[Machine]\n[Disk0]\nImage=missing.img\n");
  testing::internal::CaptureStderr();
  HANDLE h = nullptr;
  EXPECT_EQ(Create("\\Device\\Harddisk0\\Partition0", kRW, kShareRW, FILE_OPEN, 0, &h), STATUS_NO_SUCH_DEVICE);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("missing.img"), std::string::npos) << err;
}

// ---- machines of one blank disk ----

class NtSmallMachine : public testing::Test {
 protected:
  // The extra lines land inside the [Machine] section, before [Disk0], so each has to end with its
  // own newline. Calls that need the machine come after Make.
  void Make(const std::string& machineLines) {
    vt::test::MakeSparseImage(md / "disk0.img", 8ull << 20);
    md.Ini("[Machine]\nWindowsDirectory=C:\\WINNT\n" + machineLines + "[Disk0]\nImage=disk0.img\n");
  }
  MachineDir md;
};

TEST_F(NtSmallMachine, StaleAndForeignHandlesAreRefused) {
  Make("");
  HANDLE h = OpenShared("\\Device\\Harddisk0\\Partition0");
  ASSERT_EQ(NtClose(h), STATUS_SUCCESS);
  // The handle was good until the close above. A second close must be refused, as must reads and
  // writes through it.
  EXPECT_EQ(NtClose(h), STATUS_INVALID_HANDLE);
  uint8_t buf[512];
  EXPECT_EQ(Read(h, buf, 512, 0), STATUS_INVALID_HANDLE);
  EXPECT_EQ(Write(h, buf, 512, 0), STATUS_INVALID_HANDLE);
  EXPECT_EQ(NtClose(nullptr), STATUS_INVALID_HANDLE);
  EXPECT_EQ(Read(reinterpret_cast<HANDLE>(0x1235), buf, 512, 0), STATUS_INVALID_HANDLE);
  // A handle is not reused for the next object.
  HANDLE again = OpenShared("\\Device\\Harddisk0\\Partition0");
  // If the value were handed out again, a stale copy of h would silently reach the new object.
  EXPECT_NE(again, h);
  // A token is not a file.
  HANDLE token = nullptr;
  ASSERT_EQ(NtOpenProcessToken(NtCurrentProcess(), TOKEN_QUERY, &token), STATUS_SUCCESS);
  // The token's handle is valid, so the status names the wrong type of object instead of an
  // invalid handle.
  EXPECT_EQ(Read(token, buf, 512, 0), STATUS_OBJECT_TYPE_MISMATCH);
  NtClose(token);
  NtClose(again);
}

TEST_F(NtSmallMachine, MachineMemoryAndDiskCountReachSystemInformation) {
  Make("Memory=48\n");
  SYSTEM_BASIC_INFORMATION sbi{};
  ASSERT_EQ(NtQuerySystemInformation(SystemBasicInformation, &sbi, sizeof sbi, nullptr), STATUS_SUCCESS);
  // Memory is given in MiB and reported in 4 KiB pages, 256 to the MiB: 48 * 256 = 12288.
  EXPECT_EQ(sbi.NumberOfPhysicalPages, 48u * 256);
  SYSTEM_CONFIGURATION_INFORMATION sci{};
  uint32_t len = 0;
  ASSERT_EQ(NtQuerySystemInformation(SystemConfigurationInformation, &sci, sizeof sci, &len), STATUS_SUCCESS);
  EXPECT_EQ(len, 24u);
  EXPECT_EQ(sci.NumberOfDisks, 1u);
  // Four bytes are too few for the structure. The call fails but still reports the 24 it needs, so
  // a caller can size its buffer from len.
  EXPECT_EQ(NtQuerySystemInformation(SystemConfigurationInformation, &sci, 4, &len), STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(len, 24u);
}

TEST_F(NtSmallMachine, ShutdownNeedsThePrivilegeAndRecordsTheRestart) {
  Make("Administrator=1\n");
  ntSetProgramName("autovtnt");
  // Being an administrator is not enough: the privilege has to be enabled in the token first, and
  // a refused call must leave no restart request behind.
  EXPECT_EQ(NtShutdownSystem(ShutdownReboot), STATUS_PRIVILEGE_NOT_HELD);
  EXPECT_FALSE(md.Other()->RestartRequested());

  HANDLE token = nullptr;
  ASSERT_EQ(NtOpenProcessToken(NtCurrentProcess(), TOKEN_QUERY, &token), STATUS_SUCCESS);
  // This token was opened for query only, so the change is refused for lack of access, even for an
  // administrator.
  EXPECT_EQ(NtAdjustPrivilegesToken(token, false, SE_SHUTDOWN_PRIVILEGE, true), STATUS_ACCESS_DENIED);
  NtClose(token);
  ASSERT_EQ(NtOpenProcessToken(NtCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token), STATUS_SUCCESS);
  ASSERT_EQ(NtAdjustPrivilegesToken(token, false, SE_SHUTDOWN_PRIVILEGE, true), STATUS_SUCCESS);
  // Closing the token does not take the privilege away again. The power-off below gets past the
  // privilege check and fails only as unsupported.
  NtClose(token);

  EXPECT_EQ(NtShutdownSystem(ShutdownPowerOff), STATUS_NOT_SUPPORTED);
  EXPECT_FALSE(md.Other()->RestartRequested());
  ASSERT_EQ(NtShutdownSystem(ShutdownReboot), STATUS_SUCCESS);
  auto other = md.Other();
  ASSERT_TRUE(other->RestartRequested());
  std::optional<vtm::RestartRecord> r = other->Restart();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->who, "autovtnt");
  EXPECT_EQ(r->how, "NtShutdownSystem");
  // The name was set for the whole process, so it is cleared for the tests that follow.
  ntSetProgramName(nullptr);
}

// A machine that skips pauses ends a wait at once: an hour's wait returns
// (a wait that slept would be stopped by the test's timeout).  The variable
// the tests run with is taken away so that machine.ini decides.
TEST_F(NtSmallMachine, AMachineThatSkipsPausesEndsAnHoursWaitAtOnce) {
  const char* env = std::getenv("VT_SKIP_PAUSES");
  const std::string saved = env ? env : "";
  unsetenv("VT_SKIP_PAUSES");
  Make("SkipPauses=1\n");
  LARGE_INTEGER hour{};
  // 3600 s * 10000000 ticks is one hour. A negative value counts from now, a positive one is a
  // point in system time; both forms are tried.
  hour.QuadPart = -36000000000LL;  // relative, in 100 ns
  EXPECT_EQ(NtDelayExecution(false, &hour), STATUS_SUCCESS);
  LARGE_INTEGER now{};
  ASSERT_EQ(NtQuerySystemTime(&now), STATUS_SUCCESS);
  LARGE_INTEGER until{};
  until.QuadPart = now.QuadPart + 36000000000LL;  // absolute
  EXPECT_EQ(NtDelayExecution(false, &until), STATUS_SUCCESS);
  if (env) setenv("VT_SKIP_PAUSES", saved.c_str(), 1);
}

TEST_F(NtSmallMachine, OrdinaryUserCannotEnableShutdown) {
  Make("Administrator=0\n");
  HANDLE token = nullptr;
  ASSERT_EQ(NtOpenProcessToken(NtCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token), STATUS_SUCCESS);
  // The token has the right to adjust privileges, so the refusal comes from the user, who does not
  // hold this one. Compare ACCESS_DENIED for a query-only token.
  EXPECT_EQ(NtAdjustPrivilegesToken(token, false, SE_SHUTDOWN_PRIVILEGE, true), STATUS_PRIVILEGE_NOT_HELD);
  NtClose(token);
  EXPECT_EQ(NtShutdownSystem(ShutdownReboot), STATUS_PRIVILEGE_NOT_HELD);
  EXPECT_FALSE(md.Other()->RestartRequested());
}

TEST_F(NtSmallMachine, TokenOfAnotherProcessIsRefused) {
  Make("");
  // Starts with a non-null value, so the check below shows that a failed call clears it.
  HANDLE token = reinterpret_cast<HANDLE>(0x77);
  EXPECT_EQ(NtOpenProcessToken(reinterpret_cast<HANDLE>(8), TOKEN_ADJUST_PRIVILEGES, &token), STATUS_INVALID_HANDLE);
  EXPECT_EQ(token, nullptr);
}

TEST_F(NtSmallMachine, ProcessQuotasKeepTheWorkingSet) {
  Make("");
  QUOTA_LIMITS q{};
  uint32_t len = 0;
  ASSERT_EQ(NtQueryInformationProcess(NtCurrentProcess(), ProcessQuotaLimits, &q, sizeof q, &len), STATUS_SUCCESS);
  EXPECT_EQ(len, sizeof q);
  q.MinimumWorkingSetSize = 4000000;
  q.MaximumWorkingSetSize = 5000000;
  ASSERT_EQ(NtSetInformationProcess(NtCurrentProcess(), ProcessQuotaLimits, &q, sizeof q), STATUS_SUCCESS);
  QUOTA_LIMITS r{};
  ASSERT_EQ(NtQueryInformationProcess(NtCurrentProcess(), ProcessQuotaLimits, &r, sizeof r, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(r.MinimumWorkingSetSize, 4000000u);
  EXPECT_EQ(r.MaximumWorkingSetSize, 5000000u);
  q.MinimumWorkingSetSize = 6000000;
  // The minimum of 6000000 would now lie above the maximum of 5000000, so the pair is refused.
  EXPECT_EQ(NtSetInformationProcess(NtCurrentProcess(), ProcessQuotaLimits, &q, sizeof q), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(NtQueryInformationProcess(NtCurrentProcess(), ProcessQuotaLimits, &r, 8, nullptr),
            STATUS_INFO_LENGTH_MISMATCH);
}

TEST_F(NtSmallMachine, NamesThatNameNothing) {
  Make("");
  struct Case {
    const char* name;
    NTSTATUS want;
  } cases[] = {
      {"\\Device\\Harddisk1\\Partition0", STATUS_OBJECT_PATH_NOT_FOUND},   // one disk only
      {"\\Device\\Harddisk32\\Partition0", STATUS_OBJECT_PATH_NOT_FOUND},
      {"\\Device\\Harddisk00\\Partition0", STATUS_OBJECT_PATH_NOT_FOUND},  // NT writes no leading zeros
      {"\\Device\\Harddisk0\\Partition1", STATUS_OBJECT_NAME_NOT_FOUND},   // a blank disk
      {"\\Device\\Harddisk0", STATUS_OBJECT_NAME_NOT_FOUND},
      {"\\Device\\Harddisk0\\Partition0x", STATUS_OBJECT_NAME_NOT_FOUND},
      {"\\Device\\Harddisk0\\Partition0\\file", STATUS_UNRECOGNIZED_VOLUME},
      {"\\??\\Q:", STATUS_OBJECT_NAME_NOT_FOUND},
      {"\\??\\Q:\\file", STATUS_OBJECT_PATH_NOT_FOUND},
      {"\\Device\\Nothing", STATUS_OBJECT_NAME_NOT_FOUND},
      {"C:\\file", STATUS_OBJECT_PATH_SYNTAX_BAD},
      {"", STATUS_OBJECT_PATH_SYNTAX_BAD},
  };
  for (const Case& c : cases) {
    // Set to null for each name, so the second check catches a handle stored by a failed open.
    HANDLE h = nullptr;
    EXPECT_EQ(Create(c.name, kRW, kShareRW, FILE_OPEN, 0, &h), c.want) << c.name;
    EXPECT_EQ(h, nullptr) << c.name;
  }
}

}  // namespace
