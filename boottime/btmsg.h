// The boot-time program's texts: the message catalogue (by message id), the
// error catalogue (by engine error code), and the formatter that fills their
// printf conversions.
//
// Catalogue texts are formats read at run time, so they are never handed to
// the C library's printf family with a variable argument list: the number and
// the types of the arguments could not be checked, and on a 64-bit host `long`
// is no longer the 32 bits the texts were written for.  btFormat takes a typed
// argument list instead and checks every conversion against its argument.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>

// ---------------------------------------------------------------------------
// The tables.

constexpr uint32_t BT_STR_COUNT = 1244;      // strAry: message ids 0..1243
constexpr uint32_t BT_STR_LAST_ID = 1242;    // the last id with a text; 1243 ends the table
constexpr uint32_t BT_ERRCODE_COUNT = 2100;  // errStrAry: error codes 0..2099
constexpr uint32_t BT_ERRTEXT_COUNT = 485;   // errorStrAry: 0 and 484 are empty

// Text of each message id; id 0 and ids without a text are "".
extern const std::array<const char*, BT_STR_COUNT> strAry;
// Index into errorStrAry of each error code; 0 for a code without a text.
extern const std::array<uint32_t, BT_ERRCODE_COUNT> errStrAry;
extern const std::array<const char*, BT_ERRTEXT_COUNT> errorStrAry;

// Lookups; never null.  An id above 1242 or a code above 2099 gives "".
const char* btMsgText(uint32_t id);
const char* btErrorText(uint32_t code);
// Length of the longest text of both catalogues.
size_t btLongestText();

// Message ids that the boot-time program's own code uses.
constexpr uint32_t BTMSG_CMDLINE_FAILED = 65;      // "...failed = 0x%0x\n"
constexpr uint32_t BTMSG_TOO_MANY_ARGS = 66;
constexpr uint32_t BTMSG_KEYBOARD_FAILED = 68;     // "...status = 0x%0x\n"
constexpr uint32_t BTMSG_ABOUT_TO_EXECUTE = 96;    // %s
constexpr uint32_t BTMSG_INIT_FAILED = 99;         // %d
constexpr uint32_t BTMSG_EXECUTE_ERROR = 100;      // %d
constexpr uint32_t BTMSG_READ_ERROR = 103;         // %d
constexpr uint32_t BTMSG_ERROR_IN_BTTYMAIN = 104;  // %lu
constexpr uint32_t BTMSG_REBOOT_FAILED = 112;
constexpr uint32_t BTMSG_DISK_REGISTRY_ERROR = 113;  // %lu
constexpr uint32_t BTMSG_WILL_REBOOT = 114;
constexpr uint32_t BTMSG_ERROR_CODE = 115;         // %lu
constexpr uint32_t BTMSG_REBOOTING_DOTS = 116;
constexpr uint32_t BTMSG_ALL_COMPLETED = 118;
constexpr uint32_t BTMSG_OP_HEADER = 125;          // %i of %i
constexpr uint32_t BTMSG_UNKNOWN_OP = 147;
constexpr uint32_t BTMSG_ENTIRE_PROCESS = 292;
constexpr uint32_t BTMSG_SPLASH = 593;
constexpr uint32_t BTMSG_REBOOTING = 594;
constexpr uint32_t BTMSG_SPLASH_DONE = 595;
constexpr uint32_t BTMSG_OP_SUCCEEDED = 661;
constexpr uint32_t BTMSG_ERROR_LINE = 992;         // %d: %s
constexpr uint32_t BTMSG_PRESS_ANY_KEY = 1094;

// ---------------------------------------------------------------------------
// Typed arguments and the checked formatter.

// One argument of a format: an integer of any width and sign (char included),
// a text, or a floating-point value.  Other pointers do not convert.
class BtArg {
 public:
  enum class Kind : uint8_t { kInteger, kText, kReal };

  template <typename T>
    requires std::is_integral_v<T>
  constexpr BtArg(T v)  // NOLINT: implicit on purpose, the argument list is built from values
      : kind(Kind::kInteger),
        bits(static_cast<uint64_t>(v)),
        isSigned(std::is_signed_v<T>),
        width(static_cast<uint8_t>(sizeof(T) * 8)) {}
  template <typename T>
    requires std::is_enum_v<T>
  constexpr BtArg(T v) : BtArg(static_cast<std::underlying_type_t<T>>(v)) {}
  constexpr BtArg(const char* s) : kind(Kind::kText), text(s) {}  // null shows "(null)"
  BtArg(const std::string& s) : kind(Kind::kText), text(s.c_str()) {}
  // The text is not copied: an argument made from a temporary string would
  // outlive it.
  BtArg(std::string&&) = delete;
  constexpr BtArg(double d) : kind(Kind::kReal), real(d) {}

  Kind kind;
  uint64_t bits = 0;      // kInteger: the value, sign-extended
  bool isSigned = false;
  uint8_t width = 0;      // kInteger: bits of the argument's own type
  const char* text = nullptr;
  double real = 0;
};

// What a refused conversion shows: a missing argument, an argument of the
// wrong kind, or %n / %p.
inline constexpr const char* BT_FORMAT_REFUSED = "<?>";

// Formats `format` with `args` into `out` (replacing it), printf rules, with
// the conversion sizes of the catalogue's 32-bit system: no length and `l`
// are 32 bits, `ll`/`j`/`q`/`L` 64, `h` 16, `hh` 8.  An integer is taken modulo
// its conversion's size, as that system printed it, unless a 64-bit value
// meets a 32-bit conversion and does not fit 32 bits at all: then the whole
// value is shown rather than a wrong one.  A %c of 0 adds
// nothing, so that it cannot cut the text short.  Refused conversions show
// BT_FORMAT_REFUSED; a malformed one is copied as it stands.  At most
// `maxLen` bytes are produced.  Returns the number of conversions refused or
// malformed (0 when the format and the arguments agree).
int btFormat(std::string* out, const char* format, std::span<const BtArg> args,
             size_t maxLen = 4095);

// Convenience: the formatted text of `format` with the values given.
template <typename... A>
std::string btFormatText(const char* format, const A&... values) {
  const std::array<BtArg, sizeof...(A)> args{BtArg(values)...};
  std::string out;
  btFormat(&out, format, args);
  return out;
}
