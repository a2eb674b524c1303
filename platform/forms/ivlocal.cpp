/*
 * Translates the visible texts of a Qt form through a tab-separated dictionary file. The
 * dictionary loads into a map keyed by language number and source text, and is read again only
 * when one of its file names changes. The translator walks the form once, recording for each text
 * its source and a setter, and then applies the current language. A later change of language
 * reuses those records, so each lookup starts from the recorded source and not from the previous
 * translation.
 */
#include "platform/forms/ivlocal.h"

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTabBar>
#include <QTabWidget>
#include <QWidget>

#include <functional>

namespace {

// Runs after a line is split into fields, so an escaped tab or newline can be part of a text. A
// backslash before any other character is dropped and the character kept, so a doubled one gives
// one; a lone backslash at the end stays.
QString Unescape(const QString& s) {
  QString out;
  out.reserve(s.size());
  for (qsizetype i = 0; i < s.size(); ++i) {
    if (s[i] == QLatin1Char('\\') && i + 1 < s.size()) {
      const QChar c = s[++i];
      if (c == QLatin1Char('n')) out += QLatin1Char('\n');
      else if (c == QLatin1Char('t')) out += QLatin1Char('\t');
      else if (c == QLatin1Char('r')) out += QLatin1Char('\r');
      else out += c;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The lines of a UTF-8 file; false when it cannot be read.
bool ReadLines(const QString& name, QStringList* lines) {
  QFile f(name);
  if (name.isEmpty() || !f.open(QIODevice::ReadOnly)) return false;
  const QString all = QString::fromUtf8(f.readAll());
  *lines = all.split(QLatin1Char('\n'));
  return true;
}

}  // namespace

void TIvFileDictionary::Open() {
  // Only the names are compared: a file edited under the same name is not read again.
  if (open_ && openName_ == FileName && openLangName_ == LanguageFileName) return;
  // Marked closed before reading, so that after a failed read the next call tries again instead of
  // using an empty map.
  open_ = false;
  texts_.clear();
  languages_.clear();
  QStringList lines;
  if (!ReadLines(FileName, &lines))
    throw EIvDictionaryError("cannot read the dictionary " + FileName.toStdString());
  for (QString line : lines) {
    // Lines are split at the newline only, so files with CRLF endings leave a carriage return
    // here.
    if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
    if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
    const QStringList f = line.split(QLatin1Char('\t'));
    bool ok = false;
    const int lang = f.value(0).toInt(&ok);
    if (!ok || f.size() != 3) continue;  // not a translation line
    // A later line for the same language and source replaces the earlier one.
    texts_[{lang, Unescape(f[1])}] = Unescape(f[2]);
  }
  QStringList langLines;
  // The language list is optional: when it cannot be read, the map stays empty and opening still
  // succeeds.
  if (ReadLines(LanguageFileName, &langLines)) {
    for (QString line : langLines) {
      if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
      const QStringList f = line.split(QLatin1Char('\t'));
      bool ok = false;
      const int lang = f.value(0).toInt(&ok);
      if (ok && f.size() >= 2) languages_[lang] = f[1];
    }
  }
  open_ = true;
  openName_ = FileName;
  openLangName_ = LanguageFileName;
}

QString TIvFileDictionary::Translate(int language, const QString& source) {
  // A text without an entry comes back unchanged, so a partly filled dictionary leaves the source
  // showing.
  auto it = texts_.find({language, source});
  return it != texts_.end() ? it->second : source;
}

// Refers to the live map, which Open clears and refills when it reads the files again.
const std::map<int, QString>& TIvFileDictionary::Languages() { return languages_; }

bool TIvExtendedTranslator::Registered(const char* property) const {
  for (const QString& p : Properties)
    if (p == QLatin1String(property)) return true;
  return false;
}

void TIvExtendedTranslator::Translate(QWidget* form) {
  if (Dictionary == nullptr) throw EIvDictionaryError("no dictionary");
  Dictionary->Open();
  form_ = form;
  // Sources are taken from what the widgets show at this moment; records of an earlier form are
  // dropped.
  slots_.clear();
  auto add = [this](QObject* o, const QString& source, std::function<void(const QString&)> set) {
    if (!source.isEmpty()) slots_.push_back(Slot{o, source, std::move(set)});
  };
  // findChildren does not return the form itself, so it is put in first.
  std::vector<QWidget*> widgets{form};
  for (QWidget* w : form->findChildren<QWidget*>()) widgets.push_back(w);
  for (QWidget* w : widgets) {
    if (Registered("Caption")) {
      if (w == form) add(w, w->windowTitle(), [w](const QString& t) { w->setWindowTitle(t); });
      else if (auto* b = qobject_cast<QAbstractButton*>(w)) add(b, b->text(), [b](const QString& t) { b->setText(t); });
      else if (auto* l = qobject_cast<QLabel*>(w)) add(l, l->text(), [l](const QString& t) { l->setText(t); });
      else if (auto* g = qobject_cast<QGroupBox*>(w)) add(g, g->title(), [g](const QString& t) { g->setTitle(t); });
      else if (auto* m = qobject_cast<QMenu*>(w)) add(m, m->title(), [m](const QString& t) { m->setTitle(t); });
      // Separators have no text to translate, and an action that opens a submenu shows that menu's
      // title, which the QMenu case handles.
      for (QAction* a : w->actions())
        if (!a->isSeparator() && a->menu() == nullptr)
          add(a, a->text(), [a](const QString& t) { a->setText(t); });
    }
    if (Registered("Hint")) {
      add(w, w->toolTip(), [w](const QString& t) { w->setToolTip(t); });
      for (QAction* a : w->actions()) add(a, a->statusTip(), [a](const QString& t) { a->setStatusTip(t); });
    }
    if (Registered("Text")) {
      if (auto* e = qobject_cast<QLineEdit*>(w)) add(e, e->text(), [e](const QString& t) { e->setText(t); });
    }
    if (Registered("Items")) {
      if (auto* c = qobject_cast<QComboBox*>(w)) {
        // The setter keeps the index, not the item, and checks it again because the list may have
        // shrunk by the time the language changes.
        for (int i = 0; i < c->count(); ++i)
          add(c, c->itemText(i), [c, i](const QString& t) { if (i < c->count()) c->setItemText(i, t); });
      } else if (auto* lw = qobject_cast<QListWidget*>(w)) {
        for (int i = 0; i < lw->count(); ++i)
          add(lw, lw->item(i)->text(), [lw, i](const QString& t) { if (i < lw->count()) lw->item(i)->setText(t); });
      }
    }
    if (Registered("Lines")) {
      if (auto* m = qobject_cast<QPlainTextEdit*>(w)) {
        const QStringList lines = m->toPlainText().split(QLatin1Char('\n'));
        // All line setters share one list, since each rewrites the whole text. With lines A and B,
        // the first setter writes a and B, the second a and b; separate copies would bring A back.
        // Empty lines get no setter but keep their place in the list.
        auto shared = std::make_shared<QStringList>(lines);
        for (int i = 0; i < lines.size(); ++i)
          add(m, lines[i], [m, shared, i](const QString& t) {
            (*shared)[i] = t;
            m->setPlainText(shared->join(QLatin1Char('\n')));
          });
      }
    }
    if (Registered("Tabs")) {
      if (auto* tw = qobject_cast<QTabWidget*>(w)) {
        for (int i = 0; i < tw->count(); ++i)
          add(tw, tw->tabText(i), [tw, i](const QString& t) { if (i < tw->count()) tw->setTabText(i, t); });
      } else if (auto* tb = qobject_cast<QTabBar*>(w); tb != nullptr && qobject_cast<QTabWidget*>(tb->parent()) == nullptr) {
        for (int i = 0; i < tb->count(); ++i)
          add(tb, tb->tabText(i), [tb, i](const QString& t) { if (i < tb->count()) tb->setTabText(i, t); });
      }
    }
    // "DisplayLabel" belongs to data-set fields, which no form here has.
  }
  // Uses the language set before, so a form translated later appears in it at once.
  Apply();
}

void TIvExtendedTranslator::SetLanguage(int language) {
  if (Dictionary == nullptr) throw EIvDictionaryError("no dictionary");
  Dictionary->Open();
  language_ = language;
  Apply();
}

QString TIvExtendedTranslator::TranslateText(const QString& text) {
  // Unlike the two methods above, this neither opens the dictionary nor throws: until it is open,
  // the text comes back as given.
  if (Dictionary == nullptr || !Dictionary->IsOpen()) return text;
  return Dictionary->Translate(language_, text);
}

void TIvExtendedTranslator::Apply() {
  // Both callers have checked Dictionary and opened it. The setters hold raw pointers of their
  // own, so the object is tested before one runs.
  for (Slot& s : slots_)
    if (s.object) s.set(Dictionary->Translate(language_, s.source));
}
