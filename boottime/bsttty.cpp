// The boot-time console bridge.
#include "boottime/bsttty.h"

#include "boottime/btstatus.h"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>

#include "boottime/btconsole.h"
#include "boottime/btmsg.h"

namespace {

// Operation types of the batch records (their keyword index) that have a
// description of their own.
enum : uint16_t {
  kOpNone = 0,
  kOpCopy = 2,
  kOpCreate = 3,
  kOpDelete = 4,
  kOpFormat = 5,
  kOpLabel = 6,
  kOpResize = 9,
  kOpMoveUp = 10,
  kOpMoveDown = 11,
  kOpResizeMoveUp = 12,
  kOpResizeMoveDown = 13,
  kOpBadSectorRetest = 14,
  kOpHide = 15,
  kOpUnhide = 16,
  kOpChangeDriveLetter = 17,
  kOpResizeRoot = 18,
  kOpSetActive = 19,
  kOpConvert = 20,
  kOpLettRune = 21,
};

// Progress modes: 1-4 the sub-bar shown, 50 that sub-bar just ended, 100 the
// overall line only, 105 switching to the overall line.
constexpr int kModeIdle = 0;
constexpr int kModeSubEnded = 50;
constexpr int kModeOverall = 100;
constexpr int kModeToOverall = 105;

// Room for 119 bytes of text and the terminator.
constexpr size_t kLineTextSize = 120;
constexpr size_t kNameSize = 64;

// The display state lives outside the bridge object, so it carries over from one Progress call to
// the next and is shared by every bridge. Progress puts both the mode and the line text back when
// a run reaches 100 percent.
int g_mode = kModeIdle;
// Text of the sub-bar line now on the screen. A single blank means that no such line is open, so
// the next sub-bar text differs from it and starts a line of its own.
char g_lineText[kLineTextSize] = " ";
char g_fsTypeName[kNameSize] = "";
char g_className[kNameSize] = "";

// Cuts the text to size - 1 bytes and terminates it: a 64-byte buffer takes at most 63 bytes of
// text. The size must be at least 1, since size - 1 would wrap at zero, and the two areas must not
// overlap.
void CopyBounded(char* dest, size_t size, const char* text) {
  const size_t n = strnlen(text, size - 1);
  std::memcpy(dest, text, n);
  dest[n] = '\0';
}

// The label of a record side: at most 255 bytes, even without a terminator.
std::string LabelText(const vollabel__tag& label) {
  return std::string(label.szLabel, strnlen(label.szLabel, sizeof label.szLabel - 1));
}

std::string Format(const char* format, std::initializer_list<BtArg> args, size_t maxLen) {
  std::string out;
  btFormat(&out, format, std::span<const BtArg>(args.begin(), args.size()), maxLen);
  return out;
}

}  // namespace

// The buffer takes the longest catalogue text plus 500 bytes. The same size, less one, also limits
// the filled texts in DisplayError and Operation, even when the allocation fails.
BTTY_UIBRIDGE::BTTY_UIBRIDGE(PREFERENCES* preferences)
    : UIBRIDGE(preferences), prefs(preferences), ulTextBufSize(btLongestText() + 500) {
  pTextBuf.reset(new (std::nothrow) char[ulTextBufSize]);
  if (pTextBuf) pTextBuf[0] = '\0';
}

BTTY_UIBRIDGE::~BTTY_UIBRIDGE() = default;

// Every call overwrites the same buffer, so a returned text lasts only until the next GetString or
// GetErrorString. A caller that needs two texts must copy the first.
const char* BTTY_UIBRIDGE::CopyToBuffer(const char* text) {
  // Without a buffer the catalogue's own (read-only) text serves.
  if (!pTextBuf) return text;
  CopyBounded(pTextBuf.get(), ulTextBufSize, text);
  return pTextBuf.get();
}

const char* BTTY_UIBRIDGE::GetString(uint32_t id) { return CopyToBuffer(btMsgText(id)); }

const char* BTTY_UIBRIDGE::GetErrorString(int code) {
  return CopyToBuffer(btCodeText(code).c_str());
}

const char* BTTY_UIBRIDGE::GetFSTypeString(uint8_t fsType) {
  const char* name;
  switch (fsType) {
    case 1: name = "FAT"; break;
    case 2: name = "Xenix"; break;
    case 3: name = btMsgText(130); break;  // "Free space"
    case 4: name = "NTFS"; break;
    case 5: name = btMsgText(127); break;  // "Extended"
    case 6: name = "EPBR"; break;
    case 7: name = "HPFS"; break;
    case 8: name = "BADMBR"; break;
    case 9: name = "Ext2"; break;
    case 10: name = btMsgText(119); break;  // "Boot manager"
    case 11: name = "Linux"; break;
    case 12: name = "LSWAP"; break;
    case 13: name = "FAT32"; break;
    case 14: name = "DAZize"; break;
    case 15: name = "NetWare"; break;
    case 16: name = btMsgText(139); break;  // "Not formated"
    // 0, and any code without a name of its own: never the name shown last.
    default: name = btMsgText(148); break;  // "Unknown"
  }
  // File system names and class names have separate buffers, so one of each can be held together,
  // but a second file system name replaces the first.
  CopyBounded(g_fsTypeName, sizeof g_fsTypeName, name);
  return g_fsTypeName;
}

const char* BTTY_UIBRIDGE::GetLogPriString(uint32_t partClass) {
  uint32_t id;
  switch (partClass) {
    case 0: id = 138; break;  // "None"
    case 1: id = 140; break;  // "Primary volume"
    case 2: id = 128; break;  // "Extended volume"
    case 4: id = 132; break;  // "Logical volume"
    // Class 3 lands here too, as does any value above 4.
    default: id = 137; break; // "None"
  }
  CopyBounded(g_className, sizeof g_className, btMsgText(id));
  return g_className;
}

void BTTY_UIBRIDGE::FormatMBValues(double bytes, int64_t* megabytes, int64_t* tenths) {
  // bytes x 5 / 2^19 is the size in tenths of a megabyte.
  double t = std::floor(bytes * 5.0 / 524288.0 + 0.5);
  // The test is negated because every comparison with NaN is false; a plain t < 0 would let NaN
  // through to the integer conversion.
  if (!(t >= 0)) t = 0;           // negative or not a number
  if (t > 9.0e18) t = 9.0e18;     // beyond any disk; keeps the conversion defined
  const int64_t whole = static_cast<int64_t>(t);
  // Either result may be left out by passing null.
  if (megabytes) *megabytes = whole / 10;
  if (tenths) *tenths = whole % 10;
}

void BTTY_UIBRIDGE::ResetProgressForTesting() {
  g_mode = kModeIdle;
  CopyBounded(g_lineText, sizeof g_lineText, " ");
}

// Only the switch is set; the mode and the line text of an earlier run stay as they are.
int BTTY_UIBRIDGE::InitProgress(CIBASE*) {
  bProgressEnabled = 1;
  return 0;
}

// Neither the question nor the caller's default answer has an influence on the result.
int BTTY_UIBRIDGE::YesNo(uint32_t, uint32_t, int, uint32_t) { return UIBRIDGE_YES; }

int BTTY_UIBRIDGE::MessageBox(uint32_t, uint32_t, uint32_t) { return 0; }

int BTTY_UIBRIDGE::OKCancel(uint32_t, uint32_t, uint32_t) { return 0; }

int BTTY_UIBRIDGE::GetFixOption(int, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t*, uint32_t,
                                uint32_t*) {
  return 0;
}

void BTTY_UIBRIDGE::DisplayFixedStatus(int, int) {}

int BTTY_UIBRIDGE::DisplayError(int code, uint32_t, uint32_t valueCount, uint32_t value1,
                                uint32_t value2) {
  const BtArg values[2] = {value1, value2};
  // Only two values are passed in, so a larger count, say 5, is held to 2 and never reads past the
  // array.
  const size_t count = valueCount < 2 ? valueCount : 2;
  const std::string text = btCodeText(code);
  std::string filled;
  btFormat(&filled, text.c_str(), std::span<const BtArg>(values, count), ulTextBufSize - 1);
  // The filled error text goes in as a value, not as the format, so a percent sign inside it is
  // not taken for a conversion.
  ksPrintf(btMsgText(BTMSG_ERROR_LINE), code, filled);
  return 0;
}

// Works in three steps: choose a mode if none is fixed, draw one line for it, and close the
// display at 100 percent. Modes 1 to 4 stay with their sub-bar until it ends, even if another one
// becomes active meanwhile.
int BTTY_UIBRIDGE::Progress(progress_info_tag* info, uint32_t cancel) {
  if (info == nullptr || !bProgressEnabled) return 0;
  bool anyText = false;
  for (uint32_t t : info->ulSubText) anyText = anyText || t != 0;
  if (info->bPercent == 0 && !anyText) return 0;
  // A first report of 100 percent returns the mode to idle, so a repeated one stops here and does
  // not print the success text again.
  if (g_mode == kModeIdle && info->bPercent == 100) return 0;

  // Takes an index from 0 to 3, one less than the mode of the same sub-bar. A bar at 100 counts as
  // ended even while its text is still set.
  auto active = [info](int i) { return info->ulSubText[i] != 0 && info->bSubPercent[i] < 100; };
  if (g_mode == kModeIdle || g_mode == kModeOverall) {
    // While the overall line is up it stays up (and is rewritten in place)
    // until a sub-bar with a text appears; starting it anew on every report
    // would scroll the boot screen one line per percent.
    int found = g_mode == kModeOverall ? kModeOverall : kModeToOverall;
    // The lowest active index wins: with indexes 1 and 2 both active, the loop stops at 1 and the
    // mode becomes 2.
    for (int i = 0; i < 4; ++i)
      if (active(i)) {
        found = i + 1;
        break;
      }
    g_mode = found;
  }

  // This bit controls the drawing alone; the choice of mode above and the closing lines below do
  // not depend on it.
  if (cancel & 0x2) {
    bool newLine = false;
    // Stays at 100 for a bar that has just ended, whose last line is then drawn as complete from
    // the text kept in g_lineText.
    unsigned subPercent = 100;
    if (g_mode >= 1 && g_mode <= 4) {
      const int i = g_mode - 1;
      if (active(i)) {
        const char* text = GetString(info->ulSubText[i]);
        char bounded[kLineTextSize];
        // The text is cut before the comparison. Otherwise one longer than 119 bytes would never
        // equal its stored copy and would start a new line on every report. The copy also frees
        // the shared buffer for the label fetched below.
        CopyBounded(bounded, sizeof bounded, text);
        if (std::strcmp(bounded, g_lineText) != 0) {
          CopyBounded(g_lineText, sizeof g_lineText, bounded);
          newLine = true;
        }
        subPercent = info->bSubPercent[i];
      } else {
        g_mode = kModeSubEnded;
      }
    }
    const std::string label = GetString(BTMSG_ENTIRE_PROCESS);
    const unsigned overall = info->bPercent;
    if (g_mode >= 1 && g_mode <= 99) {
      // A new text starts a line with a line feed; the same text returns to the start of its line
      // and overwrites it. A bar going from 40 to 50 percent therefore stays on one line.
      ksPrintf(newLine ? "\n%s: %u%c %s %u%c" : "\r%s: %u%c %s %u%c", g_lineText, subPercent, '%', label,
               overall, '%');
      // The ended state lasts for one drawing. Blanking the text makes the next bar start its own
      // line even if its text is the same, and idle lets the next report choose a mode again.
      if (g_mode == kModeSubEnded) {
        CopyBounded(g_lineText, sizeof g_lineText, " ");
        g_mode = kModeIdle;
      }
    } else if (g_mode == kModeToOverall) {
      ksPrintf("\n%s %u%c", label, overall, '%');
      // From here on the overall line is rewritten in place until a sub-bar takes over.
      g_mode = kModeOverall;
    } else if (g_mode == kModeOverall) {
      ksPrintf("\r%s %u%c", label, overall, '%');
    }
  }

  if (info->bPercent == 100) {
    ksPrintf("\n");
    ksPrintf("\n");
    ksPrintf(btMsgText(BTMSG_OP_SUCCEEDED));
    ksPrintf("\n");
    g_mode = kModeIdle;
    CopyBounded(g_lineText, sizeof g_lineText, " ");
  }
  return 0;
}

int BTTY_UIBRIDGE::Operation(current_op_tag* op) {
  if (op == nullptr) return 0;
  const current_op_state_tag& before = op->before;
  const current_op_state_tag& after = op->after;
  const size_t maxLen = ulTextBufSize - 1;
  // The sector size comes from the before side for all sizes, because the after side uses that
  // field for something else. Multiplying as doubles keeps large sector counts from wrapping.
  const double unit = static_cast<double>(before.ulBytesPerSect);

  int64_t mb = 0, tenths = 0;
  // For example, 204,800 sectors of 512 bytes are 104,857,600 bytes, which gives 100 and 0.
  FormatMBValues(static_cast<double>(before.ulNumSects) * unit, &mb, &tenths);
  // The name buffers are shared: copy each name before asking for the next.
  const std::string label = LabelText(before.label);
  const std::string fsName = GetFSTypeString(before.bFsType);
  const std::string className = GetLogPriString(before.ulPartClass);
  const char letter = before.cDriveLetter;
  const unsigned disk = before.usDiskPlusOne;

  // Sizes of the after side: its sector count, and for moves the distance (in
  // sectors, carried in its bytes-per-sector field), in the before side's unit.
  int64_t newMb = 0, newTenths = 0, byMb = 0, byTenths = 0;
  FormatMBValues(static_cast<double>(after.ulNumSects) * unit, &newMb, &newTenths);
  FormatMBValues(static_cast<double>(after.ulBytesPerSect) * unit, &byMb, &byTenths);

  // Fills a message with seven values of the before side in a fixed order, followed by those
  // special to the operation. The catalogue texts depend on this order, so a new value belongs at
  // the end.
  auto common = [&](uint32_t id, std::initializer_list<BtArg> extra) {
    std::initializer_list<BtArg> head = {letter, label, fsName, className, mb, tenths, disk};
    // The longest call passes seven common and four extra values, 11 of the 12 places; extras
    // beyond the array would be dropped. Only the n places filled are handed on.
    BtArg args[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    size_t n = 0;
    for (const BtArg& a : head) args[n++] = a;
    for (const BtArg& a : extra)
      if (n < std::size(args)) args[n++] = a;
    std::string out;
    btFormat(&out, btMsgText(id), std::span<const BtArg>(args, n), maxLen);
    return out;
  };

  std::string description;
  switch (op->usOpType) {
    case kOpCopy: description = common(123, {after.usDiskPlusOne}); break;
    case kOpCreate: description = common(124, {}); break;
    case kOpDelete: description = common(126, {}); break;
    case kOpFormat: {
      const std::string newLabel = LabelText(after.label);
      // This overwrites the shared name buffer, which is harmless because fsName already holds its
      // own copy of the old name.
      const std::string newFs = GetFSTypeString(after.bFsType);
      description = common(129, {newLabel, newFs});
      break;
    }
    case kOpLabel: {
      const std::string newLabel = LabelText(after.label);
      description = common(144, {newLabel});
      break;
    }
    case kOpResize: description = common(141, {newMb, newTenths}); break;
    case kOpMoveUp: description = common(133, {byMb, byTenths}); break;
    case kOpMoveDown: description = common(134, {byMb, byTenths}); break;
    // The combined operations give the distance first and the new size second.
    case kOpResizeMoveUp: description = common(135, {byMb, byTenths, newMb, newTenths}); break;
    case kOpResizeMoveDown: description = common(136, {byMb, byTenths, newMb, newTenths}); break;
    case kOpBadSectorRetest: description = common(143, {}); break;
    case kOpHide: description = common(131, {}); break;
    case kOpUnhide: description = common(146, {}); break;
    case kOpChangeDriveLetter: description = common(120, {after.cDriveLetter}); break;
    case kOpResizeRoot: description = common(142, {}); break;
    case kOpSetActive: description = common(145, {}); break;
    case kOpConvert: {
      const std::string newFs = GetFSTypeString(after.bFsType);
      description = common(122, {newFs});
      break;
    }
    case kOpLettRune:
      // This message takes just the old and the new letter, without the seven common values.
      description = Format(btMsgText(121), {before.cDriveLetter, after.cDriveLetter}, maxLen);
      break;
    // Types without a case, such as 7 or 8, end here.
    default: description = Format(btMsgText(BTMSG_UNKNOWN_OP), {}, maxLen); break;
  }

  const std::string header =
      op->usOpType == kOpNone
          ? Format(btMsgText(BTMSG_ALL_COMPLETED), {}, maxLen)
          : Format(btMsgText(BTMSG_OP_HEADER), {op->usOpNum, op->usOpCount}, maxLen);

  // The texts are finished, so they go out unformatted: a percent sign in a volume label stays as
  // it is, and the 4,095-byte limit of ksPrintf does not apply.
  btShowText("\n\n");
  btShowText((std::string(78, '-') + "\n").c_str());
  btShowText(header.c_str());
  btShowText("\n");
  btShowText(description.c_str());
  return 0;
}
