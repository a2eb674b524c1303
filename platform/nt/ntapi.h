// NT native calls over the machine directory.
//
// The engine's native back end and the boot-time program call these under the
// names NT gives them.  Devices, symbolic links, files, the system information
// and the shutdown all come from the machine ($VT_MACHINE); nothing here touches
// a host disk the machine does not name, and a shutdown is recorded in the
// machine directory instead of restarting anything.
#pragma once

#include <cstdint>

#include "platform/nt/ntdef.h"

// Handles are pointer-sized table indices; 0 is never a valid handle.
using HANDLE = void*;

struct UNICODE_STRING {
  uint16_t Length = 0;         // bytes, without a terminator
  uint16_t MaximumLength = 0;  // bytes of Buffer
  char16_t* Buffer = nullptr;
};

struct ANSI_STRING {
  uint16_t Length = 0;
  uint16_t MaximumLength = 0;
  char* Buffer = nullptr;
};

constexpr uint32_t OBJ_CASE_INSENSITIVE = 0x40;
constexpr uint32_t OBJ_PERMANENT = 0x10;

struct OBJECT_ATTRIBUTES {
  uint32_t Length = sizeof(OBJECT_ATTRIBUTES);
  HANDLE RootDirectory = nullptr;
  UNICODE_STRING* ObjectName = nullptr;
  uint32_t Attributes = 0;
};

inline void InitializeObjectAttributes(OBJECT_ATTRIBUTES* oa, UNICODE_STRING* name, uint32_t attributes,
                                       HANDLE root) {
  oa->Length = sizeof(OBJECT_ATTRIBUTES);
  oa->RootDirectory = root;
  oa->ObjectName = name;
  oa->Attributes = attributes;
}

struct IO_STATUS_BLOCK {
  NTSTATUS Status = 0;
  uint64_t Information = 0;  // bytes transferred, or the create disposition
};

struct LARGE_INTEGER_ {
  int64_t QuadPart = 0;
};
using LARGE_INTEGER = LARGE_INTEGER_;

// Access masks, share modes, dispositions and options (NT's values).
constexpr uint32_t FILE_READ_DATA = 0x0001;
constexpr uint32_t FILE_WRITE_DATA = 0x0002;
constexpr uint32_t FILE_APPEND_DATA = 0x0004;
constexpr uint32_t SYNCHRONIZE = 0x00100000;
constexpr uint32_t GENERIC_READ = 0x80000000;
constexpr uint32_t GENERIC_WRITE = 0x40000000;
constexpr uint32_t GENERIC_ALL = 0x10000000;
constexpr uint32_t DELETE = 0x00010000;
constexpr uint32_t FILE_SHARE_READ = 0x1;
constexpr uint32_t FILE_SHARE_WRITE = 0x2;
constexpr uint32_t FILE_SHARE_DELETE = 0x4;
constexpr uint32_t FILE_SUPERSEDE = 0;
constexpr uint32_t FILE_OPEN = 1;
constexpr uint32_t FILE_CREATE = 2;
constexpr uint32_t FILE_OPEN_IF = 3;
constexpr uint32_t FILE_OVERWRITE = 4;
constexpr uint32_t FILE_OVERWRITE_IF = 5;
constexpr uint32_t FILE_DIRECTORY_FILE = 0x1;
constexpr uint32_t FILE_WRITE_THROUGH = 0x2;  // accepted; every write reaches the volume at close
constexpr uint32_t FILE_SYNCHRONOUS_IO_NONALERT = 0x20;
constexpr uint32_t FILE_NON_DIRECTORY_FILE = 0x40;
constexpr uint32_t FILE_DELETE_ON_CLOSE = 0x1000;
// IO_STATUS_BLOCK.Information after a create or open.
constexpr uint64_t FILE_SUPERSEDED = 0;
constexpr uint64_t FILE_OPENED = 1;
constexpr uint64_t FILE_CREATED = 2;
constexpr uint64_t FILE_OVERWRITTEN = 3;
constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr uint32_t SYMBOLIC_LINK_ALL_ACCESS = 0xF0001;
constexpr uint32_t SYMBOLIC_LINK_QUERY = 0x1;

// Device I/O control codes the engine asks for.
constexpr uint32_t IOCTL_DISK_GET_DRIVE_GEOMETRY = 0x00070000;
constexpr uint32_t IOCTL_DISK_GET_PARTITION_INFO = 0x00074004;
constexpr uint32_t IOCTL_DISK_GET_DRIVE_LAYOUT = 0x0007400C;
// Reads a stretch from the medium without handing the data back.  Input
// VERIFY_INFORMATION (12 bytes used): StartingOffset i64 @0 (bytes from the
// device's start), Length u32 @8; both whole sectors.
constexpr uint32_t IOCTL_DISK_VERIFY = 0x00070014;
constexpr uint32_t kVerifyInformationBytes = 12;

// What the disk control codes return, in NT's layout (little-endian, naturally
// aligned).  The stand-in writes the bytes at these offsets; a caller may copy
// them into the structs below.
//   DISK_GEOMETRY (24 bytes): Cylinders i64 @0, MediaType u32 @8 (12, fixed
//     disk), TracksPerCylinder u32 @12, SectorsPerTrack u32 @16, BytesPerSector
//     u32 @20 (512).
//   PARTITION_INFORMATION (32 bytes): StartingOffset i64 @0, PartitionLength
//     i64 @8, HiddenSectors u32 @16, PartitionNumber u32 @20, PartitionType u8
//     @24, BootIndicator u8 @25, RecognizedPartition u8 @26, RewritePartition u8
//     @27, 4 bytes of padding.
//   DRIVE_LAYOUT_INFORMATION: PartitionCount u32 @0, Signature u32 @4, then
//     PartitionCount PARTITION_INFORMATION records from @8.
// The drive layout has four records per partition table: the MBR's four slots,
// then four for each extended boot record in chain order; an empty slot is all
// zeros; PartitionNumber is NT's number (\Device\HarddiskN\PartitionM) for a
// used slot that is not an extended container, else 0.  A disk whose sector 0
// has no 0xAA55 mark has no records.  A buffer too small for the whole answer
// gives STATUS_BUFFER_TOO_SMALL with nothing written and Information 0.
constexpr uint32_t FixedMedia = 12;
struct DISK_GEOMETRY {
  LARGE_INTEGER Cylinders;
  uint32_t MediaType;
  uint32_t TracksPerCylinder;
  uint32_t SectorsPerTrack;
  uint32_t BytesPerSector;
};
struct PARTITION_INFORMATION {
  LARGE_INTEGER StartingOffset;
  LARGE_INTEGER PartitionLength;
  uint32_t HiddenSectors;
  uint32_t PartitionNumber;
  uint8_t PartitionType;
  uint8_t BootIndicator;
  uint8_t RecognizedPartition;
  uint8_t RewritePartition;
};
constexpr uint32_t kDiskGeometryBytes = 24;
constexpr uint32_t kPartitionInformationBytes = 32;
constexpr uint32_t kDriveLayoutHeaderBytes = 8;  // PartitionCount, Signature
static_assert(sizeof(DISK_GEOMETRY) == kDiskGeometryBytes);
static_assert(sizeof(PARTITION_INFORMATION) == kPartitionInformationBytes);

// Files and devices.  Names (case-insensitive; none relative to a root
// directory):
//   "\Device\Harddisk%d\Partition0"  the whole disk (disks 0..31)
//   "\Device\Harddisk%d\Partition%d" partition m >= 1 (NT's number) as a volume:
//       offsets relative to its start, bounded by its size
//   "\??\X:", "\DosDevices\X:"  the volume behind a drive letter; a letter bound
//       to a host folder ("\Device\VtFolder\X") opens, but its I/O and control
//       codes are refused (STATUS_INVALID_DEVICE_REQUEST)
//   "\??\X:\path", "\DosDevices\X:\path", "\SystemRoot\path",
//   "\Device\Harddisk%d\Partition%d\path"  files through the machine's file view
//       of the letter bound to the volume (STATUS_UNRECOGNIZED_VOLUME when it has
//       no letter or no file system the machine shows)
// Disk and volume I/O: byte offsets and lengths in whole 512-byte sectors
// (else STATUS_INVALID_PARAMETER); from the end on STATUS_END_OF_FILE, across
// it STATUS_INVALID_PARAMETER; bad sectors STATUS_DEVICE_DATA_ERROR; nothing
// ever grows.  A volume opened without FILE_SHARE_WRITE (the lock of a volume)
// fails with STATUS_SHARING_VIOLATION while a file of its letter is open or
// another such open holds it, and while it is held, files of its letter cannot
// be opened (STATUS_ACCESS_DENIED).
// Files: the dispositions FILE_SUPERSEDE .. FILE_OVERWRITE_IF, directories with
// FILE_DIRECTORY_FILE, append-only writing for FILE_APPEND_DATA without
// FILE_WRITE_DATA, FILE_DELETE_ON_CLOSE.  A file's changes reach the volume when
// its handle is closed.
NTSTATUS NtCreateFile(HANDLE* handle, uint32_t access, OBJECT_ATTRIBUTES* oa, IO_STATUS_BLOCK* iosb,
                      LARGE_INTEGER* allocationSize, uint32_t fileAttributes, uint32_t shareAccess,
                      uint32_t createDisposition, uint32_t createOptions, void* eaBuffer, uint32_t eaLength);
NTSTATUS NtOpenFile(HANDLE* handle, uint32_t access, OBJECT_ATTRIBUTES* oa, IO_STATUS_BLOCK* iosb,
                    uint32_t shareAccess, uint32_t openOptions);
// byteOffset null: at the file's current position.
NTSTATUS NtReadFile(HANDLE handle, HANDLE event, void* apcRoutine, void* apcContext, IO_STATUS_BLOCK* iosb,
                    void* buffer, uint32_t length, LARGE_INTEGER* byteOffset, uint32_t* key);
NTSTATUS NtWriteFile(HANDLE handle, HANDLE event, void* apcRoutine, void* apcContext, IO_STATUS_BLOCK* iosb,
                     const void* buffer, uint32_t length, LARGE_INTEGER* byteOffset, uint32_t* key);
NTSTATUS ZwDeviceIoControlFile(HANDLE handle, HANDLE event, void* apcRoutine, void* apcContext,
                               IO_STATUS_BLOCK* iosb, uint32_t ioControlCode, void* inputBuffer,
                               uint32_t inputLength, void* outputBuffer, uint32_t outputLength);
NTSTATUS NtClose(HANDLE handle);
inline NTSTATUS ZwClose(HANDLE handle) { return NtClose(handle); }

// File information: the standard information (sizes) and the position of files
// and devices; the end of file of files.  STATUS_INFO_LENGTH_MISMATCH when the
// buffer is smaller than the record, STATUS_INVALID_INFO_CLASS for other classes.
enum FILE_INFORMATION_CLASS : uint32_t {
  FileStandardInformation = 5,
  FilePositionInformation = 14,
  FileEndOfFileInformation = 20,
};
struct FILE_STANDARD_INFORMATION {
  LARGE_INTEGER AllocationSize;  // the size rounded up to whole 512-byte sectors
  LARGE_INTEGER EndOfFile;       // bytes (a disk or volume: its size)
  uint32_t NumberOfLinks;
  uint8_t DeletePending;
  uint8_t Directory;
};
struct FILE_POSITION_INFORMATION {
  LARGE_INTEGER CurrentByteOffset;
};
struct FILE_END_OF_FILE_INFORMATION {
  LARGE_INTEGER EndOfFile;
};
NTSTATUS ZwQueryInformationFile(HANDLE handle, IO_STATUS_BLOCK* iosb, void* info, uint32_t length,
                                FILE_INFORMATION_CLASS infoClass);
NTSTATUS ZwSetInformationFile(HANDLE handle, IO_STATUS_BLOCK* iosb, const void* info, uint32_t length,
                              FILE_INFORMATION_CLASS infoClass);

// Strings.  8-bit text is the Windows code page 1252.  With allocate set, the
// buffer comes from the process heap (give it back with RtlFree*String);
// without, a buffer without room for the text and a terminator gives
// STATUS_BUFFER_OVERFLOW.
void RtlInitUnicodeString(UNICODE_STRING* dest, const char16_t* source);
void RtlInitAnsiString(ANSI_STRING* dest, const char* source);
NTSTATUS RtlAnsiStringToUnicodeString(UNICODE_STRING* dest, const ANSI_STRING* source, bool allocate);
NTSTATUS RtlUnicodeStringToAnsiString(ANSI_STRING* dest, const UNICODE_STRING* source, bool allocate);
void RtlFreeUnicodeString(UNICODE_STRING* s);
void RtlFreeAnsiString(ANSI_STRING* s);

// Symbolic links.  "\??\X:" (also "\DosDevices\X:") are the machine's drive
// letters, shared with every program of the machine: creating one with a
// partition device as target ("\Device\Harddisk%d\Partition%d", m >= 1) binds
// the letter (STATUS_OBJECT_NAME_COLLISION when it is bound already,
// STATUS_OBJECT_PATH_NOT_FOUND when the partition does not exist); a link made
// without OBJ_PERMANENT, or made temporary, goes from the table when its last
// handle closes.  "\SystemRoot" is the Windows directory on its volume's device
// ("\Device\Harddisk0\Partition1\WINNT") and cannot be removed.  A query copies
// the target (a terminator too when there is room) and sets *returnedLength to
// its byte length; STATUS_BUFFER_TOO_SMALL, with nothing copied, when
// MaximumLength is smaller.  Queries need SYMBOLIC_LINK_QUERY access,
// ZwMakeTemporaryObject DELETE.
NTSTATUS ZwCreateSymbolicLinkObject(HANDLE* handle, uint32_t access, OBJECT_ATTRIBUTES* oa,
                                    UNICODE_STRING* target);
NTSTATUS ZwOpenSymbolicLinkObject(HANDLE* handle, uint32_t access, OBJECT_ATTRIBUTES* oa);
NTSTATUS ZwQuerySymbolicLinkObject(HANDLE handle, UNICODE_STRING* target, uint32_t* returnedLength);
NTSTATUS ZwMakeTemporaryObject(HANDLE handle);

// Time: 100-nanosecond units since 1601-01-01 UTC from the host clock; local
// time is the host's zone (TZ).
struct TIME_FIELDS {
  int16_t Year, Month, Day, Hour, Minute, Second, Milliseconds, Weekday;
};
NTSTATUS NtQuerySystemTime(LARGE_INTEGER* time);
NTSTATUS RtlSystemTimeToLocalTime(const LARGE_INTEGER* system, LARGE_INTEGER* local);
void RtlTimeToTimeFields(const LARGE_INTEGER* time, TIME_FIELDS* fields);

// Waits: a negative interval is relative (100-nanosecond units), a positive
// one an absolute system time.  On a machine with SkipPauses= the wait ends at
// once.  Alertable waits are not served (no APCs here).
NTSTATUS NtDelayExecution(bool alertable, const LARGE_INTEGER* interval);

// Privileges and restart.
constexpr uint32_t TOKEN_ADJUST_PRIVILEGES = 0x20;
constexpr uint32_t TOKEN_QUERY = 0x8;
constexpr uint32_t SE_SHUTDOWN_PRIVILEGE = 19;
HANDLE NtCurrentProcess();
NTSTATUS NtOpenProcessToken(HANDLE process, uint32_t access, HANDLE* token);
// Enables or disables one privilege (LUID low part) on the process token; the
// token handle needs TOKEN_ADJUST_PRIVILEGES.  Enabling fails with
// STATUS_PRIVILEGE_NOT_HELD on a machine whose user is no administrator
// (Administrator=0).
NTSTATUS NtAdjustPrivilegesToken(HANDLE token, bool disableAll, uint32_t privilegeLuid, bool enable);
enum SHUTDOWN_ACTION { ShutdownNoReboot = 0, ShutdownReboot = 1, ShutdownPowerOff = 2 };
// ShutdownReboot records the restart in the machine directory and returns
// success; the caller then ends (the machine's stand-in for "never returns" is
// the program's exit).  STATUS_PRIVILEGE_NOT_HELD unless the shutdown privilege
// was enabled on the process token first; the other actions are
// STATUS_NOT_SUPPORTED (the machine keeps no record of a halt).
NTSTATUS NtShutdownSystem(SHUTDOWN_ACTION action);

// Process quotas (the working-set limits the boot-time program sets).  Only
// NtCurrentProcess() is served; the limits are kept for the process and change
// nothing on the host.
enum PROCESSINFOCLASS : uint32_t { ProcessQuotaLimits = 1 };
struct QUOTA_LIMITS {
  uint64_t PagedPoolLimit;
  uint64_t NonPagedPoolLimit;
  uint64_t MinimumWorkingSetSize;
  uint64_t MaximumWorkingSetSize;
  uint64_t PagefileLimit;
  LARGE_INTEGER TimeLimit;
};
NTSTATUS NtQueryInformationProcess(HANDLE process, PROCESSINFOCLASS infoClass, void* info, uint32_t length,
                                   uint32_t* returnLength);
NTSTATUS NtSetInformationProcess(HANDLE process, PROCESSINFOCLASS infoClass, const void* info, uint32_t length);

// The boot screen and the keyboard (ntconsole.cpp).  Neither needs a machine.
//
// NtDisplayString shows the text on the boot screen: our standard output, as
// UTF-8, written at once.  STATUS_INVALID_PARAMETER for a malformed string.
NTSTATUS NtDisplayString(UNICODE_STRING* text);

// "\Device\KeyboardClass0" is the keyboard class device: open it (FILE_OPEN or
// FILE_OPEN_IF) with read access and read keyboard input records from it.  Our
// keyboard is standard input, read one line at a time: a line is one key
// stroke, its first byte the press and the end of the line the release (a
// line still being typed is a key held down).  The end of input counts as a key
// released, for every read from then on, so that a run without a terminal
// never waits for ever.  Each read returns one record (the buffer must hold
// one, else STATUS_BUFFER_TOO_SMALL); writes are STATUS_INVALID_DEVICE_REQUEST.
// Record layout (12 bytes, little-endian): unit id u16 @0, make code u16 @2,
// flags u16 @4, reserved u16 @6, extra information u32 @8.
constexpr uint32_t kKeyboardInputDataBytes = 12;
constexpr uint16_t KEY_MAKE = 0;   // pressed
constexpr uint16_t KEY_BREAK = 1;  // released
constexpr uint16_t KEY_E0 = 2;     // extended key
// Test hook: read the keyboard from this descriptor instead of standard input
// (-1: standard input again); forgets any half-read key.
void ntSetKeyboardInputForTesting(int fd);

// The process's machine ($VT_MACHINE) is opened at the first call that needs it
// and kept.  When it cannot be opened, the calls fail with STATUS_NO_SUCH_DEVICE
// and the reason is written to standard error once.
//
// The program name a restart record gives (default: /proc/self/comm).
void ntSetProgramName(const char* name);
// Test hook: closes every handle (open files lose their unwritten changes),
// forgets the machine, the enabled privileges and the process quotas, so that
// the next call opens $VT_MACHINE afresh.
void ntResetMachineForTesting();

// ---- Registry ----
// The registry calls reach the machine's registry (platform/registry): hive
// files inside the Windows volume, read on every call.  Only absolute paths
// are served ("\Registry\Machine\System\DISK"; the optional bit may be added);
// names and paths are UTF-16 with a terminator, case-insensitive.  Statuses:
// STATUS_OBJECT_NAME_NOT_FOUND for a missing key or value (a missing key is
// no error with RTL_REGISTRY_OPTIONAL), STATUS_REGISTRY_CORRUPT for a damaged
// hive, STATUS_INVALID_PARAMETER for what is not served.
constexpr NTSTATUS STATUS_REGISTRY_CORRUPT = static_cast<NTSTATUS>(0xC000014Cu);
constexpr uint32_t RTL_REGISTRY_ABSOLUTE = 0;
constexpr uint32_t RTL_REGISTRY_OPTIONAL = 0x80000000u;
// Query table flags served: a required value, and multi-strings passed whole.
constexpr uint32_t RTL_QUERY_REGISTRY_REQUIRED = 0x4;
constexpr uint32_t RTL_QUERY_REGISTRY_NOEXPAND = 0x10;
#ifndef VT_REG_VALUE_TYPES
#define VT_REG_VALUE_TYPES
constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_EXPAND_SZ = 2;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;
constexpr uint32_t REG_MULTI_SZ = 7;
#endif

// Called for each value found.  The data is a copy the routine may change;
// its status, when not a success, ends the query with that status.
using PRTL_QUERY_REGISTRY_ROUTINE = NTSTATUS (*)(const char16_t* valueName, uint32_t valueType, void* valueData,
                                                 uint32_t valueLength, void* context, void* entryContext);
// One row of a query table; the table ends with a row whose QueryRoutine is null.
struct RTL_QUERY_REGISTRY_TABLE {
  PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine = nullptr;
  uint32_t Flags = 0;
  const char16_t* Name = nullptr;  // null: every value of the key, in the key's order
  void* EntryContext = nullptr;
  uint32_t DefaultType = REG_NONE;  // a missing optional value with a default type passes the default
  void* DefaultData = nullptr;
  uint32_t DefaultLength = 0;
};
// Reads the values of one key and passes each to its row's routine, with the
// lock released (the routines may make any call).  A REG_MULTI_SZ value goes
// to the routine one string at a time (REG_SZ with its terminator) unless the
// row has RTL_QUERY_REGISTRY_NOEXPAND; REG_EXPAND_SZ passes as stored.
NTSTATUS RtlQueryRegistryValues(uint32_t relativeTo, const char16_t* path, RTL_QUERY_REGISTRY_TABLE* queryTable,
                                void* context, void* environment);
// Sets a value of an existing key (the key is not created).
NTSTATUS RtlWriteRegistryValue(uint32_t relativeTo, const char16_t* path, const char16_t* valueName,
                               uint32_t valueType, const void* valueData, uint32_t valueLength);
NTSTATUS RtlDeleteRegistryValue(uint32_t relativeTo, const char16_t* path, const char16_t* valueName);
