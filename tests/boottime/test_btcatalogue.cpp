// The catalogue's structure, and a selection of its texts quoted as this
// system shows them.  The error texts themselves live in the engine's status
// table; what is checked here is that the boot-time tables are built from it
// faithfully: every code with a text and no other, indices in code order,
// each text once, and formats whose conversions the formatter fills.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "boottime/btmsg.h"
#include "engine/core/kernel/kserrtab.h"

namespace {

struct Quoted {
  uint32_t number;
  const char* text;
};

// Message ids with their texts: those the program's own code uses, and names
// of partition classes.
const Quoted kQuotedMessages[] = {
    {65, "Initializing the command line failed = 0x%0x\n"},
    {66, "Initializing the command line failed, too many args"},
    {68, "Open Keyboard device failed status = 0x%0x\n"},
    {96, "About to execute batchfile %s\n\n"},
    {99, "Error initializing Vantorel, return code=%d\n"},
    {100, "Error %d executing Batch.\n\n"},
    {103, "Error %d reading the batch file.\n\n"},
    {104, "Error %lu in BTTYMAIN."},
    {112, "\nAutovtnt failed the reboot process.  Please reset your computer.\n"},
    {113, "\nBTTYMAIN::Execute: error %lu writing HKLM\\SYSTEM\\DISK\n"},
    {114, "\nVantorel will now reboot your system."},
    {115, "\n\nError %lu."},
    {116, "\n\nRebooting ..."},
    {118, "All operations completed."},
    {119, "Boot manager"},
    {120, "Changing drive letter on partition: %c:%s \n    (%s, %s, %ld.%ld MB on Drive:%i) \n    To:%c"},
    {125, "Current operation (%i of %i)"},
    {127, "Extended"},
    {128, "Extended volume"},
    {130, "Free space"},
    {132, "Logical volume"},
    {137, "None"},
    {138, "None"},
    {139, "Not formated"},
    {140, "Primary volume"},
    {148, "Unknown"},
    {292, "Entire Process:"},
    {593, "     Vantorel 4.0 BOOT-TIME App for WinNT \r\n"},
    {594, "Rebooting..."},
    {595, "\r\nVantorel 4.0 BOOT-TIME App for WinNT complete.\r\n\r\n"},
    {661, "      The operation completed successfully."},
    {992, "\n\n  ERROR #%d: %s\n\n"},
    {1094, "Press Any Key to Continue"},
};

// Error codes with their texts, from every family.
const Quoted kQuotedErrors[] = {
    {2, "This operation is illegal"},
    {3, "Not enough memory\n"},
    {7, "Operation cancelled by user"},
    {21, "Illegal handle, or no handles available"},
    {29, "Cannot lock a locked drive"},
    {30, "Cannot unlock an unlocked drive"},
    {33, "The machine must be rebooted now"},
    {38, "Program is running from that partition. \n             Either run from a floppy or another partition."},
    {56, "Unexpected internal error"},
    {58, "Unable to write to the boot sector.\n             Virus protection software may be running"},
    {100, "Partition table is bad"},
    {113, "Partitions overlap\n"},
    {117, "Partition's drive letter can not be identified"},
    {122, "A bad sector was found in the current or new partition area.\n              The operation cannot be safely performed. No changes were made."},
    {301, "The file could not be opened"},
    {321, "The specified file system has no file I/O functions"},
    {357, "Boot mode not supported on this operating system"},
    {501, "Cross-linked files were found"},
    {508, "As specified, the operation does not change the partition"},
    {602, "Batch file not found"},
    {625, "Can't execute any operation: disk configuration has changed since batch file was created"},
    {719, "Attempt to resize too large"},
    {983, "Too many errors found, process halted."},
    {990, "Unable to fix error #%lu."},
    {992, "Cannot convert from FAT to NTFS since the partition has no drive letter."},
    {1035, "Too many bad sectors on partition"},
    {1109, "EXT2 directory corrupted"},
    {1551, "Partition full, File %lu (%lu)"},
    {1609, "Lost cluster(s), Clusters %lu - %lu"},
    {2002, "There are invalid entries in the FAT"},
    {2016, "An extended attribute allocation error was found. \n               Run OS/2's CHKDSK /f."},
    {2026, "The requested fat partition would have invalid parameters"},
};

// Shorter forms in which some error texts are also quoted: the text without
// its line end, or only its first line.  The catalogue keeps the full text.
const Quoted kShortForms[] = {
    {3, "Not enough memory"},
    {53, "Lock violation"},
    {113, "Partitions overlap"},
    {122, "A bad sector was found in the current or new partition area."},
    {2016, "An extended attribute allocation error was found. "},
};

// The arguments a text's conversions ask for, in order: an integer of the
// conversion's size, a text for %s, a character for %c.  Empty with *ok
// false when a conversion is not one the catalogue uses.
std::vector<BtArg> ArgsFor(const char* text, bool* ok) {
  std::vector<BtArg> args;
  *ok = true;
  for (const char* p = text; *p; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    while (*p == '0' || *p == '-' || (*p >= '1' && *p <= '9') || *p == '.') ++p;
    bool isLong = false;
    if (*p == 'l') {
      isLong = true;
      ++p;
    }
    switch (*p) {
      case 'd': case 'i': args.emplace_back(isLong ? BtArg(int32_t{-7}) : BtArg(int{-7})); break;
      case 'u': case 'x': case 'X': args.emplace_back(isLong ? BtArg(uint32_t{7}) : BtArg(unsigned{7})); break;
      case 's': args.emplace_back("text"); break;
      case 'c': args.emplace_back('C'); break;
      default: *ok = false; return {};
    }
  }
  return args;
}

TEST(BtCatalogue, EveryQuotedMessageTextIsStoredExactly) {
  for (const Quoted& q : kQuotedMessages) {
    SCOPED_TRACE(q.number);
    EXPECT_STREQ(btMsgText(q.number), q.text);
    EXPECT_STREQ(strAry[q.number], q.text);
  }
}

TEST(BtCatalogue, EveryQuotedErrorTextIsStoredExactly) {
  for (const Quoted& q : kQuotedErrors) {
    SCOPED_TRACE(q.number);
    EXPECT_STREQ(btErrorText(q.number), q.text);
    ASSERT_LT(errStrAry[q.number], BT_ERRTEXT_COUNT);
    EXPECT_STREQ(errorStrAry[errStrAry[q.number]], q.text);
    EXPECT_STREQ(ksErrText(static_cast<int>(q.number)), q.text);
  }
}

TEST(BtCatalogue, ShortFormsArePrefixesOfTheStoredTextUpToALineBreak) {
  for (const Quoted& q : kShortForms) {
    SCOPED_TRACE(q.number);
    const std::string stored = btErrorText(q.number);
    const size_t n = std::strlen(q.text);
    ASSERT_GT(stored.size(), n);
    EXPECT_EQ(stored.substr(0, n), q.text);
    EXPECT_EQ(stored[n], '\n');
  }
}

// errStrAry points exactly the codes of the status table that have a text at
// their texts, numbered 1.. in code order; errorStrAry holds nothing else.
TEST(BtCatalogue, OnlyTheListedNumbersHaveTexts) {
  std::set<uint32_t> withText;
  uint32_t expectedIndex = 1;
  for (const KSERR_ENTRY& e : ksErrTable) {
    if (e.text == nullptr) continue;
    ASSERT_GT(e.code, 0) << e.name;
    ASSERT_LT(static_cast<uint32_t>(e.code), BT_ERRCODE_COUNT) << e.name;
    withText.insert(static_cast<uint32_t>(e.code));
    EXPECT_EQ(errStrAry[e.code], expectedIndex) << e.name;
    EXPECT_STREQ(errorStrAry[expectedIndex], e.text) << e.name;
    ++expectedIndex;
  }
  for (uint32_t code = 0; code < BT_ERRCODE_COUNT; ++code) {
    if (!withText.count(code)) {
      EXPECT_EQ(errStrAry[code], 0u) << code;
    }
  }
  for (uint32_t i = expectedIndex; i < BT_ERRTEXT_COUNT; ++i) EXPECT_STREQ(errorStrAry[i], "") << i;
  // Every quoted number is one that has a text; ids 0 and 1243 have none.
  for (const Quoted& q : kQuotedErrors) EXPECT_TRUE(withText.count(q.number)) << q.number;
  EXPECT_STREQ(strAry[0], "");
  EXPECT_STREQ(strAry[BT_STR_COUNT - 1], "");
}

TEST(BtCatalogue, OutOfRangeAndTextlessNumbersGiveTheEmptyText) {
  EXPECT_STREQ(btMsgText(0), "");
  EXPECT_STREQ(btMsgText(1243), "");
  EXPECT_STREQ(btMsgText(1244), "");
  EXPECT_STREQ(btMsgText(0xFFFFFFFFu), "");
  EXPECT_STREQ(strAry[1243], "");
  EXPECT_STREQ(btErrorText(0), "");
  EXPECT_STREQ(btErrorText(1), "");    // the engine's "does not apply": no text
  EXPECT_STREQ(btErrorText(634), "");  // already processed: no text
  EXPECT_STREQ(btErrorText(715), "");
  EXPECT_STREQ(btErrorText(2100), "");
  EXPECT_STREQ(btErrorText(0xFFFFFFFFu), "");
  EXPECT_STREQ(errorStrAry[0], "");
  EXPECT_STREQ(errorStrAry[BT_ERRTEXT_COUNT - 1], "");
}

TEST(BtCatalogue, TwoNoneIdsShareATextButNoTwoCodesDo) {
  EXPECT_STREQ(btMsgText(137), btMsgText(138));
  EXPECT_STREQ(btMsgText(137), "None");
  std::set<std::string> seen;
  for (uint32_t code = 0; code < BT_ERRCODE_COUNT; ++code) {
    if (errStrAry[code] == 0) continue;
    EXPECT_TRUE(seen.insert(btErrorText(code)).second) << "code " << code << " repeats a text";
  }
}

// Every conversion of every text is one the formatter fills from a typed
// argument; the ids the program fills itself take the values it passes.
TEST(BtCatalogue, FormatsMatchTheirValues) {
  auto check = [](const char* text, const std::string& where) {
    bool ok = false;
    const std::vector<BtArg> args = ArgsFor(text, &ok);
    EXPECT_TRUE(ok) << where << ": " << text;
    std::string out;
    EXPECT_EQ(btFormat(&out, text, args), 0) << where << ": " << text;
    EXPECT_EQ(out.find(BT_FORMAT_REFUSED), std::string::npos) << where;
  };
  for (uint32_t id = 0; id < BT_STR_COUNT; ++id) check(strAry[id], "message " + std::to_string(id));
  for (uint32_t i = 0; i < BT_ERRTEXT_COUNT; ++i) check(errorStrAry[i], "error text " + std::to_string(i));

  EXPECT_EQ(btFormatText(btMsgText(BTMSG_CMDLINE_FAILED), uint32_t{0xC0000017}),
            "Initializing the command line failed = 0xc0000017\n");
  EXPECT_EQ(btFormatText(btMsgText(BTMSG_ABOUT_TO_EXECUTE), "C:\\VT.BAT"), "About to execute batchfile C:\\VT.BAT\n\n");
  EXPECT_EQ(btFormatText(btMsgText(BTMSG_EXECUTE_ERROR), 602), "Error 602 executing Batch.\n\n");
  EXPECT_EQ(btFormatText(btMsgText(BTMSG_ERROR_CODE), uint32_t{10085}), "\n\nError 10085.");
  EXPECT_EQ(btFormatText(btMsgText(BTMSG_OP_HEADER), 2, 5), "Current operation (2 of 5)");
  EXPECT_EQ(btFormatText(btMsgText(BTMSG_ERROR_LINE), 602, btErrorText(602)),
            "\n\n  ERROR #602: Batch file not found\n\n");
  EXPECT_EQ(btFormatText(btErrorText(1609), uint32_t{10}, uint32_t{19}), "Lost cluster(s), Clusters 10 - 19");
}

TEST(BtCatalogue, TableShapes) {
  EXPECT_EQ(strAry.size(), 1244u);
  EXPECT_EQ(errStrAry.size(), 2100u);
  EXPECT_EQ(errorStrAry.size(), 485u);
  size_t longest = 0;
  for (const char* t : strAry) longest = std::max(longest, std::strlen(t));
  for (const char* t : errorStrAry) longest = std::max(longest, std::strlen(t));
  EXPECT_EQ(btLongestText(), longest);
  // The longest text of both: the unhide question.
  EXPECT_EQ(longest, std::strlen(btMsgText(519)));
}

}  // namespace
