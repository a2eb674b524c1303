// The boot screen and the keyboard of the boot-time program.
#include "boottime/btconsole.h"

#include <cstdint>
#include <string>

#include "engine/core/kernel/ksdebug.h"
#include "engine/core/disks/kslib.h"
#include "platform/nt/ntapi.h"

namespace {

// The keyboard class device, opened once for the whole run.
HANDLE g_keyboard = nullptr;
// Changes together with the handle; the other functions go by this flag and not by the handle's
// value.
bool g_keyboardOpen = false;

// Low byte first: the bytes 0x34 0x12 give 0x1234. The byte after the offset must lie inside the
// buffer too.
uint16_t GetLe16(const uint8_t* b, size_t off) {
  return static_cast<uint16_t>(b[off] | (b[off + 1] << 8));
}

// The length is narrowed to 16 bits, so callers must keep it below 65,536. btShowText does so by
// its pieces and ksPrintfArgs by its buffer limit.
void ShowOnBootScreen(const char* text, size_t length) {
  if (length == 0) return;
  ANSI_STRING ansi;
  ansi.Buffer = const_cast<char*>(text);
  ansi.Length = static_cast<uint16_t>(length);
  ansi.MaximumLength = static_cast<uint16_t>(length);
  UNICODE_STRING wide;
  // The call allocates the wide buffer, which is freed after the display. If the conversion fails
  // there is nothing to free and the text is dropped without notice.
  if (RtlAnsiStringToUnicodeString(&wide, &ansi, true) != STATUS_SUCCESS) return;
  NtDisplayString(&wide);
  RtlFreeUnicodeString(&wide);
}

void ShowStrHook(const char* text) { btShowText(text); }

}  // namespace

void btShowText(const char* text) {
  if (text == nullptr) return;
  // The display takes counted texts of at most 65,534 bytes: longer ones go in pieces.
  constexpr size_t kPiece = 32766;
  size_t length = std::char_traits<char>::length(text);
  while (length > 0) {
    // Each byte becomes at most one two-byte unit, so a full piece fills 65,532 bytes. A text of
    // 40,000 bytes goes out as 32,766 and then 7,234.
    const size_t n = length < kPiece ? length : kPiece;
    ShowOnBootScreen(text, n);
    text += n;
    length -= n;
  }
}

void btConsoleRouteShowStr() { ksShowStr = ShowStrHook; }

int ksPrintfArgs(const char* format, std::span<const BtArg> args) {
  std::string text;
  btFormat(&text, format, args, BT_PRINTF_BUFFER - 1);
  ShowOnBootScreen(text.data(), text.size());
  return 0;
}

NTSTATUS ksNtOpenKeyboard() {
  // Without this check a second call would overwrite the handle and leave the first one open.
  if (g_keyboardOpen) return STATUS_SUCCESS;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\Device\\KeyboardClass0");
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr);
  IO_STATUS_BLOCK iosb;
  HANDLE handle = nullptr;
  // The handle is opened for synchronous use, so the reads in ntGetAnyKey wait for input without
  // an event or a file position.
  NTSTATUS st = NtCreateFile(&handle, GENERIC_READ | SYNCHRONIZE, &oa, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL,
                             FILE_SHARE_READ, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE,
                             nullptr, 0);
  if (NT_SUCCESS(st)) st = iosb.Status;
  if (!NT_SUCCESS(st)) {
    // The call itself may have succeeded with a failing I/O status; the handle must then be closed
    // here, as it is never stored.
    if (handle != nullptr) NtClose(handle);
    return st;
  }
  g_keyboard = handle;
  g_keyboardOpen = true;
  return st;
}

NTSTATUS ksNtCloseKeyboard() {
  const NTSTATUS st = NtClose(g_keyboard);
  g_keyboard = nullptr;
  g_keyboardOpen = false;
  return st;
}

int ksNtKbdOpen() { return g_keyboardOpen ? 1 : 0; }

void ntGetAnyKey() {
  if (!g_keyboardOpen) {
    ksPrintf("Keyboard not open for reading");
    return;
  }
  for (;;) {
    uint8_t record[kKeyboardInputDataBytes] = {};
    IO_STATUS_BLOCK iosb;
    NTSTATUS st = NtReadFile(g_keyboard, nullptr, nullptr, nullptr, &iosb, record, sizeof record, nullptr, nullptr);
    if (NT_SUCCESS(st)) st = iosb.Status;
    // A read that brings no whole record counts as failing: waiting on would spin.
    if (NT_SUCCESS(st) && iosb.Information < kKeyboardInputDataBytes) st = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(st)) {
      dprintf("Reading the keyboard failed status = 0x%0x\n", static_cast<unsigned>(st));
      return;
    }
    // The flags are the third 16-bit field of the keyboard record, after the unit number and the
    // scan code.
    const uint16_t flags = GetLe16(record, 4);
    // Key presses carry no break flag and keep the loop reading; the release of a plain or an
    // extended key ends it.
    if (flags == KEY_BREAK || flags == (KEY_BREAK | KEY_E0)) return;
  }
}

int64_t ksTime(int64_t* out) {
  // System time: 100-nanosecond units since 1601-01-01.
  constexpr int64_t kUnitsPerSecond = 10'000'000;
  constexpr int64_t kSeconds1601To1970 = 11'644'473'600;
  LARGE_INTEGER now;
  int64_t seconds = 0;
  // The division drops the fraction of a second. A system time of 116,444,736,000,000,000 units
  // gives 11,644,473,600 seconds and so 0, the start of 1970. If the query fails the result is 0
  // as well.
  if (NtQuerySystemTime(&now) == STATUS_SUCCESS) seconds = now.QuadPart / kUnitsPerSecond - kSeconds1601To1970;
  if (out != nullptr) *out = seconds;
  return seconds;
}

int ksFprintf(void*, const char*, ...) {
  dprintf("Ext-2 file system error.");
  return 18;
}

int ksFputs(const char* text, void*) {
  // Passing the text as a value keeps its percent signs from being read as conversions; null is
  // logged as an empty text.
  dprintf("%s", text != nullptr ? text : "");
  return 1;
}
