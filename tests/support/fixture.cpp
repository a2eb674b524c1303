#include "tests/support/fixture.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace vt::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vt-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  if (std::getenv("VT_KEEP_TEMP")) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

namespace {

std::string Drain(int fd) {
  std::string s;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

}  // namespace

RunResult Run(const std::vector<std::string>& argv, const std::string& stdin_text) {
  RunResult r;
  if (argv.empty()) return r;
  int in[2], out[2], err[2];
  if (pipe(in) || pipe(out) || pipe(err)) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&fa, fd);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    r.err = std::string("cannot start ") + argv[0] + ": " + strerror(rc);
    return r;
  }
  std::thread feeder([&] {
    size_t off = 0;
    while (off < stdin_text.size()) {
      ssize_t n = write(in[1], stdin_text.data() + off, stdin_text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(in[1]);
  });
  std::string errtext;
  std::thread errreader([&] { errtext = Drain(err[0]); });
  r.out = Drain(out[0]);
  errreader.join();
  feeder.join();
  r.err = errtext;
  close(out[0]);
  close(err[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

RunResult Sh(const std::string& script) { return Run({"/bin/sh", "-c", script}); }

void MakeSparseImage(const std::string& path, uint64_t bytes) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    close(fd);
    throw std::runtime_error("cannot size " + path);
  }
  close(fd);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

uint64_t FileSize(const std::string& path) { return fs::file_size(path); }

std::string Sha256(const std::string& path) {
  RunResult r = Run({"sha256sum", path});
  return r.out.substr(0, r.out.find(' '));
}

std::vector<uint8_t> ReadSectors(const std::string& image, uint64_t sector, uint32_t count) {
  std::vector<uint8_t> buf(static_cast<size_t>(count) * 512);
  int fd = open(image.c_str(), O_RDONLY);
  if (fd < 0) throw std::runtime_error("cannot open " + image);
  ssize_t n = pread(fd, buf.data(), buf.size(), static_cast<off_t>(sector * 512));
  close(fd);
  if (n != static_cast<ssize_t>(buf.size())) throw std::runtime_error("short read of " + image);
  return buf;
}

void WriteSectors(const std::string& image, uint64_t sector, const std::vector<uint8_t>& data) {
  int fd = open(image.c_str(), O_WRONLY);
  if (fd < 0) throw std::runtime_error("cannot open " + image);
  ssize_t n = pwrite(fd, data.data(), data.size(), static_cast<off_t>(sector * 512));
  close(fd);
  if (n != static_cast<ssize_t>(data.size())) throw std::runtime_error("short write of " + image);
}

void Sfdisk(const std::string& image, const std::string& script) {
  RunResult r = Run({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", image}, script);
  ASSERT_EQ(r.status, 0) << "sfdisk failed: " << r.err << r.out;
}

std::string BinDir() { return VT_BIN_DIR; }

bool HaveTool(const std::string& name) {
  return Sh("command -v " + name + " >/dev/null 2>&1").status == 0;
}

}  // namespace vt::test
