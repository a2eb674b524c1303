// Update: the walk of the allowed drives into the catalogue, and the pass
// that works out what every shortcut starts.
#include <cstring>

#include "mover/filedb/worker.h"
#include "platform/shell/shelllink.h"

namespace ksutil {

namespace {

// Passes over "." and "..", which would send the walk round in circles, and names that are empty
// or made of spaces alone.
bool SkippedFolderName(const char* name) {
  if (!*name || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return true;
  for (const char* p = name; *p; ++p)
    if (*p != ' ') return false;
  return true;
}

std::string Child(const std::string& folder, const char* name) {
  return folder + (!folder.empty() && folder.back() == '\\' ? "" : "\\") + name;
}

// Records the folder, then its entries, calling itself for subfolders. It returns 0 for success, 3
// when the site wants to stop, 5 when a name could not be added.
int32_t ScanFolder(WorkerContext& c, const std::string& path, FolderId parent) {
  Catalogue& cat = *c.cat;
  int32_t result = c.Continue() ? 0 : 3;
  c.Status(1, path);
  Key key;
  if (FAILED(cat.names.AddName(Upper(path), &key))) return 5;
  const FolderId node = cat.InsertFolderNode(key);
  FolderNode* f = cat.Folder(node);
  if (!f) return result;
  f->hasRecord = true;
  f->parent = parent;
  f->subfolders.clear();
  f->files.clear();
  if (FolderNode* p = cat.Folder(parent); p && p->hasRecord) p->subfolders.push_front(node);

  WIN32_FIND_DATAA d;
  HANDLE h = FindFirstFileA(Child(path, "*.*").c_str(), &d);
  if (h == INVALID_HANDLE_VALUE) return result;
  do {
    const std::string full = Child(path, d.cFileName);
    if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      // In a do-while, continue jumps to the condition, so FindNextFileA still moves on to the
      // next entry.
      if (SkippedFolderName(d.cFileName)) continue;
      if (full.size() > kMaxWalkPath) continue;
      result = ScanFolder(c, full, node);
      if (result == 0) c.Status(1, path);
      if (result != 0) break;
      continue;
    }
    if (full.size() > kMaxWalkPath) continue;
    Key name;
    const std::string upperName = Upper(d.cFileName);
    if (FAILED(cat.names.AddName(upperName, &name))) {
      result = 5;
      continue;
    }
    auto& chain = cat.nameTree[name];
    FileId found = 0;
    // A file known from an earlier walk is found by name, folder and stale mark, and so keeps its
    // FileId. A record already met in this walk has lost the mark and is not matched twice.
    for (FileId id : chain) {
      const FileRecord* r = cat.File(id);
      if (r && (r->flags & kFlagStale) && r->folder == key) {
        found = id;
        break;
      }
    }
    if (found) {
      FileRecord* r = cat.File(found);
      // Dropping kFlagResolved makes the next ResolveShortcuts pass look at a shortcut again even
      // without force.
      r->flags &= ~(kFlagStale | kFlagResolved);
      if (r->size != d.nFileSizeLow || r->attributes != d.dwFileAttributes) {
        r->size = d.nFileSizeLow;
        r->attributes = d.dwFileAttributes;
      }
    } else {
      FileRecord r;
      r.folder = key;
      r.name = name;
      r.folderNode = node;
      r.attributes = d.dwFileAttributes;
      r.size = d.nFileSizeLow;
      r.flags = KindFlags(upperName, r.size);
      found = cat.NewFile(r);
      chain.push_front(found);
    }
    if (FolderNode* self = cat.Folder(node)) self->files.push_front(found);
  } while (FindNextFileA(h, &d));
  FindClose(h);
  return result;
}

}  // namespace

// The order matters: the walk takes the stale mark off each known file it meets, so the marks that
// remain show which records were not seen. The purges run only when the walk ends with 0.
int32_t Scan(WorkerContext& c) {
  if (!c.cat) return 2;
  if (!c.site) return 4;
  c.cat->MarkAllStale();
  c.cat->DropFolderRecords();
  char roots[MAX_PATH + 1] = {};
  const DWORD n = GetLogicalDriveStringsA(MAX_PATH, roots);
  int32_t result = 0;
  // The drive strings lie one after another, each with its own null, and an empty one ends them. A
  // return above MAX_PATH means the buffer was too small, and nothing is walked.
  for (const char* root = roots; n > 0 && n <= MAX_PATH && *root && result == 0; root += std::strlen(root) + 1) {
    const DWORD type = GetDriveTypeA(root);
    if (c.site->QueryScanDrive(c.cookie, 1, root, static_cast<int32_t>(type)) == 0) {
      std::string drive = root;
      if (!drive.empty() && drive.back() == '\\') drive.pop_back();
      c.Status(3, drive);
      result = ScanFolder(c, drive, 0);
    }
    if (result == 0 && !c.Continue()) result = 3;
  }
  // A stopped or failed walk leaves what it did not reach stale until the
  // next complete one.
  if (result != 0) return result;
  c.Status(5);
  c.cat->PurgeFiles();
  c.cat->PurgeFolders();
  return 0;
}

// Takes the letter before the first colon as the start of a path; the character before that letter
// decides where the path ends: a quote, a comma or else a space. In /e,c:\data the letter follows
// a comma, so the result runs to the next comma or, as here, to the end: C:\DATA. No colon, or no
// letter before it, gives an empty string.
std::string ArgumentPath(const std::string& arguments) {
  const std::string t = Upper(arguments.substr(0, 259));
  const size_t colon = t.find(':');
  if (colon == std::string::npos || colon == 0) return {};
  const size_t letter = colon - 1;
  if (!(t[letter] >= 'A' && t[letter] <= 'Z')) return {};
  char end = ' ';
  if (letter == 0) {
    // A path at the very start may hold spaces, so only a comma ends it: C:\A B,1 gives C:\A B.
    end = ',';
  } else {
    const char before = t[letter - 1];
    end = before == '"' ? '"' : before == ',' ? ',' : ' ';
  }
  const size_t stop = t.find(end, letter + 1);
  return t.substr(letter, stop == std::string::npos ? std::string::npos : stop - letter);
}

int32_t ResolveShortcuts(WorkerContext& c, bool force) {
  if (!c.cat) return 2;
  Catalogue& cat = *c.cat;
  c.Status(6);
  const int32_t total = static_cast<int32_t>(cat.nameTree.size());
  int32_t counter = 0, result = 0;
  for (auto& [key, chain] : cat.nameTree) {
    // Reports about a hundred times: with 1000 names at every 10th, with fewer than 100 at each
    // one. The first test also keeps the modulo from dividing by 0.
    if (total / 100 == 0 || counter % (total / 100) == 0) c.Progress(counter, total);
    ++counter;
    for (FileId id : chain) {
      FileRecord* r = cat.File(id);
      if (!r || !(r->flags & kFlagShortcut) || (!force && (r->flags & kFlagResolved))) continue;
      std::string path;
      if (!cat.FullPath(id, &path)) {
        result = 1;
        continue;
      }
      IShellLinkA* link = nullptr;
      if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                                  reinterpret_cast<void**>(&link))))
        continue;
      IPersistFile* file = nullptr;
      FileId reference = 0;
      if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) &&
          SUCCEEDED(file->Load(shellWide(path.c_str()).c_str(), STGM_READ)) &&
          link->Resolve(nullptr, 0x000A0001) == S_OK) {
        char buf[MAX_PATH] = {};
        FileId argument = 0, target = 0;
        if (SUCCEEDED(link->GetArguments(buf, MAX_PATH)) && buf[0]) {
          const std::string p = ArgumentPath(buf);
          if (!p.empty()) argument = cat.FindFile(p);
        }
        WIN32_FIND_DATAA d;
        char t[MAX_PATH] = {};
        if (link->GetPath(t, MAX_PATH, &d, SLGP_SHORTPATH) == S_OK && !(d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
            d.cFileName[0] && t[0]) {
          target = cat.FindFile(t);
          if (!target && !std::strchr(t, ':')) {
            char wd[MAX_PATH] = {};
            if (SUCCEEDED(link->GetWorkingDirectory(wd, MAX_PATH)) && wd[0]) {
              const std::string w = wd;
              target = cat.FindFile(w + (w.back() == '\\' ? "" : "\\") + t);
            }
          }
        }
        // A catalogued file named in the arguments wins over the program: a shortcut that starts
        // an editor with C:\A.TXT refers to C:\A.TXT.
        reference = argument ? argument : target;
      }
      if (file) file->Release();
      link->Release();
      r = cat.File(id);
      // Without a match the shortcut does not get kFlagResolved, so a later pass tries it again.
      if (r && reference) {
        r->reference = reference;
        r->flags |= kFlagResolved;
      }
    }
    if (result != 0) break;
  }
  return result;
}

}  // namespace ksutil
