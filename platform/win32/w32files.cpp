// Directories, copies, moves, drives and volumes of the Win32 stand-in, over
// the letters' file views.
#include "platform/win32/w32files.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace w32impl;

namespace w32impl {

// Turns drive paths into a file view plus a path inside it, and builds the directory, copy, move
// and volume calls on that. Each call takes the lock, gets the machine and resolves its paths
// through ViewOfPath, which refuses media drives and locked or quarantined partitions. Codes from
// the view then become the last error. This first step splits "c:\temp\a.txt" into 'C' and
// "\temp\a.txt". A path without a drive letter gives 0 and leaves the inside part untouched.
char SplitDrivePath(const char* path, std::string* inside) {
  if (!path || !IsLetter(path[0]) || path[1] != ':') return 0;
  *inside = path + 2;
  return UpperLetter(path[0]);
}

vtm::FileView* ViewOfPath(vtm::Machine& m, const char* path, char* letter, std::string* inside, DWORD* error) {
  const char l = SplitDrivePath(path, inside);
  // Stored even when the lookup fails later. It is 0 if the path had no drive.
  if (letter) *letter = l;
  if (!l) {
    *error = w32err::kPathNotFound;
    return nullptr;
  }
  // Tested before the bindings, so a letter that is also a media drive reports not ready.
  if (m.MediaDrives().count(l)) {
    *error = w32err::kNotReady;
    return nullptr;
  }
  std::optional<vtm::DriveBinding> b = m.Letter(l);
  if (!b) {
    *error = w32err::kPathNotFound;
    return nullptr;
  }
  // Covers locks held through this process's own handles as well as quarantines recorded on the
  // machine. File access stays refused in both cases.
  if (b->kind == vtm::DriveBinding::Kind::kPartition &&
      (PartitionLocked(*b) || m.IsQuarantined(b->disk, b->startSector))) {
    *error = w32err::kAccessDenied;
    return nullptr;
  }
  int e = 0;
  vtm::FileView* v = m.View(l, &e);
  // The error is written just on failure, so callers must look at it only after a null view.
  if (!v) *error = e == vtm::winerror::kNotReady ? w32err::kNotReady : static_cast<DWORD>(e);
  return v;
}

// Both slashes separate, and empty parts vanish: "\A//B\" gives A and B, and a bare root gives an
// empty list.
std::vector<std::string> Components(const std::string& inside) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : inside) {
    if (c == '\\' || c == '/') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

std::string FoldAscii(const std::string& s) {
  std::string r = s;
  for (char& c : r) c = UpperLetter(c);
  return r;
}

// Three passes, so that a better match later in the directory beats a weaker one before it: with
// "readme" and "README" present, asking for "README" finds the second. Short names are compared
// without folding, so they must be stored in upper case. The result points into the given vector
// and is valid only while that stays unchanged.
const vtm::DirEntry* FindEntry(const std::vector<vtm::DirEntry>& dir, const std::string& name) {
  const std::string f = FoldAscii(name);
  for (const vtm::DirEntry& e : dir)
    if (e.name == name) return &e;
  for (const vtm::DirEntry& e : dir)
    if (FoldAscii(e.name) == f) return &e;
  for (const vtm::DirEntry& e : dir)
    if (!e.shortName.empty() && e.shortName == f) return &e;
  return nullptr;
}

}  // namespace w32impl

namespace {

// Copies one file between two views; the target is made (or emptied) first
// and removed again when the copy fails.
DWORD CopyBetween(vtm::FileView& from, const std::string& src, vtm::FileView& to, const std::string& dst,
                  bool failIfExists) {
  vtm::DirEntry info;
  if (int rc = from.Stat(src, &info)) return static_cast<DWORD>(rc);
  // Directories are refused before the target is opened, so an existing target is not emptied for
  // nothing.
  if (info.attributes & vtm::fileattr::kDirectory) return w32err::kAccessDenied;
  std::unique_ptr<vtm::OpenFile> in, out;
  if (int rc = from.Open(src, vtm::OpenMode::kOpenExisting, false, &in)) return static_cast<DWORD>(rc);
  const int orc =
      to.Open(dst, failIfExists ? vtm::OpenMode::kCreateNew : vtm::OpenMode::kCreateAlways, true, &out);
  if (orc) return static_cast<DWORD>(orc);
  // No bigger than the file: a small file's copy is not a megabyte's clear.
  std::vector<char> buf(static_cast<size_t>(std::clamp<uint64_t>(info.size + 1, 4096, 1 << 20)));
  uint64_t off = 0;
  int rc = 0;
  for (;;) {
    size_t got = 0;
    rc = in->Read(off, buf.data(), buf.size(), &got);
    // A read of zero bytes marks the end of the file, so an empty source leaves an empty target.
    if (rc || got == 0) break;
    rc = out->Write(off, buf.data(), got);
    if (rc) break;
    off += got;
  }
  in->Close();
  if (rc) {
    // The open file must go before the target is removed by name.
    out.reset();  // its changes go
    to.Remove(dst);
    return static_cast<DWORD>(rc);
  }
  // Closing can still fail after every write succeeded, and the copy counts as failed then too.
  rc = out->Close();
  if (rc) {
    to.Remove(dst);
    return static_cast<DWORD>(rc);
  }
  // The copy keeps the source's attributes, with archive set, as on Windows.
  const uint32_t keep = vtm::fileattr::kReadOnly | vtm::fileattr::kHidden | vtm::fileattr::kSystem;
  to.SetAttributes(dst, (info.attributes & keep) | vtm::fileattr::kArchive);
  return 0;
}

// "X:\" or "X:" (a null root means the Windows directory's drive).
char RootLetter(vtm::Machine& m, const char* root, bool needBackslash) {
  // Falls back to C when the Windows directory is empty or has no drive.
  if (!root) {
    const std::string& w = m.WindowsDirectory();
    return w.size() >= 2 && w[1] == ':' ? UpperLetter(w[0]) : 'C';
  }
  if (!IsLetter(root[0]) || root[1] != ':') return 0;
  // With needBackslash just "C:\" passes; without it "C:" does as well. The tests stop at the
  // first mismatch, so nothing past the terminator is read.
  if (needBackslash ? !(root[2] == '\\' && root[3] == '\0') : !(root[2] == '\0' || (root[2] == '\\' && root[3] == '\0')))
    return 0;
  return UpperLetter(root[0]);
}

// The view of a drive root for the volume calls.
vtm::FileView* RootView(vtm::Machine& m, char letter, DWORD* error) {
  const char path[4] = {letter, ':', '\\', '\0'};
  std::string inside;
  // Going through ViewOfPath gives the volume calls the same refusals as the file calls.
  return ViewOfPath(m, path, nullptr, &inside, error);
}

}  // namespace

BOOL CreateDirectoryA(const char* path, SECURITY_ATTRIBUTES*) {
  auto lock = Lock();
  vtm::Machine* m = MachineLocked();
  if (!m) return 0;
  std::string inside;
  DWORD error = 0;
  vtm::FileView* v = ViewOfPath(*m, path, nullptr, &inside, &error);
  if (!v) return Fail(error, 0);
  // The view's return code is used directly as the Win32 error, with 0 for success.
  const int rc = v->MakeDir(inside);
  return rc == 0 ? 1 : Fail(static_cast<DWORD>(rc), 0);
}

BOOL RemoveDirectoryA(const char* path) {
  auto lock = Lock();
  vtm::Machine* m = MachineLocked();
  if (!m) return 0;
  std::string inside;
  DWORD error = 0;
  vtm::FileView* v = ViewOfPath(*m, path, nullptr, &inside, &error);
  if (!v) return Fail(error, 0);
  const int rc = v->RemoveDir(inside);
  return rc == 0 ? 1 : Fail(static_cast<DWORD>(rc), 0);
}

BOOL CopyFileA(const char* existing, const char* target, BOOL failIfExists) {
  auto lock = Lock();
  vtm::Machine* m = MachineLocked();
  if (!m) return 0;
  std::string src, dst;
  DWORD error = 0;
  vtm::FileView* from = ViewOfPath(*m, existing, nullptr, &src, &error);
  if (!from) return Fail(error, 0);
  // Both paths are resolved before anything is opened, so a bad target drive fails without
  // touching a file.
  vtm::FileView* to = ViewOfPath(*m, target, nullptr, &dst, &error);
  if (!to) return Fail(error, 0);
  const DWORD rc = CopyBetween(*from, src, *to, dst, failIfExists != 0);
  return rc == 0 ? 1 : Fail(rc, 0);
}

BOOL MoveFileA(const char* existing, const char* target) {
  auto lock = Lock();
  vtm::Machine* m = MachineLocked();
  if (!m) return 0;
  std::string src, dst;
  char a = 0, b = 0;
  DWORD error = 0;
  vtm::FileView* from = ViewOfPath(*m, existing, &a, &src, &error);
  if (!from) return Fail(error, 0);
  vtm::FileView* to = ViewOfPath(*m, target, &b, &dst, &error);
  if (!to) return Fail(error, 0);
  // On one drive a rename is enough, and this is the only way a directory can move. Between drives
  // the file is copied and the source then removed.
  if (a == b) {
    const int rc = from->Rename(src, dst);
    return rc == 0 ? 1 : Fail(static_cast<DWORD>(rc), 0);
  }
  vtm::DirEntry info;
  if (int rc = from->Stat(src, &info)) return Fail(static_cast<DWORD>(rc), 0);
  if (info.attributes & vtm::fileattr::kDirectory) return Fail(w32err::kNotSameDevice, 0);
  // The target must not exist yet, so a move does not overwrite a file. The copy's own code for
  // that case is changed to the one a move reports.
  DWORD rc = CopyBetween(*from, src, *to, dst, true);
  if (rc == w32err::kFileExists) rc = w32err::kAlreadyExists;
  if (rc) return Fail(rc, 0);
  if (int del = from->Remove(src)) {
    // The source stays: so must nothing else.
    to->SetAttributes(dst, 0);
    to->Remove(dst);
    return Fail(static_cast<DWORD>(del), 0);
  }
  return 1;
}

DWORD GetLogicalDriveStringsA(DWORD length, char* buffer) {
  auto lock = Lock();
  vtm::Machine* m = MachineLocked();
  if (!m) return 0;
  std::vector<char> letters;
  for (const vtm::DriveBinding& b : m->DriveLetters()) letters.push_back(UpperLetter(b.letter));
  for (const auto& [l, t] : m->MediaDrives()) letters.push_back(l);
  // Sorted so that equal letters sit side by side, which unique needs to drop a letter found in
  // both lists.
  std::sort(letters.begin(), letters.end());
  letters.erase(std::unique(letters.begin(), letters.end()), letters.end());
  std::string text;
  for (char l : letters) {
    if (l < 'A' || l > 'Z') continue;
    text += l;
    text += ":\\";
    text += '\0';
  }
  const DWORD chars = static_cast<DWORD>(text.size());
  // Each drive takes four characters, and one more terminator ends the list. A and C make 8, so a
  // buffer of 9 is needed: a shorter one returns 9 and stays untouched, a sufficient one returns
  // 8.
  if (!buffer || length < chars + 1) return chars + 1;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return chars;
}

BOOL GetVolumeInformationA(const char* root, char* label, DWORD labelLength, DWORD* serial, DWORD* maxComponent,
                           DWORD* flags, char* fileSystem, DWORD fileSystemLength) {
  auto lock = Lock();
  vtm::Machine* m = MachineLocked();
  if (!m) return 0;
  const char letter = RootLetter(*m, root, true);
  if (!letter) return Fail(w32err::kInvalidName, 0);
  DWORD error = 0;
  vtm::FileView* v = RootView(*m, letter, &error);
  if (!v) return Fail(error, 0);
  vtm::VolumeInfo info;
  if (int rc = v->Volume(&info)) return Fail(static_cast<DWORD>(rc), 0);
  // Both buffers are checked before either is written, so a failure here leaves the caller's
  // outputs as they were.
  if ((label && labelLength < info.label.size() + 1) || (fileSystem && fileSystemLength < info.fileSystem.size() + 1))
    return Fail(w32err::kBadLength, 0);
  if (label) std::memcpy(label, info.label.c_str(), info.label.size() + 1);
  if (fileSystem) std::memcpy(fileSystem, info.fileSystem.c_str(), info.fileSystem.size() + 1);
  if (serial) *serial = info.serial;
  if (maxComponent) *maxComponent = info.maxComponent;
  if (flags) *flags = info.flags;
  return 1;
}

BOOL GetDiskFreeSpaceA(const char* root, DWORD* sectorsPerCluster, DWORD* bytesPerSector, DWORD* freeClusters,
                       DWORD* totalClusters) {
  auto lock = Lock();
  vtm::Machine* m = MachineLocked();
  if (!m) return 0;
  // Unlike GetVolumeInformationA, this accepts a root without the backslash.
  const char letter = RootLetter(*m, root, false);
  if (!letter) return Fail(w32err::kInvalidName, 0);
  DWORD error = 0;
  vtm::FileView* v = RootView(*m, letter, &error);
  if (!v) return Fail(error, 0);
  vtm::VolumeInfo info;
  if (int rc = v->Volume(&info)) return Fail(static_cast<DWORD>(rc), 0);
  // Cluster counts are held at the 32-bit maximum instead of wrapping: 0x100000000 clusters would
  // otherwise be reported as 0.
  auto cap = [](uint64_t x) { return static_cast<DWORD>(std::min<uint64_t>(x, 0xFFFFFFFFu)); };
  if (sectorsPerCluster) *sectorsPerCluster = info.sectorsPerCluster;
  if (bytesPerSector) *bytesPerSector = info.bytesPerSector;
  if (freeClusters) *freeClusters = cap(info.freeClusters);
  if (totalClusters) *totalClusters = cap(info.totalClusters);
  return 1;
}
