// A small Windows program for the Win32 stand-in's tests, started through the
// machine's program mapping or from a terminal:
//   w32probe exit N          ends with exit code N
//   w32probe args ...        prints its command line and each argument in [ ]
//   w32probe keys            prints the code of each key (_getch) until q or the end
//   w32probe oem TEXT        writes TEXT (\xNN escapes) with _cputs
//   w32probe window CLASS T  holds the main window of CLASS with title T until
//                            its input ends ("die" first: ends without closing it)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/win32/win32api.h"

namespace {

std::string Unescape(const char* s) {
  std::string out;
  for (; *s; ++s) {
    if (s[0] == '\\' && s[1] == 'x' && s[2] && s[3]) {
      out += static_cast<char>(std::strtol(std::string(s + 2, 2).c_str(), nullptr, 16));
      s += 3;
    } else {
      out += *s;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
  if (mode == "args") {
    std::printf("line=%s\n", GetCommandLineA());
    for (int i = 2; i < argc; ++i) std::printf("[%s]\n", argv[i]);
    return 0;
  }
  if (mode == "keys") {
    // Keys one at a time, as a console program asks for them.
    SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), 0);
    std::printf("ready\n");
    std::fflush(stdout);
    for (int k; (k = _getch()) != -1 && k != 'q';) std::printf("%d\n", k);
    return 0;
  }
  if (mode == "oem" && argc > 2) return _cputs(Unescape(argv[2]).c_str()) == 0 ? 0 : 1;
  if (mode == "window" && argc > 3) {
    HWND w = w32CreateMainWindow(argv[2], argv[3]);
    std::printf(w ? "ready\n" : "refused %u\n", static_cast<unsigned>(GetLastError()));
    std::fflush(stdout);
    if (!w) return 2;
    char line[64];
    while (std::fgets(line, sizeof line, stdin)) {
      if (std::strncmp(line, "die", 3) == 0) std::_Exit(9);
      if (std::strncmp(line, "asked", 5) == 0) {
        std::printf("%d\n", w32ActivationRequested(w));
        std::fflush(stdout);
      }
    }
    DestroyWindow(w);
    return 0;
  }
  // Anything else: the arguments, one a line.
  for (int i = 1; i < argc; ++i) std::printf("[%s]\n", argv[i]);
  return 100;
}
