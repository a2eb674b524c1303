// Progress of long operations as nested scopes.  Each PROGRESS object covers a
// sub-range of the object that encloses it; positions are mapped outward level
// by level into one overall percentage, and up to three nested levels that
// carry a text get a sub-bar of their own.  The combined state is one static
// record handed to the UI bridge with the current cancel permission.
//
// Also here: the record that describes the batch operation about to run, which
// the bridge receives through Operation.
#pragma once

#include <cstdint>

#include "engine/core/kernel/ksmem.h"
#include "engine/core/kernel/uibridge.h"

struct progress_info_tag {
  uint8_t bPercent;          // overall percent, written only by the outermost object
  uint8_t bSubPercent[4];    // sub-bars 1 to 4
  uint32_t ulSubText[4];     // their text ids; 0 = the sub-bar is not in use
};

class PROGRESS : public KSOBJECT {
 public:
  // cancelMode: UIBRIDGE_CANCEL_ALLOWED (3) or UIBRIDGE_CANCEL_REFUSED (2).
  explicit PROGRESS(uint32_t cancelMode = UIBRIDGE_CANCEL_ALLOWED);
  ~PROGRESS();
  PROGRESS(const PROGRESS&) = delete;
  PROGRESS& operator=(const PROGRESS&) = delete;

  // The sub-range (percent of the enclosing scale) this object covers; takes
  // effect at the next Update.
  void SetRange(uint32_t rangeStart, uint32_t rangeEnd);
  void SetText(uint32_t textId);
  // Reports `done` of `total` (total 0: done is a percent).  0, or the bridge's
  // non-zero answer, which the caller takes as a request to stop.
  int Update(uint32_t done, uint32_t total);
  int Done();
  int EnableCancel();
  int DisableCancel();

  int GetLevel() const { return iLevel; }
  uint32_t GetText() const { return ulText; }
  PROGRESS* GetEnclosing() const { return pEnclosing; }
  uint32_t GetRangeStart() const { return ulRangeStart; }
  uint32_t GetRangeEnd() const { return ulRangeEnd; }

  static progress_info_tag piUI;
  static PROGRESS* start;        // the innermost live object
  static int iSubBarLevel;       // sub-bars handed out and not yet released
  static bool bNeedsFlush;
  static uint32_t ulStatCancel;

 private:
  void ResetCancel();
  int Flush();
  void UpdateBar(int level, uint32_t position);
  void ReleaseSubBar();

  PROGRESS* pEnclosing;
  uint32_t ulLastPos = 101;  // 101: nothing reported yet
  uint32_t ulRangeStart = 0;
  uint32_t ulRangeEnd = 100;
  uint32_t ulText = 0;
  int iLevel = 0;            // sub-bar 1-3, 0 for none
  uint32_t ulCancelMode;
};

// Volume label as the batch records carry it.
struct vollabel__tag {
  uint32_t ulType;
  uint32_t ulSize;      // number of label bytes
  char szLabel[256];    // zero-terminated: at most 255 label bytes
};

// One side (before / after) of an operation report.
struct current_op_state_tag {
  char cDriveLetter;
  vollabel__tag label;
  uint8_t bFsType;         // FS_TYPE
  uint32_t ulPartClass;    // 1 primary, 2 extended, 4 logical
  uint32_t ulNumSects;
  uint32_t ulBytesPerSect; // for the moves: the distance moved in sectors
  uint16_t usDiskPlusOne;
};

// The report that a batch operation is about to run.  The operation type is the
// batch keyword index (defined with the batch file format); 0 with count 0 after
// the last operation.
struct current_op_tag {
  uint16_t usOpNum;    // from 1
  uint16_t usOpCount;
  uint16_t usOpType;
  current_op_state_tag before;
  current_op_state_tag after;
};
