/*
 * Keeps an in-memory database of files and folders in which paths are cut to 259 characters,
 * upper-cased, split into folder and name and held as keys into one table of texts. AddFolder
 * builds the folder tree from the drive down, and AddFile hangs a record under a folder node that
 * is already known. Records sit in vectors and are reached through ids, so a dead slot stays in
 * place and its id answers null. Removal takes two steps: a file is marked stale or a folder loses
 * its record, and PurgeFiles and PurgeFolders later take the entries out. Nothing here locks, so
 * callers must run one operation at a time.
 */
#include "mover/filedb/catalogue.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace ksutil {

namespace {
// Win32's MAX_PATH of 260 less the closing NUL. Incoming paths are cut to this length before they
// are looked up or stored.
constexpr size_t kMaxPath = 259;

// Entry i is what byte i leaves after eight shifts, so Crc32 can take a whole byte per step. For i
// = 128 seven shifts bring c to 1, and the eighth gives 0xEDB88320.
std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

bool EndsWith(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  // The length is tested first, because s.size() - n would wrap around for a text shorter than the
  // tail.
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}
}  // namespace

uint32_t Crc32(const std::string& text) {
  // Built on the first call; C++ guarantees that a static local is initialized once even when
  // threads arrive together.
  static const std::array<uint32_t, 256> table = MakeTable();
  uint32_t r = 0;
  for (unsigned char b : text) r = table[(r ^ b) & 0xFF] ^ (r >> 8);
  return ~r;
}

// Works without the locale, so the same path gives the same key whatever the locale is.
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

uint32_t KindFlags(const std::string& name, uint32_t size) {
  const std::string u = Upper(name);
  // An empty .LNK or .PIF gets no flag, while .INI and .STF count at any size.
  if (EndsWith(u, ".LNK") && size != 0) return kFlagShortcut;
  if (EndsWith(u, ".PIF") && size != 0) return kFlagPif;
  if (EndsWith(u, ".INI")) return kFlagIni;
  if (EndsWith(u, ".STF")) return kFlagSetupTable;
  return 0;
}

void SplitPath(const std::string& path, std::string* folder, std::string* name) {
  // C:\APPS\X.EXE gives folder C:\APPS and name X.EXE; C:\X.EXE gives folder C: and name X.EXE.
  const size_t cut = path.find_last_of('\\');
  if (cut == std::string::npos) {
    folder->clear();
    *name = path;
    return;
  }
  *folder = path.substr(0, cut);
  *name = path.substr(cut + 1);
}

// ---------------------------------------------------------------------------
// Name table.

HRESULT NameTable::AddName(const std::string& text, Key* key) {
  if (!key) return E_INVALIDARG;
  const uint32_t h = Crc32(text);
  // A hash seen for the first time gets an empty chain. The chain is searched before anything is
  // added, so a known text gets its old key back, and different texts with one CRC get the indexes
  // 0, 1, 2 and so on. Since texts are only appended, a key once given stays valid.
  auto& chain = texts_[h];
  for (size_t i = 0; i < chain.size(); ++i)
    if (chain[i] == text) {
      *key = {h, static_cast<uint16_t>(i)};
      return S_OK;
    }
  // The index has 16 bits. A chain of 65536 texts has used the last index, 65535, and one more
  // would wrap to 0 and name the wrong text.
  if (chain.size() > 0xFFFF) return E_FAIL;
  chain.push_back(text);
  *key = {h, static_cast<uint16_t>(chain.size() - 1)};
  return S_OK;
}

// Adds nothing. Callers in the catalogue take E_FAIL to mean that no record can carry this text.
HRESULT NameTable::FindName(const std::string& text, Key* key) const {
  if (!key) return E_INVALIDARG;
  const uint32_t h = Crc32(text);
  auto it = texts_.find(h);
  if (it == texts_.end()) return E_FAIL;
  for (size_t i = 0; i < it->second.size(); ++i)
    if (it->second[i] == text) {
      *key = {h, static_cast<uint16_t>(i)};
      return S_OK;
    }
  return E_FAIL;
}

HRESULT NameTable::GetName(uint32_t hash, uint16_t index, char* buf, uint32_t* size) const {
  if (!buf || !size || *size == 0) return E_INVALIDARG;
  auto it = texts_.find(hash);
  if (it == texts_.end() || index >= it->second.size()) return E_FAIL;
  const std::string& t = it->second[index];
  if (t.size() + 1 <= *size) {
    std::memcpy(buf, t.c_str(), t.size() + 1);
    *size = static_cast<uint32_t>(t.size() + 1);
  } else {
    std::memcpy(buf, t.data(), *size - 1);
    buf[*size - 1] = '\0';
  }
  return S_OK;
}

bool NameTable::Text(const Key& key, std::string* text) const {
  auto it = texts_.find(key.hash);
  if (it == texts_.end() || key.index >= it->second.size()) return false;
  *text = it->second[key.index];
  return true;
}

// ---------------------------------------------------------------------------
// Records.

const FileRecord* Catalogue::File(FileId id) const {
  // Id 0 must be ruled out first, since id - 1 would wrap. The pointer is good only until NewFile
  // lets files_ grow.
  return id && id <= files_.size() && fileLive_[id - 1] ? &files_[id - 1] : nullptr;
}
FileRecord* Catalogue::File(FileId id) {
  return id && id <= files_.size() && fileLive_[id - 1] ? &files_[id - 1] : nullptr;
}

FileId Catalogue::NewFile(const FileRecord& r) {
  // Both vectors grow together, and the size after the push is the 1-based id. Slots are not
  // reused, so an old id cannot come to name another file.
  files_.push_back(r);
  fileLive_.push_back(true);
  return static_cast<FileId>(files_.size());
}

size_t Catalogue::FileCount() const {
  size_t n = 0;
  for (bool b : fileLive_) n += b;
  return n;
}

bool Catalogue::FullPath(FileId id, std::string* path) const {
  const FileRecord* r = File(id);
  std::string folder, name;
  // On failure *path keeps what it held.
  if (!r || !names.Text(r->folder, &folder) || !names.Text(r->name, &name)) return false;
  *path = folder + (!folder.empty() && folder.back() == '\\' ? "" : "\\") + name;
  return true;
}

FileId Catalogue::FindExact(const std::string& upper) {
  std::string folder, name;
  SplitPath(upper, &folder, &name);
  Key fk, nk;
  // FindName rather than AddName, so that a search for an unknown path does not fill the table.
  if (FAILED(names.FindName(folder, &fk)) || FAILED(names.FindName(name, &nk))) return 0;
  auto it = nameTree.find(nk);
  if (it == nameTree.end()) return 0;
  for (FileId id : it->second) {
    const FileRecord* r = File(id);
    if (r && r->folder == fk) return id;
  }
  return 0;
}

FileId Catalogue::FindFile(const std::string& pathIn) {
  const std::string path = Upper(pathIn.substr(0, kMaxPath));
  // The cheap lookup goes first; only a miss leads to the disk searches below, so a short path can
  // be matched only while it exists on disk.
  if (FileId id = FindExact(path)) return id;
  // The long form: each piece after the drive replaced by the name a search
  // for it reports.
  size_t start = path.find('\\');
  if (start == std::string::npos) return 0;
  std::string longForm = path.substr(0, start);
  while (start < path.size()) {
    // For C:\PROGRA~1\A.EXE start is 2 and end is 11, so the piece is PROGRA~1. The search may
    // report Program Files, and the next piece is then looked for below C:\Program Files.
    size_t end = path.find('\\', start + 1);
    if (end == std::string::npos) end = path.size();
    const std::string piece = path.substr(start + 1, end - start - 1);
    if (piece.empty()) return 0;
    WIN32_FIND_DATAA d;
    HANDLE h = FindFirstFileA((longForm + "\\" + piece).c_str(), &d);
    if (h == INVALID_HANDLE_VALUE) return 0;
    FindClose(h);
    longForm += "\\";
    longForm += d.cFileName;
    start = end;
  }
  const std::string upperLong = Upper(longForm.substr(0, kMaxPath));
  // An unchanged path has already missed above, so it is not looked up again.
  return upperLong == path ? 0 : FindExact(upperLong);
}

// ---------------------------------------------------------------------------
// Folders.

FolderId Catalogue::FolderNodeOf(const Key& key) const {
  auto it = folderIndex_.find(key);
  return it == folderIndex_.end() ? 0 : it->second;
}

FolderId Catalogue::InsertFolderNode(const Key& key) {
  // A known key gives its existing node, which keeps folder ids stable when a folder is added
  // again. A new node has no record yet; AddFolder fills it in.
  if (FolderId id = FolderNodeOf(key)) return id;
  FolderNode n;
  n.key = key;
  folders_.push_back(std::move(n));
  folderLive_.push_back(true);
  const FolderId id = static_cast<FolderId>(folders_.size());
  folderIndex_[key] = id;
  return id;
}

const FolderNode* Catalogue::Folder(FolderId id) const {
  return id && id <= folders_.size() && folderLive_[id - 1] ? &folders_[id - 1] : nullptr;
}
FolderNode* Catalogue::Folder(FolderId id) {
  return id && id <= folders_.size() && folderLive_[id - 1] ? &folders_[id - 1] : nullptr;
}

bool Catalogue::FolderText(FolderId id, std::string* text) const {
  const FolderNode* f = Folder(id);
  return f && names.Text(f->key, text);
}

bool Catalogue::IsInside(FolderId node, FolderId ancestor) const {
  // The test is strict: a folder is not inside itself, and nothing is inside id 0.
  if (!ancestor) return false;
  const FolderNode* f = Folder(node);
  // Bounded by the number of folders: a parent chain cannot loop.
  for (size_t guard = 0; f && f->hasRecord && guard <= folders_.size(); ++guard) {
    if (!f->parent) return false;
    if (f->parent == ancestor) return true;
    f = Folder(f->parent);
  }
  return false;
}

void Catalogue::AddFolder(const std::string& pathIn) {
  std::string path = Upper(pathIn.substr(0, kMaxPath));
  while (path.size() > 2 && path.back() == '\\') path.pop_back();
  if (path.size() < 2) return;
  Key drive;
  // The drive text, such as C:, must already be in the name table; folders of other drives are
  // ignored.
  if (FAILED(names.FindName(path.substr(0, 2), &drive))) return;
  FolderId parent = 0;
  auto ensure = [&](const std::string& text) -> FolderId {
    Key k;
    if (FAILED(names.AddName(text, &k))) return 0;
    const FolderId id = InsertFolderNode(k);
    // Fetched only after InsertFolderNode, because its push_back may move the nodes and leave
    // older pointers dangling.
    FolderNode* n = Folder(id);
    if (n && !n->hasRecord) {
      // Done only for a node without a record, so adding a folder again neither empties its chains
      // nor links it to its parent twice.
      n->hasRecord = true;
      n->parent = parent;
      n->subfolders.clear();
      n->files.clear();
      if (FolderNode* p = Folder(parent); p && p->hasRecord) p->subfolders.push_front(id);
    }
    return id;
  };
  // For C:\APPS\X this handles C: and then C:\APPS, each becoming the parent of the next, and the
  // call after the loop adds C:\APPS\X itself.
  for (size_t at = path.find('\\'); at != std::string::npos; at = path.find('\\', at + 1)) {
    parent = ensure(path.substr(0, at));
    if (!parent) return;
  }
  ensure(path);
}

void Catalogue::RemoveFolder(const std::string& pathIn) {
  std::string path = Upper(pathIn.substr(0, kMaxPath));
  while (path.size() > 2 && path.back() == '\\') path.pop_back();
  Key k;
  if (FAILED(names.FindName(path, &k))) return;
  const FolderId id = FolderNodeOf(k);
  FolderNode* n = Folder(id);
  // Only an empty folder goes, so no child is left with a parent that has no record.
  if (!n || !n->hasRecord || !n->subfolders.empty() || !n->files.empty()) return;
  if (FolderNode* p = Folder(n->parent); p && p->hasRecord)
    for (auto it = p->subfolders.begin(); it != p->subfolders.end(); ++it)
      if (*it == id) {
        p->subfolders.erase(it);
        break;
      }
  // The node and its id stay in folderIndex_ until PurgeFolders, and AddFolder can give the node a
  // record again before then.
  n->hasRecord = false;
  n->parent = 0;
}

void Catalogue::AddFile(const std::string& pathIn, const WIN32_FIND_DATAA& data) {
  const std::string path = Upper(pathIn.substr(0, kMaxPath));
  if (FindExact(path)) return;
  std::string folder, name;
  SplitPath(path, &folder, &name);
  Key fk, nk;
  if (FAILED(names.FindName(folder, &fk)) || FAILED(names.FindName(name, &nk))) return;
  const FolderId fid = FolderNodeOf(fk);
  FolderNode* f = Folder(fid);
  // The folder must have a node by now; a file in an unknown folder is not recorded.
  if (!f) return;
  auto& chain = nameTree[nk];
  for (FileId id : chain) {
    FileRecord* r = File(id);
    if (r && (r->flags & kFlagStale) && r->folder == fk) {
      r->flags &= ~(kFlagStale | kFlagResolved);
      r->attributes = data.dwFileAttributes;
      r->size = data.nFileSizeLow;
      return;
    }
  }
  FileRecord r;
  r.folder = fk;
  r.name = nk;
  r.folderNode = fid;
  r.attributes = data.dwFileAttributes;
  r.size = data.nFileSizeLow;
  const uint32_t kind = KindFlags(name, r.size);
  // Of the kinds KindFlags tells apart, only the shortcut and INI bits are stored in the record.
  r.flags = kind & (kFlagShortcut | kFlagIni);
  const FileId id = NewFile(r);
  chain.push_front(id);
  if (f->hasRecord) f->files.push_front(id);
}

void Catalogue::RemoveFile(const std::string& path) {
  const FileId id = FindFile(path);
  FileRecord* r = File(id);
  if (!r) return;
  // The record stays in the name tree until PurgeFiles; only its folder lets go of it at once.
  r->flags |= kFlagStale;
  r->reference = 0;
  if (FolderNode* f = Folder(r->folderNode))
    for (auto it = f->files.begin(); it != f->files.end(); ++it)
      if (*it == id) {
        f->files.erase(it);
        break;
      }
}

void Catalogue::ClearReference(const std::string& path) {
  if (FileRecord* r = File(FindFile(path))) {
    r->flags &= ~kFlagResolved;
    r->reference = 0;
  }
}

void Catalogue::MarkAllStale() {
  // Takes nothing out of the tree, so ids and chains stay as they are until PurgeFiles.
  for (auto& [key, chain] : nameTree)
    for (FileId id : chain)
      if (FileRecord* r = File(id)) {
        r->flags |= kFlagStale;
        r->reference = 0;
      }
}

void Catalogue::DropFolderRecords() {
  // Nodes, keys and ids survive, so the folderNode of each file record still names the same folder
  // when AddFolder fills it again.
  for (size_t i = 0; i < folders_.size(); ++i) {
    if (!folderLive_[i]) continue;
    FolderNode& n = folders_[i];
    n.hasRecord = false;
    n.parent = 0;
    n.subfolders.clear();
    n.files.clear();
  }
}

void Catalogue::PurgeFiles() {
  for (auto it = nameTree.begin(); it != nameTree.end();) {
    auto& chain = it->second;
    for (auto c = chain.begin(); c != chain.end();) {
      FileRecord* r = File(*c);
      if (!r || (r->flags & kFlagStale)) {
        // Only the live mark is cleared. Erasing from files_ would shift the later records and
        // break their ids.
        if (r) fileLive_[*c - 1] = false;
        c = chain.erase(c);
      } else {
        ++c;
      }
    }
    it = chain.empty() ? nameTree.erase(it) : std::next(it);
  }
  // References to purged records go with them.
  for (size_t i = 0; i < files_.size(); ++i)
    if (fileLive_[i] && files_[i].reference && !File(files_[i].reference)) {
      // Must wait until the whole tree has been walked, because a reference may point to a record
      // in a chain that is purged later.
      files_[i].reference = 0;
      files_[i].flags &= ~kFlagResolved;
    }
}

void Catalogue::PurgeFolders() {
  for (auto it = folderIndex_.begin(); it != folderIndex_.end();) {
    if (!folders_[it->second - 1].hasRecord) {
      folderLive_[it->second - 1] = false;
      // Frees the node's chains while the slot stays, so the ids of other folders do not move.
      folders_[it->second - 1] = FolderNode{};
      it = folderIndex_.erase(it);
    } else {
      ++it;
    }
  }
}

void Catalogue::Dump(std::vector<std::string>* lines) const {
  for (const auto& [key, id] : folderIndex_) {
    std::string text;
    // The index holds only live nodes, so hasRecord is the only test needed. Lines come in key
    // order, which is not alphabetical.
    if (folders_[id - 1].hasRecord && names.Text(key, &text)) lines->push_back("D\t" + text);
  }
  for (const auto& [key, chain] : nameTree)
    for (FileId id : chain) {
      const FileRecord* r = File(id);
      std::string path, ref;
      if (!r || (r->flags & kFlagStale) || !FullPath(id, &path)) continue;
      if (r->reference) FullPath(r->reference, &ref);
      char num[64];
      // At most two 8-digit hex numbers, ten decimal digits and four tabs, 30 characters in all.
      std::snprintf(num, sizeof num, "\t%X\t%X\t%u\t", r->flags, r->attributes, r->size);
      lines->push_back("F\t" + path + num + ref);
    }
}

}  // namespace ksutil
