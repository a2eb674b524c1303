// GUIDs in the registry's text form.
#include <cstdio>
#include <cstring>

#include "platform/com/com.h"

const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IPSFactoryBuffer = {0xD5F569D0, 0x593B, 0x101A, {0xB5, 0x69, 0x08, 0x00, 0x2B, 0x2D, 0xBF, 0x7A}};

std::string comGuidText(const GUID& g) {
  // The text is 38 characters long, braces and dashes included, and takes 39 bytes with its
  // terminator, so it fits.
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

namespace {
// The value 0 to 15, or -1 for anything else, a terminator included, which is how Hex stops at a
// bad character.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// n hex digits at s; false unless all are digits.
bool Hex(const char* s, int n, uint32_t* v) {
  *v = 0;
  for (int i = 0; i < n; ++i) {
    const int d = HexDigit(s[i]);
    if (d < 0) return false;
    *v = *v << 4 | static_cast<uint32_t>(d);
  }
  return true;
}
}  // namespace

bool comParseGuid(const char* text, GUID* g) {
  // The length test comes first: every fixed offset below relies on there being exactly 38
  // characters.
  if (!text || !g || std::strlen(text) != 38 || text[0] != '{' || text[37] != '}') return false;
  if (text[9] != '-' || text[14] != '-' || text[19] != '-' || text[24] != '-') return false;
  uint32_t v = 0;
  // Fields gather in a local copy, so a failure halfway leaves the caller's GUID untouched.
  GUID r{};
  if (!Hex(text + 1, 8, &v)) return false;
  r.Data1 = v;
  if (!Hex(text + 10, 4, &v)) return false;
  r.Data2 = static_cast<uint16_t>(v);
  if (!Hex(text + 15, 4, &v)) return false;
  r.Data3 = static_cast<uint16_t>(v);
  // Offsets of the eight byte pairs; the step from 22 to 25 skips the dash at 24. In
  // {00020400-0000-0000-C000-000000000046} the pair at 20 gives 0xC0 and the one at 35 gives 0x46.
  const int at[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!Hex(text + at[i], 2, &v)) return false;
    r.Data4[i] = static_cast<uint8_t>(v);
  }
  *g = r;
  return true;
}

#include "platform/com/oleauto.h"
const IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_ISupportErrorInfo = {0xDF0B3D60, 0x548F, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
