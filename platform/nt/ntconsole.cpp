// The boot screen and the keyboard class device of a native program.
//
// The boot screen is our standard output.  The keyboard is standard input,
// taken a line at a time because that is what a terminal (or a pipe) gives us:
// the first byte of a line is a key's press and the line's end its release.  A
// closed or failing input is a key released on every read, so that a program
// waiting for "any key" under a test or a service never hangs.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include <unistd.h>

#include "platform/nt/ntinternal.h"

using namespace ntimpl;

namespace {

// The one keyboard: what has been read of the current line.
struct KeyboardState {
  std::mutex mutex;
  int fd = -1;                 // -1: standard input
  bool inLine = false;         // a press was handed out; its release comes at the line's end
  bool pendingRelease = false; // the line ended with its press: hand out the release next
  uint16_t make = 0;           // make code of the key being held
  bool atEnd = false;          // the input is over
};

KeyboardState& Keyboard() {
  static KeyboardState state;
  return state;
}

// Set-1 make codes of the keys a line can start with; 0 for the others.
uint16_t MakeCode(unsigned char c) {
  static const char kRow1[] = "1234567890";    // 0x02..0x0B
  static const char kRow2[] = "qwertyuiop";    // 0x10..0x19
  static const char kRow3[] = "asdfghjkl";     // 0x1E..0x26
  static const char kRow4[] = "zxcvbnm";       // 0x2C..0x32
  const char lower = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (c == '\n' || c == '\r') return 0x1C;
  if (c == ' ') return 0x39;
  if (c == 0x1B) return 0x01;
  if (c == '\t') return 0x0F;
  if (c == 0x08 || c == 0x7F) return 0x0E;
  if (const char* p = std::strchr(kRow1, lower); p && lower) return static_cast<uint16_t>(0x02 + (p - kRow1));
  if (const char* p = std::strchr(kRow2, lower); p && lower) return static_cast<uint16_t>(0x10 + (p - kRow2));
  if (const char* p = std::strchr(kRow3, lower); p && lower) return static_cast<uint16_t>(0x1E + (p - kRow3));
  if (const char* p = std::strchr(kRow4, lower); p && lower) return static_cast<uint16_t>(0x2C + (p - kRow4));
  return 0;
}

// One byte of input; false at the end of input or on a read error.
bool ReadByte(int fd, unsigned char* c) {
  for (;;) {
    const ssize_t n = ::read(fd, c, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

void PutRecord(uint8_t* out, uint16_t make, uint16_t flags) {
  std::memset(out, 0, kKeyboardInputDataBytes);
  out[2] = static_cast<uint8_t>(make);
  out[3] = static_cast<uint8_t>(make >> 8);
  out[4] = static_cast<uint8_t>(flags);
  out[5] = static_cast<uint8_t>(flags >> 8);
}

// The next record of the keyboard (under its own lock).
void NextRecord(KeyboardState& k, uint8_t* out) {
  const int fd = k.fd >= 0 ? k.fd : STDIN_FILENO;
  if (k.pendingRelease) {
    k.pendingRelease = false;
    PutRecord(out, k.make, KEY_BREAK);
    return;
  }
  if (k.inLine) {
    // The key stays down until its line ends (or the input does).
    unsigned char c = 0;
    while (!k.atEnd && ReadByte(fd, &c) && c != '\n') {
    }
    if (c != '\n') k.atEnd = true;
    k.inLine = false;
    PutRecord(out, k.make, KEY_BREAK);
    return;
  }
  unsigned char c = 0;
  if (k.atEnd || !ReadByte(fd, &c)) {
    k.atEnd = true;
    PutRecord(out, 0, KEY_BREAK);
    return;
  }
  k.make = MakeCode(c);
  if (c == '\n')
    k.pendingRelease = true;  // an empty line: Enter pressed and released
  else
    k.inLine = true;
  PutRecord(out, k.make, KEY_MAKE);
}

}  // namespace

NTSTATUS NtDisplayString(UNICODE_STRING* text) {
  std::string utf8;
  if (!FromUnicode(text, &utf8)) return STATUS_INVALID_PARAMETER;
  if (!utf8.empty()) {
    std::fwrite(utf8.data(), 1, utf8.size(), stdout);
    std::fflush(stdout);
  }
  return STATUS_SUCCESS;
}

void ntSetKeyboardInputForTesting(int fd) {
  KeyboardState& k = Keyboard();
  std::lock_guard<std::mutex> g(k.mutex);
  k.fd = fd;
  k.inLine = k.pendingRelease = k.atEnd = false;
  k.make = 0;
}

namespace ntimpl {

bool IsKeyboardDeviceName(const std::string& name) { return EqualsNoCase(name, "\\Device\\KeyboardClass0"); }

NTSTATUS OpenKeyboard(uint32_t access, uint32_t disposition, uint32_t options, HANDLE* handle,
                      uint64_t* information) {
  if (options & FILE_DIRECTORY_FILE) return STATUS_NOT_A_DIRECTORY;
  if (options & FILE_DELETE_ON_CLOSE) return STATUS_ACCESS_DENIED;
  if (disposition == FILE_CREATE) return STATUS_OBJECT_NAME_COLLISION;
  if (disposition != FILE_OPEN && disposition != FILE_OPEN_IF) return STATUS_INVALID_PARAMETER;
  auto obj = std::make_unique<Object>(Kind::kKeyboard);
  obj->access = access;
  *handle = AddHandle(std::move(obj));
  *information = FILE_OPENED;
  return STATUS_SUCCESS;
}

NTSTATUS KeyboardTransfer(uint32_t access, bool write, void* buffer, uint32_t length, IO_STATUS_BLOCK* iosb) {
  if (write) return Complete(iosb, STATUS_INVALID_DEVICE_REQUEST, 0);
  if (!WantsRead(access)) return Complete(iosb, STATUS_ACCESS_DENIED, 0);
  if (!buffer || length < kKeyboardInputDataBytes) return Complete(iosb, STATUS_BUFFER_TOO_SMALL, 0);
  KeyboardState& k = Keyboard();
  std::lock_guard<std::mutex> g(k.mutex);
  NextRecord(k, static_cast<uint8_t*>(buffer));
  return Complete(iosb, STATUS_SUCCESS, kKeyboardInputDataBytes);
}

}  // namespace ntimpl
