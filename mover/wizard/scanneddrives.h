// The drives whose files the file database scans: a string of letters in
// drive order, kept under the current user's Software\Kestrelond\Mover, and
// the dialog that edits it.
#pragma once

#include <QDialog>
#include <QString>

class FCheckedListCtrl;

class FScannedDrives {
 public:
  virtual ~FScannedDrives() = default;
  virtual void Load();
  virtual void Save();
  void SetDefault();
  void SetDrives(const QString& drives);
  bool Contains(const QString& path);
  QString Drives() const { return drives_; }
  int Changed() const { return changed_; }

  // The letters of the fixed drives, in the order the system lists them.
  static QString FixedDrives();

 private:
  QString drives_;
  int changed_ = 0;
};

// Dialog 136: a check box a drive (CD-ROM drives left out).
class FScannedDrivesDialog : public QDialog {
  Q_OBJECT
 public:
  explicit FScannedDrivesDialog(QWidget* parent = nullptr);
  FScannedDrives& Drives() { return drives_; }
  FCheckedListCtrl* List() const { return list_; }
  // The listed drives' letters, in list order.
  QString ListedLetters() const;
  void OnDefaults();
  void accept() override;

 private:
  FScannedDrives drives_;
  FCheckedListCtrl* list_ = nullptr;
};
