// The main window's commands: which of them the selected partition allows,
// Apply, Discard, Exit, Delete and the pattern every dialog command follows.
#include <QApplication>

#include "engine/core/kernel/uibridge.h"
#include "gui/dialogs/cibase.h"
#include "gui/shell/mainform.h"
#include "platform/forms/tapplication.h"
#include "platform/forms/vcl.h"
#include "winlayer/engine/wbootman.h"
#include "gui/dialogs/vmodelqt.h"
#include "winlayer/os/w32lib.h"

namespace {
QString Msg(int id) { return TlngForm::GetString(MsgId{id}); }

// Any item of a sub-menu enabled and visible.
bool AnyUsable(QMenu* menu) {
  // Separators are skipped, so a menu that is empty or holds nothing else gives false.
  for (QAction* a : menu->actions())
    if (a->isEnabled() && a->isVisible() && !a->isSeparator()) return true;
  return false;
}
}  // namespace

// Keeps the menu items and toolbar buttons of one command in the same state.
void TdlgMain::SetCommand(std::initializer_list<QAction*> actions, std::initializer_list<QWidget*> buttons, bool on) {
  for (QAction* a : actions) a->setEnabled(on);
  for (QWidget* b : buttons) b->setEnabled(on);
}

// Turns the capabilities stored in box b into enabled or greyed commands. A null b, passed when no
// partition matches the selection, makes each flag false and so greys them.
void TdlgMain::UpdateCommandStates(TPartPanel* b) {
  mnuIBMBMConf->setVisible(enIsBootManagerPresent() == 0);
  auto flag = [b](bool (TPartPanel::*get)() const) { return b && (b->*get)(); };
  SetCommand({mnuCheck, mnuCheckPup}, {tbbtnCheck}, flag(&TPartPanel::CanCheck));
  SetCommand({mnuScanDisk, mnuScanDiskPup}, {}, flag(&TPartPanel::CanCheckNative));
  SetCommand({mnuInfo, mnuInfoPup}, {tbbtnInfo}, flag(&TPartPanel::CanCheckInfo));
  SetCommand({mnuChgDrvLetter, mnuChgDrvLetterPup}, {}, flag(&TPartPanel::CanChgDriveLetter));
  SetCommand({mnuCvtToHPFS, mnuCvtToHPFSPup}, {}, flag(&TPartPanel::CanConvertHPFS));
  SetCommand({mnuCvtToNTFS, mnuCvtToNTFSPup}, {}, flag(&TPartPanel::CanConvertNTFS));
  SetCommand({mnuCvtToFAT32, mnuCvtToFAT32Pup}, {}, flag(&TPartPanel::CanConvertFAT32));
  SetCommand({mnuCvtToFAT, mnuCvtToFATPup}, {}, flag(&TPartPanel::CanConvertFAT));
  SetCommand({mnuCopy, mnuCopyPup}, {tbbtnCopy}, flag(&TPartPanel::CanCopy));
  SetCommand({mnuCreate, mnuCreatePup}, {tbbtnCreate}, flag(&TPartPanel::CanCreate));
  SetCommand({mnuDelete, mnuDeletePup}, {tbbtnDelete}, flag(&TPartPanel::CanDelete));
  SetCommand({mnuFormat, mnuFormatPup}, {tbbtnFormat}, flag(&TPartPanel::CanFormat));
  // One command covers moving and resizing, so either ability is enough to enable it.
  SetCommand({mnuMoveResize, mnuMoveResizePup}, {tbbtnMove},
             flag(&TPartPanel::CanMove) || flag(&TPartPanel::CanResize));
  SetCommand({mnuResizeRoot, mnuResizeRootPup}, {}, flag(&TPartPanel::CanResizeRoot));
  SetCommand({mnuClustAnalyzer, mnuResizeClustersPup}, {}, flag(&TPartPanel::CanResizeCluster));
  SetCommand({mnuBadSectRetest, mnuBadSectRetestPup}, {}, flag(&TPartPanel::CanRetestBadSects));
  SetCommand({mnuSetActive, mnuSetActivePup}, {}, flag(&TPartPanel::CanSetActive));
  SetCommand({mnuLabel, mnuLabelPup}, {tbbtnLabel}, flag(&TPartPanel::CanSetLabel));
  // Hide and Unhide share one menu item. Hide is tested first and wins if a box reports both;
  // hideIsUnhide_ remembers the choice for HideUnhideClick and must change together with the text.
  if (flag(&TPartPanel::CanHide)) {
    mnuHidePart->setText(Msg(798));
    mnuHidePartPup->setText(Msg(797));
    SetCommand({mnuHidePart, mnuHidePartPup}, {}, true);
    hideIsUnhide_ = false;
  } else if (flag(&TPartPanel::CanUnhide)) {
    mnuHidePart->setText(Msg(788));
    mnuHidePartPup->setText(Msg(787));
    SetCommand({mnuHidePart, mnuHidePartPup}, {}, true);
    hideIsUnhide_ = true;
  } else {
    mnuHidePart->setText(Msg(795));
    mnuHidePartPup->setText(Msg(796));
    SetCommand({mnuHidePart, mnuHidePartPup}, {}, false);
    hideIsUnhide_ = false;
  }
  // Comes after the single items are set, because a sub-menu is greyed when none of its items is
  // usable.
  mnuConvert->menuAction()->setEnabled(AnyUsable(mnuConvert));
  mnuConvertPup->menuAction()->setEnabled(AnyUsable(mnuConvertPup));
  mnuAdvanced->menuAction()->setEnabled(AnyUsable(mnuAdvanced));
  mnuAdvancedPup->menuAction()->setEnabled(AnyUsable(mnuAdvancedPup));
}

void TdlgMain::HideUnhideClick() { RunDialogCommand(hideIsUnhide_ ? "Unhide" : "Hide"); }

// Finds the dialog's factory by name, shows the dialog modally and refreshes the display after
// mrOk. "Info" never refreshes.
void TdlgMain::RunDialogCommand(const std::string& command) {
  const bool hourglass = command != "Unhide" && command != "Info";
  if (hourglass) Application()->SetScreenCursor(crHourGlass);
  int error = 0;
  TForm* dlg = nullptr;
  auto it = DialogFactories().find(command);
  if (it != DialogFactories().end() && it->second) dlg = it->second(this, &error);
  // A code reported by the factory is kept; 991 stands in when the factory is absent or returns
  // null without a code.
  if (!dlg && error == 0) error = 991;  // "Unable to create the dialog"
  // The cursor goes back to normal before an error message or the dialog itself appears.
  if (hourglass) Application()->SetScreenCursor(crDefault);
  if (error != 0) {
    if (ui) ui->DisplayError(error, 96, 0, 0, 0);
  } else if (dlg->ShowModal() == mrOk && command != "Info") {
    RefreshDisplay();
  }
  // Also frees a dialog that came back together with an error code and was therefore not shown.
  if (dlg) dlg->Free();
}

// Runs the batch and returns whether its result was 0. The close is queued, so this method returns
// to its caller before the window goes.
bool TdlgMain::ApplyRoad() {
  CI_BATCH item;
  item.Run();
  const bool ok = item.result == 0;
  // Refreshes after a failure too, so the map follows the state the engine was left in.
  RefreshDisplay();
  // A restart under way ends the session, and the program with it.
  if (ok && enIsInRebootProcess()) QMetaObject::invokeMethod(this, [this] { close(); }, Qt::QueuedConnection);
  return ok;
}

void TdlgMain::mnuApplyChangesClick() {
  if (!gEngine || !gEngine->HasPendingChanges()) return;
  if (Application()->MessageBox(Msg(587), Msg(761), MB_YESNO | MB_ICONQUESTION, this) == IDYES) ApplyRoad();
}

void TdlgMain::mnuDiscardChangesClick() {
  if (!gEngine || !gEngine->HasPendingChanges()) return;
  if (Application()->MessageBox(Msg(609), Msg(758), MB_YESNO | MB_ICONQUESTION, this) != IDYES) return;
  gEngine->DiscardChanges();
  // A load error is reported, yet the method goes on, so the display is still rebuilt.
  const int rc = gEngine->LoadDrives(1);
  if (rc != 0 && ui) ui->DisplayError(rc, 96, 0, 0, 0);
  // Reset before RefreshDisplay, which selects the box at this index; the old index may not fit
  // the reloaded drives.
  gSelectedPartition = 0;
  RefreshDisplay();
  CheckMenuItem(mnuDrives, gSelectedDrive);
}

void TdlgMain::mnuExitClick() { close(); }

// Deletes through a CI_DELETE that lives on the stack for the whole call. Unformatted and extended
// partitions need a plain OK/Cancel question, others the delete dialog. Cancelling returns before
// Run and before the refresh.
void TdlgMain::mnuDeleteClick() {
  CI_DELETE item;
  if (item.lError != 0) {
    if (ui) ui->DisplayError(item.lError, 96, 0, 0, 0);
    return;
  }
  const uint8_t fsType = item.partition->fs ? item.partition->fs->GetFSType() : 0;
  int rc = 0;
  if (fsType == FS_UNFORMATTED || fsType == FS_EXTENDED) {
    // Only a result of 0 goes on to delete; without a ui nobody can confirm, so nothing is
    // deleted.
    if (!ui || ui->OKCancel(187, 188, 0) != 0) return;
    rc = item.Run();
  } else {
    TForm* dlg = DeleteDialog() ? DeleteDialog()(this, &item) : nullptr;
    if (!dlg) {
      if (ui) ui->DisplayError(991, 96, 0, 0, 0);
      return;
    }
    const int result = dlg->ShowModal();
    // The dialog was given a pointer to item, so it is freed while item still exists; its result
    // is saved first.
    dlg->Free();
    if (result != mrOk) return;
    rc = item.Run();
  }
  if (rc != 0 && ui) ui->DisplayError(rc, 96, 0, 0, 0);
  RefreshDisplay();
}
