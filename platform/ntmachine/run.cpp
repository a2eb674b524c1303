/*
 * Starts child programs directly with posix_spawn and turns the way each one ends into an int
 * status. The captured form connects three pipes to the child and serves them at once, two on
 * helper threads and one on the calling thread, then reaps the child. The interactive form leaves
 * the caller's own standard streams in place and changes only the environment.
 */
#include "platform/ntmachine/run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace ntm {

namespace {

int Wait(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child killed by a signal gives 128 plus its number, so signal 9 gives 137.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::string Drain(int fd) {
  std::string s;
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero means end of file, which comes once every write end of the pipe is closed.
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

// The pointers borrow the strings of argv, which must outlive the spawn call.
std::vector<char*> Argv(const std::vector<std::string>& argv) {
  std::vector<char*> v;
  for (const auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
  v.push_back(nullptr);
  return v;
}

}  // namespace

Result RunProgram(const std::vector<std::string>& argv, const std::string& input) {
  Result r;
  if (argv.empty()) return r;
  int in[2], out[2], err[2];
  // Close-on-exec keeps the child from inheriting in[1], which would stop it from ever seeing the
  // end of its input. The copies dup2 makes on 0 to 2 stay open.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> args = Argv(argv);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // While the parent held out[1] or err[1] itself, Drain would never reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    r.err = std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
    return r;
  }
  // Writing all the input before reading could deadlock: the child blocks on a full output pipe
  // while the parent blocks on a full input pipe.
  std::thread feeder([&] {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = write(in[1], input.data() + off, input.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(in[1]);
  });
  std::string errText;
  std::thread errReader([&] { errText = Drain(err[0]); });
  r.out = Drain(out[0]);
  // errText and input are used by the threads through references, so both joins come before
  // errText is read.
  errReader.join();
  feeder.join();
  close(out[0]);
  close(err[0]);
  r.err = errText;
  r.status = Wait(pid);
  return r;
}

int RunInteractive(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  if (argv.empty()) return -1;
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    std::string key = s.substr(0, s.find('='));
    if (!env.count(key)) envStrings.push_back(s);
  }
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only after envStrings is complete, since its growth could move the strings.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> args = Argv(argv);
  pid_t pid;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) return -1;
  return Wait(pid);
}

}  // namespace ntm
