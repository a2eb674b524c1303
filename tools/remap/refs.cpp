/*
 * Finds where a file or registry text names the old drive and supplies the replacement byte.
 * FindInFile picks the search by file kind: shortcuts are taken apart by FindInLnk, other files
 * are searched as plain bytes. Results are offsets of the letter alone, so a caller can overwrite
 * one byte per reference. A letter or digit right before the drive letter rules a match out, since
 * it is then the end of a longer word.
 */
#include "tools/remap/refs.h"

namespace remap {

namespace {

// Plain ASCII tests, independent of the locale.
bool IsAlnum(unsigned c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
unsigned Up(unsigned c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

// The caller must have checked that the bytes exist; neither reader tests the bounds.
uint32_t Le16(const std::vector<uint8_t>& f, size_t at) { return f[at] | (f[at + 1] << 8); }
uint32_t Le32(const std::vector<uint8_t>& f, size_t at) {
  // The top byte is widened first, since shifting a value of 0x80 or more by 24 would not fit a
  // signed int.
  return f[at] | (f[at + 1] << 8) | (f[at + 2] << 16) | (static_cast<uint32_t>(f[at + 3]) << 24);
}

// End of the zero-terminated 8-bit text at `at`, bounded by `limit`.
size_t StrEnd(const std::vector<uint8_t>& f, size_t at, size_t limit) {
  while (at < limit && f[at] != 0) ++at;
  return at;
}
size_t StrEnd16(const std::vector<uint8_t>& f, size_t at, size_t limit) {
  while (at + 1 < limit && (f[at] != 0 || f[at + 1] != 0)) at += 2;
  return at;
}

void Append(std::vector<size_t>* to, const std::vector<size_t>& from) { to->insert(to->end(), from.begin(), from.end()); }

}  // namespace

// Expects an upper-case name. The first match decides, so A.LNK.INI is treated as a shortcut.
FileKind KindOfName(const std::string& n) {
  if (n.find(".LNK") != std::string::npos) return FileKind::kLnk;
  if (n.find(".REG") != std::string::npos) return FileKind::kReg;
  if (n.find(".INI") != std::string::npos) return FileKind::kIni;
  if (n.find(".GRP") != std::string::npos) return FileKind::kGrp;
  if (n.find(".PIF") != std::string::npos) return FileKind::kPif;
  return FileKind::kText;
}

// For these kinds a NUL byte is normal; in others it marks a binary that is left alone.
bool KindMayHoldNul(FileKind k) { return k == FileKind::kLnk || k == FileKind::kGrp || k == FileKind::kPif; }

// Compares the whole drive text without regard to case, within begin and end.
std::vector<size_t> FindText(const uint8_t* d, size_t begin, size_t end, const std::string& drive, bool regExport) {
  std::vector<size_t> hits;
  if (drive.empty()) return hits;
  for (size_t i = begin; i < end; ++i) {
    if (Up(d[i]) != Up(static_cast<uint8_t>(drive[0]))) continue;
    if (i > begin && IsAlnum(d[i - 1])) continue;
    size_t p = i + 1;
    bool ok = true;
    for (size_t k = 1; k < drive.size() && ok; ++k) {
      const unsigned want = Up(static_cast<uint8_t>(drive[k]));
      if (p >= end || Up(d[p]) != want) {
        ok = false;
        break;
      }
      ++p;
      // Registry exports double their backslashes. For the drive "D:\APPS" the file has
      // "D:\\APPS", and without this skip the A would be compared with the second backslash.
      if (want == '\\' && regExport && p < end && d[p] == '\\') ++p;
    }
    if (ok) hits.push_back(i);
  }
  return hits;
}

std::vector<size_t> FindText16(const uint8_t* d, size_t begin, size_t end, const std::string& drive) {
  std::vector<size_t> hits;
  if (drive.empty()) return hits;
  // A character beyond the first 256 becomes 0x100, which equals no drive character and counts as
  // neither letter nor digit.
  auto ch = [&](size_t at) -> unsigned { return d[at + 1] == 0 ? d[at] : 0x100u; };
  for (size_t i = begin; i + 1 < end; i += 2) {
    if (Up(ch(i)) != Up(static_cast<uint8_t>(drive[0]))) continue;
    if (i >= begin + 2 && IsAlnum(ch(i - 2))) continue;
    bool ok = true;
    for (size_t k = 1; k < drive.size(); ++k) {
      const size_t p = i + 2 * k;
      if (p + 1 >= end || Up(ch(p)) != Up(static_cast<uint8_t>(drive[k]))) {
        ok = false;
        break;
      }
    }
    // The offset is that of the low byte, so the same one-byte replacement works for 16-bit text.
    if (ok) hits.push_back(i);
  }
  return hits;
}

// Goes through the parts in file order, since each begins where the one before it ends. A size
// that does not fit ends the search, and the hits gathered up to then are returned.
std::vector<size_t> FindInLnk(const std::vector<uint8_t>& f, const std::string& drive) {
  std::vector<size_t> hits;
  const size_t size = f.size();
  if (size < 0x4C || Le32(f, 0) != 0x4C) return hits;
  const uint32_t flags = Le32(f, 0x14);
  size_t pos = 0x4C;

  // The ID list: the drive item of "My Computer\D:\..." names the letter.
  if (flags & 0x1) {
    if (pos + 2 > size) return hits;
    const size_t listSize = Le16(f, pos);
    const size_t list = pos + 2;
    if (list + listSize > size) return hits;
    // 26 bytes hold the 20-byte first item and the smallest volume item accepted.
    if (listSize >= 20 + 6 && Le16(f, list) == 20 && f[list + 2] == 0x1F) {
      const size_t item = list + 20;
      const size_t itemSize = Le16(f, item);
      // A volume item: class 0x2x, then "D:\" with its terminator.
      if (itemSize >= 6 && item + itemSize <= list + listSize && (f[item + 2] & 0x70) == 0x20) {
        const size_t text = item + 3;
        Append(&hits, FindText(f.data(), text, StrEnd(f, text, item + itemSize), drive));
      }
    }
    // Moves past the list even if no volume item was recognised, as the next part starts there.
    pos = list + listSize;
  }

  // The link information: the local base path, bounded by its record.
  if (flags & 0x2) {
    if (pos + 0x1C > size) return hits;
    const size_t li = pos;
    const size_t liSize = Le32(f, li);
    const size_t liHeader = Le32(f, li + 4);
    if (liSize < 0x1C || liHeader < 0x1C || liHeader > liSize || li + liSize > size) return hits;
    const size_t liEnd = li + liSize;
    const uint32_t liFlags = Le32(f, li + 8);
    if (liFlags & 0x1) {
      const size_t base = Le32(f, li + 16);
      if (base >= liHeader && base < liSize) Append(&hits, FindText(f.data(), li + base, StrEnd(f, li + base, liEnd), drive));
      // Only a header of 0x24 bytes or more has the field with the offset of the 16-bit path.
      if (liHeader >= 0x24 && li + 0x24 <= liEnd) {
        const size_t base16 = Le32(f, li + 28);
        if (base16 >= liHeader && base16 < liSize)
          Append(&hits, FindText16(f.data(), li + base16, StrEnd16(f, li + base16, liEnd), drive));
      }
    }
    pos = liEnd;
  }

  // The string data: a count of characters and the characters, for each of
  // description, relative path, working folder, arguments and icon.
  const bool unicode = (flags & 0x80) != 0;
  for (uint32_t bit : {0x4u, 0x8u, 0x10u, 0x20u, 0x40u}) {
    if (!(flags & bit)) continue;
    if (pos + 2 > size) return hits;
    const size_t chars = Le16(f, pos);
    const size_t text = pos + 2;
    // The count is in characters: 5 characters of 16-bit text take 10 bytes, and with the count
    // field the next string starts 12 bytes on.
    const size_t end = text + chars * (unicode ? 2 : 1);
    if (end > size) return hits;
    Append(&hits, unicode ? FindText16(f.data(), text, end, drive) : FindText(f.data(), text, end, drive));
    pos = end;
  }
  return hits;
}

std::vector<size_t> FindInFile(const std::vector<uint8_t>& file, FileKind kind, const std::string& drive) {
  if (kind == FileKind::kLnk) return FindInLnk(file, drive);
  // Only registry exports are searched with doubled backslashes allowed.
  return FindText(file.data(), 0, file.size(), drive, kind == FileKind::kReg);
}

// Stricter than the file search: the letter and colon must be followed by a backslash, or stand at
// the start as the whole text or before a blank. "D:\X", "D:" and "D: tools" match, while
// "D:tools" and "on D: now" do not.
std::vector<size_t> FindInRegText(const std::string& t, char letter) {
  std::vector<size_t> hits;
  const size_t n = t.size();
  const unsigned L = Up(static_cast<uint8_t>(letter));
  for (size_t i = 0; i + 1 < n; ++i) {
    if (Up(static_cast<uint8_t>(t[i])) != L || t[i + 1] != ':') continue;
    if (i > 0 && IsAlnum(static_cast<uint8_t>(t[i - 1]))) continue;
    const bool path = i + 2 < n && t[i + 2] == '\\';
    // The loop guarantees two characters, so if n is not 2 there is a third one to look at.
    const bool alone = i == 0 && (n == 2 || t[2] == ' ');
    if (path || alone) hits.push_back(i);
  }
  return hits;
}

// Keeps the case of the old letter: 'd' with new letter 'E' gives 'e'. newLetter has to be a
// letter, as 32 is added blindly.
uint8_t Replacement(uint8_t old, char newLetter) {
  const unsigned up = Up(static_cast<uint8_t>(newLetter));
  return static_cast<uint8_t>((old >= 'A' && old <= 'Z') ? up : up + 32);
}

void FixGroupChecksum(std::vector<uint8_t>* file) {
  std::vector<uint8_t>& f = *file;
  if (f.size() < 6) return;
  uint32_t sum = 0;
  for (size_t i = 0; i < f.size(); i += 2) {
    // The word at offset 4 is the checksum itself and must stay out of its own sum.
    if (i == 4) continue;
    sum += f[i] | (i + 1 < f.size() ? f[i + 1] << 8 : 0);
  }
  // Chosen so that the file's 16-bit words add up to 0 modulo 0x10000. A sum of 0x12345 leaves
  // 0x2345 and gives 0xDCBB, stored as BB DC. A remainder of 0 gives 0x10000, which the cast turns
  // into 0.
  const uint16_t check = static_cast<uint16_t>(0x10000u - (sum & 0xFFFF));
  f[4] = static_cast<uint8_t>(check & 0xFF);
  f[5] = static_cast<uint8_t>(check >> 8);
}

}  // namespace remap
