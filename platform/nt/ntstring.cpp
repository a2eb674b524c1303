// Counted strings.  8-bit text is the Windows code page 1252 (Latin-1 with
// printable characters in 0x80-0x9F); allocated buffers come from the process
// heap, as NT's run-time library takes them.
#include <cstdint>
#include <cstring>

#include "platform/nt/ntapi.h"
#include "platform/nt/ntheap.h"

namespace {

constexpr uint32_t kMaxCounted = 0xFFFE;  // the largest even byte count a USHORT holds

// Code page 1252 in 0x80-0x9F; the five unassigned bytes map to the C1
// controls of the same value, as Windows converts them.
constexpr char16_t kHigh1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

char16_t From1252(unsigned char c) {
  if (c >= 0x80 && c <= 0x9F) return kHigh1252[c - 0x80];
  return c;
}

char To1252(char16_t u) {
  if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) return static_cast<char>(u);
  for (unsigned i = 0; i < 32; ++i)
    if (kHigh1252[i] == u) return static_cast<char>(0x80 + i);
  return '?';
}

}  // namespace

void RtlInitUnicodeString(UNICODE_STRING* dest, const char16_t* source) {
  if (!dest) return;
  dest->Buffer = const_cast<char16_t*>(source);
  dest->Length = dest->MaximumLength = 0;
  if (!source) return;
  size_t n = 0;
  while (source[n] && n < kMaxCounted / 2 - 1) ++n;
  dest->Length = static_cast<uint16_t>(n * 2);
  dest->MaximumLength = static_cast<uint16_t>(n * 2 + 2);
}

void RtlInitAnsiString(ANSI_STRING* dest, const char* source) {
  if (!dest) return;
  dest->Buffer = const_cast<char*>(source);
  dest->Length = dest->MaximumLength = 0;
  if (!source) return;
  size_t n = 0;
  while (source[n] && n < kMaxCounted) ++n;
  dest->Length = static_cast<uint16_t>(n);
  dest->MaximumLength = static_cast<uint16_t>(n + 1);
}

NTSTATUS RtlAnsiStringToUnicodeString(UNICODE_STRING* dest, const ANSI_STRING* source, bool allocate) {
  if (!dest || !source || (source->Length && !source->Buffer)) return STATUS_INVALID_PARAMETER;
  const uint32_t bytes = static_cast<uint32_t>(source->Length) * 2;
  if (bytes + 2 > 0xFFFF) return STATUS_INVALID_PARAMETER;  // the result must fit a USHORT count
  if (allocate) {
    void* p = RtlAllocateHeap(hProcessHeap, 0, bytes + 2);
    if (!p) return STATUS_NO_MEMORY;
    dest->Buffer = static_cast<char16_t*>(p);
    dest->MaximumLength = static_cast<uint16_t>(bytes + 2);
  } else if (!dest->Buffer || dest->MaximumLength < bytes + 2) {
    // Room for the terminator too, as NT asks.
    return STATUS_BUFFER_OVERFLOW;
  }
  for (uint32_t i = 0; i < source->Length; ++i)
    dest->Buffer[i] = From1252(static_cast<unsigned char>(source->Buffer[i]));
  dest->Buffer[source->Length] = 0;
  dest->Length = static_cast<uint16_t>(bytes);
  return STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringToAnsiString(ANSI_STRING* dest, const UNICODE_STRING* source, bool allocate) {
  if (!dest || !source || (source->Length && !source->Buffer) || (source->Length & 1))
    return STATUS_INVALID_PARAMETER;
  const uint32_t chars = source->Length / 2u;
  if (allocate) {
    void* p = RtlAllocateHeap(hProcessHeap, 0, chars + 1);
    if (!p) return STATUS_NO_MEMORY;
    dest->Buffer = static_cast<char*>(p);
    dest->MaximumLength = static_cast<uint16_t>(chars + 1);
  } else if (!dest->Buffer || dest->MaximumLength < chars + 1) {
    return STATUS_BUFFER_OVERFLOW;
  }
  for (uint32_t i = 0; i < chars; ++i) dest->Buffer[i] = To1252(source->Buffer[i]);
  dest->Buffer[chars] = 0;
  dest->Length = static_cast<uint16_t>(chars);
  return STATUS_SUCCESS;
}

void RtlFreeUnicodeString(UNICODE_STRING* s) {
  if (!s) return;
  if (s->Buffer) RtlFreeHeap(hProcessHeap, 0, s->Buffer);
  s->Buffer = nullptr;
  s->Length = s->MaximumLength = 0;
}

void RtlFreeAnsiString(ANSI_STRING* s) {
  if (!s) return;
  if (s->Buffer) RtlFreeHeap(hProcessHeap, 0, s->Buffer);
  s->Buffer = nullptr;
  s->Length = s->MaximumLength = 0;
}
