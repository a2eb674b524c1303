// The OS/2 Boot Manager menu editor: which partitions the menu offers, under
// which 8-character names, the default entry, the start-up delay and the
// advanced-menu option.  It works on the engine's live partition records and
// writes nothing before Save/Exit.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>

#include <memory>
#include <string>
#include <vector>

#include "gui/components/collist.h"
#include "gui/shell/lngform.h"
#include "platform/forms/stdctrls.h"

struct partition_info_tag;

// One line of a menu list: its name, whether it is the default entry (1) and
// the partition it starts.  A copy carries all three, so that renaming the
// default entry keeps it the default.
struct MENU_ITEM {
  MENU_ITEM(std::string n, partition_info_tag* p, int def = 0) : name(std::move(n)), isDefault(def), partition(p) {}
  MENU_ITEM(const MENU_ITEM&) = default;
  std::string name;
  int isDefault = 0;
  partition_info_tag* partition = nullptr;
};

// The properties of one menu line: its new name (at most 8 characters).
class TfBmProp : public TlngForm {
  Q_OBJECT
 public:
  TfBmProp(TForm* owner, MENU_ITEM* item);

  QLabel *lblName, *lblCurrentName, *lblOldName, *lblVolN, *lblVolName, *lblPartT, *lblPartType, *lblPrimary,
      *lblPrimaryYN;
  TEdit* ebxName;
  QPushButton *btnOK, *btnCancel, *btnHelp;

 protected:
  void FormActivate() override;

 private:
  MENU_ITEM* item_;
};

// The partitions that may join the menu.
class TfBmAddPt : public TlngForm {
  Q_OBJECT
 public:
  explicit TfBmAddPt(TForm* owner);

  // The chosen line's item, or null.
  MENU_ITEM* Chosen() const;

  THeaderControl* hdrctrlAddOS;
  TColumnList* clstAddPt;
  QPushButton *btnOk, *btnCancel, *btnHelp;

 protected:
  void FormActivate() override;

 private:
  std::vector<std::unique_ptr<MENU_ITEM>> items_;
};

class TfBmMain : public TlngForm {
  Q_OBJECT
 public:
  explicit TfBmMain(TForm* owner);

  void btnAddClick();
  void btnDeleteClick();
  void btnPropClick();
  void btnDefaultClick();
  void btnSaveExitClick();

  // The items of the shown menu and of the menu as it was read.
  const std::vector<std::unique_ptr<MENU_ITEM>>& MenuItems() const { return items_; }

  QPushButton *btnAdd, *btnDelete, *btnProp, *btnDefault;
  THeaderControl* hdrctrlMenuHeader;
  TColumnList* clstMenu;
  TColumnList* clstOriginalMenu;
  QRadioButton *rbtnNone, *rbtnIndefinite, *rbtnTimed;
  TEdit* ebxDelaySec;
  QLabel* lblSeconds;
  QCheckBox* chkAdvanced;
  QPushButton *btnSaveExit, *btnCancel, *btnHelp;

  // The delay a timed menu may wait: its ticks (18 a second) fit 16 bits
  // below the value that means "no time-out".
  static constexpr int kMaxDelaySeconds = 3640;

 protected:
  void FormCreate() override;
  void FormCloseQuery(bool& canClose) override;

 private:
  void LoadMenu();
  void SetDelayEnabled(bool on);
  QString LineText(const MENU_ITEM& item, int yesId, int noId) const;
  void ReplaceLine(int row, std::unique_ptr<MENU_ITEM> item, int yesId, int noId);
  // Puts the menu as it was read back on disk after a failed Save/Exit.
  void RestoreOriginalMenu();
  // Gives the partition records back the menu bytes they had when the
  // editor opened (the editor closed without saving).
  void RestoreMenuBytes();

  struct MenuBytes {
    partition_info_tag* partition;
    uint8_t bootable;
    uint32_t ops;
  };
  std::vector<MenuBytes> readBytes_;
  bool saved_ = false;

  std::vector<std::unique_ptr<MENU_ITEM>> items_;
  std::vector<std::unique_ptr<MENU_ITEM>> originals_;
};
