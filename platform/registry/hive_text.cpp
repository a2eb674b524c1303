// The text and data forms of registry values: code page 1252 and UTF-16,
// REG_SZ, REG_MULTI_SZ and REG_DWORD data.
#include <algorithm>

#include "platform/machine/fileview.h"
#include "platform/registry/hive_format.h"

namespace vtm::reg {

namespace {

using namespace hivefmt;

// Code page 1252 in 0x80..0x9F; the five holes map to the same code points, as Windows does.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

}  // namespace

// Each byte becomes one code unit. c is unsigned so that bytes from 0x80 up compare and index
// correctly: 0x80 gives U+20AC, 0xE9 stays U+00E9.
std::u16string ToUtf16(const std::string& cp1252) {
  std::u16string out;
  out.reserve(cp1252.size());
  for (unsigned char c : cp1252) out.push_back(c >= 0x80 && c < 0xA0 ? kCp1252High[c - 0x80] : c);
  return out;
}

// Searches the table backwards: U+2019 stands at index 18 and becomes 0x92. What the code page
// lacks becomes '?', one for each code unit, so a surrogate pair gives two.
std::string FromUtf16(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    const char16_t* hit = std::find(std::begin(kCp1252High), std::end(kCp1252High), c);
    out.push_back(hit != std::end(kCp1252High) ? static_cast<char>(0x80 + (hit - kCp1252High)) : '?');
  }
  return out;
}

// The extra unit is the terminator, already zero from the fill: "AB" takes 6 bytes.
std::vector<uint8_t> EncodeSz(const std::string& text) {
  std::u16string w = ToUtf16(text);
  std::vector<uint8_t> out((w.size() + 1) * 2, 0);
  for (size_t i = 0; i < w.size(); ++i) put_le16(out, 2 * i, w[i]);
  return out;
}

// Stops at the first null; a missing terminator is accepted and an odd last byte is ignored.
std::string DecodeSz(const std::vector<uint8_t>& data) {
  std::u16string w;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    char16_t c = static_cast<char16_t>(get_le16(data.data(), i));
    if (c == 0) break;
    w.push_back(c);
  }
  return FromUtf16(w);
}

int EncodeMultiSz(const std::vector<std::string>& strings, std::vector<uint8_t>* out) {
  out->clear();
  for (const auto& s : strings) {
    // An empty string is refused because its lone null would read as the end of the list. On
    // failure out may already hold earlier strings.
    if (s.empty() || s.find('\0') != std::string::npos) return winerror::kInvalidParameter;
    std::vector<uint8_t> one = EncodeSz(s);
    out->insert(out->end(), one.begin(), one.end());
  }
  out->push_back(0);
  out->push_back(0);
  // An empty list still gets two nulls, four bytes in all.
  if (strings.empty()) out->insert(out->end(), {0, 0});
  return 0;
}

// The units A, 0, B, 0, 0 give "A" and "B"; whatever follows the empty string is ignored.
std::vector<std::string> DecodeMultiSz(const std::vector<uint8_t>& data) {
  std::vector<std::string> out;
  std::u16string cur;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    char16_t c = static_cast<char16_t>(get_le16(data.data(), i));
    if (c != 0) {
      cur.push_back(c);
      continue;
    }
    if (cur.empty()) break;  // the final terminator
    out.push_back(FromUtf16(cur));
    cur.clear();
  }
  if (!cur.empty()) out.push_back(FromUtf16(cur));  // an unterminated last string still counts
  return out;
}

// Little-endian: 1 becomes 01 00 00 00.
std::vector<uint8_t> EncodeDword(uint32_t value) {
  std::vector<uint8_t> out(4);
  put_le32(out, 0, value);
  return out;
}

}  // namespace vtm::reg
