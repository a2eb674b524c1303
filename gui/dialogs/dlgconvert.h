// The conversion dialogs: TdlgConvert confirms a conversion the model queues
// (FAT to HPFS, FAT to FAT32, FAT32 to FAT); TdlgCvtNTFS explains that a FAT
// to NTFS conversion applies the queue and leaves the work to the system's
// converter.
#pragma once

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include <memory>

#include "gui/dialogs/ci_small.h"
#include "gui/shell/lngform.h"

class TdlgConvert : public TlngForm {
  Q_OBJECT
 public:
  TdlgConvert(TForm* owner, uint8_t target);
  int ItemError() const { return itemError_; }
  // The opener's texts for the target (caption and the two memos).
  void SetTexts(const QString& caption, const QString& warning, const QString& bootable);

  QLabel* lblPartID;
  QPlainTextEdit* mmoWarning;
  QPlainTextEdit* mmoBootable;
  QPushButton* btnOK;
  QPushButton* btnCancel;
  QPushButton* btnHelp;

 protected:
  void FormCreate() override;

 private:
  void btnOKClick();
  std::unique_ptr<CI_CONVERT> item_;
  int itemError_ = 0;
};

// The FAT to NTFS command: Yes queues the conversion and applies the queue
// (only applies it when the queue needs a restart first); the main window
// closes once the commit succeeded, since the system's converter does the
// rest.  Ends with OK whenever the road ran, so that the opener redraws.
class TdlgCvtNTFS : public TlngForm {
  Q_OBJECT
 public:
  explicit TdlgCvtNTFS(TForm* owner);

  QPlainTextEdit* mmoMessage;
  QPlainTextEdit* mmoWarning;
  QPushButton* btnYes;
  QPushButton* btnNo;
  QPushButton* btnHelp;
  // Whether the queue can be committed without a restart (set at creation).
  bool live = true;
  // The commit's success of the last road (false before).
  bool applied = false;

 private:
  void btnYesClick();
  TForm* owner_;
};
