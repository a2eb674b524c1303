// The files of one drive letter, as every program and stand-in call sees them.
//
// A letter bound to a host folder shows that folder; a letter bound to a
// partition shows the files inside the volume through the machine's own
// file-system driver for it (FAT through mtools).  Drivers are independent of
// the engine's file-system code and keep nothing between calls, except the
// files that are open right now.
//
// Paths are the Windows form inside the drive, without the letter:
// "\WINNT\system32\config\SYSTEM" (a leading backslash is optional, "/" is
// accepted as a separator).  Look-up is case-insensitive.
// Every call returns 0 or a Win32 error code (winerror below).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vtm {

// The Win32 error codes the file views answer with.
namespace winerror {
constexpr int kSuccess = 0;
constexpr int kFileNotFound = 2;       // ERROR_FILE_NOT_FOUND
constexpr int kPathNotFound = 3;       // ERROR_PATH_NOT_FOUND
constexpr int kAccessDenied = 5;       // ERROR_ACCESS_DENIED
constexpr int kInvalidHandle = 6;      // ERROR_INVALID_HANDLE
constexpr int kNotReady = 21;          // ERROR_NOT_READY (no file system the machine can show)
constexpr int kWriteFault = 29;        // ERROR_WRITE_FAULT
constexpr int kReadFault = 30;         // ERROR_READ_FAULT
constexpr int kSharingViolation = 32;  // ERROR_SHARING_VIOLATION
constexpr int kLockViolation = 33;     // ERROR_LOCK_VIOLATION
constexpr int kHandleEof = 38;         // ERROR_HANDLE_EOF
constexpr int kNotSupported = 50;      // ERROR_NOT_SUPPORTED (the volume's driver cannot do it)
constexpr int kFileExists = 80;        // ERROR_FILE_EXISTS
constexpr int kInvalidParameter = 87;  // ERROR_INVALID_PARAMETER
constexpr int kDiskFull = 112;         // ERROR_DISK_FULL
constexpr int kInvalidName = 123;      // ERROR_INVALID_NAME
constexpr int kDirNotEmpty = 145;      // ERROR_DIR_NOT_EMPTY
constexpr int kAlreadyExists = 183;    // ERROR_ALREADY_EXISTS
constexpr int kDirectory = 267;        // ERROR_DIRECTORY (a directory was expected)
}  // namespace winerror

// FAT-style attribute bits, as Win32 reports them.
namespace fileattr {
constexpr uint32_t kReadOnly = 0x01;
constexpr uint32_t kHidden = 0x02;
constexpr uint32_t kSystem = 0x04;
constexpr uint32_t kDirectory = 0x10;
constexpr uint32_t kArchive = 0x20;
constexpr uint32_t kNormal = 0x80;  // only ever passed in, meaning "no other bit"
}  // namespace fileattr

struct DirEntry {
  std::string name;      // long name as the volume keeps it
  // The 8.3 name Windows shows beside a long one (upper case), empty when
  // the name itself is an 8.3 name (any case) or the volume keeps none.
  std::string shortName;
  uint32_t attributes = 0;
  uint64_t size = 0;
  // NT times (100 ns units since 1601, UTC); 0 where the volume keeps none.
  uint64_t created = 0;
  uint64_t accessed = 0;
  uint64_t written = 0;
};

// What GetVolumeInformationA and GetDiskFreeSpaceA tell of a volume.
struct VolumeInfo {
  std::string label;       // empty without one
  uint32_t serial = 0;
  std::string fileSystem;  // "FAT", "FAT32", "NTFS"
  uint32_t maxComponent = 255;
  uint32_t flags = 0;      // FS_* bits of Win32
  uint32_t bytesPerSector = 512;
  uint32_t sectorsPerCluster = 1;
  uint64_t freeClusters = 0;
  uint64_t totalClusters = 0;
};

// Whether a name is an 8.3 name as DOS spells it (ignoring case): one to
// eight characters, optionally a dot and one to three more, none of them a
// blank, a second dot or a character DOS refuses.
bool IsShortName(const std::string& name);
// The NAME~N.EXT alias Windows makes for a long name, with the lowest N that
// `taken` (upper-case 8.3 names of the directory) does not hold yet: the
// name upper-cased, blanks and dots but the last one dropped, characters DOS
// refuses as "_", six characters of the base (fewer as N grows) and three of
// the extension.
std::string MakeShortAlias(const std::string& name, const std::vector<std::string>& taken);

// NT time of a host time (seconds and nanoseconds since 1970, UTC).
uint64_t NtTimeFromUnix(int64_t seconds, uint32_t nanoseconds);

// One open file.  Reads and writes go to a private copy; Close writes a changed
// copy back into the volume.  Destroying an open file without Close discards
// its changes.
class OpenFile {
 public:
  virtual ~OpenFile() = default;
  // Reads up to len bytes at off; *got is how many were read (0 at or past the end).
  virtual int Read(uint64_t off, void* buf, size_t len, size_t* got) = 0;
  // Writes len bytes at off, growing the file as needed.
  virtual int Write(uint64_t off, const void* buf, size_t len) = 0;
  virtual uint64_t Size() const = 0;
  virtual int SetSize(uint64_t size) = 0;
  virtual int Close() = 0;
};

// A cheap mark of a file's state for caches of what it holds: the token
// differs whenever the file may have changed, by this program or another
// (it is made of the host file the bytes live in: the image of a volume, the
// file of a folder).  changedNs is that host file's last change (UTC, ns
// since 1970): host clocks stamp changes coarsely, so a token taken within a
// moment of its change may miss a second change in the same tick.
struct FileStamp {
  std::string token;
  int64_t changedNs = 0;
};

enum class OpenMode {
  kOpenExisting,   // fails with kFileNotFound when missing
  kCreateNew,      // fails with kFileExists when present
  kCreateAlways,   // creates, or truncates what is there
  kOpenAlways,     // opens, or creates when missing
};

class FileView {
 public:
  virtual ~FileView() = default;
  virtual int Open(const std::string& path, OpenMode mode, bool writable,
                   std::unique_ptr<OpenFile>* out) = 0;
  virtual int Remove(const std::string& path) = 0;
  virtual int Rename(const std::string& from, const std::string& to) = 0;
  virtual int MakeDir(const std::string& path) = 0;
  virtual int RemoveDir(const std::string& path) = 0;
  // Entries of a directory, without "." and "..".
  virtual int List(const std::string& dir, std::vector<DirEntry>* out) = 0;
  // Attributes and size of one file or directory (the root has kDirectory).
  virtual int Stat(const std::string& path, DirEntry* out) = 0;
  virtual int SetAttributes(const std::string& path, uint32_t attributes) = 0;
  // True while a file of this view is open: the volume cannot be locked then.
  virtual bool Busy() const = 0;
  // The volume's label, serial number, file system and space.
  virtual int Volume(VolumeInfo* out) = 0;
  // The file's stamp (see FileStamp); false where the view cannot give one
  // cheaply, and the caller then reads the file every time.
  virtual bool Stamp(const std::string& path, FileStamp* out) {
    (void)path;
    (void)out;
    return false;
  }
};

// The stamp of a host file from its status (device, inode, size, change times).
FileStamp StampOfHostFile(const struct stat& st);

// A view of a host folder.
std::unique_ptr<FileView> MakeFolderView(const std::string& hostDir);

// A view of the FAT volume that starts at byteOffset inside an image file,
// through mtools.
std::unique_ptr<FileView> MakeFatView(const std::string& image, uint64_t byteOffset);

struct DriveBinding;
// Views of the partitions the machine cannot show itself (NTFS) come from a
// program's engine back end, which installs its maker when it starts; the
// machine has no file-system code of its own for them.  The maker gives null
// when it cannot show the partition (the letter is then "not ready").  A null
// maker removes it.
using PartitionViewMaker = std::unique_ptr<FileView> (*)(const DriveBinding& binding);
void SetPartitionViewMaker(PartitionViewMaker maker);

}  // namespace vtm
