// utility: the wizard and support library the mover is built on (on Qt and
// the Win32 stand-in): registry key, special folders, path, disk-space and
// shell helpers.  The wizard sheet and page base are in basewizard.h, the
// controls in controls.h, the resource library in resources.h.
#pragma once

#include <QString>

#include <cstdint>

#include "platform/win32/win32api.h"

class QWidget;
struct IKSActionList;

// A registry key of the machine.
class FRegistryKey {
 public:
  FRegistryKey() = default;
  ~FRegistryKey() { Close(); }
  FRegistryKey(const FRegistryKey&) = delete;
  FRegistryKey& operator=(const FRegistryKey&) = delete;

  // Non-zero on success.
  int OpenKey(HKEY root, const char* path, DWORD access);
  int CreateKey(HKEY root, const char* path, DWORD access);
  // The string value, or def when it is missing or not a string.
  QString GetValue(const char* name, const QString& def) const;
  // Non-zero on success.
  int SetValue(const char* name, const QString& value);
  void Close();

 private:
  HKEY key_ = nullptr;
};

// A shell item: a path, or a special folder by number (a virtual one, such
// as the computer, has no path).
struct FNameSpaceData {
  QString path;
  int folder = -1;
  QString display;
};

// Special folders of the profile: 0 desktop, 2 Programs, 11 Start Menu,
// 16 desktop directory, 17 the drives (virtual: no path), 22 common Start
// Menu, 25 common desktop directory.  Empty for a folder without a path.
constexpr int CSIDL_DESKTOP = 0, CSIDL_PROGRAMS = 2, CSIDL_STARTMENU = 11, CSIDL_DESKTOPDIRECTORY = 16,
              CSIDL_DRIVES = 17, CSIDL_COMMON_STARTMENU = 22, CSIDL_COMMON_DESKTOPDIRECTORY = 25;
QString GetSpecialFolderPath(int folder);
// The name a shell shows for a path ("DATA (D:)" for a drive root, the last
// component otherwise).
QString GetDisplayName(const QString& path);

// A shell item for a path that exists; false when it doesn't.
bool GetFullyQualifiedPIDL(const QString& path, FNameSpaceData* out);

// Non-zero when another instance of the program runs: the window class is
// the resource string of that id; the first instance holds it while it runs.
int IsAlreadyRunning(int titleId);
// Non-zero on Windows NT.
int IsNT();

// Splits a path into its drive ("C:" or "\\server\share"), folder (with its
// trailing backslash), name and extension (with its dot); any may be null.
void SSplitPath(const QString& path, QString* drive, QString* dir, QString* name, QString* ext);
int DirExists(const QString& path);
// Creates the folder and its missing parents; non-zero on success, else the
// system's last error tells why.
int SCreateDirectory(const QString& path);
// Zero when no file can be made in the folder; with report non-zero the
// reason is shown in a message box.
int CanCreateFileInPath(const QString& path, int report);
int IsUNCPath(const QString& path);
// Lets the user pick a folder of the machine; non-zero with the folder in
// *result when one was chosen.
int DisplayBrowseForFolder(QWidget* owner, const QString& title, const QString& start, QString* result);

// The bytes the list's file moves need (low 32 bits).
uint32_t GetActionListDiskSpace(IKSActionList* list);
QString FormatDiskSizeAsString(uint64_t bytes);
// Shows the text in the control (label or edit), its middle left out when
// it is too wide.
void FitFilePathToWindow(const QString& text, QWidget* control);
// The text of a Win32 error number, empty when there is none.
QString SystemErrorText(DWORD error);

// Tests answer the folder browser: set, it is asked instead of a dialog.
#include <functional>
std::function<int(const QString& title, const QString& start, QString* result)>& BrowseForFolderHook();
