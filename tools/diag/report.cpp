// The report of all disks: text lines (Save As, clipboard) or printed pages.
#include <QPainter>
#include <QPrinter>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "engine/core/disks/kslib.h"
#include "engine/core/disks/records.h"
#include "platform/forms/tapplication.h"
#include "platform/forms/vcl.h"
#include "platform/win32/win32api.h"
#include "tools/diag/diskinspector.h"
#include "tools/diag/fmtnum.h"

QString VolumeText(const partition_info_tag* p);
QString StatusText(const partition_info_tag* p);

namespace {

// Blank-line kinds: print mode advances one line for either, while text mode adds an empty line
// only for this one, so printer-only spacing leaves no gaps in the saved text.
constexpr int kBlankBoth = 3;
constexpr int kBlankPrinter = 1;

// One printed column. PrintClick multiplies the width by the point size, so the Volume column's 74
// gives 592 device units at 8 points.
struct PrintColumn {
  const char* caption;
  int width;  // times the font size
  bool right;
};

// The cells that BuildReport passes for a partition row must keep this order and count, because
// WriteColumns matches cell, position and alignment by index.
constexpr PrintColumn kPartPrint[] = {
    {"Volume", 74, false},   {"PartitionType", 58, false}, {"Status", 31, false},    {"Size MB", 32, true},
    {"PartSect", 51, true},  {"#", 18, true},              {"StartSect", 51, true},  {"TotalSects", 51, true},
    {"UsedSects", 51, true}, {"FreeSects", 51, true},
};

constexpr PrintColumn kEntryPrint[] = {
    {"System", 74, false}, {"PartSect", 47, true}, {"#", 17, false},   {"Boot", 17, false}, {"BCyl", 26, true},
    {"Head", 22, true},    {"Sect", 21, true},     {"FS", 21, true},   {"ECyl", 30, true},  {"Head", 22, true},
    {"Sect", 21, true},    {"StartSect", 51, true}, {"NumSects", 51, true},
};

QString Hex2(unsigned v) { return QStringLiteral("%1").arg(v & 0xFF, 2, 16, QLatin1Char('0')).toUpper(); }

QStringList Pieces(const finding_tag* f) { return QString::fromLatin1(f->text.c_str()).split(QLatin1Char('|')); }

// The notice and contact lines of the header.
const char* const kNotice[] = {
    "This report lists the partition tables and partitions of every disk of this machine",
    "with the findings of the partition-table checks.  Nothing on the disks was changed;",
    "the disks are shown as they were when Ostrakel started.",
};
const char* const kContact[] = {
    "Kestrelond Software",
    "Technical support: support@kestrelond.example",
    "Please attach this report, saved as a text file, to your request",
    "and describe what you did before the problem appeared.",
    "Keep a copy of the report until the case is closed.",
};

}  // namespace

// Opens the page that NextPrintLine left pending. Waiting until something is about to be written
// means a report that ends exactly on a full page gets no empty page after it. Each print-mode
// writer calls this before it draws or advances.
void TDiskInspector::EnsurePage() {
  if (!pagePending_) return;
  pagePending_ = false;
  printer_->newPage();
  ++pageNo_;
}

// The footer sits in the second line height from the bottom, with a rule a third of a line above
// it. It prints pageNo_, so it has to run before EnsurePage counts up to the next page.
void TDiskInspector::PrintFooter() {
  const int h = printer_->height();
  const int w = printer_->width();
  const int top = h - 2 * lineHeight_;
  const int ruleY = top - lineHeight_ / 3;
  painter_->drawLine(0, ruleY, w, ruleY);
  painter_->drawText(QRect(0, top, w, lineHeight_), Qt::AlignHCenter | Qt::AlignVCenter,
                     QStringLiteral("Kestrelond Ostrakel -- Page %1").arg(pageNo_));
}

void TDiskInspector::NextPrintLine() {
  // At or past the last line of the page (a large font may leave fewer lines
  // than the first line's number): footer, and the next line opens a page.
  if (*lineNo_ >= linesPerPage_) {
    PrintFooter();
    pagePending_ = true;
    *lineNo_ = 4;
  } else {
    ++*lineNo_;
  }
}

void TDiskInspector::WriteLine(int mode, QStringList* lines, const QString& text) {
  if (mode == kTextMode) {
    if (lines) lines->append(text);
    return;
  }
  EnsurePage();
  painter_->drawText(QRect(leftEdge_, *lineNo_ * lineHeight_, printer_->width() - leftEdge_, lineHeight_),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
  NextPrintLine();
}

void TDiskInspector::WriteBlankLine(int mode, QStringList* lines, int kind) {
  if (mode == kTextMode) {
    if (kind == kBlankBoth && lines) lines->append(QString());
    return;
  }
  EnsurePage();
  NextPrintLine();
}

// In print mode the rule is drawn a third of the way into the current line and the line counter
// stays put. BuildReport therefore follows each separator with a printer-only blank, which adds
// nothing to the text report.
void TDiskInspector::WriteSeparator(int mode, QStringList* lines) {
  if (mode == kTextMode) {
    if (lines) lines->append(QString(92, QLatin1Char('=')));
    return;
  }
  EnsurePage();
  const int y = *lineNo_ * lineHeight_ + lineHeight_ / 3;
  painter_->drawLine(leftEdge_, y, printer_->width() - 2 * leftEdge_, y);
}

// Draws one row of cells on the current print line without moving to the next; the caller does
// that with a blank. The positions come from the tables PrintClick fills, and surplus cells beyond
// those columns are dropped.
void TDiskInspector::WriteColumns(const std::vector<QString>& cells, bool tableEntry) {
  EnsurePage();
  const std::vector<int>& cols = tableEntry ? entryCols_ : partCols_;
  const std::vector<int>& widths = tableEntry ? entryWidths_ : partWidths_;
  for (size_t i = 0; i < cells.size() && i < cols.size(); ++i) {
    const bool right = tableEntry ? kEntryPrint[i].right : kPartPrint[i].right;
    painter_->drawText(QRect(cols[i], *lineNo_ * lineHeight_, widths[i], lineHeight_),
                       (right ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter | Qt::TextSingleLine, cells[i]);
  }
}

// Builds the report once for both modes: heading, memory figures, then the table entries of each
// disk, then the partitions of each disk. The lambdas hide the mode, so a change in the order
// shows in both outputs. Print mode needs painter_, the column tables and linesPerPage_ set
// beforehand, as PrintClick does.
void TDiskInspector::BuildReport(int mode, QStringList* lines, int lineHeight, int leftEdge, int& lineNo,
                                 const QRect& firstLine) {
  (void)firstLine;
  lineHeight_ = lineHeight;
  leftEdge_ = leftEdge;
  lineNo_ = &lineNo;
  const bool text = mode == kTextMode;

  auto line = [&](const QString& s) { WriteLine(mode, lines, s); };
  auto blank = [&](int kind) { WriteBlankLine(mode, lines, kind); };
  auto separator = [&] { WriteSeparator(mode, lines); };
  auto findings = [&](const finding_list_tag& list) {
    int guard = 0;
    for (const finding_tag* f = list.head; f && guard < 100000; f = f->next, ++guard)
      for (const QString& piece : Pieces(f)) line(piece);
  };
  // A row: tab-separated with a tab after every field, or drawn in columns.
  auto row = [&](const std::vector<QString>& cells, bool tableEntry) {
    if (text) {
      QString s;
      for (const QString& c : cells) s += c + QLatin1Char('\t');
      line(s);
    } else {
      WriteColumns(cells, tableEntry);
      blank(kBlankPrinter);
    }
  };
  auto header = [&](bool tableEntry) {
    std::vector<QString> caps;
    if (tableEntry)
      for (const PrintColumn& c : kEntryPrint) caps.push_back(QString::fromLatin1(c.caption));
    else
      for (const PrintColumn& c : kPartPrint) caps.push_back(QString::fromLatin1(c.caption));
    if (text) {
      QStringList l;
      for (const QString& c : caps) l << c;
      line(l.join(QLatin1Char('\t')));
    } else {
      WriteColumns(caps, tableEntry);
    }
  };

  line(QStringLiteral("Kestrelond Ostrakel -- Windows NT Version"));
  const QDateTime now = Clock ? Clock() : QDateTime::currentDateTime();
  line(QStringLiteral("Date Generated:  ") + now.toString(QStringLiteral("MM/dd/yy")) + QStringLiteral("  ") +
       now.toString(QStringLiteral("HH:mm:ss")));
  for (const char* n : kNotice) line(QString::fromLatin1(n));
  blank(kBlankBoth);
  for (const char* c : kContact) line(QString::fromLatin1(c));
  blank(kBlankBoth);

  MEMORYSTATUS ms{};
  ms.dwLength = sizeof ms;
  GlobalMemoryStatus(&ms);
  line(QStringLiteral("General System Information:"));
  line(QStringLiteral("    Total Physical Memory (bytes):  %1").arg(FormatThousands(uint64_t{ms.dwTotalPhys})));
  line(QStringLiteral("    Used Physical Memory: (bytes):  %1")
           .arg(FormatThousands(uint64_t{ms.dwTotalPhys - ms.dwAvailPhys})));
  line(QStringLiteral("    Maximum Page File Size: (bytes):  %1").arg(FormatThousands(uint64_t{ms.dwTotalPageFile})));
  line(QStringLiteral("    Current Page File Size: (bytes):  %1")
           .arg(FormatThousands(uint64_t{ms.dwTotalPageFile - ms.dwAvailPageFile})));
  blank(kBlankBoth);
  blank(kBlankBoth);

  std::vector<disk_info_tag*> disks;
  disk_info_tag* d = nullptr;
  ksGetDiskInfo(&d);
  // KS_MAX_DISKS caps the walk as well as the null link. A null list leaves the vector empty, and
  // both disk loops below then write nothing.
  for (; d && disks.size() < static_cast<size_t>(KS_MAX_DISKS); d = d->pNext) disks.push_back(d);

  for (size_t n = 0; n < disks.size(); ++n) {
    disk_info_tag* disk = disks[n];
    blank(kBlankBoth);
    separator();
    blank(kBlankPrinter);
    line(QStringLiteral("Disk Geometry Information for Disk %1:    %2 Cylinders,  %3 Heads,  %4 Sectors/Track")
             .arg(disk->usDiskNum + 1)
             .arg(disk->usCylinders)
             .arg(disk->usHeads)
             .arg(disk->usSectsPerTrack));
    findings(disk->findings);
    header(true);
    blank(kBlankPrinter);
    separator();
    blank(kBlankPrinter);
    int guard = 0;
    for (table_entry_tag* e = sink_.FirstEntry(); e && guard < 1000000; e = e->next, ++guard) {
      // The sink keeps the entries of all disks in one list, so each disk's section walks the
      // whole list and picks out its own.
      if (e->usDiskNum != n) continue;
      row({QString::fromLatin1(e->szLabel), FormatThousands(uint64_t{e->ulTableSect}), QString::number(e->ucSlot),
           Hex2(e->ucBootInd), QString::number(e->ulBeginCyl), QString::number(e->ulBeginHead),
           QString::number(e->ulBeginSect), Hex2(e->ucType), QString::number(e->ulEndCyl),
           QString::number(e->ulEndHead), QString::number(e->ulEndSect), FormatThousands(uint64_t{e->ulStart}),
           FormatThousands(uint64_t{e->ulNumSects})},
          true);
      findings(e->findings);
    }
  }

  blank(kBlankBoth);
  blank(kBlankBoth);
  blank(kBlankBoth);

  for (disk_info_tag* disk : disks) {
    separator();
    blank(kBlankPrinter);
    // The first factor is widened so that the product is worked out in 64 bits; the cap below then
    // keeps a count too large for SectMb's 32-bit parameter from wrapping round to a small size.
    const uint64_t sects = uint64_t{disk->usCylinders} * disk->usHeads * disk->usSectsPerTrack;
    line(QStringLiteral("Partition Information for Disk %1:    %2 Megabytes")
             .arg(disk->usDiskNum + 1)
             .arg(SectMb(sects > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sects))));
    header(false);
    blank(kBlankPrinter);
    separator();
    blank(kBlankPrinter);
    for (partition_info_tag* p : Records(disk)) {
      // A partition without a table slot shows None and -- in place of the sector and slot number,
      // so the row keeps its column count.
      const bool noSlot = p->ucSlot == PI_NO_SLOT;
      QString tableSect = noSlot ? QStringLiteral("None") : QString::number(p->ulEpbrSect);
      // The printed row groups the table sector as well.
      if (!text && !noSlot) tableSect = FormatThousands(uint64_t{p->ulEpbrSect});
      row({VolumeText(p), QString::fromLatin1(PtName(p, 1)), StatusText(p), SectMb(p->ulSize), tableSect,
           noSlot ? QStringLiteral("--") : QString::number(p->ucSlot), FormatThousands(uint64_t{p->ulStart}),
           FormatThousands(uint64_t{p->ulSize}), FormatThousands(uint64_t{p->ulUsed}),
           FormatThousands(uint64_t{p->ulFree})},
          false);
      findings(p->findings);
    }
    blank(kBlankPrinter);
    blank(kBlankBoth);
    blank(kBlankBoth);
  }
  lineNo_ = nullptr;
}

// Runs a whole print job: dialog, column positions, painter, line metrics, report, last footer.
// The dialog comes first because it can change the printer whose resolution and height the metrics
// use; Cancel, or no dialog set, ends the job before anything is drawn.
void TDiskInspector::PrintClick() {
  if (!PrintDialog1 || !PrintDialog1(printer_.get())) return;
  printer_->setDocName(QStringLiteral("Kestrelond Ostrakel"));
  // pointSize() is -1 for a font sized in pixels, so such a font is laid out as 8 points.
  const int s = PrinterFont.pointSize() > 0 ? PrinterFont.pointSize() : 8;

  // The column tables, in device units, from the font size.
  partCols_.clear();
  partWidths_.clear();
  entryCols_.clear();
  entryWidths_.clear();
  // At 8 points the first column starts at 96 and is 592 wide; with the gap of 40 the second
  // starts at 728.
  int x = 12 * s;
  for (const PrintColumn& c : kPartPrint) {
    partCols_.push_back(x);
    partWidths_.push_back(c.width * s);
    x += c.width * s + 5 * s;
  }
  x = 12 * s;
  for (const PrintColumn& c : kEntryPrint) {
    entryCols_.push_back(x);
    entryWidths_.push_back(c.width * s);
    x += c.width * s + 5 * s;
  }

  QPainter painter;
  if (!painter.begin(printer_.get())) {
    Application()->MessageBox(QStringLiteral("The printer could not start the document."), QStringLiteral("Error"),
                              MB_OK | MB_ICONERROR, this);
    return;
  }
  painter_ = &painter;
  painter.setFont(PrinterFont);
  QPen pen = painter.pen();
  pen.setWidth(std::max(1, pen.width()) * 7);
  painter.setPen(pen);

  // At 8 points and 600 dots per inch this gives 67 pixels, and the extra tenth makes a line
  // height of 73.
  const int pixels = std::abs(static_cast<int>(std::lround(s * static_cast<double>(printer_->logicalDpiY()) / 72.0)));
  const int lineHeight = std::max(1, static_cast<int>(pixels * 1.1));
  // Four lines are held back for the footer and its margin: a height of 6600 with 73 per line
  // gives 90 - 4 = 86, the last line written.
  linesPerPage_ = printer_->height() / lineHeight - 4;
  pageNo_ = 1;
  pagePending_ = false;
  int lineNo = 4;
  BuildReport(kPrinterMode, nullptr, lineHeight, 12 * s, lineNo, QRect(12 * s, 4 * lineHeight, printer_->width(), lineHeight));
  lineNo_ = &lineNo;
  // A pending page means NextPrintLine has already put the footer on the last page; otherwise the
  // partly filled page still needs one.
  if (!pagePending_) PrintFooter();
  lineNo_ = nullptr;
  painter.end();
  painter_ = nullptr;
}
