// The cluster-size dialog: for a FAT or FAT32 partition, the space used and
// wasted with each cluster size from 512 bytes to 64 KB as bars, which sizes
// are possible with the partition sizes each allows, and the choice of a new
// cluster size, queued like a resize.
#pragma once

#include <QLabel>
#include <QPushButton>

#include <array>
#include <memory>

#include "gui/components/intlists.h"
#include "gui/dialogs/ci_clusters.h"
#include "gui/shell/lngform.h"

class TdlgClustAnalysis : public TlngForm {
  Q_OBJECT
 public:
  explicit TdlgClustAnalysis(TForm* owner);
  int ItemError() const { return itemError_; }
  CI_RESIZE_CLUSTERS* Item() const { return item_.get(); }

  void DrawBars();
  void UpdateDisplay();

  // Per row, 512 bytes to 64 KB.
  struct Row {
    QFrame* bar;       // pnl<size>Bar
    QLabel* waste;     // pnl<size>BarWaste
    QLabel* used;      // pnl<size>BarUsed
    QLabel* wasted;    // lblWasted<size>
    QLabel* notes;     // lblPartSize<size>
  };
  std::array<Row, 8> rows{};
  TLegendPanel* lpnUsed;
  TLegendPanel* lpnWasted;
  QLabel* lblCurClustSizeVal;
  TComboBoxInt* cbxClustSize;
  QLabel* lblCurPartSizeVal;
  QLabel* lblNewPartSizeVal;
  QPushButton* btnOK;
  QPushButton* btnCancel;
  QPushButton* btnHelp;

 protected:
  void FormCreate() override;
  void showEvent(QShowEvent* e) override;

 private:
  void btnOKClick();
  std::unique_ptr<CI_RESIZE_CLUSTERS> item_;
  int itemError_ = 0;
};
