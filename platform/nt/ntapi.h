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
constexpr uint32_t FILE_SYNCHRONOUS_IO_NONALERT = 0x20;
constexpr uint32_t FILE_NON_DIRECTORY_FILE = 0x40;
constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr uint32_t SYMBOLIC_LINK_ALL_ACCESS = 0xF0001;
constexpr uint32_t SYMBOLIC_LINK_QUERY = 0x1;

// Device I/O control codes the engine asks for.
constexpr uint32_t IOCTL_DISK_GET_DRIVE_GEOMETRY = 0x00070000;
constexpr uint32_t IOCTL_DISK_GET_PARTITION_INFO = 0x00074004;
constexpr uint32_t IOCTL_DISK_GET_DRIVE_LAYOUT = 0x0007400C;

// Files and devices.  Names: "\Device\Harddisk%d\Partition%d" (0 = whole disk),
// "\??\X:" (a volume through its drive letter), "\??\X:\path" and
// "\SystemRoot\path" (files through the machine's file views).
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

// Strings.
void RtlInitUnicodeString(UNICODE_STRING* dest, const char16_t* source);
void RtlInitAnsiString(ANSI_STRING* dest, const char* source);
NTSTATUS RtlAnsiStringToUnicodeString(UNICODE_STRING* dest, const ANSI_STRING* source, bool allocate);
NTSTATUS RtlUnicodeStringToAnsiString(ANSI_STRING* dest, const UNICODE_STRING* source, bool allocate);
void RtlFreeUnicodeString(UNICODE_STRING* s);
void RtlFreeAnsiString(ANSI_STRING* s);

// Symbolic links ("\??\X:", "\SystemRoot").
NTSTATUS ZwCreateSymbolicLinkObject(HANDLE* handle, uint32_t access, OBJECT_ATTRIBUTES* oa,
                                    UNICODE_STRING* target);
NTSTATUS ZwOpenSymbolicLinkObject(HANDLE* handle, uint32_t access, OBJECT_ATTRIBUTES* oa);
NTSTATUS ZwQuerySymbolicLinkObject(HANDLE handle, UNICODE_STRING* target, uint32_t* returnedLength);
NTSTATUS ZwMakeTemporaryObject(HANDLE handle);

// Time.
struct TIME_FIELDS {
  int16_t Year, Month, Day, Hour, Minute, Second, Milliseconds, Weekday;
};
NTSTATUS NtQuerySystemTime(LARGE_INTEGER* time);
NTSTATUS RtlSystemTimeToLocalTime(const LARGE_INTEGER* system, LARGE_INTEGER* local);
void RtlTimeToTimeFields(const LARGE_INTEGER* time, TIME_FIELDS* fields);

// Privileges and restart.
constexpr uint32_t TOKEN_ADJUST_PRIVILEGES = 0x20;
constexpr uint32_t TOKEN_QUERY = 0x8;
constexpr uint32_t SE_SHUTDOWN_PRIVILEGE = 19;
HANDLE NtCurrentProcess();
NTSTATUS NtOpenProcessToken(HANDLE process, uint32_t access, HANDLE* token);
// Enables or disables one privilege (LUID low part) on the token.
NTSTATUS NtAdjustPrivilegesToken(HANDLE token, bool disableAll, uint32_t privilegeLuid, bool enable);
enum SHUTDOWN_ACTION { ShutdownNoReboot = 0, ShutdownReboot = 1, ShutdownPowerOff = 2 };
// Records the restart in the machine directory and returns success; the caller
// then ends (the machine's stand-in for "never returns" is the program's exit).
NTSTATUS NtShutdownSystem(SHUTDOWN_ACTION action);
