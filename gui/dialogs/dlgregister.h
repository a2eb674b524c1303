// The table of the main window's dialog commands.  Each family of dialogs
// (partition operations, small and check dialogs, wizards, the shell's own
// boxes and tool launches) fills its commands into the table once, from its
// own file; the main window looks a command up by name when it runs it.
#pragma once

#include <functional>
#include <map>
#include <string>

class TForm;
class CI_DELETE;

// A command's dialog: made with the main window as owner, its item's
// construction error (0: usable) in *error.  Null when it cannot be made.
using DialogFactory = std::function<TForm*(TForm* owner, int* error)>;

struct DialogTable {
  std::map<std::string, DialogFactory> byCommand;
  // The delete dialog, on the item the main window made.
  std::function<TForm*(TForm* owner, CI_DELETE* item)> deleteDialog;
};

// The families; each defined in its own file.
void RegisterPartitionDialogs(DialogTable& table);  // gui/dialogs/register_partition.cpp
void RegisterSmallDialogs(DialogTable& table);      // gui/dialogs/register_small.cpp
void RegisterWizardDialogs(DialogTable& table);     // gui/wizards/register_wizards.cpp
void RegisterShellDialogs(DialogTable& table);      // gui/shell/register_shell.cpp
