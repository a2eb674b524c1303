// The dialogs of Label, the Advanced commands, the conversions, Check and Info.
#include "engine/core/kernel/uibridge.h"
#include "gui/dialogs/dlgcheck.h"
#include "gui/dialogs/dlgclusters.h"
#include "gui/dialogs/dlgconvert.h"
#include "gui/dialogs/dlginfo.h"
#include "gui/dialogs/dlgregister.h"
#include "gui/dialogs/dlgsmall.h"
#include "gui/dialogs/vmodelqt.h"

namespace {
QString Msg(int id) { return TlngForm::GetString(MsgId{id}); }

template <typename D>
DialogFactory Small() {
  // The dialog is returned even when its item failed, so a non-null result does not mean success:
  // the opener has to read *error first. The error is written on success too.
  return [](TForm* owner, int* error) -> TForm* {
    auto* d = new D(owner);
    *error = d->ItemError();
    return d;
  };
}

DialogFactory Convert(uint8_t target, int caption, int warning, int bootable) {
  // The arguments are captured by value, since the factory runs after this call has returned. The
  // messages are fetched when the dialog opens, not at registration. A negative bootable stands
  // for no message: Convert FAT passes -1 and gets a bare line break.
  return [=](TForm* owner, int* error) -> TForm* {
    auto* d = new TdlgConvert(owner, target);
    *error = d->ItemError();
    d->SetTexts(Msg(caption), Msg(warning), bootable < 0 ? QStringLiteral("\n") : Msg(bootable));
    return d;
  };
}
}  // namespace

void RegisterSmallDialogs(DialogTable& table) {
  auto& t = table.byCommand;
  t["Label"] = Small<TdlgLabel>();
  t["Hide"] = Small<TdlgHide>();
  t["Unhide"] = Small<TdlgUnhide>();
  t["Set Active"] = Small<TdlgSetActive>();
  t["Resize Root"] = Small<TdlgResizeRoot>();
  t["Change Drive Letter"] = Small<TdlgChgDriveLetter>();
  t["Bad Sector Retest"] = Small<TdlgBSRetest>();
  t["Convert HPFS"] = Convert(FS_HPFS, 607, 790, 630);
  t["Convert FAT32"] = Convert(FS_FAT32, 606, 791, 757);
  t["Convert FAT"] = Convert(FS_FAT, 605, 803, -1);
  // No item error is read from this dialog, so the factory sets *error to 0 itself.
  t["Convert NTFS"] = [](TForm* owner, int* error) -> TForm* {
    *error = 0;
    return new TdlgCvtNTFS(owner);
  };
  t["Check"] = [](TForm* owner, int* error) -> TForm* { return TdlgChkProg::ForCommand(owner, error); };
  t["Info"] = Small<TdlgInfo>();
  t["Resize Clusters"] = Small<TdlgClustAnalysis>();
}
