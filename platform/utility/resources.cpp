/*
 * Loads a Qt resource file and serves its texts and dialog templates by number.
 * LoadResourceLibrary registers the file, parses its two text tables into maps and publishes the
 * result through Loaded(), which the lookups read. BuildDialog turns a template into child widgets
 * named by their ids, and GetDlgItem finds them again by that name. One library is held at a time,
 * and until one is loaded the lookups give empty texts or false.
 */
#include "platform/utility/resources.h"

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QResource>
#include <QTextStream>
#include <QTreeWidget>
#include <QFrame>

namespace {

struct Library {
  // Kept because unregistering needs the same file name as registering.
  QString file;
  std::map<int, QString> strings;
  std::map<int, DialogTemplate> dialogs;
};
// The one library in use, or null; it is owned here and deleted by FreeResourceLibrary.
Library*& Loaded() {
  static Library* lib = nullptr;
  return lib;
}

// Turns \n and \t into the control characters and drops the backslash before anything else, so a
// doubled one gives one. A lone backslash at the end stays.
QString Unescape(const QString& s) {
  QString out;
  for (int i = 0; i < s.size(); ++i) {
    if (s[i] == QLatin1Char('\\') && i + 1 < s.size()) {
      const QChar c = s[++i];
      if (c == QLatin1Char('n'))
        out += QLatin1Char('\n');
      else if (c == QLatin1Char('t'))
        out += QLatin1Char('\t');
      else
        out += c;
    } else {
      out += s[i];
    }
  }
  return out;
}

// "0x1F" and "31" both give 31; text that is not a number gives 0 with ok false.
int ParseId(const QString& s, bool* ok) {
  return s.startsWith(QLatin1String("0x"), Qt::CaseInsensitive) ? s.mid(2).toInt(ok, 16) : s.toInt(ok, 10);
}

bool ReadText(const QString& path, QString* out) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return false;
  *out = QString::fromUtf8(f.readAll());
  return true;
}

}  // namespace

bool LoadResourceLibrary(const QString& file) {
  // The former library goes first, so after a failed load none is loaded.
  FreeResourceLibrary();
  if (!QFile::exists(file) || !QResource::registerResource(file, QStringLiteral("/res"))) return false;
  auto* lib = new Library;
  lib->file = file;
  QString text;
  // A missing table is no failure: its map stays empty and the load still succeeds.
  if (ReadText(QStringLiteral(":/res/strings.txt"), &text)) {
    for (const QString& line : text.split(QLatin1Char('\n'))) {
      const int tab = line.indexOf(QLatin1Char('\t'));
      // Skips comments, lines without a tab and lines with nothing before it.
      if (tab <= 0 || line.startsWith(QLatin1Char('#'))) continue;
      bool ok = false;
      const int id = ParseId(line.left(tab).trimmed(), &ok);
      // A repeated id replaces the earlier text. The carriage return goes so that files with
      // Windows line ends read the same.
      if (ok) lib->strings[id] = Unescape(line.mid(tab + 1).remove(QLatin1Char('\r')));
    }
  }
  if (ReadText(QStringLiteral(":/res/dialogs.txt"), &text)) {
    DialogTemplate* cur = nullptr;
    for (QString line : text.split(QLatin1Char('\n'))) {
      line.remove(QLatin1Char('\r'));
      if (line.trimmed().isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
      const QStringList w = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
      bool ok = false;
      if (w[0] == QLatin1String("DIALOG") && w.size() >= 4) {
        DialogTemplate d;
        d.id = ParseId(w[1], &ok);
        d.size = QSize(w[2].toInt(), w[3].toInt());
        // Words are joined by single spaces, so runs of spaces in a caption shrink to one; the
        // same holds for control texts.
        d.caption = w.mid(4).join(QLatin1Char(' '));
        // Points into the map, whose elements stay in place as further dialogs are added.
        cur = &(lib->dialogs[d.id] = d);
      } else if (w[0] == QLatin1String("END")) {
        cur = nullptr;
      } else if (cur && w.size() >= 6) {
        ControlTemplate c;
        c.kind = w[0];
        c.id = ParseId(w[1], &ok);
        c.rect = QRect(w[2].toInt(), w[3].toInt(), w[4].toInt(), w[5].toInt());
        c.text = Unescape(w.mid(6).join(QLatin1Char(' ')));
        cur->controls.push_back(c);
      }
    }
  }
  Loaded() = lib;
  return true;
}

void FreeResourceLibrary() {
  if (Library* lib = Loaded()) {
    // File and root must match those given at registration, or Qt does not release the data.
    QResource::unregisterResource(lib->file, QStringLiteral("/res"));
    delete lib;
    Loaded() = nullptr;
  }
}

bool ResourceLibraryLoaded() { return Loaded() != nullptr; }

QString LoadResString(int id) {
  const Library* lib = Loaded();
  if (!lib) return {};
  auto it = lib->strings.find(id);
  return it == lib->strings.end() ? QString() : it->second;
}

// Replaces each %s with the next argument and %% with a percent sign: "%s of %s, 100%%" with 3 and
// 7 gives "3 of 7, 100%". A %s without an argument left vanishes, extra arguments are ignored, and
// other % sequences stay as written. Inserted arguments are not scanned again.
QString FormatText(const QString& format, const std::vector<QString>& args) {
  QString out;
  size_t next = 0;
  for (int i = 0; i < format.size(); ++i) {
    if (format[i] == QLatin1Char('%') && i + 1 < format.size()) {
      if (format[i + 1] == QLatin1Char('s')) {
        if (next < args.size()) out += args[next++];
        ++i;
        continue;
      }
      if (format[i + 1] == QLatin1Char('%')) {
        out += QLatin1Char('%');
        ++i;
        continue;
      }
    }
    out += format[i];
  }
  return out;
}

QString FormatResString(int id, const std::vector<QString>& args) { return FormatText(LoadResString(id), args); }

// Hands out a copy, which outlives the library; out is untouched when the id is unknown.
bool FindDialogTemplate(int id, DialogTemplate* out) {
  const Library* lib = Loaded();
  if (!lib) return false;
  auto it = lib->dialogs.find(id);
  if (it == lib->dialogs.end()) return false;
  *out = it->second;
  return true;
}

// An unknown id returns false before the widget is changed.
bool BuildDialog(int id, QWidget* into, const ControlFactory& factory) {
  DialogTemplate d;
  if (!FindDialogTemplate(id, &d)) return false;
  into->setFixedSize(d.size);
  if (!d.caption.isEmpty()) into->setWindowTitle(d.caption);
  for (const ControlTemplate& c : d.controls) {
    // The factory is asked first and may supply its own class for a control; null falls back to
    // the standard one for the kind.
    QWidget* w = factory ? factory(c, into) : nullptr;
    if (!w) {
      if (c.kind == QLatin1String("static")) {
        auto* l = new QLabel(c.text, into);
        l->setWordWrap(true);
        l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        w = l;
      } else if (c.kind == QLatin1String("edit")) {
        w = new QLineEdit(c.text, into);
      } else if (c.kind == QLatin1String("button") || c.kind == QLatin1String("defbutton")) {
        auto* b = new QPushButton(c.text, into);
        // Keeps ordinary buttons from becoming the default when they take the focus, so Enter
        // stays with the defbutton.
        b->setAutoDefault(false);
        b->setDefault(c.kind == QLatin1String("defbutton"));
        w = b;
      } else if (c.kind == QLatin1String("tree")) {
        auto* t = new QTreeWidget(into);
        t->setHeaderHidden(true);
        w = t;
      } else if (c.kind == QLatin1String("list")) {
        auto* t = new QTreeWidget(into);
        t->setRootIsDecorated(false);
        w = t;
      } else if (c.kind == QLatin1String("progress")) {
        auto* p = new QProgressBar(into);
        p->setTextVisible(false);
        p->setRange(0, 100);
        p->setValue(0);
        w = p;
      } else {
        auto* f = new QFrame(into);
        // An unknown kind becomes a visible box, so it still holds its place and id.
        f->setFrameShape(c.kind == QLatin1String("frame") ? QFrame::NoFrame : QFrame::Box);
        w = f;
      }
    }
    // Applied to the factory's widgets as well; GetDlgItem depends on this name.
    w->setObjectName(QString::number(c.id));
    w->setGeometry(c.rect);
  }
  return true;
}

QWidget* GetDlgItem(const QWidget* dialog, int id) {
  if (!dialog) return nullptr;
  // Only direct children are searched, so a nested dialog may reuse the same ids without being
  // found here.
  return dialog->findChild<QWidget*>(QString::number(id), Qt::FindDirectChildrenOnly);
}
