#include "engine/core/kernel/progress.h"

#include <cstring>

progress_info_tag PROGRESS::piUI = {};
PROGRESS* PROGRESS::start = nullptr;
int PROGRESS::iSubBarLevel = 0;
bool PROGRESS::bNeedsFlush = false;
uint32_t PROGRESS::ulStatCancel = UIBRIDGE_CANCEL_ALLOWED;

namespace {
constexpr int kMaxTextLevel = 3;  // a fourth nested text shares sub-bar 3
}

PROGRESS::PROGRESS(uint32_t cancelMode) : pEnclosing(start), ulCancelMode(cancelMode) {
  start = this;
  ResetCancel();
  if (pEnclosing == nullptr) {
    // A new operation: the record starts over and shows 0 % at once.
    std::memset(&piUI, 0, sizeof piUI);
    iSubBarLevel = 0;
    bNeedsFlush = false;
    Update(0, 0);
  }
}

PROGRESS::~PROGRESS() {
  // Objects die in reverse order of construction; should one not, unlink it
  // anyway so that no object is left pointing at it.
  if (start == this) {
    start = pEnclosing;
  } else {
    for (PROGRESS* p = start; p != nullptr; p = p->pEnclosing) {
      if (p->pEnclosing == this) {
        p->pEnclosing = pEnclosing;
        break;
      }
    }
  }
  if (start != nullptr)
    start->ResetCancel();
  else
    ulStatCancel = UIBRIDGE_CANCEL_ALLOWED;
  ReleaseSubBar();
}

void PROGRESS::SetRange(uint32_t rangeStart, uint32_t rangeEnd) {
  ulRangeStart = rangeStart;
  ulRangeEnd = rangeEnd;
}

void PROGRESS::SetText(uint32_t textId) {
  if (pEnclosing == nullptr) return;  // the outermost object has the overall bar only
  ulText = textId;
  if (textId != 0 && iLevel == 0) {
    ++iSubBarLevel;
    iLevel = iSubBarLevel < kMaxTextLevel ? iSubBarLevel : kMaxTextLevel;
  }
}

int PROGRESS::Update(uint32_t done, uint32_t total) {
  // Percent of this object's own work; exact for any 32-bit done and total, and
  // never past 100 so that an object stays inside its range.
  uint64_t p = total != 0 ? static_cast<uint64_t>(done) * 100 / total : done;
  if (p > 100) p = 100;
  // Position in the enclosing scale.  A range given backwards maps to its start.
  int64_t c = static_cast<int64_t>(ulRangeStart);
  if (ulRangeEnd > ulRangeStart)
    c += static_cast<int64_t>(ulRangeEnd - ulRangeStart) * static_cast<int64_t>(p) / 100;
  if (c > 100) c = 100;
  const uint32_t pos = static_cast<uint32_t>(c);

  if (pos > ulLastPos || ulLastPos == 101) {
    if (pEnclosing == nullptr && pos == 100) {
      // The operation is complete: no sub-bar is left.
      std::memset(piUI.bSubPercent, 0, sizeof piUI.bSubPercent);
      std::memset(piUI.ulSubText, 0, sizeof piUI.ulSubText);
    }
    ulLastPos = pos;
    UpdateBar(pEnclosing == nullptr ? 0 : iLevel, pos);
    if (pEnclosing != nullptr) {
      int ret = pEnclosing->Update(pos, 0);
      if (ret != 0) return ret;
    }
    return Flush();
  }
  // The bar never moves back.  Completion reported again reaches the front end
  // again, so that it sees the end.
  if (pEnclosing == nullptr && pos == 100 && ui != nullptr) {
    bNeedsFlush = false;
    return ui->Progress(&piUI, ulStatCancel);
  }
  return 0;
}

int PROGRESS::Done() {
  SetRange(0, 100);
  int ret = Update(100, 0);
  ReleaseSubBar();
  return ret;
}

int PROGRESS::EnableCancel() {
  ulCancelMode = UIBRIDGE_CANCEL_ALLOWED;
  ResetCancel();
  if (ui == nullptr) return 0;
  bNeedsFlush = false;
  return ui->Progress(&piUI, ulStatCancel);
}

int PROGRESS::DisableCancel() {
  ulCancelMode = UIBRIDGE_CANCEL_REFUSED;
  ResetCancel();
  if (ui == nullptr) return 0;
  bNeedsFlush = false;
  return ui->Progress(&piUI, ulStatCancel);
}

void PROGRESS::ResetCancel() {
  // Computed from the innermost live object: one refusing object anywhere in
  // the stack refuses cancelling for the whole operation.
  PROGRESS* from = start != nullptr ? start : this;
  uint32_t stat = UIBRIDGE_CANCEL_ALLOWED;
  for (PROGRESS* p = from; p != nullptr; p = p->pEnclosing)
    if (p->ulCancelMode == UIBRIDGE_CANCEL_REFUSED) stat = UIBRIDGE_CANCEL_REFUSED;
  ulStatCancel = stat;
}

int PROGRESS::Flush() {
  if (!bNeedsFlush || ui == nullptr) return 0;
  bNeedsFlush = false;
  return ui->Progress(&piUI, ulStatCancel);
}

void PROGRESS::UpdateBar(int level, uint32_t position) {
  if (level == 0) {
    if (pEnclosing != nullptr) return;
    piUI.bPercent = static_cast<uint8_t>(position);
    bNeedsFlush = true;
  } else if (level >= 1 && level <= 4) {
    piUI.bSubPercent[level - 1] = static_cast<uint8_t>(position);
    piUI.ulSubText[level - 1] = ulText;
    bNeedsFlush = true;
  }
}

void PROGRESS::ReleaseSubBar() {
  if (iLevel == 0) return;
  piUI.bSubPercent[iLevel - 1] = 0;
  piUI.ulSubText[iLevel - 1] = 0;
  if (iSubBarLevel > 0) --iSubBarLevel;
  iLevel = 0;
  bNeedsFlush = true;
}
