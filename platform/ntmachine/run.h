// Starting the outside tools and the machine's native programs, without a shell.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace ntm {

struct Result {
  int status = -1;  // exit status; -1 when the program could not be started
  std::string out;
  std::string err;
};

// Runs argv (argv[0] looked up on PATH) with text on its standard input and its
// output collected.
Result RunProgram(const std::vector<std::string>& argv, const std::string& input);

// Runs argv with this program's standard input and output, with extra
// environment variables; returns its exit status (128 + signal when killed).
int RunInteractive(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);

}  // namespace ntm
