/*
 * Turns the text of a machine description into a MachineConfig, line by line, and stops at the
 * first error. ParseMachineIni cuts a line at ';', trims it and takes it either as a section
 * header, which selects where the following keys are stored, or as a key and value checked on the
 * spot. Results gather in a local config, with disks in a map by number; after the last line the
 * disks are checked for gaps and copied over. The caller's config is written only on success.
 * ParseBool and ParseDecimal also serve the environment variables and state files of the machine
 * directory.
 */
#include "platform/machine/ini.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

namespace vtm {

namespace {

constexpr int kMaxDisks = 32;

// A trailing CR goes together with the blanks, so a text with CRLF line ends reads like one with
// LF. A string of nothing but blanks comes out empty, as the second loop stops at b.
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

std::string Lower(std::string s) {
  // The cast matters: std::tolower is undefined for negative values, and bytes above 0x7F are
  // negative where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool IEquals(const std::string& a, const char* b) { return Lower(a) == Lower(b); }

// "[Disk7]" -> 7; -1 when the name is not a disk section.  "Disk07" is refused so
// that one disk cannot appear under two names.
int DiskSectionNumber(const std::string& lowerName) {
  // Expects a name already in lower case; the bare "disk" has only four characters and gives -1.
  if (lowerName.size() < 5 || lowerName.compare(0, 4, "disk") != 0) return -1;
  std::string num = lowerName.substr(4);
  // -2 stands for a name that begins with "disk" but has no usable number, so that the caller can
  // answer with the allowed range. "disk07" and "diskette" end here, "disk32" two steps further
  // down.
  if (num.size() > 2 || (num.size() == 2 && num[0] == '0')) return -2;
  uint64_t n = 0;
  if (!ParseDecimal(num, &n)) return -2;
  if (n >= kMaxDisks) return -2;
  return static_cast<int>(n);
}


// "1000-1007,5000" -> {1000,1007},{5000,5000}; blanks around items allowed.
bool ParseBadSectors(const std::string& v, std::vector<SectorRange>* out, std::string* why) {
  out->clear();
  if (v.empty()) return true;
  size_t pos = 0;
  // The test is <= so that a trailing comma is noticed: after the 5 in "5," pos is 2, equal to the
  // size, and one more round finds an empty item and refuses the list.
  while (pos <= v.size()) {
    size_t comma = v.find(',', pos);
    if (comma == std::string::npos) comma = v.size();
    std::string item = Trim(v.substr(pos, comma - pos));
    if (item.empty()) {
      *why = "empty item in the list (expected e.g. 1000-1007,5000)";
      return false;
    }
    // Only the first dash splits. "1-2-3" leaves "2-3" on the right, which ParseDecimal refuses,
    // and "-5" fails on its empty left side.
    size_t dash = item.find('-');
    uint64_t a = 0, b = 0;
    if (dash == std::string::npos) {
      if (!ParseDecimal(item, &a)) {
        *why = "\"" + item + "\" is not a sector number";
        return false;
      }
      b = a;
    } else {
      std::string l = Trim(item.substr(0, dash)), r = Trim(item.substr(dash + 1));
      if (!ParseDecimal(l, &a) || !ParseDecimal(r, &b)) {
        *why = "\"" + item + "\" is not a sector range (FIRST-LAST)";
        return false;
      }
      if (b < a) {
        *why = "range \"" + item + "\" ends before it starts";
        return false;
      }
    }
    out->emplace_back(a, b);
    pos = comma + 1;
    if (comma == v.size()) break;
  }
  // Pairs compare by first sector, then by last. Ranges that overlap or repeat stay separate
  // entries.
  std::sort(out->begin(), out->end());
  return true;
}

// "C", "C:", "c" -> 'C'; 0 when not a single letter.
char DriveLetterKey(const std::string& key) {
  std::string k = key;
  // Dropping the colon makes E and E: the same key for the duplicate check in ParseMachineIni.
  if (k.size() == 2 && k[1] == ':') k.resize(1);
  if (k.size() != 1 || !std::isalpha(static_cast<unsigned char>(k[0]))) return 0;
  return static_cast<char>(std::toupper(static_cast<unsigned char>(k[0])));
}

struct Parser {
  std::string file;
  std::string* error;
  // Returns false on every call, so that a caller can report and leave in one statement. error
  // must point to a string; Machine::Open supplies a dummy when its own caller passes null.
  bool Fail(int line, const std::string& msg) {
    *error = file + ":" + std::to_string(line) + ": " + msg;
    return false;
  }
};

}  // namespace

// An unknown word, "on" for example, leaves *out as it was, so a default set beforehand survives.
bool ParseBool(const std::string& v, bool* out) {
  std::string l = Lower(v);
  if (l == "1" || l == "yes" || l == "true") {
    *out = true;
    return true;
  }
  if (l == "0" || l == "no" || l == "false") {
    *out = false;
    return true;
  }
  return false;
}

// Builds the number digit by digit and writes *out only when the whole string is good. Leading
// zeros are accepted ("007" is 7) within 20 characters, the length of the largest 64-bit number.
bool ParseDecimal(const std::string& s, uint64_t* out) {
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow wraps silently. With v =
    // 1844674407370955161 and d = 5 the bound equals v and the number passes as
    // 18446744073709551615; with d = 6 the bound is one lower and it is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

bool ParseMachineIni(const std::string& text, const std::string& fileName, MachineConfig* out,
                     std::string* error) {
  Parser p{fileName, error};
  // Starts with the defaults of the struct, which stand for keys that the text leaves out.
  MachineConfig cfg;
  enum class Sec { kNone, kMachine, kDisk, kDrives } sec = Sec::kNone;
  // Meaningful only while sec is kDisk; both are set at the same section header.
  int diskNo = -1;
  // Ordered by number, so the closing loop sees ascending disks even when [Disk1] is written
  // before [Disk0].
  std::map<int, DiskConfig> disks;
  std::map<int, int> diskLine;               // disk number -> line of its section header
  std::set<std::string> sectionsSeen;        // lower-case names
  std::set<std::string> keysSeen;            // keys of the current section, lower-case
  std::string secName;

  size_t pos = 0;
  int lineNo = 0;
  std::string body = text;
  // A UTF-8 byte order mark would otherwise stick to the first line and hide its '['.
  if (body.size() >= 3 && body.compare(0, 3, "\xEF\xBB\xBF") == 0) body.erase(0, 3);
  while (pos < body.size()) {
    size_t nl = body.find('\n', pos);
    if (nl == std::string::npos) nl = body.size();
    std::string raw = body.substr(pos, nl - pos);
    // When the last line has no newline, nl is the size, pos goes one past it and the loop ends.
    pos = nl + 1;
    ++lineNo;
    size_t semi = raw.find(';');
    // Done before any other parsing and without regard to quotes, so no value can contain a ';',
    // not even a path.
    if (semi != std::string::npos) raw.resize(semi);
    std::string line = Trim(raw);
    if (line.empty()) continue;

    if (line.front() == '[') {
      // A lone "[" fails here too, since its last character is the '['. Past this check the line
      // has at least two characters and size() - 2 cannot wrap.
      if (line.back() != ']') return p.Fail(lineNo, "section header \"" + line + "\" lacks its ']'");
      std::string name = Trim(line.substr(1, line.size() - 2));
      std::string lname = Lower(name);
      if (!sectionsSeen.insert(lname).second)
        return p.Fail(lineNo, "section [" + name + "] appears twice");
      // Keys need to be unique within one section only: [Disk0] and [Disk1] both have an Image.
      keysSeen.clear();
      secName = name;
      if (lname == "machine") {
        sec = Sec::kMachine;
      } else if (lname == "drives") {
        sec = Sec::kDrives;
      } else {
        int n = DiskSectionNumber(lname);
        if (n == -2)
          return p.Fail(lineNo, "unknown section [" + name + "] (disks are [Disk0] to [Disk31])");
        if (n < 0)
          return p.Fail(lineNo,
                        "unknown section [" + name + "] (expected [Machine], [Disk0]..[Disk31] or [Drives])");
        sec = Sec::kDisk;
        diskNo = n;
        // Creates the entry even if no key follows, so that an empty section is caught at the end
        // for its missing image.
        disks[n] = DiskConfig{};
        diskLine[n] = lineNo;
      }
      continue;
    }

    size_t eq = line.find('=');
    if (eq == std::string::npos)
      return p.Fail(lineNo, "\"" + line + "\" is neither a [Section] nor a Key=Value line");
    std::string key = Trim(line.substr(0, eq));
    std::string value = Trim(line.substr(eq + 1));
    std::string lkey = Lower(key);
    if (key.empty()) return p.Fail(lineNo, "a value without a key");
    if (sec == Sec::kNone) return p.Fail(lineNo, key + "= comes before any [Section]");
    std::string where = "[" + secName + "] " + key + "=" + value + ": ";
    // In [Drives] the letter is the key, so "e", "E" and "E:" collide. A key that is no drive
    // letter is remembered by its lower-case text and refused in the [Drives] branch.
    std::string dupKey = sec == Sec::kDrives && DriveLetterKey(key) ? std::string(1, DriveLetterKey(key)) : lkey;
    if (!keysSeen.insert(dupKey).second) return p.Fail(lineNo, "[" + secName + "] " + key + "= appears twice");

    if (sec == Sec::kMachine) {
      if (lkey == "windowsdirectory") {
        std::string v = value;
        // An empty value is accepted and leaves the directory unset.
        if (!v.empty()) {
          if (v.size() < 3 || !std::isalpha(static_cast<unsigned char>(v[0])) || v[1] != ':' || v[2] != '\\')
            return p.Fail(lineNo, where + "expected a path such as C:\\WINNT");
          v[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(v[0])));
          while (v.size() > 3 && v.back() == '\\') v.pop_back();
        }
        cfg.windowsDirectory = v;
      } else if (lkey == "version") {
        if (value != "3.51" && value != "4.0" && value != "5.0" && value != "95")
          return p.Fail(lineNo, where + "unknown version (expected 3.51, 4.0, 5.0 or 95)");
        cfg.version = value;
      } else if (lkey == "product") {
        if (IEquals(value, "workstation")) {
          cfg.product = "Workstation";
        } else if (IEquals(value, "server")) {
          cfg.product = "Server";
        } else {
          return p.Fail(lineNo, where + "expected Workstation or Server");
        }
      } else if (lkey == "administrator") {
        if (!ParseBool(value, &cfg.administrator)) return p.Fail(lineNo, where + "expected 1 or 0");
      } else if (lkey == "busydrives") {
        std::string letters;
        for (size_t i = 0; i < value.size(); ++i) {
          char c = value[i];
          if (c == ',' || c == ' ' || c == '\t') continue;
          // A colon is skipped only right after a letter, as in "C:,D:"; a stray one reaches the
          // range check and is refused.
          if (c == ':' && i > 0 && std::isalpha(static_cast<unsigned char>(value[i - 1]))) continue;
          char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          if (u < 'A' || u > 'Z') return p.Fail(lineNo, where + "expected drive letters such as C or C,D");
          if (letters.find(u) == std::string::npos) letters += u;
        }
        cfg.busyDrives = letters;
      } else if (lkey == "memory") {
        uint64_t mb = 0;
        // A bound keeps MemoryBytes() far from overflow: 1 TB is more than any such machine had.
        if (!ParseDecimal(value, &mb) || mb == 0 || mb > 1024 * 1024)
          return p.Fail(lineNo, where + "expected the memory size in MB (1 to 1048576)");
        cfg.memoryMB = mb;
      } else if (lkey == "programdirectory") {
        std::string v = value;
        // The length test also refuses an empty value, unlike WindowsDirectory.
        if (v.size() < 3 || !std::isalpha(static_cast<unsigned char>(v[0])) || v[1] != ':' || v[2] != '\\')
          return p.Fail(lineNo, where + "expected a path such as C:\\VANTOREL");
        v[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(v[0])));
        while (v.size() > 3 && v.back() == '\\') v.pop_back();
        cfg.programDirectory = v;
      } else if (lkey == "language") {
        uint64_t id = 0;
        std::string digits = value;
        bool hex = digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
        bool ok = false;
        if (hex) {
          // Six characters are "0x" and four digits. This and the digit check keep std::stoull
          // from throwing. "0x0409" and "1033" give the same number.
          ok = digits.size() <= 6;
          for (size_t i = 2; ok && i < digits.size(); ++i) ok = std::isxdigit(static_cast<unsigned char>(digits[i]));
          if (ok) id = std::stoull(digits.substr(2), nullptr, 16);
        } else {
          ok = ParseDecimal(digits, &id);
        }
        if (!ok || id == 0 || id > 0xFFFF) return p.Fail(lineNo, where + "expected a language number such as 0x0409");
        cfg.language = static_cast<uint16_t>(id);
      } else if (lkey == "skippauses") {
        if (!ParseBool(value, &cfg.skipPauses)) return p.Fail(lineNo, where + "expected 1 or 0");
      } else if (lkey == "failwritesafter") {
        uint64_t n = 0;
        if (!ParseDecimal(value, &n)) return p.Fail(lineNo, where + "expected a number of sector writes");
        // Zero is a setting of its own: the optional then holds 0, which differs from holding
        // nothing.
        cfg.failWritesAfter = n;
      } else {
        return p.Fail(lineNo, "unknown key " + key + "= in [" + secName +
                                  "] (expected WindowsDirectory, Version, Product, Administrator, "
                                  "BusyDrives, Memory, FailWritesAfter, SkipPauses, ProgramDirectory or Language)");
      }
    } else if (sec == Sec::kDisk) {
      DiskConfig& d = disks[diskNo];
      if (lkey == "image") {
        if (value.empty()) return p.Fail(lineNo, where + "expected the path of an image file or block device");
        d.image = value;
        // Machine::Open names this line when the image cannot be opened.
        d.line = lineNo;
      } else if (lkey == "heads") {
        uint64_t n = 0;
        if (!ParseDecimal(value, &n) || n < 1 || n > 255) return p.Fail(lineNo, where + "expected 1 to 255 heads");
        d.heads = static_cast<uint32_t>(n);
      } else if (lkey == "sectorspertrack") {
        uint64_t n = 0;
        if (!ParseDecimal(value, &n) || n < 1 || n > 63)
          return p.Fail(lineNo, where + "expected 1 to 63 sectors per track");
        d.sectorsPerTrack = static_cast<uint32_t>(n);
      } else if (lkey == "badsectors") {
        std::string why;
        if (!ParseBadSectors(value, &d.badSectors, &why)) return p.Fail(lineNo, where + why);
      } else {
        return p.Fail(lineNo, "unknown key " + key + "= in [" + secName +
                                  "] (expected Image, Heads, SectorsPerTrack or BadSectors)");
      }
    } else {  // [Drives]
      char letter = DriveLetterKey(key);
      if (!letter) return p.Fail(lineNo, where + "the key must be a drive letter such as E");
      DriveConfig dc;
      dc.letter = letter;
      dc.line = lineNo;
      if (IEquals(value, "removable") || IEquals(value, "cdrom")) {
        dc.mediaType = IEquals(value, "removable") ? 2 : 5;
      } else if (letter < 'C') {
        return p.Fail(lineNo, where + "drive letters A and B belong to floppy drives (removable only)");
      } else if (IEquals(value, "disk")) {
        dc.folder = false;
      } else if (value.size() >= 7 && IEquals(value.substr(0, 7), "folder:")) {
        dc.folder = true;
        // Taken from the value as written; only the prefix is compared without regard to case.
        dc.path = Trim(value.substr(7));
        if (dc.path.empty()) return p.Fail(lineNo, where + "folder: needs the path of a host folder");
      } else {
        return p.Fail(lineNo, where + "expected disk, folder:PATH, removable or cdrom");
      }
      cfg.drives.push_back(dc);
    }
  }

  // Disks are numbered as NT numbers them: no gaps, every one with an image.
  int expect = 0;
  for (auto& [n, d] : disks) {
    // With [Disk0] and [Disk2], expect is 1 when n is 2, and the message points at the header of
    // [Disk2].
    if (n != expect)
      return p.Fail(diskLine[n], "[Disk" + std::to_string(n) + "] without [Disk" + std::to_string(expect) +
                                     "]: disks are numbered from Disk0 without gaps");
    if (d.image.empty()) return p.Fail(diskLine[n], "[Disk" + std::to_string(n) + "] has no Image=");
    cfg.disks.push_back(d);
    ++expect;
  }
  *out = std::move(cfg);
  return true;
}

}  // namespace vtm
