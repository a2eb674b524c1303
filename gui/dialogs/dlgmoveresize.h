// "Resize / Move Partition": a partition's new size and place by dragging a
// bar over the range it may occupy or by typing megabytes; the FAT variant
// adds the cluster size.
#pragma once

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include <cstdint>

#include "gui/components/intlists.h"
#include "gui/shell/lngform.h"
#include "platform/forms/stdctrls.h"

class CI_RESIZE;

// The horizontal-size cursor of the handles.
constexpr int crSizeWE = -9;
// The "MOVE" cursor the main window registers.
constexpr int crMove = 5;

class TdlgMoveResize : public TlngForm {
  Q_OBJECT
 public:
  explicit TdlgMoveResize(TForm* owner);
  ~TdlgMoveResize() override;

  int ItemError() const { return error_; }
  CI_RESIZE* Item() const { return item_; }

  virtual void UpdateDisplay(bool redraw);
  virtual void FillClusterSizes() {}
  void LayoutBar();
  int SectorsToPixels(uint32_t sectors) const;
  uint32_t PixelsToSectors(int pixels) const;
  bool InDragRange(int x) const;
  // The handle allowance H.
  int Allowance() const;
  int BarWidth() const;  // W

  void btnOKClick();
  void EditExit(TEdit* edit);
  void spnClick(TUpDown* spin, TUDBtnType button);

  QLabel *lblNewSize, *lblFreeSpaceBef, *lblFreeSpaceAf, *lblMinSize, *lblMinSizeVal, *lblMaxSize, *lblMaxSizeVal,
      *lblMessage;
  TEdit *edtNewSize, *edtFreeSpaceBef, *edtFreeSpaceAf;
  TEdit *edtSizePartner, *edtBefPartner, *edtAfPartner;  // hidden: the up-downs' own edits
  TUpDown *spnSize, *spnFreeSpaceBef, *spnFreeSpaceAf;
  QPlainTextEdit* mmoMessage;
  QFrame *pnlResizeBarDkBkgnd, *pnlSpaceBefore, *pnlResizeBar, *pnlSpaceAfter, *pnlMinSize;
  QFrame *pnlDragAreaL, *pnlDragAreaR, *pnlDragHandleL, *pnlDragHandleR;
  QPushButton *btnOK, *btnCancel, *btnHelp;
  QLabel* lblClustSize = nullptr;
  TComboBoxInt* cbxClustSize = nullptr;

 protected:
  // The FAT variant builds its cluster row before the form is made.
  TdlgMoveResize(TForm* owner, bool fat);
  bool eventFilter(QObject* watched, QEvent* e) override;
  void FormDestroy() override;
  void Build(bool fat);
  void Finish();

  CI_RESIZE* item_ = nullptr;
  int error_ = 0;

 private:
  enum class Drag { None, Left, Right, Body };
  void Press(Drag what, const QPointF& global);
  void MoveTo(const QPointF& global);
  void Release();
  void SetBar(int left, int width);
  void PlaceMinPart();
  void SetCursorShape(int cursor);

  bool extended_ = false;
  int minWidth_ = 0, maxWidth_ = 0, extLeftLimit_ = 0, extRightLimit_ = 0;
  Drag drag_ = Drag::None;
  QPointF pressAt_;
  int pressLeft_ = 0, pressWidth_ = 0;
  bool inRange_ = true;
  bool layingOut_ = false;
  bool firstResize_ = true;
  bool suppressResize_ = false;
};

class TdlgMoveResizeFAT : public TdlgMoveResize {
  Q_OBJECT
 public:
  explicit TdlgMoveResizeFAT(TForm* owner);
  void FillClusterSizes() override;
  void UpdateDisplay(bool redraw) override;
  void cbxClustSizeChange();
};

// The darker shade of a bar colour that the minimum-size part takes.
QColor MinPartColor(const QColor& bar);
