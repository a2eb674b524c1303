// OstrakNT's main form: one disk at a time with its geometry, the entries of
// its partition tables and its partitions, each with the findings the
// engine's table checks kept, and the report of all disks saved as text,
// copied to the clipboard or printed.
//
// The form opens the engine when it is made (no switches, so that a table
// fault stops nothing but the reading of the tables after a doubled
// extended entry) and stops it when it goes; it never writes a disk.
#pragma once

#include <QDateTime>
#include <QFont>
#include <QRect>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

#include "engine/core/disks/ksfind.h"
#include "platform/forms/tform.h"

class QAction;
class QComboBox;
class QLabel;
class QMenuBar;
class QPainter;
class QPlainTextEdit;
class QPrinter;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;
class TWallPaper;

// The program's and the form's caption.
inline const char kOstrakTitle[] = "Ostrakel";

class TDiskInspector : public TForm {
  Q_OBJECT
 public:
  explicit TDiskInspector(TForm* owner = nullptr);
  ~TDiskInspector() override;

  // Controls, named as on the form.
  QComboBox* HardDiskComboBox = nullptr;
  QLabel* SizeMB = nullptr;
  QPlainTextEdit* ErrorMsgBox = nullptr;
  QTreeWidget* PartInfoListView = nullptr;
  QTreeWidget* PartTablesListView = nullptr;
  QLabel* HardDisk = nullptr;
  QLabel* Cylinders = nullptr;
  QLabel* Heads = nullptr;
  QLabel* SectorsPerTrack = nullptr;
  QPushButton* btnSaveAs = nullptr;
  QPushButton* btnFont = nullptr;
  QPushButton* btnPrint = nullptr;
  QPushButton* btnClose = nullptr;
  QPushButton* btnCopy = nullptr;
  QMenuBar* MainMenu = nullptr;
  QAction* SaveAs1 = nullptr;
  QAction* CopyTo1 = nullptr;
  QAction* Print1 = nullptr;
  QAction* PrinterSetup1 = nullptr;
  QAction* Font2 = nullptr;
  QAction* About1 = nullptr;
  QAction* Exit1 = nullptr;

  // The printer font ("Arial" 8 points until the font dialog changes it) and
  // the printer the print dialog chose.
  QFont PrinterFont;
  QPrinter* Printer() const { return printer_.get(); }

  // The dialogs, replaceable so that a test answers them: each returns
  // false for Cancel.  Save: the chosen file; print and set-up: the printer
  // set up; font: the chosen font.
  std::function<bool(QString* file)> SaveDialog1;
  std::function<bool(QPrinter* printer)> PrintDialog1;
  std::function<bool(QPrinter* printer)> PrinterSetupDialog1;
  std::function<bool(QFont* font)> FontDialog1;
  // The time the report says it was made.
  std::function<QDateTime()> Clock;

  // The report of every disk.  Mode 1 draws it on the printer of the
  // current print job, mode 2 appends it to `lines`.
  static constexpr int kPrinterMode = 1;
  static constexpr int kTextMode = 2;
  void BuildReport(int mode, QStringList* lines, int lineHeight, int leftEdge, int& lineNo, const QRect& firstLine);
  // The report in text mode.
  QStringList ReportLines();

  // Handlers.
  void HardDiskComboBoxClick();
  void PartInfoListViewClick();
  void PartTablesListViewClick();
  void SaveAsClick();
  void FontClick();
  void PrintClick();
  void PrinterSetupClick();
  void CloseClick();
  void CopyToClipboardClick();
  void AboutClick();

  // The finding sink the engine fed while the form opened it.
  FINDING_SINK& Sink() { return sink_; }

 protected:
  void FormCreate() override;
  void FormDestroy() override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void ShowDisk(int index);
  void ShowRowFindings(QTreeWidgetItem* item, const char* none);
  void StopEngine();

  // Printer mode.
  void WriteLine(int mode, QStringList* lines, const QString& text);
  void WriteBlankLine(int mode, QStringList* lines, int kind);
  void WriteSeparator(int mode, QStringList* lines);
  void WriteColumns(const std::vector<QString>& cells, bool tableEntry);
  void NextPrintLine();
  void PrintFooter();
  void EnsurePage();

  FINDING_SINK sink_;
  bool engineOpen_ = false;
  std::unique_ptr<QPrinter> printer_;
  // The current print job.
  QPainter* painter_ = nullptr;
  int lineHeight_ = 0;
  int leftEdge_ = 0;
  int* lineNo_ = nullptr;
  int linesPerPage_ = 0;
  int pageNo_ = 1;
  bool pagePending_ = false;  // the last page is full; the next line opens one
  std::vector<int> partCols_, partWidths_, entryCols_, entryWidths_;
};
