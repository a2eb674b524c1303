// The command items of the small operation dialogs, the conversions and the
// check: each binds itself to the selected partition when it is built and
// plans its one change on the model.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "gui/dialogs/cibase.h"

class VLimits;
class VFatLimits;

constexpr uint8_t CI_TYPE_RESIZE_ROOT = 9;
constexpr uint8_t CI_TYPE_SET_ACTIVE = 11;
constexpr uint8_t CI_TYPE_HIDE = 12;
constexpr uint8_t CI_TYPE_UNHIDE = 13;
constexpr uint8_t CI_TYPE_CONVERT = 14;
constexpr uint8_t CI_TYPE_RETEST = 15;
constexpr uint8_t CI_TYPE_CHGDRVLET = 19;


class CI_HIDE : public CIBASE {
 public:
  CI_HIDE() : CIBASE(CI_TYPE_HIDE) {}
  int Execute() override;
  int Run() { return Execute(); }
};

class CI_UNHIDE : public CIBASE {
 public:
  CI_UNHIDE() : CIBASE(CI_TYPE_UNHIDE) {}
  int Execute() override;
  int Run() { return Execute(); }
};

class CI_SET_ACTIVE : public CIBASE {
 public:
  CI_SET_ACTIVE() : CIBASE(CI_TYPE_SET_ACTIVE) {}
  int Execute() override;
  int Run() { return Execute(); }
  // The display name of the first primary partition of the disk that has
  // the boot flag; empty when there is none.
  static std::string GetActiveName(int disk);
  // The GUI kind of the first disk's active primary partition, 12 when none.
  static int GetActiveFSKind();
};

class CI_RESIZE_ROOT : public CIBASE {
 public:
  CI_RESIZE_ROOT();
  ~CI_RESIZE_ROOT() override;
  int Execute() override;
  // 952 when the capacity is the one at construction; else through the bridge.
  int Run();
  uint32_t GetRootEntries() const;
  void SetRootEntries(uint32_t n);
  uint32_t GetRootEntryStep() const;
  uint32_t GetMaxRootEntries() const;
  uint32_t GetMinRootEntries() const;
  uint32_t GetUsedRootEntries() const;

  VFatLimits* limits = nullptr;  // owned
  uint32_t rootAtStart = 0;
};

class CI_CHGDRVLET : public CIBASE {
 public:
  CI_CHGDRVLET();
  ~CI_CHGDRVLET() override;
  int Execute() override;
  // Stores the letter index (0 = A); a changed one becomes the plan's letter.
  void SetDriveLetter(int index);
  // 952 when the letter is the one at construction; else through the bridge.
  int Run();

  VLimits* limits = nullptr;  // owned
  int current = -1;
  int initial = -1;
  std::array<uint8_t, 26> available{};
};

class CI_RETEST : public CIBASE {
 public:
  CI_RETEST() : CIBASE(CI_TYPE_RETEST) {}
  int Execute() override;
  int Run();
};

// Converts to the target file-system code (1 FAT, 4 NTFS, 7 HPFS, 13 FAT32).
class CI_CONVERT : public CIBASE {
 public:
  explicit CI_CONVERT(uint8_t target) : CIBASE(CI_TYPE_CONVERT), target(target) {}
  int Execute() override;
  // Through the bridge, which shows a failure; its answer is returned, so
  // that a caller stops when nothing was queued.
  int Run();
  uint8_t target;
};

class CI_CHECK : public CIBASE {
 public:
  CI_CHECK() : CIBASE(CI_TYPE_CHECK) {}
  int Execute() override;
  int Run();
};
