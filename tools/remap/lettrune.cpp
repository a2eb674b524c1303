/*
 * Searches files and registry for references to the old drive and collects them in the change
 * list. ScanFiles walks the chosen fixed drives, filters names by the pattern table and lets the
 * reference finders judge the contents; ScanRegistry does the same with the string values under
 * four roots. The old drive must be set before a scan, because an empty one matches nothing. Scans
 * append to the list and SetOldDrive empties it. Walks watch g_cancel, which Scan and ChangeAll
 * clear before they begin.
 */
#include "tools/remap/lettrune.h"

#include <cctype>
#include <cstring>

#include "tools/remap/refs.h"

namespace remap {

namespace {

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::vector<std::string> DefaultPatterns() {
  // Upper and lower case do not matter here, as Qualifies converts the patterns.
  return {"*.lnk", "*.grp", "*.ini", "*.reg", "*.stf", "*.inf", "*.bat", "*.sys", "*.pif", "*.cfg", "*.bif", "wpus.dtt"};
}

std::vector<std::string> ParsePatterns(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size() && out.size() < static_cast<size_t>(kMaxPatterns)) {
    size_t e = text.find('\n', i);
    if (e == std::string::npos) e = text.size();
    std::string line = text.substr(i, e - i);
    i = e + 1;
    size_t p = 0;
    while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
    if (p >= line.size() || line[p] == '\r' || line.compare(p, 2, "//") == 0) continue;
    size_t w = p;
    while (w < line.size() && line[w] != ' ' && line[w] != '\t' && line[w] != '\r') ++w;
    out.push_back(line.substr(p, std::min(w - p, kMaxPatternChars)));
  }
  return out;
}

ChangeApp::ChangeApp(const std::string& folder) {
  std::vector<uint8_t> data;
  // A pattern file that can be read replaces the default table altogether, even if it yields no
  // pattern; then no file qualifies.
  if (ReadWholeFile(folder + "KSMAP.DAT", &data)) {
    patterns = ParsePatterns(std::string(data.begin(), data.end()));
    patternFileRead = true;
  } else {
    patterns = DefaultPatterns();
  }
  for (int i = 0; i < 26; ++i) {
    const char root[4] = {static_cast<char>('A' + i), ':', '\\', 0};
    driveType[i] = GetDriveTypeA(root);
    searchFlag[i] = true;
    if (driveType[i] == DRIVE_FIXED) searchLetters.push_back(static_cast<char>('A' + i));
  }
  std::memset(&g_progress, 0, sizeof g_progress);
  g_cancel = 0;
}

// Items found for the former drive are useless for the new one, so the list is emptied. A blank
// oldLetter keeps the registry search from looking at values.
void ChangeApp::SetOldDrive(const char* text) {
  list.Clear();
  oldDrive = text ? text : "";
  oldLetter = oldDrive.empty() ? ' ' : oldDrive[0];
}

void ChangeApp::SetNewDrive(const char* text) { newDrive = text ? text : ""; }

// The name must be in upper case already. Only a leading star is special: "*.ini" becomes ".INI"
// and is looked for anywhere in the name, so WIN.INI.BAK qualifies too. A pattern of just "*"
// becomes empty and matches every name.
bool ChangeApp::Qualifies(const std::string& upperName) const {
  for (const std::string& p : patterns) {
    std::string u = Upper(p);
    if (!u.empty() && u[0] == '*') u.erase(0, 1);
    if (upperName.find(u) != std::string::npos) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Files.

void ChangeApp::ScanFiles() {
  drives_ = static_cast<int>(searchLetters.size());
  driveIndex_ = 0;
  const std::string letters = Upper(searchLetters);
  for (int i = 0; i < 26 && !g_cancel; ++i) {
    const char L = static_cast<char>('A' + i);
    if (letters.find(L) == std::string::npos || driveType[i] != DRIVE_FIXED || !searchFlag[i]) continue;
    ++driveIndex_;
    const std::string root = std::string(1, L) + ":";
    // While entries_ is 0, Step counts without sending anything. The first walk thus measures the
    // drive, and the second one searches it with that count as the total.
    entries_ = steps_ = 0;
    lastPercent_ = -1;
    Walk(root, false);
    entries_ = steps_;
    steps_ = 0;
    Walk(root, true);
  }
}

// Each drive has an equal share of the bar. On the second of two drives, step 50 of 200 gives 50 +
// 50 * 50 / 200 = 62.5, sent as 62.
void ChangeApp::Step() {
  ++steps_;
  if (entries_ == 0 || drives_ == 0) return;
  const double share = 100.0 / drives_;
  // Entries created between the two walks could push the count past the total, hence the cap.
  const uint64_t s = steps_ < entries_ ? steps_ : entries_;
  const int pct = static_cast<int>((driveIndex_ - 1) * share + share * static_cast<double>(s) / static_cast<double>(entries_));
  if (pct != lastPercent_) {
    lastPercent_ = pct;
    SendProgress(pct, kProgressFiles);
  }
}

// Both walks must call Step at the same places, or the measured total would not fit the search.
// Subfolders come before the folder's own files.
void ChangeApp::Walk(const std::string& dir, bool search) {
  if (g_cancel) return;
  const std::string pattern = dir + "\\*.*";
  if (pattern.size() >= kMaxPath) return;
  Step();
  struct Entry {
    std::string name;
    DWORD attributes;
  };
  // The entries are gathered first and the find handle is closed before going deeper, so a deep
  // tree does not hold one open handle per level.
  std::vector<Entry> entries;
  WIN32_FIND_DATAA fd;
  HANDLE h = FindFirstFileA(pattern.c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return;
  do {
    Step();
    if (std::strcmp(fd.cFileName, ".") == 0 || std::strcmp(fd.cFileName, "..") == 0) continue;
    entries.push_back({fd.cFileName, fd.dwFileAttributes});
  } while (!g_cancel && FindNextFileA(h, &fd));
  FindClose(h);
  for (const Entry& e : entries) {
    if (g_cancel) return;
    if (e.attributes & FILE_ATTRIBUTE_DIRECTORY) Walk(dir + "\\" + e.name, search);
  }
  if (!search) return;
  for (const Entry& e : entries) {
    if (g_cancel) return;
    if (!(e.attributes & FILE_ATTRIBUTE_DIRECTORY)) ExamineFile(dir + "\\", e.name, e.attributes);
  }
}

// The cheap tests on length and name come first, so that only files with a matching name are read.
// A file gives one item however many references it holds.
void ChangeApp::ExamineFile(const std::string& dir, const std::string& name, DWORD attributes) {
  if (oldDrive.empty()) return;
  if (dir.size() + name.size() >= kMaxPath) return;
  const std::string upper = Upper(name);
  if (!Qualifies(upper)) return;
  const FileKind kind = KindOfName(upper);
  std::vector<uint8_t> data;
  // A NUL byte marks a binary (a driver, say): its chance "d:" pairs are no
  // paths.
  if (!ReadWholeFile(dir + name, &data, !KindMayHoldNul(kind))) return;
  // An INF file that begins with the bytes "HSP" is left out, whatever else it holds.
  if (upper.find(".INF") != std::string::npos && data.size() >= 3 && std::memcmp(data.data(), "HSP", 3) == 0) return;
  if (FindInFile(data, kind, oldDrive).empty()) return;
  // The upper-case name is stored because ChangeFileItem::Apply passes it to KindOfName, which
  // compares in upper case. Windows still finds the file, as its names ignore case.
  list.Add(new ChangeFileItem(dir, upper, (attributes & FILE_ATTRIBUTE_READONLY) != 0), 1);
}

// ---------------------------------------------------------------------------
// Registry.

namespace {

// The roots overlap: HKEY_CURRENT_USER is a branch of HKEY_USERS, and HKEY_CLASSES_ROOT shows
// classes of the local machine and the user. One value can therefore be listed twice, and the
// second rewrite then finds nothing left.
HKEY const kRoots[4] = {HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT};

}  // namespace

void ChangeApp::ScanRegistry() {
  // The total is the number of keys directly below the roots. Counting the whole tree would take a
  // walk of its own, so progress moves on only at depth 1.
  regTotal_ = 0;
  regDone_ = 0;
  for (HKEY root : kRoots) {
    DWORD subkeys = 0;
    if (RegQueryInfoKeyA(root, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr) == 0)
      regTotal_ += subkeys;
  }
  for (HKEY root : kRoots) {
    if (g_cancel) break;
    WalkKey(root, "", 0);
  }
}

void ChangeApp::WalkKey(HKEY root, const std::string& path, int depth) {
  // An empty path means the root itself, which needs no opening and is therefore not closed at the
  // end either.
  HKEY key = root;
  if (!path.empty() && RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != 0) return;
  if (depth == 1 && regTotal_ > 0) {
    ++regDone_;
    SendProgress(static_cast<int>(static_cast<double>(regDone_) / regTotal_ * 100.0), kProgressRegistry);
  }
  ExamineValues(root, key, path);
  for (DWORD index = 0; !g_cancel; ++index) {
    char name[kMaxPath + 1];
    DWORD chars = sizeof name;
    if (RegEnumKeyExA(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr) != 0) break;
    WalkKey(root, path.empty() ? std::string(name) : path + "\\" + name, depth + 1);
  }
  if (key != root) RegCloseKey(key);
}

// A multi-string value gives one item per string with a reference, carrying that string's index;
// the other types give an item with -1.
void ChangeApp::ExamineValues(HKEY root, HKEY key, const std::string& path) {
  if (oldLetter == ' ') return;
  DWORD maxName = 0, maxData = 0;
  if (RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &maxName, &maxData, nullptr,
                       nullptr) != 0)
    return;
  // The buffers are sized for the key's longest name and data, with room for terminators.
  std::vector<char> name(maxName + 2);
  std::vector<uint8_t> data(maxData + 2);
  for (DWORD index = 0; !g_cancel; ++index) {
    DWORD nameChars = static_cast<DWORD>(name.size());
    DWORD type = 0;
    DWORD length = static_cast<DWORD>(data.size());
    LONG rc = RegEnumValueA(key, index, name.data(), &nameChars, nullptr, &type, data.data(), &length);
    if (rc == static_cast<LONG>(w32err::kMoreData)) {
      // Grow to what the value needs and ask again for the same one.
      name.resize(name.size() > 16384 ? name.size() : 16385);
      data.resize(length > data.size() ? length : data.size());
      nameChars = static_cast<DWORD>(name.size());
      length = static_cast<DWORD>(data.size());
      rc = RegEnumValueA(key, index, name.data(), &nameChars, nullptr, &type, data.data(), &length);
    }
    if (rc != 0) break;
    if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) continue;
    // The buffer may still hold bytes of an earlier, longer value, so only `length` bytes are
    // taken.
    const std::vector<uint8_t> value(data.begin(), data.begin() + length);
    const std::vector<std::string> texts = RegValueTexts(type, value, nullptr);
    const std::string valueName(name.data(), nameChars);
    for (size_t s = 0; s < texts.size(); ++s) {
      if (FindInRegText(texts[s], oldLetter).empty()) continue;
      list.Add(new ChangeRegItem(root, path, valueName, type == REG_MULTI_SZ ? static_cast<int>(s) : -1), 2);
    }
  }
}

// ---------------------------------------------------------------------------

Lettrune::Lettrune(const std::string& folder, const char* oldDrive, const char* newDrive)
    : app_(std::make_unique<ChangeApp>(folder)) {
  app_->SetOldDrive(oldDrive);
  app_->SetNewDrive(newDrive);
}

void Lettrune::Scan() {
  // A Cancel left from earlier work would end both scans at once. One given during the file scan
  // stays set and stops the registry scan as well.
  g_cancel = 0;
  app_->ScanFiles();
  app_->ScanRegistry();
}

ApplyCounts Lettrune::ChangeAll() {
  // Cleared again, so that what a cancelled scan has found can still be changed.
  g_cancel = 0;
  return app_->list.ApplyAll(app_->oldDrive.c_str(), app_->newDrive.c_str());
}

}  // namespace remap
