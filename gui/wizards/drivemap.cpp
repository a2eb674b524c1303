/*
 * Turns a disk's layout list into a row of boxes whose widths follow the partition sizes.
 * TDriveMapSizer first walks the whole list to find the scale, the largest entry and the pixels
 * that small lettered boxes lack; Refresh then asks it for one width per entry, in list order, and
 * places the boxes. Logical partitions go inside the box of the extended partition before them.
 * The sizer's sums and the 3-pixel gaps and borders in Refresh depend on each other, so they have
 * to change together.
 */
#include "gui/wizards/drivemap.h"

#include <algorithm>

#include "gui/dialogs/cibase.h"
#include "gui/dialogs/vmodelqt.h"
#include "gui/shell/lngform.h"

namespace {

QString Msg(int id) { return TlngForm::GetString(MsgId{id}); }

// Both '*' and 0 stand for no letter. A lettered entry needs room for its caption and so gets a
// minimum width.
bool Lettered(const VLayoutEntry* e) {
  if (!e->fs) return false;
  const char c = e->fs->GetDriveLetter();
  return c != '*' && c != 0;
}

bool IsExtendedEntry(const VLayoutEntry* e) { return e->IsExtended() || e->kind == 8; }

// Sizes are in sectors, 2048 to the MB, and scale is in pixels per MB: 204800 sectors at a scale
// of 0.5 give 50 pixels. The fraction is cut off.
int ScaledWidth(const VLayoutEntry* e, double scale) {
  return static_cast<int>(static_cast<double>(e->size) / 2048.0 * scale);
}

QWidget* Spacer(QWidget* parent, int x, int width, int height) {
  auto* s = new QWidget(parent);
  s->setObjectName(QStringLiteral("spacer"));
  s->setGeometry(x, 0, width, height);
  s->show();
  return s;
}

}  // namespace

// --- TDriveMapSizer ------------------------------------------------------------

TDriveMapSizer::TDriveMapSizer(uint32_t addressable, const VLayoutEntry* list, int hostWidth) {
  int n = 0;
  bool hasExtended = false;
  for (const VLayoutEntry* e = list; e; e = e->next) {
    ++n;
    if (IsExtendedEntry(e)) {
      hasExtended = true;
      continue;
    }
    // The comparison is strict, so the first of several equally large entries is kept.
    if (!haveLargest || e->size > largestStartSize_) {
      haveLargest = true;
      largestStartSize_ = e->size;
      largestKind = e->kind;
      largestStart = e->start;
      largestLogical = e->logical != 0;
    }
    if (e->logical) ++logicalCount;
  }
  // Each entry costs 9 pixels, 6 of border and 3 of gap. With a 400-pixel host and 3 plain
  // entries, 400 - 27 + 3 = 376 pixels remain to share out; the 3 given back are the gap after the
  // last box. The 2 makes up in the same way for the extended box, whose width BoxWidth works out
  // differently.
  available = hostWidth - 9 * n + (hasExtended ? 2 : 3);
  const double mb = static_cast<double>(addressable) / 2048.0;
  scale = mb > 0 ? available / mb : 0;
  for (const VLayoutEntry* e = list; e; e = e->next) {
    if (IsExtendedEntry(e)) continue;
    int w = ScaledWidth(e, scale);
    // A lettered box of 5 pixels is raised to 13 and adds 8 to the deficit. For a logical one the
    // 8 also go into logicalDeficit, because the extended box around it must grow by them.
    if (Lettered(e) && w < 13) {
      deficit += 13 - w;
      if (e->logical) logicalDeficit += 13 - w;
      if (!e->logical) w = 13;
    }
    if (e->logical) logicalWidthSum += w;
  }
  // When the largest entry is logical, it pays the whole deficit inside the extended box. With 8
  // pixels lacking outside and 10 inside, logicalDeficit becomes 10 - 18 = -8, and the extended
  // box shrinks by 8.
  if (largestLogical) logicalDeficit -= deficit;
}

// Call this once per entry: the largest entry gives up the deficit, which is then set to 0, so a
// second call for it would return a greater width.
int TDriveMapSizer::BoxWidth(const VLayoutEntry* e) {
  int w = ScaledWidth(e, scale);
  if (IsExtendedEntry(e)) {
    w = logicalWidthSum + 9 * logicalCount + logicalDeficit + 1;
  } else {
    if (Lettered(e) && w <= 12) w = 13;
    if (deficit != 0 && haveLargest && e->kind == largestKind && e->start == largestStart) {
      w -= deficit;
      deficit = 0;
    }
  }
  // A deficit greater than the largest box would make the width negative; the box then keeps just
  // its 6 pixels of border.
  if (w < 0) w = 0;
  return w + 6;
}

// --- TDriveMap --------------------------------------------------------------

TDriveMap::TDriveMap(QWidget* host) : QFrame(host), host_(host) { hide(); }

TFSType TDriveMap::DisplayKind(uint8_t fsType) {
  switch (fsType) {
    case FS_FAT: return fsFAT;
    case FS_FREE: return fsFree;
    case FS_NTFS: return fsNTFS;
    case FS_EXTENDED: return fsExtended;
    case FS_HPFS: return fsHPFS;
    case FS_EXT2: return fsLinux;
    case FS_LINUX_SWAP: return fsLSwap;
    case FS_FAT32: return fsFAT32;
    case FS_UNFORMATTED: return fsUnformatted;
    default: return fsOther;
  }
}

QString TDriveMap::TypeText(uint8_t fsType) {
  switch (fsType) {
    case FS_UNKNOWN: return Msg(217);
    case FS_FAT: return QStringLiteral("FAT");
    case FS_XENIX: return Msg(219);
    case FS_FREE: return Msg(201);
    case FS_NTFS: return QStringLiteral("NTFS");
    case FS_EXTENDED: return Msg(199);
    case FS_EPBR: return Msg(197);
    case FS_HPFS: return QStringLiteral("HPFS");
    case FS_BAD_MBR: return Msg(195);
    case FS_EXT2: return Msg(198);
    case FS_BOOT_MANAGER: return Msg(196);
    case FS_LINUX: return Msg(203);
    case FS_LINUX_SWAP: return Msg(205);
    case FS_FAT32: return QStringLiteral("FAT32");
    case FS_DAZIZE: return Msg(212);
    case FS_NETWARE: return Msg(209);
    case FS_UNFORMATTED: return Msg(210);
    // A code without a case gives an empty text, and the hint's type line then ends after its
    // label.
    default: return QString();
  }
}

QString TDriveMap::HintText(const VLayoutEntry* e) {
  QString label = QStringLiteral("NO NAME");
  uint32_t used = 0;
  if (e->fs) {
    char buf[256] = {};
    e->fs->GetVolumeLabel(buf, sizeof buf, nullptr, nullptr);
    buf[255] = '\0';
    label = QString::fromLatin1(buf);
    used = static_cast<uint32_t>(std::max<int32_t>(e->fs->GetUsedSects(), 0));
  }
  const uint32_t size = e->size;
  // The values are unsigned, so a used count above the size would wrap round to a huge number
  // without this test.
  const uint32_t free = size > used ? size - used : 0;
  QStringList lines;
  lines << QStringLiteral("Label: ") + label;
  lines << QStringLiteral("Type: ") + TypeText(e->fsType);
  // Each figure is cut to whole MB by itself, so they need not add up: 6144 sectors with 3000 used
  // show 3, 1 and 1 MB.
  lines << QStringLiteral("Size: %1 MB").arg(size / 2048);
  lines << QStringLiteral("Used: %1 MB").arg(used / 2048);
  lines << QStringLiteral("Free: %1 MB").arg(free / 2048);
  lines << QStringLiteral("Pri/log: ") + (e->logical ? QStringLiteral("Logical") : QStringLiteral("Primary"));
  return lines.join(QLatin1Char('\r'));
}

// This adds boxes and removes none, so a second call would draw the row twice; callers look at
// Boxes() first. Without a list, an engine, a host or the drive nothing is drawn.
void TDriveMap::Refresh() {
  if (!list_ || !gEngine || !host_) return;
  VDrive* d = gEngine->GetDrive(static_cast<uint32_t>(drive_));
  if (!d) return;
  TDriveMapSizer sizer(d->ulEndSect, list_, host_->width());
  // The boxes go in with the host hidden, so that it lays out once; nothing
  // lets messages through meanwhile (a click could free the page and this
  // map under the loop).
  const bool wasVisible = host_->isVisible();
  host_->setUpdatesEnabled(false);
  host_->hide();
  const int h = host_->height();
  Spacer(host_, 0, 0, h);  // the leading spacer: boxes wider than the host start at the left
  int x = 0;
  TPartPanel* container = nullptr;
  int inner = 0;  // the next place inside the container
  int logicalsIn = 0;
  int index = 0;
  for (const VLayoutEntry* e = list_; e; e = e->next, ++index) {
    const int w = sizer.BoxWidth(e);
    QString caption;
    if (e->fs) {
      const char c = e->fs->GetDriveLetter();
      if (c != '*' && c != 0) caption = QString(QLatin1Char(c)) + QLatin1Char(':');
    }
    // A logical entry goes inside a container only if an extended box came earlier in the list;
    // otherwise it takes a place in the main row.
    const bool logical = e->logical != 0 && container != nullptr;
    auto* box = new TPartPanel(logical ? static_cast<QWidget*>(container) : host_.data());
    box->Tag = index;
    box->SetCaption(caption);
    box->SetFSType(DisplayKind(e->fsType));
    box->setToolTip(HintText(e));
    box->setObjectName(QStringLiteral("box%1").arg(index));
    if (logical) {
      if (logicalsIn > 0) {
        Spacer(container, inner, 3, container->height())->setObjectName(QStringLiteral("gap"));
        inner += 3;
      }
      // Starting 3 pixels down and being 6 less in height leaves the container's border free above
      // and below.
      box->setGeometry(inner, 3, w, std::max(container->height() - 6, 0));
      inner += w;
      ++logicalsIn;
    } else {
      box->setGeometry(x, 0, w, h);
      x += w;
      Spacer(host_, x, 3, h);
      x += 3;
    }
    // From here on logical entries go into this box. A further extended box would take over as
    // container, with its places counted afresh.
    if (box->FSType() == fsExtended) {
      box->IsExtended = true;
      container = box;
      inner = 3;  // the 3-pixel border
      logicalsIn = 0;
    }
    box->show();
    boxes_.append(box);
  }
  host_->setUpdatesEnabled(true);
  if (wasVisible) host_->show();
}
