/*
 * Serves the partition dialogs with message texts, megabyte formatting and reading, error display,
 * label key checks and a button row. The helpers keep no state between calls, but GuardLabelKeys()
 * leaves a handler on the edit it is given. MakeButtons() wires Cancel and Help, while OK is left
 * for the caller to connect.
 */
#include "gui/dialogs/dlgpartcommon.h"

#include "engine/core/kernel/uibridge.h"
#include "gui/dialogs/ci_label.h"
#include "gui/shell/guinum.h"
#include "platform/forms/tapplication.h"

namespace dlgpart {

QString Msg(int id) { return TlngForm::GetString(MsgId{id}); }

QString MsgArg(int id, const QString& arg) {
  QString t = Msg(id);
  int at = t.indexOf(QLatin1String("%s"));
  if (at < 0) at = t.indexOf(QLatin1String("%d"));
  // Both markers are two characters long. Only the first one found is replaced, and %s is looked
  // for before %d.
  if (at >= 0) t.replace(at, 2, arg);
  return t;
}

QString Escaped(const std::string& text) { return QString::fromStdString(VT_GUI::EscapeAmpersands(text)); }

QString MBText(double mb, bool separators) {
  VT_GUI services;
  return QString::fromUtf8(services.FormatMB(mb, separators));
}

bool ReadMB(const QString& text, double* mb) {
  QString t = text.trimmed();
  // With a comma as separator, 1,234.5 is read as 1234.5. On failure *mb keeps its old value.
  t.remove(GuiThousandsSeparator());
  t.replace(GuiDecimalPoint(), QLatin1Char('.'));
  bool ok = false;
  const double v = t.toDouble(&ok);
  if (ok && mb) *mb = v;
  return ok;
}

void ShowError(int code) {
  if (ui) ui->DisplayError(code, 96, 0, 0, 0);
}

void GuardLabelKeys(TEdit* edit, CI_LABEL* item, std::function<uint8_t()> fsType) {
  // The handler holds the bare item pointer, so the item must live as long as the edit can receive
  // keys.
  edit->OnKeyPress = [item, fsType](TEdit* e, QChar& key) {
    if (!item || key.unicode() < 32) return;
    QString text = e->text();
    if (e->hasSelectedText()) text.replace(e->selectionStart(), e->selectedText().size(), key);
    else text.insert(e->cursorPosition(), key);
    const uint8_t t = fsType();
    if (item->SetLabel(text.toStdString(), t) != 0) {
      // The trial went to the item itself, so after a refusal the text still in the edit is set
      // again.
      item->SetLabel(e->text().toStdString(), t);
      key = QChar();
      MessageBeep(0);
    }
  };
}

ButtonRow MakeButtons(TlngForm* form, const QString& okText) {
  ButtonRow r{};
  // The row has no parent until the caller adds it to a layout.
  r.layout = new QHBoxLayout;
  r.layout->addStretch();
  r.ok = new QPushButton(okText, form);
  r.ok->setObjectName(QStringLiteral("btnOK"));
  r.ok->setDefault(true);
  r.cancel = new QPushButton(QStringLiteral("Cancel"), form);
  r.cancel->setObjectName(QStringLiteral("btnCancel"));
  r.cancel->setAutoDefault(false);
  r.help = new QPushButton(QStringLiteral("&Help"), form);
  r.help->setObjectName(QStringLiteral("btnHelp"));
  r.help->setAutoDefault(false);
  r.layout->addWidget(r.ok);
  r.layout->addWidget(r.cancel);
  r.layout->addWidget(r.help);
  QObject::connect(r.cancel, &QPushButton::clicked, form, [form] { form->SetModalResult(2); });
  QObject::connect(r.help, &QPushButton::clicked, form, [form] { form->ShowHelp(); });
  return r;
}

}  // namespace dlgpart
