#include "boottime/btstatus.h"

#include <cstdio>

#include "boottime/btmsg.h"

namespace {

// The engine's offset for an NT status it carries as a code of its own.
constexpr uint32_t kNtStatusBase = 10000;

struct StatusText {
  uint32_t status;
  const char* text;
};

// The statuses the machine's NT layer answers with.
const StatusText kStatusTexts[] = {
    {0xC0000001u, "The request failed"},
    {0xC0000002u, "The request is not implemented"},
    {0xC0000003u, "The information class is not valid"},
    {0xC0000004u, "The information length does not match"},
    {0xC0000008u, "The handle is not valid"},
    {0xC000000Du, "A parameter is not valid"},
    {0xC000000Eu, "The device does not exist"},
    {0xC0000010u, "The device does not take this request"},
    {0xC0000011u, "The end of the file was reached"},
    {0xC0000017u, "Not enough memory"},
    {0xC0000022u, "Access is denied"},
    {0xC0000023u, "The buffer is too small"},
    {0xC0000024u, "The object is of the wrong type"},
    {0xC0000033u, "The name is not valid"},
    {0xC0000034u, "The name was not found"},
    {0xC0000035u, "The name is already in use (a drive letter or file of that name exists)"},
    {0xC000003Au, "The path was not found"},
    {0xC000003Bu, "The path is not well formed"},
    {0xC000003Fu, "A data error (CRC) occurred"},
    {0xC0000043u, "The file is in use by another program"},
    {0xC0000054u, "The file is locked"},
    {0xC0000061u, "A required privilege is not held"},
    {0xC000007Fu, "The disk is full"},
    {0xC000009Au, "Not enough system resources"},
    {0xC000009Cu, "The device reported a data error"},
    {0xC00000A2u, "The medium is write protected"},
    {0xC00000BAu, "The file is a directory"},
    {0xC00000BBu, "The request is not supported"},
    {0xC0000101u, "The directory is not empty"},
    {0xC0000103u, "The name is not a directory"},
    {0xC000014Cu, "The registry is corrupt"},
    {0xC000014Fu, "The volume holds no recognised file system"},
    {0xC0000185u, "An I/O error occurred on the device"},
};

}  // namespace

const char* btNtStatusText(uint32_t status) {
  for (const StatusText& s : kStatusTexts)
    if (s.status == status) return s.text;
  return "";
}

std::string btCodeText(int code) {
  // A carried NT error status lies above 2^31: as an int it is negative.
  const uint32_t c = static_cast<uint32_t>(code);
  const char* text = btErrorText(c);
  if (text && *text) return text;
  // Error statuses (severity bits 11) and warnings (10), carried + 10000.
  const uint32_t status = c - kNtStatusBase;
  // Warnings (severity 10) and errors (11) of NT's own, customer and reserved
  // bits clear; the engine's negative codes land elsewhere.
  const uint32_t kind = status & 0xF0000000u;
  if (c < kNtStatusBase || (kind != 0x80000000u && kind != 0xC0000000u)) return "";
  const char* own = btNtStatusText(status);
  char buf[160];
  std::snprintf(buf, sizeof buf, "NT status 0x%08X%s%s", status, *own ? ": " : "", own);
  return buf;
}
