// NtQuerySystemInformation for the classes the engine asks about: the machine's
// physical memory (basic information), the memory available now (performance
// information) and its disks (configuration information).
//
// The physical memory is the machine's setting in bytes (256 MB until the
// process's machine is opened, which calls ntSetMachineMemory with its
// Memory=).  There is no real memory pressure on the machine, so the available
// memory is three quarters of the physical pages unless a test sets it.
#pragma once

#include <cstdint>

#include "platform/nt/ntdef.h"

enum SYSTEM_INFORMATION_CLASS : uint32_t {
  SystemBasicInformation = 0,
  SystemPerformanceInformation = 2,
  SystemConfigurationInformation = 7,
};

struct SYSTEM_BASIC_INFORMATION {
  uint32_t PageSize;               // 4096
  uint32_t NumberOfPhysicalPages;
};

struct SYSTEM_PERFORMANCE_INFORMATION {
  uint32_t AvailablePages;
};

// The devices of the machine (24 bytes, six u32 counts in this order): the
// disks of machine.ini (\Device\Harddisk0 .. NumberOfDisks-1); the machine has
// none of the others.  Asking for it opens the process's machine; without one
// the query fails with STATUS_NO_SUCH_DEVICE.
struct SYSTEM_CONFIGURATION_INFORMATION {
  uint32_t NumberOfDisks;
  uint32_t NumberOfFloppies;
  uint32_t NumberOfCdRoms;
  uint32_t NumberOfTapes;
  uint32_t NumberOfSerialPorts;
  uint32_t NumberOfParallelPorts;
};

// Fills `buffer` with the record of the class.  STATUS_INFO_LENGTH_MISMATCH when
// `length` is too small (returnLength, when given, gets the size needed),
// STATUS_INVALID_INFO_CLASS for another class, STATUS_INVALID_PARAMETER for a
// null buffer.
NTSTATUS NtQuerySystemInformation(SYSTEM_INFORMATION_CLASS infoClass, void* buffer, uint32_t length,
                                  uint32_t* returnLength);

constexpr uint64_t kNtDefaultMachineMemory = 256ull * 1024 * 1024;

// The machine's physical memory in bytes; also drops any available-memory
// figure set with ntSetAvailableMemory.
void ntSetMachineMemory(uint64_t bytes);
// Test hook: the available memory in bytes (rounded down to whole pages).
void ntSetAvailableMemory(uint64_t bytes);
