// The disk library's machine-free parts: status conversion, CHS arithmetic,
// switch lookup and command-line splitting, the mount table, the reboot rules
// and the handle slots.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksmem.h"
#include "engine/core/native/ksntdll.h"
#include "engine/core/kernel/ksswitch.h"

namespace {

// Hands a list of arguments to the engine as a split table for one test.
class Args {
 public:
  // The pointers are taken only after the strings have moved into store_, because a short string
  // keeps its text inside the object and an earlier pointer would not follow it. store_ must not
  // change afterwards.
  explicit Args(std::vector<std::string> args) : store_(std::move(args)) {
    for (auto& s : store_) ptrs_.push_back(s.data());
    ksSetCommandLine(KSCMD_SPLIT, nullptr, static_cast<int>(ptrs_.size()), ptrs_.data());
  }
  // The destructor body runs before the members are destroyed, so the engine lets go of the table
  // while its strings still exist. It also keeps one test's switches out of the next.
  ~Args() { ksReleaseCommandLine(); }

 private:
  std::vector<std::string> store_;
  std::vector<char*> ptrs_;
};

// Runs the two passes a caller needs: the count sizes the table, then the split fills it. A wrong
// count would therefore leave null entries or overrun the table.
std::vector<std::string> Split(const char* line) {
  const int n = CountCommandLineArgs(line);
  std::vector<char*> table(static_cast<size_t>(n), nullptr);
  EXPECT_EQ(CreateCommandLineArgList(line, table.data()), 0);
  std::vector<std::string> out;
  for (char* p : table) {
    // A slot left null becomes a visible "<null>" in the comparison, since building a std::string
    // from a null pointer is undefined.
    out.emplace_back(p ? p : "<null>");
    // Each argument is its own engine block, released only after its text has been copied. The
    // void* local is there because a char** does not convert to the void** that ksFreeMemory
    // takes.
    void* block = p;
    ksFreeMemory(&block);
  }
  return out;
}

TEST(StatusConversion, OneStaysOneAndOthersGainTenThousand) {
  EXPECT_EQ(ksConvertNtStatusErr(1), 1);
  EXPECT_EQ(ksConvertNtStatusErr(0), 10000);
  // Compared as unsigned because the sum, 0xC00027AC, does not fit a positive 32-bit int.
  EXPECT_EQ(static_cast<uint32_t>(ksConvertNtStatusErr(STATUS_DEVICE_DATA_ERROR)), 0xC000009Cu + 10000u);
  // Modulo 2^32: the top statuses wrap round.
  EXPECT_EQ(static_cast<uint32_t>(ksConvertNtStatusErr(static_cast<NTSTATUS>(0xFFFFFFFFu))), 9999u);
}

TEST(Chs, FullWidthWithoutTheCylinderLimit) {
  disk_info_tag d{};
  d.usHeads = 255;
  d.usSectsPerTrack = 63;
  KS_CHS chs;
  log2chs(0, &d, &chs);
  EXPECT_EQ(chs.cyl, 0u);
  EXPECT_EQ(chs.head, 0u);
  EXPECT_EQ(chs.sect, 1u);
  // One cylinder is 255 x 63 = 16065 sectors. The remainder 63 x 7 + 5 gives head 7 and sector
  // offset 5, reported as 6 because sectors count from 1. Cylinder 2000 is beyond the 1023 that a
  // ten-bit cylinder field can hold.
  log2chs(2000u * 16065u + 63u * 7u + 5u, &d, &chs);
  EXPECT_EQ(chs.cyl, 2000u);
  EXPECT_EQ(chs.head, 7u);
  EXPECT_EQ(chs.sect, 6u);
  uint16_t c = 0, h = 0, s = 0;
  // Sector 48194 is the last one of cylinder 2, so head and sector both stand at their maximum,
  // 254 and 63.
  EXPECT_EQ(ksLog2Chs(16065u * 3u - 1u, &d, &c, &h, &s), 0);
  EXPECT_EQ(c, 2);
  EXPECT_EQ(h, 254);
  EXPECT_EQ(s, 63);
  // A record without a geometry gives zeros, never a division by zero.
  disk_info_tag none{};
  log2chs(12345, &none, &chs);
  EXPECT_EQ(chs.cyl + chs.head + chs.sect, 0u);
}

// The string is cut in place: the space inside the name survives, and a string of nothing but
// spaces becomes empty.
TEST(StripTrailingSpaces, CutsOnlyTheFinalRun) {
  char a[] = "BOOT MGR   ";
  StripTrailingSpaces(a);
  EXPECT_STREQ(a, "BOOT MGR");
  char b[] = "    ";
  StripTrailingSpaces(b);
  EXPECT_STREQ(b, "");
}

TEST(Switches, NameComparedOverItsOwnLengthInAnyCaseAfterSlashOrDash) {
  {
    Args a({"prog", "/dbg=x.log"});
    const char* out = nullptr;
    // The return value is 0 whether or not the switch is present; the out pointer tells the two
    // apart. It receives the whole argument, prefix and value included.
    EXPECT_EQ(ksCheckForSwitch("DBG", &out, 0), 0);
    EXPECT_STREQ(out, "/dbg=x.log");
  }
  {
    Args a({"prog", "-DBG=x.log"});
    const char* out = nullptr;
    EXPECT_EQ(ksCheckForSwitch("DBG", &out, 0), 0);
    EXPECT_STREQ(out, "-DBG=x.log");
  }
  {
    // "/DB" is shorter than the name and "DBG" has no prefix, so neither matches. "/NBSX" does
    // match NBS, because only the first three characters after the slash are compared.
    Args a({"prog", "/DB", "DBG", "/NBSX"});
    // Starting from a non-null value proves that a failed lookup clears the pointer and does not
    // merely leave it alone.
    const char* out = "stale";
    EXPECT_EQ(ksCheckForSwitch("DBG", &out, 0), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(ksCheckForSwitch("NBS", &out, 0), 0);
    EXPECT_STREQ(out, "/NBSX");
  }
  {
    // The program itself is never a switch.
    Args a({"/IPE"});
    const char* out = "stale";
    EXPECT_EQ(ksCheckForSwitch("IPE", &out, 0), 0);
    EXPECT_EQ(out, nullptr);
  }
}

TEST(Switches, LastOccurrenceWins) {
  Args a({"prog", "/DBG=first", "x", "-dbg=second"});
  const char* out = nullptr;
  EXPECT_EQ(ksCheckForSwitch("DBG", &out, 0), 0);
  EXPECT_STREQ(out, "-dbg=second");
}

TEST(Switches, WordAfterTheSwitch) {
  {
    Args a({"prog", "/PAM", "0x1000", "/x"});
    const char* out = nullptr;
    EXPECT_EQ(ksCheckForSwitch("PAM", &out, KSSW_NEXT_WORD), 0);
    EXPECT_STREQ(out, "0x1000");
  }
  {
    Args a({"prog", "/PAM"});
    const char* out = nullptr;
    // With a word requested, a switch that ends the line is an error, unlike a switch that is
    // absent.
    EXPECT_EQ(ksCheckForSwitch("PAM", &out, KSSW_NEXT_WORD), 4);
  }
  {
    // The word handed out is skipped: "/PAM /PAM" takes the second as the word.
    Args a({"prog", "/PAM", "/PAM"});
    const char* out = nullptr;
    EXPECT_EQ(ksCheckForSwitch("PAM", &out, KSSW_NEXT_WORD), 0);
    EXPECT_STREQ(out, "/PAM");
  }
}

TEST(Switches, UnsplitLineOnlyAndNothingAtAll) {
  char line[] = "prog /IPE";
  ksReleaseCommandLine();
  // The globals are set by hand because ksSetCommandLine would split the line at once, and this
  // state would never be seen.
  gulCmdLineFlags = KSCMD_UNSPLIT;
  gpcCmdLine = line;
  const char* out = "stale";
  // An unsplit line cannot be searched, which gives 1; after the release there is no line at all,
  // and that counts as a plain "not found" with 0.
  EXPECT_EQ(ksCheckForSwitch("IPE", &out, 0), 1);
  EXPECT_EQ(out, nullptr);
  ksReleaseCommandLine();
  EXPECT_EQ(ksCheckForSwitch("IPE", &out, 0), 0);
  EXPECT_EQ(out, nullptr);
}

TEST(Switches, SetterSplitsAnUnsplitLineIntoAnOwnedTable) {
  // The quotes hold the space inside the third argument and are dropped from the stored text, so
  // the switch starts with its slash and is still recognised.
  char line[] = "autovtnt /bat=C:\\x.bat \"/dbg=C:\\my log.txt\"";
  ASSERT_EQ(ksSetCommandLine(KSCMD_UNSPLIT, line, 0, nullptr), 0);
  EXPECT_EQ(gulCmdLineFlags, KSCMD_SPLIT);
  // Asserted, not just expected, because the next line reads the table's first entry.
  ASSERT_EQ(giArgc, 3);
  EXPECT_STREQ(gpacArgv[0], "autovtnt");
  const char* out = nullptr;
  EXPECT_EQ(ksCheckForSwitch("DBG", &out, 0), 0);
  EXPECT_STREQ(out, "/dbg=C:\\my log.txt");
  ksReleaseCommandLine();
  EXPECT_EQ(gpacArgv, nullptr);
  EXPECT_EQ(gulCmdLineFlags, 0u);
}

struct SplitCase {
  const char* line;
  std::vector<std::string> args;
};

TEST(CommandLineSplit, CountAgreesWithTheSplit) {
  // The odd rows fix the splitter's own rules: text directly before an opening quote is lost (x"y
  // z" gives only "y z"), a closing quote ends the argument even with no space after it, a leading
  // space yields an empty first argument, and trailing spaces add none. An empty line still counts
  // as one argument.
  const SplitCase cases[] = {
      {"a \"b c\" d", {"a", "b c", "d"}},
      {"x\"y z\"", {"y z"}},
      {"\"y\"z", {"y", "z"}},
      {"", {""}},
      {" a", {"", "a"}},
      {"a   b  ", {"a", "b"}},
      {"a \"unclosed quote", {"a", "unclosed quote"}},
      {"\"\"", {""}},
      {"\"a\" \"b\"", {"a", "b"}},
      {"p \"", {"p", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("line: [") + c.line + "]");
    EXPECT_EQ(CountCommandLineArgs(c.line), static_cast<int>(c.args.size()));
    EXPECT_EQ(Split(c.line), c.args);
  }
}

TEST(MountTable, NtQueryCanMount) {
  // Both inputs matter: type 0x07 is mountable with FS_NTFS but not with FS_HPFS, while 0xC7 is
  // mountable with either. Type 0x0B is refused with FS_FAT32 yet accepted when unformatted.
  const struct {
    uint8_t type, fs;
    int want;
  } cases[] = {
      {0x87, FS_NTFS, 1},        {0xC7, FS_NTFS, 1},        {0x07, FS_HPFS, 0},
      {0x0B, FS_FAT32, 0},       {0x0C, FS_FAT32, 0},       {0x0B, FS_UNFORMATTED, 1},
      {0x06, FS_FAT, 1},         {0x01, FS_FAT, 1},         {0x07, FS_NTFS, 1},
      {0x17, FS_HPFS, 0},        {0x83, FS_EXT2, 0},        {0x86, FS_FAT, 1},
      {0xC6, FS_FAT, 1},         {0x0E, FS_FAT, 1},         {0x05, FS_EXTENDED, 0},
      {0x16, FS_FAT, 0},         {0x00, FS_UNKNOWN, 0},     {0xC7, FS_HPFS, 1},
  };
  for (const auto& c : cases) {
    // The casts to int make the bytes print as numbers; a uint8_t would be streamed as a
    // character.
    SCOPED_TRACE(testing::Message() << "type " << std::hex << int(c.type) << " fs " << std::dec << int(c.fs));
    EXPECT_EQ(ntQueryCanMount(c.type, c.fs), c.want);
    EXPECT_EQ(osQueryCanMount(c.type, c.fs), c.want);
  }
}

TEST(NativeLayer, FixedAnswers) {
  EXPECT_EQ(osGetVersion(), 0x20000u);
  EXPECT_EQ(IsWindowsRunning(), 1);
  EXPECT_EQ(IsDosShellRunning(), 0);
  partition_info_tag pi{};
  EXPECT_EQ(osNotifyMount(&pi), 0);
  EXPECT_EQ(osNotifyDelete(&pi), 0);
  EXPECT_EQ(osNotifyCreate(&pi, 1, 'D'), 0);
  // Dismount is the one notification here whose answer depends on the record: 53 normally, 0 once
  // PI_LOCKED is set.
  EXPECT_EQ(osNotifyDismount(&pi), 53);
  pi.ulFlags = PI_LOCKED;
  EXPECT_EQ(osNotifyDismount(&pi), 0);
}

TEST(NativeLayer, DeleteSymbolicLinkOfFloppyLettersDoesNothing) {
  for (char c : {'A', 'B', 'a', 'b', '*', '1'}) EXPECT_EQ(ntDeleteSymbolicLink(c), 0) << c;
}

TEST(NativeLayer, DeviceNameLookupRefusesAnUnusableString) {
  char16_t buf[256];
  UNICODE_STRING s;
  // Each of the three calls has one unusable field. The full buffer is 256 x 2 = 512 bytes, so 510
  // is a single character short.
  s.Length = 2;  // not empty
  s.MaximumLength = sizeof buf;
  s.Buffer = buf;
  EXPECT_EQ(ntGetPhysicalDeviceNameFromDL('C', &s), 1);
  s.Length = 0;
  s.MaximumLength = 510;  // too small
  EXPECT_EQ(ntGetPhysicalDeviceNameFromDL('C', &s), 1);
  s.MaximumLength = sizeof buf;
  s.Buffer = nullptr;
  EXPECT_EQ(ntGetPhysicalDeviceNameFromDL('C', &s), 1);
}

TEST(RebootRules, NtVersionNeverSetsTheFlag) {
  ksLibResetForTesting();
  partition_info_tag pi{};
  pi.cDriveLetter = 'D';
  pi.ucType = 0x07;
  for (int kind : {2, 3, 4, 15, 16, 100}) {
    EXPECT_EQ(ksSeeIfRebootNeededAndSetFlag(kind, &pi), 0);
    EXPECT_EQ(ksSeeIfRebootNeededForVersion(0x40000, kind, &pi), 0);
  }
  EXPECT_EQ(gulLibFlags & KSLIB_REBOOT_NEEDED, 0u);
}

TEST(RebootRules, WindowsNineXVersionWords) {
  struct Case {
    uint32_t version;
    int kind;
    char letter;
    uint8_t type;
    bool needed;
  };
  const Case cases[] = {
      {64, 2, 'D', 0x07, true},     {64, 2, '*', 0x07, false},    {256, 4, 'E', 0x83, true},
      {512, 15, 'F', 0x01, true},   {1024, 7, 'D', 0x06, false},  {256, 3, '*', 0x06, true},
      {256, 3, '*', 0x0B, false},   {64, 16, '*', 0x0C, true},    {512, 100, '*', 0x0E, true},
      {256, 100, '*', 0x83, false}, {64, 3, 'D', 0x83, true},     {64, 3, 'D', 0x06, false},
      {64, 3, 'D', 0x0B, false},    {256, 3, 'D', 0x83, false},   {1024, 16, 'D', 0x07, true},
      {128, 2, 'D', 0x07, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.version << " kind " << c.kind << " " << c.letter << " type "
                                    << int(c.type));
    // Reset for each row, or a flag set by an earlier row would make a later "not needed" row
    // fail.
    ksLibResetForTesting();
    partition_info_tag pi{};
    pi.cDriveLetter = c.letter;
    pi.ucType = c.type;
    // The call returns 0 in every row; the verdict is carried only by KSLIB_REBOOT_NEEDED.
    // Version, kind, letter and type all weigh in: for kind 3 on 'D' with type 0x83, version 64
    // needs a reboot and 256 does not.
    EXPECT_EQ(ksSeeIfRebootNeededForVersion(c.version, c.kind, &pi), 0);
    EXPECT_EQ((gulLibFlags & KSLIB_REBOOT_NEEDED) != 0, c.needed);
  }
  ksLibResetForTesting();
}

TEST(MoveRules, KnownFileSystemsAndTheMupSwitch) {
  ksLibResetForTesting();
  partition_info_tag pi{};
  for (uint8_t fs : {1, 4, 7, 9, 12, 13, 16}) {
    pi.ucFsType = fs;
    EXPECT_EQ(ksCanMovePartType(&pi), 1) << int(fs);
  }
  for (uint8_t fs : {0, 2, 3, 5, 6, 8, 10, 11, 14, 15, 0x84}) {
    pi.ucFsType = fs;
    EXPECT_EQ(ksCanMovePartType(&pi), 0) << int(fs);
  }
  EXPECT_EQ(ksCanMoveUnknownPartTypes(), 0);
  // The flag opens up types outside the accepted list, and ksCanMoveUnknownPartTypes reports that
  // same flag.
  gulLibFlags |= KSLIB_MOVE_UNKNOWN;
  pi.ucFsType = FS_NETWARE;
  EXPECT_EQ(ksCanMovePartType(&pi), 1);
  EXPECT_EQ(ksCanMoveUnknownPartTypes(), 1);
  ksLibResetForTesting();
}

TEST(RebootProcess, FlagSetAndCleared) {
  ksLibResetForTesting();
  enSetInRebootProcess(5);
  // The argument acts as yes or no: 5 sets the one bit and is not stored. Comparing the whole word
  // shows that no other flag changes.
  EXPECT_EQ(gulLibFlags, KSLIB_IN_REBOOT);
  enSetInRebootProcess(0);
  EXPECT_EQ(gulLibFlags, 0u);
}

TEST(HandleSlots, NinthOpenFailsAndBadHandlesAreRefused) {
  ksLibResetForTesting();
  partition_info_tag pi{};
  uint32_t h = 99;
  EXPECT_EQ(ksLogOpen(&pi, &h), 4);  // not initialised
  EXPECT_EQ(ksLogOpen(nullptr, &h), 4);
  pi.ulFlags = PI_INITIALISED;
  std::vector<uint32_t> handles;
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(ksLogOpen(&pi, &h), 0);
    // A handle is the slot's index and the lowest free slot goes first, so eight opens give 0 to 7
    // and the ninth finds none.
    EXPECT_EQ(h, static_cast<uint32_t>(i));
    handles.push_back(h);
  }
  EXPECT_EQ(ksLogOpen(&pi, &h), 21);
  partition_info_tag* got = nullptr;
  EXPECT_EQ(ksQueryLogPi(3, &got), 0);
  // The slot keeps the caller's pointer, not a copy, so the record has to outlive the open handle.
  EXPECT_EQ(got, &pi);
  // A freed slot is the next one handed out.
  EXPECT_EQ(ksLogClose(3), 0);
  EXPECT_EQ(ksLogClose(3), 4);
  EXPECT_EQ(ksQueryLogPi(3, &got), 21);
  EXPECT_EQ(ksLogOpen(&pi, &h), 0);
  EXPECT_EQ(h, 3u);
  EXPECT_EQ(ksLogClose(8), 4);
  EXPECT_EQ(ksPhyClose(0), 4);  // a partition handle, not a physical one
  EXPECT_EQ(ksPhyClose(8), 4);
  uint8_t buf[512];
  // Handle 8 is the first index past the table. Reads and locks answer 21 for it, whereas the
  // close calls answer 4.
  EXPECT_EQ(ksLogRead(8, 0, buf, 1), 21);
  EXPECT_EQ(ksFatRead(9, 0, buf, 1), 21);
  EXPECT_EQ(ksLogLock(8), 21);
  EXPECT_EQ(ksLogUnlock(8, 0), 21);
  // The slot's state is overwritten directly, so the physical close can be tested without opening
  // a real disk.
  ksHandleTable[5].ulState = KSH_PHYSICAL;
  EXPECT_EQ(ksPhyClose(5), 0);
  EXPECT_EQ(ksHandleTable[5].ulState, KSH_FREE);
  ksLibResetForTesting();
}

TEST(HandleSlots, BoundsAreCheckedWithoutWrapping) {
  ksLibResetForTesting();
  disk_info_tag disk{};
  partition_info_tag pi{};
  pi.ulFlags = PI_INITIALISED;
  pi.pDisk = &disk;
  pi.ulStart = 100;
  pi.ulSize = 50;
  pi.usSectScale = 2;
  uint32_t h = 0;
  ASSERT_EQ(ksLogOpen(&pi, &h), 0);
  uint8_t buf[512];
  // Valid sectors are 0 to 49, so 50 is the first one refused. These calls fail on the bounds
  // before any disk access is needed.
  EXPECT_EQ(ksLogRead(h, 50, buf, 1), 56);
  // In 32 bits 0xFFFFFFFF + 2 wraps to 1, which would look in range; the next line wraps to 0 in
  // the same way through the count.
  EXPECT_EQ(ksLogRead(h, 0xFFFFFFFFu, buf, 2), 56);
  EXPECT_EQ(ksLogRead(h, 1, buf, 0xFFFFFFFFu), 56);
  EXPECT_EQ(ksLogWrite(h, 49, buf, 2), 56);
  EXPECT_EQ(ksFatRead(h, 24, buf, 2), 56);           // 2 x 26 > 50
  EXPECT_EQ(ksFatRead(h, 0x80000000u, buf, 0), 56);  // 2 x 2^31 wraps in 32 bits
  pi.usSectScale = 0;
  // A zero scale gets its own error, 1, ahead of the range result 56.
  EXPECT_EQ(ksFatRead(h, 0, buf, 1), 1);
  EXPECT_EQ(ksFatWrite(h, 0, buf, 1), 1);
  // A record reaching past sector 2^32 is never addressed modulo 2^32.
  pi.ulStart = 0xFFFFFFF0u;
  // Sector 0x20 lies inside the size of 0x100, so the partition limit alone would let it through.
  // The absolute sector is 0xFFFFFFF0 + 0x20 = 0x100000010, which cut to 32 bits would land on
  // sector 0x10.
  pi.ulSize = 0x100;
  EXPECT_EQ(ksLogRead(h, 0x20, buf, 1), 56);
  ksLibResetForTesting();
}

}  // namespace
