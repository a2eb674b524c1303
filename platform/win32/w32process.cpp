// Programs started by name, pipes, threads and waits, and the system's
// libraries.  The machine maps "format.com" to our formatter (vtformat,
// beside the running program); any other program fails to start as Windows
// fails it for a program that is not there.  Tests map programs of their own.
// Of the libraries only ntdll.dll's product-type query is served.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/w32internal.h"

extern char** environ;

namespace w32impl {
namespace {

struct PipeObject : Object {
  PipeObject() : Object(Kind::kPipe) {}
  ~PipeObject() override {
    if (fd >= 0) close(fd);
  }
  int fd = -1;
  bool writeEnd = false;
};

struct ProcessObject : Object {
  ProcessObject() : Object(Kind::kProcess) {}
  ~ProcessObject() override {
    // A child nobody waits for any more is reaped if it has ended.
    if (!ended && pid > 0) waitpid(pid, nullptr, WNOHANG);
  }
  pid_t pid = -1;
  bool ended = false;
  DWORD code = STILL_ACTIVE;
};

// What a thread and its waiters share; the thread keeps it alive after its
// handle is closed.
struct ThreadState {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  DWORD code = STILL_ACTIVE;
};

struct ThreadObject : Object {
  ThreadObject() : Object(Kind::kThread) {}
  ~ThreadObject() override {
    // Closing the handle does not end the thread (as on Windows).
    if (thread.joinable()) thread.detach();
  }
  std::thread thread;
  std::shared_ptr<ThreadState> state;
};

std::map<std::string, std::vector<std::string>>& Programs() {
  static std::map<std::string, std::vector<std::string>> programs;
  return programs;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The command line's words: blanks separate, quotes group.
std::vector<std::string> Words(const char* line) {
  std::vector<std::string> words;
  std::string w;
  bool quoted = false, any = false;
  for (const char* p = line; *p; ++p) {
    if (*p == '"') {
      quoted = !quoted;
      any = true;
    } else if ((*p == ' ' || *p == '\t') && !quoted) {
      if (any) words.push_back(w);
      w.clear();
      any = false;
    } else {
      w += *p;
      any = true;
    }
  }
  if (any) words.push_back(w);
  return words;
}

// The programs of Windows that the machine has: their file names and ours.
// CONVERT.EXE has no counterpart and stays unmapped.
struct OwnMapping {
  const char* windowsName;
  const char* ourName;
};
constexpr OwnMapping kOwnPrograms[] = {{"format.com", "vtformat"}};

// Our program for a Windows program's file name (lower case), found beside
// the running program; empty when it is not mapped or not there.
std::string OwnProgram(const std::string& name) {
  for (const OwnMapping& m : kOwnPrograms) {
    if (name != m.windowsName) continue;
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    const std::filesystem::path p = self.parent_path() / m.ourName;
    return access(p.c_str(), X_OK) == 0 ? p.string() : std::string();
  }
  return {};
}

// The host argv for a command line, or empty when its program is not mapped.
std::vector<std::string> HostCommand(const char* line) {
  const std::vector<std::string> words = Words(line);
  if (words.empty()) return {};
  const size_t slash = words[0].find_last_of("\\/:");
  const std::string name = Lower(slash == std::string::npos ? words[0] : words[0].substr(slash + 1));
  std::vector<std::string> argv;
  {
    auto lock = Lock();
    auto it = Programs().find(name);
    if (it != Programs().end()) argv = it->second;
  }
  if (argv.empty()) {
    const std::string own = OwnProgram(name);
    if (own.empty()) return {};
    argv.push_back(own);
  }
  argv.insert(argv.end(), words.begin() + 1, words.end());
  return argv;
}

int PipeFd(HANDLE h, bool* writeEnd) {
  auto lock = Lock();
  auto* p = FindAs<PipeObject>(h, Kind::kPipe);
  if (!p) return -1;
  *writeEnd = p->writeEnd;
  return p->fd;
}

}  // namespace

bool IsPipe(HANDLE h) {
  auto lock = Lock();
  return FindAs<PipeObject>(h, Kind::kPipe) != nullptr;
}

BOOL PipeTransfer(HANDLE h, bool write, void* buf, DWORD length, DWORD* transferred) {
  DWORD dummy = 0;
  DWORD* done = transferred ? transferred : &dummy;
  *done = 0;
  bool writeEnd = false;
  const int fd = PipeFd(h, &writeEnd);
  if (fd < 0) return Fail(w32err::kInvalidHandle, 0);
  if (writeEnd != write) return Fail(w32err::kAccessDenied, 0);
  if (!buf && length) return Fail(w32err::kInvalidParameter, 0);
  if (write) {
    // A reader that has gone is ERROR_BROKEN_PIPE, never a signal that ends
    // this program: SIGPIPE is held back and a pending one taken.
    sigset_t pipeSig, old;
    sigemptyset(&pipeSig);
    sigaddset(&pipeSig, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSig, &old);
    // A pipe write completes whole.
    DWORD put = 0;
    bool broken = false;
    while (put < length) {
      const ssize_t n = ::write(fd, static_cast<const uint8_t*>(buf) + put, length - put);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        broken = true;
        break;
      }
      put += static_cast<DWORD>(n);
    }
    if (broken) {
      const timespec now{};
      while (sigtimedwait(&pipeSig, nullptr, &now) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    *done = put;
    return broken ? Fail(w32err::kBrokenPipe, 0) : 1;
  }
  for (;;) {
    const ssize_t n = ::read(fd, buf, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(w32err::kBrokenPipe, 0);
    if (n == 0 && length) return Fail(w32err::kBrokenPipe, 0);
    *done = static_cast<DWORD>(n);
    return 1;
  }
}

}  // namespace w32impl

using namespace w32impl;

namespace {

// The one library handed out.
HMODULE const kNtdll = reinterpret_cast<HMODULE>(uintptr_t{0x77F00000});

uint8_t RtlGetNtProductType(NT_PRODUCT_TYPE* type) {
  if (!type) return 0;
  auto lock = Lock();
  vtm::Machine* m = MachineLocked();
  if (!m) return 0;
  *type = strcasecmp(m->Product().c_str(), "Server") == 0 ? 3 : 1;
  return 1;
}

bool Reap(ProcessObject* p, bool wait) {
  if (p->ended) return true;
  int status = 0;
  const pid_t r = waitpid(p->pid, &status, wait ? 0 : WNOHANG);
  if (r != p->pid) return false;
  p->ended = true;
  p->code = WIFEXITED(status) ? static_cast<DWORD>(WEXITSTATUS(status)) : 128u + WTERMSIG(status);
  return true;
}

}  // namespace

void w32MapProgramForTesting(const char* name, const std::vector<std::string>& hostArgv) {
  auto lock = Lock();
  if (!name) return;
  if (hostArgv.empty())
    Programs().erase(Lower(name));
  else
    Programs()[Lower(name)] = hostArgv;
}

DWORD WinExec(const char* cmdLine, DWORD) {
  if (!cmdLine || !*cmdLine) return Fail(w32err::kInvalidParameter, 0u);
  return Fail(w32err::kFileNotFound, w32err::kFileNotFound);
}

BOOL CreatePipe(HANDLE* readEnd, HANDLE* writeEnd, SECURITY_ATTRIBUTES*, DWORD) {
  if (!readEnd || !writeEnd) return Fail(w32err::kInvalidParameter, 0);
  int fds[2];
  // Close-on-exec: a child gets only the ends it is given as its standard handles.
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(w32err::kNotEnoughMemory, 0);
  auto r = std::make_unique<PipeObject>();
  r->fd = fds[0];
  auto w = std::make_unique<PipeObject>();
  w->fd = fds[1];
  w->writeEnd = true;
  auto lock = Lock();
  *readEnd = AddHandle(std::move(r));
  *writeEnd = AddHandle(std::move(w));
  return 1;
}

BOOL CreateProcessA(const char*, char* cmdLine, SECURITY_ATTRIBUTES*, SECURITY_ATTRIBUTES*, BOOL inheritHandles,
                    DWORD, void*, const char*, STARTUPINFOA* startup, PROCESS_INFORMATION* info) {
  if (!cmdLine || !*cmdLine || !info) return Fail(w32err::kInvalidParameter, 0);
  const std::vector<std::string> argv = HostCommand(cmdLine);
  if (argv.empty()) return Fail(w32err::kFileNotFound, 0);
  auto lock = Lock();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (startup && (startup->dwFlags & STARTF_USESTDHANDLES) && inheritHandles) {
    const HANDLE std[3] = {startup->hStdInput, startup->hStdOutput, startup->hStdError};
    for (int n = 0; n < 3; ++n) {
      auto* p = FindAs<PipeObject>(std[n], Kind::kPipe);
      if (!p) {
        posix_spawn_file_actions_destroy(&actions);
        return Fail(w32err::kInvalidHandle, 0);
      }
      posix_spawn_file_actions_adddup2(&actions, p->fd, n);
    }
  }
  std::vector<char*> args;
  std::vector<std::string> copy = argv;
  for (std::string& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail(w32err::kFileNotFound, 0);
  auto p = std::make_unique<ProcessObject>();
  p->pid = pid;
  info->hProcess = AddHandle(std::move(p));
  info->hThread = nullptr;
  info->dwProcessId = static_cast<DWORD>(pid);
  info->dwThreadId = 0;
  return 1;
}

BOOL GetExitCodeProcess(HANDLE process, DWORD* code) {
  auto lock = Lock();
  auto* p = FindAs<ProcessObject>(process, Kind::kProcess);
  if (!p || !code) return Fail(w32err::kInvalidHandle, 0);
  Reap(p, false);
  *code = p->code;
  return 1;
}

HANDLE CreateThread(SECURITY_ATTRIBUTES*, size_t, LPTHREAD_START_ROUTINE start, void* argument, DWORD,
                    DWORD* threadId) {
  if (!start) return Fail<HANDLE>(w32err::kInvalidParameter, nullptr);
  auto t = std::make_unique<ThreadObject>();
  auto state = std::make_shared<ThreadState>();
  t->state = state;
  try {
    t->thread = std::thread([start, argument, state] {
      const DWORD code = start(argument);
      std::lock_guard<std::mutex> g(state->mu);
      state->code = code;
      state->ended = true;
      state->cv.notify_all();
    });
  } catch (...) {
    return Fail<HANDLE>(w32err::kNotEnoughMemory, nullptr);
  }
  if (threadId) *threadId = 1;
  auto lock = Lock();
  return AddHandle(std::move(t));
}

BOOL GetExitCodeThread(HANDLE thread, DWORD* code) {
  std::shared_ptr<ThreadState> state;
  {
    auto lock = Lock();
    auto* t = FindAs<ThreadObject>(thread, Kind::kThread);
    if (!t || !code) return Fail(w32err::kInvalidHandle, 0);
    state = t->state;
  }
  std::lock_guard<std::mutex> g(state->mu);
  *code = state->code;
  return 1;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  std::shared_ptr<ThreadState> state;
  {
    auto lock = Lock();
    Object* o = FindHandle(handle);
    if (!o) return Fail(w32err::kInvalidHandle, WAIT_FAILED);
    if (o->kind == Kind::kThread) {
      state = static_cast<ThreadObject*>(o)->state;
    } else if (o->kind != Kind::kProcess) {
      return Fail(w32err::kInvalidHandle, WAIT_FAILED);
    }
  }
  if (state) {
    std::unique_lock<std::mutex> g(state->mu);
    if (milliseconds == INFINITE)
      state->cv.wait(g, [&] { return state->ended; });
    else if (!state->cv.wait_until(g, deadline, [&] { return state->ended; }))
      return WAIT_TIMEOUT;
    return WAIT_OBJECT_0;
  }
  // A process is polled: its end is noticed within a few milliseconds.
  for (;;) {
    {
      auto lock = Lock();
      auto* p = FindAs<ProcessObject>(handle, Kind::kProcess);
      if (!p) return Fail(w32err::kInvalidHandle, WAIT_FAILED);
      if (Reap(p, false)) return WAIT_OBJECT_0;
    }
    if (milliseconds != INFINITE && std::chrono::steady_clock::now() >= deadline) return WAIT_TIMEOUT;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

HMODULE LoadLibraryA(const char* path) {
  if (!path) return Fail<HMODULE>(w32err::kInvalidParameter, nullptr);
  char sys[260] = {};
  const DWORD n = GetSystemDirectoryA(sys, sizeof sys);
  if (n == 0 || n >= sizeof sys) return Fail<HMODULE>(w32err::kModNotFound, nullptr);
  const std::string want = std::string(sys) + "\\ntdll.dll";
  // Windows finds a bare name in the system directory too.
  if (strcasecmp(path, want.c_str()) == 0 || strcasecmp(path, "ntdll.dll") == 0) return kNtdll;
  return Fail<HMODULE>(w32err::kModNotFound, nullptr);
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
  if (module != kNtdll) return Fail<FARPROC>(w32err::kInvalidHandle, nullptr);
  if (name && std::strcmp(name, "RtlGetNtProductType") == 0) return reinterpret_cast<FARPROC>(&RtlGetNtProductType);
  return Fail<FARPROC>(w32err::kProcNotFound, nullptr);
}

BOOL FreeLibrary(HMODULE module) { return module == kNtdll ? 1 : Fail(w32err::kInvalidHandle, 0); }
