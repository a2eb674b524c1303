// The dialogs of Resize / Move, Create, Delete, Format and Copy.
#include "gui/dialogs/cibase.h"
#include "gui/dialogs/dlgcopy.h"
#include "gui/dialogs/dlgcreatepart.h"
#include "gui/dialogs/dlgdelete.h"
#include "gui/dialogs/dlgformat.h"
#include "gui/dialogs/dlgmoveresize.h"
#include "gui/dialogs/dlgregister.h"
#include "gui/dialogs/vmodelqt.h"

namespace {

// The dialog, or null with its item's construction error kept for the opener.
template <typename Dialog>
TForm* Made(Dialog* dlg, int* error) {
  if (!dlg) return nullptr;
  // On failure the code is copied out before the dialog is freed, because the null returned here
  // leaves the opener nothing to free. On success *error is not written, so it keeps the value the
  // opener gave it.
  if (dlg->ItemError() != 0) {
    *error = dlg->ItemError();
    dlg->Free();
    return nullptr;
  }
  return dlg;
}

// Gives -1 when no partition is found. That matches none of the kinds tested below, so Resize /
// Move then opens TdlgMoveResize and Format opens TdlgFormatConf.
int SelectedKind() {
  const VPartition* p = CIBASE::FindPartition();
  return p ? p->GetFSKind() : -1;
}

}  // namespace

void RegisterPartitionDialogs(DialogTable& table) {
  table.byCommand["Resize / Move"] = [](TForm* owner, int* error) -> TForm* {
    if (SelectedKind() == 1) return Made(new TdlgMoveResizeFAT(owner), error);
    return Made(new TdlgMoveResize(owner), error);
  };
  table.byCommand["Create"] = [](TForm* owner, int* error) -> TForm* {
    return Made(new TdlgCreatePart(owner), error);
  };
  table.byCommand["Format"] = [](TForm* owner, int* error) -> TForm* {
    const int kind = SelectedKind();
    if (kind == 4 || kind == 5) return Made(new TdlgFormat(owner), error);
    return Made(new TdlgFormatConf(owner), error);
  };
  table.byCommand["Copy"] = [](TForm* owner, int* error) -> TForm* { return Made(new TdlgCopy(owner), error); };
  // The item is handed in by the caller, so there is no construction error to pass back here.
  table.deleteDialog = [](TForm* owner, CI_DELETE* item) -> TForm* { return new TdlgDelete(owner, item); };
}
