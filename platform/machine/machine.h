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
class Disk {
 public:
  virtual ~Disk() = default;
  virtual int Number() const = 0;
  virtual const std::string& Path() const = 0;  // host path of the image or device
  virtual const Geometry& Geom() const = 0;
  virtual IoStatus Read(uint64_t sector, uint32_t count, void* buf) = 0;
  virtual IoStatus Write(uint64_t sector, uint32_t count, const void* buf) = 0;
  virtual IoStatus Flush() = 0;
};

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

class Machine {
 public:
  // Opens the machine directory named by $VT_MACHINE.  On failure returns null and
  // puts a message fit for the user into *error.
  static std::unique_ptr<Machine> FromEnvironment(std::string* error);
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

  // Disks 0..DiskCount()-1.
  virtual int DiskCount() const = 0;
  virtual Disk* GetDisk(int n) = 0;  // null when out of range

  // Partitions found in the disks' tables now (MBR and EPBR chain, bounded).
  virtual std::vector<MachinePartition> Partitions() = 0;

  // Drive letters as assigned at the last boot (kept in the machine directory).
  virtual std::vector<DriveBinding> DriveLetters() const = 0;
  virtual std::optional<DriveBinding> Letter(char letter) const = 0;
  // Assigns the letters the NT 4.0 way from the current tables; sticky maps a
  // partition (disk, start sector) to a letter it had before, as NT's DISK data does.
  virtual int AssignDriveLetters(const std::map<std::pair<int, uint64_t>, char>& sticky) = 0;
  // Binds or unbinds one letter at run time (\??\X: links); kept in the table.
  virtual int SetLetter(const DriveBinding& binding) = 0;
  virtual int RemoveLetter(char letter) = 0;

  // The file view of a letter; null with kPathNotFound when the letter is unknown,
  // kNotReady when its partition holds nothing the machine can show.
  virtual FileView* View(char letter, int* error) = 0;

  // Restart record: a program asks for a restart and ends; "ntmachine boot" sees it.
  virtual int RequestRestart(const std::string& who, const std::string& how) = 0;
  virtual bool RestartRequested() const = 0;
  virtual int ClearRestart() = 0;

  // Quarantine: partitions (disk, start sector) held locked until the next restart.
  virtual int Quarantine(int disk, uint64_t startSector) = 0;
  virtual bool IsQuarantined(int disk, uint64_t startSector) const = 0;
  virtual std::vector<std::pair<int, uint64_t>> Quarantined() const = 0;
  virtual int ClearQuarantine() = 0;
};

}  // namespace vtm
