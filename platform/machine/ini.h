// machine.ini: what the machine is made of, read into plain values.
//
// Parsing is kept apart from opening disks and folders so that a bad file is
// refused with a message naming the file, line and key before anything on the
// host is touched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vtm {

// Inclusive range of bad sectors, first <= last.
using SectorRange = std::pair<uint64_t, uint64_t>;

struct DiskConfig {
  std::string image;                  // as written: relative to the machine directory or absolute
  uint32_t heads = 255;
  uint32_t sectorsPerTrack = 63;
  std::vector<SectorRange> badSectors;  // sorted by first sector
  int line = 0;                       // line of Image=, for messages about the image
};

struct DriveConfig {
  char letter = 0;                    // 'C'..'Z'
  bool folder = false;                // false: "disk", the partition NT gives the letter
  // "removable" (2) or "cdrom" (5): a drive of that kind without a medium;
  // 0 for disk and folder letters.
  uint32_t mediaType = 0;
  std::string path;                   // folder: as written (relative to the machine directory or absolute)
  int line = 0;
};

struct MachineConfig {
  std::string windowsDirectory;       // "C:\WINNT" (letter upper-cased, no trailing backslash); empty when not set
  std::string version = "4.0";        // "3.51", "4.0", "5.0" or "95"
  std::string product = "Workstation";  // or "Server"
  bool administrator = true;
  std::string busyDrives;             // upper-case letters, each once
  uint64_t memoryMB = 256;
  std::optional<uint64_t> failWritesAfter;  // FailWritesAfter=
  bool skipPauses = false;            // SkipPauses=: a program's waits (NtDelayExecution) end at once
  std::string programDirectory;       // ProgramDirectory=: where the Windows programs run from ("C:\VANTOREL")
  uint16_t language = 0x0409;         // Language=: the system's default language number (LANGID)
  std::vector<DiskConfig> disks;      // Disk0, Disk1, ... without gaps
  std::vector<DriveConfig> drives;    // [Drives] in file order
};

// Parses the text of a machine.ini.  fileName is used in messages only
// ("<fileName>:<line>: ...").  Keys and section names are case-insensitive; ';'
// starts a comment (also after a value); unknown sections and keys, repeated
// keys and values out of their range are errors.
bool ParseMachineIni(const std::string& text, const std::string& fileName, MachineConfig* out,
                     std::string* error);

// "1", "yes", "true" or "0", "no", "false", any case.
bool ParseBool(const std::string& v, bool* out);

// Strict unsigned decimal ("0".."18446744073709551615"), no sign or blanks.
bool ParseDecimal(const std::string& s, uint64_t* out);

}  // namespace vtm
