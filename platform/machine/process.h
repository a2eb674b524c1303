// Starting outside programs (mtools, sfdisk, mkfs.fat, the machine's native
// programs) without a shell: arguments are data, never parsed again.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vtm {

struct ProcessResult {
  bool started = false;  // false when the program could not be started at all
  int status = -1;       // exit status, 128 + signal when killed
  std::string out;
  std::string err;
};

struct ProcessOptions {
  // The whole environment of the program; null keeps this process's.
  const std::vector<std::string>* environment = nullptr;
  // Fed to the program's standard input, which then ends.
  std::string input;
  // Output beyond this (each stream) is drained but not kept, and a program
  // that succeeded is reported as failed with "output too large".
  size_t maxOutput = 64u << 20;
};

// Runs argv (argv[0] looked up on PATH) and collects its output.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Runs argv with this program's standard input and output, with extra
// variables set in its environment; returns its exit status (-1 when it could
// not be started).
int RunAttached(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment);

}  // namespace vtm
