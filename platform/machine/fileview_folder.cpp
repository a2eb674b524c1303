// A drive letter bound to a host folder.
//
// The host file system is case-sensitive, Windows is not: every component of a
// path is matched against the names in its directory ignoring case (an exact
// match wins).  New names are created as given.  Nothing may lead out of the
// folder: ".." is refused and a symbolic link that leads outside (or nowhere)
// gives kAccessDenied.
//
// Attributes: read-only is the owner's write bit.  Hidden, system and archive
// live in the extended attribute "user.vt.attributes" (a decimal number); where
// the host file system keeps no extended attributes they are dropped, and a
// file without the attribute reports archive, as Windows does for a file that
// was written.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/machine/fileview.h"
#include "platform/machine/fileview_util.h"

namespace vtm {
namespace {

using fvutil::OpenTable;
using fvutil::PrivateCopyFile;
using fvutil::TempFile;

constexpr char kAttrName[] = "user.vt.attributes";
constexpr uint32_t kKeptBits = fileattr::kHidden | fileattr::kSystem | fileattr::kArchive;

std::string TempBase() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

std::string Join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

bool Inside(const std::string& root, const std::string& p) {
  if (root == "/") return true;
  return p == root || (p.size() > root.size() && p.compare(0, root.size(), root) == 0 &&
                       p[root.size()] == '/');
}

bool RealPath(const std::string& p, std::string* out) {
  char* r = realpath(p.c_str(), nullptr);
  if (!r) return false;
  *out = r;
  std::free(r);
  return true;
}

int FromErrno(int e, int fallback) {
  switch (e) {
    case ENOENT: return winerror::kFileNotFound;
    case ENOTDIR: return winerror::kPathNotFound;
    case EEXIST: return winerror::kAlreadyExists;
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY:
    case EBUSY:
    case EISDIR: return winerror::kAccessDenied;
    case ENOSPC:
    case EDQUOT: return winerror::kDiskFull;
    case ENOTEMPTY: return winerror::kDirNotEmpty;
    case ENAMETOOLONG: return winerror::kInvalidName;
    default: return fallback;
  }
}

uint32_t AttributesOf(const std::string& real, const struct stat& st) {
  uint32_t a = S_ISDIR(st.st_mode) ? fileattr::kDirectory : 0;
  if (!(st.st_mode & S_IWUSR)) a |= fileattr::kReadOnly;
  char buf[16];
  ssize_t n = getxattr(real.c_str(), kAttrName, buf, sizeof buf - 1);
  if (n > 0) {
    buf[n] = '\0';
    a |= static_cast<uint32_t>(std::strtoul(buf, nullptr, 10)) & kKeptBits;
  } else if (!S_ISDIR(st.st_mode)) {
    a |= fileattr::kArchive;
  }
  return a;
}

// Best effort: a host without user extended attributes keeps no such bits.
void KeepBits(const std::string& real, uint32_t bits) {
  std::string v = std::to_string(bits & kKeptBits);
  setxattr(real.c_str(), kAttrName, v.data(), v.size(), 0);
}

// Where a path of the view leads on the host.
struct Found {
  bool exists = false;
  std::string dir;   // real path of the directory that holds the entry
  std::string name;  // the entry's host name (as given when it does not exist)
  std::string path;  // dir + name: the entry itself (a link stays a link)
  std::string real;  // where the entry leads, when it exists
  struct stat st {};  // of real
  bool link = false;
};

class FolderFile : public PrivateCopyFile {
 public:
  FolderFile(std::shared_ptr<OpenTable> table, std::string real, bool writable)
      : PrivateCopyFile(std::move(table), real, writable, UINT64_MAX), real_(std::move(real)) {}

 protected:
  int Commit(const TempFile& copy) override {
    int fd = open(real_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return FromErrno(errno, winerror::kWriteFault);
    int e = fvutil::CopyFd(copy.fd(), fd);
    if (close(fd) != 0 && e == 0) e = errno ? errno : EIO;
    if (e) return FromErrno(e, winerror::kWriteFault);
    // A written file gets its archive bit, as on Windows.
    char buf[16];
    ssize_t n = getxattr(real_.c_str(), kAttrName, buf, sizeof buf - 1);
    if (n > 0) {
      buf[n] = '\0';
      KeepBits(real_, static_cast<uint32_t>(std::strtoul(buf, nullptr, 10)) | fileattr::kArchive);
    }
    return winerror::kSuccess;
  }

 private:
  std::string real_;
};

class FolderView : public FileView {
 public:
  explicit FolderView(std::string host) : host_(std::move(host)), open_(std::make_shared<OpenTable>()) {}

  int Open(const std::string& path, OpenMode mode, bool writable,
           std::unique_ptr<OpenFile>* out) override {
    if (!out) return winerror::kInvalidParameter;
    out->reset();
    Found f;
    if (int rc = Lookup(path, &f)) return rc;
    if (f.name.empty()) return winerror::kAccessDenied;  // the root is no file
    if (f.exists) {
      if (S_ISDIR(f.st.st_mode)) return winerror::kAccessDenied;
      if (!S_ISREG(f.st.st_mode)) return winerror::kAccessDenied;  // devices, pipes
      if (mode == OpenMode::kCreateNew) return winerror::kFileExists;
      bool readOnly = !(f.st.st_mode & S_IWUSR);
      if (readOnly && (writable || mode == OpenMode::kCreateAlways)) return winerror::kAccessDenied;
    } else {
      if (mode == OpenMode::kOpenExisting) return winerror::kFileNotFound;
      f.real = f.path;
    }
    if (!open_->Add(f.real)) return winerror::kSharingViolation;
    auto file = std::make_unique<FolderFile>(open_, f.real, writable);
    // From here on the file's destructor gives the table entry back.
    if (!f.exists) {
      int fd = open(f.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (fd < 0) return errno == EEXIST ? winerror::kFileExists : FromErrno(errno, winerror::kWriteFault);
      close(fd);
    } else if (mode == OpenMode::kCreateAlways) {
      if (truncate(f.real.c_str(), 0) != 0) return FromErrno(errno, winerror::kWriteFault);
    }
    auto copy = std::make_unique<TempFile>();
    if (!copy->Create(TempBase())) return winerror::kWriteFault;
    copy->Unlink();
    int fd = open(f.real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return FromErrno(errno, winerror::kReadFault);
    int e = fvutil::CopyFd(fd, copy->fd());
    close(fd);
    if (e) return winerror::kReadFault;
    if (!file->Adopt(std::move(copy))) return winerror::kReadFault;
    *out = std::move(file);
    return winerror::kSuccess;
  }

  int Remove(const std::string& path) override {
    Found f;
    if (int rc = Lookup(path, &f)) return rc;
    if (f.name.empty()) return winerror::kAccessDenied;
    if (!f.exists) return winerror::kFileNotFound;
    if (S_ISDIR(f.st.st_mode)) return winerror::kAccessDenied;
    if (!(f.st.st_mode & S_IWUSR)) return winerror::kAccessDenied;
    if (open_->InUse(f.real, '/')) return winerror::kSharingViolation;
    if (unlink(f.path.c_str()) != 0) return FromErrno(errno, winerror::kWriteFault);
    return winerror::kSuccess;
  }

  int Rename(const std::string& from, const std::string& to) override {
    Found a, b;
    if (int rc = Lookup(from, &a)) return rc;
    if (a.name.empty()) return winerror::kAccessDenied;
    if (!a.exists) return winerror::kFileNotFound;
    if (int rc = Lookup(to, &b)) return rc;
    if (b.name.empty()) return winerror::kAccessDenied;
    std::string target;
    if (b.exists) {
      if (b.path != a.path) return winerror::kAlreadyExists;
      // The same entry under another case: a case-only rename.
      std::vector<std::string> comps;
      fvutil::SplitPath(to, &comps);
      if (comps.back() == a.name) return winerror::kSuccess;
      target = Join(a.dir, comps.back());
    } else {
      target = b.path;
    }
    if (open_->InUse(a.real, '/')) return winerror::kSharingViolation;
    if (!a.link && S_ISDIR(a.st.st_mode) && Inside(a.real, b.dir)) return winerror::kAccessDenied;
    if (rename(a.path.c_str(), target.c_str()) != 0) return FromErrno(errno, winerror::kWriteFault);
    return winerror::kSuccess;
  }

  int MakeDir(const std::string& path) override {
    Found f;
    if (int rc = Lookup(path, &f)) return rc;
    if (f.name.empty() || f.exists) return winerror::kAlreadyExists;
    if (mkdir(f.path.c_str(), 0777) != 0) return FromErrno(errno, winerror::kWriteFault);
    return winerror::kSuccess;
  }

  int RemoveDir(const std::string& path) override {
    Found f;
    if (int rc = Lookup(path, &f)) return rc;
    if (f.name.empty()) return winerror::kAccessDenied;
    if (!f.exists) return winerror::kFileNotFound;
    if (f.link || !S_ISDIR(f.st.st_mode)) return winerror::kDirectory;
    if (!(f.st.st_mode & S_IWUSR)) return winerror::kAccessDenied;
    if (open_->InUse(f.real, '/')) return winerror::kSharingViolation;
    if (rmdir(f.path.c_str()) != 0) {
      if (errno == ENOTEMPTY || errno == EEXIST) return winerror::kDirNotEmpty;
      return FromErrno(errno, winerror::kWriteFault);
    }
    return winerror::kSuccess;
  }

  int List(const std::string& dirPath, std::vector<DirEntry>* out) override {
    if (!out) return winerror::kInvalidParameter;
    out->clear();
    Found f;
    if (int rc = Lookup(dirPath, &f)) return rc;
    if (!f.exists || !S_ISDIR(f.st.st_mode)) return winerror::kPathNotFound;
    std::string root;
    if (int rc = Root(&root)) return rc;
    DIR* d = opendir(f.real.c_str());
    if (!d) return FromErrno(errno, winerror::kReadFault);
    std::vector<DirEntry> all;
    while (struct dirent* de = readdir(d)) {
      std::string name = de->d_name;
      if (name == "." || name == "..") continue;
      // Names Windows cannot spell cannot be reached through the view either.
      std::vector<std::string> one;
      if (fvutil::SplitPath(name, &one) != 0 || one.size() != 1 || one[0] != name) continue;
      std::string p = Join(f.real, name);
      struct stat st;
      if (lstat(p.c_str(), &st) != 0) continue;
      std::string real = p;
      if (S_ISLNK(st.st_mode)) {
        if (!RealPath(p, &real) || !Inside(root, real) || stat(real.c_str(), &st) != 0) continue;
      }
      DirEntry e;
      e.name = name;
      e.attributes = AttributesOf(real, st);
      e.size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
      Times(st, &e);
      all.push_back(std::move(e));
    }
    closedir(d);
    std::sort(all.begin(), all.end(), [](const DirEntry& x, const DirEntry& y) {
      std::string fx = fvutil::FoldName(x.name), fy = fvutil::FoldName(y.name);
      return fx != fy ? fx < fy : x.name < y.name;
    });
    // 8.3 aliases as Windows makes them, worked out in name order at every
    // listing: the host keeps none.
    std::vector<std::string> taken;
    for (const DirEntry& e : all)
      if (IsShortName(e.name)) taken.push_back(fvutil::FoldName(e.name));
    for (DirEntry& e : all) {
      if (IsShortName(e.name)) continue;
      e.shortName = MakeShortAlias(e.name, taken);
      taken.push_back(e.shortName);
    }
    *out = std::move(all);
    return winerror::kSuccess;
  }

  int Stat(const std::string& path, DirEntry* out) override {
    if (!out) return winerror::kInvalidParameter;
    Found f;
    if (int rc = Lookup(path, &f)) return rc;
    if (!f.exists) return winerror::kFileNotFound;
    DirEntry e;
    e.name = f.name;
    e.attributes = f.name.empty() ? fileattr::kDirectory : AttributesOf(f.real, f.st);
    e.size = S_ISDIR(f.st.st_mode) ? 0 : static_cast<uint64_t>(f.st.st_size);
    Times(f.st, &e);
    *out = std::move(e);
    return winerror::kSuccess;
  }

  int SetAttributes(const std::string& path, uint32_t attributes) override {
    Found f;
    if (int rc = Lookup(path, &f)) return rc;
    if (f.name.empty()) return winerror::kAccessDenied;
    if (!f.exists) return winerror::kFileNotFound;
    mode_t m = f.st.st_mode & 07777;
    mode_t want = (attributes & fileattr::kReadOnly) ? (m & ~static_cast<mode_t>(0222)) : (m | S_IWUSR);
    if (want != m && chmod(f.real.c_str(), want) != 0) return FromErrno(errno, winerror::kWriteFault);
    KeepBits(f.real, attributes);
    return winerror::kSuccess;
  }

  bool Busy() const override { return !open_->Empty(); }

  bool Stamp(const std::string& path, FileStamp* out) override {
    Found f;
    if (!out || Lookup(path, &f) != 0 || !f.exists || !S_ISREG(f.st.st_mode)) return false;
    *out = StampOfHostFile(f.st);
    return true;
  }

  // A folder letter is a network drive: no label; the serial number is made
  // from the host folder's device and inode, so that it stays put.
  int Volume(VolumeInfo* out) override {
    if (!out) return winerror::kInvalidParameter;
    std::string root;
    if (int rc = Root(&root)) return rc;
    struct stat st;
    struct statvfs vs;
    if (stat(root.c_str(), &st) != 0 || statvfs(root.c_str(), &vs) != 0) return winerror::kNotReady;
    *out = VolumeInfo();
    const uint64_t id = (static_cast<uint64_t>(st.st_dev) << 32) ^ static_cast<uint64_t>(st.st_ino);
    out->serial = static_cast<uint32_t>(id ^ (id >> 32));
    out->fileSystem = "NTFS";
    out->flags = 0x3;  // case-preserved and case-sensitive names kept, as the host does
    const uint64_t unit = vs.f_frsize ? vs.f_frsize : vs.f_bsize;
    out->bytesPerSector = 512;
    out->sectorsPerCluster = static_cast<uint32_t>(std::max<uint64_t>(1, unit / 512));
    out->totalClusters = static_cast<uint64_t>(vs.f_blocks) * unit / (uint64_t{out->sectorsPerCluster} * 512);
    out->freeClusters = static_cast<uint64_t>(vs.f_bavail) * unit / (uint64_t{out->sectorsPerCluster} * 512);
    return winerror::kSuccess;
  }

 private:
  static void Times(const struct stat& st, DirEntry* e) {
    e->written = NtTimeFromUnix(st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec));
    e->accessed = NtTimeFromUnix(st.st_atim.tv_sec, static_cast<uint32_t>(st.st_atim.tv_nsec));
    // The host keeps no creation time here: the last change stands for it.
    e->created = NtTimeFromUnix(st.st_ctim.tv_sec, static_cast<uint32_t>(st.st_ctim.tv_nsec));
  }

  int Root(std::string* root) const {
    struct stat st;
    if (!RealPath(host_, root) || stat(root->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return winerror::kNotReady;
    return winerror::kSuccess;
  }

  // The host name of the entry of dir that matches name, ignoring case; an
  // exact match wins, then the first in byte order.
  static bool FindEntry(const std::string& dir, const std::string& name, std::string* found) {
    struct stat st;
    if (lstat(Join(dir, name).c_str(), &st) == 0) {
      *found = name;
      return true;
    }
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    std::string want = fvutil::FoldName(name);
    bool any = false;
    while (struct dirent* de = readdir(d)) {
      std::string n = de->d_name;
      if (n == "." || n == "..") continue;
      if (fvutil::FoldName(n) == want && (!any || n < *found)) {
        *found = n;
        any = true;
      }
    }
    closedir(d);
    return any;
  }

  // Looks up one entry of dir; 0 when found, kFileNotFound when missing,
  // kAccessDenied when it leads outside the folder.
  static int Step(const std::string& root, const std::string& dir, const std::string& name,
                  Found* f) {
    f->dir = dir;
    f->name = name;
    f->path = Join(dir, name);
    f->exists = false;
    std::string host;
    if (!FindEntry(dir, name, &host)) return winerror::kFileNotFound;
    std::string p = Join(dir, host);
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) return winerror::kFileNotFound;
    f->name = host;
    f->path = p;
    f->real = p;
    f->link = S_ISLNK(st.st_mode);
    if (f->link) {
      if (!RealPath(p, &f->real) || !Inside(root, f->real)) return winerror::kAccessDenied;
      if (stat(f->real.c_str(), &st) != 0) return winerror::kAccessDenied;
    }
    f->st = st;
    f->exists = true;
    return winerror::kSuccess;
  }

  // Resolves a path of the view: every directory above the last component must
  // exist (kPathNotFound otherwise); the last one may be missing.
  int Lookup(const std::string& path, Found* f) const {
    std::vector<std::string> comps;
    if (int rc = fvutil::SplitPath(path, &comps)) return rc;
    std::string root;
    if (int rc = Root(&root)) return rc;
    if (comps.empty()) {
      f->exists = true;
      f->dir = root;
      f->name.clear();
      f->path = f->real = root;
      f->link = false;
      stat(root.c_str(), &f->st);
      return winerror::kSuccess;
    }
    std::string dir = root;
    for (size_t i = 0; i + 1 < comps.size(); ++i) {
      Found step;
      int rc = Step(root, dir, comps[i], &step);
      if (rc == winerror::kFileNotFound) return winerror::kPathNotFound;
      if (rc) return rc;
      if (!S_ISDIR(step.st.st_mode)) return winerror::kPathNotFound;
      dir = step.real;
    }
    int rc = Step(root, dir, comps.back(), f);
    if (rc == winerror::kFileNotFound) return winerror::kSuccess;  // f->exists stays false
    return rc;
  }

  std::string host_;
  std::shared_ptr<OpenTable> open_;
};

}  // namespace

std::unique_ptr<FileView> MakeFolderView(const std::string& hostDir) {
  return std::make_unique<FolderView>(hostDir);
}

}  // namespace vtm
