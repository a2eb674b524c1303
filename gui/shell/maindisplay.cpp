// The main window's display: the drive lists, the disk map of partition
// boxes, the partition list and the Partitions menu, and the selection that
// moves through all of them together.
#include <QPainter>
#include <QPixmap>

#include "engine/core/kernel/kspref.h"
#include "engine/core/msgs/btformat.h"
#include "gui/dialogs/cibase.h"
#include "gui/shell/guinum.h"
#include "gui/shell/mainform.h"
#include "platform/forms/vcl.h"
#include "gui/dialogs/vmodelqt.h"

namespace {

QString Msg(int id) { return TlngForm::GetString(MsgId{id}); }

bool IsLogical(const VPartition* p) { return p->ulClass == VCLASS_LOGICAL; }
// Both '*' and 0 mean no letter, and a missing file system counts as '*'. A true result therefore
// guarantees that p->fs is not null, which AddPartitionMenuItem relies on.
bool HasLetter(const VPartition* p) {
  const char c = p->fs ? p->fs->GetDriveLetter() : '*';
  return c != '*' && c != 0;
}

// A drive's picture in the drive box: a small disk, and a lock across it when
// the drive is read-only.
QIcon DriveIcon(bool readOnly) {
  QPixmap pm(16, 12);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setPen(vcl::clBlack);
  p.setBrush(vcl::clSilver);
  p.drawRect(0, 3, 15, 7);
  p.fillRect(11, 6, 2, 2, vcl::clLime);
  if (readOnly) {
    p.setPen(QPen(vcl::clRed, 2));
    p.drawLine(1, 11, 14, 1);
  }
  return QIcon(pm);
}

// The parent owns the spacer, and RefreshDisplay clears it away with the parent's other child
// widgets. show() is needed because a child added to a visible parent stays hidden otherwise.
QWidget* NewSpacer(QWidget* parent, int x, int width, int height) {
  auto* s = new QWidget(parent);
  s->setObjectName(QStringLiteral("spacer"));
  s->setGeometry(x, 0, width, height);
  s->show();
  return s;
}

}  // namespace

// Prepares the figures SizePanel needs in two passes. The first finds the largest partition that
// is not extended and counts the logical ones; the second, once the scale is known, adds up the
// widths and the pixels that small boxes lack. A null drive leaves the members at their initial
// values.
DriveMapSizer::DriveMapSizer(VDrive* drive, int mapWidth) {
  if (!drive) return;
  const int n = drive->GetPartitionCount();
  bool hasExtended = false;
  uint32_t largest = 0;
  bool first = true;
  for (int i = 0; i < n; ++i) {
    const VPartition* p = drive->GetPartition(static_cast<uint16_t>(i));
    if (p->IsExtended()) {
      hasExtended = true;
      continue;
    }
    // The flag first lets even a partition of size 0 be chosen; among equals the earliest stays.
    if (first || p->Size() > largest) {
      first = false;
      largest = p->Size();
      largestKind = p->GetFSKind();
      largestStart = p->Start();
      largestLogical = IsLogical(p);
    }
    if (IsLogical(p)) ++logicalCount;
  }
  // Each partition costs 12 pixels besides its scaled width: 6 that SizePanel adds and 6 for a
  // spacer. With a map of 600 pixels and four partitions, none extended, 600 - 48 + 2 + 4 leaves
  // 558 to share out.
  int avail = mapWidth - 12 * n + 2;
  if (!hasExtended) avail += 4;
  const double mb = static_cast<double>(drive->ulTotalSects) / 2048.0;
  // Pixels per megabyte; a drive of size 0 gets scale 0 instead of a division by zero.
  scale = mb > 0 ? avail / mb : 0;
  for (int i = 0; i < n; ++i) {
    const VPartition* p = drive->GetPartition(static_cast<uint16_t>(i));
    if (p->IsExtended()) continue;
    const int w = static_cast<int>(static_cast<double>(p->Size()) / 2048.0 * scale);
    // A box with a drive letter gets at least 13 pixels, so a scaled width of 5 adds 8 to the
    // deficit. SizePanel applies the same limit, and the two must change together.
    if (HasLetter(p) && w < 13) {
      deficit += 13 - w;
      if (IsLogical(p)) logicalDeficit += 13 - w;
    }
    if (IsLogical(p)) logicalWidthSum += w;
  }
  // The largest partition pays the whole deficit. If it is logical, the extended box around it
  // shrinks too: with 8 pixels lacking in logical boxes and 3 elsewhere, logicalDeficit becomes 8
  // - 11 = -3.
  if (largestLogical) logicalDeficit -= deficit;
}

// Returns the box width for one partition. Call it once for each partition per sizer, because the
// largest one clears deficit after paying it and a second call would give a different width.
int DriveMapSizer::SizePanel(const VPartition* p) {
  int w = static_cast<int>(static_cast<double>(p->Size()) / 2048.0 * scale);
  if (p->IsExtended()) {
    // Built from the logical boxes inside, not from the partition's own size: two of them with 200
    // scaled pixels and no deficit give 24 + 200 + 4, and 234 after the final 6. It reads
    // logicalDeficit, which SizePanel never changes, so the order of calls does not matter here.
    w = 12 * logicalCount + logicalWidthSum + logicalDeficit + 4;
  } else {
    if (HasLetter(p) && w <= 12) w = 13;
    // Kind and start sector together identify the largest partition found by the constructor.
    if (deficit != 0 && p->GetFSKind() == largestKind && p->Start() == largestStart) {
      w -= deficit;
      deficit = 0;
    }
  }
  // A large deficit can exceed the payer's width; the box then shrinks to the 6 pixels added
  // below.
  if (w < 0) w = 0;
  return w + 6;
}

// Rebuilds the drive box and the Drives menu from the engine; without an engine both are left
// empty.
void TdlgMain::FillDriveLists() {
  cbxDrives->clear();
  // actions() returns its own list, so removing items from the menu does not disturb the loop.
  for (QAction* a : mnuDrives->actions()) {
    mnuDrives->removeAction(a);
    delete a;
  }
  if (!gEngine) return;
  const uint32_t count = gEngine->GetDriveCount();
  for (uint32_t i = 0; i < count; ++i) {
    const VDrive* d = gEngine->GetDrive(i);
    // Whole megabytes from the geometry, rounded down: 1024 cylinders, 255 heads and 63 sectors
    // give 16,450,560 sectors, shown as 8032.
    const uint32_t mb = static_cast<uint32_t>(d->geometry.cylinders) * d->geometry.heads * d->geometry.sectsPerTrack / 2048;
    const QString text = TranslateText(Msg(611) + QString::number(i + 1) + QStringLiteral(" - ")) + QString::number(mb) + Msg(634);
    const bool ro = ui && ui->preferences && ui->preferences->GetDriveReadOnly(i);
    cbxDrives->addItem(DriveIcon(ro), text);
    // Only 1 to 9 get an access key, as the first digit of 10 would clash with 1.
    QAction* item = new QAction(Msg(616) + (i + 1 < 10 ? QStringLiteral("&") : QString()) + QString::number(i + 1), mnuDrives);
    item->setCheckable(true);
    item->setChecked(static_cast<int>(i) == gSelectedDrive);
    item->setData(static_cast<int>(i));
    connect(item, &QAction::triggered, this, [this, i] { SelectDrive(static_cast<int>(i), true); });
    mnuDrives->addAction(item);
  }
  cbxDrives->setCurrentIndex(0);
}

// Builds one list row with '|' between the columns: letter and label, type, size, used, free,
// status, and logical or not. A bad partition table replaces the whole row with a message, and a
// file system that failed to open cuts it short after the first column.
QString TdlgMain::BuildPartitionRow(const VPartition* p) {
  if (p->fs && p->fs->GetBadTableSector() != 0)
    return QString::fromStdString(btFormatText(Msg(618).toStdString().c_str(), static_cast<int>(p->fs->GetBadTableSector())));
  QString row = IsLogical(p) ? QStringLiteral("    ") : QString();
  char label[256] = {};
  if (p->fs) p->fs->GetVolumeLabel(label, sizeof label, nullptr, nullptr);
  // Keeps the string terminated even if the label fills the buffer.
  label[255] = '\0';
  row += QLatin1Char(p->fs ? p->fs->GetDriveLetter() : '*');
  row += QLatin1Char(':');
  row += QString::fromLatin1(label);
  if (p->fs && p->fs->GetOpenFailed()) return row + QLatin1Char('|') + Msg(604) + QStringLiteral("| ");
  CI_UI* s = gCiUi;
  auto mb = [s](uint32_t sects) {
    return s ? QString::fromUtf8(s->FormatMB(SectorsToMB(sects), true)) : QString::number(SectorsToMB(sects), 'f', 1);
  };
  // A negative used count is shown as 0 rather than wrapping to a huge unsigned number.
  const uint32_t used = p->fs ? static_cast<uint32_t>(std::max<int32_t>(p->fs->GetUsedSects(), 0)) : 0;
  const uint32_t free = p->fs ? p->fs->GetFreeSects() : 0;
  row += QLatin1Char('|') + QString::fromUtf8(s ? s->GetTypeText(p, true) : "");
  row += QLatin1Char('|') + mb(p->Size());
  row += QLatin1Char('|') + mb(used);
  row += QLatin1Char('|') + mb(free);
  // Bit 0x80 of the boot indicator marks the active partition in the partition table.
  const bool active = (p->entry->ucBootInd & 0x80) != 0;
  // There is no separate hidden flag here; a partition counts as hidden when unhiding it is a
  // legal operation.
  const bool hidden = (p->ulLegalOps & VOP_UNHIDE) != 0;
  int status = 756;
  // The order matters: an active partition that is not logical gets 586 even when hidden, so 589
  // and 588 are reached only by logical ones.
  if (active && !IsLogical(p)) status = 586;
  else if (hidden && active) status = 589;
  else if (hidden) status = 629;
  else if (active) status = 588;
  row += QLatin1Char('|') + Msg(status);
  row += QLatin1Char('|') + Msg(IsLogical(p) ? 633 : 769);
  return row;
}

// Adds a numbered item whose text is the letter and label, or the type name when there is no
// letter. The index is captured by value, so it must match the partition's place in the current
// drive; RefreshDisplay rebuilds the items each time.
void TdlgMain::AddPartitionMenuItem(const VPartition* p, int index) {
  QString caption = (index + 1 < 10 ? QStringLiteral("&") : QString()) + QString::number(index + 1) + QLatin1Char(' ');
  if (!HasLetter(p)) {
    caption += QString::fromUtf8(gCiUi ? gCiUi->GetTypeText(p, true) : "");
  } else {
    char label[256] = {};
    p->fs->GetVolumeLabel(label, sizeof label, nullptr, nullptr);
    label[255] = '\0';
    // A label such as R&D becomes R&&D, or Qt would take the '&' as an access key mark.
    caption += QLatin1Char(p->fs->GetDriveLetter()) + QStringLiteral(":") +
               QString::fromStdString(VT_GUI::EscapeAmpersands(label));
  }
  QAction* a = new QAction(caption, mnuPartitions);
  a->setCheckable(true);
  a->setChecked(index == gSelectedPartition);
  a->setData(index);
  connect(a, &QAction::triggered, this, [this, index] { MenuPartitionClick(index); });
  mnuPartitions->addAction(a);
}

// Copies what the partition allows into its box, where UpdateCommandStates later reads it. Answers
// that come from the file system are false when there is none; those taken from ulLegalOps do not
// depend on it.
void TdlgMain::SetPanelCapabilities(TPartPanel* box, const VPartition* p) {
  const VFileSystem* fs = p->fs;
  TFSType t = fsOther;
  switch (fs ? fs->GetFSType() : 0) {
    case FS_FAT: t = fsFAT; break;
    case FS_FREE: t = fsFree; break;
    case FS_NTFS: t = fsNTFS; break;
    // RefreshDisplay tests IsExtended after this call to decide which box holds the logical ones.
    case FS_EXTENDED: t = fsExtended; box->IsExtended = true; break;
    case FS_HPFS: t = fsHPFS; break;
    case FS_EXT2: t = fsLinux; break;
    case FS_LINUX_SWAP: t = fsLSwap; break;
    case FS_FAT32: t = fsFAT32; break;
    case FS_UNFORMATTED: t = fsUnformatted; break;
    default: t = fsOther; break;
  }
  box->SetFSType(t);
  const bool f = fs != nullptr;
  box->SetCanCheck(f && fs->CanCheck());
  box->SetCanCheckNative(f && fs->CanCheckNative());
  box->SetCanCheckInfo(f && fs->CanCheckInfo());
  box->SetCanChgFATOpts(p->GetFSKind() == 1);
  box->SetCanViewClustWaste(p->GetFSKind() == 1);
  box->SetCanChgDriveLetter(f && fs->CanChgDriveLetter());
  box->SetCanConvertHPFS(f && fs->CanConvert(FS_HPFS));
  box->SetCanConvertNTFS(f && fs->CanConvert(FS_NTFS));
  box->SetCanConvertFAT32(f && fs->CanConvert(FS_FAT32));
  box->SetCanConvertFAT(f && fs->CanConvert(FS_FAT));
  box->SetCanCopy(f && fs->CanCopy());
  box->SetCanDeFrag(f && fs->CanDeFrag());
  box->SetCanFormat(f && fs->CanFormat());
  box->SetCanMove(f && fs->CanMove());
  box->SetCanResize(f && fs->CanResize());
  box->SetCanResizeRoot(f && fs->CanResizeRoot());
  box->SetCanResizeCluster(f && fs->CanResizeCluster());
  box->SetCanRetestBadSects(f && fs->CanRetestBadSects());
  box->SetCanSetLabel(f && fs->CanSetLabel());
  box->SetCanCreate((p->ulLegalOps & VOP_CREATE) != 0);
  box->SetCanDelete((p->ulLegalOps & VOP_DELETE) != 0);
  box->SetCanHide((p->ulLegalOps & VOP_HIDE) != 0);
  box->SetCanUnhide((p->ulLegalOps & VOP_UNHIDE) != 0);
  box->SetCanSetActive((p->ulLegalOps & VOP_SET_ACTIVE) != 0);
  // The bad table message takes precedence over the drive letter; with neither, no caption is set
  // here.
  if (f && fs->GetBadTableSector() != 0)
    box->SetCaption(QString::fromStdString(
        btFormatText(Msg(762).toStdString().c_str(), static_cast<int>(fs->GetBadTableSector()))));
  else if (HasLetter(p))
    box->SetCaption(QString(QLatin1Char(fs->GetDriveLetter())) + QLatin1Char(':'));
}

// Rebuilds the map, list and menu for gSelectedDrive and marks gSelectedPartition in them. A call
// made while one is running returns at once through refreshing_, so every exit after the flag is
// raised must lower it again, or the display would never refresh any more.
void TdlgMain::RefreshDisplay() {
  if (!gEngine || refreshing_) return;
  refreshing_ = true;
  // 1: the pending state.
  const bool pending = gEngine->HasPendingChanges() != 0;
  for (QAction* a : {mnuApplyChanges, mnuDiscardChanges}) a->setEnabled(pending);
  ttbtnApply->setEnabled(pending);
  ttbtnDiscard->setEnabled(pending);
  btnApply->setVisible(pending);
  btnApplyText->setVisible(pending);
  // The operation builder is asked only when changes are pending.
  const uint32_t count = pending ? gEngine->builder->GetOperationCount() : 0;
  if (!pending)
    barStatus->SetPanelText(1, Msg(584));
  else if (count == 1)
    barStatus->SetPanelText(1, Msg(585));
  else
    barStatus->SetPanelText(1, QString::fromStdString(btFormatText(Msg(794).toStdString().c_str(), static_cast<int>(count))));
  // 2: away with the old boxes, rows and items.
  // The old boxes are not deleted at once: this can run inside one of their
  // own mouse handlers (a click that refreshes the display).  They wait,
  // hidden, in a holder until the next refresh.
  if (!retiredBoxes_) {
    retiredBoxes_ = new QWidget(this);
    retiredBoxes_->hide();
  }
  // Works on a copy, since deleting a child changes the parent's own list. Children that are not
  // widgets are left alone.
  const QObjectList gone = retiredBoxes_->children();
  for (QObject* c : gone)
    if (c->isWidgetType()) delete c;
  const QObjectList old = pnlDiskMapBase->children();
  for (QObject* c : old)
    if (c->isWidgetType()) {
      // Logical boxes travel along as children of their extended box.
      static_cast<QWidget*>(c)->hide();
      static_cast<QWidget*>(c)->setParent(retiredBoxes_);
    }
  // The old pointers must go now, since the next refresh deletes the boxes they point to.
  boxes.clear();
  leadingSpacer = nullptr;
  for (QAction* a : mnuPartitions->actions()) {
    mnuPartitions->removeAction(a);
    delete a;
  }
  lbxPartList->Clear();
  // 3-4.
  VDrive* d = gEngine->GetDrive(static_cast<uint32_t>(gSelectedDrive));
  if (!d) {
    refreshing_ = false;
    return;
  }
  const int W = pnlDiskMapBase->width();
  const int H = pnlDiskMapBase->height();
  mapWidthShown_ = W;
  DriveMapSizer sizer(d, W);
  leadingSpacer = NewSpacer(pnlDiskMapBase, 0, 0, H);
  // 5: a box a partition; the logical ones inside the extended box.
  const int n = d->GetPartitionCount();
  TPartPanel* extended = nullptr;
  int extX = 6, extLogicals = 0;
  int total = 0;
  std::vector<QWidget*> topLevel;  // boxes and spacers of the map base, in order
  for (int i = 0; i < n; ++i) {
    const VPartition* p = d->GetPartition(static_cast<uint16_t>(i));
    lbxPartList->Add(BuildPartitionRow(p), i);
    AddPartitionMenuItem(p, i);
    auto* box = new TPartPanel(this);
    box->setObjectName(QStringLiteral("partbox"));
    const int w = sizer.SizePanel(p);
    box->Tag = i;
    box->OnSelect = [this](TPartPanel* b) { UpdateCommandStates(b); };
    box->installEventFilter(this);
    SetPanelCapabilities(box, p);
    boxes.push_back(box);
    if (i == gSelectedPartition) {
      box->SetIsSelected(true);
    }
    // Relies on the extended partition coming before its logical ones; a logical one met earlier
    // is placed on the map base instead.
    if (IsLogical(p) && extended) {
      if (extLogicals > 0) {
        NewSpacer(extended, extX, 6, extended->height() - 12)->move(extX, 6);
        extX += 6;
      }
      box->setParent(extended);
      // Leaves a margin of 6 pixels above and below, and never asks for a negative height.
      box->setGeometry(extX, 6, w, std::max(0, extended->height() - 12));
      box->show();
      extX += w;
      ++extLogicals;
    } else {
      box->setParent(pnlDiskMapBase);
      box->setGeometry(0, 0, w, H);
      box->show();
      topLevel.push_back(box);
      topLevel.push_back(NewSpacer(pnlDiskMapBase, 0, 6, H));
      // Counts the box and the 6-pixel spacer behind it.
      total += w + 6;
      if (box->IsExtended) {
        extended = box;
        extX = 6;
        extLogicals = 0;
      }
    }
  }
  // 6.
  if (n > 0 && gSelectedPartition < n) lbxPartList->SetItemIndex(gSelectedPartition);
  // 7: the boxes are laid out to fill the width and 6 pixels more (the last
  // spacer); a few pixels over are shared out at the left, and when minimum
  // widths make them wider still they start at the left edge.
  int lead = 0;
  // With W = 600 and total = 604 the lead is (606 - 604) / 2 = 1 pixel.
  if (total > W && total - W <= 6) lead = (W + 6 - total) / 2;
  leadingSpacer->setGeometry(0, 0, lead, H);
  int x = lead;
  for (QWidget* w : topLevel) {
    w->move(x, 0);
    x += w->width();
  }
  // A selection past the last partition has no box, so null is passed and the commands are greyed.
  if (gSelectedPartition < n) UpdateCommandStates(boxes[static_cast<size_t>(gSelectedPartition)]);
  else UpdateCommandStates(nullptr);
  refreshing_ = false;
}

// Gives null for an index without a box, which PartPanelClick accepts and ignores.
TPartPanel* TdlgMain::FindPanel(int index) const {
  if (index < 0 || index >= static_cast<int>(boxes.size())) return nullptr;
  return boxes[static_cast<size_t>(index)];
}

void TdlgMain::CheckMenuItem(QMenu* menu, int index) {
  const QList<QAction*> items = menu->actions();
  for (QAction* a : items)
    if (a->isChecked()) {
      a->setChecked(false);
      break;
    }
  // An index outside the menu ticks nothing.
  if (index >= 0 && index < items.size()) items[index]->setChecked(true);
}

// Common end of selection by box, list and menu: it brings the global index, the menu tick, the
// list row and the box marks into line.
void TdlgMain::PartPanelClick(TPartPanel* box) {
  if (!box) return;
  gSelectedPartition = box->Tag;
  CheckMenuItem(mnuPartitions, box->Tag);
  if (!box->IsSelected()) {
    for (TPartPanel* b : boxes)
      if (b->IsSelected()) {
        b->SetIsSelected(false);
        // The loop can stop here because one box at most is selected at a time.
        break;
      }
    if (lbxPartList->ItemIndex() != box->Tag) {
      const bool was = refreshing_;
      // While the flag is up, RefreshDisplay returns at once, so changing the list row cannot
      // rebuild the boxes in use here. The earlier value is put back, not false, to keep an outer
      // refresh guarded.
      refreshing_ = true;
      lbxPartList->clearSelection();
      lbxPartList->SetItemIndex(box->Tag);
      refreshing_ = was;
    }
    box->SetIsSelected(true);
  }
}

// A right press on another partition moves the selection there; other buttons are ignored here.
void TdlgMain::PartPanelMouseDown(TPartPanel* box, Qt::MouseButton button) {
  if (button == Qt::RightButton && box && box->Tag != gSelectedPartition) PartPanelClick(box);
}

void TdlgMain::lbxPartListClick() {
  const int row = lbxPartList->ItemIndex();
  // Rows are added in partition order, so the row number is also the box index; a negative row
  // means no selection.
  if (row >= 0) PartPanelClick(FindPanel(row));
}

void TdlgMain::MenuPartitionClick(int index) {
  if (index != gSelectedPartition) {
    gSelectedPartition = index;
    PartPanelClick(FindPanel(index));
  } else {
    // Clicking a checkable item toggles it, so choosing the current partition again would clear
    // its tick; this restores it.
    CheckMenuItem(mnuPartitions, index);
  }
}

void TdlgMain::SelectDrive(int drive, bool fromMenu) {
  if (drive != gSelectedDrive) {
    // Set before the drive box is changed, so a further call for the same drive takes the else
    // branch and does not refresh again.
    gSelectedDrive = drive;
    // The old index belonged to the other drive, so selection starts at its first partition.
    gSelectedPartition = 0;
    RefreshDisplay();
    CheckMenuItem(mnuDrives, drive);
    // A call that did not come from the menu leaves the drive box as it is.
    if (fromMenu) cbxDrives->setCurrentIndex(drive);
    if (ui && ui->preferences && ui->preferences->GetDriveReadOnly(static_cast<uint32_t>(drive)))
      ui->MessageBox(856, 855, 1);
  } else {
    CheckMenuItem(mnuDrives, drive);
  }
}
