/*
 * Shows what each cluster size from 512 bytes to 64 K would cost on the selected partition and
 * plans the change to the one chosen. The constructor builds a CI_RESIZE_CLUSTERS item, which
 * supplies the valid sizes and the figures for the bars; a choice in the list goes into the item,
 * and the display is then read back from it. OK runs the item. If the item could not be built, the
 * dialog stays empty and OK acts as Cancel.
 */
#include "gui/dialogs/dlgclusters.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "engine/core/kernel/kspref.h"
#include "engine/core/kernel/uibridge.h"
#include "gui/dialogs/vmodelqt.h"
#include "gui/shell/guinum.h"
#include "gui/shell/vtbridge.h"
#include "platform/forms/tapplication.h"
#include "platform/forms/vcl.h"

namespace {
QString Msg(int id) { return TlngForm::GetString(MsgId{id}); }
// Index i stands for 512 << i bytes in both tables, in the rows and in the bits of the valid-size
// mask, so index 3 is 4096 everywhere. These names go into object names, the texts below are
// displayed.
const char* const kNames[8] = {"512", "1K", "2K", "4K", "8K", "16K", "32K", "64K"};
const char* const kTexts[8] = {"512", "1 K", "2 K", "4 K", "8 K", "16 K", "32 K", "64 K"};
const QColor kUsedColor(0, 0, 255);
const QColor kWastedColor(255, 0, 0);
constexpr int kBevel = 1;

QString MBText(uint32_t sectors) {
  // The formatter's text lasts only until its next call; fromLatin1 copies it, so two sizes can be
  // joined in one expression. Without the services object the size gets one decimal.
  return gCiUi ? QString::fromLatin1(gCiUi->FormatMB(SectorsToMB(sectors), true))
               : QString::number(SectorsToMB(sectors), 'f', 1);
}

// Without a bridge or its preferences, 64 K clusters count as not allowed.
bool Allow64K() { return ui && ui->preferences && ui->preferences->GetAllow64KClusters(); }

QLabel* Part(QWidget* parent, const QString& name, const QColor& c) {
  auto* l = new QLabel(parent);
  l->setObjectName(name);
  l->setAlignment(Qt::AlignCenter);
  // Without this Qt would not paint the label's background, and the part's colour would not show.
  l->setAutoFillBackground(true);
  QPalette p = l->palette();
  p.setColor(QPalette::Window, c);
  p.setColor(QPalette::WindowText, Qt::white);
  l->setPalette(p);
  return l;
}
}  // namespace

TdlgClustAnalysis::TdlgClustAnalysis(TForm* owner) : TlngForm(owner) {
  SetCaption(QStringLiteral("Resize Clusters"));
  auto* v = new QVBoxLayout(this);
  auto* g = new QGridLayout;
  const char* heads[] = {"Cluster Size", "Used", "Wasted", "Wasted", "Notes"};
  // The second and third headings both stand over the bar, which spans two columns; the fourth
  // heads the wasted size in figures.
  for (int c = 0; c < 5; ++c) g->addWidget(new QLabel(QLatin1String(heads[c]), this), 0, c);
  for (int i = 0; i < 8; ++i) {
    const QString n = QLatin1String(kNames[i]);
    Row& r = rows[static_cast<size_t>(i)];
    g->addWidget(new QLabel(QLatin1String(kTexts[i]), this), i + 1, 0);
    r.bar = new QFrame(this);
    r.bar->setObjectName(QStringLiteral("pnl") + n + QStringLiteral("Bar"));
    r.bar->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    r.bar->setLineWidth(kBevel);
    r.bar->setFixedSize(200, 16);
    r.bar->setEnabled(false);
    r.used = Part(r.bar, QStringLiteral("pnl") + n + QStringLiteral("BarUsed"), kUsedColor);
    r.waste = Part(r.bar, QStringLiteral("pnl") + n + QStringLiteral("BarWaste"), kWastedColor);
    g->addWidget(r.bar, i + 1, 1, 1, 2);
    r.wasted = new QLabel(this);
    r.wasted->setObjectName(QStringLiteral("lblWasted") + n);
    r.wasted->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    r.wasted->setMinimumWidth(70);
    g->addWidget(r.wasted, i + 1, 3);
    r.notes = new QLabel(Msg(108), this);
    r.notes->setObjectName(QStringLiteral("lblPartSize") + n);
    r.notes->setMinimumWidth(150);
    g->addWidget(r.notes, i + 1, 4);
  }
  v->addLayout(g);
  auto* legend = new QHBoxLayout;
  lpnUsed = new TLegendPanel(this);
  lpnUsed->setObjectName(QStringLiteral("lpnUsed"));
  lpnUsed->SetColor(kUsedColor);
  lpnUsed->setFixedSize(14, 14);
  lpnWasted = new TLegendPanel(this);
  lpnWasted->setObjectName(QStringLiteral("lpnWasted"));
  lpnWasted->SetColor(kWastedColor);
  lpnWasted->setFixedSize(14, 14);
  legend->addWidget(lpnUsed);
  legend->addWidget(new QLabel(QStringLiteral("Used"), this));
  legend->addSpacing(12);
  legend->addWidget(lpnWasted);
  legend->addWidget(new QLabel(QStringLiteral("Wasted"), this));
  legend->addStretch();
  v->addLayout(legend);
  auto* f = new QGridLayout;
  lblCurClustSizeVal = new QLabel(this);
  lblCurClustSizeVal->setObjectName(QStringLiteral("lblCurClustSizeVal"));
  cbxClustSize = new TComboBoxInt(this);
  cbxClustSize->setObjectName(QStringLiteral("cbxClustSize"));
  lblCurPartSizeVal = new QLabel(this);
  lblCurPartSizeVal->setObjectName(QStringLiteral("lblCurPartSizeVal"));
  lblNewPartSizeVal = new QLabel(this);
  lblNewPartSizeVal->setObjectName(QStringLiteral("lblNewPartSizeVal"));
  f->addWidget(new QLabel(QStringLiteral("Current cluster size:"), this), 0, 0);
  f->addWidget(lblCurClustSizeVal, 0, 1);
  f->addWidget(new QLabel(QStringLiteral("New cluster size:"), this), 1, 0);
  f->addWidget(cbxClustSize, 1, 1);
  f->addWidget(new QLabel(QStringLiteral("Current partition size:"), this), 0, 2);
  f->addWidget(lblCurPartSizeVal, 0, 3);
  f->addWidget(new QLabel(QStringLiteral("New partition size:"), this), 1, 2);
  f->addWidget(lblNewPartSizeVal, 1, 3);
  v->addLayout(f);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  btnOK = new QPushButton(QStringLiteral("OK"), this);
  btnCancel = new QPushButton(QStringLiteral("Cancel"), this);
  btnHelp = new QPushButton(QStringLiteral("&Help"), this);
  btnOK->setDefault(true);
  btnCancel->setAutoDefault(false);
  btnHelp->setAutoDefault(false);
  buttons->addWidget(btnOK);
  buttons->addWidget(btnCancel);
  buttons->addWidget(btnHelp);
  v->addLayout(buttons);
  connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });
  connect(btnCancel, &QPushButton::clicked, this, [this] { SetModalResult(mrCancel); });
  connect(btnHelp, &QPushButton::clicked, this, [this] { ShowHelp(); });

  // The item binds itself to the main window's selection at this point. After an error it is
  // dropped and just its code is kept, so the other methods test the pointer before using it.
  item_ = std::make_unique<CI_RESIZE_CLUSTERS>();
  itemError_ = item_->lError;
  if (itemError_ != 0) {
    item_.reset();
  } else {
    SetCaption(Caption() + QStringLiteral(" - ") +
               QString::fromLatin1(gCiUi ? gCiUi->GetPartitionCaption(item_->partition) : ""));
    lblCurPartSizeVal->setText(MBText(item_->sizeAtStart) + Msg(107));
    const uint32_t c = item_->GetClusterSize();
    // Anything up to 512 shows as 512, since dividing by 1024 would give 0; 4096 shows as 4 K.
    lblCurClustSizeVal->setText(c <= 512 ? QStringLiteral("512") : QString::number(c / 1024) + QStringLiteral(" K"));
    const uint32_t valid = item_->GetValidClusterSizes();
    bool listedBefore = false;
    for (int i = 0; i < 8; ++i) {
      Row& r = rows[static_cast<size_t>(i)];
      // Bit i of the mask stands for 512 << i, and 64 K needs the preference as well. With bits 3
      // and 4 set, 4 K and 8 K are listed; the three smaller sizes get note 108 and the three
      // larger ones 112.
      const bool listed = (valid & (1u << i)) && (i < 7 || Allow64K());
      if (listed) {
        cbxClustSize->Add(i == 7 ? QStringLiteral("64 K (NT)") : QLatin1String(kTexts[i]), 512 << i);
        r.bar->setEnabled(true);
        // The empty note marks the row for DrawBars, which fills in the partition size range; the
        // notes therefore have to be settled before it is called.
        r.notes->setText(QString());
        listedBefore = true;
      } else {
        r.notes->setText(Msg(listedBefore ? 112 : 108));
      }
    }
    // Qt emits activated for a user's choice alone, so UpdateDisplay can set the selection without
    // coming back here.
    connect(cbxClustSize, &QComboBox::activated, this, [this](int i) {
      item_->SetClusterSize(static_cast<uint32_t>(cbxClustSize->GetVal(i)));
      UpdateDisplay();
    });
    DrawBars();
    UpdateDisplay();
  }
  HelpContext = 94;
  CreateForm();
}

void TdlgClustAnalysis::FormCreate() { Application()->SetScreenCursor(crDefault); }

// Lays the bars out again for the shown window. Notes filled by the first call are no longer empty
// and stay as they are.
void TdlgClustAnalysis::showEvent(QShowEvent* e) {
  TlngForm::showEvent(e);
  if (item_) DrawBars();
}

void TdlgClustAnalysis::DrawBars() {
  if (!item_) return;
  // A bar of 200 pixels has 198 inside its border of one pixel on each side.
  const int usable = rows[0].bar->width() - 2 * kBevel;
  for (int i = 0; i < 8; ++i) {
    Row& r = rows[static_cast<size_t>(i)];
    uint32_t occupied = 0, wasted = 0, mn = 0, mx = 0;
    item_->GetClusterSizeLimits(512u << i, &occupied, &wasted, &mn, &mx);
    int pu = 0, pw = 0, third = 0;
    // The occupied figure includes the waste, so used is the difference, held at 0 if the waste is
    // larger.
    CalcPercentages(occupied >= wasted ? occupied - wasted : 0, wasted, 0, &pu, &pw, &third);
    // A part of 10 percent or less, about 20 pixels, gets no label.
    r.used->setText(pu > 10 ? QString::number(pu) + QLatin1Char('%') : QString());
    r.waste->setText(pw > 10 ? QString::number(pw) + QLatin1Char('%') : QString());
    const int ww = static_cast<int>(VT_GUI::PercentOf(pw, static_cast<uint32_t>(std::max(0, usable))));
    const int h = r.bar->height() - 2 * kBevel;
    // The wasted part sits at the right edge and the used part takes the remainder, so rounding
    // leaves no gap. With 50 pixels wasted, used covers 148 from position 1 and waste begins at
    // 149.
    r.waste->setGeometry(kBevel + usable - ww, kBevel, ww, h);
    r.used->setGeometry(kBevel, kBevel, usable - ww, h);
    r.wasted->setText(MBText(wasted) + Msg(105));
    if (r.notes->text().isEmpty()) r.notes->setText(MBText(mn) + QStringLiteral(" - ") + MBText(mx) + Msg(104));
  }
  // Overrides whatever note the row had, so the user sees the preference's note for 64 K.
  if (!Allow64K()) rows[7].notes->setText(Msg(110));
}

// The item's cluster size decides, not the list: if the two differ, the matching entry is
// selected. A size that is not listed leaves the selection alone.
void TdlgClustAnalysis::UpdateDisplay() {
  if (!item_) return;
  const int want = static_cast<int>(item_->GetClusterSize());
  if (cbxClustSize->GetVal(TComboBoxInt::kSelected) != want)
    for (int i = 0; i < cbxClustSize->count(); ++i)
      if (cbxClustSize->GetVal(i) == want) cbxClustSize->SetItemIndex(i);
  lblNewPartSizeVal->setText(MBText(item_->GetPlannedSize()) + Msg(106));
}

void TdlgClustAnalysis::btnOKClick() {
  if (!item_) {
    SetModalResult(mrCancel);
    return;
  }
  if (item_->ClusterSizeChanged()) {
    if (auto* b = dynamic_cast<VTCPPB_UIBRIDGE*>(ui)) {
      // The used sectors and the start are read before Run plans the change. A missing file system
      // or a negative count is passed on as 0.
      const int32_t used = item_->partition->fs ? item_->partition->fs->GetUsedSects() : 0;
      b->WatchFreedSpace(gSelectedDrive, item_->partition->Start(), used < 0 ? 0u : static_cast<uint32_t>(used));
    }
  }
  hide();
  // Lets the hidden dialog disappear from the screen before the item runs.
  Application()->ProcessMessages();
  const int rc = item_->Run();
  // A failure is reported first and then ends the dialog with the cancel result, so mrOk tells the
  // caller that the item ran successfully.
  if (rc != 0) {
    if (ui) ui->DisplayError(rc, 96, 0, 0, 0);
    SetModalResult(mrCancel);
    return;
  }
  SetModalResult(mrOk);
}
