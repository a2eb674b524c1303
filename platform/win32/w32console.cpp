// The console of a Win32 console program: the process's standard input,
// output and error.
//
// On a terminal, text goes out in the console's OEM code page (437 for US
// English, else 850), turned into the terminal's UTF-8, with the glyphs that
// the console shows for control bytes; keys come in one at a time without echo
// when asked (_getch), with the terminal's erase key as Backspace and Enter as
// CR.  Redirected handles (pipes, files) pass bytes as they are, and input
// from a pipe works like typed keys (a line feed is Enter).
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/win32/w32internal.h"

using namespace w32impl;

namespace {

HANDLE const kStdInput = reinterpret_cast<HANDLE>(uintptr_t{0x10});
HANDLE const kStdOutput = reinterpret_cast<HANDLE>(uintptr_t{0x14});
HANDLE const kStdError = reinterpret_cast<HANDLE>(uintptr_t{0x18});

int FdOf(HANDLE h) {
  if (h == kStdInput) return 0;
  if (h == kStdOutput) return 1;
  if (h == kStdError) return 2;
  return -1;
}

// Bytes 0x80-0xFF of the OEM code pages, and the glyphs of 0x00-0x1F.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};
constexpr char16_t kCp850High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x00C1, 0x00C2, 0x00C0, 0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x00A4, 0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE, 0x00CF, 0x2518, 0x250C,
    0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580, 0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4, 0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6,
    0x00A7, 0x00F7, 0x00B8, 0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0};
constexpr char16_t kControlGlyphs[32] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9,
    0x2642, 0x2640, 0x266A, 0x266B, 0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7,
    0x25AC, 0x21A8, 0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC};

struct ConsoleState {
  DWORD inputMode = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT;
  DWORD outputMode = ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT;
  bool saved = false;
  termios original{};
  bool lastWasCr = false;  // piped input: CR LF is one Enter
  bool raw = false;        // the terminal is as _getch left it
  int pending = -1;        // the code of an extended key, after its prefix
};

ConsoleState& C() {
  static ConsoleState state;
  return state;
}

void RestoreTerminal() {
  ConsoleState& c = C();
  if (c.saved) tcsetattr(0, TCSANOW, &c.original);
}

// Remembers the terminal's settings once, to put them back at exit.
void SaveTerminal() {
  ConsoleState& c = C();
  if (c.saved || !isatty(0) || tcgetattr(0, &c.original) != 0) return;
  c.saved = true;
  std::atexit(RestoreTerminal);
}

void ApplyInputMode(DWORD mode) {
  SaveTerminal();
  ConsoleState& c = C();
  if (!c.saved) return;
  c.raw = false;
  termios t = c.original;
  if (!(mode & ENABLE_LINE_INPUT)) {
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
  }
  if (!(mode & ENABLE_ECHO_INPUT)) t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (!(mode & ENABLE_PROCESSED_INPUT)) t.c_lflag &= ~static_cast<tcflag_t>(ISIG);
  tcsetattr(0, TCSANOW, &t);
}

uint16_t OemCodePage() {
  // A console program without a machine still writes: US English.
  if (!std::getenv("VT_MACHINE")) return 437;
  auto lock = Lock();
  vtm::Machine* m = MachineLocked();
  // US English has 437; the other languages of the machine the Latin-1 page.
  return !m || m->Language() == 0x0409 ? 437 : 850;
}

void AppendUtf8(std::string& out, char16_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// OEM bytes as the console shows them, in UTF-8: line feed, carriage return,
// backspace, tab and bell keep their effect.
std::string OemToTerminal(const uint8_t* p, size_t n) {
  const char16_t* high = OemCodePage() == 437 ? kCp437High : kCp850High;
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = p[i];
    if (b == '\n' || b == '\r' || b == '\b' || b == '\t' || b == 7) {
      out += static_cast<char>(b);
    } else if (b < 0x20) {
      AppendUtf8(out, kControlGlyphs[b]);
    } else if (b == 0x7F) {
      AppendUtf8(out, 0x2302);
    } else if (b >= 0x80) {
      AppendUtf8(out, high[b - 0x80]);
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool ConsoleWrite(int fd, const void* buf, size_t n) {
  std::fflush(fd == 2 ? stderr : stdout);  // keep the order of stdio's own output
  if (isatty(fd)) {
    const std::string text = OemToTerminal(static_cast<const uint8_t*>(buf), n);
    return WriteAll(fd, text.data(), text.size());
  }
  return WriteAll(fd, static_cast<const char*>(buf), n);
}

// One byte of standard input; -1 at its end.  waitMs >= 0 gives up after that
// long (-2).
int ReadByte(int waitMs = -1) {
  if (waitMs >= 0) {
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0) return -2;
  }
  for (;;) {
    unsigned char b;
    const ssize_t r = ::read(0, &b, 1);
    if (r == 1) return b;
    if (r < 0 && errno == EINTR) continue;
    return -1;
  }
}

// A terminal's escape sequence for a key, as the console's scan code (0 when
// the sequence is not one we know).
int ScanCode(const std::string& seq) {
  struct Key {
    const char* seq;
    int code;
  };
  static const Key kKeys[] = {{"[A", 0x48}, {"[B", 0x50}, {"[C", 0x4D}, {"[D", 0x4B}, {"[H", 0x47},
                              {"[F", 0x4F}, {"[2~", 0x52}, {"[3~", 0x53}, {"[5~", 0x49}, {"[6~", 0x51},
                              {"OP", 0x3B}, {"OQ", 0x3C}, {"OR", 0x3D}, {"OS", 0x3E}, {"[15~", 0x3F},
                              {"[17~", 0x40}, {"[18~", 0x41}, {"[19~", 0x42}, {"[20~", 0x43}, {"[21~", 0x44}};
  for (const Key& k : kKeys)
    if (seq == k.seq) return k.code;
  return 0;
}

// One key as _getch gives it: Enter is CR, the erase key Backspace (8), an
// extended key the prefix 0 and then its scan code.
int ReadKey() {
  ConsoleState& c = C();
  if (c.pending >= 0) {
    const int k = c.pending;
    c.pending = -1;
    return k;
  }
  if (!isatty(0)) {
    for (;;) {
      const int b = ReadByte();
      if (b < 0) return -1;
      const bool afterCr = c.lastWasCr;
      c.lastWasCr = b == '\r';
      if (b == '\n') {
        if (afterCr) continue;  // CR LF is one Enter
        return '\r';
      }
      return b == 0x7F ? 8 : b;
    }
  }
  // The terminal stays without echo and line editing until the console's mode
  // is set again, so that keys typed ahead of the next call show nowhere
  // either, as on a console.
  SaveTerminal();
  if (!c.raw) {
    termios raw = c.original;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
    raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | IXON);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(0, TCSANOW, &raw);
    c.raw = true;
  }
  int key = ReadByte();
  if (key == 0x1B) {
    // Escape alone, or the start of a key's sequence.
    std::string seq;
    for (int b; (b = ReadByte(30)) >= 0 && seq.size() < 8;) {
      seq += static_cast<char>(b);
      if (seq.size() >= 2 && ((b >= 'A' && b <= 'Z') || b == '~')) break;
    }
    if (!seq.empty()) {
      c.pending = ScanCode(seq);
      key = 0;
    }
  } else if (key == 0x7F) {
    key = 8;
  } else if (key == '\n') {
    key = '\r';
  }
  return key;
}

}  // namespace

namespace w32impl {

bool IsConsoleHandle(HANDLE h) { return FdOf(h) >= 0; }

BOOL ConsoleTransfer(HANDLE h, bool write, void* buf, DWORD length, DWORD* transferred) {
  DWORD dummy = 0;
  DWORD* done = transferred ? transferred : &dummy;
  *done = 0;
  const int fd = FdOf(h);
  if (fd < 0 || (write != (fd != 0))) return Fail(w32err::kInvalidHandle, 0);
  if (!buf && length) return Fail(w32err::kInvalidParameter, 0);
  if (write) {
    if (!ConsoleWrite(fd, buf, length)) return Fail(w32err::kBrokenPipe, 0);
    *done = length;
    return 1;
  }
  for (;;) {
    const ssize_t r = ::read(0, buf, length);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(w32err::kReadFault, 0);
    *done = static_cast<DWORD>(r);
    return 1;
  }
}

}  // namespace w32impl

HANDLE GetStdHandle(DWORD which) {
  if (which == STD_INPUT_HANDLE) return kStdInput;
  if (which == STD_OUTPUT_HANDLE) return kStdOutput;
  if (which == STD_ERROR_HANDLE) return kStdError;
  return Fail(w32err::kInvalidParameter, INVALID_HANDLE_VALUE);
}

BOOL GetConsoleMode(HANDLE h, DWORD* mode) {
  const int fd = FdOf(h);
  // A redirected handle is no console.
  if (fd < 0 || !mode || !isatty(fd)) return Fail(w32err::kInvalidHandle, 0);
  *mode = fd == 0 ? C().inputMode : C().outputMode;
  return 1;
}

BOOL SetConsoleMode(HANDLE h, DWORD mode) {
  const int fd = FdOf(h);
  if (fd < 0 || !isatty(fd)) return Fail(w32err::kInvalidHandle, 0);
  if (fd == 0) {
    // Echo needs whole lines, as on Windows.
    if ((mode & ENABLE_ECHO_INPUT) && !(mode & ENABLE_LINE_INPUT)) return Fail(w32err::kInvalidParameter, 0);
    C().inputMode = mode;
    ApplyInputMode(mode);
  } else {
    C().outputMode = mode;
  }
  return 1;
}

BOOL WriteConsoleA(HANDLE h, const void* buf, DWORD length, DWORD* written, void*) {
  const int fd = FdOf(h);
  if (fd != 1 && fd != 2) return Fail(w32err::kInvalidHandle, 0);
  return w32impl::ConsoleTransfer(h, true, const_cast<void*>(buf), length, written);
}

BOOL ReadConsoleA(HANDLE h, void* buf, DWORD length, DWORD* read, void*) {
  DWORD dummy = 0;
  DWORD* done = read ? read : &dummy;
  *done = 0;
  if (FdOf(h) != 0) return Fail(w32err::kInvalidHandle, 0);
  if (!buf || length == 0) return Fail(w32err::kInvalidParameter, 0);
  char* out = static_cast<char*>(buf);
  if (isatty(0) && C().raw) ApplyInputMode(C().inputMode);  // back from _getch's keys
  if (!(C().inputMode & ENABLE_LINE_INPUT) && isatty(0)) return w32impl::ConsoleTransfer(h, false, buf, length, read);
  // A line, ending in CR LF as the console gives it.
  std::string line;
  for (;;) {
    const int b = ReadByte();
    if (b < 0) break;
    if (b == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      line += "\r\n";
      break;
    }
    line += static_cast<char>(b);
  }
  const size_t n = std::min<size_t>(line.size(), length);
  std::memcpy(out, line.data(), n);
  *done = static_cast<DWORD>(n);
  return 1;
}

UINT GetConsoleOutputCP() { return OemCodePage(); }
UINT GetConsoleCP() { return OemCodePage(); }
UINT GetOEMCP() { return OemCodePage(); }

int _getch() {
  std::fflush(stdout);
  return ReadKey();
}

int _getche() {
  const int k = _getch();
  if (k > 0) _putch(k);
  return k;
}

int _putch(int c) {
  const unsigned char b = static_cast<unsigned char>(c);
  return ConsoleWrite(1, &b, 1) ? b : -1;
}

int _cputs(const char* s) {
  if (!s) return -1;
  return ConsoleWrite(1, s, std::strlen(s)) ? 0 : -1;
}

int _cprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0) {
    va_end(args);
    return -1;
  }
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  va_end(args);
  return ConsoleWrite(1, text.data(), static_cast<size_t>(n)) ? n : -1;
}

void OutputDebugStringA(const char* text) {
  if (!text) return;
  auto lock = Lock();
  vtm::Machine* m = MachineLocked();
  if (!m) return;
  const std::string path = m->Dir() + "/" + kDebugRecord;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  WriteAll(fd, text, std::strlen(text));
  close(fd);
}
