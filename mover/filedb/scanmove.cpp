// ScanForMove: from an application's files to its folders, the shortcuts that
// start it, and the actions that moving the folders needs.
#include <algorithm>
#include <cstring>
#include <deque>
#include <set>

#include "mover/filedb/worker.h"

namespace ksutil {

namespace {

// A list of catalogue ids: added at the front, each once.
struct IdList {
  // Because of push_front, a walk from begin() meets the newest id first. The searches are linear.
  std::deque<uint32_t> items;
  bool Has(uint32_t id) const { return std::find(items.begin(), items.end(), id) != items.end(); }
  void Add(uint32_t id) {
    if (!Has(id)) items.push_front(id);
  }
  void Remove(uint32_t id) {
    auto it = std::find(items.begin(), items.end(), id);
    if (it != items.end()) items.erase(it);
  }
  size_t Count() const { return items.size(); }
};

// The field must have room for 260 bytes: up to 259 of text and the terminator. Longer text is cut
// without notice.
void Put(char* field, const std::string& text) {
  const size_t n = std::min<size_t>(text.size(), 259);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

// Plans a move in four stages that pass their findings on through the id lists: the given files,
// the folders around them, the shortcuts to them, then the actions. A nonzero result ends the run,
// and 3 means that Continue asked to stop. Nothing is put in the action list before the last
// stage.
class Scanner {
 public:
  Scanner(WorkerContext& c, IKSActionList* actions) : c_(c), cat_(*c.cat), actions_(actions) {}

  int32_t Run(const std::vector<std::string>& paths) {
    int32_t result = CheckGivenFiles(paths);
    if (result == 0) result = FindFolders();
    if (result == 0) result = FindShortcuts();
    if (result == 0) result = PlanActions();
    return result;
  }

 private:
  int32_t CheckGivenFiles(const std::vector<std::string>& paths) {
    if (!c_.Continue()) return 3;
    const int32_t count = static_cast<int32_t>(paths.size());
    c_.Status(7);
    c_.Progress(0, count);
    int32_t result = 0;
    for (int32_t i = 0; i < count && result == 0; ++i) {
      c_.Progress(i, count);
      const std::string& path = paths[i];
      const DWORD attributes = GetFileAttributesA(path.c_str());
      // A path that does not exist or names a folder is passed over without an error.
      if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        if (const FileId id = cat_.FindFile(path)) {
          const FileRecord* r = cat_.File(id);
          if (r->flags & kFlagShortcut) {
            shortcuts_.Add(id);
            // A given shortcut stands for its target: the target joins the application's files,
            // while the shortcut itself is kept for rewriting. A reference of 0 means there is no
            // target to add.
            if (r->reference) appFiles_.Add(r->reference);
          } else {
            appFiles_.Add(id);
          }
        } else {
          // The file is on disk but not in the catalogue. A network path, or one shorter than two
          // characters, stays at 6. For D:\TOOLS\X.EXE the drive is D:, and the result is 7 if its
          // type is unknown or the site answers 0, otherwise 8.
          result = 6;
          if (path.rfind("\\\\", 0) != 0 && path.size() >= 2) {
            const std::string drive = path.substr(0, 2);
            const DWORD type = GetDriveTypeA(drive.c_str());
            if (type == DRIVE_UNKNOWN) result = 7;
            else result = c_.site->QueryScanDrive(c_.cookie, 1, drive.c_str(), static_cast<int32_t>(type)) == 0 ? 7 : 8;
          }
        }
      }
      if (result == 0 && !c_.Continue()) result = 3;
    }
    c_.Progress(count, count);
    return result;
  }

  FolderId NodeOf(const std::optional<Key>& k) const { return k ? cat_.FolderNodeOf(*k) : 0; }

  int32_t FindFolders() {
    if (!c_.Continue()) return 3;
    const int32_t n = static_cast<int32_t>(appFiles_.Count());
    c_.Status(8);
    c_.Progress(0, n);
    const FolderId w = NodeOf(cat_.windowsKey), p = NodeOf(cat_.programFilesKey), o = NodeOf(cat_.ownKey);
    int32_t result = 0;
    // The loop runs over a copy because refused files are removed from appFiles_ on the way.
    const std::deque<uint32_t> files = appFiles_.items;
    for (size_t i = 0; i < files.size() && result == 0; ++i) {
      c_.Progress(static_cast<int32_t>(i), n);
      const FileRecord* r = cat_.File(files[i]);
      if (!r || (r->flags & kFlagShortcut)) continue;
      const FolderId h = cat_.FolderNodeOf(r->folder);
      const FolderNode* hf = cat_.Folder(h);
      // Program Files itself is refused but folders below it are accepted, whereas the Windows and
      // own folders are refused with all they contain. A folder without a parent is refused too,
      // so a drive's root never becomes a top folder.
      const bool refused = !hf || !hf->hasRecord || h == w || h == p || h == o || cat_.IsInside(h, o) ||
                           cat_.IsInside(h, w) || !hf->parent;
      if (refused) {
        appFiles_.Remove(files[i]);
        // The test of h comes first because NodeOf gives 0 for an unset key: a file without a
        // folder node would otherwise equal an unset w, p or o and get 22 or 23 instead of 21.
        const int16_t code = (h && (h == w || h == p || cat_.IsInside(h, w)))   ? 22
                             : (h && (h == o || cat_.IsInside(h, o))) ? 23
                                                                       : 21;
        std::string path;
        if (!cat_.FullPath(files[i], &path)) path.clear();
        c_.Status(code, path);
      } else {
        // With C:\APP already a top folder, C:\APP\BIN is covered and not added.
        bool covered = false;
        for (FolderId a : appFolders_.items)
          if (a == h || cat_.IsInside(h, a)) covered = true;
        if (!covered) {
          // Every top folder inside the new one goes, not only the first:
          // a folder left nested would give its files two old prefixes.
          std::deque<uint32_t> kept;
          for (FolderId a : appFolders_.items)
            if (!cat_.IsInside(a, h)) kept.push_back(a);
          appFolders_.items = kept;
          appFolders_.Add(h);
        }
        CollectFolder(h);
      }
      if (result == 0 && !c_.Continue()) result = 3;
    }
    c_.Progress(n, n);
    if (result == 0 && appFolders_.Count() == 0) result = 9;
    if (appFolders_.Count() == 1) {
      std::string text;
      cat_.FolderText(appFolders_.items.front(), &text);
      c_.Status(9, text);
    }
    return result;
  }

  void CollectFolder(FolderId node) {
    const FolderNode* f = cat_.Folder(node);
    // The Has test ends the descent at folders already collected, so FindFolders can call this for
    // each accepted file, even when several share a folder.
    if (!f || !f->hasRecord || !f->parent || allFolders_.Has(node)) return;
    allFolders_.Add(node);
    // appFiles_ gains nothing after the first stage, so this test keeps the two file lists
    // disjoint and no file is moved twice.
    for (FileId id : f->files)
      if (!appFiles_.Has(id) && !otherFiles_.Has(id)) otherFiles_.Add(id);
    const std::deque<FolderId> subs = f->subfolders;
    for (FolderId s : subs) CollectFolder(s);
  }

  int32_t FindShortcuts() {
    if (!c_.Continue()) return 3;
    c_.Status(16);
    const int32_t total = static_cast<int32_t>(cat_.nameTree.size());
    // Reports about a hundred times: 1000 names give a step of 10. Below 100 names the division
    // gives 0, which the modulo can't take, so 1 is used.
    const int32_t interval = total / 100 ? total / 100 : 1;
    int32_t counter = 0, result = 0;
    for (const auto& [key, chain] : cat_.nameTree) {
      if (counter % interval == 0) {
        c_.Progress(counter, total);
        if (!c_.Continue()) result = 3;
      }
      ++counter;
      if (result != 0) break;
      for (FileId id : chain) {
        const FileRecord* r = cat_.File(id);
        if (r && (r->flags & kFlagShortcut) && !shortcuts_.Has(id) && r->reference &&
            (appFiles_.Has(r->reference) || otherFiles_.Has(r->reference)))
          shortcuts_.Add(id);
      }
    }
    return result;
  }

  // The top folder that a folder is or lies inside; 0 when none.
  FolderId TopOf(FolderId node) const {
    for (FolderId a : appFolders_.items)
      if (a == node || cat_.IsInside(node, a)) return a;
    return 0;
  }
  // Prefix and Tail split a top folder's path so that together they give it back. With one top
  // folder C:\APP, the prefix is C:\APP and the tail empty. With C:\X\BIN and C:\Y\LIB, the first
  // splits into C:\X and \BIN, which keeps the folders apart at the destination. The split depends
  // on the number of top folders, so use both only after FindFolders has finished.
  bool Prefix(FolderId a, std::string* prefix) const {
    std::string text;
    if (!cat_.FolderText(a, &text)) return false;
    if (appFolders_.Count() > 1) text = text.substr(0, text.find_last_of('\\'));
    *prefix = text;
    return true;
  }
  bool Tail(FolderId a, std::string* tail) const {
    std::string text;
    if (!cat_.FolderText(a, &text)) return false;
    *tail = appFolders_.Count() > 1 ? text.substr(text.find_last_of('\\')) : std::string();
    return true;
  }

  void Add(tagAction a) {
    a.bPerformAction = 1;
    ULONG pos = 0;
    actions_->AddAction(&a, &pos);
  }

  // Move actions of a list: (from, relative to, size); false when a text
  // cannot be read.
  struct Move {
    std::string from, to;
    uint32_t size;
  };
  // Files without a record, a top folder or a readable path are left out. With one top folder
  // C:\APP, C:\APP\A.EXE gets the target \A.EXE; if C:\X\BIN is one of several, C:\X\BIN\A.EXE
  // gets \BIN\A.EXE.
  std::vector<Move> Moves(const IdList& files) const {
    std::vector<Move> out;
    for (FileId id : files.items) {
      const FileRecord* r = cat_.File(id);
      if (!r) continue;
      const FolderId a = TopOf(cat_.FolderNodeOf(r->folder));
      std::string from, prefix;
      if (!a || !cat_.FullPath(id, &from) || !Prefix(a, &prefix)) continue;
      out.push_back({from, from.substr(std::min(prefix.size(), from.size())), r->size});
    }
    return out;
  }

  // Runs one generator's items with the progress and stop rule it has.
  enum class Stop { kEnds, kFinishes, kNo };
  // Continue is asked once before the first item whatever the rule. After that kEnds returns 3 at
  // the first stop, kFinishes still handles the remaining items and then returns 3, and kNo does
  // not ask again. A nonzero result from an item ends the loop at once under each rule.
  template <typename Items, typename F>
  int32_t Generate(const Items& items, bool progress, Stop stop, int32_t total, F each) {
    if (!c_.Continue()) return 3;
    bool stopped = false;
    for (const auto& item : items) {
      if (progress) c_.Progress(counter_++, total);
      if (int32_t r = each(item)) return r;
      if (stop != Stop::kNo && !c_.Continue()) {
        if (stop == Stop::kEnds) return 3;
        stopped = true;
      }
    }
    return stopped ? 3 : 0;
  }

  // Actions are added in the reverse of the order they run in: creating folders comes last here
  // and runs first, then the text edits, the Windows files and registry, the moves, the shortcuts
  // and the removal of old folders. Moving a step changes which paths exist when its actions run.
  int32_t PlanActions() {
    const bool go = c_.Continue();
    c_.Status(17);
    const int32_t total = static_cast<int32_t>(shortcuts_.Count() + otherFiles_.Count() + appFiles_.Count() +
                                               3 * appFolders_.Count());
    c_.Progress(0, total);
    counter_ = 1;
    if (!go) return 3;

    // Worked out before the first Add, so a collision returns with no action added. One set covers
    // both lists, since their files share the destination.
    const std::vector<Move> appMoves = Moves(appFiles_), otherMoves = Moves(otherFiles_);
    // Top folders of one last name (C:\X\BIN, C:\Y\BIN) share a tail: two
    // files of one name would land on one target, the second over the first.
    std::set<std::string> targets;
    for (const auto* list : {&appMoves, &otherMoves})
      for (const Move& m : *list)
        if (!targets.insert(m.to).second) return ksresult::kTargetsCollide;

    int32_t result = 0;
    // 1: remove the old folders, outer ones first here (the list runs backwards).
    std::deque<uint32_t> reversed(allFolders_.items.rbegin(), allFolders_.items.rend());
    result = Generate(reversed, true, Stop::kEnds, total, [&](FolderId f) -> int32_t {
      const FolderNode* n = cat_.Folder(f);
      std::string text;
      if (!n || !n->hasRecord || !cat_.FolderText(f, &text)) return 0;
      tagAction a{};
      a.dwAction = ACTION_REMOVE_FOLDER;
      Put(a.szPath, text);
      Add(a);
      return 0;
    });
    // 2: shortcuts that start a file of a top folder.
    if (result == 0)
      result = Generate(shortcuts_.items, true, Stop::kEnds, total, [&](FileId s) -> int32_t {
        const FileRecord* r = cat_.File(s);
        const FileRecord* ref = r ? cat_.File(r->reference) : nullptr;
        if (!ref) return 0;
        const FolderId a = TopOf(cat_.FolderNodeOf(ref->folder));
        std::string path, prefix;
        if (!a || !cat_.FullPath(s, &path) || !Prefix(a, &prefix)) return 0;
        // A shortcut inside a top folder has moved by the time it is
        // rewritten: it is found at its new place, relative to the destination.
        if (const FolderId own = TopOf(cat_.FolderNodeOf(r->folder))) {
          std::string ownPrefix;
          // With top folder C:\APP, the shortcut C:\APP\APP.LNK becomes \APP.LNK, while one
          // outside the top folders keeps its full path.
          if (Prefix(own, &ownPrefix)) path = path.substr(std::min(ownPrefix.size(), path.size()));
        }
        tagAction act{};
        act.dwAction = ACTION_UPDATE_SHORTCUT;
        Put(act.szPath, path);
        // This is the prefix of the target's top folder, which may differ from the one the
        // shortcut lies in.
        Put(act.szFromPath, prefix);
        Add(act);
        return 0;
      });
    // 3, 4: move the given files, then the others.
    for (const auto* moves : {&appMoves, &otherMoves}) {
      if (result != 0) break;
      result = Generate(*moves, true, Stop::kFinishes, total, [&](const Move& m) -> int32_t {
        tagAction a{};
        a.dwAction = ACTION_MOVE_FILE;
        Put(a.szFromPath, m.from);
        Put(a.szToPath, m.to);
        a.dwFromPathSize = m.size;
        Add(a);
        return 0;
      });
    }
    // 5, 6: the registry and the Windows files, per top folder.
    for (uint32_t kind : {ACTION_UPDATE_REGISTRY, ACTION_UPDATE_WINDOWS_FILES}) {
      if (result != 0) break;
      result = Generate(appFolders_.items, true, Stop::kFinishes, total, [&](FolderId f) -> int32_t {
        std::string text, tail;
        // An unreadable text ends the plan with 1 here, where the steps above skip the item.
        if (!cat_.FolderText(f, &text) || !Tail(f, &tail)) return 1;
        tagAction a{};
        a.dwAction = kind;
        Put(a.szFromPath, text);
        Put(a.szToPath, tail);
        Add(a);
        return 0;
      });
    }
    // 7, 8: INI and setup-table files of the application, with every top folder.
    auto edits = [&](FileId id, uint32_t kind) -> int32_t {
      std::string path;
      // A file whose path can't be read is skipped, but an unreadable folder text below ends the
      // plan with 1. Each file gets one action per top folder: two files and three folders make
      // six.
      if (!cat_.FullPath(id, &path)) return 0;
      for (FolderId f : appFolders_.items) {
        std::string text, tail;
        if (!cat_.FolderText(f, &text) || !Tail(f, &tail)) return 1;
        tagAction a{};
        a.dwAction = kind;
        // The old full path is right here, because edits run before the files are moved.
        Put(a.szPath, path);
        Put(a.szFromPath, text);
        Put(a.szToPath, tail);
        Add(a);
      }
      return 0;
    };
    for (const IdList* list : {&appFiles_, &otherFiles_}) {
      if (result != 0) break;
      result = Generate(list->items, false, Stop::kNo, total, [&](FileId id) -> int32_t {
        const FileRecord* r = cat_.File(id);
        if (!r) return 0;
        // A file with both flags gets only the INI edits.
        if (r->flags & kFlagIni) return edits(id, ACTION_UPDATE_INI);
        if (r->flags & kFlagSetupTable) return edits(id, ACTION_UPDATE_TEXT);
        return 0;
      });
    }
    // 9: WIN.INI.
    std::string windows;
    const bool haveWindows = cat_.windowsKey && cat_.names.Text(*cat_.windowsKey, &windows);
    if (result == 0) {
      std::vector<FileId> win;
      if (haveWindows)
        if (const FileId id = cat_.FindFile(windows + "\\WIN.INI"); id && (cat_.File(id)->flags & kFlagIni))
          win.push_back(id);
      result = Generate(win, false, Stop::kNo, total, [&](FileId id) { return edits(id, ACTION_UPDATE_INI); });
    }
    // 10: SYSTEM.INI, AUTOEXEC.BAT and CONFIG.SYS, only with the boot folder.
    if (result == 0) {
      std::vector<FileId> system;
      std::string boot;
      const FolderNode* bootNode = cat_.Folder(NodeOf(cat_.bootKey));
      // bootKey is dereferenced on the strength of bootNode, so folder 0, which NodeOf gives for
      // an unset key, must have no record.
      if (bootNode && bootNode->hasRecord && cat_.names.Text(*cat_.bootKey, &boot)) {
        if (haveWindows)
          if (const FileId id = cat_.FindFile(windows + "\\SYSTEM.INI")) system.push_back(id);
        for (const char* name : {"\\AUTOEXEC.BAT", "\\CONFIG.SYS"})
          if (const FileId id = cat_.FindFile(boot + name)) system.push_back(id);
      }
      // Kept apart from result so that the new folders are planned even if this step fails. An
      // error from step 11 then takes precedence, and r10 counts only when that step gave 0.
      const int32_t r10 = Generate(system, false, Stop::kNo, total, [&](FileId id) { return edits(id, ACTION_UPDATE_TEXT); });
      // 11: create the new folders, outer ones last here.
      result = Generate(allFolders_.items, true, Stop::kEnds, total, [&](FolderId f) -> int32_t {
        const FolderId a = TopOf(f);
        std::string text, prefix;
        // Stricter than the removal step, which skips a folder it can't read: here the plan ends
        // with 5.
        if (!cat_.FolderText(f, &text)) return 5;
        if (!a || !Prefix(a, &prefix)) return 1;
        tagAction act{};
        act.dwAction = ACTION_CREATE_FOLDER;
        // With one top folder C:\APP, that folder itself gives an empty path and C:\APP\DATA gives
        // \DATA.
        Put(act.szPath, text.substr(std::min(prefix.size(), text.size())));
        Add(act);
        return 0;
      });
      if (result == 0) result = r10;
    }
    return result;
  }

  WorkerContext& c_;
  Catalogue& cat_;
  // Borrowed without AddRef, like the context and catalogue references, so all three must outlive
  // the scanner.
  IKSActionList* actions_;
  IdList appFiles_, shortcuts_, appFolders_, allFolders_, otherFiles_;
  // Runs on across the generators, so progress does not start again at each step.
  int32_t counter_ = 0;
};

}  // namespace

// The catalogue must be checked before the Scanner is built, since its constructor dereferences
// c.cat. A result of 5 is not unique to a null list: planning the new folders can return it too.
int32_t ScanForMove(WorkerContext& c, const std::vector<std::string>& paths, IKSActionList* actions) {
  if (!c.cat) return 2;
  if (!c.site) return 4;
  if (!actions) return 5;
  Scanner s(c, actions);
  return s.Run(paths);
}

}  // namespace ksutil
