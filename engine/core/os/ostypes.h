// The two system types that cross the OS layer: a handle that the back end
// keeps in the engine's records (disk and volume handles, host files) and a
// system status that the back end hands to ksConvertNtStatusErr.  The engine
// never looks inside either.  They are declared exactly as NT's own, so that
// the native back end can use them together with the NT declarations.
#pragma once

#include <cstdint>

using NTSTATUS = int32_t;

// Pointer-sized; a null handle is never valid.
using HANDLE = void*;
