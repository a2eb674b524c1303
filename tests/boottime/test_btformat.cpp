// The checked formatter: printf rules with the 32-bit sizes of the catalogue's
// texts, every conversion checked against a typed argument, and no way for a
// text to make it read a missing argument or write anything.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "boottime/btmsg.h"

namespace {

// Runs the checked formatter over fixed inputs and compares the text and the number of faults.
// Table rows pass through FormatWith, which hands back the text as its result and the fault count
// through a pointer. Later tests use the same helper for length limits, then call btFormatText
// directly on catalogue texts with typed values.
struct Case {
  const char* name;
  const char* format;
  // Each value keeps the type it was built from, and the verdict depends on it: 5 satisfies %d but
  // is a fault for %s and %f.
  std::vector<BtArg> args;
  const char* expected;
  // Conversions that are refused, unknown or lack an argument count one each, so "Error %d: %s"
  // without arguments gives 2. Surplus arguments add nothing.
  int faults;
};

// The string starts non-empty, so a formatter that appended to it, or left it untouched, would
// fail the comparison.
std::string FormatWith(const char* format, const std::vector<BtArg>& args, int* faults, size_t maxLen = 4095) {
  std::string out = "left over";
  *faults = btFormat(&out, format, args, maxLen);
  return out;
}

TEST(BtFormat, ConversionsAgainstTypedArguments) {
  const uint32_t status = 0xC0000034u;
  // The same bits as a negative number; the hex row expects exactly eight digits, with no sign
  // extension to 64 bits.
  const int32_t ntStatus = static_cast<int32_t>(status);
  const std::string text = "text";
  // Sizes wrap as in C: %hd of 70000 gives 70000 - 65536 = 4464, and %hhu of 300 gives 300 - 256 =
  // 44. A 64-bit value beyond 32 bits is the exception: 5000000000 under %lu stays whole instead
  // of wrapping to 705032704.
  const Case cases[] = {
      {"plain text", "Press Any Key to Continue", {}, "Press Any Key to Continue", 0},
      {"signed int", "%d|%i", {-5, 42}, "-5|42", 0},
      {"32-bit long unsigned", "%lu", {uint32_t{4000000000u}}, "4000000000", 0},
      {"minus one as 32-bit unsigned", "%lu", {-1}, "4294967295", 0},
      {"unsigned as 32-bit signed", "%d", {uint32_t{0xFFFFFFFFu}}, "-1", 0},
      {"64-bit value too wide for %lu shows whole", "%lu", {uint64_t{5000000000ull}}, "5000000000", 0},
      {"64-bit negative too wide for %ld", "%ld", {int64_t{-5000000000ll}}, "-5000000000", 0},
      {"64-bit value that fits", "%ld.%ld MB", {int64_t{12}, int64_t{3}}, "12.3 MB", 0},
      {"long long", "%llu", {UINT64_MAX}, "18446744073709551615", 0},
      {"NT status in hex", "status = 0x%0x", {ntStatus}, "status = 0xc0000034", 0},
      {"upper hex and octal", "%X %o %#x", {255, 8, 255}, "FF 10 0xff", 0},
      {"short and char sizes", "%hd %hhu", {70000, 300}, "4464 44", 0},
      {"widths and flags", "%5d|%-5d|%05d|%+d", {42, 42, 42, 7}, "   42|42   |00042|+7", 0},
      {"star width", "%*d|%*d", {4, 7, -4, 7}, "   7|7   ", 0},
      {"star precision", "%.*s", {2, "abc"}, "ab", 0},
      {"char", "%c:%3c", {'A', 'x'}, "A:  x", 0},
      {"char zero adds nothing", "[%c]", {'\0'}, "[]", 0},
      {"string precision and width", "%.3s|%-6s|%4s", {"abcdef", "ab", "xy"}, "abc|ab    |  xy", 0},
      {"null string", "%s", {static_cast<const char*>(nullptr)}, "(null)", 0},
      {"std::string", "%s!", {text}, "text!", 0},
      {"percent sign", "100%% done", {}, "100% done", 0},
      {"real", "%5.1f", {3.14159}, "  3.1", 0},
      {"extra arguments are ignored", "%d", {1, 2, 3}, "1", 0},
      {"string for integer", "%d", {"x"}, "<?>", 1},
      {"integer for string", "%s", {5}, "<?>", 1},
      {"integer for real", "%f", {5}, "<?>", 1},
      {"real for integer", "%d", {2.5}, "<?>", 1},
      {"string for char", "%c", {"x"}, "<?>", 1},
      {"missing argument", "File %lu (%lu)", {uint32_t{7}}, "File 7 (<?>)", 1},
      {"no arguments at all", "Error %d: %s", {}, "Error <?>: <?>", 2},
      {"%n never writes", "a%nb", {0}, "a<?>b", 1},
      {"%p refused", "%p", {0}, "<?>", 1},
      {"width from a string refused", "%*d", {"x", 5}, "<?>", 1},
      {"unknown conversion shown as it stands", "%y!", {}, "%y!", 1},
      {"lone percent at the end", "50%", {}, "50%", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No row expects -1, so a count that was never set cannot pass.
    int faults = -1;
    EXPECT_EQ(FormatWith(c.format, c.args, &faults), c.expected);
    EXPECT_EQ(faults, c.faults);
  }
}

TEST(BtFormat, BoundsTheResult) {
  int faults = 0;
  const std::string longText(10000, 'x');
  EXPECT_EQ(FormatWith("%s", {longText}, &faults).size(), 4095u);
  // The limit covers the whole result, not each conversion: 20000 characters are cut to 100.
  EXPECT_EQ(FormatWith("%s%s", {longText, longText}, &faults, 100).size(), 100u);
  // A huge field width is taken as a console-sized one, not allocated.
  EXPECT_EQ(FormatWith("%999999999d", {1}, &faults).size(), 512u);
  // Each call overwrites the count, so this judges the huge width alone: clamping it is no fault.
  EXPECT_EQ(faults, 0);
  // Precision is only an upper bound, so a huge one leaves a short string whole.
  EXPECT_EQ(FormatWith("%.999999999s", {"abc"}, &faults), "abc");
  // A null format must still clear the earlier contents.
  EXPECT_EQ(FormatWith(nullptr, {}, &faults), "");
}

TEST(BtFormat, CatalogueTextsWithTheValuesTheProgramGives) {
  // The texts with conversions that the program itself fills.
  EXPECT_EQ(btFormatText(btMsgText(BTMSG_CMDLINE_FAILED), static_cast<int32_t>(0xC000000Du)),
            "Initializing the command line failed = 0xc000000d\n");
  EXPECT_EQ(btFormatText(btMsgText(BTMSG_ERROR_IN_BTTYMAIN), uint32_t{602}), "Error 602 in BTTYMAIN.");
  EXPECT_EQ(btFormatText(btMsgText(BTMSG_ERROR_CODE), uint32_t{10034}), "\n\nError 10034.");
  EXPECT_EQ(btFormatText(btMsgText(BTMSG_DISK_REGISTRY_ERROR), 3),
            "\nBTTYMAIN::Execute: error 3 writing HKLM\\SYSTEM\\DISK\n");
  EXPECT_EQ(btFormatText(btMsgText(BTMSG_ABOUT_TO_EXECUTE), "C:\\WINNT\\system32\\KS_VT40.KSB"),
            "About to execute batchfile C:\\WINNT\\system32\\KS_VT40.KSB\n\n");
  EXPECT_EQ(btFormatText(btMsgText(BTMSG_ERROR_LINE), 602, "Batch file not found"),
            "\n\n  ERROR #602: Batch file not found\n\n");
  // A text that reaches the formatter as a value is never read as a format.
  EXPECT_EQ(btFormatText("%s", "%s%n%d"), "%s%n%d");
}

}  // namespace
