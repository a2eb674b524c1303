// cmd.exe of the machine: "cmd /c COMMANDS" runs commands joined by "&&"
// (the next only when the last succeeded), "||" (only when it failed) and "&"
// (always), and ends with the exit code of the last one it ran.  "pause" and
// "echo" are its own; any other command is started as a program of the
// machine (CreateProcessA), with this program's standard handles.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/win32/win32api.h"

namespace {

bool Blank(char c) { return c == ' ' || c == '\t'; }

std::string Trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && Blank(s[a])) ++a;
  while (b > a && Blank(s[b - 1])) --b;
  return s.substr(a, b - a);
}

struct Step {
  std::string command;
  std::string join;  // how it follows the one before: "", "&&", "||" or "&"
};

// The commands of a line, split at the joining operators outside quotes.
std::vector<Step> Steps(const std::string& text) {
  std::vector<Step> steps;
  std::string cur, join;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') quoted = !quoted;
    if (!quoted && (c == '&' || (c == '|' && i + 1 < text.size() && text[i + 1] == '|'))) {
      steps.push_back({Trim(cur), join});
      cur.clear();
      if (i + 1 < text.size() && text[i + 1] == c) {
        join = c == '&' ? "&&" : "||";
        ++i;
      } else {
        join = "&";
      }
      continue;
    }
    cur += c;
  }
  steps.push_back({Trim(cur), join});
  return steps;
}

bool SkipPauses() {
  std::string error;
  std::unique_ptr<vtm::Machine> m = vtm::Machine::FromEnvironment(&error);
  return m && m->SkipPauses();
}

DWORD Run(const std::string& command) {
  if (command.empty()) return 0;
  const size_t end = command.find_first_of(" \t");
  const std::string word = command.substr(0, end);
  const std::string rest = end == std::string::npos ? "" : Trim(command.substr(end));
  if (strcasecmp(word.c_str(), "pause") == 0) {
    std::fputs("Press any key to continue . . . ", stdout);
    std::fflush(stdout);
    if (!SkipPauses()) _getch();
    std::fputs("\n", stdout);
    return 0;
  }
  if (strcasecmp(word.c_str(), "echo") == 0) {
    std::printf("%s\n", rest.c_str());
    return 0;
  }
  std::vector<char> line(command.begin(), command.end());
  line.push_back('\0');
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  std::fflush(stdout);
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, 0, 0, nullptr, nullptr, &startup, &info)) {
    std::fprintf(stderr, "'%s' is not recognized as an internal or external command,\noperable program or batch file.\n",
                 word.c_str());
    return 1;
  }
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hProcess);
  return code;
}

}  // namespace

int main() {
  const std::string line = GetCommandLineA();
  // Past the program's name (quotes group it), then the switches up to /C.
  size_t i = 0;
  while (i < line.size() && Blank(line[i])) ++i;
  bool quoted = false;
  for (; i < line.size() && (quoted || !Blank(line[i])); ++i)
    if (line[i] == '"') quoted = !quoted;
  std::string text;
  bool found = false;
  while (i < line.size()) {
    while (i < line.size() && Blank(line[i])) ++i;
    if (i + 1 < line.size() && line[i] == '/' && (line[i + 1] == 'c' || line[i + 1] == 'C')) {
      text = line.substr(i + 2);
      found = true;
      break;
    }
    if (i < line.size() && line[i] == '/') {
      while (i < line.size() && !Blank(line[i])) ++i;  // other switches do not matter here
      continue;
    }
    break;
  }
  if (!found) {
    std::fputs("The machine's command interpreter runs only \"cmd /c COMMANDS\".\n", stderr);
    return 1;
  }
  text = Trim(text);
  // A command in quotes as a whole loses them, as cmd does.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  DWORD code = 0;
  for (const Step& s : Steps(text)) {
    if ((s.join == "&&" && code != 0) || (s.join == "||" && code == 0)) continue;
    code = Run(s.command);
  }
  std::fflush(stdout);
  return static_cast<int>(code);
}
