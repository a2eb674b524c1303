// The dialogs of the five wizards.
#include "gui/dialogs/dlgregister.h"

void RegisterWizardDialogs(DialogTable& /*table*/) {}
