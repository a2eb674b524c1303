// Top-level windows as other programs of the machine find them: a program's
// main window holds a lock on a file of its class in the machine directory
// ("windows/<class>.lock", the title inside) for as long as it lives, so that
// one instance a machine can be kept and the tools can test for the main
// program.  The kernel drops the lock when the process ends, however it ends.
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <map>
#include <string>

#include "platform/win32/w32internal.h"

using namespace w32impl;

namespace {

struct Window {
  std::string cls;
  std::string title;
  int fd = -1;  // the held lock of a window of this process, else -1
};

std::map<uintptr_t, Window>& Windows() {
  static std::map<uintptr_t, Window> windows;
  return windows;
}

HWND NewHandle(Window w) {
  static uintptr_t next = 0x10000;
  next += 4;
  Windows()[next] = std::move(w);
  return reinterpret_cast<HWND>(next);
}

Window* Find(HWND h) {
  auto it = Windows().find(reinterpret_cast<uintptr_t>(h));
  return it == Windows().end() ? nullptr : &it->second;
}

// Class names compare without regard to case: the file is named by the lower
// case form, with anything but letters and digits as '_' and the bytes in hex
// after it so that different names never share a file.
std::string LockPath(vtm::Machine& m, const std::string& cls) {
  std::string name, hex;
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char c : cls) {
    const unsigned char l = static_cast<unsigned char>(std::tolower(c));
    name += std::isalnum(l) ? static_cast<char>(l) : '_';
    hex += kHex[l >> 4];
    hex += kHex[l & 15];
  }
  return m.Dir() + "/windows/" + name + "-" + hex + ".lock";
}

std::string ReadTitle(int fd) {
  std::string title;
  char buf[512];
  for (off_t at = 0;;) {
    const ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n <= 0) break;
    title.append(buf, static_cast<size_t>(n));
    at += n;
    if (title.size() > 4096) break;
  }
  return title;
}

}  // namespace

HWND w32CreateMainWindow(const char* className, const char* title) {
  auto lock = Lock();
  if (!className || !*className) return Fail<HWND>(w32err::kInvalidParameter, nullptr);
  vtm::Machine* m = MachineLocked();
  if (!m) return nullptr;
  const std::string dir = m->Dir() + "/windows";
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Fail<HWND>(w32err::kAccessDenied, nullptr);
  const std::string path = LockPath(*m, className);
  // Close-on-exec: a program this one starts does not hold its window.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail<HWND>(w32err::kAccessDenied, nullptr);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return Fail<HWND>(w32err::kAlreadyExists, nullptr);
  }
  const std::string t = title ? title : "";
  if (ftruncate(fd, 0) != 0 || pwrite(fd, t.data(), t.size(), 0) != static_cast<ssize_t>(t.size())) {
    close(fd);
    return Fail<HWND>(w32err::kAccessDenied, nullptr);
  }
  return NewHandle({className, t, fd});
}

BOOL DestroyWindow(HWND window) {
  auto lock = Lock();
  Window* w = Find(window);
  if (!w) return Fail(w32err::kInvalidWindowHandle, 0);
  if (w->fd >= 0) close(w->fd);  // gives the lock back
  Windows().erase(reinterpret_cast<uintptr_t>(window));
  return 1;
}

HWND FindWindowA(const char* className, const char* title) {
  auto lock = Lock();
  if (!className || !*className) return Fail<HWND>(w32err::kInvalidParameter, nullptr);
  vtm::Machine* m = MachineLocked();
  if (!m) return nullptr;
  const int fd = open(LockPath(*m, className).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail<HWND>(w32err::kSuccess, nullptr);
  // A lock nobody holds is a window that has gone.
  if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
    close(fd);
    return Fail<HWND>(w32err::kSuccess, nullptr);
  }
  const std::string t = ReadTitle(fd);
  close(fd);
  if (title && strcasecmp(title, t.c_str()) != 0) return Fail<HWND>(w32err::kSuccess, nullptr);
  return NewHandle({className, t, -1});
}

namespace {

// Showing or raising another program's window leaves it a request, a file
// beside its lock, that its owner takes with w32ActivationRequested.
BOOL Activate(HWND window) {
  auto lock = Lock();
  Window* w = Find(window);
  if (!w) return Fail(w32err::kInvalidWindowHandle, 0);
  if (w->fd >= 0) return 1;  // our own window: nothing to tell
  vtm::Machine* m = MachineLocked();
  if (!m) return 0;
  const int fd = open((LockPath(*m, w->cls) + ".activate").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
  return 1;
}

}  // namespace

BOOL ShowWindow(HWND window, int) { return Activate(window); }
BOOL SetWindowPos(HWND window, HWND, int, int, int, int, UINT) { return Activate(window); }
BOOL SetForegroundWindow(HWND window) { return Activate(window); }

BOOL w32ActivationRequested(HWND window) {
  auto lock = Lock();
  Window* w = Find(window);
  if (!w || w->fd < 0) return 0;
  vtm::Machine* m = MachineLocked();
  if (!m) return 0;
  return unlink((LockPath(*m, w->cls) + ".activate").c_str()) == 0 ? 1 : 0;
}
