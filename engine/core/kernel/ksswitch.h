// The engine's command line: the arguments it was started with and the switch
// lookup every part of the engine uses.
//
// Switches are arguments beginning with "/" or "-" followed by the switch name
// in any case; the name is compared over its own length only, so /DBG=C:\X.LOG
// is the switch "DBG" with its value and /NBSX counts as "NBS".
#pragma once

#include <cstdint>

// Start flags (gulCmdLineFlags).
constexpr uint32_t KSCMD_UNSPLIT = 0x1;  // an unsplit command line was handed over
constexpr uint32_t KSCMD_SPLIT = 0x2;    // a split argument table is available

extern uint32_t gulCmdLineFlags;
extern char* gpcCmdLine;     // the command line as handed over, may be null
extern int giArgc;           // argument count (entry 0 is the program)
extern char** gpacArgv;      // argument table

// Option bits of ksCheckForSwitch.
constexpr uint32_t KSSW_NEXT_WORD = 0x1;  // hand out the word after the switch

// Looks the switch up among the arguments after the program's; the last match
// wins.  *out is the matching argument (or, with KSSW_NEXT_WORD, the one after
// it; the search goes on after that word), null when the switch is absent.
// 0; 1 when the engine holds only an unsplit command line; 4 (and *out null)
// when the word after the last occurrence is asked for and missing.
int ksCheckForSwitch(const char* name, const char** out, uint32_t options);

// Splitting a command line: blanks outside double quotes separate arguments; a
// quote restarts the argument after it and its closing quote ends it.
// CountCommandLineArgs says exactly how many arguments the split makes.
int CountCommandLineArgs(const char* line);
// Fills table (room for CountCommandLineArgs entries) with newly allocated
// texts (engine heap).  0, or 3 when memory is short (nothing is left allocated).
int CreateCommandLineArgList(const char* line, char** table);

// Keeps the start flags, command line and argument table, as the engine start
// does: with KSCMD_UNSPLIT and a command line, the line is split into a table
// that the engine owns (flags become KSCMD_SPLIT).  The caller keeps ownership
// of what it hands over.  0, or 3 when the split runs out of memory.
int ksSetCommandLine(uint32_t flags, char* cmdLine, int argc, char** argv);
// Releases a table the engine made and forgets the command line.
void ksReleaseCommandLine();
