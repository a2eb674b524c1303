// The preferences dialog: per drive whether bad-sector checks are skipped and
// whether the program must leave the drive alone, the OS/2 EA and 64 KB
// cluster options, and whether the system supports FAT32.  OK stores the
// record and recomputes what each partition allows.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QStringList>

#include <functional>

#include "gui/components/collist.h"
#include "gui/shell/lngform.h"

class TdlgPrefs : public TlngForm {
  Q_OBJECT
 public:
  explicit TdlgPrefs(TForm* owner = nullptr);

  // One line per drive in both lists: "|" + the drive box's text.
  void SetDriveTexts(const QStringList& texts);
  void LoadFromPreferences();
  // Controls into the preferences, the record saved, the allowed operations
  // recomputed; the save's status (shown through the bridge when not 0).
  int StoreToPreferences();

  // Repaints the owner's drive box (its read-only marks) after every closing.
  std::function<void()> OnRepaintDrives;

  QLabel* lblSkipBSCheck;
  TColChkList* cklbxSkipBS;
  QLabel* lblSetReadOnly;
  TColChkList* cklbxReadOnly;
  QCheckBox* ckbxIgnoreOS2EAErrs;
  QCheckBox* ckbxAllow64KClusters;
  QLabel* lblFAT32Supported;
  QLabel* lblFAT32SupportedVal;
  QPushButton *btnOk, *btnCancel, *btnHelp;

 protected:
  void FormCreate() override;
  void FormCloseQuery(bool& canClose) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  static void Toggle(TColChkList* list, int row);
  bool accepted_ = false;
};
