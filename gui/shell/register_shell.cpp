// The dialogs of Preferences, About, Boot Manager and the tool launches.
#include "gui/dialogs/dlgregister.h"

void RegisterShellDialogs(DialogTable& /*table*/) {}
