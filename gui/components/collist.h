// Owner-drawn list boxes that show a table: each line is one text whose
// columns are separated by '|', drawn at fixed x positions with their own
// alignment.  TColumnList is the general one; TColChkList adds a drawn check
// box and per-line check, enabled and value state (TStrListItem).  Both keep
// an integer with every line; the lists own what they keep with a line.
#pragma once

#include <QListWidget>
#include <QRect>
#include <QString>

#include <array>
#include <functional>
#include <memory>
#include <optional>

class TCanvas;

enum TColListAlign { claLeft, claRight };
enum TColChkListAlign { ckaLeft, ckaRight };

// The selection state a line is drawn in.
struct TOwnerDrawState {
  bool selected = false;
  bool focused = false;
};

// What a TColChkList keeps with each line.
struct TStrListItem {
  bool checked = false;
  bool enabled = true;
  int value = 0;
  double fvalue = 0.0;
};

// The list box base of both: lines with an optional value each, a fixed line
// height, and drawing through DrawItem with the form library's canvas.
class TIntListBase : public QListWidget {
  Q_OBJECT
 public:
  explicit TIntListBase(QWidget* owner = nullptr);

  // Index -10 stands for the selected line.
  static constexpr int kSelected = -10;

  int Add(const QString& text, int value);
  void Insert(int index, const QString& text, int value);
  QString GetStr(int index) const;
  int Count() const { return count(); }
  int ItemIndex() const { return currentRow(); }
  void SetItemIndex(int i) { setCurrentRow(i); }
  int ItemHeight() const { return itemHeight_; }
  void SetItemHeight(int h);
  void Clear() { clear(); }

  // Draws one line on a canvas that carries the selection state's brush and
  // font colour (tests and the delegate call it).
  virtual void DrawItem(TCanvas& canvas, int index, const QRect& rect, TOwnerDrawState state) = 0;

 protected:
  // The line an index names (-10: the selected one), or -1.
  int Resolve(int index) const;
  QListWidgetItem* Line(int index) const;
  virtual QListWidgetItem* MakeItem(const QString& text, int value);

 private:
  int itemHeight_ = 16;
};

class TColumnList : public TIntListBase {
  Q_OBJECT
 public:
  explicit TColumnList(QWidget* owner = nullptr);

  using DrawEvent = std::function<void(TColumnList*, TCanvas&, int index, const QRect& rect, TOwnerDrawState)>;
  DrawEvent OnPreDrawItem;
  DrawEvent OnDrawItem;

  // -1 out of range.
  int GetVal(int index) const;
  bool LineEnabled(int index) const;
  static QString GetColStringFromStr(const QString& text, int column);

  int GetPos(int column) const { return pos_.at(static_cast<size_t>(column - 1)); }
  void SetPos(int column, int x);
  TColListAlign GetAlign(int column) const { return align_.at(static_cast<size_t>(column - 1)); }
  void SetAlign(int column, TColListAlign a);
  bool ShowColLines() const { return showColLines_; }
  void SetShowColLines(bool v);
  bool ClipTextToCols() const { return clipText_; }
  void SetClipText(bool v);
  bool AllowDisabledLines() const { return allowDisabled_; }
  void SetAllowDisabledLines(bool v);
  QColor DisabledColor() const { return disColor_; }
  void SetDisColor(const QColor& c);

  void DrawItem(TCanvas& canvas, int index, const QRect& rect, TOwnerDrawState state) override;

 private:
  std::array<int, 9> pos_;
  std::array<TColListAlign, 9> align_;
  bool showColLines_ = false, clipText_ = false, allowDisabled_ = false;
  QColor disColor_;
};

class TColChkList : public TIntListBase {
  Q_OBJECT
 public:
  explicit TColChkList(QWidget* owner = nullptr);

  std::function<void(TColChkList*, TCanvas&, int index, const QRect& rect, TOwnerDrawState)> OnDrawItem;

  int GetVal(int index) const;
  bool IsChecked(int index) const;
  bool IsEnabled(int index) const;
  void SetChecked(bool checked, int index);
  void SetEnabled(bool enabled, int index);
  void SetFVal(double value, int index);
  double GetFVal(int index) const;
  // The item of a line, or null (out of range, or a line without one).
  const TStrListItem* Item(int index) const;
  static QString GetColStringFromStr(const QString& text, int column);

  int GetChkCol() const { return chkCol_; }
  void SetChkCol(int c);
  int GetPos(int column) const { return pos_.at(static_cast<size_t>(column - 1)); }
  void SetPos(int column, int x);
  TColChkListAlign GetAlign(int column) const { return align_.at(static_cast<size_t>(column - 1)); }
  void SetAlign(int column, TColChkListAlign a);

  // The box of the first check box drawn, as edges (all 0 until then).
  struct TRect {
    int Left = 0, Top = 0, Right = 0, Bottom = 0;
  } CheckBoxRect;

  void DrawItem(TCanvas& canvas, int index, const QRect& rect, TOwnerDrawState state) override;

 protected:
  QListWidgetItem* MakeItem(const QString& text, int value) override;

 private:
  TStrListItem* ItemAt(int index) const;
  void InvalidateLine(int row);
  int chkCol_ = -1;
  std::array<int, 9> pos_;
  std::array<TColChkListAlign, 9> align_;
};
