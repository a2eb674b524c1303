// Win32 calls over the machine directory.
//
// The Windows programs (and the engine's Win32 back end) call these under the
// names Win32 gives them, with Win32's error numbers (GetLastError).  Disks,
// volumes, drive letters, files, the registry, the version and the restart all
// come from the machine ($VT_MACHINE); nothing here touches a host disk the
// machine does not name, and a restart is recorded in the machine directory.
//
// Only the ANSI forms are served; 8-bit text is the Windows code page 1252.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using HANDLE = void*;
using DWORD = uint32_t;
using BOOL = int;
using LONG = int32_t;
using HKEY = void*;
using WORD = uint16_t;
using LANGID = uint16_t;
using UINT = uint32_t;

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~uintptr_t{0});

// 100-nanosecond intervals since 1601-01-01 (UTC unless said otherwise).
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

// Error numbers (winerror.h values).
namespace w32err {
constexpr DWORD kSuccess = 0;
constexpr DWORD kInvalidFunction = 1;
constexpr DWORD kFileNotFound = 2;
constexpr DWORD kPathNotFound = 3;
constexpr DWORD kAccessDenied = 5;
constexpr DWORD kInvalidHandle = 6;
constexpr DWORD kNotEnoughMemory = 8;
constexpr DWORD kInvalidDrive = 15;
constexpr DWORD kNotSameDevice = 17;
constexpr DWORD kNoMoreFiles = 18;
constexpr DWORD kWriteProtect = 19;
constexpr DWORD kNotReady = 21;
constexpr DWORD kCrc = 23;
constexpr DWORD kBadLength = 24;
constexpr DWORD kSectorNotFound = 27;
constexpr DWORD kWriteFault = 29;
constexpr DWORD kReadFault = 30;
constexpr DWORD kGenFailure = 31;
constexpr DWORD kSharingViolation = 32;
constexpr DWORD kLockViolation = 33;
constexpr DWORD kHandleEof = 38;
constexpr DWORD kNotSupported = 50;
constexpr DWORD kFileExists = 80;
constexpr DWORD kInvalidParameter = 87;
constexpr DWORD kBrokenPipe = 109;
constexpr DWORD kInsufficientBuffer = 122;
constexpr DWORD kInvalidName = 123;
constexpr DWORD kModNotFound = 126;
constexpr DWORD kProcNotFound = 127;
constexpr DWORD kLockFailed = 167;
constexpr DWORD kAlreadyExists = 183;
constexpr DWORD kMoreData = 234;
constexpr DWORD kNoMoreItems = 259;
constexpr DWORD kNotAllAssigned = 1300;
constexpr DWORD kInvalidWindowHandle = 1400;
constexpr DWORD kBadDb = 1009;
constexpr DWORD kPrivilegeNotHeld = 1314;
}  // namespace w32err

DWORD GetLastError();
void SetLastError(DWORD error);

// ---------------------------------------------------------------------------
// Files and devices.
//
// Names:
//   "\\.\PhysicalDrive%d"  a whole disk of the machine (0..31)
//   "\\.\X:"               the volume behind drive letter X
//   "X:\path"              a file of the letter's file view
// Disk I/O is in whole 512-byte sectors at sector-aligned positions (else
// ERROR_INVALID_PARAMETER).  A transfer is cut at the end of the disk: it
// returns TRUE with the bytes up to the end, 0 at or past it.  Failures:
// a BadSectors= sector ERROR_CRC on reading, ERROR_WRITE_FAULT on writing;
// a failing host transfer (FailWritesAfter=) ERROR_READ_FAULT or
// ERROR_WRITE_FAULT; a read-only image ERROR_WRITE_PROTECT.
// Files of a volume that is locked (here, by a quarantine or on a busy letter
// that another program holds) cannot be opened: ERROR_ACCESS_DENIED.
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x01;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x02;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x04;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;

HANDLE CreateFileA(const char* name, DWORD access, DWORD share, void* security, DWORD disposition,
                   DWORD flags, HANDLE templateFile);
BOOL ReadFile(HANDLE h, void* buf, DWORD length, DWORD* transferred, void* overlapped);
BOOL WriteFile(HANDLE h, const void* buf, DWORD length, DWORD* transferred, void* overlapped);
BOOL SetFilePointerEx(HANDLE h, int64_t distance, int64_t* newPosition, DWORD method);
// The size's low 32 bits; the high ones into *high when given.
DWORD GetFileSize(HANDLE h, DWORD* high);
// The times of the file the handle has open, as its volume keeps them (a
// write through the handle counts as its last write and access); any of the
// three may be null.
BOOL GetFileTime(HANDLE h, FILETIME* created, FILETIME* accessed, FILETIME* written);
BOOL SetEndOfFile(HANDLE h);
BOOL CloseHandle(HANDLE h);
DWORD GetFileAttributesA(const char* path);
BOOL SetFileAttributesA(const char* path, DWORD attributes);
BOOL DeleteFileA(const char* path);

// Directories, copies and moves over the letters' file views.  CopyFileA
// copies the data and the attributes (archive set); with failIfExists an
// existing target gives ERROR_FILE_EXISTS.  MoveFileA renames on one letter
// (files and directories; ERROR_ALREADY_EXISTS for a taken name) and copies
// and deletes a file across letters (a directory: ERROR_NOT_SAME_DEVICE).
struct SECURITY_ATTRIBUTES;
BOOL CreateDirectoryA(const char* path, SECURITY_ATTRIBUTES* security);
BOOL RemoveDirectoryA(const char* path);
BOOL CopyFileA(const char* existing, const char* target, BOOL failIfExists);
BOOL MoveFileA(const char* existing, const char* target);

// File search.  The pattern's last component may hold "*" and "?" (matched
// without regard to case against the long and the 8.3 name; "*.*" and a
// pattern ending in ".*" also match names without a dot).  A directory other
// than the root lists "." and ".." first, as FAT keeps them.  At the end
// FindNextFileA fails with ERROR_NO_MORE_FILES; a pattern that matches
// nothing fails with ERROR_FILE_NOT_FOUND, a missing directory with
// ERROR_PATH_NOT_FOUND.  cAlternateFileName holds the 8.3 name when the
// volume keeps one beside a long name, else it is empty.
constexpr DWORD MAX_PATH = 260;
struct WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  char cFileName[MAX_PATH];
  char cAlternateFileName[14];
};
HANDLE FindFirstFileA(const char* pattern, WIN32_FIND_DATAA* data);
BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA* data);
BOOL FindClose(HANDLE find);

// "X:\dirile" with every component in its 8.3 form (a component without
// one stays as it is) and the reverse.  The path must exist.  Win32's length
// rules: the characters stored without the terminator, or the size needed
// with it when the buffer is short; 0 on failure.
DWORD GetShortPathNameA(const char* longPath, char* shortPath, DWORD length);
DWORD GetLongPathNameA(const char* shortPath, char* longPath, DWORD length);

// Device control codes served.
constexpr DWORD IOCTL_DISK_GET_DRIVE_GEOMETRY = 0x00070000;
constexpr DWORD IOCTL_DISK_GET_PARTITION_INFO = 0x00074004;
constexpr DWORD IOCTL_DISK_GET_DRIVE_LAYOUT = 0x0007400C;
constexpr DWORD IOCTL_DISK_SET_DRIVE_LAYOUT = 0x0007C010;
constexpr DWORD FSCTL_LOCK_VOLUME = 0x00090018;
constexpr DWORD FSCTL_UNLOCK_VOLUME = 0x0009001C;
constexpr DWORD FSCTL_DISMOUNT_VOLUME = 0x00090020;
constexpr DWORD kW32FixedMedia = 12;
// Records in Windows' layout (little-endian):
//   DISK_GEOMETRY (24 bytes): cylinders i64 @0, media type u32 @8, tracks per
//     cylinder u32 @12, sectors per track u32 @16, bytes per sector u32 @20.
//   PARTITION_INFORMATION (32 bytes): starting offset i64 @0, length i64 @8,
//     hidden sectors u32 @16, partition number u32 @20, type u8 @24, boot
//     indicator u8 @25, recognized u8 @26, rewrite u8 @27.
//   DRIVE_LAYOUT_INFORMATION: count u32 @0, signature u32 @4, records from @8,
//     four per partition table (the MBR's, then each extended boot record's
//     in chain order).
// GET_DRIVE_LAYOUT: numbers are the machine's NT numbers for used slots that
// are not extended containers.  SET_DRIVE_LAYOUT (input = output buffer)
// checks every used slot that is not a container against the partitions on
// the disk (start, length and type must match one), numbers them into the
// output and writes no table: the engine writes the tables itself.
// ERROR_INVALID_PARAMETER for a slot that names no partition of the disk.
// FSCTL_LOCK_VOLUME on a volume handle: ERROR_ACCESS_DENIED on a BusyDrives=
// letter (Windows runs there), on a quarantined partition, while a file of the
// letter is open or another handle holds the lock; a folder letter is remote
// and cannot be locked (ERROR_INVALID_FUNCTION).  A lock still held when the
// restart is asked for, or when the program ends, is kept by the machine as a
// quarantine until "ntmachine boot".  FSCTL_DISMOUNT_VOLUME needs the lock.
BOOL DeviceIoControl(HANDLE h, DWORD code, void* in, DWORD inLength, void* out, DWORD outLength,
                     DWORD* returned, void* overlapped);

// ---------------------------------------------------------------------------
// Drive letters.
constexpr DWORD DRIVE_UNKNOWN = 0;
constexpr DWORD DRIVE_NO_ROOT_DIR = 1;
constexpr DWORD DRIVE_REMOVABLE = 2;
constexpr DWORD DRIVE_FIXED = 3;
constexpr DWORD DRIVE_REMOTE = 4;
constexpr DWORD DRIVE_CDROM = 5;
constexpr DWORD DDD_RAW_TARGET_PATH = 0x1;
constexpr DWORD DDD_REMOVE_DEFINITION = 0x2;
// "X:\" or "X:": fixed for a partition, remote for a folder drive,
// removable or CD-ROM for the [Drives] letters of machine.ini so marked
// (drives without a medium: their files and volume give ERROR_NOT_READY).
DWORD GetDriveTypeA(const char* root);
DWORD GetLogicalDrives();
// "C:\", "D:\", ... each with its terminator, and one more; the characters
// stored without the last terminator, or the size needed with it.
DWORD GetLogicalDriveStringsA(DWORD length, char* buffer);
// "X:\" (the backslash is needed).  The label is the volume's label entry,
// the file system "FAT", "FAT32" or "NTFS".  Each out argument may be null.
BOOL GetVolumeInformationA(const char* root, char* label, DWORD labelLength, DWORD* serial, DWORD* maxComponent,
                           DWORD* flags, char* fileSystem, DWORD fileSystemLength);
// Clusters as the volume counts them (no 2 GB cap).
BOOL GetDiskFreeSpaceA(const char* root, DWORD* sectorsPerCluster, DWORD* bytesPerSector, DWORD* freeClusters,
                       DWORD* totalClusters);
// "X:" -> "\Device\Harddisk%d\Partition%d" (folder drives:
// "\Device\LanmanRedirector\X:"), two terminators; the characters stored, 0 on
// failure (ERROR_FILE_NOT_FOUND, ERROR_INSUFFICIENT_BUFFER).
DWORD QueryDosDeviceA(const char* device, char* target, DWORD length);
// Binds "X:" to a partition by its raw device name or removes the letter.
BOOL DefineDosDeviceA(DWORD flags, const char* device, const char* target);

// ---------------------------------------------------------------------------
// The system.
struct OSVERSIONINFOA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;  // 1 Windows 95 family, 2 Windows NT
  char szCSDVersion[128];
};
constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
BOOL GetVersionExA(OSVERSIONINFOA* info);
// Win32's length rules: the characters copied without the terminator, or the
// size needed with it when the buffer is short; 0 on failure.
DWORD GetWindowsDirectoryA(char* buf, DWORD length);
DWORD GetSystemDirectoryA(char* buf, DWORD length);
// The program's path: ProgramDirectory= (default the root of the Windows
// drive) and the program's name with ".EXE".
DWORD GetModuleFileNameA(void* module, char* buf, DWORD length);
LANGID GetSystemDefaultLangID();  // Language=

struct MEMORYSTATUS {
  DWORD dwLength;
  DWORD dwMemoryLoad;
  size_t dwTotalPhys;
  size_t dwAvailPhys;
  size_t dwTotalPageFile;
  size_t dwAvailPageFile;
  size_t dwTotalVirtual;
  size_t dwAvailVirtual;
};
void GlobalMemoryStatus(MEMORYSTATUS* status);

// The process heap: blocks are known to it, so that a stale or foreign pointer
// is refused, never freed.
HANDLE GetProcessHeap();
void* HeapAlloc(HANDLE heap, DWORD flags, size_t bytes);
BOOL HeapFree(HANDLE heap, DWORD flags, void* block);
// TRUE when p lies inside a live block.
BOOL HeapValidate(HANDLE heap, DWORD flags, const void* p);

// Privileges and restart.
constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x20;
constexpr DWORD TOKEN_QUERY = 0x8;
constexpr DWORD SE_PRIVILEGE_ENABLED = 0x2;
constexpr DWORD EWX_REBOOT = 0x2;
struct LUID {
  DWORD LowPart;
  LONG HighPart;
};
struct TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;  // only 1 is served
  LUID Luid;
  DWORD Attributes;
};
HANDLE GetCurrentProcess();
BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token);
BOOL LookupPrivilegeValueA(const char* system, const char* name, LUID* luid);
// As on Windows, a privilege the user does not hold (Administrator=0) gives
// TRUE with ERROR_NOT_ALL_ASSIGNED.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, const TOKEN_PRIVILEGES* state, DWORD length,
                           TOKEN_PRIVILEGES* previous, DWORD* returned);
// EWX_REBOOT records the restart in the machine (ERROR_PRIVILEGE_NOT_HELD
// unless the shutdown privilege is enabled) and returns; the program ends on
// its own course, as a Windows program does when its session ends.
BOOL ExitWindowsEx(DWORD flags, DWORD reason);

// The token's groups (GetTokenInformation with TokenGroups): every user is in
// Everyone (S-1-1-0) and Users (S-1-5-32-545); Administrator=1 adds
// Administrators (S-1-5-32-544).  A SID here is a revision byte, a count of
// sub-authorities, the 6-byte authority and the 32-bit sub-authorities.
using PSID = void*;
struct SID_IDENTIFIER_AUTHORITY {
  uint8_t Value[6];
};
constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY = {{0, 0, 0, 0, 0, 5}};
constexpr DWORD SECURITY_BUILTIN_DOMAIN_RID = 32;
constexpr DWORD DOMAIN_ALIAS_RID_ADMINS = 544;
struct SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
};
struct TOKEN_GROUPS {
  DWORD GroupCount;
  SID_AND_ATTRIBUTES Groups[1];  // GroupCount of them; the SIDs follow in the same buffer
};
constexpr int TokenGroups = 2;
// ERROR_INSUFFICIENT_BUFFER with the size needed in *returned when short.
BOOL GetTokenInformation(HANDLE token, int infoClass, void* info, DWORD length, DWORD* returned);
// Up to eight sub-authorities; free the SID with FreeSid.
BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, uint8_t count, DWORD s0, DWORD s1, DWORD s2,
                              DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid);
void* FreeSid(PSID sid);
BOOL EqualSid(PSID a, PSID b);

// ---------------------------------------------------------------------------
// Libraries of the system.  ntdll.dll and shell32.dll of the system directory
// are there; ntdll's RtlGetNtProductType answers the machine's Product=
// (1 Workstation, 3 Server); shell32's ShellExecuteA is below.
using HMODULE = void*;
using FARPROC = void (*)();  // cast to the function's own type
using NT_PRODUCT_TYPE = uint32_t;
// ERROR_MOD_NOT_FOUND for any other library.
HMODULE LoadLibraryA(const char* path);
// ERROR_PROC_NOT_FOUND for a name the library does not export.
FARPROC GetProcAddress(HMODULE module, const char* name);
BOOL FreeLibrary(HMODULE module);

// ---------------------------------------------------------------------------
// Programs started by name.  The machine maps a program it knows to one of
// ours by its file name (any folder, any case; no extension means ".exe"),
// found beside the running program (case-blind) so that each starts once it
// is built:
//   format.com    vtformat (formats NTFS with the engine's writer)
//   cmd.exe       vtcmd: "/c" with commands joined by "&&", "||" or "&";
//                 "pause" is its own, other commands are started as here
//   chkdsk.exe    vtchkdsk: a read-only check of a letter by the outside
//                 checker of its file system (fsck.fat -n, e2fsck -fn,
//                 ntfsfix -n) on a copy of the partition's bytes
//   kslaunch, lettrnnt, tresswy (the mover), mover, ostraknt, vt40nt, ksbootnt
// The converter (CONVERT.EXE) has no counterpart here: its start, like any
// other program's, fails as for a missing program (ERROR_FILE_NOT_FOUND); so
// does a mapped program that is not built.  Tests may map stand-ins of their
// own, or name another folder for the programs in VT_W32_PROGRAM_DIR (which
// the programs started inherit).
//
// A program named without quotes in a line with blanks is looked for as
// Windows does: the words before each blank in turn.  The child gets the
// line's arguments as the C run-time splits them (w32CommandLineToArgv), as
// its argv, never through a shell; its GetCommandLineA gives the line.
struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  void* lpSecurityDescriptor;
  BOOL bInheritHandle;
};
// An anonymous pipe: ReadFile on the read end waits for data and fails with
// ERROR_BROKEN_PIPE once every write end is closed and the data is read.
BOOL CreatePipe(HANDLE* readEnd, HANDLE* writeEnd, SECURITY_ATTRIBUTES* attributes, DWORD size);

constexpr DWORD STARTF_USESHOWWINDOW = 0x1;
constexpr DWORD STARTF_USESTDHANDLES = 0x100;
constexpr WORD SW_HIDE = 0;
constexpr DWORD CREATE_NEW_CONSOLE = 0x10;
constexpr DWORD NORMAL_PRIORITY_CLASS = 0x20;
constexpr DWORD CREATE_DEFAULT_ERROR_MODE = 0x04000000;
struct STARTUPINFOA {
  DWORD cb;
  DWORD dwFlags;
  WORD wShowWindow;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
// The program is the command line's first word (quotes allowed); the other
// words are its arguments.  With STARTF_USESTDHANDLES and inherited handles
// the pipe ends given become its standard input, output and error.
BOOL CreateProcessA(const char* application, char* cmdLine, SECURITY_ATTRIBUTES* processAttributes,
                    SECURITY_ATTRIBUTES* threadAttributes, BOOL inheritHandles, DWORD flags, void* environment,
                    const char* directory, STARTUPINFOA* startup, PROCESS_INFORMATION* info);
constexpr DWORD STILL_ACTIVE = 259;
BOOL GetExitCodeProcess(HANDLE process, DWORD* code);

using LPTHREAD_START_ROUTINE = DWORD (*)(void* argument);
HANDLE CreateThread(SECURITY_ATTRIBUTES* attributes, size_t stack, LPTHREAD_START_ROUTINE start, void* argument,
                    DWORD flags, DWORD* threadId);
BOOL GetExitCodeThread(HANDLE thread, DWORD* code);

constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED = 0x80;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
// A process or thread handle: WAIT_OBJECT_0 once it has ended.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

// WinExec: a value above 31 once started, else the system's error number
// (ERROR_FILE_NOT_FOUND, 2, for a missing program).
DWORD WinExec(const char* cmdLine, DWORD show);

// The arguments of a command line as a Windows program's C run-time splits
// them: blanks separate outside quotes; 2n backslashes and a quote give n
// backslashes and the quote delimits, 2n+1 give n and a literal quote; other
// backslashes are plain; "" inside quotes is one quote.  The first word (the
// program) takes quotes but no backslash rules.
std::vector<std::string> w32CommandLineToArgv(const char* line);
// This program's command line: the one it was started with through
// CreateProcessA, else its host arguments quoted so that they split back.
const char* GetCommandLineA();

// The shell.  LoadLibraryA("SHELL32.DLL") gives a library whose
// "ShellExecuteA" records what it was asked to open in the machine directory's
// "shellexecute", a line "verb TAB file TAB parameters TAB directory TAB show"
// each (verb "open" when none is given), and answers 42 (above 32: success).
using HWND = void*;
using HINSTANCE = void*;
constexpr int SW_SHOWNORMAL = 1;
HINSTANCE ShellExecuteA(HWND window, const char* verb, const char* file, const char* parameters,
                        const char* directory, int show);

// ---------------------------------------------------------------------------
// Registry (the machine's hives).  Paths are "\"-separated below the root.
// HKEY_USERS holds ".DEFAULT" and the user's SID; HKEY_CURRENT_USER is the
// user's key there and HKEY_CLASSES_ROOT is HKEY_LOCAL_MACHINE\SOFTWARE\Classes,
// so a change through one name shows through the other.  The roots
// HKEY_LOCAL_MACHINE and HKEY_USERS list the hives whose files exist and
// hold no values.
inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(uintptr_t{0x80000000u});
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(uintptr_t{0x80000001u});
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(uintptr_t{0x80000002u});
inline HKEY const HKEY_USERS = reinterpret_cast<HKEY>(uintptr_t{0x80000003u});
constexpr DWORD KEY_ALL_ACCESS = 0xF003F;
constexpr DWORD KEY_READ = 0x20019;
constexpr DWORD KEY_WRITE = 0x20006;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;
#ifndef VT_REG_VALUE_TYPES
#define VT_REG_VALUE_TYPES
constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_EXPAND_SZ = 2;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;
constexpr uint32_t REG_MULTI_SZ = 7;
#endif
LONG RegOpenKeyExA(HKEY key, const char* subKey, DWORD options, DWORD access, HKEY* result);
LONG RegCreateKeyExA(HKEY key, const char* subKey, DWORD reserved, char* cls, DWORD options, DWORD access,
                     void* security, HKEY* result, DWORD* disposition);
// data null: the size into *length.  A short buffer: ERROR_MORE_DATA with the
// size needed in *length.
LONG RegQueryValueExA(HKEY key, const char* name, DWORD* reserved, DWORD* type, uint8_t* data, DWORD* length);
LONG RegSetValueExA(HKEY key, const char* name, DWORD reserved, DWORD type, const uint8_t* data, DWORD length);
LONG RegDeleteValueA(HKEY key, const char* name);
// A key with subkeys is refused (ERROR_ACCESS_DENIED), as on NT; so is a
// root's own key.
LONG RegDeleteKeyA(HKEY key, const char* subKey);
// Subkey number index, in NT's order (by upper-cased name).  *nameChars holds
// the buffer's size in characters with the terminator and becomes the name's
// length; ERROR_MORE_DATA when it does not fit, ERROR_NO_MORE_ITEMS past the
// last one.  Keys have no class here (empty).
LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* nameChars, DWORD* reserved, char* cls,
                   DWORD* classChars, FILETIME* lastWrite);
// Value number index in the order the values were made; the name as above,
// the data as RegQueryValueExA gives it (text in the ANSI code page).
LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* nameChars, DWORD* reserved, DWORD* type,
                   uint8_t* data, DWORD* length);
// Counts and longest lengths: names in characters without the terminator,
// data in bytes as stored (text in UTF-16, so room for the ANSI form too).
LONG RegQueryInfoKeyA(HKEY key, char* cls, DWORD* classChars, DWORD* reserved, DWORD* subkeys,
                      DWORD* maxSubkeyChars, DWORD* maxClassChars, DWORD* values, DWORD* maxValueNameChars,
                      DWORD* maxValueBytes, DWORD* securityBytes, FILETIME* lastWrite);
LONG RegCloseKey(HKEY key);

// ---------------------------------------------------------------------------
// Profile strings: INI files of the machine's drives.  A file named without a
// drive ("WIN.INI", "SYSTEM.INI", "sub\x.ini") lies in the Windows directory.
// Section and key names compare without regard to case or surrounding blanks;
// the first section and key of a name count; a value loses its surrounding
// blanks and one pair of enclosing quotes; lines beginning with ';' are
// comments.  A missing file reads as empty (ERROR_FILE_NOT_FOUND is set).
// Lists (section names, keys, "key=value" lines) are strings each with its
// terminator and one more at the end; a list cut to the buffer ends in two
// terminators and answers size - 2.  A single string cut to the buffer
// answers size - 1.
//
// A write keeps every other byte of the file; new lines end in CR LF, a
// changed line keeps its own line end; a new key goes after the section's
// last line, a new section at the end after a blank line.  key null removes
// the section, value null the key.
DWORD GetPrivateProfileStringA(const char* app, const char* key, const char* def, char* buf, DWORD size,
                               const char* file);
DWORD GetPrivateProfileSectionA(const char* app, char* buf, DWORD size, const char* file);
DWORD GetPrivateProfileSectionNamesA(char* buf, DWORD size, const char* file);
// The value's leading decimal number, 0 when it has none; def when missing.
UINT GetPrivateProfileIntA(const char* app, const char* key, int def, const char* file);
BOOL WritePrivateProfileStringA(const char* app, const char* key, const char* value, const char* file);
// The same on WIN.INI.
DWORD GetProfileStringA(const char* app, const char* key, const char* def, char* buf, DWORD size);
DWORD GetProfileSectionA(const char* app, char* buf, DWORD size);
UINT GetProfileIntA(const char* app, const char* key, int def);
BOOL WriteProfileStringA(const char* app, const char* key, const char* value);

// ---------------------------------------------------------------------------
// Times.  Local time is the host's time zone.
struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;  // 0 Sunday
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
void GetSystemTimeAsFileTime(FILETIME* now);
BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local);
BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc);
// ERROR_INVALID_PARAMETER for a time past the year 30827 or a date that does not exist.
BOOL FileTimeToSystemTime(const FILETIME* time, SYSTEMTIME* out);
BOOL SystemTimeToFileTime(const SYSTEMTIME* in, FILETIME* time);

// ---------------------------------------------------------------------------
// Top-level windows, as far as other programs see them: one program's main
// window of a class holds that class for the machine (a lock in the machine
// directory) until it is destroyed or the program ends, however it ends.
// w32CreateMainWindow gives the window to the first program only (then
// ERROR_ALREADY_EXISTS); FindWindowA finds a live one (title compared without
// regard to case, null: any), null when there is none.  Showing, placing or
// raising another program's window leaves it a request that its owner takes
// with w32ActivationRequested.
constexpr int SW_SHOW = 5;
constexpr int SW_RESTORE = 9;
constexpr UINT SWP_NOSIZE = 0x1;
constexpr UINT SWP_NOMOVE = 0x2;
constexpr UINT SWP_SHOWWINDOW = 0x40;
inline HWND const HWND_TOP = nullptr;
HWND w32CreateMainWindow(const char* className, const char* title);
BOOL DestroyWindow(HWND window);
HWND FindWindowA(const char* className, const char* title);
BOOL ShowWindow(HWND window, int command);
BOOL SetWindowPos(HWND window, HWND after, int x, int y, int cx, int cy, UINT flags);
BOOL SetForegroundWindow(HWND window);
// TRUE once for each request another program made on this window.
BOOL w32ActivationRequested(HWND window);

// ---------------------------------------------------------------------------
// The console of a console program: standard input, output and error.
//
// Text goes out in the console's OEM code page (437 for US English, else
// 850): on a terminal it shows as the console shows it (UTF-8, with the
// console's glyphs for control bytes such as 0x10, an arrow); a redirected
// handle gets the bytes as they are.  ReadFile and WriteFile take the
// standard handles too.  GetConsoleMode and SetConsoleMode answer only for a
// terminal (ERROR_INVALID_HANDLE for a redirected handle, as on Windows).
constexpr DWORD STD_INPUT_HANDLE = static_cast<DWORD>(-10);
constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);
constexpr DWORD ENABLE_PROCESSED_INPUT = 0x1;
constexpr DWORD ENABLE_LINE_INPUT = 0x2;
constexpr DWORD ENABLE_ECHO_INPUT = 0x4;
constexpr DWORD ENABLE_PROCESSED_OUTPUT = 0x1;
constexpr DWORD ENABLE_WRAP_AT_EOL_OUTPUT = 0x2;
HANDLE GetStdHandle(DWORD which);
BOOL GetConsoleMode(HANDLE console, DWORD* mode);
BOOL SetConsoleMode(HANDLE console, DWORD mode);
// Redirected output is written too (the bytes as they are).
BOOL WriteConsoleA(HANDLE console, const void* buf, DWORD length, DWORD* written, void* reserved);
// In line mode one line ending in CR LF (from a pipe as well); otherwise what
// has been typed.
BOOL ReadConsoleA(HANDLE console, void* buf, DWORD length, DWORD* read, void* reserved);
UINT GetConsoleOutputCP();
UINT GetConsoleCP();
UINT GetOEMCP();
// One key, without echo and without waiting for Enter: Enter is 13 (CR), the
// erase key Backspace (8), an extended key (arrows, function keys) 0 and then
// its scan code at the next call.  From a pipe the bytes are the keys (a line
// feed, or CR LF, is Enter; 0x7F is Backspace); -1 once the pipe has ended.
int _getch();
int _getche();  // the same with the key echoed
int _putch(int c);
int _cputs(const char* text);
int _cprintf(const char* format, ...);
// Appends the text to the machine directory's "debugoutput", the stand-in for
// the system debugger's output.
void OutputDebugStringA(const char* text);

// Waits that long; at once on a machine that skips pauses (SkipPauses=).
void Sleep(DWORD milliseconds);

// ---------------------------------------------------------------------------
// Test hooks.

// The program name GetModuleFileNameA and restart records give (default:
// /proc/self/comm).
void w32SetProgramName(const char* name);
// Maps a program's file name ("format.com") to a host program: its argv
// before the command line's own arguments.  An empty argv removes the test's
// map (the machine's own, if any, applies again).
void w32MapProgramForTesting(const char* name, const std::vector<std::string>& hostArgv);

// Closes every handle (open files lose their unwritten changes, held locks are
// dropped without a quarantine) and forgets the machine, so that the next call
// opens $VT_MACHINE afresh.
void w32ResetMachineForTesting();
