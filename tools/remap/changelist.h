// What the search found, as change items in a list in the order found; each
// item describes itself for the result list and rewrites its file or
// registry value in place (one byte per reference, lengths unchanged).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/kernel/progress.h"
#include "platform/win32/win32api.h"

namespace remap {

// Shared by every search and rewrite of the program: Cancel, and the one
// progress record handed to the engine bridge (`ui`) with the kind of work
// (1 registry search, 2 file search, 3 change) in the cancel argument.
extern int g_cancel;
extern progress_info_tag g_progress;
// Sends a percentage to the bridge; a non-zero answer sets the cancel flag.
void SendProgress(int percent, uint32_t kind);

constexpr uint32_t kProgressRegistry = 1;
constexpr uint32_t kProgressFiles = 2;
constexpr uint32_t kProgressChange = 3;

// Kind codes a description starts with.
constexpr char kDescFile = 1;
constexpr char kDescReg = 2;
constexpr char kDescReadOnly = 3;

enum class ApplyResult {
  kChanged,    // the references were rewritten
  kNothingLeft,  // none left to rewrite (already done, through another name of the same value)
  kFailed,     // the file or key could not be opened, read or written
};

class ChangeItem {
 public:
  ChangeItem() = default;
  virtual ~ChangeItem() = default;
  ChangeItem(const ChangeItem&) = delete;
  ChangeItem& operator=(const ChangeItem&) = delete;

  virtual ApplyResult Apply(const char* oldDrive, char newLetter) = 0;
  virtual void Describe(std::string* out) const = 0;

  ChangeItem* next = nullptr;
  int selected = 1;
};

class ChangeRegItem : public ChangeItem {
 public:
  // stringIndex: the string of a multi-string value (-1: a single text).
  ChangeRegItem(HKEY root, std::string path, std::string value, int stringIndex = -1)
      : root(root), path(std::move(path)), value(std::move(value)), stringIndex(stringIndex) {}
  ApplyResult Apply(const char* oldDrive, char newLetter) override;
  void Describe(std::string* out) const override;

  HKEY root;
  std::string path;  // empty: a value of the root itself
  std::string value;
  int stringIndex;
};

class ChangeFileItem : public ChangeItem {
 public:
  ChangeFileItem(std::string dir, std::string name, bool readOnly)
      : dir(std::move(dir)), name(std::move(name)), readOnly(readOnly) {}
  ApplyResult Apply(const char* oldDrive, char newLetter) override;
  void Describe(std::string* out) const override;

  std::string dir;   // ends in a backslash
  std::string name;  // upper case
  bool readOnly;
};

struct ApplyCounts {
  int selected = 0;
  int changed = 0;
  int nothingLeft = 0;
  int failed = 0;  // left unchanged: shown to the user
  int skipped = 0; // not reached (Cancel)
};

class ChangeList {
 public:
  ChangeList() = default;
  virtual ~ChangeList() { Clear(); }
  ChangeList(const ChangeList&) = delete;
  ChangeList& operator=(const ChangeList&) = delete;

  // kind 1 a file, 2 a registry value.
  void Add(ChangeItem* item, int kind);
  void Clear();
  // Rewrites every selected item, reporting progress of type 3.
  ApplyCounts ApplyAll(const char* oldDrive, const char* newDrive);

  int regCount = 0;
  int fileCount = 0;
  ChangeItem* first = nullptr;
  ChangeItem* last = nullptr;
};

// Reads a whole file of a drive; false when it cannot be opened or read.
// With `stopAtNul`, gives up (false) at the first NUL byte.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* out, bool stopAtNul = false,
                   bool* hadNul = nullptr);

// The texts of a registry value: one for REG_SZ and REG_EXPAND_SZ, each
// string of a REG_MULTI_SZ (walked within the value's data), none for other
// types; `offsets` gets where each starts in the data.
std::vector<std::string> RegValueTexts(uint32_t type, const std::vector<uint8_t>& data, std::vector<size_t>* offsets);

}  // namespace remap
