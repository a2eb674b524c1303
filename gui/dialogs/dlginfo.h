// The partition information dialog: disk usage with a pie chart, cluster
// waste, the partition's place and the FAT, HPFS or NTFS details.  The quick
// part shows at once; the walk over the files runs at the first activation
// under the information bridge, and the pages are filled again.
#pragma once

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>

#include <map>
#include <memory>

#include "gui/components/piechart.h"
#include "gui/dialogs/ci_info.h"
#include "gui/shell/lngform.h"
#include "gui/shell/vtbridge.h"
#include "platform/forms/stdctrls.h"

class TdlgInfo;

class VTCPPB_INFBRIDGE : public VTCPPB_UIBRIDGE {
 public:
  explicit VTCPPB_INFBRIDGE(PREFERENCES* prefs) : VTCPPB_UIBRIDGE(prefs) {}
  int Progress(progress_info_tag* info, uint32_t cancel) override;
  int InitProgress(CIBASE*) override { return 0; }
  TdlgInfo* dialog = nullptr;
};

class TdlgInfo : public TlngForm {
  Q_OBJECT
 public:
  explicit TdlgInfo(TForm* owner);
  int ItemError() const { return itemError_; }
  CI_INFO* Item() const { return item_.get(); }
  bool CancelPressed() const { return cancelled_; }
  bool Gathering() const { return gathering_; }

  void FillPages();
  static QString HpfsStatusText(uint32_t bits);
  // A value label of a page by its caption ("Serial Number:"); null if none.
  QLabel* Value(const QString& caption) const;

  QLabel* lblStatus;
  TGauge* progBar;
  QTabWidget* tabControl;
  QWidget *tabDiskUsage, *tabClusterWaste, *tabPartInfo, *tabFATInfo, *tabHPFSInfo, *tabNTFSInfo;
  TPieChart* pctUsagePie;
  QPlainTextEdit* mmoClustMsg;
  QLabel* lblCurClustSize;
  QWidget* pnlBarArea;
  QLabel* pnlDataPerc;
  QLabel* pnlWastedPerc;
  QPushButton* btnCancel;
  QPushButton* btnHelp;

 public slots:
  // Escape and the close box are Cancel: the gathering stops too.
  void reject() override;

 protected:
  void FormActivate() override;
  void closeEvent(QCloseEvent* e) override;

 private:
  // Adds "caption value [text]" rows to a page's grid; the value labels are
  // kept by caption (with a page prefix where captions repeat).
  QLabel* Row(QWidget* page, const QString& key, const QString& caption, bool withText = false);
  void Set(const QString& key, const QString& value, const QString& text = QString());
  void ShowPage(QWidget* page, bool on);
  void btnHelpClick();

  std::unique_ptr<CI_INFO> item_;
  int itemError_ = 0;
  bool activated_ = false;
  bool cancelled_ = false;
  bool gathering_ = false;
  std::map<QString, QLabel*> values_;
  std::map<QString, QLabel*> texts_;
  std::map<QWidget*, int> rows_;
};
