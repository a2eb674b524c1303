// NTFS format through the system formatter.
#include "winlayer/ntformat.h"

#include <cctype>
#include <cstdio>

#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksdebug.h"
#include "platform/win32/win32api.h"

// Prepares a run of the system's format.com, starts it, and picks percentages out of a byte
// stream. ntFormatNtfs checks the partition first, then passes the system directory, letter, mode,
// label and default language through the string helpers before the launch. The parser keeps its
// state between bytes, so one instance must see a single stream in order.
std::string ntFormatCommandLine(const std::string& systemDirectory, char letter, uint32_t mode) {
  std::string s = systemDirectory + "\\format.com " + std::string(1, letter) + ": /FS:ntfs";
  if (!(mode & 1)) s += " /Q";
  return s;
}

char ntFormatAnswer(uint16_t langId) {
  // The low byte leaves out the sublanguage: 0x040C and 0x080C both give 'o'.
  switch (langId & 0xFF) {
    case 0x0C: return 'o';
    case 0x07: return 'j';
    case 0x0A:
    case 0x10:
    case 0x16: return 's';
    default: return 'y';
  }
}

// Line order matters, as input is read in sequence: old label (labelled FAT volumes only), answer,
// new label. A null newLabel still sends an empty line: "DATA", 'y' and null give
// "DATA\r\ny\r\n\r\n".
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

// Returns true only at the carriage return ending a report whose digits directly followed an
// earlier one: "\r45 %\r" yields 45 on its last byte.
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
        // Testing before the multiply caps the number at 999; a fourth digit after 100 or more
        // drops it.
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
        if (percent) *percent = number_;
        // The closing return also opens the next report. Values from 101 to 999 are stored but
        // return false.
        state_ = 1;
        return number_ <= 100;
      }
      return false;
    default:
      state_ = 0;
      return false;
  }
}

int ntFormatNtfs(partition_info_tag* pi, const char* label, uint32_t mode) {
  dprintf("\nntFormatNtfs ...");
  if (!pi || !std::isalpha(static_cast<unsigned char>(pi->cDriveLetter)) || !(pi->ulFlags & PI_OS_LETTER))
    return KSERR_NO_DRIVE_LETTER;
  char sys[100];
  const DWORD n = GetSystemDirectoryA(sys, sizeof sys);
  // A too-small buffer yields the needed size, not zero, so the error code is supplied here.
  if (n == 0 || n >= sizeof sys) {
    const DWORD e = n == 0 ? GetLastError() : w32err::kInsufficientBuffer;
    dprintf("\nntFormatNtfs: GetSystemDirectory error %lu\n", static_cast<unsigned long>(e));
    return ksConvertNtStatusErr(static_cast<NTSTATUS>(e));
  }
  const std::string cmd = ntFormatCommandLine(sys, static_cast<char>(std::toupper(pi->cDriveLetter)), mode);
  const LANGID lang = GetSystemDefaultLangID();
  char langText[8];
  std::snprintf(langText, sizeof langText, "%02X", static_cast<unsigned>(lang & 0xFF));
  dprintf("\nntFormatNtfs: Primary Language ID[%s]", langText);
  const std::string input = ntFormatInput(pi, label, ntFormatAnswer(lang));
  dprintf("\n  CommandLine: %s", cmd.c_str());
  dprintf("\n  Input:       %s", input.c_str());
  // The machine maps no formatter yet: the start fails before anything runs.
  const DWORD started = WinExec(cmd.c_str(), 0);
  // WinExec returns above 31 on success; zero would read as no error, so it is replaced.
  if (started < 32) {
    const DWORD e = started ? started : w32err::kFileNotFound;
    dprintf("\nntFormatNtfs: Error %lu creating a child process.", static_cast<unsigned long>(e));
    const int rc = ksConvertNtStatusErr(static_cast<NTSTATUS>(e));
    dprintf("\nntFormatNtfs complete: ksRet = %lu", static_cast<unsigned long>(rc));
    return rc;
  }
  // A formatter that ran cannot be judged here without its exit code.
  return KSERR_NOT_APPLICABLE;
}
