// What the disk wizards share on top of the frame: the welcome and drive
// pages, the advanced-options page with its disk map, the wizard options of
// each partition, sizes in megabytes and the read-only notice.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>

#include <cstdint>
#include <functional>
#include <vector>

#include "gui/components/collist.h"
#include "gui/wizards/basewizard.h"
#include "gui/wizards/drivemap.h"
#include "platform/forms/stdctrls.h"

class VDrive;
class VFileSystem;
struct VLayoutEntry;

namespace wiz {

QString Msg(int id);
// Sectors in megabytes with one decimal: sectors x 512 / 1048576.
QString MB(uint64_t sectors);
// A typed size in whole megabytes: the integer value of the text's leading
// digits (0 without one).
uint32_t LeadingMB(const QString& text);
// Whole megabytes in sectors, in 64 bits, held to 32 (the model's sizes).
uint32_t MBToSectors(uint64_t mb);
// The wizards' default minimum: the larger of used x 1.2 and used + 100 MB.
uint32_t DefaultMinimum(uint32_t used);
// Shows `text` (title "Vantorel", information icon) when `flag` is set.
bool ReadOnlyNotice(bool flag, const QString& text);
// The disk's addressable sectors.
uint32_t Addressable(const VDrive* d);

enum class OptionsReset { Create, Rebalance };
// Gives every partition of a disk its default wizard options.
void ResetOptions(VDrive* d, OptionsReset kind);
// Shows an engine error through the current bridge.
void ShowError(int code);

// A wrapping, top-left aligned text placed by hand.
QLabel* Text(QWidget* parent, const char* name, const QString& text, int x, int y, int w, int h, bool bold = false);

// A page whose controls are all made.
template <class T>
T* Made(T* page) {
  page->FinishCreate();
  return page;
}

}  // namespace wiz

class TfrmCreateWelcome : public TfrmBaseWizardPage {
  Q_OBJECT
 public:
  explicit TfrmCreateWelcome(TForm* owner = nullptr);
  QLabel* lblWelcome;
  QLabel* lblNote;
  QLabel* lblHints;
};

class TfrmCreateDrive : public TfrmBaseWizardPage {
  Q_OBJECT
 public:
  explicit TfrmCreateDrive(TForm* owner = nullptr);
  // Fills the list with every disk of the model and resets the wizard
  // options of their partitions.
  void FillDrives(wiz::OptionsReset kind);
  // The selected disk (from 0), -1 without one.
  int SelectedDisk() const;
  QLabel* lblDrives;
  THeaderControl* hdrDrives;
  TColumnList* lstDrives;
  QPushButton* btnAdvanced;
  std::function<void()> OnAdvanced;

 protected:
  void PageEntered() override;
};

class TfrmAdvanced : public TfrmBaseWizardPage {
  Q_OBJECT
 public:
  explicit TfrmAdvanced(TForm* owner = nullptr);
  ~TfrmAdvanced() override;
  // Fills the partition rows of a disk (from 0); false when there is none.
  bool Fill(int disk);
  int Disk() const { return disk_; }
  // The file system of a row (null out of range).
  VFileSystem* RowFs(int row) const;

  void lstPartitionsClick();
  void chkAllowMoveClick();
  void chkAllowResizeClick();
  void edtMinSizeMBExit();
  void btnResetClick();

  QLabel* lblDriveMapPrompt;
  QFrame* pnlCurrent;
  QLabel* lblPartitions;
  THeaderControl* hdrPartitions;
  TColumnList* lstPartitions;
  QLabel* lblAdvancedSettings;
  QCheckBox* chkAllowMove;
  QCheckBox* chkAllowResize;
  QLabel* lblMinSizePrompt;
  TEdit* edtMinSizeMB;
  QLabel* lblMinSizeMB;
  QLabel* lblRangePrompt;
  QLabel* lblRange;
  QPushButton* btnOk;
  QPushButton* btnReset;
  QPushButton* btnHints;
  TDriveMap* map = nullptr;

 protected:
  void FormShow() override;

 private:
  void ShowRow();
  void StoreOptions(uint32_t bits);
  std::vector<VFileSystem*> rows_;
  int disk_ = 0;
  bool showing_ = false;
};

// The frame with what every disk wizard does: its drive page's list and
// the advanced page.
class TfrmDiskWizard : public TfrmBaseWizard {
  Q_OBJECT
 public:
  explicit TfrmDiskWizard(TForm* owner = nullptr) : TfrmBaseWizard(owner) {}
  // The selected disk (from 0) of the drive page, and its model.
  int SelectedDisk() const;
  VDrive* SelectedDrive() const;
  TfrmCreateDrive* DrivePage() const;
  // The advanced page last opened (null before).
  TfrmAdvanced* AdvancedPage() const;

 protected:
  // Pages of this wizard's drive page and advanced page.
  int drivePage_ = 1;
  int advancedPage_ = 3;
  // The header of the advanced page for a disk number (from 1).
  virtual QString AdvancedHeader(int diskNumber) const;
  // "Advanced..." on the drive page.
  void OpenAdvanced();
  // The drive page's Next: the read-only notice; true when the disk is
  // read-only (the wizard stays).
  bool DiskIsReadOnly(int message) const;
};
