/*
 * Lets the user pick the slot that receives a partition's copy, in a list and in a disk map that
 * are kept in step. The CI_COPY item holds the chosen disk and slot, and decides which slots can
 * receive. Choosing a drive makes the item select a slot there and rebuilds both views; a list row
 * or a clicked panel sets the slot and moves the highlight in the other view. The flag filling_
 * marks row changes made by the code, so that they are not taken for the user's. OK hides the
 * dialog and runs the item.
 */
#include "gui/dialogs/dlgcopy.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

#include "engine/core/msgs/btformat.h"
#include "gui/dialogs/ci_copy.h"
#include "gui/dialogs/dlgpartcommon.h"
#include "gui/dialogs/vmodelqt.h"
#include "gui/shell/guinum.h"
#include "gui/shell/mainform.h"
#include "platform/forms/vcl.h"

using namespace dlgpart;

namespace {

constexpr int kMapW = 420;
constexpr int kMapH = 40;

// Shown explicitly because Qt does not show a child that is added to an already visible parent,
// and the map is rebuilt while the dialog is open.
QWidget* NewSpacer(QWidget* parent, int width, int height) {
  auto* s = new QWidget(parent);
  s->setObjectName(QStringLiteral("spacer"));
  s->resize(width, height);
  s->show();
  return s;
}

// A small disk on fuchsia, the colour that stays transparent.
QPixmap DrivePicture() {
  QPixmap pm(16, 12);
  pm.fill(vcl::clFuchsia);
  QPainter p(&pm);
  p.setPen(vcl::clBlack);
  p.setBrush(vcl::clSilver);
  p.drawRect(0, 3, 15, 7);
  p.fillRect(11, 6, 2, 2, vcl::clLime);
  return pm;
}

}  // namespace

TdlgCopy::TdlgCopy(TForm* owner) : TlngForm(owner) {
  SetCaption(QStringLiteral("Copy Partition "));
  HelpContext = 77;
  auto* v = new QVBoxLayout(this);
  auto* src = new QHBoxLayout;
  lblSrcPart = new QLabel(QStringLiteral("Source Partition:"), this);
  lblSrcPartVal = new QLabel(this);
  lblSrcPartVal->setObjectName(QStringLiteral("lblSrcPartVal"));
  src->addWidget(lblSrcPart);
  src->addWidget(lblSrcPartVal, 1);
  v->addLayout(src);
  grpDest = new QGroupBox(QStringLiteral("Select Destination:"), this);
  auto* gv = new QVBoxLayout(grpDest);
  auto* dr = new QHBoxLayout;
  lblDrives = new QLabel(QStringLiteral("&Physical Drives:"), grpDest);
  cbxDrives = new QComboBox(grpDest);
  cbxDrives->setObjectName(QStringLiteral("cbxDrives"));
  cbxDrives->setIconSize(QSize(16, 12));
  lblDrives->setBuddy(cbxDrives);
  dr->addWidget(lblDrives);
  dr->addWidget(cbxDrives, 1);
  gv->addLayout(dr);
  pnlDiskMap = new QFrame(grpDest);
  pnlDiskMap->setObjectName(QStringLiteral("pnlDiskMap"));
  pnlDiskMap->setFixedSize(kMapW + 4, kMapH + 4);
  pnlDiskMapBase = new QWidget(pnlDiskMap);
  pnlDiskMapBase->setObjectName(QStringLiteral("pnlDiskMapBase"));
  pnlDiskMapBase->setGeometry(2, 2, kMapW, kMapH);
  gv->addWidget(pnlDiskMap, 0, Qt::AlignHCenter);
  hdrPartList = new THeaderControl(grpDest);
  hdrPartList->setObjectName(QStringLiteral("hdrPartList"));
  hdrPartList->AddSection(QStringLiteral("Volume"), 136);
  hdrPartList->AddSection(QStringLiteral("Type"), 125);
  hdrPartList->AddSection(QStringLiteral("Size MB"), 160);
  hdrPartList->setFixedHeight(20);
  gv->addWidget(hdrPartList);
  lbxPartList = new TColumnList(grpDest);
  lbxPartList->setObjectName(QStringLiteral("lbxPartList"));
  lbxPartList->SetPos(1, 0);
  // Columns 2 and 3 start one pixel left of their header sections: 136 - 1 = 135 and 136 + 125 - 1
  // = 260. HeaderSectionResize() keeps the same rule when a section is dragged.
  lbxPartList->SetPos(2, 135);
  lbxPartList->SetPos(3, 260);
  lbxPartList->SetAlign(3, claRight);
  lbxPartList->SetPos(4, 345);
  lbxPartList->SetAlign(4, claRight);
  lbxPartList->SetPos(5, 1000);
  lbxPartList->SetAlign(5, claRight);
  lbxPartList->SetAllowDisabledLines(true);
  lbxPartList->SetDisColor(vcl::clBtnShadow);
  lbxPartList->setMinimumHeight(110);
  lbxPartList->installEventFilter(this);
  gv->addWidget(lbxPartList);
  v->addWidget(grpDest);
  imgDrive = new TTransparentImage(this);
  imgDrive->SetPicture(DrivePicture());
  imgDrive->SetTransparentColor(vcl::clFuchsia);
  imgDrive->hide();
  const ButtonRow b = MakeButtons(this);
  btnOK = b.ok;
  btnCancel = b.cancel;
  btnHelp = b.help;
  v->addLayout(b.layout);
  setMinimumWidth(470);
  connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });
  hdrPartList->OnSectionResize = [this](THeaderControl*, int) { HeaderSectionResize(); };

  // The fill methods read the target disk and slot from the item, so it has to exist before they
  // run. The change signals are connected after the first fill, which therefore does not run their
  // handlers.
  item_ = new CI_COPY;
  error_ = item_->lError;
  if (error_ == 0) {
    if (gCiUi) lblSrcPartVal->setText(Escaped(gCiUi->GetPartitionCaption(item_->partition)));
    FillDriveList();
    FillPartitionList();
    // Nowhere to copy to: OK stays off from the start.
    const bool any = item_->CanReceive(item_->GetTargetDisk(), item_->GetTargetSlot());
    btnOK->setEnabled(any);
    lbxPartList->setEnabled(any);
    connect(cbxDrives, &QComboBox::activated, this, [this] { cbxDrivesChange(); });
    connect(lbxPartList, &QListWidget::currentRowChanged, this, [this] { lbxPartListClick(); });
  }
  CreateForm();
}

TdlgCopy::~TdlgCopy() { delete item_; }

void TdlgCopy::FillDriveList() {
  cbxDrives->clear();
  QPixmap pic = imgDrive->Picture();
  pic.setMask(pic.createMaskFromColor(imgDrive->TransparentColor()));
  const QIcon icon(pic);
  for (uint32_t i = 0; gEngine && i < gEngine->GetDriveCount(); ++i) {
    const VDrive* d = gEngine->GetDrive(i);
    // The product is taken in 64 bits so that large disks do not overflow, and 2048 sectors of 512
    // bytes make one MB. For example, 1024 cylinders, 255 heads and 63 sectors give 16450560
    // sectors, shown as 8032.
    const uint64_t mb = uint64_t{d->geometry.cylinders} * d->geometry.heads * d->geometry.sectsPerTrack / 2048;
    cbxDrives->addItem(icon, Msg(134) + QString::number(i + 1) + QStringLiteral(" - ") + QString::number(mb) + Msg(142));
  }
  cbxDrives->setCurrentIndex(item_->GetTargetDisk());
}

// Builds one list line with '|' between the columns. A bad table sector replaces the whole line
// with a message; a failed open keeps the volume column, puts a message under the type and leaves
// the size blank. A logical partition with letter D and label DATA starts with four spaces and
// "D:DATA|"; without a file system '*' stands in for the letter.
QString TdlgCopy::FormatPartitionRow(const VPartition* p) const {
  if (p->fs && p->fs->GetBadTableSector() != 0)
    return QString::fromStdString(btFormatText(Msg(143).toStdString().c_str(), static_cast<int>(p->fs->GetBadTableSector())));
  QString row = p->ulClass == VCLASS_LOGICAL ? QStringLiteral("    ") : QString();
  char label[256] = {};
  if (p->fs) p->fs->GetVolumeLabel(label, sizeof label, nullptr, nullptr);
  label[255] = '\0';
  row += QLatin1Char(p->fs ? p->fs->GetDriveLetter() : '*');
  row += QLatin1Char(':');
  row += QString::fromLatin1(label);
  if (p->fs && p->fs->GetOpenFailed()) return row + QLatin1Char('|') + Msg(132) + QStringLiteral("| ");
  row += QLatin1Char('|') + QString::fromUtf8(gCiUi ? gCiUi->GetTypeText(p, true) : "");
  row += QLatin1Char('|') + MBText(SectorsToMB(p->Size()), true);
  return row;
}

// Rebuilds the list and the map for the target disk. List row, panel Tag and slot number are the
// same index, and the other methods pass one for another, so each partition must get exactly one
// row and one panel. Every return after filling_ is set has to clear it, or the list would stop
// reacting.
void TdlgCopy::FillPartitionList() {
  filling_ = true;
  // deleteLater() leaves the child list unchanged while it is walked, and hide() takes the old
  // widgets off the screen at once. Logical panels go with the extended panel that is their
  // parent.
  for (QObject* c : pnlDiskMapBase->children())
    if (c->isWidgetType()) static_cast<QWidget*>(c)->deleteLater(), static_cast<QWidget*>(c)->hide();
  panels.clear();
  selectedPanel_ = nullptr;
  lbxPartList->Clear();
  VDrive* d = gEngine ? gEngine->GetDrive(static_cast<uint32_t>(item_->GetTargetDisk())) : nullptr;
  if (!d) {
    filling_ = false;
    return;
  }
  const int W = kMapW, H = kMapH;
  DriveMapSizer sizer(d, W);
  leadingSpacer = NewSpacer(pnlDiskMapBase, 0, H);
  std::vector<QWidget*> top;
  TPartPanel* extended = nullptr;
  int extX = 6, extLogicals = 0, total = 0;
  const int n = d->GetPartitionCount();
  for (int i = 0; i < n; ++i) {
    const VPartition* p = d->GetPartition(static_cast<uint16_t>(i));
    const bool receives = item_->CanReceive(item_->GetTargetDisk(), i);
    lbxPartList->Add(FormatPartitionRow(p), receives ? 1 : 0);
    auto* box = new TPartPanel(pnlDiskMapBase);
    box->setObjectName(QStringLiteral("partbox"));
    box->Tag = i;
    box->OnSelect = nullptr;
    TFSType t = fsOther;
    switch (p->GetFSKind()) {
      case 1: t = p->fs && p->fs->GetFSType() == FS_FAT32 ? fsFAT32 : fsFAT; break;
      case 2: t = fsNTFS; break;
      case 3: t = fsHPFS; break;
      case 4: t = fsUnformatted; break;
      case 5: t = fsFree; break;
      case 8: t = fsExtended; break;
      case 10: t = fsLinux; break;
      default: t = fsOther; break;
    }
    if (p->GetFSKind() == 8) box->IsExtended = true;
    // fsNone marks a slot that cannot receive the copy; SelectPanel() ignores clicks on such a
    // panel.
    box->SetFSType(receives ? t : fsNone);
    const char letter = p->fs ? p->fs->GetDriveLetter() : '*';
    if (letter != '*' && letter != 0) box->SetCaption(QString(QLatin1Char(letter)) + QLatin1Char(':'));
    box->installEventFilter(this);
    panels.push_back(box);
    const int w = sizer.SizePanel(p);
    // Logical panels are placed inside the extended panel, which must come before them in
    // partition order. With widths 100 and 80, the first sits at 6, a spacer follows at 106 and
    // the second sits at 112. Their height is 40 - 12 = 28, which leaves a margin of 6 above and
    // below.
    if (p->ulClass == VCLASS_LOGICAL && extended) {
      if (extLogicals > 0) {
        NewSpacer(extended, 6, extended->height() - 12)->move(extX, 6);
        extX += 6;
      }
      box->setParent(extended);
      box->setGeometry(extX, 6, w, std::max(0, extended->height() - 12));
      extX += w;
      ++extLogicals;
    } else {
      box->setGeometry(0, 0, w, H);
      top.push_back(box);
      top.push_back(NewSpacer(pnlDiskMapBase, 6, H));
      total += w + 6;
      if (box->IsExtended) {
        extended = box;
        extX = 6;
        extLogicals = 0;
      }
    }
    // setParent() hides a widget, so a logical panel has to be shown after its move into the
    // extended one.
    box->show();
  }
  // A few pixels over are shared out at the left; wider maps start at the
  // left edge (the spacer's width never goes negative).
  int lead = 0;
  // The total includes the spacer after the last panel, so the panels themselves need 6 pixels
  // less. With a total of 422 they take 416 of the 420 pixels, and lead becomes (420 + 6 - 422) /
  // 2 = 2.
  if (total > W && total - W <= 6) lead = (W + 6 - total) / 2;
  leadingSpacer->setGeometry(0, 0, lead, H);
  int x = lead;
  for (QWidget* w : top) {
    w->move(x, 0);
    x += w->width();
  }
  const int slot = item_->GetTargetSlot();
  if (n > 0 && slot >= 0 && slot < n) {
    lbxPartList->SetItemIndex(slot);
    if (TPartPanel* p = PanelOf(slot)) {
      p->SetIsSelected(true);
      selectedPanel_ = p;
    }
  }
  filling_ = false;
}

TPartPanel* TdlgCopy::PanelOf(int slot) const {
  for (TPartPanel* p : panels)
    if (p->Tag == slot && p->Tag != CI_NO_SLOT) return p;
  return nullptr;
}

// The slot is read back after SelectDrive(); CI_NO_SLOT means that nothing on this disk can
// receive the copy, and turns off both OK and the list.
void TdlgCopy::cbxDrivesChange() {
  const int disk = cbxDrives->currentIndex();
  if (disk != item_->GetTargetDisk()) {
    item_->SelectDrive(disk);
    const bool any = item_->GetTargetSlot() != CI_NO_SLOT;
    btnOK->setEnabled(any);
    lbxPartList->setEnabled(any);
  }
  FillPartitionList();
}

// A row that cannot receive is passed over: the search runs backward after Up or Left and forward
// otherwise, and the list jumps to the slot found. filling_ is held during the jump so that the
// row change does not enter this method's work again. Clearing lastKeyUp_ makes a later mouse
// click search forward.
void TdlgCopy::lbxPartListClick() {
  if (filling_ || !item_) return;
  int row = lbxPartList->ItemIndex();
  if (row < 0) return;
  if (!lbxPartList->LineEnabled(row)) {
    const int disk = item_->GetTargetDisk();
    const int to = lastKeyUp_ ? item_->FindTargetBackward(disk, row) : item_->FindTargetForward(disk, row);
    if (to == CI_NO_SLOT) {
      lastKeyUp_ = false;
      return;
    }
    filling_ = true;
    lbxPartList->SetItemIndex(to);
    filling_ = false;
    row = to;
  }
  lastKeyUp_ = false;
  item_->SetTargetSlot(row);
  TPartPanel* p = PanelOf(row);
  if (p && p != selectedPanel_) {
    if (selectedPanel_) selectedPanel_->SetIsSelected(false);
    p->SetIsSelected(true);
    selectedPanel_ = p;
  }
}

void TdlgCopy::SelectPanel(TPartPanel* panel) {
  if (!panel || panel->FSType() == fsNone) return;
  item_->SetTargetSlot(panel->Tag);
  if (panel->IsExtended) return;
  if (selectedPanel_ && selectedPanel_ != panel) selectedPanel_->SetIsSelected(false);
  lbxPartList->setFocus();
  filling_ = true;
  lbxPartList->SetItemIndex(panel->Tag);
  filling_ = false;
  panel->SetIsSelected(true);
  selectedPanel_ = panel;
}

void TdlgCopy::HeaderSectionResize() {
  const int n = std::min(hdrPartList->SectionCount(), 9);
  if (n > 0) lbxPartList->SetPos(1, hdrPartList->SectionLeft(0));
  for (int i = 1; i < n && i < 4; ++i) lbxPartList->SetPos(i + 1, hdrPartList->SectionLeft(i) - 1);
  lbxPartList->viewport()->update();
}

// Returning true keeps a key from the list, which is done where the row was moved here: at the
// wrap between first and last row, and for Left and Right, which act as Up and Down. Other Up and
// Down presses just record the direction and go on to the list.
bool TdlgCopy::eventFilter(QObject* watched, QEvent* e) {
  if (watched == lbxPartList) {
    if (e->type() == QEvent::KeyPress) {
      auto* k = static_cast<QKeyEvent*>(e);
      const int last = lbxPartList->Count() - 1;
      if (k->key() == Qt::Key_Up || k->key() == Qt::Key_Left) {
        // Set before the row changes, because lbxPartListClick() reads it on that change: after a
        // wrap to a disabled last row the search must go backward.
        lastKeyUp_ = true;
        if (lbxPartList->ItemIndex() == 0 && last >= 0) {
          lbxPartList->SetItemIndex(last);
          return true;
        }
        if (k->key() == Qt::Key_Left) {
          lbxPartList->SetItemIndex(lbxPartList->ItemIndex() - 1);
          return true;
        }
      } else if (k->key() == Qt::Key_Down || k->key() == Qt::Key_Right) {
        lastKeyUp_ = false;
        if (lbxPartList->ItemIndex() == last) {
          lbxPartList->SetItemIndex(0);
          return true;
        }
        if (k->key() == Qt::Key_Right) {
          lbxPartList->SetItemIndex(lbxPartList->ItemIndex() + 1);
          return true;
        }
      }
    } else if (e->type() == QEvent::FocusIn) {
      pnlDiskMap->setFrameStyle(QFrame::Box | QFrame::Plain);
      pnlDiskMap->setLineWidth(1);
    } else if (e->type() == QEvent::FocusOut) {
      pnlDiskMap->setFrameStyle(QFrame::NoFrame);
    }
    return false;
  }
  if (e->type() == QEvent::MouseButtonPress) {
    if (auto* p = qobject_cast<TPartPanel*>(watched)) {
      SelectPanel(p);
      return true;
    }
  }
  return TlngForm::eventFilter(watched, e);
}

// A failed run is shown and ends the dialog as Cancel, so another destination can be tried only by
// opening it again.
void TdlgCopy::btnOKClick() {
  if (!item_) return;
  hide();
  QApplication::processEvents();
  const int rc = item_->Run();
  if (rc != 0) {
    ShowError(rc);
    SetModalResult(mrCancel);
    return;
  }
  SetModalResult(mrOk);
}
