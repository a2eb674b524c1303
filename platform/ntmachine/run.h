// Starting the outside tools and the machine's native programs, without a shell.
#pragma once

#include <string>
#include <vector>

#include "platform/machine/process.h"

namespace ntm {

using Result = vtm::ProcessResult;

// Runs argv (argv[0] looked up on PATH) with text on its standard input and its
// output collected.
inline Result RunProgram(const std::vector<std::string>& argv, const std::string& input) {
  vtm::ProcessOptions opt;
  opt.input = input;
  return vtm::RunProcess(argv, opt);
}

}  // namespace ntm
