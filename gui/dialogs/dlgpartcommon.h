// What the partition operation dialogs share: message texts, the typed
// numbers of their edits, and their OK / Cancel / Help row.
#pragma once

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QString>

#include <functional>
#include <string>

#include "gui/shell/lngform.h"
#include "platform/forms/stdctrls.h"

class CI_LABEL;

namespace dlgpart {

QString Msg(int id);
// A message whose one "%s" or "%d" takes the argument.
QString MsgArg(int id, const QString& arg);
// A caption's text with its ampersands doubled.
QString Escaped(const std::string& text);
// The megabyte text of a value, with thousands separators or without.
QString MBText(double mb, bool separators);
// A typed megabyte value: separators dropped, the locale's decimal point
// read; false when the text is no number.
bool ReadMB(const QString& text, double* mb);
// Shows an error code as the bridge does.
void ShowError(int code);

// Each typed character of a label edit is tried on the item first: one that
// would make the label invalid for the type is dropped with a beep.
void GuardLabelKeys(TEdit* edit, CI_LABEL* item, std::function<uint8_t()> fsType);

// OK, Cancel and Help at the right of a row; OK is the default button.
struct ButtonRow {
  QHBoxLayout* layout;
  QPushButton* ok;
  QPushButton* cancel;
  QPushButton* help;
};
ButtonRow MakeButtons(TlngForm* form, const QString& okText = QStringLiteral("OK"));

}  // namespace dlgpart
