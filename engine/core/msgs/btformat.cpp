// The checked formatter for catalogue texts.
#include "engine/core/msgs/btformat.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Widths and precisions above this are taken as this: no console line is
// wider, and it keeps every single conversion small.
constexpr int kMaxField = 512;

struct Conversion {
  bool minus = false, plus = false, space = false, hash = false, zero = false;
  int width = 0;
  int precision = -1;  // -1: none given
  int bits = 32;       // size of an integer conversion on the catalogue's system
  char conv = 0;
};

bool IsIntegerConversion(char c) {
  return c == 'd' || c == 'i' || c == 'u' || c == 'o' || c == 'x' || c == 'X';
}

bool IsRealConversion(char c) {
  return c == 'f' || c == 'F' || c == 'e' || c == 'E' || c == 'g' || c == 'G' || c == 'a' || c == 'A';
}

// Whether the argument's value survives being taken to `bits` bits, read
// either as signed or as unsigned.
bool FitsIn(const BtArg& a, int bits) {
  if (bits >= 64) return true;
  const uint64_t max = (uint64_t{1} << bits) - 1;
  if (!a.isSigned) return a.bits <= max;
  const int64_t v = static_cast<int64_t>(a.bits);
  const int64_t min = -(int64_t{1} << (bits - 1));
  return v >= min && v <= static_cast<int64_t>(max);
}

std::string Flags(const Conversion& c) {
  std::string f;
  if (c.minus) f += '-';
  if (c.plus) f += '+';
  if (c.space) f += ' ';
  if (c.hash) f += '#';
  if (c.zero) f += '0';
  return f;
}

// Runs one conversion that we built ourselves, with the one argument of the
// matching type, so the C library sees nothing it could misread.
template <typename V>
void AppendFormatted(std::string* out, const Conversion& c, const char* length, char conv, V value) {
  std::string format = "%" + Flags(c) + "*";
  if (c.precision >= 0) format += ".*";
  format += length;
  format += conv;
  char buf[3 * kMaxField];
  int n;
  if (c.precision >= 0)
    n = std::snprintf(buf, sizeof buf, format.c_str(), c.width, c.precision, value);
  else
    n = std::snprintf(buf, sizeof buf, format.c_str(), c.width, value);
  if (n > 0) out->append(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

void AppendInteger(std::string* out, const Conversion& c, const BtArg& a) {
  const bool signedConv = c.conv == 'd' || c.conv == 'i';
  // Only a value wider than the text's 32 bits that does not fit them is shown
  // whole; narrowing asked for with h / hh is done as asked.
  const bool tooWide = c.bits == 32 && a.width > 32 && !FitsIn(a, 32);
  if (!tooWide) {
    const uint64_t mask = c.bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << c.bits) - 1;
    const uint64_t t = a.bits & mask;
    if (signedConv) {
      int64_t v = static_cast<int64_t>(t);
      if (c.bits < 64 && (t >> (c.bits - 1)) != 0) v = static_cast<int64_t>(t | ~mask);
      AppendFormatted(out, c, "ll", 'd', static_cast<long long>(v));
    } else {
      AppendFormatted(out, c, "ll", c.conv, static_cast<unsigned long long>(t));
    }
    return;
  }
  // Too wide for the conversion: show the whole value.
  if (signedConv && a.isSigned)
    AppendFormatted(out, c, "ll", 'd', static_cast<long long>(static_cast<int64_t>(a.bits)));
  else
    AppendFormatted(out, c, "ll", signedConv ? 'u' : c.conv, static_cast<unsigned long long>(a.bits));
}

void AppendPadded(std::string* out, const Conversion& c, const char* text, size_t len) {
  const size_t width = static_cast<size_t>(c.width);
  const size_t pad = width > len ? width - len : 0;
  if (!c.minus) out->append(pad, ' ');
  out->append(text, len);
  if (c.minus) out->append(pad, ' ');
}

// Reads digits into a field value, bounded.
int ReadNumber(const char*& p) {
  int v = 0;
  while (*p >= '0' && *p <= '9') {
    if (v <= kMaxField) v = v * 10 + (*p - '0');
    ++p;
  }
  return std::min(v, kMaxField);
}

}  // namespace

int btFormat(std::string* out, const char* format, std::span<const BtArg> args, size_t maxLen) {
  out->clear();
  if (format == nullptr) return 0;
  int faults = 0;
  size_t next = 0;  // the next argument
  const char* p = format;
  while (*p != '\0' && out->size() < maxLen) {
    if (*p != '%') {
      const char* q = p;
      while (*q != '\0' && *q != '%') ++q;
      out->append(p, static_cast<size_t>(q - p));
      p = q;
      continue;
    }
    const char* start = p++;
    Conversion c;
    bool refused = false;
    auto takeInt = [&](int* field) {
      if (next >= args.size() || args[next].kind != BtArg::Kind::kInteger) {
        refused = true;
        if (next < args.size()) ++next;
        return;
      }
      const BtArg& a = args[next++];
      const int64_t v = a.isSigned ? static_cast<int64_t>(a.bits)
                                   : static_cast<int64_t>(std::min<uint64_t>(a.bits, INT64_MAX));
      if (v < 0) {
        if (field == &c.width) {
          c.minus = true;
          const uint64_t magnitude = static_cast<uint64_t>(-(v + 1)) + 1;
          *field = static_cast<int>(std::min<uint64_t>(magnitude, kMaxField));
        } else {
          *field = -1;  // a negative precision is no precision
        }
      } else {
        *field = static_cast<int>(std::min<int64_t>(v, kMaxField));
      }
    };
    for (;; ++p) {
      if (*p == '-') c.minus = true;
      else if (*p == '+') c.plus = true;
      else if (*p == ' ') c.space = true;
      else if (*p == '#') c.hash = true;
      else if (*p == '0') c.zero = true;
      else break;
    }
    if (*p == '*') {
      ++p;
      takeInt(&c.width);
    } else {
      c.width = ReadNumber(p);
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        ++p;
        takeInt(&c.precision);
      } else {
        c.precision = ReadNumber(p);
      }
    }
    if (*p == 'h') {
      ++p;
      c.bits = 16;
      if (*p == 'h') {
        ++p;
        c.bits = 8;
      }
    } else if (*p == 'l') {
      ++p;
      if (*p == 'l') {
        ++p;
        c.bits = 64;
      }
    } else if (*p == 'j' || *p == 'q' || *p == 'L') {
      ++p;
      c.bits = 64;
    } else if (*p == 'z' || *p == 't') {
      ++p;
    }
    c.conv = *p;
    if (c.conv == '%') {
      ++p;
      out->push_back('%');
      if (refused) ++faults;
      continue;
    }
    const bool known = IsIntegerConversion(c.conv) || IsRealConversion(c.conv) || c.conv == 'c' ||
                       c.conv == 's' || c.conv == 'n' || c.conv == 'p';
    if (!known) {
      // Not a conversion at all: show it as it stands.
      ++faults;
      if (*p != '\0') ++p;
      out->append(start, static_cast<size_t>(p - start));
      continue;
    }
    ++p;
    const BtArg* a = next < args.size() ? &args[next] : nullptr;
    if (a != nullptr) ++next;
    bool ok = !refused && a != nullptr;
    if (ok) {
      if (IsIntegerConversion(c.conv) && a->kind == BtArg::Kind::kInteger) {
        AppendInteger(out, c, *a);
      } else if (IsRealConversion(c.conv) && a->kind == BtArg::Kind::kReal) {
        AppendFormatted(out, c, "", c.conv, a->real);
      } else if (c.conv == 'c' && a->kind == BtArg::Kind::kInteger) {
        const char ch = static_cast<char>(a->bits & 0xFF);
        if (ch != '\0') AppendPadded(out, c, &ch, 1);
      } else if (c.conv == 's' && a->kind == BtArg::Kind::kText) {
        const char* s = a->text != nullptr ? a->text : "(null)";
        const size_t limit = c.precision >= 0 ? static_cast<size_t>(c.precision) : maxLen;
        AppendPadded(out, c, s, strnlen(s, limit));
      } else {
        ok = false;  // %n and %p, or an argument of the wrong kind
      }
    }
    if (!ok) {
      ++faults;
      out->append(BT_FORMAT_REFUSED);
    }
  }
  if (out->size() > maxLen) out->resize(maxLen);
  return faults;
}
