// The reference editors: each rewrites the old folders of the pairs in one
// kind of place.  Each answers true when it did its work (a file or key with
// nothing to replace, or none at all, counts as done) and false when a
// reference may be left behind.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "mover/filedb/replace.h"
#include "platform/win32/win32api.h"

namespace ksutil {

// Every byte of the file, NULs included; the new content goes to a file
// beside it that then takes the old one's name, so a failure leaves the old
// content whole.
bool EditTextFile(const std::string& path, const std::vector<ReplacementPair>& pairs);

// Values of every section (names and keys stay).  A key that a section holds
// twice is left alone: a write would reach only its first line.
bool EditIniFile(const std::string& path, const std::vector<ReplacementPair>& pairs);

// REG_SZ data and value names in the key and every key below it.  progress
// (may be empty) gets the end of each subkey's share of [begin, end).
struct RegistryProgress {
  std::function<void(int32_t)> report;
  int32_t begin = 0, end = 0;
};
bool EditRegistry(HKEY parent, const char* subkey, const std::vector<ReplacementPair>& pairs,
                  const RegistryProgress& progress);

// Target, working folder, arguments and icon of a shortcut, each on its own.
bool EditShortcut(const std::string& path, const std::vector<ReplacementPair>& pairs);

// The program and working folder fields of a program-information file.  A
// new text too long for its field leaves the field as it was.
bool EditPifFile(const std::string& path, const std::vector<ReplacementPair>& pairs);

}  // namespace ksutil
