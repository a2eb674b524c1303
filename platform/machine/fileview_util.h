// Pieces shared by the file views: Windows path splitting and name rules,
// case-insensitive comparison, the table of open files and the open file that
// works on a private copy.  For platform/machine/fileview_*.cpp and the views
// a program's back end installs (SetPartitionViewMaker).
#pragma once

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/machine/fileview.h"

namespace vtm::fvutil {

// Splits "\A\b/c" into its components.  Empty and "." components are dropped;
// ".." is refused (a path never leaves its drive), and so is any character that
// Windows does not allow in a file name.  Trailing dots and blanks of a
// component go, as in Win32.
inline int SplitPath(const std::string& path, std::vector<std::string>* out) {
  out->clear();
  std::string cur;
  auto flush = [&]() -> int {
    if (cur.empty() || cur == ".") {
      cur.clear();
      return winerror::kSuccess;
    }
    if (cur == "..") return winerror::kAccessDenied;
    // A name of nothing but dots and blanks names nothing Windows can create;
    // trailing dots and blanks Windows drops from a name.
    if (cur.find_first_not_of(". ") == std::string::npos) return winerror::kInvalidName;
    while (cur.back() == '.' || cur.back() == ' ') cur.pop_back();
    // 255 characters at most (UTF-8 continuation bytes are not characters).
    size_t chars = 0;
    for (unsigned char c : cur)
      if ((c & 0xC0) != 0x80) ++chars;
    if (chars > 255) return winerror::kInvalidName;
    out->push_back(cur);
    cur.clear();
    return winerror::kSuccess;
  };
  if (path.size() > 32767) return winerror::kInvalidName;
  for (char ch : path) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\\' || c == '/') {
      if (int rc = flush()) return rc;
      continue;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' ||
        c == '*')
      return winerror::kInvalidName;
    cur.push_back(ch);
  }
  return flush();
}

// Upper-cases a UTF-8 name code point by code point, the way Windows compares
// names.  Bytes that are not valid UTF-8 are kept as they are.
inline std::string FoldName(const std::string& s) {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0;
    size_t n = 0;
    if (c < 0x80) {
      cp = c;
      n = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      n = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      n = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      n = 4;
    }
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    if (cp < 0x80) {
      if (cp >= 'a' && cp <= 'z') cp -= 0x20;
    } else if (loc != static_cast<locale_t>(0)) {
      cp = static_cast<uint32_t>(towupper_l(static_cast<wint_t>(cp), loc));
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    i += n;
  }
  return out;
}

inline bool SameName(const std::string& a, const std::string& b) {
  return a == b || FoldName(a) == FoldName(b);
}

// The files of one view that are open right now, by a key naming the file.
// A file is open once at a time (NT opens them for exclusive use), and a file
// or a directory above an open file can be neither removed nor renamed.
class OpenTable {
 public:
  bool Add(const std::string& key) {
    std::lock_guard<std::mutex> g(m_);
    return keys_.insert(key).second;
  }
  void Drop(const std::string& key) {
    std::lock_guard<std::mutex> g(m_);
    keys_.erase(key);
  }
  // True when key or anything below it (key + sep + ...) is open.
  bool InUse(const std::string& key, char sep) const {
    std::lock_guard<std::mutex> g(m_);
    auto it = keys_.lower_bound(key);
    for (; it != keys_.end() && it->compare(0, key.size(), key) == 0; ++it) {
      if (it->size() == key.size() || (*it)[key.size()] == sep) return true;
    }
    return false;
  }
  bool Empty() const {
    std::lock_guard<std::mutex> g(m_);
    return keys_.empty();
  }

 private:
  mutable std::mutex m_;
  std::set<std::string> keys_;
};

// A private temporary file: created in dir (mkstemp, close-on-exec), removed
// again when the object goes.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { Reset(); }
  bool Create(const std::string& dir) {
    Reset();
    std::string tmpl = dir + "/vtcopy-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int fd = mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) return false;
    fd_ = fd;
    path_ = buf.data();
    return true;
  }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    if (!path_.empty()) unlink(path_.c_str());
    fd_ = -1;
    path_.clear();
  }
  // Removes the name at once; the descriptor stays usable.
  void Unlink() {
    if (!path_.empty()) unlink(path_.c_str());
    path_.clear();
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// Full-length pread/pwrite over a host descriptor; false on any failure.
inline bool PreadFull(int fd, void* buf, size_t len, uint64_t off, size_t* got) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = pread(fd, static_cast<char*>(buf) + done, len - done,
                      static_cast<off_t>(off + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  *got = done;
  return true;
}

inline bool PwriteFull(int fd, const void* buf, size_t len, uint64_t off) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = pwrite(fd, static_cast<const char*>(buf) + done, len - done,
                       static_cast<off_t>(off + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Copies everything from one descriptor to another, from offset 0 of both.
// Returns 0 or the errno of the failing call.
inline int CopyFd(int from, int to) {
  std::vector<char> buf(1 << 20);
  uint64_t off = 0;
  for (;;) {
    ssize_t n = pread(from, buf.data(), buf.size(), static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno ? errno : EIO;
    if (n == 0) return 0;
    size_t done = 0;
    while (done < static_cast<size_t>(n)) {
      ssize_t w = pwrite(to, buf.data() + done, static_cast<size_t>(n) - done,
                         static_cast<off_t>(off + done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return w < 0 && errno ? errno : EIO;
      done += static_cast<size_t>(w);
    }
    off += static_cast<uint64_t>(n);
  }
}

// An open file whose reads and writes go to a private copy; Close hands a
// changed copy to Commit.  The view supplies Commit, and adds the file's key to
// its table of open files before it makes the object, which drops it again.
class PrivateCopyFile : public OpenFile {
 public:
  PrivateCopyFile(std::shared_ptr<OpenTable> table, std::string key, bool writable,
                  uint64_t limit)
      : table_(std::move(table)), key_(std::move(key)), writable_(writable), limit_(limit) {}
  ~PrivateCopyFile() override { Release(); }

  // Takes over the private copy; its current length is the file's size.
  bool Adopt(std::unique_ptr<TempFile> copy) {
    struct stat st;
    if (!copy || copy->fd() < 0 || fstat(copy->fd(), &st) != 0) return false;
    copy_ = std::move(copy);
    size_ = static_cast<uint64_t>(st.st_size);
    return true;
  }
  // A file that was just truncated or created counts as changed, so that Close
  // writes it back even when nothing else is written.
  void MarkChanged() { changed_ = true; }

  int Read(uint64_t off, void* buf, size_t len, size_t* got) override {
    if (got) *got = 0;
    if (!copy_) return winerror::kInvalidHandle;
    if (!got || (!buf && len)) return winerror::kInvalidParameter;
    if (off >= size_ || len == 0) return winerror::kSuccess;
    uint64_t avail = size_ - off;
    size_t want = avail < len ? static_cast<size_t>(avail) : len;
    size_t n = 0;
    if (!PreadFull(copy_->fd(), buf, want, off, &n)) return winerror::kReadFault;
    *got = n;
    return winerror::kSuccess;
  }

  int Write(uint64_t off, const void* buf, size_t len) override {
    if (!copy_) return winerror::kInvalidHandle;
    if (!writable_) return winerror::kAccessDenied;
    if (!buf && len) return winerror::kInvalidParameter;
    if (len == 0) return winerror::kSuccess;
    if (off > limit_ || len > limit_ - off) return winerror::kDiskFull;
    if (!PwriteFull(copy_->fd(), buf, len, off)) return winerror::kWriteFault;
    if (off + len > size_) size_ = off + len;
    changed_ = true;
    return winerror::kSuccess;
  }

  uint64_t Size() const override { return copy_ ? size_ : 0; }

  int SetSize(uint64_t size) override {
    if (!copy_) return winerror::kInvalidHandle;
    if (!writable_) return winerror::kAccessDenied;
    if (size > limit_) return winerror::kDiskFull;
    if (size > static_cast<uint64_t>(INT64_MAX)) return winerror::kInvalidParameter;
    if (ftruncate(copy_->fd(), static_cast<off_t>(size)) != 0) return winerror::kWriteFault;
    if (size != size_) changed_ = true;
    size_ = size;
    return winerror::kSuccess;
  }

  int Close() override {
    if (!copy_) return winerror::kInvalidHandle;
    int rc = changed_ ? Commit(*copy_) : winerror::kSuccess;
    Release();
    return rc;
  }

 protected:
  virtual int Commit(const TempFile& copy) = 0;

 private:
  // Gives back the copy and the file's entry in the table of open files; the
  // entry is held from construction on, whether or not a copy came.
  void Release() {
    copy_.reset();
    if (held_) {
      held_ = false;
      table_->Drop(key_);
    }
  }

  std::shared_ptr<OpenTable> table_;
  std::string key_;
  bool writable_;
  uint64_t limit_;
  std::unique_ptr<TempFile> copy_;
  uint64_t size_ = 0;
  bool changed_ = false;
  bool held_ = true;
};

}  // namespace vtm::fvutil
