// The machine directory: the computer that the suite's programs run on.
//
// $VT_MACHINE names a directory holding machine.ini and everything else the
// machine keeps (disk images, drive-letter table, restart record, quarantine
// state, folder drives).  Programs never touch a host disk that machine.ini
// does not name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine/fileview.h"

namespace vtm {

// Status of a disk transfer.
enum class IoStatus {
  kOk = 0,
  kOutOfRange,   // the transfer reaches beyond the end of the disk
  kBadSector,    // a listed bad sector (or an injected write failure) was hit
  kIoError,      // the host read or write failed or came back short
  kReadOnly,     // the disk was opened without write access
};

struct Geometry {
  uint32_t cylinders = 0;       // size / (heads * sectorsPerTrack), no clamping here
  uint32_t heads = 255;
  uint32_t sectorsPerTrack = 63;
  uint64_t totalSectors = 0;    // the whole image in 512-byte sectors
};

// One disk of the machine: an image file or a block device, read and written in
// whole 512-byte sectors.  Never grows the image.
//
// Transfers are all or nothing: a transfer that reaches beyond the last sector
// (checked without wrap-around) is kOutOfRange, one that touches a sector of
// the disk's BadSectors= list is kBadSector, and neither moves any data.  A
// host failure or a short transfer is kIoError.  Count 0 within range is kOk.
// An image that cannot be opened for writing is opened read-only and every
// Write is then kReadOnly.
//
// Simulated power loss: with FailWritesAfter=N in [Machine] (or the environment
// variable VT_FAIL_WRITES_AFTER=N, which overrides it), once N sectors have been
// written by this process (over all disks), every further Write fails with
// kIoError and writes nothing; a Write that crosses the N-th sector writes the
// sectors up to it and then fails with kIoError.
class Disk {
 public:
  virtual ~Disk() = default;
  virtual int Number() const = 0;
  virtual const std::string& Path() const = 0;  // host path of the image or device
  virtual const Geometry& Geom() const = 0;
  virtual IoStatus Read(uint64_t sector, uint32_t count, void* buf) = 0;
  virtual IoStatus Write(uint64_t sector, uint32_t count, const void* buf) = 0;
  // Reads the sectors from the medium as Read does, with the same errors, but
  // hands no data back: a surface check that costs no copy.
  virtual IoStatus Verify(uint64_t sector, uint32_t count) = 0;
  virtual IoStatus Flush() = 0;
};

// Sectors written through any Disk of this process so far (the count that
// FailWritesAfter is compared with).
uint64_t SectorWritesThisProcess();
// Write requests made of the disks of this process so far (whatever became
// of them): for tests of how writes are grouped.
uint64_t WriteRequestsThisProcess();
// Starts that count again from 0; for tests that open several machines in one process.
void ResetSectorWritesForTesting();

// True for the partition types NT 4.0 gives a drive letter: 0x01, 0x04, 0x06,
// 0x07, 0x0B, 0x0C, 0x0E, and members of fault-tolerant sets (bit 0x80 set,
// bit 0x40 ignored) over one of these.
bool NtRecognisesPartitionType(uint8_t type);
// True for the FAT types among them (0x01, 0x04, 0x06, 0x0E, 0x0B, 0x0C, also as
// set members): the machine shows their files through MakeFatView.
bool IsFatPartitionType(uint8_t type);

// Where a drive letter points.
struct DriveBinding {
  char letter = 0;              // 'C'..'Z'
  enum class Kind { kPartition, kFolder } kind = Kind::kPartition;
  // kPartition: disk number, first sector, sector count and type byte of the partition,
  // and the NT partition number (1-based, as \Device\HarddiskN\PartitionM counts).
  int disk = -1;
  uint64_t startSector = 0;
  uint64_t sectorCount = 0;
  uint8_t partitionType = 0;
  int ntPartitionNumber = 0;
  // kFolder: absolute host path of the folder.
  std::string folder;
};

// One partition as the machine sees it when it assigns drive letters and NT
// partition numbers: every primary and logical partition with a non-zero type,
// extended containers excluded.
struct MachinePartition {
  int disk = 0;
  int ntPartitionNumber = 0;    // primaries in slot order first, then logicals in chain order
  uint64_t startSector = 0;
  uint64_t sectorCount = 0;
  uint8_t type = 0;
  bool active = false;
  bool logical = false;
};

// What the last restart request said ("restart" in the machine directory).
struct RestartRecord {
  std::string who;   // the program that asked
  std::string how;   // its way of asking, e.g. "NtShutdownSystem"
  std::string time;  // UTC, "YYYY-MM-DDTHH:MM:SSZ"
};

// Files the machine keeps in its directory beside machine.ini (all replaced
// atomically, through a temporary file and rename):
//   "driveletters"  the drive-letter table of the last boot
//   "restart"       the pending restart request, when there is one
//   "quarantine"    the quarantined partitions, one "DISK START" line each
// Edits of the table and the quarantine list are serialised between processes
// with a lock on ".lock".
//
// Calls returning int give 0 or a winerror code.
class Machine {
 public:
  // Opens the machine directory named by $VT_MACHINE.  On failure returns null and
  // puts a message fit for the user into *error ("VT_MACHINE is not set ...",
  // or one naming machine.ini, the line and the key at fault).
  static std::unique_ptr<Machine> FromEnvironment(std::string* error);
  // Reads machine.ini, opens every disk and checks every folder drive.  A
  // machine that has no drive-letter table yet gets one at once, as at its
  // first boot (AssignDriveLetters without sticky letters).
  static std::unique_ptr<Machine> Open(const std::string& dir, std::string* error);

  virtual ~Machine() = default;

  virtual const std::string& Dir() const = 0;

  // [Machine]
  virtual const std::string& WindowsDirectory() const = 0;   // "C:\WINNT"; empty when not set
  virtual std::string SystemDirectory() const = 0;           // WindowsDirectory + "\system32"
  virtual const std::string& Version() const = 0;            // "4.0", "3.51", "5.0" or "95"
  virtual const std::string& Product() const = 0;            // "Workstation" or "Server"
  virtual bool Administrator() const = 0;
  virtual bool IsBusyDrive(char letter) const = 0;           // BusyDrives=
  virtual uint64_t MemoryBytes() const = 0;                  // Memory= (MB), default 256 MB
  // ProgramDirectory=: the folder the Windows programs run from; empty when not set.
  virtual const std::string& ProgramDirectory() const = 0;
  virtual uint16_t Language() const = 0;                      // Language= (LANGID), default 0x0409
  // SkipPauses= in [Machine] (or VT_SKIP_PAUSES=1|0, which overrides it): the
  // waits a program makes to let the user read the screen end at once.  For
  // test machines, which run the boot-time program many times.
  virtual bool SkipPauses() const = 0;

  // Disks 0..DiskCount()-1.
  virtual int DiskCount() const = 0;
  virtual Disk* GetDisk(int n) = 0;  // null when out of range

  // Partitions found in the disks' tables now (MBR and EPBR chain, bounded).
  virtual std::vector<MachinePartition> Partitions() = 0;

  // Drive letters as assigned at the last boot (kept in the machine directory),
  // sorted by letter; read from the table at every call.
  virtual std::vector<DriveBinding> DriveLetters() const = 0;
  // [Drives] X=removable or X=cdrom: drives without a medium, with their
  // Win32 drive type (2 removable, 5 CD-ROM), by letter.  Such a letter is
  // never given to a partition or a folder.
  virtual std::map<char, uint32_t> MediaDrives() const = 0;
  virtual std::optional<DriveBinding> Letter(char letter) const = 0;
  // Assigns the letters the NT 4.0 way from the current tables; sticky maps a
  // partition (disk, start sector) to a letter it had before, as NT's DISK data does.
  // Only partitions of types NT recognises get letters: first the sticky ones
  // (letter C..Z, not taken), then from C: up the first primary of each disk
  // (its active one when recognised), every logical drive of each disk, and the
  // other primaries of each disk.  Folder bindings of [Drives] keep their
  // letters and go into the table too.  kWriteFault when the table cannot be
  // written.
  virtual int AssignDriveLetters(const std::map<std::pair<int, uint64_t>, char>& sticky) = 0;
  // Binds or unbinds one letter at run time (\??\X: links); kept in the table.
  // SetLetter replaces what the letter had; kInvalidParameter for a letter
  // outside C..Z (either case), kInvalidName for a folder path that is not
  // absolute or holds a line break.  RemoveLetter of an unbound letter is
  // kFileNotFound.
  virtual int SetLetter(const DriveBinding& binding) = 0;
  virtual int RemoveLetter(char letter) = 0;

  // The file view of a letter; null with kPathNotFound when the letter is unknown,
  // kNotReady when its partition holds nothing the machine can show.  The view
  // is kept per letter and stays valid while the Machine lives (a view that a
  // change of the letter replaced is kept too, for files still open in it).
  virtual FileView* View(char letter, int* error) = 0;

  // Restart record: a program asks for a restart and ends; "ntmachine boot" sees it.
  // Line breaks in who and how are written as blanks.
  virtual int RequestRestart(const std::string& who, const std::string& how) = 0;
  virtual bool RestartRequested() const = 0;
  virtual std::optional<RestartRecord> Restart() const = 0;
  virtual int ClearRestart() = 0;

  // Quarantine: partitions (disk, start sector) held locked until the next restart.
  virtual int Quarantine(int disk, uint64_t startSector) = 0;
  virtual bool IsQuarantined(int disk, uint64_t startSector) const = 0;
  virtual std::vector<std::pair<int, uint64_t>> Quarantined() const = 0;
  virtual int ClearQuarantine() = 0;
};

}  // namespace vtm
