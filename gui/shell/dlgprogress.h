// The progress dialog: runs one command item at its first activation while it
// shows the engine's progress (an overall bar and up to four labelled
// sub-bars) and the operation under way; the user ends it with OK when all is
// done or with Cancel.
#pragma once

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include <array>
#include <cstdint>

#include "gui/shell/lngform.h"
#include "platform/forms/stdctrls.h"

class CIBASE;

class TdlgProgress : public TlngForm {
  Q_OBJECT
 public:
  explicit TdlgProgress(CIBASE* item);

  void SetOverall(int percent);
  // index 1-4; text id 0 hides the sub-bar.
  void SetSubBar(int index, int percent, uint32_t textId);

  bool Cancelled() const { return cancelled_; }
  bool Running() const { return running_; }
  // The item's status once it ran (-1 before).
  int ItemResult() const { return result_; }
  CIBASE* Item() const { return item_; }

  QLabel* lblProgress;
  QWidget* pnlTotal;
  TGauge* prgBarTotal;
  std::array<QWidget*, 4> pnlProgBar{};
  std::array<TGauge*, 4> prgBar{};
  std::array<QLabel*, 4> lblProgBar{};
  QLabel* lblOpLabel;
  QPlainTextEdit* mmoOperation;
  QPushButton* btnOK;
  QPushButton* btnCancel;

 protected:
  void FormCreate() override;
  void FormActivate() override;
  void FormCloseQuery(bool& canClose) override;

 private:
  void btnCancelClick();
  void btnOKClick();

  CIBASE* item_;
  std::array<uint32_t, 4> subText_{};
  bool activated_ = false;
  bool running_ = false;
  bool cancelled_ = false;
  int result_ = -1;
};
