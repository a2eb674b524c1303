// PerformMoveActions: the planned actions carried out in list order, the
// catalogue kept in step, then the registry and the Windows folder's INI and
// PIF files rewritten in one pass each.
#include <cstring>
#include <mutex>

#include "mover/filedb/editors.h"
#include "mover/filedb/module.h"
#include "mover/filedb/worker.h"

namespace ksutil {

namespace {

// Carries out a list of planned actions, or in a dry run works through them against the catalogue
// without touching the disk. Run fetches each action, completes its relative paths, tells the site
// and lets Perform act; successful ones are copied to the results list. Files, folders, shortcuts,
// INI and text files are handled at once, while registry and Windows-files replacements are
// gathered as pairs and applied after the loop, when their actions are reported too. The stop,
// failed_ and deferred_ flags are finally folded into one result code.
constexpr size_t kField = 259;

// Test hook: files the library holds open, as a running program holds its
// own file (now, or right after its copy is made).
struct Held {
  // Guards both lists below, which the test hooks and a moving worker may touch from different
  // threads.
  std::mutex lock;
  std::vector<HANDLE> open;
  std::vector<std::string> afterCopy;
};
Held& HeldFiles() {
  static Held h;
  return h;
}
void Hold(const std::string& path) {
  // Share mode 0 makes other attempts to open or delete the file fail for as long as the handle is
  // open.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  Held& held = HeldFiles();
  std::lock_guard<std::mutex> g(held.lock);
  held.open.push_back(h);
}
void HoldAfterCopy(const std::string& path) {
  Held& held = HeldFiles();
  bool hold = false;
  {
    std::lock_guard<std::mutex> g(held.lock);
    for (const std::string& p : held.afterCopy) hold |= Upper(p) == Upper(path);
  }
  // Called outside the locked block because Hold takes the same non-recursive mutex and would
  // otherwise deadlock.
  if (hold) Hold(path);
}

class Mover {
 public:
  Mover(WorkerContext& c, bool perform, const std::string& destination, bool destinationTooLong)
      : c_(c), cat_(*c.cat), perform_(perform), destination_(destination), destinationTooLong_(destinationTooLong) {}

  int32_t Run(IKSActionList* actions, IKSActionList* results);

 private:
  // Puts the destination in front of a relative path; false when the whole
  // would not fit a path field (the action is then refused, never cut).
  bool Complete(char* field) {
    // A colon marks a full path, which is left alone. An empty field has none, so it becomes the
    // destination itself.
    if (std::strchr(field, ':')) return true;
    if (destinationTooLong_) return false;
    // No separator is inserted: "D:\New" and "\A.TXT" give "D:\New\A.TXT", so one of the two parts
    // must bring the backslash.
    const std::string whole = destination_ + field;
    // 259 characters plus the terminating zero exactly fill the 260-byte field.
    if (whole.size() > kField) return false;
    std::memcpy(field, whole.c_str(), whole.size() + 1);
    return true;
  }

  bool MoveOneFile(const std::string& from, const std::string& to) {
    // The last argument 0 lets the copy replace a file already at the target.
    if (!CopyFileA(from.c_str(), to.c_str(), 0)) return false;
    HoldAfterCopy(from);
    // Attributes are cleared first because a read-only file cannot be deleted. Once the copy
    // exists the move counts as done; a source that cannot be deleted, say because a program has
    // it open, is listed for later.
    if (!SetFileAttributesA(from.c_str(), FILE_ATTRIBUTE_NORMAL) || !DeleteFileA(from.c_str()))
      ScheduleRemoval("rename", from);
    return true;
  }

  void RemoveOneFolder(const std::string& path) {
    // RemoveDirectoryA also fails on a folder that is not empty, for instance when a moved file's
    // source could not be deleted.
    if (!RemoveDirectoryA(path.c_str())) ScheduleRemoval("Folder", path);
  }

  // Listed in the library's KSInit.INI for removal later, by its short form
  // (on a drive that keeps none, the path as the system gives it).
  void ScheduleRemoval(const char* section, const std::string& path) {
    char shortPath[MAX_PATH] = {};
    const DWORD n = GetShortPathNameA(path.c_str(), shortPath, sizeof shortPath);
    const std::string module = ModulePath();
    const size_t cut = module.find_last_of('\\');
    // A length of at least the buffer size means the name did not fit. Otherwise a line like
    // C:\A\B.TXT=NUL goes into the given section; if it cannot be written the run ends as partly
    // done instead of deferred.
    if (n > 0 && n < sizeof shortPath && cut != std::string::npos &&
        WritePrivateProfileStringA(section, shortPath, "NUL", (module.substr(0, cut) + "\\KSInit.INI").c_str()))
      deferred_ = true;
    else
      failed_ = true;  // nobody will ever learn of it
  }

  static bool IsFolder(const std::string& path) {
    // "C:" alone would mean the current folder on that drive, so a two-character path gets a
    // backslash to name the root.
    const DWORD a = GetFileAttributesA((path.size() == 2 ? path + "\\" : path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
  }
  // The folder and any missing folder above it (the destination's parent
  // may not exist yet).
  static bool CreateFolder(const std::string& path) {
    if (IsFolder(path)) return true;
    const size_t cut = path.find_last_of('\\');
    // A cut at 2 is the backslash after the drive, where the recursion ends: "C:\A\B" first
    // creates "C:\A", which has no parent to create.
    if (cut != std::string::npos && cut > 2 && !CreateFolder(path.substr(0, cut))) return false;
    // The second check accepts a folder that something else created in the meantime.
    return CreateDirectoryA(path.c_str(), nullptr) || IsFolder(path);
  }

  int32_t Perform(tagAction& a);
  FolderId WindowsFolder() const {
    // Gives 0 when the catalogue has no Windows folder; the users of this id then look it up and
    // treat a missing node as nothing to do.
    return cat_.windowsKey ? cat_.FolderNodeOf(*cat_.windowsKey) : 0;
  }
  std::vector<std::string> WindowsIniFiles() const;
  bool EditPifFiles(FolderId node, int depth);

  WorkerContext& c_;
  Catalogue& cat_;
  bool perform_;
  std::string destination_;
  bool destinationTooLong_;
  bool deferred_ = false, failed_ = false;
  // Filled only when perform_ is set, so a dry run leaves both empty and skips the two closing
  // passes.
  std::vector<ReplacementPair> registryPairs_, windowsPairs_;
  // Performed registry and Windows-files actions wait for their pass.
  std::vector<tagAction> registryActions_, windowsActions_;
};

std::vector<std::string> Mover::WindowsIniFiles() const {
  std::vector<std::string> out;
  const FolderNode* w = cat_.Folder(WindowsFolder());
  Key win, system;
  // WIN.INI and SYSTEM.INI are left out below by comparing name keys; if either key cannot be
  // found, no files are listed at all.
  if (!w || !w->hasRecord || FAILED(cat_.names.FindName("WIN.INI", &win)) ||
      FAILED(cat_.names.FindName("SYSTEM.INI", &system)))
    return out;
  for (FileId id : w->files) {
    const FileRecord* r = cat_.File(id);
    std::string path;
    if (r && (r->flags & kFlagIni) && !(r->name == win) && !(r->name == system) && cat_.FullPath(id, &path))
      out.push_back(path);
  }
  return out;
}

bool Mover::EditPifFiles(FolderId node, int depth) {
  const FolderNode* f = cat_.Folder(node);
  // A folder that is missing or has no record counts as success, since there is nothing to edit.
  // The depth limit bounds the recursion.
  if (!f || !f->hasRecord || depth > 128) return true;
  bool ok = true;
  for (FileId id : f->files) {
    const FileRecord* r = cat_.File(id);
    std::string path;
    // The edit stands before "&& ok" so that one failure does not keep the remaining files from
    // being edited.
    if (r && (r->flags & kFlagPif) && cat_.FullPath(id, &path)) ok = EditPifFile(path, windowsPairs_) && ok;
  }
  const std::deque<FolderId> subfolders = f->subfolders;
  for (FolderId sub : subfolders) ok = EditPifFiles(sub, depth + 1) && ok;
  return ok;
}

// The value called performed, and the catalogue's update when it is set.
int32_t Mover::Perform(tagAction& a) {
  const std::string path = a.szPath, from = a.szFromPath, to = a.szToPath;
  int32_t performed = 0;
  switch (a.dwAction) {
    case ACTION_MOVE_FILE:
      // In a dry run the left side is already true, so the disk is not touched and the action
      // counts as performed.
      performed = !perform_ || MoveOneFile(from, to);
      if (performed) {
        cat_.RemoveFile(from);
        WIN32_FIND_DATAA d;
        // The catalogue entry for the new path needs the file's size and dates. In a dry run
        // nothing has been copied to the target, so they are read from the source.
        HANDLE h = FindFirstFileA((perform_ ? to : from).c_str(), &d);
        if (h != INVALID_HANDLE_VALUE) {
          FindClose(h);
          cat_.AddFile(to, d);
        }
      }
      break;
    case ACTION_REMOVE_FOLDER:
      if (perform_) RemoveOneFolder(path);
      // Counts as performed even if the folder is still there; ScheduleRemoval has then set
      // deferred_ or failed_.
      performed = 1;
      cat_.RemoveFolder(path);
      break;
    case ACTION_UPDATE_SHORTCUT:
      performed = !perform_ || EditShortcut(path, {MakePair(from, to)});
      if (performed) cat_.ClearReference(path);
      break;
    case ACTION_UPDATE_REGISTRY:
      if (perform_) registryPairs_.push_back(MakePair(from, to));
      // Means no more than queued when perform_ is set: the outcome is known after EditRegistry
      // has run, and Run holds the action back until then.
      performed = 1;
      break;
    case ACTION_CREATE_FOLDER:
      performed = !perform_ || CreateFolder(path);
      if (performed) cat_.AddFolder(path);
      break;
    case ACTION_UPDATE_INI:
      performed = !perform_ || EditIniFile(path, {MakePair(from, to)});
      break;
    case ACTION_UPDATE_TEXT:
      performed = !perform_ || EditTextFile(path, {MakePair(from, to)});
      break;
    case ACTION_UPDATE_WINDOWS_FILES:
      if (perform_) {
        windowsPairs_.push_back(MakePair(from, to));
        performed = 1;
      } else {
        // A dry run cannot tell whether the files would be rewritten, so the value that came with
        // the action is kept.
        performed = a.bActionPerformed;
      }
      break;
    default:
      performed = a.bActionPerformed;
      break;
  }
  return performed;
}

int32_t Mover::Run(IKSActionList* actions, IKSActionList* results) {
  bool stop = false;
  int32_t counter = 0, count = 0;
  const std::vector<std::string> windowsInis = WindowsIniFiles();
  if (FAILED(actions->GetNumActions(&count))) stop = true;
  // The 240 are the 40 and 200 steps of the two registry passes below. With 10 actions and 3 INI
  // files the total is 253, and if both passes run the third INI file reports exactly 253.
  const int32_t total = count + 240 + static_cast<int32_t>(windowsInis.size());
  c_.Progress(counter++, total);
  ULONG position = 0;
  if (!stop && FAILED(actions->GetFirstActionPosition(&position))) stop = true;
  while (position && !stop) {
    c_.Progress(counter++, total);
    tagAction a{};
    if (FAILED(actions->GetAction(position, &a))) {
      stop = true;
      break;
    }
    // Stops at the first field that does not fit, leaving later fields as they were; the action is
    // still announced to the site but not performed.
    const bool fits = Complete(a.szPath) && Complete(a.szFromPath) && Complete(a.szToPath);
    c_.site->OnAction(c_.cookie, &a);
    int32_t performed = 0;
    if (fits) {
      performed = Perform(a);
    } else {
      performed = 0;
    }
    // Registry and Windows-files actions are reported with their pass.
    const bool waits = perform_ && performed &&
                       (a.dwAction == ACTION_UPDATE_REGISTRY || a.dwAction == ACTION_UPDATE_WINDOWS_FILES);
    if (waits) {
      a.bActionPerformed = 1;
      (a.dwAction == ACTION_UPDATE_REGISTRY ? registryActions_ : windowsActions_).push_back(a);
    } else if (performed) {
      // Dry-run registry actions come through here too, because waiting for a pass requires
      // perform_.
      a.bActionPerformed = performed;
      ULONG added = 0;
      if (FAILED(results->AddAction(&a, &added))) stop = true;
    } else if (a.dwAction >= ACTION_MOVE_FILE && a.dwAction <= ACTION_UPDATE_WINDOWS_FILES &&
               !(a.dwAction == ACTION_UPDATE_WINDOWS_FILES && !perform_)) {
      failed_ = true;  // a file, folder or reference left where it was
    }
    if (!stop && FAILED(actions->GetNextActionPosition(&position))) stop = true;
  }

  // A pass succeeds or fails as a whole: after one failed edit none of its actions are added to
  // the results, even if other edits went through.
  auto report = [&](const std::vector<tagAction>& done, bool ok) {
    if (!ok) {
      failed_ = true;
      return;
    }
    for (const tagAction& a : done) {
      ULONG added = 0;
      if (FAILED(results->AddAction(&a, &added))) stop = true;
    }
  };
  // Neither pass looks at stop: the pairs come from actions already gone through, so they are
  // applied even if the list failed later.
  if (!registryPairs_.empty()) {
    c_.Status(18);
    RegistryProgress p;
    p.report = [&](int32_t at) { c_.Progress(at, total); };
    p.begin = counter;
    p.end = counter + 40;
    bool ok = EditRegistry(HKEY_CURRENT_USER, nullptr, registryPairs_, p);
    counter += 40;
    c_.Progress(counter, total);
    p.begin = counter;
    p.end = counter + 200;
    // The machine's hive is edited even if the user's failed; only the combined outcome is kept.
    ok = EditRegistry(HKEY_LOCAL_MACHINE, nullptr, registryPairs_, p) && ok;
    counter += 200;
    c_.Progress(counter, total);
    report(registryActions_, ok);
  }
  if (!windowsPairs_.empty()) {
    c_.Status(19);
    bool ok = true;
    for (const std::string& ini : windowsInis) {
      ok = EditIniFile(ini, windowsPairs_) && ok;
      c_.Progress(counter++, total);
    }
    c_.Status(20);
    ok = EditPifFiles(WindowsFolder(), 0) && ok;
    report(windowsActions_, ok);
  }

  // The gravest outcome wins: a list error hides refused actions, and those hide removals put off
  // until later. It is settled before the catalogue clean-up, which therefore cannot change it.
  const int32_t result = stop       ? ksresult::kListFailed
                         : failed_  ? ksresult::kPartlyDone
                         : deferred_ ? ksresult::kDeferred
                                     : ksresult::kDone;
  c_.Status(5);
  c_.Status(5);
  cat_.PurgeFiles();
  cat_.PurgeFolders();
  ResolveShortcuts(c_, true);
  return result;
}

}  // namespace

int32_t PerformMoveActions(WorkerContext& c, bool perform, const std::string& destination, bool destinationTooLong,
                           IKSActionList* actions, IKSActionList* results) {
  // Both checks must come before the Mover is built: its constructor dereferences the catalogue
  // and Run calls the site unchecked. A new Mover for each call also starts with empty pairs and
  // cleared flags.
  if (!c.cat) return ksresult::kNotOpen;
  if (!c.site) return ksresult::kNoSite;
  Mover m(c, perform, destination, destinationTooLong);
  return m.Run(actions, results);
}

}  // namespace ksutil

// Test hooks: hold a file open in the library (afterCopy: once the move has
// copied it), and let every held file go.
extern "C" __attribute__((visibility("default"))) void KsutilHoldFileForTesting(const char* path, int afterCopy) {
  if (!afterCopy) {
    ksutil::Hold(path);
    return;
  }
  ksutil::Held& held = ksutil::HeldFiles();
  std::lock_guard<std::mutex> g(held.lock);
  // Nothing is opened yet; MoveOneFile opens the source after copying it, when the path matches
  // regardless of case.
  held.afterCopy.emplace_back(path);
}
extern "C" __attribute__((visibility("default"))) void KsutilReleaseFilesForTesting() {
  ksutil::Held& held = ksutil::HeldFiles();
  std::lock_guard<std::mutex> g(held.lock);
  // Closing the handles makes the files deletable again, and clearing both lists keeps one test's
  // files from affecting the next.
  for (HANDLE h : held.open) CloseHandle(h);
  held.open.clear();
  held.afterCopy.clear();
}
