// The create-partition wizard and the prepare-for-new-OS wizard built on it:
// a disk, (an operating system,) a file-system type, a size and a label,
// the disk before and after, and on Finish the layout planner's new
// partition on the planning model.
#pragma once

#include <QRadioButton>

#include "gui/wizards/wizcommon.h"

class TfrmCreateFS : public TfrmBaseWizardPage {
  Q_OBJECT
 public:
  explicit TfrmCreateFS(TForm* owner = nullptr);
  // HPFS 7, Ext2 9, NTFS 4, FAT32 13, FAT 1; 0 when none is checked.
  uint8_t FSCode() const;
  // The type's name as the confirm page shows it.
  QString FSName(int ext2Message) const;
  QLabel* lblPrompt;
  QRadioButton *btnFAT, *btnFAT32, *btnNTFS, *btnLinux, *btnHPFS;

 protected:
  void PageEntered() override;
};

class TfrmCreateSize : public TfrmBaseWizardPage {
  Q_OBJECT
 public:
  explicit TfrmCreateSize(TForm* owner = nullptr);
  QLabel *lblPrompt, *lblMinPrompt, *lblMinSize, *lblMaxPrompt, *lblMaxSize, *lblSizePrompt, *lblMB;
  QLabel *lblRecommendedPrompt, *lblRecommended;
  TEdit* edtSize;
  uint32_t minSize = 0, maxSize = 0, suggested = 0;
  bool noRoom = false;
};

class TfrmCreateLabel : public TfrmBaseWizardPage {
  Q_OBJECT
 public:
  explicit TfrmCreateLabel(TForm* owner = nullptr);
  QLabel *lblPrompt, *lblLabelPrompt;
  TEdit* edtLabel;
};

class TfrmCreateConfirm : public TfrmBaseWizardPage {
  Q_OBJECT
 public:
  explicit TfrmCreateConfirm(TForm* owner = nullptr);
  QLabel* lblPrompt;
  QLabel *lblDrivePrompt, *lblDrive, *lblSizePrompt, *lblSize, *lblLabelPrompt, *lblLabel, *lblFSPrompt,
      *lblFileSystemType, *lblOSPrompt, *lblOS;
  QLabel *lblCurrent, *lblNew;
  QFrame *pnlCurrent, *pnlNew;
  TDriveMap* mapCurrent = nullptr;
  TDriveMap* mapNew = nullptr;
  bool previewOk = false;
};

class TfrmNewOSOS : public TfrmBaseWizardPage {
  Q_OBJECT
 public:
  explicit TfrmNewOSOS(TForm* owner = nullptr);
  // DOS 1, Windows 95/98 2, Windows NT 3, Linux 4, OS/2 5; 0 when none.
  uint32_t OSCode() const;
  QString OSName() const;
  QLabel* lblPrompt;
  QRadioButton *btnDOS, *btnWin95, *btnWinNT, *btnLinux, *btnOS2;

 protected:
  void PageEntered() override;
};

class TfrmNewOSBootman : public TfrmBaseWizardPage {
  Q_OBJECT
 public:
  explicit TfrmNewOSBootman(TForm* owner = nullptr);
  QLabel *lblRun, *lblInfoHeader, *lblInfo;
};

// What an operating system asks of its partition.
struct TNewOSSystem {
  uint32_t code;
  bool fat, fat32, ntfs, ext2, hpfs;
  uint32_t required;     // sectors
  uint32_t recommended;  // sectors
};
const TNewOSSystem* NewOSSystem(uint32_t code);

class TfrmCreate : public TfrmDiskWizard {
  Q_OBJECT
 public:
  explicit TfrmCreate(TForm* owner = nullptr);

  TfrmCreateFS* FSPage() const { return dynamic_cast<TfrmCreateFS*>(Page(fsPage_)); }
  TfrmCreateSize* SizePage() const { return dynamic_cast<TfrmCreateSize*>(Page(sizePage_)); }
  TfrmCreateLabel* LabelPage() const { return dynamic_cast<TfrmCreateLabel*>(Page(labelPage_)); }
  TfrmCreateConfirm* ConfirmPage() const { return dynamic_cast<TfrmCreateConfirm*>(Page(confirmPage_)); }
  // The size that is planned: the whole megabytes of the size text.
  uint32_t PlannedMB() const;
  uint32_t PlannedSectors() const { return wiz::MBToSectors(PlannedMB()); }
  // 5 % of the selected disk's addressable sectors.
  uint32_t FivePercent() const;

 protected:
  // For the wizards built on this one: the frame only.
  TfrmCreate(TForm* owner, int);
  void FormCreate() override;
  int LeavePage(int page, int next) override;
  TForm* MakePage(int index) override;
  void PageShown(int index) override;

  // The new-OS flag and the operating-system code passed to the planner.
  virtual int Bootable() const { return 0; }
  virtual uint32_t OSCode() const { return 0; }
  virtual void ShowSizePage();
  virtual bool SizeIsValid();
  virtual void ShowLabelPage();
  virtual bool LabelIsValid();
  virtual void ShowConfirmPage();
  virtual int ReadOnlyMessage() const { return 1220; }
  virtual int PreviewFailedMessage() const { return 1223; }
  virtual int PreviewFailedTitle() const { return 1224; }
  // Finish: the new partition on the model; false when the planner refused.
  bool Apply();
  bool CheckSizeAgainst(double minMB, double maxMB, int message, int title);

  int fsPage_ = 2, sizePage_ = 4, labelPage_ = 5, confirmPage_ = 6;
  int sizeReturnPage_ = 1;
};

class TfrmNewOS : public TfrmCreate {
  Q_OBJECT
 public:
  explicit TfrmNewOS(TForm* owner = nullptr);
  TfrmNewOSOS* OSPage() const { return dynamic_cast<TfrmNewOSOS*>(Page(2)); }

 protected:
  void FormCreate() override;
  TForm* MakePage(int index) override;
  void PageShown(int index) override;
  int Bootable() const override { return 1; }
  uint32_t OSCode() const override;
  void ShowSizePage() override;
  bool SizeIsValid() override;
  void ShowLabelPage() override;
  bool LabelIsValid() override;
  void ShowConfirmPage() override;
  QString AdvancedHeader(int diskNumber) const override;
  int ReadOnlyMessage() const override { return 1285; }
  int PreviewFailedMessage() const override { return 1293; }
  int PreviewFailedTitle() const override { return 1294; }
};
