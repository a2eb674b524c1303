// The search for drive-letter references: the fixed drives' files whose
// names match the pattern table, and the registry's four roots.  `Lettrune`
// is the front object of one remapping; `ChangeApp` the search behind it.
// The search changes nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/remap/changelist.h"

namespace remap {

constexpr int kMaxPatterns = 64;
constexpr size_t kMaxPatternChars = 12;
// A path of this many characters or more is passed over (the system's limit
// with its terminator; it also ends a walk that loops through a link).
constexpr size_t kMaxPath = 260;

// The pattern table read from a pattern file's text.
std::vector<std::string> ParsePatterns(const std::string& text);
// The table used when the pattern file cannot be opened.
std::vector<std::string> DefaultPatterns();

class ChangeApp {
 public:
  // `folder` ends in a backslash ("C:\VANTOREL\"); its "KSMAP.DAT" gives the
  // pattern table.
  explicit ChangeApp(const std::string& folder);
  virtual ~ChangeApp() = default;
  ChangeApp(const ChangeApp&) = delete;
  ChangeApp& operator=(const ChangeApp&) = delete;

  void SetOldDrive(const char* text);
  void SetNewDrive(const char* text);
  void SetSearchDrives(const std::string& letters) { searchLetters = letters.substr(0, 26); }

  void ScanFiles();
  void ScanRegistry();

  ChangeList list;
  DWORD driveType[26] = {};
  bool searchFlag[26] = {};
  char oldLetter = ' ';
  std::string oldDrive;
  std::string newDrive;
  std::string searchLetters;
  std::vector<std::string> patterns;
  bool patternFileRead = false;

 private:
  bool Qualifies(const std::string& upperName) const;
  void Walk(const std::string& dir, bool search);
  void Step();
  void ExamineFile(const std::string& dir, const std::string& name, DWORD attributes);
  void WalkKey(HKEY root, const std::string& path, int depth);
  void ExamineValues(HKEY root, HKEY key, const std::string& path);

  // File search progress.
  int drives_ = 0;
  int driveIndex_ = 0;
  uint64_t entries_ = 0;
  uint64_t steps_ = 0;
  int lastPercent_ = -1;
  // Registry progress.
  uint32_t regTotal_ = 0;
  uint32_t regDone_ = 0;
};

class Lettrune {
 public:
  Lettrune(const std::string& folder, const char* oldDrive, const char* newDrive);

  void Scan();
  ApplyCounts ChangeAll();

  ChangeApp& App() { return *app_; }

 private:
  std::unique_ptr<ChangeApp> app_;
};

}  // namespace remap
