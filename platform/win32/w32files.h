// Paths of the letters' file views, shared by w32files.cpp and w32find.cpp.
// Private to platform/win32.
#pragma once

#include <string>
#include <vector>

#include "platform/win32/w32internal.h"

namespace w32impl {

// "X:\a\b" (either separator) -> the letter (upper case) and "\a\b"; 0 when the
// text names no drive.
char SplitDrivePath(const char* path, std::string* inside);

// The file view behind a path's letter, with the path inside it.  Fails (with
// *error) for a text that names no drive (ERROR_PATH_NOT_FOUND), a letter
// without a medium (ERROR_NOT_READY), a held volume (ERROR_ACCESS_DENIED) or a
// letter the machine cannot show.  Call under the lock.
vtm::FileView* ViewOfPath(vtm::Machine& m, const char* path, char* letter, std::string* inside, DWORD* error);

// The components of a path inside a view ("\a\b" -> {"a", "b"}).
std::vector<std::string> Components(const std::string& inside);

// ASCII case folding, as the names of two entries are compared here.
std::string FoldAscii(const std::string& s);

// The entry of `dir` that `name` means: its long name, else its 8.3 name;
// null when none.
const vtm::DirEntry* FindEntry(const std::vector<vtm::DirEntry>& dir, const std::string& name);

}  // namespace w32impl
