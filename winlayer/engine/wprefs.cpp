// The Windows programs' preferences store.
#include "winlayer/engine/wprefs.h"

#include <cctype>
#include <cstring>
#include <string>

#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/ksswitch.h"
#include "engine/core/kernel/le.h"
#include "engine/core/kernel/secbuf.h"

namespace {

using ul = unsigned long;
// Shared by the read and write paths, so both use the place the first search settled on. It stays
// kUnknown until Locate has run.
KSPREF_LOCATION g_location;

// Each word is stored little-endian at a fixed offset, so the record does not depend on how the
// structure is laid out in memory. FromRecord has to use the same offsets.
void ToRecord(const PREFERENCES* p, uint8_t* r) {
  put_le32(r, 0, p->valid);
  put_le32(r, 4, p->options);
  put_le32(r, 8, p->badSectMask);
  put_le32(r, 12, p->badSectMask2);
}
void FromRecord(const uint8_t* r, PREFERENCES* p) {
  p->valid = get_le32(r, 0);
  p->options = get_le32(r, 4);
  p->badSectMask = get_le32(r, 8);
  p->badSectMask2 = get_le32(r, 12);
}

// The program's folder plus KSDATA.002; empty without a folder.
std::string PrefsFile(const char* programPath) {
  const std::string p = programPath ? programPath : "";
  // "C:\TOOLS\X.EXE" has its last backslash at index 8, so nine characters are kept and the result
  // is "C:\TOOLS\KSDATA.002". A bare program name gives an empty path, which the callers treat as
  // no file.
  const size_t slash = p.rfind('\\');
  if (slash == std::string::npos) return std::string();
  return p.substr(0, slash + 1) + "KSDATA.002";
}

const char* ProgramPath() { return (giArgc > 0 && gpacArgv && gpacArgv[0]) ? gpacArgv[0] : nullptr; }

// A disk list that cannot be had counts as not quarantined. Both walks are bounded, so a list
// linked into a ring still ends.
bool QuarantinedLetter(char letter) {
  disk_info_tag* disk = nullptr;
  if (ksGetDiskInfo(&disk) != 0) return false;
  const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  int guardDisks = 0;
  for (disk_info_tag* d = disk; d && guardDisks < KS_MAX_DISKS; d = d->pNext, ++guardDisks) {
    int guard = 0;
    for (partition_info_tag* pi = d->piFirst; pi && guard < 100000; pi = pi->piNext, ++guard)
      if ((pi->ulFlags & PI_QUARANTINED) && std::toupper(static_cast<unsigned char>(pi->cDriveLetter)) == up)
        return true;
  }
  return false;
}

// Searches only while the place is unknown. ksFindPrefsSector always leaves a known place, so the
// track is not scanned again, even after a search that found nothing.
void Locate(disk_info_tag* first) {
  if (g_location.place == KSPREF_PLACE::kUnknown) ksFindPrefsSector(first);
}

}  // namespace

const KSPREF_LOCATION& ksPrefsLocation() { return g_location; }
void ksPrefsForgetLocationForTesting() { g_location = KSPREF_LOCATION{}; }

void ksFindPrefsSector(disk_info_tag* disk) {
  // The file is set first, so every early return below leaves a valid answer.
  g_location = KSPREF_LOCATION{KSPREF_PLACE::kFile, 0};
  if (!disk) return;
  const uint32_t spt = disk->usSectsPerTrack;
  if (spt < 2) return;
  SectorBuf sb;
  uint8_t* buf = sb.get();
  if (!buf) return;
  // A track of ten sectors or fewer has no sector 10, so the search then starts at 1.
  uint32_t s = 10 < spt ? 10 : 1;
  // With 63 sectors per track the 62 steps visit 10 to 62 and then 1 to 9. Each sector is seen
  // once and sector 0 is never a candidate.
  for (uint32_t step = 0; step < spt - 1; ++step) {
    // A sector that cannot be read is passed over and does not end the search.
    if (phyRead(disk, s, buf, 1) == 0 &&
        (get_le32(buf, 396) == KSPREF_SECTOR_MARK1 || get_le32(buf, 400) == KSPREF_SECTOR_MARK2)) {
      g_location = KSPREF_LOCATION{KSPREF_PLACE::kSector, s};
      dprintf("\nksFindPrefsSector: sector %lu", static_cast<ul>(s));
      return;
    }
    s = s + 1 >= spt ? 1 : s + 1;
  }
}

int ksIsSectorFree(const uint8_t* b, uint32_t n, disk_info_tag* disk) {
  if (!b) return 0;
  bool same = true;
  for (int i = 1; i < 512 && same; ++i) same = b[i] == b[0];
  if (same) return 1;
  int p = 0;
  // The pattern length is the distance from byte 20 to the next equal byte: if byte 24 is the
  // first to match, p is 4. Lengths above 20 are refused below.
  for (int i = 21; i < 512; ++i) {
    if (b[i] == b[20]) {
      p = i - 20;
      break;
    }
  }
  if (p == 0 || p > 20) return 0;
  for (int i = 20; i + p < 512; ++i)
    if (b[i] != b[i + p]) return 0;
  if (get_le32(b, 0) != get_le32(b, 508) || get_le32(b, 0) != n) return 0;
  if (!disk) return 0;
  SectorBuf sb;
  uint8_t* next = sb.get();
  if (!next || phyRead(disk, n + 1, next, 1) != 0) return 0;
  // Compares only bytes 4 to 507, because the sector's own number at either end differs from its
  // neighbour's.
  return std::memcmp(b + 4, next + 4, 504) == 0 ? 1 : 0;
}

int ksReadPrefsRecord(const char* programPath, PREFERENCES* prefs) {
  disk_info_tag* disk = nullptr;
  int rc = ksGetDiskInfo(&disk);
  if (rc != 0) return rc;
  // Cleared first, so a missing file, a short file or a failed sector read all end in the defaults
  // below. In the file case rc stays 0; a failed sector read still returns its error.
  prefs->valid = 0;
  Locate(disk);
  uint8_t rec[KSPREF_RECORD_SIZE] = {};
  if (g_location.place == KSPREF_PLACE::kSector) {
    SectorBuf sb;
    uint8_t* buf = sb.get();
    if (!buf) return KSERR_NO_SECTOR_BUF;
    rc = phyRead(disk, g_location.sector, buf, 1);
    if (rc == 0) FromRecord(buf + KSPREF_RECORD_OFFSET, prefs);
  } else {
    const std::string path = PrefsFile(programPath);
    HANDLE f = path.empty() ? nullptr : ksFileOpen(path.c_str(), "rb");
    if (f) {
      if (ksFileRead(f, rec, sizeof rec) == sizeof rec) FromRecord(rec, prefs);
      ksFileClose(f);
    }
  }
  // Only the low byte of the valid word decides whether the stored options are used.
  if ((prefs->valid & 0xFF) == 0) {
    prefs->options = KSPREF_FRONTEND_BIT2;
    prefs->badSectMask = 0xFFFFFFFFu;
  }
  prefs->valid = 1;
  return rc;
}

int ksWritePrefsRecord(const char* programPath, PREFERENCES* prefs) {
  disk_info_tag* disk = nullptr;
  int rc = ksGetDiskInfo(&disk);
  if (rc != 0) return rc;
  Locate(disk);
  uint8_t rec[KSPREF_RECORD_SIZE];
  ToRecord(prefs, rec);
  if (g_location.place == KSPREF_PLACE::kSector) {
    SectorBuf sb;
    uint8_t* buf = sb.get();
    if (!buf) return KSERR_NO_SECTOR_BUF;
    // The whole sector is read and only the record's 16 bytes are replaced, so the rest, the mark
    // included, is kept. A failed read must stop here, or the write would destroy those bytes.
    rc = phyRead(disk, g_location.sector, buf, 1);
    if (rc != 0) return rc;
    std::memcpy(buf + KSPREF_RECORD_OFFSET, rec, sizeof rec);
    return phyWrite(disk, g_location.sector, buf, 1);
  }
  const std::string path = PrefsFile(programPath);
  const char letter = path.size() > 1 && path[1] == ':' ? path[0] : 0;
  // A program lying on a quarantined partition saves nothing and still reports success.
  if (letter && QuarantinedLetter(letter)) return 0;
  const int failure = (letter == 'A' || letter == 'a' || letter == 'B' || letter == 'b') ? KSERR_FLOPPY_WRITE_PROTECTED
                                                                                           : KSERR_READ_ONLY_MEDIA;
  HANDLE f = path.empty() ? nullptr : ksFileOpen(path.c_str(), "wb");
  if (!f) return failure;
  const bool ok = ksFileWrite(f, rec, sizeof rec) == sizeof rec;
  // The close stands first in the test so that the handle is released even after a short write.
  if (ksFileClose(f) != 0 || !ok) return failure;
  return 0;
}

int enReadPreferences(PREFERENCES* prefs) {
  dprintf("\nenReadPreferences ...");
  const int rc = (!prefs || !ProgramPath()) ? KSERR_BAD_PARAMETER_FORM : ksReadPrefsRecord(ProgramPath(), prefs);
  dprintf("\nenReadPreferences complete (ksRet == %lu)", static_cast<ul>(rc));
  return rc;
}

int enWritePreferences(PREFERENCES* prefs) {
  dprintf("\nenWritePreferences ...");
  const int rc = (!prefs || !ProgramPath()) ? KSERR_BAD_PARAMETER_FORM : ksWritePrefsRecord(ProgramPath(), prefs);
  dprintf("\nenWritePreferences complete (ksRet == %lu)", static_cast<ul>(rc));
  return rc;
}

int WIN_PREFERENCES::Read() { return enReadPreferences(this); }
int WIN_PREFERENCES::Write() { return enWritePreferences(this); }

int ksGetDriveReadOnly(const PREFERENCES* prefs, uint32_t disk) {
  // Tested before the null check, so disk 32 counts as read-only even when there are no
  // preferences.
  if (disk > 31) return 1;
  return prefs ? prefs->GetDriveReadOnly(disk) : 0;
}

