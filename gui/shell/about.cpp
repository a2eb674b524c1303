/*
 * Builds two information dialogs entirely in code. The About box lays out its texts and pictures,
 * then answers two buttons: one opens the support address through a Windows function looked up at
 * run time, the other shows the build number with the path and file time of the running program.
 * Message texts come from the string table by number, while captions and labels are literals. Both
 * constructors create and connect their widgets first and call CreateForm last, because FormCreate
 * works on widgets that must exist by then.
 */
#include "gui/shell/about.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include <cstring>

#include "engine/core/msgs/btformat.h"
#include "platform/forms/tapplication.h"
#include "platform/forms/vcl.h"
#include "platform/win32/win32api.h"

namespace {
QString Msg(int id) { return TlngForm::GetString(MsgId{id}); }

// The program's revision mark, kept by the version control of its source.
constexpr char kRevisionMark[] = "$Revision: 102 $";

// A new pixmap has undefined contents, so it is cleared to transparent first and the corners
// outside the rounded frame stay see-through. The frame covers 44 of the 48 pixels, starting at 2,
// which leaves a margin for its outline.
QPixmap ProductPicture(const QColor& colour, const QString& letters) {
  QPixmap pm(48, 48);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setBrush(colour);
  p.setPen(QPen(vcl::clBlack, 1));
  p.drawRoundedRect(2, 2, 44, 44, 6, 6);
  p.setPen(vcl::clWhite);
  QFont f = p.font();
  f.setBold(true);
  f.setPixelSize(18);
  p.setFont(f);
  p.drawText(QRect(2, 2, 44, 44), Qt::AlignCenter, letters);
  return pm;
}

using ShellExecuteFn = HINSTANCE (*)(HWND, const char*, const char*, const char*, const char*, int);
}  // namespace

// The search for the closing '$' starts after the colon, so the '$' that opens the mark is not
// taken for it. A null mark or one without a colon, such as "$Revision$", gives an empty string;
// without a closing '$' the rest of the text is returned. Spaces around the number are kept.
std::string TAboutBox::ExtractRevisionNumber(const char* mark) {
  if (!mark) return {};
  const char* colon = std::strchr(mark, ':');
  if (!colon) return {};
  const char* end = std::strchr(colon + 1, '$');
  return end ? std::string(colon + 1, end) : std::string(colon + 1);
}

TAboutBox::TAboutBox(TForm* owner) : TlngForm(owner) {
  setObjectName(QStringLiteral("AboutBox"));
  SetCaption(QStringLiteral("About Vantorel"));
  auto* root = new QVBoxLayout(this);
  Panel1 = new QWidget(this);
  auto* panel = new QHBoxLayout(Panel1);
  imgVTBmp = new QLabel(Panel1);
  imgVTBmp->setPixmap(ProductPicture(vcl::clNavy, QStringLiteral("VT")));
  imgVTBmp->setAlignment(Qt::AlignTop);
  panel->addWidget(imgVTBmp);
  auto* texts = new QVBoxLayout;
  ProductName = new QLabel(QStringLiteral("Vantorel"), Panel1);
  QFont big = ProductName->font();
  big.setBold(true);
  big.setPixelSize(16);
  ProductName->setFont(big);
  Version = new QLabel(Panel1);
  Version->setObjectName(QStringLiteral("Version"));
  VersionNum = new QPushButton(QStringLiteral("Current Build"), Panel1);
  VersionNum->setObjectName(QStringLiteral("VersionNum"));
  VersionNum->setFlat(true);
  // Together with the flat setting this makes the push button look like a link while it still
  // works as a button.
  VersionNum->setStyleSheet(QStringLiteral("QPushButton { color: #000080; text-decoration: underline; border: none; }"));
  VersionNum->setCursor(Qt::PointingHandCursor);
  // An auto-default button takes the Enter key when it has the focus. Switching this off here and
  // on Button1 leaves Enter to OKButton.
  VersionNum->setAutoDefault(false);
  Comments = new QLabel(QStringLiteral("Copyright (C) Kestrelond.  All rights reserved."), Panel1);
  Other = new QLabel(QStringLiteral("Vantorel and Kestrelond are trademarks of Kestrelond."), Panel1);
  Copyright = new QLabel(QStringLiteral("Portions of this product use third-party components under their licences."), Panel1);
  Warning = new QLabel(Panel1);
  Warning->setObjectName(QStringLiteral("Warning"));
  for (QLabel* l : {Comments, Other, Copyright, Warning}) l->setWordWrap(true);
  texts->addWidget(ProductName);
  auto* versionRow = new QHBoxLayout;
  versionRow->addWidget(Version);
  versionRow->addWidget(VersionNum);
  versionRow->addStretch(1);
  texts->addLayout(versionRow);
  for (QLabel* l : {Comments, Other, Copyright, Warning}) texts->addWidget(l);
  panel->addLayout(texts, 1);
  imgKLBmp = new QLabel(Panel1);
  imgKLBmp->setPixmap(ProductPicture(vcl::clMaroon, QStringLiteral("KL")));
  panel->addWidget(imgKLBmp);
  root->addWidget(Panel1, 1);
  auto* buttons = new QHBoxLayout;
  Button1 = new QPushButton(QStringLiteral("&Tech Support"), this);
  Button1->setObjectName(QStringLiteral("Button1"));
  OKButton = new QPushButton(QStringLiteral("OK"), this);
  OKButton->setObjectName(QStringLiteral("OKButton"));
  OKButton->setDefault(true);
  Button1->setAutoDefault(false);
  buttons->addWidget(Button1);
  buttons->addStretch(1);
  buttons->addWidget(OKButton);
  root->addLayout(buttons);
  Version->setText(Msg(25));
  connect(OKButton, &QPushButton::clicked, this, [this] { SetModalResult(mrOk); });
  connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
  connect(VersionNum, &QPushButton::clicked, this, [this] { VersionNumClick(); });
  resize(420, 260);
  CreateForm();
}

void TAboutBox::FormCreate() {
  // A hidden widget takes no room in the layout, so the texts get the width of this picture.
  imgKLBmp->hide();
  Warning->setText(Msg(26));
}

// Asks first, and goes on only after OK. A missing library and a missing function each have their
// own message; the library is released on both paths that follow a successful load.
void TAboutBox::Button1Click() {
  if (Application()->MessageBox(Msg(20), Msg(21), MB_OKCANCEL | MB_ICONINFORMATION, this) != IDOK) return;
  HMODULE shell = LoadLibraryA("SHELL32.DLL");
  if (!shell) {
    Application()->MessageBox(Msg(6), Msg(29), MB_OK | MB_ICONINFORMATION, this);
    return;
  }
  // GetProcAddress returns an untyped function pointer, so ShellExecuteFn has to match the real
  // parameter list of ShellExecuteA exactly.
  auto fn = reinterpret_cast<ShellExecuteFn>(GetProcAddress(shell, "ShellExecuteA"));
  if (!fn) {
    Application()->MessageBox(Msg(7), Msg(28), MB_OK | MB_ICONINFORMATION, this);
  } else {
    // The string is kept in a local because the call receives a bare pointer into it.
    const std::string address = Msg(9).toStdString();
    fn(nullptr, "open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  }
  FreeLibrary(shell);
}

// Joins two sources: the build number from the revision mark and the last write time of the
// program file on disk. If the file is not found or its time cannot be converted, the click shows
// nothing.
void TAboutBox::VersionNumClick() {
  const std::string build = ExtractRevisionNumber(kRevisionMark);
  const std::string path = Application()->ExeName().toStdString();
  WIN32_FIND_DATAA data{};
  HANDLE find = FindFirstFileA(path.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return;
  // The search is used just to read the file's data, which is already copied, so the handle can be
  // closed at once.
  FindClose(find);
  FILETIME local{};
  SYSTEMTIME t{};
  // The file time is in UTC. It is turned into local time before being split into date and clock
  // fields.
  if (!FileTimeToLocalFileTime(&data.ftLastWriteTime, &local) || !FileTimeToSystemTime(&local, &t)) return;
  // Message 8 is the format, so its placeholders must follow this argument order: path, build,
  // month, day, year, hour, minute. The time fields are 16-bit words and are widened to int.
  const std::string text = btFormatText(Msg(8).toStdString().c_str(), path, build, static_cast<int>(t.wMonth),
                                        static_cast<int>(t.wDay), static_cast<int>(t.wYear),
                                        static_cast<int>(t.wHour), static_cast<int>(t.wMinute));
  Application()->MessageBox(QString::fromStdString(text), Msg(2), MB_OK | MB_ICONINFORMATION, this);
}

namespace {
// The people behind this build, one a line.
const char* const kCredits[] = {
    "Vantorel was built by the Kestrelond partitioning team:",
    "",
    "Engine and file systems",
    "Boot-time program",
    "Windows layer and planning model",
    "Main window, dialogs and wizards",
    "Drive-letter remapping tool",
    "Partition diagnostic tool",
    "Console boot selector",
    "File database library and mover",
    "",
    "Testing and quality",
    "Documentation and help",
    "",
    "Thanks to everyone who reported a fault.",
};
}  // namespace

// The credits are copied line by line into a read-only text box, where the empty strings become
// blank lines.
TdlgCredits::TdlgCredits(TForm* owner) : TForm(owner) {
  setObjectName(QStringLiteral("dlgCredits"));
  SetCaption(QStringLiteral("Credits"));
  auto* root = new QVBoxLayout(this);
  Label1 = new QLabel(QStringLiteral("The following muscle was used to create this product:"), this);
  Memo1 = new QPlainTextEdit(this);
  Memo1->setObjectName(QStringLiteral("Memo1"));
  Memo1->setReadOnly(true);
  for (const char* line : kCredits) Memo1->appendPlainText(QString::fromLatin1(line));
  // Appending can leave the view at the end of the text, so the cursor goes back to the first
  // line.
  Memo1->moveCursor(QTextCursor::Start);
  btnClose = new QPushButton(QStringLiteral("&Close"), this);
  btnClose->setObjectName(QStringLiteral("btnClose"));
  btnClose->setDefault(true);
  root->addWidget(Label1);
  root->addWidget(Memo1, 1);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  row->addWidget(btnClose);
  root->addLayout(row);
  connect(btnClose, &QPushButton::clicked, this, [this] { Close(); });
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
  resize(360, 300);
  CreateForm();
}
