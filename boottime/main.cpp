// The process entry of autovtnt on the host: hands the command line to the
// native start-up as NT would, in one UTF-16 text.
#include <cstdint>
#include <string>

#include "boottime/btmain.h"

int main(int argc, char** argv) {
  std::u16string line;
  for (int i = 0; i < argc; ++i) {
    if (i) line += u' ';
    for (const char* p = argv[i]; *p; ++p) line += static_cast<char16_t>(static_cast<unsigned char>(*p));
  }
  // A UNICODE_STRING holds at most 32767 characters.
  if (line.size() > 32767) line.resize(32767);
  BT_PROCESS_PARAMETERS params;
  params.CommandLine.Buffer = line.data();
  params.CommandLine.Length = static_cast<uint16_t>(line.size() * 2);
  params.CommandLine.MaximumLength = static_cast<uint16_t>(line.size() * 2);
  BT_PEB peb;
  peb.ImageBaseAddress = reinterpret_cast<void*>(&main);
  peb.ProcessParameters = &params;
  NtProcessStartup(&peb);
}
