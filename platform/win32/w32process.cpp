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
#include <fstream>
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

bool Blank(char c) { return c == ' ' || c == '\t'; }

// The programs of Windows and of the suite that the machine has: their file
// names and ours, found beside the running program (case-blind), so that a
// program starts as soon as it is built.  CONVERT.EXE has no counterpart and
// stays a missing program.
struct OwnMapping {
  const char* windowsName;
  const char* ourName;
};
constexpr OwnMapping kOwnPrograms[] = {
    {"format.com", "vtformat"},  {"cmd.exe", "vtcmd"},         {"chkdsk.exe", "vtchkdsk"},
    {"kslaunch.exe", "kslaunch"}, {"lettrnnt.exe", "lettrnnt"}, {"tresswy.exe", "mover"},
    {"mover.exe", "mover"},       {"ostraknt.exe", "ostraknt"}, {"vt40nt.exe", "vt40nt"},
    {"ksbootnt.exe", "ksbootnt"},
};

// A program of ours in the running program's folder, by name without regard
// to case; empty when it is not there.
std::string BesideSelf(const std::string& name) {
  std::error_code ec;
  std::filesystem::path dir;
  if (const char* own = std::getenv(kProgramDirectoryVariable); own && *own) dir = own;
  if (dir.empty()) {
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    dir = self.parent_path();
  }
  const std::filesystem::path exact = dir / name;
  if (access(exact.c_str(), X_OK) == 0) return exact.string();
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string f = e.path().filename().string();
    if (strcasecmp(f.c_str(), name.c_str()) == 0 && access(e.path().c_str(), X_OK) == 0) return e.path().string();
  }
  return {};
}

// The host argv prefix for a Windows program file (any folder, any case; no
// extension means ".exe"), or empty when the machine has no such program.
std::vector<std::string> MappedProgram(const std::string& windowsPath) {
  const size_t slash = windowsPath.find_last_of("\\/:");
  std::string name = Lower(slash == std::string::npos ? windowsPath : windowsPath.substr(slash + 1));
  if (name.empty()) return {};
  if (name.find('.') == std::string::npos) name += ".exe";
  {
    auto lock = Lock();
    auto it = Programs().find(name);
    if (it != Programs().end()) return it->second;
  }
  for (const OwnMapping& m : kOwnPrograms) {
    if (name != m.windowsName) continue;
    const std::string own = BesideSelf(m.ourName);
    if (own.empty()) return {};
    return {own};
  }
  return {};
}

}  // namespace

// The C run-time's splitting of a command line into its arguments.
std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> args;
  size_t i = 0;
  while (i < line.size() && Blank(line[i])) ++i;
  if (i >= line.size()) return args;
  // The program's name: quotes group, backslashes are plain.
  std::string first;
  bool quoted = false;
  for (; i < line.size() && (quoted || !Blank(line[i])); ++i) {
    if (line[i] == '"')
      quoted = !quoted;
    else
      first += line[i];
  }
  args.push_back(first);
  for (;;) {
    while (i < line.size() && Blank(line[i])) ++i;
    if (i >= line.size()) break;
    std::string arg;
    quoted = false;
    while (i < line.size() && (quoted || !Blank(line[i]))) {
      size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++backslashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        // 2n backslashes and a quote: n backslashes, the quote delimits;
        // 2n+1: n backslashes and a quote.
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2) {
          arg += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';  // "" inside quotes is one quote
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(backslashes, '\\');
        if (i < line.size() && (quoted || !Blank(line[i]))) arg += line[i++];
      }
    }
    args.push_back(arg);
  }
  return args;
}

std::string QuoteArgument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');  // before the closing quote
  return out + "\"";
}

// What a command line starts: the host argv, or empty when its program is not
// one the machine has.  Without quotes Windows tries the words before each
// blank in turn ("C:\Program Files\x.exe"), and so does this.
std::vector<std::string> HostCommand(const char* application, const std::string& line) {
  const std::vector<std::string> args = SplitCommandLine(line);
  std::vector<std::string> argv;
  if (application && *application) {
    argv = MappedProgram(application);
  } else {
    size_t i = 0;
    while (i < line.size() && Blank(line[i])) ++i;
    if (i < line.size() && line[i] == '"') {
      const size_t close = line.find('"', i + 1);
      argv = MappedProgram(line.substr(i + 1, close == std::string::npos ? std::string::npos : close - i - 1));
    } else {
      for (size_t j = i; j <= line.size() && argv.empty(); ++j)
        if (j == line.size() || Blank(line[j])) argv = MappedProgram(line.substr(i, j - i));
    }
  }
  if (argv.empty()) return {};
  if (!args.empty()) argv.insert(argv.end(), args.begin() + 1, args.end());
  return argv;
}

namespace {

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

// The libraries handed out.
HMODULE const kNtdll = reinterpret_cast<HMODULE>(uintptr_t{0x77F00000});
HMODULE const kShell32 = reinterpret_cast<HMODULE>(uintptr_t{0x7FD00000});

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

namespace {

// Starts a mapped command line: the child's argv is the host program and the
// line's arguments as the C run-time splits them, never a shell; the line
// itself goes in its environment for its GetCommandLineA.
DWORD Spawn(const char* application, const std::string& line, const HANDLE* stdHandles, pid_t* pid) {
  const std::vector<std::string> argv = HostCommand(application, line);
  if (argv.empty()) return w32err::kFileNotFound;
  auto lock = Lock();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdHandles) {
    for (int n = 0; n < 3; ++n) {
      auto* p = FindAs<PipeObject>(stdHandles[n], Kind::kPipe);
      if (!p) {
        posix_spawn_file_actions_destroy(&actions);
        return w32err::kInvalidHandle;
      }
      posix_spawn_file_actions_adddup2(&actions, p->fd, n);
    }
  }
  std::vector<std::string> env;
  const std::string key = std::string(kCommandLineVariable) + "=";
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, key.c_str(), key.size()) != 0) env.push_back(*e);
  env.push_back(key + line);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (std::string& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  // A test's stand-in may be named by its bare name: looked up on PATH.
  const int rc = posix_spawnp(pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc == ENOMEM) return w32err::kNotEnoughMemory;
  if (rc == EACCES) return w32err::kAccessDenied;
  return rc == 0 ? 0 : w32err::kFileNotFound;
}

}  // namespace

BOOL CreateProcessA(const char* application, char* cmdLine, SECURITY_ATTRIBUTES*, SECURITY_ATTRIBUTES*,
                    BOOL inheritHandles, DWORD, void*, const char*, STARTUPINFOA* startup, PROCESS_INFORMATION* info) {
  if (!info || ((!cmdLine || !*cmdLine) && (!application || !*application)))
    return Fail(w32err::kInvalidParameter, 0);
  // Without a command line the program's name is the whole of it.
  std::string line = cmdLine && *cmdLine ? cmdLine : std::string("\"") + application + "\"";
  HANDLE stdHandles[3] = {};
  const bool redirect = startup && (startup->dwFlags & STARTF_USESTDHANDLES) && inheritHandles;
  if (redirect) {
    stdHandles[0] = startup->hStdInput;
    stdHandles[1] = startup->hStdOutput;
    stdHandles[2] = startup->hStdError;
  }
  pid_t pid = -1;
  if (DWORD rc = Spawn(application, line, redirect ? stdHandles : nullptr, &pid)) return Fail(rc, 0);
  auto lock = Lock();
  auto p = std::make_unique<ProcessObject>();
  p->pid = pid;
  info->hProcess = AddHandle(std::move(p));
  info->hThread = nullptr;
  info->dwProcessId = static_cast<DWORD>(pid);
  info->dwThreadId = 0;
  return 1;
}

DWORD WinExec(const char* cmdLine, DWORD) {
  if (!cmdLine || !*cmdLine) return Fail(w32err::kInvalidParameter, 0u);
  pid_t pid = -1;
  if (DWORD rc = Spawn(nullptr, cmdLine, nullptr, &pid)) return Fail(rc, rc);
  // Nobody waits for it: a process handle reaps it once it has ended.
  auto lock = Lock();
  auto p = std::make_unique<ProcessObject>();
  p->pid = pid;
  CloseHandle(AddHandle(std::move(p)));
  return 33;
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
  // Windows finds a bare name in the system directory too.
  for (const auto& [file, module] : {std::pair<const char*, HMODULE>{"ntdll.dll", kNtdll}, {"shell32.dll", kShell32}}) {
    const std::string full = std::string(sys) + "\\" + file;
    if (strcasecmp(path, full.c_str()) == 0 || strcasecmp(path, file) == 0) return module;
  }
  return Fail<HMODULE>(w32err::kModNotFound, nullptr);
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
  if (module != kNtdll && module != kShell32) return Fail<FARPROC>(w32err::kInvalidHandle, nullptr);
  if (!name) return Fail<FARPROC>(w32err::kProcNotFound, nullptr);
  if (module == kNtdll && std::strcmp(name, "RtlGetNtProductType") == 0)
    return reinterpret_cast<FARPROC>(&RtlGetNtProductType);
  if (module == kShell32 && std::strcmp(name, "ShellExecuteA") == 0) return reinterpret_cast<FARPROC>(&ShellExecuteA);
  return Fail<FARPROC>(w32err::kProcNotFound, nullptr);
}

BOOL FreeLibrary(HMODULE module) {
  return module == kNtdll || module == kShell32 ? 1 : Fail(w32err::kInvalidHandle, 0);
}

namespace {

// A field of the record: its line structure is the record's, so tabs and line
// breaks inside become blanks.
std::string Field(const char* s) {
  std::string out = s ? s : "";
  for (char& c : out)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return out;
}

}  // namespace

HINSTANCE ShellExecuteA(HWND, const char* verb, const char* file, const char* parameters, const char* directory,
                        int show) {
  auto lock = Lock();
  if (!file || !*file) return reinterpret_cast<HINSTANCE>(uintptr_t{w32err::kFileNotFound});
  vtm::Machine* m = MachineLocked();
  if (!m) return reinterpret_cast<HINSTANCE>(uintptr_t{w32err::kFileNotFound});
  const std::string line = Field(verb && *verb ? verb : "open") + "\t" + Field(file) + "\t" + Field(parameters) +
                           "\t" + Field(directory) + "\t" + std::to_string(show) + "\n";
  const std::string record = m->Dir() + "/" + kShellRecord;
  const int fd = open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return reinterpret_cast<HINSTANCE>(uintptr_t{w32err::kAccessDenied});
  // One write: lines of several programs do not mix.
  const bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(fd);
  if (!ok) return reinterpret_cast<HINSTANCE>(uintptr_t{w32err::kAccessDenied});
  return reinterpret_cast<HINSTANCE>(uintptr_t{42});
}

std::vector<std::string> w32CommandLineToArgv(const char* line) { return SplitCommandLine(line ? line : ""); }

const char* GetCommandLineA() {
  static std::string line;
  static std::once_flag once;
  std::call_once(once, [] {
    std::vector<std::string> argv;
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(cmdline, arg, '\0')) argv.push_back(arg);
    // The line the starting program gave, when it is this program's: a
    // variable left over from an older start (inherited through a program
    // started otherwise) does not match the arguments.
    if (const char* given = std::getenv(kCommandLineVariable)) {
      const std::vector<std::string> split = SplitCommandLine(given);
      if (!split.empty() && !argv.empty() && std::equal(split.begin() + 1, split.end(), argv.begin() + 1, argv.end())) {
        line = given;
        return;
      }
    }
    // Started from the host: the arguments quoted so that they split back.
    for (size_t i = 0; i < argv.size(); ++i) {
      if (i) line += ' ';
      line += i == 0 ? "\"" + argv[0] + "\"" : QuoteArgument(argv[i]);
    }
  });
  return line.c_str();
}
