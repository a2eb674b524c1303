// Shortcut (.LNK) files written for tests, from the file format's layout
// alone: a second writer beside the shell link object, whose files lnkinfo
// (liblnk-utils) confirms.
#pragma once

#include <cstdint>
#include <string>

namespace vt::test {

struct LnkFields {
  std::string target;        // the local base path ("C:\APP\RUN.EXE"); empty: no link information
  std::string suffix;        // the common path suffix, put behind the base path
  std::string workingDir;    // each string only when not empty
  std::string arguments;
  std::string description;
  std::string iconLocation;
  bool unicode = true;       // strings in UTF-16, else 8-bit
  uint32_t targetSize = 0;
  uint32_t targetAttributes = 0x20;
  std::string idList;        // the ID list's items (each with its size); empty: no ID list
  std::string extraBlock;    // one extra-data block's bytes (its size and signature first), kept as given
};

// An ID list of the computer item and the drive item of `drive` ("D:\\").
std::string LnkDriveIdList(const std::string& drive);

// The file's bytes.
std::string MakeLnk(const LnkFields& link);

// An extra-data block of the given signature with the payload behind its
// 8-byte head.
std::string LnkBlock(uint32_t signature, const std::string& payload);

}  // namespace vt::test
