/*
 * Maps registry calls onto hive files inside a machine's Windows volume. A call turns its root and
 * path into a canonical pair, finds the hive file and the key path inside it, loads the hive, runs
 * an operation on it and, for an edit that changed something, writes the whole file back. The two
 * top roots have no hive file, so calls on them are answered separately or refused. Loaded bytes
 * and parsed hives sit in one process-wide cache guarded by a mutex, and each use of an entry
 * first compares the file's current stamp. The rest builds fresh hives and the folders their
 * values name, for seeding a volume.
 */
#include "platform/registry/registry.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>

namespace vtm::reg {

namespace {

// Hive files are read whole; NT 4.0 would not load anything near this size.
constexpr uint64_t kMaxHiveFile = 256u << 20;

// Serves both as the list of names Locate accepts below HKEY_LOCAL_MACHINE and as the order in
// which TopHives lists them, so reordering it changes what an enumeration index returns.
constexpr const char* kMachineHives[] = {"SAM", "SECURITY", "SOFTWARE", "SYSTEM"};

// The hive files read last, kept while their view's stamp says they are
// unchanged, so that a run of registry calls reads a hive once.  A stamp taken
// within kRacyNs of the file's change may have missed a second change in the
// same clock tick: such a copy serves no later call.
struct CachedHive {
  // The stamp token the bytes were read under; an entry is used while the file's present token
  // equals it.
  std::string token;
  // False when the file had changed too shortly before it was stamped; the entry then stays in the
  // map but is passed over by both readers.
  bool trusted = false;
  std::vector<uint8_t> bytes;
  // Parsed at the second read of unchanged bytes, for callers that only read.
  std::shared_ptr<Hive> parsed;
};
// 100 ms, in nanoseconds.
constexpr int64_t kRacyNs = 100000000;
// Guards g_cache and the entries in it, including the lazy parse. It is not recursive, so it must
// be released before calling a function that takes it.
std::mutex g_cacheMu;
std::map<std::string, CachedHive> g_cache;
// Atomic because it is incremented and read without g_cacheMu.
std::atomic<uint64_t> g_hiveReads{0};

// Wall-clock time rather than a monotonic clock, since the result is compared with a file's change
// time.
int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

std::string Upper(std::string s) {
  // The cast to unsigned char matters: toupper on a negative char value is undefined.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Empty parts are dropped, so leading, trailing and doubled separators vanish: "\A\\B\" gives
// {"A", "B"}, and "" or "\" gives an empty list.
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  // The bound includes path.size(): after a trailing separator i equals the size, find returns
  // npos, nothing is pushed and i moves past the end.
  while (i <= path.size()) {
    size_t j = path.find('\\', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// Returns an empty string when from is at or past the end, which callers use for a path that stops
// at the hive's root.
std::string Join(const std::vector<std::string>& parts, size_t from) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) {
    if (!out.empty()) out += '\\';
    out += parts[i];
  }
  return out;
}

// "C:\WINNT" -> 'C' and "\WINNT".
bool SplitWindowsDirectory(const std::string& windir, char* letter, std::string* dir) {
  // A drive letter and colon are required; a failure leaves both outputs untouched.
  if (windir.size() < 2 || windir[1] != ':' || !std::isalpha(static_cast<unsigned char>(windir[0])))
    return false;
  *letter = static_cast<char>(std::toupper(static_cast<unsigned char>(windir[0])));
  // Rebuilding from the parts normalizes separators: "C:\WINNT\" gives "\WINNT", and "C:\" gives
  // an empty dir, so that dir + "\system32" is well formed either way.
  std::string rest = windir.substr(2);
  auto parts = Split(rest);
  dir->clear();
  for (const auto& p : parts) *dir += "\\" + p;
  return true;
}

// HKEY_LOCAL_MACHINE or HKEY_USERS itself: a list of hives, no hive of its own.
// Call with a canonical root.
bool IsTopRoot(RootKey root, const std::string& path) {
  return (root == RootKey::kLocalMachine || root == RootKey::kUsers) && Split(path).empty();
}

// The "SYSTEM\CurrentControlSet" link: the set that Select\Current names.
int ResolveControlSet(const Hive& hive, std::string* path) {
  // The link is recognized only as the first part of the path. Any other path is left as it was
  // and succeeds without looking at Select.
  auto parts = Split(*path);
  if (parts.empty() || Upper(parts[0]) != "CURRENTCONTROLSET") return 0;
  uint32_t current = 0;
  // Zero and values above 999 name no set; the upper limit also keeps the name at three digits.
  if (hive.GetDword("Select", "Current", &current) != 0 || current == 0 || current > 999)
    return winerror::kFileNotFound;
  char name[32];
  // With Current = 1, "CurrentControlSet\Control" becomes "ControlSet001\Control".
  std::snprintf(name, sizeof name, "ControlSet%03u", current);
  parts[0] = name;
  *path = Join(parts, 0);
  return 0;
}

}  // namespace

// Applying it twice gives the same result, because the roots it produces fall into the last branch
// and the path is already cleaned. Public calls rely on this: they canonicalize, and Locate does
// so again.
void CanonicalPath(RootKey* root, std::string* path) {
  std::string rest = Join(Split(*path), 0);
  if (*root == RootKey::kCurrentUser) {
    *root = RootKey::kUsers;
    *path = rest.empty() ? std::string(kUserSid) : std::string(kUserSid) + "\\" + rest;
  } else if (*root == RootKey::kClassesRoot) {
    *root = RootKey::kLocalMachine;
    *path = rest.empty() ? std::string("SOFTWARE\\Classes") : "SOFTWARE\\Classes\\" + rest;
  } else {
    *path = rest;
  }
}

int ParseNtRegistryPath(const std::string& ntPath, RootKey* root, std::string* path) {
  auto parts = Split(ntPath);
  // The leading backslash leaves no empty part, so "\Registry\Machine\System" splits into three
  // parts with "Registry" first. The outputs are not touched on failure.
  if (parts.size() < 2 || Upper(parts[0]) != "REGISTRY") return winerror::kFileNotFound;
  std::string top = Upper(parts[1]);
  if (top == "MACHINE") {
    *root = RootKey::kLocalMachine;
    *path = Join(parts, 2);
    return 0;
  }
  // Must come before the general user case, which would otherwise take ".DEFAULT" for a user name
  // and send it to HKEY_CURRENT_USER. The name stays in the path here because kUsers paths begin
  // with it.
  if (top == "USER" && parts.size() >= 3 && Upper(parts[2]) == kDefaultUser) {
    *root = RootKey::kUsers;
    *path = Join(parts, 2);
    return 0;
  }
  // The user part is dropped without being compared to kUserSid: whatever user is named, the path
  // goes to the current user.
  if (top == "USER" && parts.size() >= 3) {
    *root = RootKey::kCurrentUser;
    *path = Join(parts, 3);
    return 0;
  }
  return winerror::kFileNotFound;
}

Registry::Registry(Machine& machine) : machine_(machine) {}

// Works on names alone and does not check that the hive file exists. Success with an empty
// out->file means the path is a top root; Run turns that into an access error. For example,
// HKEY_CLASSES_ROOT\.txt with Windows in C:\WINNT gives letter 'C', file
// "\WINNT\system32\config\SOFTWARE" and path "Classes\.txt".
int Registry::Locate(RootKey rootIn, const std::string& pathIn, HiveLocation* out) const {
  *out = HiveLocation{};
  RootKey root = rootIn;
  std::string path = pathIn;
  CanonicalPath(&root, &path);
  std::string dir;
  if (!SplitWindowsDirectory(machine_.WindowsDirectory(), &out->letter, &dir)) return winerror::kPathNotFound;
  auto parts = Split(path);
  if (parts.empty()) return 0;  // HKEY_LOCAL_MACHINE or HKEY_USERS itself: no hive
  if (root == RootKey::kUsers) {
    const std::string user = Upper(parts[0]);
    if (user == Upper(kUserSid))
      out->file = dir + "\\Profiles\\" + kProfileUser + "\\NTUSER.DAT";
    else if (user == kDefaultUser)
      out->file = dir + "\\system32\\config\\DEFAULT";
    else
      return winerror::kFileNotFound;
    out->path = Join(parts, 1);
    return 0;
  }
  // The upper-cased name is used for the lookup and for the file name, so "software" and
  // "SOFTWARE" reach the same file.
  std::string hive = Upper(parts[0]);
  if (std::find(std::begin(kMachineHives), std::end(kMachineHives), hive) == std::end(kMachineHives))
    return winerror::kFileNotFound;
  out->file = dir + "\\system32\\config\\" + hive;
  out->path = Join(parts, 1);
  out->systemHive = hive == "SYSTEM";
  return 0;
}

uint64_t Registry::HiveFileReads() { return g_hiveReads.load(); }

// The cache is shared by all Registry objects in the process, so the key carries the machine's
// folder and the view's address as well as the file. Upper-casing the file makes spellings that
// differ in case share an entry.
std::string Registry::CacheKey(const FileView* view, const std::string& file) const {
  return machine_.Dir() + "|" + std::to_string(reinterpret_cast<uintptr_t>(view)) + "|" + Upper(file);
}

// Gives the caller a hive of its own, parsed from cached bytes when the stamp matches and from the
// file otherwise. Edits depend on this: changes to the result do not reach the cache.
int Registry::ReadHiveFile(FileView* view, const std::string& file, std::unique_ptr<Hive>* out) {
  // The stamp comes before the bytes: a change in between gives the next
  // call another stamp.
  // A change after the stamp falls in a later clock tick than the one the
  // stamp shows when that one lies kRacyNs before the stamp was taken.
  const int64_t stampedAt = NowNs();
  FileStamp stamp;
  const bool stamped = view->Stamp(file, &stamp);
  const std::string key = CacheKey(view, file);
  // A view that cannot stamp the file bypasses the cache entirely: nothing is looked up here and
  // nothing is stored below.
  if (stamped) {
    std::lock_guard<std::mutex> g(g_cacheMu);
    auto it = g_cache.find(key);
    if (it != g_cache.end() && it->second.trusted && it->second.token == stamp.token)
      return Hive::Load(it->second.bytes, out);
  }
  // Counted before the open, so attempts that fail are included.
  ++g_hiveReads;
  std::unique_ptr<OpenFile> f;
  int rc = view->Open(file, OpenMode::kOpenExisting, false, &f);
  if (rc == winerror::kPathNotFound) rc = winerror::kFileNotFound;  // no config folder: no hive
  if (rc) return rc;
  uint64_t size = f->Size();
  // Checked before the buffer is allocated, so an oversized file costs no memory.
  if (size > kMaxHiveFile) {
    f->Close();
    return regerror::kBadDb;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  size_t done = 0;
  // Read may return fewer bytes than asked, so the loop continues at offset done. A successful
  // read of zero bytes is turned into an error, as the loop would otherwise not end.
  while (done < bytes.size()) {
    size_t got = 0;
    rc = f->Read(done, bytes.data() + done, bytes.size() - done, &got);
    if (rc == 0 && got == 0) rc = winerror::kReadFault;  // shorter than it said
    if (rc) {
      f->Close();
      return rc;
    }
    done += got;
  }
  f->Close();
  if (stamped) {
    std::lock_guard<std::mutex> g(g_cacheMu);
    // A machine has a few hives; entries of machines gone are dropped now and then.
    if (g_cache.size() >= 32 && !g_cache.count(key)) g_cache.clear();
    // Creates the entry or overwrites the stale one under the same key.
    CachedHive& c = g_cache[key];
    c.token = stamp.token;
    // A file changed 40 ms before the stamp is stored untrusted and read again at the next call;
    // one changed 150 ms before is trusted. A change time later than stampedAt gives a negative
    // difference and is untrusted too.
    c.trusted = stampedAt - stamp.changedNs >= kRacyNs;
    c.bytes = bytes;
    // The old parsed hive belongs to the old bytes. Readers still holding it keep it alive through
    // their own shared_ptr.
    c.parsed.reset();
  }
  return Hive::Load(bytes, out);
}

// With an unchanged, trusted file the first call reads the bytes and returns a private hive, the
// second parses the cached bytes and stores the result, and later calls share that object. A hive
// read once is thus not parsed a second time just to fill the cache.
int Registry::ReadHiveShared(FileView* view, const std::string& file, std::shared_ptr<Hive>* out) {
  FileStamp stamp;
  if (view->Stamp(file, &stamp)) {
    std::lock_guard<std::mutex> g(g_cacheMu);
    auto it = g_cache.find(CacheKey(view, file));
    if (it != g_cache.end() && it->second.trusted && it->second.token == stamp.token) {
      if (!it->second.parsed) {
        std::unique_ptr<Hive> h;
        // On failure parsed stays null, so the next call tries the parse again.
        if (int rc = Hive::Load(it->second.bytes, &h)) return rc;
        it->second.parsed = std::move(h);
      }
      *out = it->second.parsed;
      return 0;
    }
  }
  // The lock has gone out of scope here, as it must: ReadHiveFile locks g_cacheMu itself.
  std::unique_ptr<Hive> h;
  if (int rc = ReadHiveFile(view, file, &h)) return rc;
  *out = std::move(h);
  return 0;
}

int Registry::WriteHiveFile(FileView* view, const std::string& file, const Hive& hive) {
  {
    // Written or not, the file is read again at the next call.
    std::lock_guard<std::mutex> g(g_cacheMu);
    // Dropped before anything can fail, so no early return below leaves the old entry in place.
    g_cache.erase(CacheKey(view, file));
  }
  std::vector<uint8_t> bytes;
  // Serialized before the file is opened, so a hive that cannot be serialized leaves the file
  // alone.
  if (int rc = hive.Serialize(&bytes)) return rc;
  std::unique_ptr<OpenFile> f;
  if (int rc = view->Open(file, OpenMode::kOpenAlways, true, &f)) return rc;
  // The view works on a private copy; nothing reaches the volume before Close.
  int rc = f->Write(0, bytes.data(), bytes.size());
  // Cuts off the old tail when the new hive is shorter than the file was.
  if (rc == 0) rc = f->SetSize(bytes.size());
  if (rc) return rc;  // dropping the file unclosed discards the change
  // The change takes effect here, so the result of Close decides whether the write succeeded.
  return f->Close();
}

// Takes a path without a drive and makes each missing level from the top down:
// "\WINNT\system32\config" tries "\WINNT", then "\WINNT\system32", then the whole. Folders made
// before a failure stay.
int Registry::MakeDirs(FileView* view, const std::string& dir) {
  std::string at;
  for (const auto& part : Split(dir)) {
    at += "\\" + part;
    DirEntry e;
    if (view->Stat(at, &e) == 0) {
      // A plain file in the middle of the path cannot hold folders, so this stops with an error
      // rather than trying to go below it.
      if (!(e.attributes & fileattr::kDirectory)) return winerror::kPathNotFound;
      continue;
    }
    int rc = view->MakeDir(at);
    // A folder that appeared between Stat and MakeDir is as good as one made here.
    if (rc && rc != winerror::kAlreadyExists) return rc;
  }
  return 0;
}

// The common path of Edit and Read: locate, load, resolve CurrentControlSet, call fn, then write
// back if needed. The first error ends the call and is returned.
int Registry::Run(RootKey root, const std::string& path, bool write, const EditFn& fn) {
  HiveLocation loc;
  if (int rc = Locate(root, path, &loc)) return rc;
  // This is what refuses writes to a top root; the setters have no check of their own and rely on
  // it.
  if (loc.file.empty()) return winerror::kAccessDenied;  // HKEY_LOCAL_MACHINE holds no values
  int err = 0;
  FileView* view = machine_.View(loc.letter, &err);
  if (!view) return err ? err : winerror::kPathNotFound;
  // A read shares the parsed hive with other reads while its file is
  // unchanged; an edit works on a copy of its own.
  std::shared_ptr<Hive> hive;
  if (write) {
    std::unique_ptr<Hive> own;
    if (int rc = ReadHiveFile(view, loc.file, &own)) return rc;
    hive = std::move(own);
  } else if (int rc = ReadHiveShared(view, loc.file, &hive)) {
    return rc;
  }
  // Resolved against the hive just loaded, so a changed Select\Current takes effect at the next
  // call. Within an edit, fn keeps the path resolved before it ran.
  std::string inHive = loc.path;
  if (loc.systemHive)
    if (int rc = ResolveControlSet(*hive, &inHive)) return rc;
  // The cache lock is not held while fn runs, so fn does not block other registry calls.
  const int rc = fn(*hive, inHive);
  if (!write && hive->Modified()) {
    // A reader that changed the shared hive: it is parsed afresh next time.
    std::lock_guard<std::mutex> g(g_cacheMu);
    g_cache.erase(CacheKey(view, loc.file));
  }
  // When fn fails in an edit, its private copy is dropped and the file stays as it was, even if
  // some steps had already changed the hive.
  if (rc) return rc;
  // An edit that changed nothing leaves the file unwritten.
  if (write && hive->Modified()) return WriteHiveFile(view, loc.file, *hive);
  return 0;
}

int Registry::Edit(RootKey root, const std::string& path, const EditFn& fn) { return Run(root, path, true, fn); }

int Registry::Read(RootKey root, const std::string& path, const EditFn& fn) { return Run(root, path, false, fn); }

// Every public call works on the canonical root and path.
#define VT_CANONICAL()             \
  RootKey root = rootIn;           \
  std::string path = pathIn;       \
  CanonicalPath(&root, &path)

int Registry::OpenKey(RootKey rootIn, const std::string& pathIn) {
  VT_CANONICAL();
  // Answered here because Run would refuse a top root with an access error, although the key
  // exists.
  if (IsTopRoot(root, path)) return 0;
  return Read(root, path, [](Hive& h, const std::string& p) {
    return h.KeyExists(p) ? 0 : winerror::kFileNotFound;
  });
}

int Registry::CreateKey(RootKey rootIn, const std::string& pathIn, bool* created) {
  VT_CANONICAL();
  // Set before the early returns, so the caller finds a defined value also on failure or for a top
  // root.
  if (created) *created = false;
  if (IsTopRoot(root, path)) return 0;
  // Hives are not made by creating keys: a key right below HKEY_LOCAL_MACHINE
  // or HKEY_USERS must exist.
  HiveLocation loc;
  // Turns an unknown hive name, such as HKEY_LOCAL_MACHINE\Foo, into an access error. Other Locate
  // errors are ignored here, since Edit locates the path again and reports them.
  if (Locate(root, path, &loc) == winerror::kFileNotFound) return winerror::kAccessDenied;
  return Edit(root, path, [created](Hive& h, const std::string& p) { return h.CreateKey(p, created); });
}

int Registry::DeleteKey(RootKey rootIn, const std::string& pathIn) {
  // A root's own key stays, also where the root stands for a key inside another.
  if (Split(pathIn).empty()) return winerror::kAccessDenied;
  VT_CANONICAL();
  // The check above sees only an empty input path. For HKEY_LOCAL_MACHINE\SOFTWARE the path inside
  // the hive is empty, and the decision is left to Hive::DeleteKey.
  return Edit(root, path, [](Hive& h, const std::string& p) { return h.DeleteKey(p, false); });
}

int Registry::EnumKey(RootKey rootIn, const std::string& pathIn, uint32_t index, std::string* name) {
  VT_CANONICAL();
  if (IsTopRoot(root, path)) {
    // The hives whose files exist, in NT's order.
    std::vector<std::string> names;
    if (int rc = TopHives(root, &names)) return rc;
    // The list is built anew for each index, so a hive file that appears or goes during an
    // enumeration shifts the later indexes.
    if (index >= names.size()) return regerror::kNoMoreItems;
    *name = names[index];
    return 0;
  }
  return Read(root, path, [&](Hive& h, const std::string& p) { return h.EnumKey(p, index, name); });
}

int Registry::QueryKeyInfo(RootKey rootIn, const std::string& pathIn, KeyInfo* info) {
  VT_CANONICAL();
  if (IsTopRoot(root, path)) {
    *info = KeyInfo{};
    std::vector<std::string> names;
    if (int rc = TopHives(root, &names)) return rc;
    // Only the subkey fields are filled; the others keep their defaults. With all four machine
    // hives present, subkeys is 4 and the longest name is 8 characters ("SECURITY", "SOFTWARE").
    info->subkeys = static_cast<uint32_t>(names.size());
    for (const auto& n : names)
      info->maxSubkeyNameChars = std::max<uint32_t>(info->maxSubkeyNameChars, static_cast<uint32_t>(n.size()));
    return 0;
  }
  return Read(root, path, [&](Hive& h, const std::string& p) { return h.QueryKeyInfo(p, info); });
}

int Registry::EnumValue(RootKey rootIn, const std::string& pathIn, uint32_t index, std::string* name,
                        uint32_t* type, std::vector<uint8_t>* data) {
  VT_CANONICAL();
  // A top root has no values, so any index is already past the end; lookups by name report
  // file-not-found instead.
  if (IsTopRoot(root, path)) return regerror::kNoMoreItems;
  return Read(root, path, [&](Hive& h, const std::string& p) { return h.EnumValue(p, index, name, type, data); });
}

int Registry::QueryValue(RootKey rootIn, const std::string& pathIn, const std::string& name, uint32_t* type,
                         std::vector<uint8_t>* data) {
  VT_CANONICAL();
  if (IsTopRoot(root, path)) return winerror::kFileNotFound;
  return Read(root, path, [&](Hive& h, const std::string& p) { return h.QueryValue(p, name, type, data); });
}

int Registry::SetValue(RootKey rootIn, const std::string& pathIn, const std::string& name, uint32_t type,
                       const std::vector<uint8_t>& data) {
  VT_CANONICAL();
  // No top-root check: Run answers with kAccessDenied there, whereas deleting or renaming a value
  // reports that it is not found.
  return Edit(root, path, [&](Hive& h, const std::string& p) { return h.SetValue(p, name, type, data); });
}

int Registry::DeleteValue(RootKey rootIn, const std::string& pathIn, const std::string& name) {
  VT_CANONICAL();
  if (IsTopRoot(root, path)) return winerror::kFileNotFound;
  return Edit(root, path, [&](Hive& h, const std::string& p) { return h.DeleteValue(p, name); });
}

int Registry::RenameValue(RootKey rootIn, const std::string& pathIn, const std::string& oldName,
                          const std::string& newName) {
  VT_CANONICAL();
  if (IsTopRoot(root, path)) return winerror::kFileNotFound;
  return Edit(root, path, [&](Hive& h, const std::string& p) { return h.RenameValue(p, oldName, newName); });
}

int Registry::GetString(RootKey rootIn, const std::string& pathIn, const std::string& name, std::string* out) {
  VT_CANONICAL();
  if (IsTopRoot(root, path)) return winerror::kFileNotFound;
  return Read(root, path, [&](Hive& h, const std::string& p) { return h.GetString(p, name, out); });
}

int Registry::SetString(RootKey rootIn, const std::string& pathIn, const std::string& name, const std::string& text,
                        uint32_t type) {
  VT_CANONICAL();
  return Edit(root, path, [&](Hive& h, const std::string& p) { return h.SetString(p, name, text, type); });
}

int Registry::GetDword(RootKey rootIn, const std::string& pathIn, const std::string& name, uint32_t* out) {
  VT_CANONICAL();
  if (IsTopRoot(root, path)) return winerror::kFileNotFound;
  return Read(root, path, [&](Hive& h, const std::string& p) { return h.GetDword(p, name, out); });
}

int Registry::SetDword(RootKey rootIn, const std::string& pathIn, const std::string& name, uint32_t value) {
  VT_CANONICAL();
  return Edit(root, path, [&](Hive& h, const std::string& p) { return h.SetDword(p, name, value); });
}

int Registry::GetMultiString(RootKey rootIn, const std::string& pathIn, const std::string& name,
                             std::vector<std::string>* out) {
  VT_CANONICAL();
  if (IsTopRoot(root, path)) return winerror::kFileNotFound;
  return Read(root, path, [&](Hive& h, const std::string& p) { return h.GetMultiString(p, name, out); });
}

int Registry::SetMultiString(RootKey rootIn, const std::string& pathIn, const std::string& name,
                             const std::vector<std::string>& strings) {
  VT_CANONICAL();
  return Edit(root, path, [&](Hive& h, const std::string& p) { return h.SetMultiString(p, name, strings); });
}

#undef VT_CANONICAL

int Registry::TopHives(RootKey root, std::vector<std::string>* names) {
  names->clear();
  HiveLocation loc;
  // Used for the drive letter and the config folder; the SYSTEM file itself need not exist.
  if (int rc = Locate(RootKey::kLocalMachine, "SYSTEM", &loc)) return rc;
  int err = 0;
  FileView* view = machine_.View(loc.letter, &err);
  if (!view) return err ? err : winerror::kPathNotFound;
  // A folder bearing a hive's name does not count as a hive.
  auto exists = [&](const std::string& file) {
    DirEntry e;
    return view->Stat(file, &e) == 0 && !(e.attributes & fileattr::kDirectory);
  };
  if (root == RootKey::kLocalMachine) {
    // The + 1 keeps the trailing backslash, giving "\WINNT\system32\config\" to which the hive
    // name is appended.
    const std::string config = loc.file.substr(0, loc.file.rfind('\\') + 1);
    for (const char* hive : kMachineHives)
      if (exists(config + hive)) names->push_back(hive);
    return 0;
  }
  // HKEY_USERS: the default profile's hive, then the user's, as NT loads them.
  for (const char* user : {kDefaultUser, kUserSid}) {
    HiveLocation u;
    if (Locate(RootKey::kUsers, user, &u) == 0 && exists(u.file)) names->push_back(user);
  }
  return 0;
}

std::unique_ptr<Hive> Registry::NewSystemHive() {
  auto h = std::make_unique<Hive>();
  const std::string sm = "ControlSet001\\Control\\Session Manager";
  h->CreateKey(sm);
  h->SetMultiString(sm, "BootExecute", {"autocheck autochk *"});
  h->CreateKey("Select");
  // Names the ControlSet001 built above, so CurrentControlSet resolves in a fresh hive. A change
  // to either number or name needs the other changed too.
  h->SetDword("Select", "Current", 1);
  h->SetDword("Select", "Default", 1);
  h->SetDword("Select", "Failed", 0);
  h->SetDword("Select", "LastKnownGood", 1);
  h->CreateKey("DISK");
  return h;
}

namespace {

const char* const kExplorer = "Microsoft\\Windows\\CurrentVersion\\Explorer";

// Where a shell folder lies below a profile, by the value's name.
struct ShellFolder {
  // The name of the registry value, which can differ from the folder's own name, as "Startup"
  // does.
  const char* value;
  const char* below;  // below the profile folder
};
// Read by NewUserHive for the values and by SeededFolders for the folders on disk, so a new entry
// shows up in both.
constexpr ShellFolder kUserFolders[] = {
    {"AppData", "Application Data"}, {"Desktop", "Desktop"},     {"Favorites", "Favorites"},
    {"NetHood", "NetHood"},          {"Personal", "Personal"},   {"PrintHood", "PrintHood"},
    {"Programs", "Start Menu\\Programs"}, {"Recent", "Recent"},  {"SendTo", "SendTo"},
    {"Start Menu", "Start Menu"},    {"Startup", "Start Menu\\Programs\\Startup"},
    {"Templates", "Templates"},
};
// The same for the All Users profile, used by NewSoftwareHive and SeededFolders.
constexpr ShellFolder kCommonFolders[] = {
    {"Common Desktop", "Desktop"},
    {"Common Programs", "Start Menu\\Programs"},
    {"Common Start Menu", "Start Menu"},
    {"Common Startup", "Start Menu\\Programs\\Startup"},
};

// "C:\WINNT" -> "C:".
std::string DriveOf(const std::string& windir) { return windir.size() >= 2 ? windir.substr(0, 2) : windir; }

// Shell Folders holds the paths; User Shell Folders the same through the
// profile's variable, as NT keeps them.
void PutShellFolders(Hive& h, const std::string& key, const ShellFolder* folders, size_t count,
                     const std::string& profile, const std::string& profileVariable) {
  h.CreateKey(key + "\\Shell Folders");
  h.CreateKey(key + "\\User Shell Folders");
  for (size_t i = 0; i < count; ++i) {
    // For "Programs" in a user hive this stores "C:\WINNT\Profiles\Administrator\Start
    // Menu\Programs" here and "%USERPROFILE%\Start Menu\Programs" below, the latter typed as
    // expandable so that readers know to replace the variable.
    h.SetString(key + "\\Shell Folders", folders[i].value, profile + "\\" + folders[i].below);
    h.SetString(key + "\\User Shell Folders", folders[i].value, profileVariable + "\\" + folders[i].below,
                kRegExpandSz);
  }
}

}  // namespace

std::unique_ptr<Hive> Registry::NewSoftwareHive(const std::string& version, const std::string& windowsDirectory) {
  auto h = std::make_unique<Hive>();
  h->CreateKey("Classes");
  // Key paths start inside the hive, so the leading "SOFTWARE" is left out.
  const std::string cv = "Microsoft\\Windows NT\\CurrentVersion";
  h->CreateKey(cv);
  h->SetString(cv, "CurrentVersion", version.empty() ? "4.0" : version);
  const std::string wcv = "Microsoft\\Windows\\CurrentVersion";
  h->CreateKey(wcv);
  if (!windowsDirectory.empty()) {
    h->SetString(cv, "SystemRoot", windowsDirectory);
    // Program folders go on the Windows drive: "C:\WINNT" gives "C:\Program Files", and BootDir
    // becomes "C:\".
    const std::string drive = DriveOf(windowsDirectory);
    h->SetString(wcv, "ProgramFilesDir", drive + "\\Program Files");
    h->SetString(wcv, "CommonFilesDir", drive + "\\Program Files\\Common Files");
    h->CreateKey(wcv + "\\Setup");
    h->SetString(wcv + "\\Setup", "BootDir", drive + "\\");
    PutShellFolders(*h, kExplorer, kCommonFolders, std::size(kCommonFolders),
                    windowsDirectory + "\\Profiles\\All Users", "%SystemRoot%\\Profiles\\All Users");
  }
  return h;
}

std::unique_ptr<Hive> Registry::NewUserHive(const std::string& windowsDirectory, const std::string& profileUser) {
  auto h = std::make_unique<Hive>();
  // kExplorer is relative to the SOFTWARE hive's root; in a user hive the same branch lies below a
  // "Software" key, hence the prefix.
  const std::string explorer = std::string("Software\\") + kExplorer;
  h->CreateKey(explorer);
  if (!windowsDirectory.empty())
    PutShellFolders(*h, explorer, kUserFolders, std::size(kUserFolders),
                    windowsDirectory + "\\Profiles\\" + profileUser, "%USERPROFILE%");
  return h;
}

// Must stay in step with the paths NewSoftwareHive and PutShellFolders store: the program folders
// are spelled out in both places, while the shell folders come from the shared tables.
std::vector<std::string> Registry::SeededFolders(const std::string& windowsDirectory) {
  std::vector<std::string> out;
  if (windowsDirectory.empty()) return out;
  const std::string drive = DriveOf(windowsDirectory);
  out.push_back(drive + "\\Program Files");
  out.push_back(drive + "\\Program Files\\Common Files");
  const std::string all = windowsDirectory + "\\Profiles\\All Users";
  for (const ShellFolder& f : kCommonFolders) out.push_back(all + "\\" + f.below);
  const std::string user = windowsDirectory + "\\Profiles\\" + kProfileUser;
  for (const ShellFolder& f : kUserFolders) out.push_back(user + "\\" + f.below);
  return out;
}

int Registry::SeedHives(bool replace) {
  HiveLocation system, user, defaultUser;
  if (int rc = Locate(RootKey::kLocalMachine, "SYSTEM", &system)) return rc;
  // An empty path under HKEY_CURRENT_USER still locates a file, because the canonical path is the
  // user's SID below HKEY_USERS.
  if (int rc = Locate(RootKey::kCurrentUser, "", &user)) return rc;
  if (int rc = Locate(RootKey::kUsers, kDefaultUser, &defaultUser)) return rc;
  int err = 0;
  FileView* view = machine_.View(system.letter, &err);
  if (!view) return err ? err : winerror::kPathNotFound;
  // Cut before the last backslash, so these are the folders holding the hive files.
  std::string config = system.file.substr(0, system.file.rfind('\\'));
  std::string profile = user.file.substr(0, user.file.rfind('\\'));
  // The folders must exist before the hives are written, as WriteHiveFile creates the file but not
  // its parents.
  if (int rc = MakeDirs(view, config)) return rc;
  if (int rc = MakeDirs(view, profile)) return rc;
  struct Seed {
    std::string file;
    std::unique_ptr<Hive> hive;
  };
  const std::string& windir = machine_.WindowsDirectory();
  // SAM and SECURITY are not seeded, so HKEY_LOCAL_MACHINE does not list them unless their files
  // come from elsewhere.
  Seed seeds[] = {{config + "\\SYSTEM", NewSystemHive()},
                  {config + "\\SOFTWARE", NewSoftwareHive(machine_.Version(), windir)},
                  {defaultUser.file, NewUserHive(windir, "Default User")},
                  {user.file, NewUserHive(windir, kProfileUser)}};
  for (const Seed& s : seeds) {
    DirEntry e;
    // Mere existence is enough to keep a file; its contents are not examined. After a failure part
    // way, another call without replace therefore keeps the hives already written and adds the
    // missing ones.
    if (!replace && view->Stat(s.file, &e) == 0) continue;
    if (int rc = WriteHiveFile(view, s.file, *s.hive)) return rc;
  }
  // The folders the values name, on the Windows drive (the path after "C:").
  for (const std::string& folder : SeededFolders(windir))
    if (int rc = MakeDirs(view, folder.substr(2))) return rc;
  return 0;
}

}  // namespace vtm::reg
