/*
 * Builds a shortcut file in memory as one little-endian byte string, appending front to back: a
 * fixed header, then the optional ID list, link information and strings, then the extra block and
 * a zero end mark. MakeLnk tests the same fields twice, first for the header flags and later for
 * the sections, and the two sets of tests must agree. LnkBlock and LnkDriveIdList make byte
 * strings that fit its extraBlock and idList fields.
 */
#include "tests/support/lnk_writer.h"

namespace vt::test {

namespace {

void U16(std::string* s, uint32_t v) {
  s->push_back(static_cast<char>(v & 0xFF));
  s->push_back(static_cast<char>((v >> 8) & 0xFF));
}
void U32(std::string* s, uint32_t v) {
  U16(s, v & 0xFFFF);
  U16(s, v >> 16);
}
// The four bytes at `at` must exist already, as indexing neither grows nor checks the string.
void Patch32(std::string* s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*s)[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

std::string LnkBlock(uint32_t signature, const std::string& payload) {
  std::string b;
  // The size counts its own 8-byte head: a payload of 4 bytes gives 12.
  U32(&b, static_cast<uint32_t>(8 + payload.size()));
  U32(&b, signature);
  return b + payload;
}

std::string LnkDriveIdList(const std::string& drive) {
  // The computer: class 0x1F, sort index, the CLSID 20D04FE0-3AEA-1069-A2D8-08002B30309D.
  std::string computer;
  // The item's size includes these two bytes: 2 + 1 + 1 + 16 = 20.
  U16(&computer, 20);
  computer.push_back(0x1F);
  computer.push_back(0x50);
  // The first three CLSID fields are little-endian, so 20D04FE0 starts E0 4F D0 20; the last eight
  // bytes keep their written order.
  for (uint8_t b : {0xE0, 0x4F, 0xD0, 0x20, 0xEA, 0x3A, 0x69, 0x10, 0xA2, 0xD8, 0x08, 0x00, 0x2B, 0x30, 0x30, 0x9D})
    computer.push_back(static_cast<char>(b));
  // The volume: class 0x2F and the drive's root in 22 bytes.
  std::string name = drive;
  name.resize(22, '\0');
  std::string volume;
  U16(&volume, static_cast<uint32_t>(3 + name.size()));
  volume.push_back(0x2F);
  volume += name;
  return computer + volume;
}

std::string MakeLnk(const LnkFields& link) {
  uint32_t flags = 0;
  if (!link.idList.empty()) flags |= 0x1;
  if (!link.target.empty()) flags |= 0x2;
  if (!link.description.empty()) flags |= 0x4;
  if (!link.workingDir.empty()) flags |= 0x10;
  if (!link.arguments.empty()) flags |= 0x20;
  if (!link.iconLocation.empty()) flags |= 0x40;
  if (link.unicode) flags |= 0x80;

  std::string out;
  U32(&out, 0x4C);
  // 00021401-0000-0000-C000-000000000046
  U32(&out, 0x00021401);
  U16(&out, 0);
  U16(&out, 0);
  for (uint8_t b : {0xC0, 0, 0, 0, 0, 0, 0, 0x46}) out.push_back(static_cast<char>(b));
  U32(&out, flags);
  U32(&out, link.targetAttributes);
  for (int i = 0; i < 3; ++i) {  // times: 2000-01-01
    U32(&out, 0xD53E8000u);
    U32(&out, 0x01BF53EBu);
  }
  U32(&out, link.targetSize);
  U32(&out, 0);  // icon index
  U32(&out, 1);  // normal window
  U16(&out, 0);  // no hot key
  // These reserved bytes bring the header to the 0x4C bytes given in its first field.
  out.append(10, '\0');

  if (!link.idList.empty()) {
    // The size covers the two-byte terminator but not the size field itself.
    U16(&out, static_cast<uint32_t>(link.idList.size() + 2));
    out += link.idList;
    U16(&out, 0);
  }
  if (!link.target.empty()) {
    // Header of 0x1C bytes; a volume id with a label "TEST", the base path
    // and the suffix.
    std::string li(0x1C, '\0');
    Patch32(&li, 4, 0x1C);
    Patch32(&li, 8, 0x1);
    Patch32(&li, 12, 0x1C);
    std::string vol;
    U32(&vol, 0x10 + 5);
    U32(&vol, 3);
    U32(&vol, 0x1234ABCD);
    U32(&vol, 0x10);
    vol += std::string("TEST") + '\0';
    li += vol;
    // Each offset is taken just before its string is appended; the base path lands at 0x1C + 21 =
    // 0x31.
    Patch32(&li, 16, static_cast<uint32_t>(li.size()));
    li += link.target + '\0';
    Patch32(&li, 24, static_cast<uint32_t>(li.size()));
    li += link.suffix + '\0';
    Patch32(&li, 0, static_cast<uint32_t>(li.size()));
    out += li;
  }
  for (const std::string* s : {&link.description, &link.workingDir, &link.arguments, &link.iconLocation}) {
    if (s->empty()) continue;
    // The count is in characters, so it is the same for both encodings.
    U16(&out, static_cast<uint32_t>(s->size()));
    for (char c : *s) {
      // The cast through uint8_t stops a char above 0x7F from being sign-extended.
      if (link.unicode) U16(&out, static_cast<uint8_t>(c));
      else out.push_back(c);
    }
  }
  out += link.extraBlock;
  U32(&out, 0);
  return out;
}

}  // namespace vt::test
