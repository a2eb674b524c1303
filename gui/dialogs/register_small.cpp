// The dialogs of Label, the Advanced commands, the conversions, Check and Info.
#include "gui/dialogs/dlgregister.h"

void RegisterSmallDialogs(DialogTable& /*table*/) {}
