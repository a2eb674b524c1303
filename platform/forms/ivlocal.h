// The localization pack: a file dictionary of translations and a translator
// that applies them to a form's texts.
//
// Dictionary files are UTF-8 text, one translation a line: the language
// number, a tab, the source text, a tab, the translated text.  A line break
// inside a text is written "\n", a tab "\t", a backslash "\\".  Empty lines
// and lines starting with "#" are skipped.  The language file lists the
// languages, one a line: the number, a tab, the name.
//
// The translator keeps the original text of every registered property it
// found on the form (Translate) and shows them in the current language
// (SetLanguage); a text without a translation stays as it is.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

class QWidget;

// What the pack raises when a file is missing or unreadable.
class EIvDictionaryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TIvFileDictionary : public QObject {
  Q_OBJECT
 public:
  explicit TIvFileDictionary(QObject* owner = nullptr) : QObject(owner) {}

  QString FileName;          // the translations
  QString LanguageFileName;  // the language list (may be absent)

  // Reads both files (once; again after the names change).  Raises
  // EIvDictionaryError when the translations cannot be read.
  void Open();
  bool IsOpen() const { return open_; }
  // The translation of `source` into `language`, or `source` itself.
  QString Translate(int language, const QString& source);
  // Languages of the language file: number and name.
  const std::map<int, QString>& Languages();

 private:
  bool open_ = false;
  QString openName_, openLangName_;
  std::map<std::pair<int, QString>, QString> texts_;
  std::map<int, QString> languages_;
};

class TIvExtendedTranslator : public QObject {
  Q_OBJECT
 public:
  explicit TIvExtendedTranslator(QObject* owner = nullptr) : QObject(owner) {}

  // Property names translated: "Caption", "Hint", "DisplayLabel", "Items",
  // "Lines", "Tabs", "Text".
  std::vector<QString> Properties;
  TIvFileDictionary* Dictionary = nullptr;

  // Collects the registered texts of the form and its controls and shows
  // them in the current language.  Raises EIvDictionaryError without a
  // readable dictionary.
  void Translate(QWidget* form);
  int Language() const { return language_; }
  // Shows every collected text in `language`.  Raises EIvDictionaryError
  // without a readable dictionary.
  void SetLanguage(int language);
  // A text in the current language.
  QString TranslateText(const QString& text);

 private:
  // One translated text of one control: where it came from and how to set it.
  struct Slot {
    QPointer<QObject> object;
    QString source;
    std::function<void(const QString&)> set;
  };
  void Apply();
  bool Registered(const char* property) const;
  int language_ = 1;
  QPointer<QWidget> form_;
  std::vector<Slot> slots_;
};
