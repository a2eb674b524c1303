// The mover program: start-up, the drives dialog or the wizard, and the end.
#pragma once

// The program's own string 1.
inline constexpr char kCantLoadResources[] = "Can't Load Resources.";

// The whole program; its exit status.
int MoverMain(int argc, char** argv);

// The switches of a command line: "-D" and "-O" in either case, anywhere.
struct MoverSwitches {
  bool d = false;
  bool o = false;
};
MoverSwitches ParseMoverSwitches(const char* commandLine);
