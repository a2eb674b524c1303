// The dialogs of the five wizards.  The main window redraws from the model
// after every wizard run, whatever its end: a Cancel ends with OK too.
#include "gui/dialogs/dlgregister.h"
#include "gui/wizards/wizspread.h"
#include "platform/forms/vcl.h"

namespace {

template <class W>
DialogFactory Wizard() {
  return [](TForm* owner, int* error) -> TForm* {
    if (error) *error = 0;
    auto* w = new W(owner);
    w->CancelResult = mrOk;
    return w;
  };
}

}  // namespace

void RegisterWizardDialogs(DialogTable& table) {
  table.byCommand["Create Wizard"] = Wizard<TfrmCreate>();
  table.byCommand["Redistribute Wizard"] = Wizard<TfrmRebalance>();
  table.byCommand["Prepare Wizard"] = Wizard<TfrmNewOS>();
  table.byCommand["Analyze Wizard"] = Wizard<TfrmAnalyze>();
  table.byCommand["Reclaim Wizard"] = Wizard<TfrmReclaim>();
}
