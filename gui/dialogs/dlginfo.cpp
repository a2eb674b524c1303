/*
 * Shows the usage, waste and layout figures of one partition in two passes. The constructor builds
 * all pages, creates the CI_INFO, hides the pages that do not fit its kind and fills in what is
 * already known. The first activation then runs the long gathering with a VTCPPB_INFBRIDGE
 * installed as the global ui; its Progress keeps the window responsive and turns a cancel into a
 * return code. Labels are found by string keys in values_ and texts_, so the keys used in
 * FillPages have to match those given to Row.
 */
#include "gui/dialogs/dlginfo.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "engine/core/kernel/progress.h"
#include "engine/core/kernel/uibridge.h"
#include "engine/core/msgs/btformat.h"
#include "engine/fs/fat/fatvol.h"
#include "gui/dialogs/vmodelqt.h"
#include "gui/shell/guinum.h"
#include "platform/forms/tapplication.h"
#include "platform/forms/vcl.h"

namespace {
QString Msg(int id) { return TlngForm::GetString(MsgId{id}); }
// Returns std::string because the result is handed to Fmt as a text argument; NQ gives the same
// digits as a QString for direct use in a label.
std::string N(uint64_t v) { return FormatThousands(v).toStdString(); }
QString NQ(uint64_t v) { return FormatThousands(v); }
QString MB(double mb) {
  // Without gCiUi the number is still shown, with one decimal and no regard to the user
  // interface's own format.
  return gCiUi ? QString::fromLatin1(gCiUi->FormatMB(mb, true)) : QString::number(mb, 'f', 1);
}
template <typename... A>
QString Fmt(int id, const A&... values) {
  // The converted bytes are kept in a local so that the pointer from constData stays valid for the
  // whole formatting call. The text goes through Latin-1 both ways.
  const QByteArray f = Msg(id).toLatin1();
  return QString::fromLatin1(btFormatText(f.constData(), values...).c_str());
}
const QString kNone = QStringLiteral("--");
}  // namespace

// --- VTCPPB_INFBRIDGE -------------------------------------------------------

int VTCPPB_INFBRIDGE::Progress(progress_info_tag* info, uint32_t cancel) {
  TdlgInfo* dlg = dialog;
  if (!dlg || !info) return 0;
  // A finished pass hides both widgets, so a further pass that reports progress brings them back
  // here.
  if (dlg->lblStatus->isHidden()) {
    dlg->lblStatus->show();
    dlg->progBar->show();
  }
  // Delivers waiting clicks and key presses, which is how reject gets to set the cancel flag
  // during the work. The flag is therefore tested again after each such call instead of being read
  // once at the top.
  Application()->ProcessMessages();
  if (!dlg->CancelPressed()) {
    dlg->btnCancel->setEnabled((cancel & 1) != 0);
    if (cancel & 2) dlg->progBar->SetProgress(info->bPercent);
    Application()->ProcessMessages();
  }
  if (!dlg->CancelPressed() && info->bPercent >= 100) {
    dlg->btnCancel->setText(GetString(1132));
    dlg->btnCancel->setEnabled(true);
    dlg->progBar->SetProgress(100);
    dlg->progBar->hide();
    dlg->lblStatus->hide();
    Application()->ProcessMessages();
  }
  // A cancel that arrives while bit 0 is clear is not lost: the flag stays set and takes effect at
  // the next call that allows stopping.
  if (dlg->CancelPressed()) return (cancel & 1) ? UIBRIDGE_NO : 0;
  return 0;
}

// --- TdlgInfo ---------------------------------------------------------------

TdlgInfo::TdlgInfo(TForm* owner) : TlngForm(owner) {
  SetCaption(QStringLiteral("Partition Information"));
  auto* v = new QVBoxLayout(this);
  lblStatus = new QLabel(QStringLiteral("Getting additional information"), this);
  lblStatus->setObjectName(QStringLiteral("lblStatus"));
  progBar = new TGauge(this);
  progBar->setObjectName(QStringLiteral("progBar"));
  progBar->setFixedHeight(16);
  progBar->ForeColor = vcl::clNavy;
  tabControl = new QTabWidget(this);
  tabControl->setObjectName(QStringLiteral("tabControl"));
  // Makes an empty grid page and starts its row counter at 0. The widget has no parent until
  // addTab hands it to the tab control. Column 2, the explanatory text, takes the spare width, and
  // top alignment keeps short pages from spreading their rows.
  auto page = [this](const char* name, const QString& title) {
    auto* w = new QWidget;
    w->setObjectName(QLatin1String(name));
    auto* g = new QGridLayout(w);
    g->setColumnStretch(2, 1);
    g->setAlignment(Qt::AlignTop);
    rows_[w] = 0;
    tabControl->addTab(w, title);
    return w;
  };
  tabDiskUsage = page("tabDiskUsage", QStringLiteral("Disk Usage"));
  tabClusterWaste = page("tabClusterWaste", QStringLiteral("Cluster Waste"));
  tabPartInfo = page("tabPartInfo", QStringLiteral("Partition Info"));
  tabFATInfo = page("tabFATInfo", QStringLiteral("FAT Info"));
  tabHPFSInfo = page("tabHPFSInfo", QStringLiteral("HPFS Info"));
  tabNTFSInfo = page("tabNTFSInfo", QStringLiteral("NTFS Info"));

  // Disk usage: bytes, megabytes and share of each, and the pie.
  for (const char* c : {"Used:", "Free:", "Bad:", "Total:"}) {
    const QString cap = QLatin1String(c);
    Row(tabDiskUsage, QStringLiteral("Usage ") + cap, cap, true);
    auto* pct = new QLabel(cap == QStringLiteral("Total:") ? QStringLiteral("100%") : QString(), tabDiskUsage);
    pct->setObjectName(QStringLiteral("pct") + cap.chopped(1));
    // Row has already moved the counter on, so the row just added is one less. The percentage goes
    // in column 3, beside value and text.
    static_cast<QGridLayout*>(tabDiskUsage->layout())->addWidget(pct, rows_[tabDiskUsage] - 1, 3);
    // Stored under its own prefix in texts_, so "Used:" gives "Pct Used:" next to "Usage Used:".
    // The total is fixed at 100% and is not touched again by FillPages.
    texts_[QStringLiteral("Pct ") + cap] = pct;
  }
  pctUsagePie = new TPieChart(tabDiskUsage);
  pctUsagePie->setObjectName(QStringLiteral("pctUsagePie"));
  pctUsagePie->setMinimumSize(180, 120);
  // All eight slices are zeroed, though only 1 to 3 are used: used in red, free in blue and bad in
  // yellow.
  for (int i = 1; i <= 8; ++i) pctUsagePie->SetValue(i, 0);
  pctUsagePie->SetColor(1, pieRed);
  pctUsagePie->SetColor(2, pieBlue);
  pctUsagePie->SetColor(3, pieYellow);
  static_cast<QGridLayout*>(tabDiskUsage->layout())->addWidget(pctUsagePie, rows_[tabDiskUsage]++, 0, 1, 4);

  // Cluster waste.
  lblCurClustSize = Row(tabClusterWaste, QStringLiteral("Current Cluster Size:"), QStringLiteral("Current Cluster Size:"));
  for (const char* c : {"Data:", "Wasted:", "Total:"})
    Row(tabClusterWaste, QStringLiteral("Waste ") + QLatin1String(c), QLatin1String(c), true);
  pnlBarArea = new QFrame(tabClusterWaste);
  pnlBarArea->setObjectName(QStringLiteral("pnlBarArea"));
  pnlBarArea->setFixedHeight(22);
  static_cast<QFrame*>(pnlBarArea)->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  // The two coloured labels are children of the frame without a layout; FillPages places them by
  // hand in proportion to data and waste.
  pnlDataPerc = new QLabel(pnlBarArea);
  pnlDataPerc->setObjectName(QStringLiteral("pnlDataPerc"));
  pnlDataPerc->setAlignment(Qt::AlignCenter);
  pnlDataPerc->setAutoFillBackground(true);
  pnlWastedPerc = new QLabel(pnlBarArea);
  pnlWastedPerc->setObjectName(QStringLiteral("pnlWastedPerc"));
  pnlWastedPerc->setAlignment(Qt::AlignCenter);
  pnlWastedPerc->setAutoFillBackground(true);
  {
    QPalette p = pnlWastedPerc->palette();
    p.setColor(QPalette::Window, QColor(255, 0, 0));
    p.setColor(QPalette::WindowText, Qt::white);
    pnlWastedPerc->setPalette(p);
  }
  static_cast<QGridLayout*>(tabClusterWaste->layout())->addWidget(pnlBarArea, rows_[tabClusterWaste]++, 0, 1, 4);
  mmoClustMsg = new QPlainTextEdit(tabClusterWaste);
  mmoClustMsg->setObjectName(QStringLiteral("mmoClustMsg"));
  mmoClustMsg->setReadOnly(true);
  mmoClustMsg->setFixedHeight(60);
  static_cast<QGridLayout*>(tabClusterWaste->layout())->addWidget(mmoClustMsg, rows_[tabClusterWaste]++, 0, 1, 4);

  for (const char* c : {"Partition type:", "Serial Number:", "First physical sector:", "Last physical sector:",
                        "Total physical sectors:", "Physical Geometry:"})
    Row(tabPartInfo, QLatin1String(c), QLatin1String(c), true);
  for (const char* c : {"Sectors per FAT:", "Root directory capacity:", "First FAT sector:", "First Data sector:"})
    Row(tabFATInfo, QLatin1String(c), QLatin1String(c));
  for (const char* c : {"Files:", "Directories:", "OS/2 EAs:", "VFAT LFNs:"})
    Row(tabFATInfo, QStringLiteral("FAT ") + QLatin1String(c), QLatin1String(c), true);
  for (const char* c : {"Partition status:", "DirBlock sectors:", "Free DirBlocks:", "HotFixes used:"})
    Row(tabHPFSInfo, QLatin1String(c), QLatin1String(c));
  for (const char* c : {"NTFS Version:", "Bytes per NTFS sector:", "Cluster size:", "First MFT Cluster:",
                        "File Record Size:"})
    Row(tabNTFSInfo, QLatin1String(c), QLatin1String(c));

  auto* row = new QHBoxLayout;
  row->addStretch();
  btnCancel = new QPushButton(QStringLiteral("Cancel"), this);
  btnCancel->setObjectName(QStringLiteral("btnCancel"));
  btnHelp = new QPushButton(QStringLiteral("&Help"), this);
  btnHelp->setObjectName(QStringLiteral("btnHelp"));
  btnCancel->setDefault(true);
  btnHelp->setAutoDefault(false);
  row->addWidget(btnCancel);
  row->addWidget(btnHelp);
  v->addWidget(lblStatus);
  v->addWidget(progBar);
  v->addWidget(tabControl, 1);
  v->addLayout(row);
  resize(460, 400);
  // The button goes through reject even after its caption has changed at the end of the gathering,
  // so Escape and the button share one path.
  connect(btnCancel, &QPushButton::clicked, this, [this] { reject(); });
  connect(btnHelp, &QPushButton::clicked, this, [this] { btnHelpClick(); });

  // On failure the item is dropped at once, so Item() returns null and FormActivate does nothing.
  // The error code is copied beforehand because it has to outlive the item; the creator reads it
  // through ItemError.
  item_ = std::make_unique<CI_INFO>();
  itemError_ = item_->lError;
  if (itemError_ != 0) {
    item_.reset();
  } else {
    SetCaption(Msg(541) + QString::fromLatin1(gCiUi ? gCiUi->GetPartitionCaption(item_->partition) : ""));
    const uint8_t k = item_->Kind();
    // Kinds 1 to 3 have usage figures. Any other kind shows just the Partition Info page, which
    // also decides the starting tab and the help topic.
    ShowPage(tabDiskUsage, k >= 1 && k <= 3);
    ShowPage(tabClusterWaste, k == EN_INFO_FAT);
    ShowPage(tabPartInfo, true);
    ShowPage(tabFATInfo, k == EN_INFO_FAT);
    ShowPage(tabHPFSInfo, k == EN_INFO_HPFS);
    ShowPage(tabNTFSInfo, k == EN_INFO_NTFS);
    tabControl->setCurrentWidget(k >= 1 && k <= 3 ? tabDiskUsage : tabPartInfo);
    HelpContext = k >= 1 && k <= 3 ? 201 : 203;
    mmoClustMsg->setPlainText(Msg(536));
    // First pass: shows what the item knows before Run. FormActivate calls this again with the
    // gathered figures.
    FillPages();
  }
  CreateForm();
}

// Takes the page's next free row and advances the counter, so call order decides the layout. Keys
// must be unique across all pages: a repeated key would replace the map entry and leave the
// earlier label on screen but out of reach of Set.
QLabel* TdlgInfo::Row(QWidget* page, const QString& key, const QString& caption, bool withText) {
  auto* g = static_cast<QGridLayout*>(page->layout());
  const int r = rows_[page]++;
  g->addWidget(new QLabel(caption, page), r, 0);
  auto* value = new QLabel(page);
  value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  value->setMinimumWidth(90);
  g->addWidget(value, r, 1);
  values_[key] = value;
  if (withText) {
    auto* text = new QLabel(page);
    g->addWidget(text, r, 2);
    texts_[key] = text;
  }
  return value;
}

// A key without a label is silently ignored. Leaving out the text clears the text label if the row
// has one, so a row's value and text have to be set in the same call.
void TdlgInfo::Set(const QString& key, const QString& value, const QString& text) {
  if (auto it = values_.find(key); it != values_.end()) it->second->setText(value);
  if (auto it = texts_.find(key); it != texts_.end()) it->second->setText(text);
}

QLabel* TdlgInfo::Value(const QString& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : it->second;
}

// Hides only the tab; the page and its labels stay alive, so they can still be written to.
void TdlgInfo::ShowPage(QWidget* page, bool on) { tabControl->setTabVisible(tabControl->indexOf(page), on); }

// Turns the low five bits into a comma-separated list; higher bits are ignored and 0 gives an
// empty string. Each bit has two message numbers, one for the start of the list and one for later
// places. For bits 6, bit 1 gives message 460, then a comma, then bit 2 gives 456.
QString TdlgInfo::HpfsStatusText(uint32_t bits) {
  QString out;
  const int ids[][2] = {{426, 426}, {460, 461}, {455, 456}, {463, 464}, {538, 539}};
  for (int b = 0; b < 5; ++b) {
    if (!(bits & (1u << b))) continue;
    if (!out.isEmpty()) out += QLatin1Char(',');
    // The comma has just been added, so the string is empty here only for the first entry; this
    // test must stay after it.
    out += Msg(out.isEmpty() ? ids[b][0] : ids[b][1]);
  }
  return out;
}

// Can be called repeatedly: it writes to existing labels and adds none. It does nothing until the
// item has valid information. Partition Info is filled for each kind, the usage figures for kinds
// 1 to 3, and then one branch fills the pages of the file system.
void TdlgInfo::FillPages() {
  if (!item_ || !item_->infoValid) return;
  CI_INFO& it = *item_;
  const EN_INFO_PLACE& pl = it.info.place;
  const uint8_t k = it.Kind();
  // Partition Info.
  Set(QStringLiteral("Partition type:"), QString::fromLatin1(it.typeText.c_str()));
  // Two groups of four hex digits, padded with zeros: 0x00120A3F becomes 0012:0A3F. Zero is shown
  // as message 537 instead.
  Set(QStringLiteral("Serial Number:"),
      it.serial == 0 ? Msg(537)
                     : QStringLiteral("%1:%2")
                           .arg(it.serial >> 16, 4, 16, QLatin1Char('0'))
                           .arg(it.serial & 0xFFFF, 4, 16, QLatin1Char('0'))
                           .toUpper());
  Set(QStringLiteral("First physical sector:"), NQ(pl.ulFirstSect),
      Fmt(555, N(pl.usFirstCyl), N(pl.usFirstHead), N(pl.usFirstSect)));
  Set(QStringLiteral("Last physical sector:"), NQ(pl.ulLastSect),
      Fmt(554, N(pl.usLastCyl), N(pl.usLastHead), N(pl.usLastSect)));
  Set(QStringLiteral("Total physical sectors:"), NQ(pl.ulNumSects),
      Fmt(573, MB(SectorsToMB(pl.ulNumSects)).toStdString()));
  // Falls back to a default geometry when the partition or its drive is absent. The cylinder count
  // prefers the gathered value and uses the geometry's only if that is 0.
  const VGeometry g = it.partition && it.partition->drive ? it.partition->drive->geometry : VGeometry{};
  Set(QStringLiteral("Physical Geometry:"),
      Fmt(562, N(pl.usDiskCyls ? pl.usDiskCyls : g.cylinders), N(g.heads), N(g.sectsPerTrack)));
  if (k < 1 || k > 3) return;

  // Disk Usage.
  Set(QStringLiteral("Usage Used:"), NQ(it.usedBytes), MB(it.usedMB) + QStringLiteral(" MB"));
  Set(QStringLiteral("Usage Free:"), NQ(it.freeBytes), MB(it.freeMB) + QStringLiteral(" MB"));
  Set(QStringLiteral("Usage Bad:"), NQ(it.badBytes), MB(it.badMB) + QStringLiteral(" MB"));
  Set(QStringLiteral("Usage Total:"), NQ(it.totalBytes), MB(it.totalMB) + QStringLiteral(" MB"));
  // Indexing the map directly relies on the constructor having made these labels; a misspelt key
  // would insert a null pointer and crash here, unlike in Set.
  texts_[QStringLiteral("Pct Used:")]->setText(QString::number(it.usedPct) + QLatin1Char('%'));
  texts_[QStringLiteral("Pct Free:")]->setText(QString::number(it.freePct) + QLatin1Char('%'));
  texts_[QStringLiteral("Pct Bad:")]->setText(QString::number(it.badPct) + QLatin1Char('%'));
  pctUsagePie->SetValue(1, static_cast<uint32_t>(it.usedPct));
  pctUsagePie->SetValue(2, static_cast<uint32_t>(it.freePct));
  pctUsagePie->SetValue(3, static_cast<uint32_t>(it.badPct));

  if (k == EN_INFO_FAT) {
    // Cluster Waste.
    lblCurClustSize->setText(it.clusterSize == 512 ? Fmt(557, 512)
                                                   : QString::fromLatin1(btFormatText(
                                                         TranslateText(QStringLiteral("%d K")).toLatin1().constData(),
                                                         static_cast<int>(it.clusterSize)).c_str()));
    QPalette dp = pnlDataPerc->palette();
    // The waste figures depend on the file check. Until it has valid results the rows show dashes
    // and the bar is plain white.
    if (it.checkInfoValid) {
      Set(QStringLiteral("Waste Data:"), NQ(it.dataBytes), MB(it.dataMB) + QStringLiteral(" MB"));
      Set(QStringLiteral("Waste Wasted:"), NQ(it.wastedBytes), MB(it.wastedMB) + QStringLiteral(" MB"));
      Set(QStringLiteral("Waste Total:"), NQ(it.allocatedBytes), MB(it.allocatedMB) + QStringLiteral(" MB"));
      // A share of 5 percent or less gets no text, as its strip would be too narrow; 6 is the
      // first that is labelled.
      pnlDataPerc->setText(it.dataPct > 5 ? QString::number(it.dataPct) + QStringLiteral(" %") : QString());
      pnlWastedPerc->setText(it.wastedPct > 5 ? QString::number(it.wastedPct) + QStringLiteral(" %") : QString());
      dp.setColor(QPalette::Window, QColor(0, 0, 255));
      dp.setColor(QPalette::WindowText, Qt::white);
    } else {
      for (const char* c : {"Waste Data:", "Waste Wasted:", "Waste Total:"}) Set(QLatin1String(c), kNone, kNone);
      pnlDataPerc->setText(QString());
      pnlWastedPerc->setText(QString());
      dp.setColor(QPalette::Window, Qt::white);
    }
    pnlDataPerc->setPalette(dp);
    // Two pixels are kept free on each side for the frame. With a width of 304 the area is 300,
    // and 25 percent waste gives 75 pixels on the right and 225 for data. Data takes the
    // remainder, so rounding leaves no gap; max guards against a negative width.
    const int area = std::max(0, pnlBarArea->width() - 4);
    const int wasted = it.checkInfoValid ? it.wastedPct * area / 100 : 0;
    pnlDataPerc->setGeometry(2, 2, area - wasted, pnlBarArea->height() - 4);
    pnlWastedPerc->setGeometry(2 + area - wasted, 2, wasted, pnlBarArea->height() - 4);

    // FAT Info.
    const EN_INFO_FAT_REC& f = it.info.fat;
    Set(QStringLiteral("Sectors per FAT:"), Fmt(564, N(f.usSectsPerFat ? f.usSectsPerFat : 0), N(f.ucNumFats)));
    // A FAT32 root directory is an ordinary cluster chain with no fixed capacity, so a message
    // replaces the entry and sector counts.
    Set(QStringLiteral("Root directory capacity:"),
        it.fsType == FS_FAT32 ? Msg(551) : Fmt(563, N(f.usRootEntries), N(f.usRootSects)));
    Set(QStringLiteral("First FAT sector:"), NQ(f.usFirstFatSect));
    Set(QStringLiteral("First Data sector:"), NQ(f.ulFirstDataSect));
    if (it.checkInfoValid) {
      // The raw check buffer may be read as FAT_CHECK_INFO only while checkInfoValid is set.
      const auto* c = reinterpret_cast<const FAT_CHECK_INFO*>(it.checkInfo);
      Set(QStringLiteral("FAT Files:"), NQ(c->ullFileBytes), Fmt(440, N(c->ulFiles), N(c->ulHiddenFiles)));
      Set(QStringLiteral("FAT Directories:"), NQ(c->ullDirBytes), Fmt(436, N(c->ulDirs), N(c->ulHiddenDirs)));
      Set(QStringLiteral("FAT OS/2 EAs:"), NQ(c->ulEaFileBytes), Fmt(432, N(c->ulFilesWithEas), N(c->ulDirsWithEas)));
      Set(QStringLiteral("FAT VFAT LFNs:"), NQ(c->ulLfnBytes), Fmt(434, N(c->ulLfnEntries), N(0)));
    } else {
      // A std::string, like the results of N, so the same messages can be formatted with dashes in
      // place of the counts.
      const std::string d = "--";
      Set(QStringLiteral("FAT Files:"), kNone, Fmt(440, d, d));
      Set(QStringLiteral("FAT Directories:"), kNone, Fmt(436, d, d));
      Set(QStringLiteral("FAT OS/2 EAs:"), kNone, Fmt(432, d, d));
      Set(QStringLiteral("FAT VFAT LFNs:"), kNone, Fmt(434, d, d));
    }
  } else if (k == EN_INFO_HPFS) {
    const EN_INFO_HPFS_REC& h = it.info.hpfs;
    Set(QStringLiteral("Partition status:"), HpfsStatusText(h.ulStatus));
    Set(QStringLiteral("DirBlock sectors:"), NQ(h.ulDirbandFirst) + QStringLiteral(" - ") + NQ(h.ulDirbandLast));
    Set(QStringLiteral("Free DirBlocks:"), Fmt(570, N(h.ulFreeDirblks), N(h.ulDirblks)));
    Set(QStringLiteral("HotFixes used:"), Fmt(569, N(h.ulHotfixesUsed), N(h.ulHotfixes)));
  } else if (k == EN_INFO_NTFS) {
    const EN_INFO_NTFS_REC& n = it.info.ntfs;
    Set(QStringLiteral("NTFS Version:"), QStringLiteral("%1.%2").arg(n.ucMajorVersion).arg(n.ucMinorVersion));
    Set(QStringLiteral("Bytes per NTFS sector:"), Fmt(571, N(n.usBytesPerSect)));
    // Sectors are taken as 512 bytes: one sector is shown as 512 bytes, while from two on the
    // count is halved to get K, so 8 sectors give 4.
    Set(QStringLiteral("Cluster size:"), n.ucSectsPerClust < 2
                                             ? Fmt(561, N(uint64_t{n.ucSectsPerClust} * 512), N(n.ucSectsPerClust))
                                             : Fmt(567, N(n.ucSectsPerClust / 2), N(n.ucSectsPerClust)));
    Set(QStringLiteral("First MFT Cluster:"), NQ(n.ulMftClust));
    Set(QStringLiteral("File Record Size:"),
        n.usFrsSize < 1024 ? Fmt(560, N(n.usFrsSize)) : Fmt(566, N(n.usFrsSize / 1024)));
  }
}

// Runs the gathering once, on the first activation. The flag is set before ProcessMessages,
// because handling messages there can activate the form again and would otherwise start a second
// run inside the first.
void TdlgInfo::FormActivate() {
  if (activated_ || !item_) return;
  activated_ = true;
  Application()->ProcessMessages();
  // The bridge takes over the preferences of the one it replaces, or null if there is none. It has
  // to know the dialog before Run, since Progress does nothing without it.
  auto bridge = std::make_unique<VTCPPB_INFBRIDGE>(ui ? ui->preferences : nullptr);
  bridge->dialog = this;
  UIBRIDGE* previous = ui;
  ui = bridge.get();
  gathering_ = true;
  item_->Run();
  gathering_ = false;
  lblStatus->hide();
  progBar->hide();
  btnCancel->setEnabled(true);
  btnCancel->setText(Msg(553));
  // After a cancel the figures may be incomplete, so the pages keep the contents of the first
  // pass.
  if (!cancelled_) FillPages();
  // The global is put back before the bridge is destroyed, so ui does not point to a deleted
  // object.
  ui = previous;
  bridge.reset();
  // Set again after the run has unwound, so a cancelled gathering ends with mrCancel even if the
  // dialog was only flagged from within it.
  if (cancelled_) SetModalResult(mrCancel);
}

void TdlgInfo::reject() {
  // Setting the flag is what stops a running gathering: the next Progress call sees it. The modal
  // result alone would not reach the code inside Run.
  cancelled_ = true;
  SetModalResult(mrCancel);
}

void TdlgInfo::closeEvent(QCloseEvent* e) {
  // Closing without a result chosen counts as a cancel. A cancel already noted is kept, and a
  // close that follows a set result does not add one.
  if (isVisible()) cancelled_ = cancelled_ || ModalResult() == 0;
  TlngForm::closeEvent(e);
}

// The help topic follows the open tab rather than the form's HelpContext; 201 stands for the Disk
// Usage page and is the default.
void TdlgInfo::btnHelpClick() {
  QWidget* p = tabControl->currentWidget();
  long ctx = 201;
  if (p == tabClusterWaste) ctx = 202;
  else if (p == tabPartInfo) ctx = 203;
  else if (p == tabFATInfo) ctx = 204;
  else if (p == tabNTFSInfo) ctx = 205;
  else if (p == tabHPFSInfo) ctx = 206;
  Application()->HelpContext(ctx);
}
