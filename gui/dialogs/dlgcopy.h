// "Copy Partition ": the destination of a partition's copy, a free slot on any
// disk, chosen from a list or a small disk map.
#pragma once

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>

#include <vector>

#include "gui/components/collist.h"
#include "gui/components/images.h"
#include "gui/components/partpanel.h"
#include "gui/shell/lngform.h"
#include "platform/forms/stdctrls.h"

class CI_COPY;
class VPartition;

class TdlgCopy : public TlngForm {
  Q_OBJECT
 public:
  explicit TdlgCopy(TForm* owner);
  ~TdlgCopy() override;

  int ItemError() const { return error_; }
  CI_COPY* Item() const { return item_; }
  void FillDriveList();
  void FillPartitionList();
  QString FormatPartitionRow(const VPartition* p) const;
  void cbxDrivesChange();
  void lbxPartListClick();
  void SelectPanel(TPartPanel* panel);
  void HeaderSectionResize();
  void btnOKClick();
  // The map's panel of a slot, or null.
  TPartPanel* PanelOf(int slot) const;

  QLabel *lblSrcPart, *lblSrcPartVal, *lblDrives;
  QGroupBox* grpDest;
  QComboBox* cbxDrives;
  QFrame* pnlDiskMap;
  QWidget* pnlDiskMapBase;
  THeaderControl* hdrPartList;
  TColumnList* lbxPartList;
  TTransparentImage* imgDrive;
  QPushButton *btnOK, *btnCancel, *btnHelp;
  QWidget* leadingSpacer = nullptr;
  std::vector<TPartPanel*> panels;

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  CI_COPY* item_ = nullptr;
  int error_ = 0;
  bool lastKeyUp_ = false;
  bool filling_ = false;
  TPartPanel* selectedPanel_ = nullptr;
};
