/*
 * Gives the tests scratch folders, child processes, whole-file and sector access to disk images,
 * and partitioning through sfdisk. The external tools all run through Run, which hands back exit
 * status and both output streams. Image helpers throw on failure, while Sfdisk reports through a
 * gtest assertion.
 */
#include "tests/support/fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/machine/process.h"

namespace vt::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vt-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  // Any value keeps the folder, even an empty one.
  if (std::getenv("VT_KEEP_TEMP")) return;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

RunResult Run(const std::vector<std::string>& argv, const std::string& stdin_text) {
  vtm::ProcessOptions opt;
  opt.input = stdin_text;
  vtm::ProcessResult p = vtm::RunProcess(argv, opt);
  RunResult r;
  // -1 marks a program that could not be started.
  r.status = p.started ? p.status : -1;
  r.out = std::move(p.out);
  r.err = std::move(p.err);
  return r;
}

RunResult Sh(const std::string& script) { return Run({"/bin/sh", "-c", script}); }

void MakeSparseImage(const std::string& path, uint64_t bytes) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  // Extending the empty file writes no data; the whole image reads as zeros.
  if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    close(fd);
    throw std::runtime_error("cannot size " + path);
  }
  close(fd);
}

// A file that cannot be opened yields an empty string, not an error.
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
  // Keeps the digest and drops the file name printed after it.
  return r.out.substr(0, r.out.find(' '));
}

std::vector<uint8_t> ReadSectors(const std::string& image, uint64_t sector, uint32_t count) {
  std::vector<uint8_t> buf(static_cast<size_t>(count) * 512);
  int fd = open(image.c_str(), O_RDONLY);
  if (fd < 0) throw std::runtime_error("cannot open " + image);
  // Sector 63 starts at byte 32256. A range past the end of the image comes back short and throws
  // below.
  ssize_t n = pread(fd, buf.data(), buf.size(), static_cast<off_t>(sector * 512));
  close(fd);
  if (n != static_cast<ssize_t>(buf.size())) throw std::runtime_error("short read of " + image);
  return buf;
}

void WriteSectors(const std::string& image, uint64_t sector, const std::vector<uint8_t>& data) {
  // Neither creates nor truncates: the image must exist, and bytes outside the range stay.
  int fd = open(image.c_str(), O_WRONLY);
  if (fd < 0) throw std::runtime_error("cannot open " + image);
  ssize_t n = pwrite(fd, data.data(), data.size(), static_cast<off_t>(sector * 512));
  close(fd);
  if (n != static_cast<ssize_t>(data.size())) throw std::runtime_error("short write of " + image);
}

void Sfdisk(const std::string& image, const std::string& script) {
  RunResult r = Run({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", image}, script);
  // A failed ASSERT leaves only this function; the calling test runs on unless it checks for the
  // failure.
  ASSERT_EQ(r.status, 0) << "sfdisk failed: " << r.err << r.out;
}

std::string BinDir() { return VT_BIN_DIR; }

bool HaveTool(const std::string& name) {
  // command is a shell builtin, hence Sh.
  return Sh("command -v " + name + " >/dev/null 2>&1").status == 0;
}

}  // namespace vt::test
