// The resource library of a program on Qt: one binary resource file (made by
// rcc) beside the program, holding a string table ("strings.txt": id TAB
// text, "\n" for a line break) and dialog templates ("dialogs.txt") whose
// controls carry the ids the program's code finds them by.
//
// A template:
//   DIALOG id width height caption
//   kind id x y width height text      (one line a control; text may be empty)
//   END
// kinds: static, edit, button, defbutton, tree, list, checklist, progress, frame.
#pragma once

#include <QRect>
#include <QString>
#include <QWidget>

#include <functional>
#include <map>
#include <vector>

// Loads the resource file; false when it is missing or unreadable.  The
// strings and templates of the last file loaded answer from then on.
bool LoadResourceLibrary(const QString& file);
void FreeResourceLibrary();
bool ResourceLibraryLoaded();

// A string of the resource library; empty when there is none.
QString LoadResString(int id);
// The string with each "%s" replaced by the next argument, in order (the
// arguments are never read as formats); "%%" is one "%".
QString FormatResString(int id, const std::vector<QString>& args);
QString FormatText(const QString& format, const std::vector<QString>& args);

struct ControlTemplate {
  QString kind;
  int id = 0;
  QRect rect;
  QString text;
};
struct DialogTemplate {
  int id = 0;
  QSize size;
  QString caption;
  std::vector<ControlTemplate> controls;
};
// False when the library has no dialog of that id.
bool FindDialogTemplate(int id, DialogTemplate* out);

// Makes the template's controls on the widget (sized to the template); a
// kind the factory answers with a widget gets that widget (the factory may
// return null for the default).  The controls are named by their ids.
using ControlFactory = std::function<QWidget*(const ControlTemplate&, QWidget* parent)>;
bool BuildDialog(int id, QWidget* into, const ControlFactory& factory = nullptr);

// A control of a dialog by its id; null when there is none of that type.
QWidget* GetDlgItem(const QWidget* dialog, int id);
template <typename T>
T* DlgItem(const QWidget* dialog, int id) {
  return qobject_cast<T*>(GetDlgItem(dialog, id));
}
