// The boot-time program's console: formatted text on the boot screen (the
// native display call), a wait for any key on the keyboard class device, and
// the small host services the ext2 code takes from a C library (time and
// error output).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "boottime/btmsg.h"
#include "platform/nt/ntdef.h"

// Size of the text buffer of one ksPrintf; longer texts are cut at one byte
// less.
constexpr size_t BT_PRINTF_BUFFER = 4096;

// Shows a text as it stands (no conversions are read in it): converted to
// UTF-16 and shown on the boot screen.  A null or empty text shows nothing.
void btShowText(const char* text);

// Makes the disk library's boot-screen texts (ksShowStr) go to the boot
// screen through btShowText.
void btConsoleRouteShowStr();

// Formats `format` with the values (btFormat: every conversion checked
// against its value) into a 4,096-byte buffer, converts it to UTF-16 and shows
// it on the boot screen.  An empty result shows nothing.  Returns 0.
int ksPrintfArgs(const char* format, std::span<const BtArg> args);

template <typename... A>
int ksPrintf(const char* format, const A&... values) {
  const std::array<BtArg, sizeof...(A)> args{BtArg(values)...};
  return ksPrintfArgs(format, args);
}

// Opens "\Device\KeyboardClass0" for reading, once: 0 when it is open already,
// else the failing status of the open or of its I/O status, or the success
// status with the keyboard marked open.
NTSTATUS ksNtOpenKeyboard();
// Closes the keyboard's handle and marks it closed; the status of the close.
NTSTATUS ksNtCloseKeyboard();
// 1 while the keyboard is open, else 0.
int ksNtKbdOpen();
// Waits for a key to be released (a key pressed and held gives no return until
// it is let go).  A failing read is logged ("Reading the keyboard failed
// status = 0x%0x\n") and ends the wait.  Without an open keyboard it shows
// "Keyboard not open for reading" and returns at once.
void ntGetAnyKey();

// Seconds since 1970-01-01 from the system time; also stored through `out`
// when it is given.
int64_t ksTime(int64_t* out = nullptr);
// The ext2 code's error printing: logs "Ext-2 file system error." and returns
// 18; the caller's format and values are not read.
int ksFprintf(void* stream, const char* format, ...);
// Writes the text to the debug log and returns 1.
int ksFputs(const char* text, void* stream = nullptr);
