// Basic NT types and status values shared by the platform/nt stand-ins and their
// callers.  Values are NT's own, so that code translating a status (s + 10000)
// sees the numbers it expects.
#pragma once

#include <cstdint>

using NTSTATUS = int32_t;

// Handles are pointer-sized; a null handle is never valid.
using HANDLE = void*;

constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_INVALID_INFO_CLASS = static_cast<NTSTATUS>(0xC0000003u);
constexpr NTSTATUS STATUS_INFO_LENGTH_MISMATCH = static_cast<NTSTATUS>(0xC0000004u);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000Du);

// Severity is in the top two bits: 0 success, 1 information, 2 warning, 3 error.
constexpr bool NT_SUCCESS(NTSTATUS s) { return s >= 0; }
constexpr bool NT_ERROR(NTSTATUS s) { return (static_cast<uint32_t>(s) >> 30) == 3; }
