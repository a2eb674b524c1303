// Profile strings: INI files of the machine's drives, read and written whole
// through the letter's file view on every call.
//
// Windows' rules: section and key names compare without regard to case and
// without the blanks around them; the first section and the first key of a
// name count; a value loses the blanks around it and one pair of enclosing
// quotes; lines that begin with ';' are comments; a missing file reads as
// empty.  A write changes only the line it concerns and keeps every other byte
// of the file; new lines end in CR LF, a changed line keeps its own end.
#include <strings.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/w32internal.h"

using namespace w32impl;

namespace {

// INI files larger than this are not profiles.
constexpr uint64_t kMaxProfileFile = 16u << 20;

struct Line {
  std::string text;  // without its line end
  std::string end;   // "\r\n", "\n", "\r" or "" for a last line without one
};

enum class LineKind { kBlank, kComment, kSection, kKey, kOther };

std::string Trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
  return s.substr(a, b - a);
}

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// What a line is; its section name, or its key and value (trimmed).
LineKind Classify(const std::string& text, std::string* name, std::string* value, bool* hasValue) {
  const std::string t = Trim(text);
  *hasValue = false;
  if (t.empty()) return LineKind::kBlank;
  if (t[0] == ';') return LineKind::kComment;
  if (t[0] == '[') {
    const size_t close = t.find(']');
    *name = Trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
    return LineKind::kSection;
  }
  const size_t eq = t.find('=');
  if (eq == std::string::npos) {
    *name = t;
    value->clear();
    return LineKind::kKey;
  }
  *name = Trim(t.substr(0, eq));
  *value = Trim(t.substr(eq + 1));
  *hasValue = true;
  return LineKind::kKey;
}

std::vector<Line> SplitLines(const std::string& bytes) {
  std::vector<Line> lines;
  size_t i = 0;
  while (i < bytes.size()) {
    size_t j = i;
    while (j < bytes.size() && bytes[j] != '\r' && bytes[j] != '\n') ++j;
    Line l;
    l.text = bytes.substr(i, j - i);
    if (j < bytes.size()) {
      const size_t endLen = (bytes[j] == '\r' && j + 1 < bytes.size() && bytes[j + 1] == '\n') ? 2 : 1;
      l.end = bytes.substr(j, endLen);
      j += endLen;
    }
    lines.push_back(std::move(l));
    i = j;
  }
  return lines;
}

std::string JoinLines(const std::vector<Line>& lines) {
  std::string out;
  for (const Line& l : lines) out += l.text + l.end;
  return out;
}

// The parsed file: where each section starts and ends (header line, one past
// its last line).
struct Section {
  std::string name;
  size_t header = 0;
  size_t end = 0;
};

std::vector<Section> Sections(const std::vector<Line>& lines) {
  std::vector<Section> out;
  std::string name, value;
  bool hasValue;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (Classify(lines[i].text, &name, &value, &hasValue) != LineKind::kSection) continue;
    if (!out.empty()) out.back().end = i;
    out.push_back({name, i, lines.size()});
  }
  return out;
}

const Section* FindSection(const std::vector<Section>& sections, const std::string& name) {
  const std::string want = Trim(name);
  for (const Section& s : sections)
    if (SameName(s.name, want)) return &s;
  return nullptr;
}

// The line of a key inside a section, if any.
std::optional<size_t> FindKey(const std::vector<Line>& lines, const Section& s, const std::string& key,
                              std::string* value) {
  const std::string want = Trim(key);
  std::string name, v;
  bool hasValue;
  for (size_t i = s.header + 1; i < s.end; ++i) {
    if (Classify(lines[i].text, &name, &v, &hasValue) != LineKind::kKey || !SameName(name, want)) continue;
    *value = v;
    return i;
  }
  return std::nullopt;
}

// "WIN.INI" -> the Windows directory's; "X:\..." -> that letter's; a path
// without a drive is taken below the Windows directory, as Windows does.
bool Locate(vtm::Machine& m, const char* file, char* letter, std::string* path) {
  if (!file || !*file) return false;
  if (IsLetter(file[0]) && file[1] == ':') {
    *letter = UpperLetter(file[0]);
    *path = file + 2;
    return true;
  }
  const std::string& windir = m.WindowsDirectory();
  if (windir.size() < 2 || windir[1] != ':') return false;
  *letter = UpperLetter(windir[0]);
  std::string rel = file;
  while (!rel.empty() && (rel.front() == '\\' || rel.front() == '/')) rel.erase(rel.begin());
  *path = windir.substr(2) + "\\" + rel;
  return true;
}

vtm::FileView* ViewOf(vtm::Machine& m, char letter, DWORD* error) {
  std::optional<vtm::DriveBinding> b = m.Letter(letter);
  if (!b) {
    *error = w32err::kPathNotFound;
    return nullptr;
  }
  // A volume held locked shows no files.
  if (b->kind == vtm::DriveBinding::Kind::kPartition &&
      (PartitionLocked(*b) || m.IsQuarantined(b->disk, b->startSector))) {
    *error = w32err::kAccessDenied;
    return nullptr;
  }
  int e = 0;
  vtm::FileView* v = m.View(letter, &e);
  if (!v) *error = static_cast<DWORD>(e ? e : w32err::kPathNotFound);
  return v;
}

// The file's bytes; a missing file (or folder) is empty and says so in *missing.
DWORD ReadProfile(const char* file, std::string* bytes, bool* missing) {
  bytes->clear();
  *missing = false;
  vtm::Machine* m = MachineLocked();
  if (!m) return w32err::kNotReady;
  char letter = 0;
  std::string path;
  if (!Locate(*m, file, &letter, &path)) return w32err::kInvalidParameter;
  DWORD error = 0;
  vtm::FileView* view = ViewOf(*m, letter, &error);
  if (!view) return error;
  std::unique_ptr<vtm::OpenFile> f;
  const int rc = view->Open(path, vtm::OpenMode::kOpenExisting, false, &f);
  if (rc == vtm::winerror::kFileNotFound || rc == vtm::winerror::kPathNotFound) {
    *missing = true;
    return 0;
  }
  if (rc) return static_cast<DWORD>(rc);
  if (f->Size() > kMaxProfileFile) return w32err::kNotEnoughMemory;
  bytes->resize(static_cast<size_t>(f->Size()));
  size_t done = 0;
  while (done < bytes->size()) {
    size_t got = 0;
    const int r = f->Read(done, bytes->data() + done, bytes->size() - done, &got);
    if (r) return static_cast<DWORD>(r);
    if (got == 0) break;
    done += got;
  }
  bytes->resize(done);
  return static_cast<DWORD>(f->Close());
}

DWORD WriteProfile(const char* file, const std::string& bytes) {
  vtm::Machine* m = MachineLocked();
  if (!m) return w32err::kNotReady;
  char letter = 0;
  std::string path;
  if (!Locate(*m, file, &letter, &path)) return w32err::kInvalidParameter;
  DWORD error = 0;
  vtm::FileView* view = ViewOf(*m, letter, &error);
  if (!view) return error;
  std::unique_ptr<vtm::OpenFile> f;
  if (int rc = view->Open(path, vtm::OpenMode::kOpenAlways, true, &f)) return static_cast<DWORD>(rc);
  int rc = f->Write(0, bytes.data(), bytes.size());
  if (rc == 0) rc = f->SetSize(bytes.size());
  if (rc) return static_cast<DWORD>(rc);  // dropped unclosed: the file stays as it was
  return static_cast<DWORD>(f->Close());
}

// Win32's copy of one string: cut to the buffer, the characters copied.
DWORD CopyString(const std::string& s, char* buf, DWORD size) {
  if (!buf || size == 0) return 0;
  const size_t n = std::min<size_t>(s.size(), size - 1);
  std::memcpy(buf, s.data(), n);
  buf[n] = '\0';
  return static_cast<DWORD>(n);
}

// Win32's copy of a list of strings, each with its terminator and one more at
// the end; a list that does not fit is cut, ends in two terminators and
// answers size - 2.
DWORD CopyList(const std::vector<std::string>& items, char* buf, DWORD size) {
  if (!buf || size == 0) return 0;
  std::string all;
  for (const std::string& s : items) {
    all += s;
    all += '\0';
  }
  if (all.size() + 1 <= size) {
    std::memcpy(buf, all.data(), all.size());
    buf[all.size()] = '\0';
    if (all.empty() && size > 1) buf[1] = '\0';
    return static_cast<DWORD>(all.size());
  }
  if (size < 2) {
    buf[0] = '\0';
    return 0;
  }
  std::memcpy(buf, all.data(), size - 2);
  buf[size - 2] = '\0';
  buf[size - 1] = '\0';
  return size - 2;
}

std::string Unquote(const std::string& v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

// The value of section/key, when there is one.
std::optional<std::string> Lookup(const std::string& bytes, const char* app, const char* key) {
  const std::vector<Line> lines = SplitLines(bytes);
  const std::vector<Section> sections = Sections(lines);
  const Section* s = FindSection(sections, app);
  if (!s) return std::nullopt;
  std::string value;
  if (!FindKey(lines, *s, key, &value)) return std::nullopt;
  return Unquote(value);
}

std::vector<std::string> SectionNames(const std::string& bytes) {
  std::vector<std::string> out;
  for (const Section& s : Sections(SplitLines(bytes))) out.push_back(s.name);
  return out;
}

// The section's key lines: "key=value" (or the key alone for a line without
// "="), or with keysOnly the names; comments and blank lines are left out.
bool SectionLines(const std::string& bytes, const char* app, bool keysOnly, std::vector<std::string>* out) {
  out->clear();
  const std::vector<Line> lines = SplitLines(bytes);
  const std::vector<Section> sections = Sections(lines);
  const Section* s = FindSection(sections, app);
  if (!s) return false;
  std::string name, value;
  bool hasValue;
  for (size_t i = s->header + 1; i < s->end; ++i) {
    if (Classify(lines[i].text, &name, &value, &hasValue) != LineKind::kKey) continue;
    out->push_back(keysOnly || !hasValue ? name : name + "=" + value);
  }
  return true;
}

// The edit of a write: key null removes the section, value null the key.
bool Edit(std::string* bytes, const char* app, const char* key, const char* value) {
  std::vector<Line> lines = SplitLines(*bytes);
  const std::vector<Section> sections = Sections(lines);
  const Section* s = FindSection(sections, app);
  if (!key) {
    if (!s) return false;
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(s->header),
                lines.begin() + static_cast<std::ptrdiff_t>(s->end));
    *bytes = JoinLines(lines);
    return true;
  }
  const std::string keyName = Trim(key);
  if (!s) {
    if (!value) return false;
    // A new section goes at the end, after a blank line.
    if (!lines.empty() && lines.back().end.empty()) lines.back().end = "\r\n";
    if (!lines.empty() && !Trim(lines.back().text).empty()) lines.push_back({"", "\r\n"});
    lines.push_back({"[" + Trim(app) + "]", "\r\n"});
    lines.push_back({keyName + "=" + value, "\r\n"});
    *bytes = JoinLines(lines);
    return true;
  }
  std::string old;
  const std::optional<size_t> at = FindKey(lines, *s, keyName, &old);
  if (!value) {
    if (!at) return false;
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*at));
    *bytes = JoinLines(lines);
    return true;
  }
  if (at) {
    // The key keeps the spelling the file gives it.
    std::string name, v;
    bool hasValue;
    Classify(lines[*at].text, &name, &v, &hasValue);
    lines[*at].text = name + "=" + value;
    if (lines[*at].end.empty()) lines[*at].end = "\r\n";
  } else {
    // After the section's last line that is not blank.
    size_t pos = s->end;
    while (pos > s->header + 1 && Trim(lines[pos - 1].text).empty()) --pos;
    if (lines[pos - 1].end.empty()) lines[pos - 1].end = "\r\n";
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(pos), Line{keyName + "=" + value, "\r\n"});
  }
  *bytes = JoinLines(lines);
  return true;
}

std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

// The leading decimal number of a text ("-12abc" -> -12); 0 when it has none.
int LeadingNumber(const std::string& s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  int64_t n = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    n = n * 10 + (s[i++] - '0');
    if (n > 0xFFFFFFFFll) n = 0xFFFFFFFFll;
  }
  return static_cast<int>(negative ? -n : n);
}

}  // namespace

DWORD GetPrivateProfileStringA(const char* app, const char* key, const char* def, char* buf, DWORD size,
                               const char* file) {
  auto lock = Lock();
  if (!buf || size == 0) return Fail(w32err::kInvalidParameter, 0u);
  std::string bytes;
  bool missing = false;
  const DWORD rc = ReadProfile(file, &bytes, &missing);
  if (rc) {
    buf[0] = '\0';
    return Fail(rc, 0u);
  }
  DWORD n;
  if (!app) {
    n = CopyList(SectionNames(bytes), buf, size);
  } else if (!key) {
    std::vector<std::string> keys;
    SectionLines(bytes, app, true, &keys);
    n = CopyList(keys, buf, size);
  } else {
    const std::optional<std::string> v = Lookup(bytes, app, key);
    // The default loses its trailing blanks.
    n = CopyString(v ? *v : TrimRight(def ? def : ""), buf, size);
  }
  SetLastError(missing ? w32err::kFileNotFound : w32err::kSuccess);
  return n;
}

DWORD GetPrivateProfileSectionA(const char* app, char* buf, DWORD size, const char* file) {
  auto lock = Lock();
  if (!buf || size == 0 || !app) return Fail(w32err::kInvalidParameter, 0u);
  std::string bytes;
  bool missing = false;
  if (DWORD rc = ReadProfile(file, &bytes, &missing)) {
    buf[0] = '\0';
    return Fail(rc, 0u);
  }
  std::vector<std::string> lines;
  SectionLines(bytes, app, false, &lines);
  SetLastError(missing ? w32err::kFileNotFound : w32err::kSuccess);
  return CopyList(lines, buf, size);
}

DWORD GetPrivateProfileSectionNamesA(char* buf, DWORD size, const char* file) {
  auto lock = Lock();
  if (!buf || size == 0) return Fail(w32err::kInvalidParameter, 0u);
  std::string bytes;
  bool missing = false;
  if (DWORD rc = ReadProfile(file, &bytes, &missing)) {
    buf[0] = '\0';
    return Fail(rc, 0u);
  }
  SetLastError(missing ? w32err::kFileNotFound : w32err::kSuccess);
  return CopyList(SectionNames(bytes), buf, size);
}

UINT GetPrivateProfileIntA(const char* app, const char* key, int def, const char* file) {
  auto lock = Lock();
  if (!app || !key) return static_cast<UINT>(def);
  std::string bytes;
  bool missing = false;
  if (DWORD rc = ReadProfile(file, &bytes, &missing)) return Fail(rc, static_cast<UINT>(def));
  const std::optional<std::string> v = Lookup(bytes, app, key);
  if (!v) return static_cast<UINT>(def);
  return static_cast<UINT>(LeadingNumber(*v));
}

BOOL WritePrivateProfileStringA(const char* app, const char* key, const char* value, const char* file) {
  auto lock = Lock();
  if (!app) {
    // All three null asks to flush a cache; nothing is cached here.
    return !key && !value ? 1 : Fail(w32err::kInvalidParameter, 0);
  }
  if (!file) return Fail(w32err::kInvalidParameter, 0);
  std::string bytes;
  bool missing = false;
  if (DWORD rc = ReadProfile(file, &bytes, &missing)) return Fail(rc, 0);
  // Removing what is not there changes nothing and succeeds.
  if (!Edit(&bytes, app, key, value)) return 1;
  if (DWORD rc = WriteProfile(file, bytes)) return Fail(rc, 0);
  return 1;
}

DWORD GetProfileStringA(const char* app, const char* key, const char* def, char* buf, DWORD size) {
  return GetPrivateProfileStringA(app, key, def, buf, size, "WIN.INI");
}

DWORD GetProfileSectionA(const char* app, char* buf, DWORD size) {
  return GetPrivateProfileSectionA(app, buf, size, "WIN.INI");
}

UINT GetProfileIntA(const char* app, const char* key, int def) {
  return GetPrivateProfileIntA(app, key, def, "WIN.INI");
}

BOOL WriteProfileStringA(const char* app, const char* key, const char* value) {
  return WritePrivateProfileStringA(app, key, value, "WIN.INI");
}
