// utility's controls: the shell tree, the check-box list and the step list.
#pragma once

#include <QIcon>
#include <QTreeWidget>
#include <QWidget>

#include <map>
#include <memory>
#include <vector>

#include "platform/utility/utility.h"

// A tree of shell items.  Each item's data is its FNameSpaceData; folders
// are read when they are first expanded, files beside them only with
// ShowFiles and then only those of the extension filters (all without one).
class FNameSpaceTreeCtrl : public QTreeWidget {
  Q_OBJECT
 public:
  explicit FNameSpaceTreeCtrl(QWidget* parent = nullptr);
  ~FNameSpaceTreeCtrl() override;

  // The initialisation: with folderOnly non-zero no files are ever shown.
  virtual void Init(int mode);
  void ShowFiles(int show) { showFiles_ = show != 0; }
  void AddExtensionFilter(const QString& ext) { filters_.push_back(ext.toUpper()); }

  // Inserts an item under parent (null: the top level).  flag 1 marks an item
  // whose children are read when it is expanded even when the tree shows
  // only its own items.  Null when the data names nothing.
  QTreeWidgetItem* InsertNameSpaceItem(QTreeWidgetItem* parent, const QString& text, const FNameSpaceData* data,
                                       int flag, const QIcon& icon = QIcon());
  QTreeWidgetItem* InsertNameSpaceItem(QTreeWidgetItem* parent, int specialFolder, int flag,
                                       const QIcon& icon = QIcon());
  QTreeWidgetItem* InsertNameSpaceItem(QTreeWidgetItem* parent, const FNameSpaceData* data, int flag);

  // Reads and expands everything below the item (the whole tree when null).
  void ExpandAllItems(QTreeWidgetItem* item = nullptr);
  QString GetSelectedPathName() const;
  QString GetPathName(QTreeWidgetItem* item) const;
  const FNameSpaceData* Data(QTreeWidgetItem* item) const;
  void DeleteAllItems();
  // Marks an item read (its children are all there).
  static void SetFilled(QTreeWidgetItem* item);

 private:
  void Fill(QTreeWidgetItem* item);
  bool showFiles_ = false;
  bool folderOnly_ = false;
  std::vector<QString> filters_;
  std::vector<std::unique_ptr<FNameSpaceData>> data_;
};

// A list with a check box an item.  Check states as the mover passes them:
// 3 checked, 2 unchecked.
class FCheckedListCtrl : public QTreeWidget {
  Q_OBJECT
 public:
  explicit FCheckedListCtrl(QWidget* parent = nullptr);
  void Init();
  // At position pos (clamped); its index.
  int InsertCheckedItem(const QString& text, const QIcon& icon, int itemData, int pos);
  int GetCheck(int index) const;
  void SetCheck(int index, int state);
  int GetItemData(int index) const;
  int GetItemCount() const { return topLevelItemCount(); }
};

// The step list beside a wizard's pages: a heading and numbered steps, the
// current one marked.
class FChalkBoard : public QWidget {
  Q_OBJECT
 public:
  explicit FChalkBoard(QWidget* parent = nullptr);
  void RemoveAllSteps();
  void SetHeading(const QString& text, int bitmap, int width, int height, QColor colour, int number);
  void SetBitmap(int number, int resource, int width, int height, QColor colour, int value);
  void InsertStep(int step, const QString& first, int flag, const QString& second, int bitmap);
  void Increment();
  void Decrement();
  int CurrentStep() const { return current_; }
  int StepCount() const { return static_cast<int>(steps_.size()); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  struct Step {
    int number;
    QString first, second;
    int bitmap;
  };
  struct Bitmap {
    QColor colour;
  };
  QString heading_;
  QColor headingColour_ = QColor(0, 0, 128);
  std::vector<Step> steps_;
  std::map<int, Bitmap> bitmaps_;
  int current_ = 1;
};

// A copy of the source tree's items (texts, icons, data) in the destination.
void TreeCopy(FNameSpaceTreeCtrl* dest, FNameSpaceTreeCtrl* src);
// Every item below the item expanded (as far as it is read).
void ExpandAllChildren(QTreeWidget* tree, QTreeWidgetItem* item);
