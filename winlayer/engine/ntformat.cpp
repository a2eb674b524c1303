// NTFS format through the system formatter.
#include "winlayer/engine/ntformat.h"

#include <cctype>
#include <cstdio>
#include <string>

#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/progress.h"
#include "engine/core/os/oslayer.h"
#include "engine/fs/ntfs/ntfsvol.h"
#include "platform/win32/win32api.h"

// Formats a volume as NTFS by running the system's formatter as a hidden child process and talking
// to it through pipes. ntFormatNtfs builds the command line and the input text with the small
// helpers, writes the whole input at once, then reads the output to its end, either itself through
// the percentage parser or on a capture thread. An error after the child's start is kept in rc,
// and once one is set the exit code is not asked and the volume is not opened. Opening the new
// volume comes last, so that success also means the engine can use the result.
std::string ntFormatCommandLine(const std::string& systemDirectory, char letter, uint32_t mode) {
  // A system folder with blanks is quoted, so that the line names the program
  // the same way to anyone who splits it.
  std::string program = systemDirectory + "\\format.com";
  if (program.find_first_of(" \t") != std::string::npos) program = "\"" + program + "\"";
  std::string s = program + " " + std::string(1, letter) + ": /FS:ntfs";
  if (!(mode & 1)) s += " /Q";
  return s;
}

// The low byte of the language number selects the answer, so regional variants share one: 0x040C
// and 0x080C both give 'o'.
char ntFormatAnswer(uint16_t langId) {
  switch (langId & 0xFF) {
    case 0x0C: return 'o';
    case 0x07: return 'j';
    case 0x0A:
    case 0x10:
    case 0x16: return 's';
    default: return 'y';
  }
}

// The lines must stand in the order in which the formatter asks. A FAT volume labelled DATA with
// new label NEW and answer 'y' gives "DATA", "y", "NEW", each ended by CR LF. An unlabelled volume
// with a null new label gives "y" and an empty line, which still answers the label question.
std::string ntFormatInput(const partition_info_tag* pi, const char* newLabel, char answer) {
  std::string s;
  if (pi && (pi->ucFsType == FS_FAT || pi->ucFsType == FS_FAT32) && pi->szLabel[0])
    s += std::string(pi->szLabel) + "\r\n";
  s += answer;
  s += "\r\n";
  if (newLabel) s += newLabel;
  s += "\r\n";
  return s;
}

// A state machine, because the output arrives byte by byte. State 0 waits for a CR, 1 expects a
// digit right after it, 2 gathers digits, 3 skips the rest of the line. CR, "45 percent", CR
// therefore yields 45, while CR followed by a blank falls back to state 0.
bool NT_FORMAT_PROGRESS_PARSER::Feed(uint8_t c, uint32_t* percent) {
  switch (state_) {
    case 0:
      if (c == '\r') state_ = 1;
      return false;
    case 1:
      if (std::isdigit(c)) {
        number_ = static_cast<uint32_t>(c - '0');
        state_ = 2;
      } else {
        state_ = c == '\r' ? 1 : 0;
      }
      return false;
    case 2:
      if (std::isdigit(c)) {
        // A fourth digit means this is no percentage, so the line is dropped; number_ thus stays
        // at 999 or below and cannot overflow.
        if (number_ > 99) {
          state_ = 0;
        } else {
          number_ = number_ * 10 + static_cast<uint32_t>(c - '0');
        }
        return false;
      }
      state_ = 3;
      return false;
    case 3:
      if (c == '\r') {
        // The number is stored before its range is checked, so the caller may use it only when
        // true is returned. State 1 follows because this CR can also open the next percentage
        // line.
        if (percent) *percent = number_;
        state_ = 1;
        return number_ <= 100;
      }
      return false;
    default:
      state_ = 0;
      return false;
  }
}

namespace {

using ul = unsigned long;

constexpr uint32_t kFormattingText = 1026;  // "Formatting partition"
constexpr DWORD kQuickStep = 60;             // ms between the quick format's steps
// The formatter's end is awaited this long after its output has ended.
constexpr DWORD kExitWait = 10 * 60 * 1000;
// What the capture thread keeps of the output for the log.
constexpr size_t kCaptureKeep = 64 * 1024;
constexpr DWORD kErrorTimeout = 1460;  // ERROR_TIMEOUT

// Shared between ntFormatNtfs, on whose stack it lives, and the capture thread. No lock guards
// text: the thread appends to it, and the caller reads it after its wait on the thread is over.
struct Capture {
  HANDLE pipe = nullptr;
  std::string text;
};

// System error codes and the formatter's exit code both pass through the engine's status
// converter, so that callers see engine codes.
int Converted(DWORD e) { return ksConvertNtStatusErr(static_cast<NTSTATUS>(e)); }

// The child's three pipes: this side's ends and the child's.
struct Pipes {
  HANDLE inRead = nullptr, inWrite = nullptr;
  HANDLE outRead = nullptr, outWrite = nullptr;
  HANDLE errRead = nullptr, errWrite = nullptr;
  ~Pipes() {
    // Closes whatever is still open, which lets ntFormatNtfs return early at any point after a
    // pipe was made. Close sets a handle to null so that it is not closed a second time here.
    for (HANDLE h : {inRead, inWrite, outRead, outWrite, errRead, errWrite})
      if (h) CloseHandle(h);
  }
  static void Close(HANDLE* h) {
    if (*h) CloseHandle(*h);
    *h = nullptr;
  }
};

}  // namespace

DWORD ntFormatCaptureStdout(void* argument) {
  auto* c = static_cast<Capture*>(argument);
  for (;;) {
    char ch = 0;
    DWORD got = 0;
    // A failed read or one of zero bytes is taken as the end of the pipe, not as an error, so the
    // thread's exit code is 0 either way.
    if (!ReadFile(c->pipe, &ch, 1, &got, nullptr) || got != 1) break;
    // Past the limit, bytes are dropped but still read: if reading stopped, the pipe would fill up
    // and the formatter would block on its next write.
    if (c->text.size() < kCaptureKeep) c->text += ch;
  }
  return 0;
}

int ntFormatNtfs(partition_info_tag* pi, const char* label, uint32_t mode) {
  dprintf("\nntFormatNtfs ...");
  if (!pi || !std::isalpha(static_cast<unsigned char>(pi->cDriveLetter)) || !(pi->ulFlags & PI_OS_LETTER))
    return KSERR_NO_DRIVE_LETTER;
  // The label travels as one line of the formatter's input: a line break in
  // it would answer questions the user never saw.
  for (const char* c = label; c && *c; ++c) {
    // The cast keeps bytes from 0x80 up, such as accented letters, from counting as negative and
    // being refused where char is signed.
    if (static_cast<unsigned char>(*c) < 0x20) {
      dprintf("\nntFormatNtfs: the new label holds a control character.");
      dprintf("\nntFormatNtfs complete: ksRet = %lu", static_cast<unsigned long>(KSERR_BAD_ARGUMENT));
      return KSERR_BAD_ARGUMENT;
    }
  }
  char sys[100];
  const DWORD n = GetSystemDirectoryA(sys, sizeof sys);
  // A result of 0 is a real failure with an error code. A result not below the buffer size is the
  // length needed, and sets no error, so one is supplied.
  if (n == 0 || n >= sizeof sys) {
    const DWORD e = n == 0 ? GetLastError() : w32err::kInsufficientBuffer;
    dprintf("\nntFormatNtfs: GetSystemDirectory error %lu\n", static_cast<ul>(e));
    return Converted(e);
  }
  std::string cmd = ntFormatCommandLine(sys, static_cast<char>(std::toupper(pi->cDriveLetter)), mode);
  const LANGID lang = GetSystemDefaultLangID();
  char langText[8];
  std::snprintf(langText, sizeof langText, "%02X", static_cast<unsigned>(lang & 0xFF));
  dprintf("\nntFormatNtfs: Primary Language ID[%s]", langText);
  const std::string input = ntFormatInput(pi, label, ntFormatAnswer(lang));
  dprintf("\n  CommandLine: %s", cmd.c_str());
  dprintf("\n  Input:       %s", input.c_str());

  auto done = [](int rc) {
    dprintf("\nntFormatNtfs complete: ksRet = %lu", static_cast<ul>(rc));
    return rc;
  };
  Pipes p;
  // The last member makes the handles inheritable; without it the child could not use its pipe
  // ends.
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, 1};
  if (!CreatePipe(&p.inRead, &p.inWrite, &sa, 0)) {
    const DWORD e = GetLastError();
    dprintf("\nntFormatNtfs: Error %lu creating stdin pipe.", static_cast<ul>(e));
    return done(Converted(e));
  }
  if (!CreatePipe(&p.outRead, &p.outWrite, &sa, 0)) {
    const DWORD e = GetLastError();
    dprintf("\nntFormatNtfs: Error %lu creating output pipe.", static_cast<ul>(e));
    return done(Converted(e));
  }
  if (!CreatePipe(&p.errRead, &p.errWrite, &sa, 0)) {
    const DWORD e = GetLastError();
    dprintf("\nntFormatNtfs: Error %lu creating error pipe.", static_cast<ul>(e));
    return done(Converted(e));
  }
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = p.inRead;
  si.hStdOutput = p.outWrite;
  si.hStdError = p.errWrite;
  PROCESS_INFORMATION proc{};
  // No program name is passed separately, so the system takes it from the start of the command
  // line, which is why blanks in the path need quotes. The call wants a writable buffer, hence
  // cmd.data(). The 1 turns handle inheritance on.
  if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, 1, CREATE_NEW_CONSOLE, nullptr, nullptr, &si, &proc)) {
    const DWORD e = GetLastError();
    dprintf("\nntFormatNtfs: Error %lu creating a child process.", static_cast<ul>(e));
    return done(Converted(e));
  }
  // Only the child keeps its ends: the output ends when the child does.
  Pipes::Close(&p.inRead);
  Pipes::Close(&p.outWrite);
  Pipes::Close(&p.errWrite);
  int rc = 0;
  DWORD put = 0;
  // A short write may leave no error code, so a broken pipe is reported in its place. There is no
  // return here: the child is already running and its output is read below all the same.
  if (!WriteFile(p.inWrite, input.data(), static_cast<DWORD>(input.size()), &put, nullptr) || put != input.size()) {
    const DWORD e = GetLastError() ? GetLastError() : w32err::kBrokenPipe;
    dprintf("\nntFormatNtfs: Error %lu writing to console app's stdin.", static_cast<ul>(e));
    rc = Converted(e);
  }
  Pipes::Close(&p.inWrite);

  PROGRESS* progress = new PROGRESS();
  if (progress) progress->SetText(kFormattingText);
  if (mode & 1) {
    NT_FORMAT_PROGRESS_PARSER parser;
    for (;;) {
      uint8_t ch = 0;
      DWORD got = 0;
      if (!ReadFile(p.outRead, &ch, 1, &got, nullptr) || got != 1) break;
      dprintf("%c", ch);
      uint32_t percent = 0;
      // Only a finished percentage line moves the bar; other output just goes to the log.
      if (parser.Feed(ch, &percent) && progress) progress->Update(percent, 0);
    }
    dprintf("\nntFormatNtfs: done reading console app\n");
    if (progress) {
      progress->Done();
      progress->Done();
    }
  } else {
    Capture capture;
    capture.pipe = p.outRead;
    HANDLE thread = CreateThread(nullptr, 0, ntFormatCaptureStdout, &capture, 0, nullptr);
    if (!thread) {
      const DWORD e = GetLastError();
      dprintf("\nkludge: Error %lu creating thread.", static_cast<ul>(e));
      if (rc == 0) rc = Converted(e);
    } else {
      uint32_t percent = 0;
      DWORD w = WAIT_TIMEOUT;
      // The quick format's bar shows time, not work: one percent per 60 ms wait that runs out, so
      // it reaches 100 after about 6 seconds and stays there until the thread ends.
      while ((w = WaitForSingleObject(thread, kQuickStep)) == WAIT_TIMEOUT) {
        dprintf("\nTimeout expired (percent done = %lu)", static_cast<ul>(percent));
        if (percent < 100 && progress) progress->Update(++percent, 0);
      }
      if (w == WAIT_OBJECT_0) {
        dprintf("\nWaitObject0");
      } else {
        dprintf(w == WAIT_FAILED ? "\nWaitFailed" : "\nWaitAbandoned");
        if (rc == 0) rc = KSERR_NOT_APPLICABLE;
      }
      if (progress) progress->Done();
      // The output is logged from here and not from the thread, so that its lines do not mix with
      // the time-out messages above.
      for (char ch : capture.text) dprintf("%c", ch);
      dprintf("\nntFormatCaptureStdout: done reading console app.\n");
      DWORD code = 0;
      if (w == WAIT_OBJECT_0 && GetExitCodeThread(thread, &code) && code != 0) {
        dprintf("\nntFormatNtfs: Error %lu returned from capture thread", static_cast<ul>(code));
        if (rc == 0) rc = Converted(code);
      }
      CloseHandle(thread);
    }
  }
  // A formatter that failed must not pass for one that formatted: its exit
  // code is asked before the volume is opened.
  if (rc == 0) {
    // The code is fetched only once the process handle is signalled, since a running process would
    // report STILL_ACTIVE. A wait that runs out or fails counts as a time-out error.
    DWORD code = STILL_ACTIVE;
    if (WaitForSingleObject(proc.hProcess, kExitWait) != WAIT_OBJECT_0 || !GetExitCodeProcess(proc.hProcess, &code)) {
      dprintf("\nntFormatNtfs: the formatter did not end.");
      rc = Converted(kErrorTimeout);
    } else if (code != 0) {
      dprintf("\nntFormatNtfs: the formatter ended with %lu.", static_cast<ul>(code));
      rc = Converted(code);
    }
  }
  CloseHandle(proc.hProcess);
  if (rc == 0) {
    NTFS_VOLUME* vol = new NTFS_VOLUME(pi);
    if (!vol) {
      rc = KSERR_NO_MEMORY;
    } else {
      // The volume object serves only as a test mount. UnInit is called only after an Init that
      // succeeded; an object that is not bound is reported as a volume in use.
      rc = vol->bound ? vol->Init(0, 0, 0) : KSERR_VOLUME_IN_USE;
      if (rc == 0) vol->UnInit();
      delete vol;
    }
  }
  delete progress;
  return done(rc);
}

// The Windows programs format NTFS through the system's formatter; every
// other file system through the engine's writers.
int osFormatsItself(uint8_t fsType) { return fsType == FS_NTFS ? 1 : 0; }

// Other file systems are refused here, in step with osFormatsItself, which tells callers
// beforehand which types this function takes.
int osFormatVolume(partition_info_tag* pi, uint8_t fsType, const char* label, uint32_t mode) {
  if (fsType != FS_NTFS) return KSERR_NOT_APPLICABLE;
  return ntFormatNtfs(pi, label, mode);
}
