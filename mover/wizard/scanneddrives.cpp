/*
 * Keeps the set of drive letters to scan and lets the user edit it. FScannedDrives starts from the
 * fixed drives and lets the registry value replace them. The dialog owns one such object, ticks
 * its rows from it and writes back only on accept. Each row carries its upper-case letter as item
 * data, which is how the ticks turn back into a string.
 */
#include "mover/wizard/scanneddrives.h"

#include <QApplication>
#include <QFontMetrics>
#include <QHeaderView>
#include <QPushButton>
#include <QStyle>

#include <algorithm>
#include <cstring>

#include "platform/utility/basewizard.h"
#include "platform/utility/controls.h"
#include "platform/utility/resources.h"
#include "platform/utility/utility.h"

namespace {
const char* kKey = "Software\\Kestrelond\\Mover";

std::vector<std::string> Roots() {
  std::vector<std::string> out;
  char buf[127] = {};
  // The system writes the roots one after another and closes with an empty string: "C:\", NUL,
  // "D:\", NUL, NUL is read at 0 and 4 and ends at 8. A return of at least the buffer size means
  // the text did not fit, and no roots are listed. All 26 letters need 26 * 4 + 1 = 105 bytes.
  const DWORD n = GetLogicalDriveStringsA(sizeof buf, buf);
  if (n == 0 || n >= sizeof buf) return out;
  for (size_t at = 0; at < 126 && buf[at];) {
    out.emplace_back(buf + at);
    at += strlen(buf + at) + 1;
  }
  return out;
}
}  // namespace

QString FScannedDrives::FixedDrives() {
  QString s;
  for (const std::string& r : Roots())
    if (GetDriveTypeA(r.c_str()) == DRIVE_FIXED) s += QChar::fromLatin1(r[0]).toUpper();
  return s;
}

void FScannedDrives::SetDefault() {
  drives_ = FixedDrives();
  changed_ = 0;
}

void FScannedDrives::Load() {
  // The default goes in first, so a missing key leaves the fixed drives in place. This also puts
  // changed_ back to 0.
  SetDefault();
  FRegistryKey key;
  if (key.OpenKey(HKEY_CURRENT_USER, kKey, KEY_READ)) drives_ = key.GetValue("ScannedDrives", drives_);
}

void FScannedDrives::Save() {
  FRegistryKey key;
  if (key.CreateKey(HKEY_CURRENT_USER, kKey, KEY_WRITE)) key.SetValue("ScannedDrives", drives_);
}

void FScannedDrives::SetDrives(const QString& drives) {
  // The string is compared as given, before an empty one is replaced: with "CD" held, "cd" is no
  // change, but an empty string sets the flag even if the fixed drives are C and D.
  if (drives.compare(drives_, Qt::CaseInsensitive) != 0) changed_ = 1;
  drives_ = drives.isEmpty() ? FixedDrives() : drives;
}

bool FScannedDrives::Contains(const QString& path) {
  // Reads the stored letters again, so the answer follows the registry and not a string that was
  // set but not saved. Only the first character of the path counts.
  Load();
  const QString up = path.toUpper();
  return !up.isEmpty() && drives_.toUpper().contains(up[0]);
}

FScannedDrivesDialog::FScannedDrivesDialog(QWidget* parent) : QDialog(parent) {
  BuildDialog(136, this, [this](const ControlTemplate& c, QWidget* p) -> QWidget* {
    if (c.kind == QLatin1String("checklist")) return list_ = new FCheckedListCtrl(p);
    return nullptr;
  });
  // Guarantees a list even when the template brings no checklist; the code below uses it without a
  // test.
  if (!list_) list_ = new FCheckedListCtrl(this);
  if (auto* ok = DlgItem<QPushButton>(this, 1)) connect(ok, &QPushButton::clicked, this, &FScannedDrivesDialog::accept);
  if (auto* cancel = DlgItem<QPushButton>(this, 2)) connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  if (auto* defaults = DlgItem<QPushButton>(this, 1025))
    connect(defaults, &QPushButton::clicked, this, &FScannedDrivesDialog::OnDefaults);
  SetHelpContext(2110);
  drives_.Load();
  list_->Init();
  const QString letters = drives_.Drives().toUpper();
  const QFontMetrics fm(font());
  int widest = 0;
  for (const std::string& r : Roots()) {
    const DWORD type = GetDriveTypeA(r.c_str());
    // A drive left out here also drops out on accept: stored "CDE" with D a CD-ROM drive comes
    // back as "CE", which counts as a change.
    if (type == DRIVE_CDROM) continue;
    const QString root = QString::fromLatin1(r.c_str());
    const QString name = GetDisplayName(root);
    const QIcon icon = QApplication::style()->standardIcon(type == DRIVE_REMOTE      ? QStyle::SP_DriveNetIcon
                                                           : type == DRIVE_REMOVABLE ? QStyle::SP_DriveFDIcon
                                                                                     : QStyle::SP_DriveHDIcon);
    const int at = list_->InsertCheckedItem(name, icon, root[0].toUpper().unicode(), list_->GetItemCount());
    if (letters.contains(root[0].toUpper())) list_->SetCheck(at, 3);
    widest = std::max(widest, fm.horizontalAdvance(name));
  }
  list_->header()->setStretchLastSection(false);
  list_->setColumnWidth(0, widest + 20 + 24);
  if (!list_->currentItem() && list_->GetItemCount() > 0) list_->setCurrentItem(list_->topLevelItem(0));
}

QString FScannedDrivesDialog::ListedLetters() const {
  QString s;
  for (int i = 0; i < list_->GetItemCount(); ++i) s += QChar(list_->GetItemData(i));
  return s;
}

void FScannedDrivesDialog::OnDefaults() {
  for (int i = 0; i < list_->GetItemCount(); ++i) {
    // Only the ticks change, 3 for set and 2 for clear; nothing is stored until accept.
    const char root[] = {static_cast<char>(list_->GetItemData(i)), ':', '\\', 0};
    list_->SetCheck(i, GetDriveTypeA(root) == DRIVE_FIXED ? 3 : 2);
  }
}

void FScannedDrivesDialog::accept() {
  QString checked;
  for (int i = 0; i < list_->GetItemCount(); ++i)
    if (list_->GetCheck(i) == 3) checked += QChar(list_->GetItemData(i));
  // With no box ticked the string is empty, and SetDrives puts the fixed drives in its place.
  drives_.SetDrives(checked);
  drives_.Save();
  QDialog::accept();
}
