// Command items: one user command on one partition.  An item binds itself,
// when it is built, to the partition selected in the main window, and plans
// its operation on the planning model; nothing touches a disk here except the
// commit item (CI_BATCH), whose execution applies the whole queue.
//
// The state the items share with the main window lives here: the engine
// facade, the two selection indexes and the GUI services object (CI_UI).
#pragma once

#include <cstdint>
#include <string>

class VEngine;
class VPartition;

// What the items and dialogs ask of the GUI services object.  Each text stays
// owned by the object until the next call of the same operation.
class CI_UI {
 public:
  virtual ~CI_UI() = default;
  virtual const char* GetTypeText(const VPartition* p, bool shortForm) = 0;
  virtual const char* GetPartitionCaption(const VPartition* p) = 0;
  virtual const char* FormatMB(double mb, bool separators) = 0;
  virtual const char* StripSeparators(const char* text) = 0;
};

// Program-wide state: set by the main window while it lives.
extern VEngine* gEngine;
extern CI_UI* gCiUi;
extern int gSelectedDrive;
extern int gSelectedPartition;

// Item type ids (the operation code the progress dialog and the bridge read).
constexpr uint8_t CI_TYPE_SELECTION = 0;
constexpr uint8_t CI_TYPE_RESIZE = 1;
constexpr uint8_t CI_TYPE_CHECK = 3;
constexpr uint8_t CI_TYPE_DELETE = 8;
constexpr uint8_t CI_TYPE_BATCH = 26;

// Construction error: no partition selected.
constexpr int32_t CI_ERR_NO_PARTITION = 1;
// "Incorrect Volume Label entered, Deletion not performed."
constexpr int CI_ERR_WRONG_LABEL = 968;
// "Value entered is the same as the current value. No change made."
constexpr int CI_ERR_SAME_VALUE = 952;

class CIBASE {
 public:
  explicit CIBASE(uint8_t type);
  virtual ~CIBASE() = default;
  CIBASE(const CIBASE&) = delete;
  CIBASE& operator=(const CIBASE&) = delete;

  // Plans the operation on the model; an engine status.
  virtual int Execute() { return 0; }
  // Executes; when the slot before the selected one was free space, the
  // selection moves up one, since that space merges with what is freed.
  int Run();

  // The partition at the main window's selection, or null.
  static VPartition* FindPartition();

  uint8_t ucType;
  int32_t lError = 0;
  VPartition* partition = nullptr;  // not owned
};

// The label a destructive command asks the user to type: the volume label,
// or what stands for a missing one by file system.
std::string ciDisplayLabel(const VPartition* p);

class CI_DELETE : public CIBASE {
 public:
  CI_DELETE();
  int Execute() override;
  const std::string& GetDisplayLabel() const { return displayLabel; }
  // 968 unless the text equals the display label ignoring case.
  int CheckConfirmText(const std::string& text);

  std::string displayLabel;
  std::string confirmText;
  std::string displayName;  // empty without the GUI services object
};

// Commits the queue: run under the progress dialog through the bridge.
class CI_BATCH : public CIBASE {
 public:
  CI_BATCH();
  int Execute() override;
  int Run();
  // The commit's status once executed; -1 before.
  int result = -1;
};
