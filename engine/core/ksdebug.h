// The engine's debug output.
//
// dprintf formats one piece of debug text (printf rules) into a bounded
// 1,024-byte buffer (longer text is cut at 1,023 characters) and passes it on:
//  - to standard error, when the environment variable VT_DEBUG is set and not
//    empty (our stand-in for the kernel debugger);
//  - to the debug log file, while one is open (ksDebugOpen); every piece is
//    appended and flushed at once, so that the log survives a crash.
// It returns the length of the text as formatted into the buffer.
//
// This is the minimal form: the disk library later takes the log over through
// its own file layer (the DBG= switch, the banner line and the write-error
// notice); callers of dprintf are unaffected.
#pragma once

// Overloads the POSIX dprintf(int, const char*, ...); the argument types keep
// the two apart.
int dprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Opens `path` for appending as the debug log (closing any log already open).
// False when the file cannot be opened; no log is open then.
bool ksDebugOpen(const char* path);
void ksDebugClose();
