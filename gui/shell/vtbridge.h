// The main program's UI bridge: the engine's errors and questions in message
// boxes, its progress and the operation under way in the progress dialog
// while a command item runs through InitProgress.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <string>

#include "engine/core/kernel/uibridge.h"

class TdlgProgress;
class CIBASE;

class VTCPPB_UIBRIDGE : public UIBRIDGE {
 public:
  explicit VTCPPB_UIBRIDGE(PREFERENCES* prefs);
  ~VTCPPB_UIBRIDGE() override;

  static QString GetString(int id);
  static QString GetErrorString(int code);
  // The error text of a code filled with its arguments: none (kind 0), a
  // (kind 1) or a and b (kind 2).  The text is a catalogue format read at run
  // time: each conversion is checked against its argument, and one that does
  // not fit shows a mark instead of reading what was never passed.
  std::string FormatError(int code, uint32_t kind, uint32_t a, uint32_t b);

  using UIBRIDGE::AddError;
  int Progress(progress_info_tag* info, uint32_t cancel) override;
  int Operation(current_op_tag* op) override;
  int MessageBox(uint32_t titleId, uint32_t textId, uint32_t kind) override;
  int OKCancel(uint32_t titleId, uint32_t textId, uint32_t kind) override;
  int YesNo(uint32_t titleId, uint32_t textId, int ignored, uint32_t kind) override;
  int InitProgress(CIBASE* item) override;
  int DisplayError(int code, uint32_t severity, uint32_t kind, uint32_t a, uint32_t b) override;
  int GetFixOption(int code, uint32_t severity, uint32_t kind, uint32_t a, uint32_t b, uint32_t* array,
                   uint32_t count, uint32_t* answer) override;
  void DisplayFixedStatus(int code, int fixed) override;

  // The description of a batch operation as the progress dialog shows it.
  static QString DescribeOperation(const current_op_tag& op);
  static QString FSTypeName(uint8_t fsType);
  static QString PartClassName(uint32_t cls);

  // The fix dialogs of cross-linked files (501) and lost clusters (1609)
  // belong to the check dialogs; until one is set the plain question asks.
  std::function<int(int code, const std::string& text, uint32_t* array, uint32_t count, uint32_t* answer)>
      fixDialog;

  // The cluster-size dialog's partition (disk index, start) and its used
  // sectors when the change was planned: once the commit has returned and the
  // model is read again, the same partition tells the space recovered.
  void WatchFreedSpace(int disk, uint32_t start, uint32_t usedSects);
  // Called by the commit item when the commit returned (the model reloaded).
  void CommitReturned(int result);

  TdlgProgress* progressDialog = nullptr;
  int reportFreedSpace = 0;
  int freedDisk = -1;
  uint32_t freedStart = 0;
  CIBASE* currentItem = nullptr;
  uint32_t usedSectsBefore = 0;

 private:
  size_t bufferRoom_;
};
