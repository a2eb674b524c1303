// The Windows programs' preferences store: one 16-byte record (valid word,
// option bits, bad-sector mask, read-only mask), kept in a sector of the first
// disk's first track that already carries the program's mark, else in the
// file "KSDATA.002" beside the program.
#pragma once

#include <cstdint>

#include "engine/core/disks/ksdisk.h"
#include "engine/core/kernel/kspref.h"

// Marks of the program's own sector (u32 at byte 396 or at byte 400); the
// record lies at bytes 408-423.
constexpr uint32_t KSPREF_SECTOR_MARK1 = 0x94028FC2u;
constexpr uint32_t KSPREF_SECTOR_MARK2 = 0x17C49628u;
constexpr uint32_t KSPREF_RECORD_OFFSET = 408;
constexpr uint32_t KSPREF_RECORD_SIZE = 16;

// The Windows build's preferences: the record's fourth word is the read-only
// mask.
class WIN_PREFERENCES : public PREFERENCES {
 public:
  int Read();   // enReadPreferences on this record
  int Write();  // enWritePreferences
  // The setters and the read-only mask are the engine object's own
  // (PREFERENCES), so that a dialog changes the object the engine owns.
};

// Whether the preferences mark a disk read-only (the record's fourth word);
// disks past 31 count as read-only, and without preferences none is.
int ksGetDriveReadOnly(const PREFERENCES* prefs, uint32_t disk);

// Where the record lives, found once per program run.
enum class KSPREF_PLACE { kUnknown, kFile, kSector };
struct KSPREF_LOCATION {
  KSPREF_PLACE place = KSPREF_PLACE::kUnknown;
  uint32_t sector = 0;  // kSector: its number on the first disk
};
const KSPREF_LOCATION& ksPrefsLocation();
void ksPrefsForgetLocationForTesting();

// 955 without a record or without the program's path (the first argument).
int enReadPreferences(PREFERENCES* prefs);
int enWritePreferences(PREFERENCES* prefs);
int ksReadPrefsRecord(const char* programPath, PREFERENCES* prefs);
int ksWritePrefsRecord(const char* programPath, PREFERENCES* prefs);
// Finds a first-track sector that carries either mark (searched from sector
// 10, wrapping to 1).  No sector is ever claimed: a free-looking sector of the
// first track may be another program's (a GPT's entries, a boot loader's
// stage), so without a marked one the record goes to the file.
void ksFindPrefsSector(disk_info_tag* disk);
// Whether a sector looks unused (all bytes equal, or a formatter's repeated
// pattern stamped with its own number, the same as its successor).  Kept for
// the diagnostic tool; the store itself claims nothing.
int ksIsSectorFree(const uint8_t* sector, uint32_t number, disk_info_tag* disk);
