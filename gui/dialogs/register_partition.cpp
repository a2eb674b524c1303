// The dialogs of Resize / Move, Create, Delete, Format and Copy.
#include "gui/dialogs/dlgregister.h"

void RegisterPartitionDialogs(DialogTable& /*table*/) {}
