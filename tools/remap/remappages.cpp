/*
 * Builds the wizard's pages, the two batch forms and the check list that two of the pages share.
 * The constructors only lay out controls at fixed positions and set starting values; TfrmMain and
 * RunBatchFileMode later fill in lists, prompts and results and read the choices back. Page
 * constructors finish with FinishCreate and the batch forms with CreateForm, once their controls
 * exist. TMarkList holds the only real behaviour: it ties a check mark to a caller's object and
 * reports flips through OnFlip.
 */
#include "tools/remap/remappages.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "platform/forms/vcl.h"

namespace {

// The label belongs to parent, which deletes it. Text wraps inside the given width, but the box
// does not grow, so h must leave room for all wrapped lines or the end is cut off.
QLabel* Text(QWidget* parent, const QString& text, int x, int y, int w, int h, const char* name = "lblText") {
  auto* l = new QLabel(text, parent);
  l->setObjectName(QString::fromLatin1(name));
  l->setWordWrap(true);
  l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  l->setGeometry(x, y, w, h);
  return l;
}

void Header(TfrmBaseWizardPage* p, const char* text) { p->lblPageHeader->setText(QString::fromLatin1(text)); }

QString Msg(int id) { return TlngForm::GetString(MsgId{id}); }

}  // namespace

// --- TMarkList ------------------------------------------------------------------

TMarkList::TMarkList(QWidget* parent) : QListWidget(parent) {
  setSelectionMode(QAbstractItemView::SingleSelection);
  setIconSize(QSize(16, 16));
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
}

void TMarkList::AddLine(const QString& text, bool marked, void* object, const QIcon& icon, const QColor& colour) {
  // Passing the list as parent already appends the item; a separate addItem is not needed.
  auto* it = new QListWidgetItem(icon, text, this);
  it->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
  it->setCheckState(marked ? Qt::Checked : Qt::Unchecked);
  // The pointer is stored as an integer and Object() turns it back. The list does not own the
  // object, so the caller must keep it alive as long as the row is used.
  it->setData(Qt::UserRole, QVariant::fromValue(reinterpret_cast<quintptr>(object)));
  // Leaves two pixels beyond the 16-pixel icon in each row.
  it->setSizeHint(QSize(0, 18));
  if (colour.isValid()) it->setForeground(colour);
  // The new item is already counted, so this is true for the first line only. It gives the list a
  // current row, so that Space works before any click.
  if (count() == 1) setCurrentRow(0);
}

bool TMarkList::Marked(int row) const {
  const QListWidgetItem* it = item(row);
  // item() gives null for a row outside the list, which counts as not marked.
  return it && it->checkState() == Qt::Checked;
}

void* TMarkList::Object(int row) const {
  const QListWidgetItem* it = item(row);
  // Null means either no such row or a row added without an object; callers have to test it.
  return it ? reinterpret_cast<void*>(it->data(Qt::UserRole).value<quintptr>()) : nullptr;
}

// The one place that calls OnFlip, after the mark is set and with the new state. AddLine sets its
// mark directly, so filling a list reports nothing.
void TMarkList::Flip(int row) {
  QListWidgetItem* it = item(row);
  if (!it) return;
  const bool now = it->checkState() != Qt::Checked;
  it->setCheckState(now ? Qt::Checked : Qt::Unchecked);
  if (OnFlip) OnFlip(row, now);
}

void TMarkList::mousePressEvent(QMouseEvent* e) {
  QListWidget::mousePressEvent(e);
  // A press below the last line gives row -1 and flips nothing.
  const int row = indexAt(e->position().toPoint()).row();
  if (row >= 0) {
    setCurrentRow(row);
    Flip(row);
  }
}

void TMarkList::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Space) {
    // Space is not passed on to the base class, which toggles a checkable item itself and would
    // undo this flip. In an empty list the current row is -1, and Flip ignores it.
    Flip(currentRow());
    return;
  }
  QListWidget::keyPressEvent(e);
}

// --- Pages ------------------------------------------------------------------------

TfrmIntro::TfrmIntro(TForm* owner) : TfrmBaseWizardPage(owner) {
  Header(this, "Introduction");
  Text(this,
       QStringLiteral("After partitions were added, deleted or given new drive letters, programs and settings may "
                      "still name the old drive letter.\n\nLettrune searches the files of your local drives and the "
                      "registry for paths that use a drive letter that changed, and changes them to the new letter."
                      "\n\nPlease close all other applications before continuing."),
       16, 40, 340, 190);
  FinishCreate();
}

TfrmNumChanges::TfrmNumChanges(TForm* owner) : TfrmBaseWizardPage(owner) {
  Header(this, "Drive Letter Changes");
  Text(this, QStringLiteral("How many drive letters changed?"), 16, 40, 340, 20);
  radOneDrive = new QRadioButton(QStringLiteral("&Only one drive letter changed"), this);
  radOneDrive->setObjectName(QStringLiteral("radOneDrive"));
  radOneDrive->setGeometry(32, 80, 320, 20);
  // Both buttons have the same parent, so Qt keeps them exclusive. With one checked from the start
  // there is always an answer for TfrmMain, which reads only this one to choose the path through
  // the pages.
  radOneDrive->setChecked(true);
  radMoreThanOneDrive = new QRadioButton(QStringLiteral("&More than one drive letter changed"), this);
  radMoreThanOneDrive->setObjectName(QStringLiteral("radMoreThanOneDrive"));
  radMoreThanOneDrive->setGeometry(32, 108, 320, 20);
  FinishCreate();
}

TfrmMultiDriveHelp::TfrmMultiDriveHelp(TForm* owner) : TfrmBaseWizardPage(owner) {
  Header(this, "Multiple Drive Letter Changes");
  // The order matters because each pass changes every reference to its old letter. If E: to F: ran
  // before F: to G:, the references just moved to F: would be carried on to G: with the others.
  Text(this,
       QStringLiteral("Lettrune updates paths for one drive letter at a time. It is important to handle each drive "
                      "letter in the correct order.\n\nAfter adding a partition: start with the highest drive letter "
                      "that changed (for example F: to G: before E: to F:).\n\nAfter deleting a partition: start with "
                      "the lowest drive letter that changed (for example E: to D: before F: to E:)."),
       16, 40, 340, 200);
  FinishCreate();
}

TfrmSelectDrives::TfrmSelectDrives(TForm* owner) : TfrmBaseWizardPage(owner) {
  Header(this, "Original and New Drive Letter Selection");
  QFont hf = lblPageHeader->font();
  hf.setPixelSize(14);  // the longest header: whole at the page's width
  lblPageHeader->setFont(hf);
  Text(this, QStringLiteral("Select the drive letter the partition had before and the drive letter it has now."), 16,
       40, 340, 32);
  auto* l1 = Text(this, QStringLiteral("&Original drive letter:"), 32, 92, 150, 18, "lblFrom");
  auto* l2 = Text(this, QStringLiteral("&New drive letter:"), 32, 132, 150, 18, "lblTo");
  cbxFrom = new QComboBox(this);
  cbxFrom->setObjectName(QStringLiteral("cbxFrom"));
  cbxFrom->setGeometry(190, 88, 80, 22);
  cbxTo = new QComboBox(this);
  cbxTo->setObjectName(QStringLiteral("cbxTo"));
  cbxTo->setGeometry(190, 128, 80, 22);
  // Both boxes hold all 26 letters, only rotated so that the likelier ones come first: D: to Z:
  // then A: to C: here, E: to Z: then A: to D: below. The search reads the text, never the index,
  // so the order can be changed freely.
  for (char c = 'D'; c <= 'Z'; ++c) cbxFrom->addItem(QString(QChar(c)) + QLatin1Char(':'));
  for (char c = 'A'; c <= 'C'; ++c) cbxFrom->addItem(QString(QChar(c)) + QLatin1Char(':'));
  for (char c = 'E'; c <= 'Z'; ++c) cbxTo->addItem(QString(QChar(c)) + QLatin1Char(':'));
  for (char c = 'A'; c <= 'D'; ++c) cbxTo->addItem(QString(QChar(c)) + QLatin1Char(':'));
  // Must follow the filling, as Qt selects the first item added to an empty box. With -1 nothing
  // is chosen, which is how CheckDrives notices a missing selection.
  cbxFrom->setCurrentIndex(-1);
  cbxTo->setCurrentIndex(-1);
  // The buddy makes the label's Alt key move the focus to its box.
  l1->setBuddy(cbxFrom);
  l2->setBuddy(cbxTo);
  FinishCreate();
}

TfrmSearching::TfrmSearching(TForm* owner) : TfrmBaseWizardPage(owner) {
  Header(this, "Searching for Drive Letter Paths");
  // Starts empty; RunSearch sets one text for the file scan and another for the registry scan.
  lblActionPrompt = Text(this, QString(), 16, 80, 340, 18, "lblActionPrompt");
  barProgress = new TGauge(this);
  barProgress->setObjectName(QStringLiteral("barProgress"));
  barProgress->setGeometry(16, 110, 340, 20);
  lblContinue->setText(QStringLiteral("Click Cancel to stop the search."));
  FinishCreate();
}

TfrmResults::TfrmResults(TForm* owner) : TfrmBaseWizardPage(owner) {
  Header(this, "Search Results");
  Text(this, QStringLiteral("Files found:"), 32, 48, 180, 18);
  Text(this, QStringLiteral("Registry values found:"), 32, 72, 180, 18);
  // The zeros are only starting texts; PageShown writes the real counts whenever the page appears.
  lblFilesFound = Text(this, QStringLiteral("0"), 220, 48, 100, 18, "lblFilesFound");
  lblRegisterFound = Text(this, QStringLiteral("0"), 220, 72, 100, 18, "lblRegisterFound");
  radChangeAll = new QRadioButton(QStringLiteral("Change &ALL paths found"), this);
  radChangeAll->setObjectName(QStringLiteral("radChangeAll"));
  radChangeAll->setGeometry(32, 120, 320, 20);
  // The direct way is preselected: Next then changes everything still selected, without showing
  // the list.
  radChangeAll->setChecked(true);
  radViewChanges = new QRadioButton(QStringLiteral("&View changes to be made"), this);
  radViewChanges->setObjectName(QStringLiteral("radViewChanges"));
  radViewChanges->setGeometry(32, 148, 320, 20);
  FinishCreate();
}

TfrmDetailedResults::TfrmDetailedResults(TForm* owner) : TfrmBaseWizardPage(owner) {
  Header(this, "Detailed Search Results");
  // Filled by TfrmMain::FillResults each time the user chooses to view the changes.
  lstResults = new TMarkList(this);
  lstResults->setObjectName(QStringLiteral("lstResults"));
  lstResults->setGeometry(16, 36, 340, 206);
  lblContinue->setText(QStringLiteral("Click a line (or press Space) to leave it out. Click Next to continue."));
  FinishCreate();
}

TfrmChanging::TfrmChanging(TForm* owner) : TfrmBaseWizardPage(owner) {
  Header(this, "Changing Drive Letters");
  lblActionPrompt = Text(this, QStringLiteral("Changing drive letters..."), 16, 80, 340, 18, "lblActionPrompt");
  barProgress = new TGauge(this);
  barProgress->setObjectName(QStringLiteral("barProgress"));
  barProgress->setGeometry(16, 110, 340, 20);
  lblContinue->setText(QStringLiteral("Click Cancel to stop."));
  FinishCreate();
}

TfrmComplete::TfrmComplete(TForm* owner) : TfrmBaseWizardPage(owner) {
  // Only the starting text: PageShown replaces it with "Process Incomplete" when something failed
  // or was skipped.
  Header(this, "Process Complete!");
  lblSummary = Text(this, QString(), 16, 40, 340, 110, "lblSummary");
  // This prompt and the button below are hidden by PageShown when only one drive letter changed.
  lblStartAgainPrompt = Text(this, QStringLiteral("To change the paths of another drive letter, click Start Again."),
                             16, 160, 340, 32, "lblStartAgainPrompt");
  btnStartAgain = new QPushButton(QStringLiteral("&Start Again"), this);
  btnStartAgain->setObjectName(QStringLiteral("btnStartAgain"));
  btnStartAgain->setGeometry(16, 200, 98, 26);
  lblContinue->setText(QStringLiteral("Click Finish to close Lettrune."));
  FinishCreate();
}

TfrmSearchDrives::TfrmSearchDrives(TForm* owner) : TfrmBaseWizardPage(owner) {
  Header(this, "Drives to include in search");
  Text(this, QStringLiteral("Click a drive (or press Space) to leave it out of the search."), 16, 36, 340, 18);
  // Filled once with the fixed drives by TfrmMain::FillDrives; the marks are read when the search
  // starts.
  lstResults = new TMarkList(this);
  lstResults->setObjectName(QStringLiteral("lstResults"));
  lstResults->setGeometry(16, 58, 340, 184);
  FinishCreate();
}

// --- Batch forms --------------------------------------------------------------------

TConfirmMappingsForm::TConfirmMappingsForm(TForm* owner) : TlngForm(owner) {
  setWindowTitle(QStringLiteral("Confirm New Drive Mappings"));
  setFixedSize(520, 300);
  Label1 = Text(this, QStringLiteral("Lettrune by Kestrelond"), 12, 10, 496, 18, "Label1");
  QFont f = Label1->font();
  f.setBold(true);
  Label1->setFont(f);
  Label2 = Text(this, Msg(114), 12, 32, 496, 48, "Label2");
  lbxMappings = new QListWidget(this);
  lbxMappings->setObjectName(QStringLiteral("lbxMappings"));
  lbxMappings->setGeometry(12, 84, 496, 166);
  Button1 = new QPushButton(QStringLiteral("&OK"), this);
  Button1->setObjectName(QStringLiteral("Button1"));
  Button1->setGeometry(306, 262, 98, 26);
  // Enter confirms the mappings.
  Button1->setDefault(true);
  Button2 = new QPushButton(QStringLiteral("&Cancel"), this);
  Button2->setObjectName(QStringLiteral("Button2"));
  Button2->setGeometry(410, 262, 98, 26);
  // Ends ShowModal with this result. RunBatchFileMode goes on only for mrOk; any other result
  // opens the wizard.
  connect(Button1, &QPushButton::clicked, this, [this] { SetModalResult(mrOk); });
  connect(Button2, &QPushButton::clicked, this, [this] { SetModalResult(mrCancel); });
  CreateForm();
}

TfrmCommandLineProgress::TfrmCommandLineProgress(TForm* owner) : TlngForm(owner) {
  setWindowTitle(QStringLiteral("Lettrune"));
  setFixedSize(400, 170);
  lblTitle = Text(this, QStringLiteral("Updating drive references"), 12, 10, 376, 18, "lblTitle");
  QFont f = lblTitle->font();
  f.setBold(true);
  lblTitle->setFont(f);
  lblStatus = Text(this, QString(), 12, 36, 376, 32, "lblStatus");
  lblDrives = Text(this, QString(), 12, 70, 376, 18, "lblDrives");
  barProgress = new TGauge(this);
  barProgress->setObjectName(QStringLiteral("barProgress"));
  barProgress->setGeometry(12, 96, 376, 20);
  btnCancel = new QPushButton(QStringLiteral("&Cancel"), this);
  btnCancel->setObjectName(QStringLiteral("btnCancel"));
  btnCancel->setGeometry(151, 130, 98, 26);
  // Sets a flag and leaves the form open. The bridge reads it at the next progress report, and
  // RunBatchFileMode clears it once before the first mapping, so one click stops the whole chain
  // and not just the current letter.
  connect(btnCancel, &QPushButton::clicked, this, [this] { cancelTag = 1; });
  CreateForm();
}
