// NtQuerySystemInformation for the classes the engine asks about: the machine's
// physical memory (basic information) and the memory available now
// (performance information).
//
// The physical memory is the machine's setting in bytes (256 MB until the
// machine start-up code calls ntSetMachineMemory).  There is no real memory
// pressure on the machine, so the available memory is three quarters of the
// physical pages unless a test sets it.
#pragma once

#include <cstdint>

#include "platform/nt/ntdef.h"

enum SYSTEM_INFORMATION_CLASS : uint32_t {
  SystemBasicInformation = 0,
  SystemPerformanceInformation = 2,
};

struct SYSTEM_BASIC_INFORMATION {
  uint32_t PageSize;               // 4096
  uint32_t NumberOfPhysicalPages;
};

struct SYSTEM_PERFORMANCE_INFORMATION {
  uint32_t AvailablePages;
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
