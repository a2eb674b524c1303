/*
 * Starts child programs directly from argument vectors and turns their wait status into one
 * integer. One path captures: it feeds input and drains both output streams through pipes in a
 * single poll loop, and reaps the child only after that loop ends. The other leaves the standard
 * streams inherited, merges extra variables into the environment and simply waits. Both build
 * null-terminated pointer arrays over local string copies, which must stay alive and unchanged
 * until the spawn returns.
 */
#include "platform/machine/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace vtm {

namespace {

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> v;
  for (auto& s : strings) v.push_back(s.data());
  v.push_back(nullptr);
  return v;
}

// Retries when a signal interrupts the wait. An exit code passes through unchanged, while death by
// signal 9 gives 128 + 9 = 137; -1 means the wait itself failed.
int Wait(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  return 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
}

void CloseAll(std::initializer_list<int> fds) {
  for (int fd : fds)
    if (fd >= 0) close(fd);
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argvIn, const ProcessOptions& options) {
  ProcessResult r;
  if (argvIn.empty()) return r;
  std::vector<std::string> args = argvIn;
  std::vector<char*> argv = Pointers(args);
  std::vector<std::string> envCopy;
  std::vector<char*> envp;
  if (options.environment) {
    envCopy = *options.environment;
    envp = Pointers(envCopy);
  }

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  // Close-on-exec keeps the child from inheriting the raw pipe ends; the dup2 copies on 0, 1 and 2
  // lose that flag and survive the exec.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    CloseAll({in[0], in[1], out[0], out[1], err[0], err[1]});
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), options.environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its copies of the child's ends, or reading the output would never reach
  // end of file.
  CloseAll({in[0], out[1], err[1]});
  if (rc != 0) {
    CloseAll({in[1], out[0], err[0]});
    r.err = "cannot start " + argvIn[0] + ": " + std::strerror(rc);
    return r;
  }
  r.started = true;

  // A program that stops reading its input must not kill us with SIGPIPE.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);

  int inFd = in[1];
  size_t inOff = 0;
  if (options.input.empty()) {
    close(inFd);
    inFd = -1;
  } else {
    // A blocking write of a large input could stall while the child itself is stuck on a full
    // output pipe, and neither would move again.
    fcntl(inFd, F_SETFL, fcntl(inFd, F_GETFL) | O_NONBLOCK);
  }
  bool overflow = false;
  pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int live = 2;
  char buf[65536];
  // poll skips entries whose descriptor is -1, so finished streams stay in the array; the loop
  // lasts until both outputs have ended and the input is closed.
  while (live > 0 || fds[2].fd >= 0) {
    int n = poll(fds, 3, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = write(fds[2].fd, options.input.data() + inOff, options.input.size() - inOff);
      if (put > 0) inOff += static_cast<size_t>(put);
      if ((put < 0 && errno != EINTR && errno != EAGAIN) || inOff >= options.input.size()) {
        close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --live;
        continue;
      }
      if (sinks[i]->size() + static_cast<size_t>(got) > options.maxOutput)
        overflow = true;  // keep draining so that the program can finish
      else
        sinks[i]->append(buf, static_cast<size_t>(got));
    }
  }
  for (auto& p : fds)
    if (p.fd >= 0) close(p.fd);
  sigaction(SIGPIPE, &old, nullptr);
  r.status = Wait(pid);
  if (overflow && r.status == 0) {
    r.status = 1;
    r.err += "\noutput too large";
  }
  return r;
}

int RunAttached(const std::vector<std::string>& argvIn, const std::vector<std::string>& extraEnvironment) {
  if (argvIn.empty()) return -1;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    std::string key = s.substr(0, s.find('=') + 1);
    bool replaced = false;
    // The key keeps its '=', so an extra "PATH=/x" replaces PATH but not PATHEXT.
    for (const auto& x : extraEnvironment) replaced |= x.compare(0, key.size(), key) == 0;
    if (!replaced) env.push_back(s);
  }
  env.insert(env.end(), extraEnvironment.begin(), extraEnvironment.end());
  std::vector<std::string> args = argvIn;
  std::vector<char*> argv = Pointers(args);
  std::vector<char*> envp = Pointers(env);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return Wait(pid);
}

}  // namespace vtm
