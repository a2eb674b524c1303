// The translated form base of every window of the main program and the
// remapping tool: it passes its own texts through the localization pack when
// it is created, in the language of the form that owns it, and fetches
// messages by number from the GUI message table.
#pragma once

#include <QString>

#include <cstdint>

#include "gui/shell/guimsg.h"
#include "platform/forms/ivlocal.h"
#include "platform/forms/tform.h"

class TlngForm : public TForm {
  Q_OBJECT
 public:
  // The form's own controls are made by the derived constructor, which ends
  // with CreateForm(): the texts are translated there, then FormCreate runs.
  explicit TlngForm(TForm* owner = nullptr);

  // The text of a message; empty for a number outside 0..1443.
  static QString GetString(MsgId id);
  // A text in the form's current language (the text itself without one).
  QString TranslateText(const QString& text);

  // 1 when the form was translated and its language set, else 0.
  uint8_t Translated() const { return translated_; }
  TIvExtendedTranslator* Translator() const { return translator_; }
  TIvFileDictionary* Dictionary() const { return dictionary_; }

 protected:
  void DoCreate() override;

 private:
  TIvExtendedTranslator* translator_ = nullptr;
  TIvFileDictionary* dictionary_ = nullptr;
  uint8_t translated_ = 0;
};
