/*
 * Rewrites old folder paths to new ones in text files, INI files, the registry, shortcuts and PIF
 * files. Each editor reads a text, hands it to ReplaceInText with the pairs and writes only when
 * that reports a change. A missing file counts as done, while a refused write or a text too long
 * for its place gives false. The INI, registry, shortcut and PIF editors then go on with their
 * other entries, so false can mean partly edited; EditTextFile instead swaps in a whole new file.
 * No state is kept between calls.
 */
#include "mover/filedb/editors.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "mover/filedb/catalogue.h"
#include "platform/shell/shelllink.h"

namespace ksutil {

namespace {

// The largest size the Windows profile functions work with, used both for reading sections and as
// the limit for a value written back.
constexpr DWORD kProfileBuffer = 32767;
constexpr size_t kField = 259;  // the longest path a text field holds

// Reads the thread's last error, so it must come straight after the failed call. Not found means
// there is nothing to edit; any other error, such as access denied, makes the editors answer
// false.
bool Missing() {
  const DWORD e = GetLastError();
  return e == w32err::kFileNotFound || e == w32err::kPathNotFound;
}

std::string FolderOf(const std::string& path) {
  const size_t cut = path.find_last_of('\\');
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

// A free name in the folder for a file of our own.
std::string FreeName(const std::string& folder, const char* ext) {
  // Tries \KSE00000 up to \KSE00FFF with the given extension. A name counts as free only when the
  // system says it is not found; one that cannot be examined for another reason is passed over. An
  // empty result means that all 4096 were refused.
  for (unsigned n = 0; n < 4096; ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "\\KSE%05X.%s", n, ext);
    const std::string p = folder + name;
    if (GetFileAttributesA(p.c_str()) == INVALID_FILE_ATTRIBUTES && Missing()) return p;
  }
  return {};
}

bool ReadAll(const std::string& path, std::string* bytes) {
  // Sharing for reading only makes the open fail while another program has the file open for
  // writing, so a half-written text is not picked up.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bytes->clear();
  char buf[65536];
  bool ok = true;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      ok = false;
      break;
    }
    // A successful read of 0 bytes is the end of the file. After a failed read the bytes gathered
    // so far are no use, and the caller must go by the result.
    if (got == 0) break;
    bytes->append(buf, got);
  }
  CloseHandle(h);
  return ok;
}

bool WriteNew(const std::string& path, const std::string& bytes) {
  // CREATE_NEW fails if someone took the name after FreeName probed it, so no other file is
  // overwritten.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok = bytes.empty() || (WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                              written == bytes.size());
  // CloseHandle stands first so that it runs even after a failed write. The handle shares nothing,
  // so the file must be closed before the partial copy can be deleted.
  ok = CloseHandle(h) && ok;
  if (!ok) DeleteFileA(path.c_str());
  return ok;
}

std::vector<std::string> List(const char* buf, DWORD n) {
  std::vector<std::string> out;
  // Splits a list of NUL-ended texts; an empty text or n ends it. For A, NUL, BC, NUL with n = 5,
  // i goes 0, 2, 5 and the result is A and BC.
  for (DWORD i = 0; i < n && buf[i];) {
    const size_t len = std::strlen(buf + i);
    out.emplace_back(buf + i, len);
    i += static_cast<DWORD>(len) + 1;
  }
  return out;
}

bool SameText(const std::string& a, const std::string& b) {
  // Sizes are compared first, so a text that is only the start of the other does not match.
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

}  // namespace

bool EditTextFile(const std::string& path, const std::vector<ReplacementPair>& pairs) {
  WIN32_FIND_DATAA d;
  // A search rather than an attribute query, because it also reports the name as it stands on
  // disk, which the new file takes over.
  HANDLE f = FindFirstFileA(path.c_str(), &d);
  if (f == INVALID_HANDLE_VALUE) return Missing();
  FindClose(f);
  if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return false;
  std::string bytes, edited;
  // Reading and replacing happen before anything is created, so a file without a match is not
  // touched at all.
  if (!ReadAll(path, &bytes)) return false;
  if (!ReplaceInText(bytes, pairs, &edited)) return true;
  // The new content beside the file, then: old name to a spare name, new
  // file to the old name, spare removed.  Every step that fails undoes the
  // ones before it.
  const std::string folder = FolderOf(path);
  const std::string real = folder + "\\" + d.cFileName;
  const std::string temp = FreeName(folder, "TMP");
  // The full new content is on disk before the original is moved, so a full disk shows up while
  // the original is still in place.
  if (temp.empty() || !WriteNew(temp, edited)) return false;
  const std::string spare = FreeName(folder, "OLD");
  if (spare.empty() || !MoveFileA(real.c_str(), spare.c_str())) {
    DeleteFileA(temp.c_str());
    return false;
  }
  // For a moment neither file bears the old name. If this move fails, the original is moved back
  // and the new file dropped.
  if (!MoveFileA(temp.c_str(), real.c_str())) {
    MoveFileA(spare.c_str(), real.c_str());
    DeleteFileA(temp.c_str());
    return false;
  }
  // WriteNew created the file with normal attributes, so these four are carried over from the
  // original.
  const DWORD keep = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
  if (d.dwFileAttributes & keep) SetFileAttributesA(real.c_str(), d.dwFileAttributes & keep);
  // DeleteFileA refuses a read-only file, so the attribute is cleared first. The edit is complete
  // by now, and a spare that cannot be deleted does not change the answer.
  SetFileAttributesA(spare.c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileA(spare.c_str());
  return true;
}

bool EditIniFile(const std::string& path, const std::vector<ReplacementPair>& pairs) {
  if (pairs.empty()) return true;
  if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) return Missing();
  const size_t smallest = SmallestOldLength(pairs);
  std::vector<char> buf(kProfileBuffer + 1);
  const DWORD n = GetPrivateProfileSectionNamesA(buf.data(), kProfileBuffer, path.c_str());
  std::vector<std::string> sections;
  // A section name that occurs twice is kept once, ignoring case, so that no section is edited
  // twice.
  for (const std::string& s : List(buf.data(), n))
    if (std::none_of(sections.begin(), sections.end(), [&](const std::string& t) { return SameText(s, t); }))
      sections.push_back(s);
  bool ok = true;
  for (const std::string& section : sections) {
    const DWORD m = GetPrivateProfileSectionA(section.c_str(), buf.data(), kProfileBuffer, path.c_str());
    std::vector<std::pair<std::string, std::string>> entries;
    std::map<std::string, int> seen;
    // The lines are copied and counted before the first write, so that seen already knows about a
    // repeated key further down. Counting under the upper-cased key makes Path and PATH the same
    // key.
    for (const std::string& line : List(buf.data(), m)) {
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;  // a key without a value
      entries.emplace_back(line.substr(0, eq), line.substr(eq + 1));
      ++seen[Upper(line.substr(0, eq))];
    }
    for (const auto& [key, value] : entries) {
      // A value shorter than the shortest old text cannot hold one, which saves the search.
      if (value.empty() || value.size() < smallest) continue;
      std::string edited;
      if (!ReplaceInText(value, pairs, &edited)) continue;
      // Twice in the section: a write would land on the first line only.
      if (seen[Upper(key)] > 1 || edited.size() > kProfileBuffer ||
          !WritePrivateProfileStringA(section.c_str(), key.c_str(), edited.c_str(), path.c_str()))
        ok = false;
    }
  }
  return ok;
}

namespace {

bool ReadText(HKEY key, const std::string& name, std::string* text) {
  DWORD type = 0, length = 0;
  // Asks for type and length only; data of another type, REG_EXPAND_SZ included, is refused.
  if (RegQueryValueExA(key, name.c_str(), nullptr, &type, nullptr, &length) != 0 || type != REG_SZ) return false;
  std::string data(length + 1, '\0');
  // If the value has grown since the first query, this call fails and the value is treated as
  // unreadable.
  if (RegQueryValueExA(key, name.c_str(), nullptr, &type, reinterpret_cast<uint8_t*>(data.data()), &length) != 0)
    return false;
  data.resize(std::min<size_t>(length, data.size()));
  // Registry text may be stored without its NUL or with more than one, so it is cut at the first.
  const size_t nul = data.find('\0');
  if (nul != std::string::npos) data.resize(nul);
  *text = data;
  return true;
}

bool SetText(HKEY key, const std::string& name, const std::string& text) {
  // The stored length counts the closing NUL, as REG_SZ expects.
  return RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const uint8_t*>(text.c_str()),
                        static_cast<DWORD>(text.size() + 1)) == 0;
}

}  // namespace

bool EditRegistry(HKEY parent, const char* subkey, const std::vector<ReplacementPair>& pairs,
                  const RegistryProgress& progress) {
  if (pairs.empty()) return true;
  // With a null subkey the caller's own key is edited, and it is not closed at the end.
  HKEY key = parent;
  if (subkey && RegOpenKeyExA(parent, subkey, 0, KEY_ALL_ACCESS, &key) != 0) return true;
  const size_t smallest = SmallestOldLength(pairs);
  bool ok = true;

  // The names first: renaming a value changes the enumeration's order, so
  // editing while enumerating would pass values over.
  DWORD longestName = 0;
  if (RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &longestName, nullptr,
                       nullptr, nullptr) != 0)
    longestName = 16383;
  std::vector<std::string> names;
  std::vector<char> nameBuf(longestName + 2);
  for (DWORD i = 0;; ++i) {
    DWORD chars = static_cast<DWORD>(nameBuf.size()), type = 0;
    const LONG rc = RegEnumValueA(key, i, nameBuf.data(), &chars, nullptr, &type, nullptr, nullptr);
    // The name did not fit: the buffer doubles and the same index is tried again. At index 0 the
    // decrement wraps the unsigned i and the loop's increment brings it back to 0.
    if (rc == static_cast<LONG>(w32err::kMoreData)) {
      nameBuf.resize(nameBuf.size() * 2);
      --i;
      continue;
    }
    if (rc != 0) break;
    if (type == REG_SZ) names.emplace_back(nameBuf.data(), chars);
  }
  for (const std::string& name : names) {
    std::string data, edited;
    if (!ReadText(key, name, &data)) continue;
    // The data goes first and the name after it, since the rename below reads the value again and
    // so carries the edited data along.
    if (data.size() + 1 >= smallest && ReplaceInText(data, pairs, &edited) && !SetText(key, name, edited)) ok = false;
    if (name.size() < smallest || !ReplaceInText(name, pairs, &edited)) continue;
    std::string current, taken;
    // A value of the new name already there is not overwritten.
    DWORD type = 0, length = 0;
    // The registry has no call to rename a value, so it is written under the new name and only
    // then deleted under the old one. A failure in between leaves the old value in place.
    if (RegQueryValueExA(key, edited.c_str(), nullptr, &type, nullptr, &length) == 0 || !ReadText(key, name, &current) ||
        !SetText(key, edited, current) || RegDeleteValueA(key, name.c_str()) != 0)
      ok = false;
  }

  // Only values are renamed; the names of the keys themselves stay as they are.
  std::vector<std::string> subkeys;
  std::vector<char> keyBuf(16384);
  for (DWORD i = 0;; ++i) {
    DWORD chars = static_cast<DWORD>(keyBuf.size());
    if (RegEnumKeyExA(key, i, keyBuf.data(), &chars, nullptr, nullptr, nullptr, nullptr) != 0) break;
    subkeys.emplace_back(keyBuf.data(), chars);
  }
  // Each subkey gets an equal share of the range. With begin 0, end 100 and three subkeys the
  // shares are 0 to 33, 33 to 66 and 66 to 100. The 64-bit type keeps span * i from overflowing,
  // and with no subkeys the loop and its division are skipped.
  const int64_t n = static_cast<int64_t>(subkeys.size()), span = progress.end - progress.begin;
  for (int64_t i = 0; i < n; ++i) {
    RegistryProgress child;
    child.report = progress.report;
    child.begin = static_cast<int32_t>(progress.begin + span * i / n);
    child.end = static_cast<int32_t>(progress.begin + span * (i + 1) / n);
    // The recursive call stands before ok, so the remaining subkeys are still edited after one has
    // failed.
    ok = EditRegistry(key, subkeys[static_cast<size_t>(i)].c_str(), pairs, child) && ok;
    if (progress.report) progress.report(child.end);
  }
  if (subkey) RegCloseKey(key);
  return ok;
}

bool EditShortcut(const std::string& path, const std::vector<ReplacementPair>& pairs) {
  if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) return Missing();
  // COM must already be initialized on the calling thread.
  IShellLinkA* link = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                              reinterpret_cast<void**>(&link))))
    return false;
  IPersistFile* file = nullptr;
  bool ok = false;
  if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) &&
      SUCCEEDED(file->Load(shellWide(path.c_str()).c_str(), STGM_READ))) {
    ok = true;
    bool changed = false;
    // Each field on its own: a new target does not keep the old folder.
    auto edit = [&](const char* text, auto set) {
      std::string edited;
      if (!ReplaceInText(text, pairs, &edited)) return;
      // A refused field keeps its old text and turns the answer false, but changes to the other
      // fields can still be saved.
      if (edited.size() > kField || FAILED(set(edited.c_str()))) {
        ok = false;
        return;
      }
      changed = true;
    };
    char buf[MAX_PATH] = {};
    // Tested for S_OK and not with SUCCEEDED, because GetPath answers the success code S_FALSE for
    // a link without a path. SLGP_RAWPATH leaves environment variables unexpanded, so they are not
    // written back as fixed paths.
    if (link->GetPath(buf, MAX_PATH, nullptr, SLGP_RAWPATH) == S_OK)
      edit(buf, [&](const char* s) { return link->SetPath(s); });
    // Emptied before each call, so that text from the field before cannot be taken for this one.
    buf[0] = '\0';
    if (SUCCEEDED(link->GetWorkingDirectory(buf, MAX_PATH)))
      edit(buf, [&](const char* s) { return link->SetWorkingDirectory(s); });
    buf[0] = '\0';
    if (SUCCEEDED(link->GetArguments(buf, MAX_PATH))) edit(buf, [&](const char* s) { return link->SetArguments(s); });
    buf[0] = '\0';
    int index = 0;
    // The icon index is read along with the path and handed back unchanged, since SetIconLocation
    // sets both.
    if (SUCCEEDED(link->GetIconLocation(buf, MAX_PATH, &index)))
      edit(buf, [&](const char* s) { return link->SetIconLocation(s, index); });
    // A link that no longer finds its target is not saved.
    if (changed && !(link->Resolve(nullptr, 4 | SLR_NO_UI) == S_OK && SUCCEEDED(file->Save(nullptr, 1)))) ok = false;
  }
  if (file) file->Release();
  link->Release();
  return ok;
}

bool EditPifFile(const std::string& path, const std::vector<ReplacementPair>& pairs) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Missing();
  uint8_t head[164];
  DWORD got = 0;
  bool ok = ReadFile(h, head, sizeof head, &got, nullptr) != 0;
  bool changed = false;
  // A file shorter than the header is left alone and counts as done.
  if (ok && got == sizeof head) {
    struct Field {
      size_t offset, size;
    };
    for (const Field f : {Field{36, 63}, Field{101, 64}}) {
      const char* start = reinterpret_cast<const char*>(head + f.offset);
      const std::string text(start, strnlen(start, f.size));
      std::string edited;
      if (!ReplaceInText(text, pairs, &edited)) continue;
      // The field holds 62 characters and a NUL: a longer text stays out.
      if (edited.size() > 62) {
        ok = false;
        continue;
      }
      std::memset(head + f.offset, 0, f.size);
      std::memcpy(head + f.offset, edited.data(), edited.size());
      changed = true;
    }
  }
  if (changed) {
    DWORD written = 0;
    // Reading moved the file pointer, so it goes back to the start; the header is then overwritten
    // in place and the rest of the file stays. The trailing ok keeps an earlier refusal in the
    // answer.
    ok = SetFilePointerEx(h, 0, nullptr, FILE_BEGIN) && WriteFile(h, head, sizeof head, &written, nullptr) &&
         written == sizeof head && ok;
  }
  ok = CloseHandle(h) && ok;
  return ok;
}

}  // namespace ksutil
