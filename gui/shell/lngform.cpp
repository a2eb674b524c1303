#include "gui/shell/lngform.h"

#include "platform/forms/tapplication.h"

TlngForm::TlngForm(TForm* owner) : TForm(owner) {
  // The translator and the dictionary belong to the form's owner (the
  // application for a form without one) and go with it.
  QObject* keeper = owner != nullptr ? static_cast<QObject*>(owner) : static_cast<QObject*>(Application());
  translator_ = new TIvExtendedTranslator(keeper);
  for (const char* p : {"Caption", "Hint", "DisplayLabel", "Items", "Lines", "Tabs", "Text"})
    translator_->Properties.emplace_back(QString::fromLatin1(p));
  dictionary_ = new TIvFileDictionary(keeper);
}

QString TlngForm::GetString(MsgId id) { return QString::fromUtf8(guiMsgText(id)); }

QString TlngForm::TranslateText(const QString& text) { return translator_->TranslateText(text); }

void TlngForm::DoCreate() {
  // The dictionary lies beside the program.
  QString path = Application()->ExeName().left(259);
  const qsizetype cut = path.lastIndexOf(QLatin1Char('/'));
  const QString folder = cut >= 0 ? path.left(cut) : QString();
  dictionary_->FileName = folder + QStringLiteral("/translat.lng");
  dictionary_->LanguageFileName = folder + QStringLiteral("/language.lng");
  translator_->Dictionary = dictionary_;
  translated_ = 0;
  try {
    translator_->Translate(this);
  } catch (const EIvDictionaryError&) {
    return;  // the form keeps its built-in texts
  }
  int language = 1;
  try {
    if (auto* ownerForm = dynamic_cast<TlngForm*>(Owner()); ownerForm != nullptr && ownerForm->translator_ != nullptr)
      language = ownerForm->translator_->Language();
    translator_->SetLanguage(language);
    translated_ = 1;
  } catch (const EIvDictionaryError&) {
    translated_ = 0;
  }
}
