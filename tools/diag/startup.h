// OstrakNT's start-up: the checks before any window opens, and the program.
#pragma once

// 0 when the tool may start; otherwise the reason has been shown in an error
// box and the program ends: 1 the main program runs, 2 a Windows 95 system.
int OstrakStartupRefusal();

// The whole program: the checks, the main form and the message loop.  The
// process's exit code.
int OstrakMain(int argc, char** argv);
