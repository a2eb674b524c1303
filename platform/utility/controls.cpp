/*
 * Shows shell folders in a tree that reads the disk lazily, keeps a list with check boxes, paints
 * a wizard's numbered steps and runs a folder chooser. Tree items pass through
 * InsertNameSpaceItem, which stores a copy of the data in data_, puts its address in the item and
 * marks folders as unread. Expanding an item leads to Fill, which lists the directory once and
 * inserts its children the same way. The folder chooser relies on this: it expands item after item
 * to reach the starting folder. TreeCopy instead marks its copies as read, so they show just what
 * the source held.
 */
#include "platform/utility/controls.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>

namespace {

// Holds the address of the item's FNameSpaceData as an integer; data_ owns the object.
constexpr int kDataRole = Qt::UserRole + 1;
// True once the children were read or when there is nothing to read; Fill returns at once on it.
constexpr int kFilledRole = Qt::UserRole + 2;
constexpr int kFlagRole = Qt::UserRole + 3;

QIcon StdIcon(QStyle::StandardPixmap p) { return QApplication::style()->standardIcon(p); }

// Takes "C:\" for a root, but not "C:" (two characters) or "C:\Work".
bool IsRoot(const QString& path) { return path.size() == 3 && path[1] == QLatin1Char(':'); }

}  // namespace

FNameSpaceTreeCtrl::FNameSpaceTreeCtrl(QWidget* parent) : QTreeWidget(parent) {
  setHeaderHidden(true);
  setColumnCount(1);
  // Runs for expansion by the user and by setExpanded alike, so code can expand an item and then
  // walk its children.
  connect(this, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) { Fill(item); });
}

FNameSpaceTreeCtrl::~FNameSpaceTreeCtrl() = default;

// Mode 0 is the folders-only one: Fill then skips files even after ShowFiles(1).
void FNameSpaceTreeCtrl::Init(int mode) { folderOnly_ = mode == 0; }

// The items go first, since each holds an address into data_; pointers obtained from Data() end
// here too.
void FNameSpaceTreeCtrl::DeleteAllItems() {
  clear();
  data_.clear();
}

QTreeWidgetItem* FNameSpaceTreeCtrl::InsertNameSpaceItem(QTreeWidgetItem* parent, const QString& text,
                                                         const FNameSpaceData* data, int flag, const QIcon& icon) {
  // The tree keeps its own copy, because callers such as Fill pass a local that is gone after the
  // call.
  auto own = std::make_unique<FNameSpaceData>(data ? *data : FNameSpaceData{});
  if (own->display.isEmpty()) own->display = text;
  auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(this);
  item->setText(0, text.isEmpty() ? own->display : text);
  // The address stays good when the unique_ptr is moved into data_ and when that vector grows, as
  // the object itself does not move.
  item->setData(0, kDataRole, QVariant::fromValue<quintptr>(reinterpret_cast<quintptr>(own.get())));
  item->setData(0, kFlagRole, flag);
  if (!icon.isNull()) {
    item->setIcon(0, icon);
  } else if (!own->path.isEmpty()) {
    const DWORD a = GetFileAttributesA(own->path.toLatin1().constData());
    // A root is also a directory, so it is tested first to get a drive icon rather than a folder
    // icon.
    if (IsRoot(own->path)) {
      const DWORD type = GetDriveTypeA(own->path.toLatin1().constData());
      item->setIcon(0, StdIcon(type == DRIVE_REMOTE  ? QStyle::SP_DriveNetIcon
                               : type == DRIVE_CDROM ? QStyle::SP_DriveCDIcon
                                                     : QStyle::SP_DriveHDIcon));
    } else {
      item->setIcon(0, StdIcon(a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) ? QStyle::SP_DirIcon
                                                                                             : QStyle::SP_FileIcon));
    }
  }
  // Folders get their children when they are first expanded.
  const DWORD a = own->path.isEmpty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesA(own->path.toLatin1().constData());
  // INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a missing path would pass
  // for a directory.
  const bool folder = a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
  item->setData(0, kFilledRole, !folder);
  // Shows the expander although there are no children yet; without it the user could not open the
  // folder and Fill would not run.
  if (folder) item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
  data_.push_back(std::move(own));
  return item;
}

QTreeWidgetItem* FNameSpaceTreeCtrl::InsertNameSpaceItem(QTreeWidgetItem* parent, int specialFolder, int flag,
                                                         const QIcon& icon) {
  FNameSpaceData d;
  d.folder = specialFolder;
  d.path = GetSpecialFolderPath(specialFolder);
  // Only CSIDL_DRIVES may go in without a path; another folder that yields none is refused with
  // null.
  if (d.path.isEmpty() && specialFolder != CSIDL_DRIVES) return nullptr;
  d.display = d.path.isEmpty() ? QString() : GetDisplayName(d.path);
  return InsertNameSpaceItem(parent, d.display, &d, flag, icon);
}

// Takes the label from the data, or asks GetDisplayName when the data carries none.
QTreeWidgetItem* FNameSpaceTreeCtrl::InsertNameSpaceItem(QTreeWidgetItem* parent, const FNameSpaceData* data, int flag) {
  if (!data) return nullptr;
  return InsertNameSpaceItem(parent, data->display.isEmpty() ? GetDisplayName(data->path) : data->display, data, flag);
}

void FNameSpaceTreeCtrl::Fill(QTreeWidgetItem* item) {
  if (!item || item->data(0, kFilledRole).toBool()) return;
  // Set before reading, so a directory that cannot be listed is not tried again at each expansion.
  item->setData(0, kFilledRole, true);
  const FNameSpaceData* d = Data(item);
  if (!d || d->path.isEmpty()) return;
  QString dir = d->path;
  // "C:\" already ends in a backslash, "C:\Work" does not; both must give a valid prefix for the
  // pattern and the child paths.
  if (!dir.endsWith(QLatin1Char('\\'))) dir += QLatin1Char('\\');
  struct Entry {
    QString name;
    bool folder;
  };
  // Names are gathered first and inserted after sorting, because the search promises no useful
  // order.
  std::vector<Entry> entries;
  WIN32_FIND_DATAA fd{};
  HANDLE h = FindFirstFileA((dir + QStringLiteral("*.*")).toLatin1().constData(), &fd);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      const QString name = QString::fromLatin1(fd.cFileName);
      // Following "." or ".." would make the tree endless.
      if (name == QLatin1String(".") || name == QLatin1String("..")) continue;
      const bool folder = fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
      if (!folder) {
        if (!showFiles_ || folderOnly_) continue;
        if (!filters_.empty()) {
          const QString up = name.toUpper();
          // Filters were upper-cased when added, so the name is too: ".EXE" accepts "setup.exe".
          // One matching ending is enough, and folders are not filtered.
          if (std::none_of(filters_.begin(), filters_.end(), [&](const QString& f) { return up.endsWith(f); }))
            continue;
        }
      }
      entries.push_back({name, folder});
    } while (FindNextFileA(h, &fd));
    FindClose(h);
  }
  // Folders come before files, each group by name without regard to case: folder "b" precedes file
  // "A.txt".
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.folder != b.folder) return a.folder;
    return a.name.compare(b.name, Qt::CaseInsensitive) < 0;
  });
  for (const Entry& e : entries) {
    FNameSpaceData c;
    c.path = dir + e.name;
    c.display = e.name;
    // Child folders arrive unread with an expander of their own, so one expansion reads one level.
    InsertNameSpaceItem(item, e.name, &c, 0);
  }
  // An empty or unreadable folder loses the expander that was shown on trust.
  if (item->childCount() == 0) item->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicator);
}

void FNameSpaceTreeCtrl::ExpandAllItems(QTreeWidgetItem* item) {
  if (!item) {
    for (int i = 0; i < topLevelItemCount(); ++i) ExpandAllItems(topLevelItem(i));
    return;
  }
  // Paths past the system's limit are not walked.
  const FNameSpaceData* d = Data(item);
  // 259 characters and the terminating zero make up the 260 of MAX_PATH.
  if (d && d->path.size() > 259) return;
  // Must precede the loop, which walks the children that Fill has just inserted.
  Fill(item);
  item->setExpanded(true);
  for (int i = 0; i < item->childCount(); ++i) ExpandAllItems(item->child(i));
}

// The result belongs to the tree and lasts until DeleteAllItems or the tree's end. An item that
// did not come from InsertNameSpaceItem has no address stored and gives null.
const FNameSpaceData* FNameSpaceTreeCtrl::Data(QTreeWidgetItem* item) const {
  if (!item) return nullptr;
  return reinterpret_cast<const FNameSpaceData*>(item->data(0, kDataRole).value<quintptr>());
}

QString FNameSpaceTreeCtrl::GetPathName(QTreeWidgetItem* item) const {
  const FNameSpaceData* d = Data(item);
  return d ? d->path : QString();
}

QString FNameSpaceTreeCtrl::GetSelectedPathName() const { return GetPathName(currentItem()); }

FCheckedListCtrl::FCheckedListCtrl(QWidget* parent) : QTreeWidget(parent) {
  setRootIsDecorated(false);
  setColumnCount(1);
}

void FCheckedListCtrl::Init() {
  clear();
  setHeaderHidden(true);
}

// The position is clamped, so with three items -1 becomes 0 and 99 becomes 3. The returned index
// shifts when a later item is inserted before it.
int FCheckedListCtrl::InsertCheckedItem(const QString& text, const QIcon& icon, int itemData, int pos) {
  auto* item = new QTreeWidgetItem;
  item->setText(0, text);
  item->setIcon(0, icon);
  item->setData(0, Qt::UserRole, itemData);
  item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
  item->setCheckState(0, Qt::Unchecked);
  pos = std::clamp(pos, 0, topLevelItemCount());
  insertTopLevelItem(pos, item);
  return pos;
}

// An index outside the list reads as 2, the same as an unchecked item.
int FCheckedListCtrl::GetCheck(int index) const {
  const QTreeWidgetItem* item = topLevelItem(index);
  return item && item->checkState(0) == Qt::Checked ? 3 : 2;
}

// Any state other than 3 unchecks; an index outside the list is ignored.
void FCheckedListCtrl::SetCheck(int index, int state) {
  if (QTreeWidgetItem* item = topLevelItem(index)) item->setCheckState(0, state == 3 ? Qt::Checked : Qt::Unchecked);
}

// 0 can mean a missing item as well as a stored 0.
int FCheckedListCtrl::GetItemData(int index) const {
  const QTreeWidgetItem* item = topLevelItem(index);
  return item ? item->data(0, Qt::UserRole).toInt() : 0;
}

FChalkBoard::FChalkBoard(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_OpaquePaintEvent, false); }

// The heading and the bitmap colours stay; only the steps and the current mark start over.
void FChalkBoard::RemoveAllSteps() {
  steps_.clear();
  current_ = 1;
  update();
}

void FChalkBoard::SetHeading(const QString& text, int, int, int, QColor colour, int) {
  heading_ = text;
  headingColour_ = colour;
  update();
}

// Only the colour is kept, under the number that InsertStep's bitmap argument refers to.
void FChalkBoard::SetBitmap(int number, int, int, int, QColor colour, int) { bitmaps_[number] = {colour}; }

void FChalkBoard::InsertStep(int step, const QString& first, int, const QString& second, int bitmap) {
  steps_.push_back({step, first, second, bitmap});
  update();
}

// The limit is the count of steps, while painting compares step numbers, so the mark fits steps
// numbered from 1 without gaps. With three steps it stops at 3.
void FChalkBoard::Increment() {
  if (current_ < StepCount()) ++current_;
  update();
}

void FChalkBoard::Decrement() {
  if (current_ > 1) --current_;
  update();
}

void FChalkBoard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(255, 255, 240));
  p.setPen(QColor(160, 160, 160));
  // A one-pixel outline is drawn one pixel beyond the rectangle's width and height, so the shrink
  // keeps the right and bottom edges visible.
  p.drawRect(rect().adjusted(0, 0, -1, -1));
  int y = 8;
  if (!heading_.isEmpty()) {
    p.setPen(headingColour_);
    p.drawText(QRect(8, y, width() - 16, 20), Qt::AlignLeft | Qt::AlignVCenter, heading_);
    y += 24;
  }
  const QFontMetrics fm(font());
  for (const Step& s : steps_) {
    const bool now = s.number == current_;
    const bool done = s.number < current_;
    QFont f = font();
    f.setBold(now);
    p.setFont(f);
    // The count test keeps operator[] from adding an entry for an unknown bitmap number.
    const QColor mark = bitmaps_.count(s.bitmap) ? bitmaps_[s.bitmap].colour : QColor(0, 0, 128);
    p.setPen(now ? mark : done ? QColor(90, 90, 90) : QColor(140, 140, 140));
    p.drawText(QRect(8, y, width() - 16, fm.height() + 2), Qt::AlignLeft,
               QStringLiteral("%1. %2").arg(s.number).arg(s.first));
    y += fm.height() + 2;
    f.setBold(false);
    p.setFont(f);
    const QRect r(22, y, width() - 30, 3 * fm.height());
    QRect used;
    p.drawText(r, Qt::AlignLeft | Qt::TextWordWrap, s.second, &used);
    // Advances by the height the wrapped text really took, so short descriptions leave no gap.
    y += used.height() + 10;
  }
}

// Returns a reference so that a caller can install a function; while one is set, it answers in
// place of the dialog.
std::function<int(const QString&, const QString&, QString*)>& BrowseForFolderHook() {
  static std::function<int(const QString&, const QString&, QString*)> hook;
  return hook;
}

// Returns 1 with the path in result, or 0. When the dialog is cancelled or no path is chosen,
// result is left as it was.
int DisplayBrowseForFolder(QWidget* owner, const QString& title, const QString& start, QString* result) {
  if (BrowseForFolderHook()) return BrowseForFolderHook()(title, start, result);
  QDialog dialog(owner);
  dialog.setWindowTitle(title);
  auto* layout = new QVBoxLayout(&dialog);
  auto* label = new QLabel(title, &dialog);
  auto* tree = new FNameSpaceTreeCtrl(&dialog);
  tree->Init(0);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  layout->addWidget(label);
  layout->addWidget(tree);
  layout->addWidget(buttons);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  char roots[512] = {};
  const DWORD n = GetLogicalDriveStringsA(sizeof roots, roots);
  // The roots lie one after another, each ended by a zero, with an empty string last: "C:\" is
  // three characters, so the next starts four further on. A return of 0 is failure, and one not
  // below the buffer size means the list did not fit.
  for (const char* r = roots; n && n < sizeof roots && *r; r += strlen(r) + 1) {
    if (GetDriveTypeA(r) == DRIVE_CDROM || GetDriveTypeA(r) == DRIVE_REMOVABLE) continue;
    FNameSpaceData d;
    if (GetFullyQualifiedPIDL(QString::fromLatin1(r), &d)) tree->InsertNameSpaceItem(nullptr, &d, 1);
  }
  // Open the way to the starting folder.
  for (int i = 0; i < tree->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = tree->topLevelItem(i);
    while (item) {
      const QString p = tree->GetPathName(item);
      // The second form lets a start of "C:" match the root "C:\".
      if (start.compare(p, Qt::CaseInsensitive) == 0 || (p.endsWith(QLatin1Char('\\')) && start.compare(p.chopped(1), Qt::CaseInsensitive) == 0)) {
        tree->setCurrentItem(item);
        break;
      }
      QTreeWidgetItem* next = nullptr;
      if (start.startsWith(p, Qt::CaseInsensitive)) {
        // Expanding fills the item before the call returns, so the loop below sees its children.
        item->setExpanded(true);
        for (int c = 0; c < item->childCount() && !next; ++c) {
          const QString cp = tree->GetPathName(item->child(c));
          // The added backslash makes the match end at a whole name: "C:\Work" must not lead into
          // "C:\Wo".
          if (start.compare(cp, Qt::CaseInsensitive) == 0 || start.startsWith(cp + QLatin1Char('\\'), Qt::CaseInsensitive))
            next = item->child(c);
        }
      }
      // Null when no child lies on the way, which ends the descent for this drive.
      item = next;
    }
  }
  dialog.resize(360, 400);
  if (dialog.exec() != QDialog::Accepted) return 0;
  const QString chosen = tree->GetSelectedPathName();
  if (chosen.isEmpty()) return 0;
  *result = chosen;
  return 1;
}

void FNameSpaceTreeCtrl::SetFilled(QTreeWidgetItem* item) { item->setData(0, kFilledRole, true); }

namespace {
void CopyItems(FNameSpaceTreeCtrl* dest, QTreeWidgetItem* to, FNameSpaceTreeCtrl* src, QTreeWidgetItem* from) {
  QTreeWidgetItem* copy = dest->InsertNameSpaceItem(to, from->text(0), src->Data(from), 0, from->icon(0));
  // Without this, expanding the copy would read the disk and add a second set of children.
  FNameSpaceTreeCtrl::SetFilled(copy);
  // Replaces the forced expander from the insertion, so a copied folder shows one only if children
  // were copied.
  copy->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicatorWhenChildless);
  for (int i = 0; i < from->childCount(); ++i) CopyItems(dest, copy, src, from->child(i));
}
}  // namespace

// A null source just empties the destination.
void TreeCopy(FNameSpaceTreeCtrl* dest, FNameSpaceTreeCtrl* src) {
  if (!dest) return;
  dest->DeleteAllItems();
  if (!src) return;
  for (int i = 0; i < src->topLevelItemCount(); ++i) CopyItems(dest, nullptr, src, src->topLevelItem(i));
}

void ExpandAllChildren(QTreeWidget* tree, QTreeWidgetItem* item) {
  if (!tree || !item) return;
  // In an FNameSpaceTreeCtrl this also reads a collapsed, unread folder, so the children are
  // counted afterwards. Unlike ExpandAllItems, there is no limit on path length.
  item->setExpanded(true);
  for (int i = 0; i < item->childCount(); ++i) ExpandAllChildren(tree, item->child(i));
}
