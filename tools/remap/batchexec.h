// The drive-letter records of a processed batch file ("LETT_RUNE ODrvLetter:D,
// NDrvLetter:E, DrvType:3"): read, put in an order in which no letter is
// remapped onto before its own references have moved away, and run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/remap/changelist.h"

namespace remap {

constexpr int kBatchNotFound = 602;    // the file cannot be opened or read
constexpr int kBatchBadLine = 603;     // CR without LF, or a line over 1023 bytes
constexpr int kBatchParseLett = 610;   // a LETT_RUNE record lacks an item
constexpr size_t kMaxBatchLine = 1023;

struct KSBatchLettrnper {
  char oldLetter = 0;
  char newLetter = 0;
  int driveType = 0;  // 2 removable, 5 CD-ROM, else local
};

// A record that could not become a mapping, with why.
struct DroppedRecord {
  char oldLetter = 0;
  char recordedLetter = 0;
  int driveType = 0;
};

class LettrnperBatchExec {
 public:
  // The first removable and CD-ROM letters from C: on (a second drive of a
  // kind found already ends the search).
  void FindRemovableAndCdromDrives();

  int ReadBatchList(const char* fileName);
  int ReadBatchText(const std::string& bytes);
  int CreateBatchObjectFromString(const std::string& line);
  int ParseLettruneCommand(const std::string& line);

  // Puts the mappings in run order: a mapping X to Y runs before any W to X.
  // False for a cycle (D to E with E to D): run nothing; `cycle` gets its
  // letters ("D E D").
  bool OrderMappings(std::string* cycle = nullptr);

  // The confirmation lines ("1)  Search for references to: ...").
  std::vector<std::string> ConfirmLines() const;

  std::vector<KSBatchLettrnper> mappings;  // in reading order, then run order
  std::vector<DroppedRecord> dropped;
  char removableLetter = 0;
  char cdromLetter = 0;
};

}  // namespace remap
