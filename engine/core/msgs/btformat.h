// The checked formatter for catalogue texts (the GUI's and the boot-time
// program's messages, the engine's error texts).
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
