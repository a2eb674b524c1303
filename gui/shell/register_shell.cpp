// The dialogs of Preferences, About, Boot Manager and the credits.
#include "gui/dialogs/dlgregister.h"
#include "gui/shell/about.h"
#include "gui/shell/bootmgr.h"
#include "gui/shell/dlgprefs.h"
#include "gui/shell/mainform.h"

// Each entry is keyed by its command's name and builds a new dialog for the given owner, setting
// the error to 0.
void RegisterShellDialogs(DialogTable& table) {
  table.byCommand["Preferences"] = [](TForm* owner, int* error) -> TForm* {
    *error = 0;
    auto* dlg = new TdlgPrefs(owner);
    // With another kind of owner the dialog still opens, but without drive texts or the repaint
    // callback.
    if (auto* main = qobject_cast<TdlgMain*>(owner)) {
      QStringList drives;
      for (int i = 0; i < main->cbxDrives->count(); ++i) drives << main->cbxDrives->itemText(i);
      dlg->SetDriveTexts(drives);
      // The callback holds a bare pointer to the main window, so it must not be called after that
      // window is gone.
      dlg->OnRepaintDrives = [main] { main->RepaintDriveMarks(); };
    }
    dlg->LoadFromPreferences();
    return dlg;
  };
  table.byCommand["Boot Manager"] = [](TForm* owner, int* error) -> TForm* {
    *error = 0;
    return new TfBmMain(owner);
  };
  table.byCommand["About"] = [](TForm* owner, int* error) -> TForm* {
    *error = 0;
    return new TAboutBox(owner);
  };
  table.byCommand["Credits"] = [](TForm* owner, int* error) -> TForm* {
    *error = 0;
    return new TdlgCredits(owner);
  };
}
