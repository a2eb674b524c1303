// Fixture helpers shared by every test area: scratch directories, sparse disk
// images and running the real Linux tools that judge what we wrote.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vt::test {

// A scratch directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes, unless VT_KEEP_TEMP is set in the environment.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct RunResult {
  int status = -1;      // exit code, or -1 when the program could not run
  std::string out;      // standard output
  std::string err;      // standard error
};

// Runs argv[0] (looked up on PATH) with the arguments given, no shell involved.
// stdin_text, when not empty, is fed to the program's standard input.
RunResult Run(const std::vector<std::string>& argv, const std::string& stdin_text = "");

// Same through /bin/sh -c, for pipelines in tests only.
RunResult Sh(const std::string& script);

// Creates (or truncates) a sparse file of the given size in bytes.
void MakeSparseImage(const std::string& path, uint64_t bytes);

// Whole-file helpers.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
uint64_t FileSize(const std::string& path);
std::string Sha256(const std::string& path);  // hex digest via sha256sum

// Reads/writes count 512-byte sectors of an image at a sector number.
std::vector<uint8_t> ReadSectors(const std::string& image, uint64_t sector, uint32_t count);
void WriteSectors(const std::string& image, uint64_t sector, const std::vector<uint8_t>& data);

// Lays out an image with sfdisk from a script (sfdisk's own input format).
// Fails the calling test when sfdisk does.
void Sfdisk(const std::string& image, const std::string& script);

// The directory holding the built programs (ntmachine, autovtnt, ...).
std::string BinDir();

bool HaveTool(const std::string& name);

}  // namespace vt::test
