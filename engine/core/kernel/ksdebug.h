// The engine's debug output.
//
// dprintf formats one piece of debug text (printf rules) into a bounded
// 1,024-byte buffer (longer text is cut at 1,023 characters) and passes it on:
//  - to standard error, when the environment variable VT_DEBUG is set and not
//    empty (our stand-in for the kernel debugger);
//  - to the host log file, while one is open (ksDebugOpen; tests and tools);
//  - to the program's own sink, while one is set (ksSetDebugSink);
//  - to the engine's debug log, while one is open (ksEnableDebugMessages with
//    "DBG=X:\path"): a file of the machine, opened and appended to through
//    the OS layer (osDebugLogOpen).  A failing or short write there shows
//    "\nDPRINTF: ksFileWrite error writing debug output to file." (ksShowStr).
// Every piece is written at once, so that the logs survive a crash.
// It returns the length of the text as formatted into the buffer.
#pragma once

// Overloads the POSIX dprintf(int, const char*, ...); the argument types keep
// the two apart.
int dprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Opens `path` (a host path) for appending as a debug log (closing any such
// log already open).  False when the file cannot be opened; no log is open then.
bool ksDebugOpen(const char* path);
void ksDebugClose();

// The engine's debug log (ksEnableDebugMessages / ksDisableDebugMessages in
// kslib.h): its file name as given after "=", null while none is open.
const char* ksDebugFileName();

// A program's own place for every piece of debug text (a system debugger
// stand-in, the console); null removes it.
using KS_DEBUG_SINK_FN = void (*)(const char* text);
void ksSetDebugSink(KS_DEBUG_SINK_FN sink);
