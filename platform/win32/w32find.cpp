// File search and the 8.3 and long forms of a path, over the letters' file
// views.  A search takes its directory's listing at FindFirstFileA; later
// changes of the directory do not show in it.
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/w32files.h"

using namespace w32impl;

namespace {

// Answers file searches and converts paths between their 8.3 and long forms, in both cases by
// listing directories through the view ViewOfPath picks. FindFirstFileA gathers the whole result
// at once, hands out item 0 and moves the list into the handle table; FindNextFileA then steps
// `next` through that list without going back to the view, and FindClose drops it. ConvertPath
// stands behind both path calls and resolves one component per listing. The shared lock is held
// throughout, since the handle table and the views belong to the process.
struct FindObject : Object {
  FindObject() : Object(Kind::kFind) {}
  std::vector<WIN32_FIND_DATAA> items;
  size_t next = 0;
};

// "*" and "?" against a name, both folded.
bool Glob(const std::string& p, const std::string& s) {
  // Greedy, with a return to the latest '*': `star` is its place and `mark` the end of what it has
  // swallowed. For "a*c" against "abcc" the first 'c' uses up the pattern too early, so the scan
  // goes back, lets the star swallow "bc" and matches the last 'c'.
  size_t pi = 0, si = 0, star = std::string::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == s[si])) {
      ++pi;
      ++si;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (star != std::string::npos) {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // Stars left over match nothing, so "ab*" finds "ab"; any other remainder means the name was too
  // short.
  return pi == p.size();
}

bool Matches(const std::string& pattern, const std::string& name) {
  const std::string p = FoldAscii(pattern), n = FoldAscii(name);
  // A shortcut: the rules below would accept the same names.
  if (p == "*" || p == "*.*") return true;
  // "setup.*" fails here against "SETUP" for want of a dot; the fallback then tries "setup" alone.
  if (Glob(p, n)) return true;
  // "NAME.*" also finds "NAME", as DOS patterns do.
  return p.size() >= 2 && p.compare(p.size() - 2, 2, ".*") == 0 && n.find('.') == std::string::npos &&
         Glob(p.substr(0, p.size() - 2), n);
}

bool HasWildcards(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

void PutTime(FILETIME* t, uint64_t v) {
  t->dwLowDateTime = static_cast<DWORD>(v);
  t->dwHighDateTime = static_cast<DWORD>(v >> 32);
}

// False when the name does not fit the record.
bool Fill(const vtm::DirEntry& e, const std::string& name, WIN32_FIND_DATAA* d) {
  // FindFirstFileA reuses one record for a whole listing, so this also clears what an earlier,
  // longer name left behind.
  std::memset(d, 0, sizeof *d);
  // `>=` keeps room for the terminator. Callers leave such an entry out instead of returning a cut
  // name.
  if (name.size() >= sizeof d->cFileName || e.shortName.size() >= sizeof d->cAlternateFileName) return false;
  d->dwFileAttributes = e.attributes ? e.attributes : FILE_ATTRIBUTE_NORMAL;
  PutTime(&d->ftCreationTime, e.created);
  PutTime(&d->ftLastAccessTime, e.accessed);
  PutTime(&d->ftLastWriteTime, e.written);
  d->nFileSizeHigh = static_cast<DWORD>(e.size >> 32);
  d->nFileSizeLow = static_cast<DWORD>(e.size);
  std::memcpy(d->cFileName, name.c_str(), name.size() + 1);
  std::memcpy(d->cAlternateFileName, e.shortName.c_str(), e.shortName.size() + 1);
  return true;
}

// Rebuilds a path from the first n components; n = 0 gives "\", the root.
std::string Join(const std::vector<std::string>& comps, size_t n) {
  std::string s = "\\";
  for (size_t i = 0; i < n && i < comps.size(); ++i) s += (i ? "\\" : "") + comps[i];
  return s;
}

// Stores a path by Win32's length rules.
DWORD Store(const std::string& text, char* buf, DWORD length) {
  // Failure counts the terminator and success does not: "C:\AB" asks for 6 but returns 5, so a
  // result below `length` means the text was stored.
  if (!buf || length < text.size() + 1) return static_cast<DWORD>(text.size() + 1);
  std::memcpy(buf, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size());
}

// Walks an existing path component by component and rebuilds it with each
// component's 8.3 form (shortForm) or its long name.
DWORD ConvertPath(const char* in, char* out, DWORD length, bool shortForm) {
  auto lock = Lock();
  if (!in) return Fail(w32err::kInvalidParameter, 0u);
  vtm::Machine* m = MachineLocked();
  if (!m) return 0;
  std::string inside;
  DWORD error = 0;
  vtm::FileView* v = ViewOfPath(*m, in, nullptr, &inside, &error);
  if (!v) return Fail(error, 0u);
  const std::vector<std::string> comps = Components(inside);
  std::vector<std::string> real;  // the long names, to list the next directory
  std::string result = std::string(in, 2) + "\\";
  for (size_t i = 0; i < comps.size(); ++i) {
    std::vector<vtm::DirEntry> dir;
    const int rc = v->List(Join(real, real.size()), &dir);
    // The listed directory is an earlier part of the path, so its absence is a missing path, not a
    // missing file.
    if (rc) return Fail(rc == vtm::winerror::kFileNotFound ? w32err::kPathNotFound : static_cast<DWORD>(rc), 0u);
    const vtm::DirEntry* e = FindEntry(dir, comps[i]);
    // For "C:\a\b" a missing "a" is a missing path, while a missing "b" is a missing file.
    if (!e) return Fail(i + 1 == comps.size() ? w32err::kFileNotFound : w32err::kPathNotFound, 0u);
    if (i + 1 < comps.size() && !(e->attributes & vtm::fileattr::kDirectory)) return Fail(w32err::kPathNotFound, 0u);
    real.push_back(e->name);
    if (i) result += "\\";
    result += shortForm && !e->shortName.empty() ? e->shortName : e->name;
  }
  // The loop looked at nothing for a bare root, so the root itself is checked here.
  if (comps.empty()) {
    vtm::DirEntry root;
    if (int rc = v->Stat("\\", &root)) return Fail(static_cast<DWORD>(rc), 0u);
  } else if (inside.back() == '\\' || inside.back() == '/') {
    result += "\\";
  }
  return Store(result, out, length);
}

}  // namespace

HANDLE FindFirstFileA(const char* pattern, WIN32_FIND_DATAA* data) {
  auto lock = Lock();
  if (!pattern || !data) return Fail(w32err::kInvalidParameter, INVALID_HANDLE_VALUE);
  vtm::Machine* m = MachineLocked();
  if (!m) return INVALID_HANDLE_VALUE;
  std::string inside;
  DWORD error = 0;
  vtm::FileView* v = ViewOfPath(*m, pattern, nullptr, &inside, &error);
  if (!v) return Fail(error, INVALID_HANDLE_VALUE);
  // The separator stays with the directory: "\dos\*.txt" splits into "\dos\" and "*.txt".
  const size_t cut = inside.find_last_of("\\/");
  const std::string dirPath = cut == std::string::npos ? "\\" : inside.substr(0, cut + 1);
  const std::string want = cut == std::string::npos ? inside : inside.substr(cut + 1);
  if (want.empty()) return Fail(w32err::kFileNotFound, INVALID_HANDLE_VALUE);
  if (HasWildcards(dirPath)) return Fail(w32err::kInvalidName, INVALID_HANDLE_VALUE);
  std::vector<vtm::DirEntry> dir;
  if (int rc = v->List(dirPath, &dir)) {
    const DWORD e = rc == vtm::winerror::kFileNotFound ? w32err::kPathNotFound : static_cast<DWORD>(rc);
    return Fail(e, INVALID_HANDLE_VALUE);
  }
  auto find = std::make_unique<FindObject>();
  WIN32_FIND_DATAA d;
  if (!HasWildcards(want)) {
    const vtm::DirEntry* e = FindEntry(dir, want);
    if (e && Fill(*e, e->name, &d)) find->items.push_back(d);
  } else {
    // A directory other than the root holds "." and "..", as FAT keeps them.
    if (!Components(dirPath).empty()) {
      vtm::DirEntry self;
      if (v->Stat(dirPath, &self) == 0) {
        // Both dot entries are made from the searched directory's own record, whose 8.3 name would
        // be wrong for either.
        self.shortName.clear();
        self.size = 0;
        for (const char* dots : {".", ".."})
          if (Matches(want, dots) && Fill(self, dots, &d)) find->items.push_back(d);
      }
    }
    for (const vtm::DirEntry& e : dir)
      if ((Matches(want, e.name) || (!e.shortName.empty() && Matches(want, e.shortName))) && Fill(e, e.name, &d))
        find->items.push_back(d);
  }
  // An empty search gets no handle, so item 0 exists below.
  if (find->items.empty()) return Fail(w32err::kFileNotFound, INVALID_HANDLE_VALUE);
  *data = find->items[0];
  find->next = 1;
  return AddHandle(std::move(find));
}

BOOL FindNextFileA(HANDLE h, WIN32_FIND_DATAA* data) {
  auto lock = Lock();
  FindObject* f = FindAs<FindObject>(h, Kind::kFind);
  if (!f) return Fail(w32err::kInvalidHandle, 0);
  if (!data) return Fail(w32err::kInvalidParameter, 0);
  if (f->next >= f->items.size()) return Fail(w32err::kNoMoreFiles, 0);
  *data = f->items[f->next++];
  return 1;
}

BOOL FindClose(HANDLE h) {
  auto lock = Lock();
  // The kind check keeps this call from taking a file or volume handle out of the table.
  if (!FindAs<FindObject>(h, Kind::kFind)) return Fail(w32err::kInvalidHandle, 0);
  TakeHandle(h);
  return 1;
}

DWORD GetShortPathNameA(const char* longPath, char* shortPath, DWORD length) {
  return ConvertPath(longPath, shortPath, length, true);
}

DWORD GetLongPathNameA(const char* shortPath, char* longPath, DWORD length) {
  return ConvertPath(shortPath, longPath, length, false);
}
