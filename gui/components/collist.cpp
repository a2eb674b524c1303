/*
 * Keeps '|'-separated table lines in a QListWidget and paints them column by column. Add and
 * Insert build a line through the virtual MakeItem, which is where TColChkList attaches its extra
 * state. For painting, the delegate prepares a canvas from the selection state and calls the
 * list's DrawItem, which splits the line's text again and places the pieces at the positions set
 * per column. Line indexes pass through Resolve, so the accessors accept kSelected and fall back
 * to a default when there is no such line.
 */
#include "gui/components/collist.h"

#include <QPainter>
#include <QStyledItemDelegate>

#include "gui/components/canvas.h"
#include "platform/forms/vcl.h"

namespace {

// A line and what the list keeps with it.
class TLineItem : public QListWidgetItem {
 public:
  // UserType marks the item as a TLineItem; AsLine relies on that mark before it casts.
  TLineItem(const QString& text, int value) : QListWidgetItem(text, nullptr, QListWidgetItem::UserType), value(value) {}
  std::optional<int> value;
  std::unique_ptr<TStrListItem> item;
};

// Null for a missing line and for an item of another type, so callers treat both as a line without
// a value.
TLineItem* AsLine(QListWidgetItem* i) {
  return i != nullptr && i->type() == QListWidgetItem::UserType ? static_cast<TLineItem*>(i) : nullptr;
}

// Hands each line to the list's DrawItem with the canvas the form library
// prepares: brush and font colour of the selection state.
class TOwnerDrawDelegate : public QStyledItemDelegate {
 public:
  explicit TOwnerDrawDelegate(TIntListBase* list) : QStyledItemDelegate(list), list_(list) {}
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    // The painter is shared by the lines of the view, so the font and whatever DrawItem changes
    // must be undone before the next line.
    p->save();
    p->setFont(list_->font());
    TCanvas c(p);
    TOwnerDrawState state;
    state.selected = option.state & QStyle::State_Selected;
    state.focused = option.state & QStyle::State_HasFocus;
    c.brushColor = state.selected ? vcl::clHighlight : vcl::clWindow;
    c.fontColor = state.selected ? vcl::clHighlightText : vcl::clWindowText;
    c.penColor = vcl::clBlack;
    list_->DrawItem(c, index.row(), option.rect, state);
    p->restore();
  }
  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
    return QSize(list_->viewport()->width(), list_->ItemHeight());
  }

 private:
  TIntListBase* list_;
};

// y of a text centred in a line: the halving rounds toward zero.
int CentredY(TCanvas& c, const QRect& rect) {
  // A 19 pixel text in a 16 pixel line gives -3 / 2 = -1, so it starts one pixel above the line.
  // TextHeight ignores its argument, so the sample string does not affect the result.
  return rect.top() + (rect.height() - c.TextHeight(QStringLiteral("abcghi"))) / 2;
}

QStringList SplitColumns(const QString& text) {
  // "a|b|" splits into "a", "b" and "", and the last is dropped, leaving two columns. Only one
  // piece goes: "a||" still has an empty second column.
  QStringList parts = text.split(QLatin1Char('|'));
  // A text ending with '|' gives an empty last piece that is no column.
  if (!parts.isEmpty() && text.endsWith(QLatin1Char('|'))) parts.removeLast();
  return parts;
}

}  // namespace

// --- TIntListBase -----------------------------------------------------------

TIntListBase::TIntListBase(QWidget* owner) : QListWidget(owner) {
  setItemDelegate(new TOwnerDrawDelegate(this));
  setUniformItemSizes(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
}

void TIntListBase::SetItemHeight(int h) {
  itemHeight_ = h;
  // The delegate reports itemHeight_ as the row height, so the view must lay out its rows again to
  // pick up the new value.
  doItemsLayout();
}

QListWidgetItem* TIntListBase::MakeItem(const QString& text, int value) { return new TLineItem(text, value); }

int TIntListBase::Add(const QString& text, int value) {
  // The list widget takes ownership of the item.
  addItem(MakeItem(text, value));
  return count() - 1;
}

void TIntListBase::Insert(int index, const QString& text, int value) {
  insertItem(index, MakeItem(text, value));
}

int TIntListBase::Resolve(int index) const {
  // With nothing selected currentRow() is -1, which the range test below turns into "no line".
  if (index == kSelected) index = currentRow();
  return index >= 0 && index < count() ? index : -1;
}

QListWidgetItem* TIntListBase::Line(int index) const {
  const int row = Resolve(index);
  return row < 0 ? nullptr : item(row);
}

QString TIntListBase::GetStr(int index) const {
  const QListWidgetItem* i = Line(index);
  return i != nullptr ? i->text() : QString();
}

// --- TColumnList ------------------------------------------------------------

TColumnList::TColumnList(QWidget* owner) : TIntListBase(owner), disColor_(vcl::clWindowText) {
  // -1 marks a column as unused, and DrawItem skips it. The array has no initial values of its
  // own, so it must be filled here.
  pos_.fill(-1);
  align_.fill(claLeft);
}

int TColumnList::GetVal(int index) const {
  const TLineItem* l = AsLine(Line(index));
  // -1 also stands for a missing line, so a stored value of -1 cannot be told apart from it.
  return l != nullptr && l->value ? *l->value : -1;
}

bool TColumnList::LineEnabled(int index) const {
  const TLineItem* l = AsLine(Line(index));
  // A value of 0 is what disables a line; a missing line or one without a value counts as enabled.
  return !(l != nullptr && l->value && *l->value == 0);
}

QString TColumnList::GetColStringFromStr(const QString& text, int column) {
  const QStringList parts = SplitColumns(text);
  return column >= 1 && column <= parts.size() ? parts[column - 1] : QString();
}

void TColumnList::SetPos(int column, int x) {
  // Columns count from 1 to 9. Any other number makes at() throw std::out_of_range, including 0,
  // which wraps to a huge index.
  pos_.at(static_cast<size_t>(column - 1)) = x;
  viewport()->update();
}
void TColumnList::SetAlign(int column, TColListAlign a) {
  align_.at(static_cast<size_t>(column - 1)) = a;
  viewport()->update();
}
void TColumnList::SetShowColLines(bool v) {
  showColLines_ = v;
  viewport()->update();
}
void TColumnList::SetClipText(bool v) {
  clipText_ = v;
  viewport()->update();
}
void TColumnList::SetAllowDisabledLines(bool v) {
  allowDisabled_ = v;
  viewport()->update();
}
void TColumnList::SetDisColor(const QColor& c) {
  disColor_ = c;
  viewport()->update();
}

// The order matters: OnPreDrawItem runs before the fill and can still change the brush and font
// colours, while OnDrawItem runs last and paints over the finished line.
void TColumnList::DrawItem(TCanvas& c, int index, const QRect& rect, TOwnerDrawState state) {
  if (OnPreDrawItem) OnPreDrawItem(this, c, index, rect, state);
  c.FillRect(rect);
  const QString text = GetStr(index);
  const QColor saved = c.fontColor;
  const bool dimmed = allowDisabled_ && !LineEnabled(index);
  // This replaces the highlight text colour too, so a disabled line stays dimmed while selected.
  if (dimmed) c.fontColor = disColor_;
  const int listWidth = width();
  // QRect::bottom() is the last row inside the rectangle; the canvas wants the edge after it.
  const int top = rect.top(), bottom = rect.bottom() + 1;
  const int y = CentredY(c, rect);
  for (int n = 1; n <= 9; ++n) {
    const int pos = pos_[static_cast<size_t>(n - 1)];
    if (pos == -1) continue;
    if (showColLines_) {
      c.penColor = c.fontColor;
      c.MoveTo(pos, top);
      c.LineTo(pos, bottom);
    }
    if (pos >= listWidth) continue;  // right edge 0: nothing drawn
    // pos_ counts from 0, so index n is column n + 1. If that one is unused the column runs to the
    // list's full width, even when a later column has a position.
    const int next = n < 9 ? pos_[static_cast<size_t>(n)] : -1;
    // With columns at 0 and 100, right is 99: left-aligned text starts at 7, and right-aligned
    // text 30 pixels wide starts at 99 - 3 - 30 = 66.
    const int right = next == -1 ? listWidth : next - 1;
    const QString col = GetColStringFromStr(text, n);
    const int x = align_[static_cast<size_t>(n - 1)] == claRight ? right - 3 - c.TextWidth(col) : pos + 7;
    if (clipText_)
      c.TextRect(pos + 1, top, right, bottom, x, y, col);
    else
      c.TextOut(x, y, col);
  }
  // Restored before the handler runs, so OnDrawItem sees the selection state's font colour.
  if (dimmed) c.fontColor = saved;
  if (OnDrawItem) OnDrawItem(this, c, index, rect, state);
}

// --- TColChkList ------------------------------------------------------------

TColChkList::TColChkList(QWidget* owner) : TIntListBase(owner) {
  pos_.fill(-1);
  align_.fill(ckaLeft);
}

QListWidgetItem* TColChkList::MakeItem(const QString& text, int value) {
  auto* l = new TLineItem(text, value);
  l->item = std::make_unique<TStrListItem>();
  // GetVal of this class reads this copy, not the value held in the line itself.
  l->item->value = value;
  return l;
}

TStrListItem* TColChkList::ItemAt(int index) const {
  TLineItem* l = AsLine(Line(index));
  return l != nullptr ? l->item.get() : nullptr;
}

const TStrListItem* TColChkList::Item(int index) const { return ItemAt(index); }

int TColChkList::GetVal(int index) const {
  const TStrListItem* i = ItemAt(index);
  return i != nullptr ? i->value : -1;
}
bool TColChkList::IsChecked(int index) const {
  const TStrListItem* i = ItemAt(index);
  return i != nullptr && i->checked;
}
bool TColChkList::IsEnabled(int index) const {
  const TStrListItem* i = ItemAt(index);
  // A missing line counts as enabled, though IsChecked calls it unchecked.
  return i == nullptr || i->enabled;
}
void TColChkList::SetChecked(bool checked, int index) {
  if (TStrListItem* i = ItemAt(index)) {
    i->checked = checked;
    // index may be kSelected, while InvalidateLine needs a real row.
    InvalidateLine(Resolve(index));
  }
}
void TColChkList::SetEnabled(bool enabled, int index) {
  if (TStrListItem* i = ItemAt(index)) {
    i->enabled = enabled;
    InvalidateLine(Resolve(index));
  }
}
void TColChkList::SetFVal(double value, int index) {
  // No repaint here, since DrawItem does not use fvalue itself.
  if (TStrListItem* i = ItemAt(index)) i->fvalue = value;
}
double TColChkList::GetFVal(int index) const {
  const TStrListItem* i = ItemAt(index);
  return i != nullptr ? i->fvalue : 0.0;
}

void TColChkList::InvalidateLine(int row) {
  if (row >= 0) viewport()->update(visualItemRect(item(row)));
}

QString TColChkList::GetColStringFromStr(const QString& text, int column) {
  if (text.isEmpty() || column < 1) return QString();
  const QStringList parts = SplitColumns(text);
  // Column 5 of "a|b" gives "b" again, while column 5 of "a|b|" is empty. TColumnList returns an
  // empty string in both cases.
  if (column <= parts.size()) return parts[column - 1];
  // Beyond the last piece: the last piece again, unless the text ends with '|'.
  return text.endsWith(QLatin1Char('|')) || parts.isEmpty() ? QString() : parts.last();
}

void TColChkList::SetChkCol(int col) {
  // Counts from 0, unlike the column numbers of SetPos: 2 puts the box at the position of column
  // 3. The initial -1 draws no box.
  chkCol_ = col;
  viewport()->update();
}
void TColChkList::SetPos(int column, int x) {
  pos_.at(static_cast<size_t>(column - 1)) = x;
  viewport()->update();
}
void TColChkList::SetAlign(int column, TColChkListAlign a) {
  align_.at(static_cast<size_t>(column - 1)) = a;
  viewport()->update();
}

void TColChkList::DrawItem(TCanvas& c, int index, const QRect& rect, TOwnerDrawState state) {
  c.FillRect(rect);
  const QString text = GetStr(index);
  const bool enabled = IsEnabled(index);
  const int y = CentredY(c, rect);
  for (int n = 1; n <= 9; ++n) {
    const int pos = pos_[static_cast<size_t>(n - 1)];
    if (pos == -1) continue;
    const QString col = GetColStringFromStr(text, n);
    if (!enabled) c.fontColor = vcl::clBtnShadow;
    // For right alignment the position is the text's right edge: position 100 and a 30 pixel text
    // start at 70.
    const int x = align_[static_cast<size_t>(n - 1)] == ckaRight ? pos - c.TextWidth(col) : pos;
    c.TextOut(x, y, col);
  }
  if (chkCol_ >= 0 && chkCol_ < 9) {
    const int x = pos_[static_cast<size_t>(chkCol_)];
    int L = x, T = rect.top() + 2, R = x + 12, B = rect.top() + 14;
    // Right is always Left + 12, so a recorded box cannot have both at 0 and later lines leave it
    // alone.
    if (CheckBoxRect.Left == 0 && CheckBoxRect.Right == 0) CheckBoxRect = TRect{L, T, R, B};
    // Outer frame.
    c.penColor = vcl::clBtnShadow;
    // Each LineTo leaves out its end point and the next one starts there, so the corners join.
    // With x 20 and a line top of 0 the frame covers 20 to 32 across and 2 to 14 down.
    c.MoveTo(L, B - 1);
    c.LineTo(L, T);
    c.LineTo(R, T);
    c.penColor = vcl::clBtnHighlight;
    c.LineTo(R, B);
    // Ends at L - 1 so that the corner pixel at L is drawn.
    c.LineTo(L - 1, B);
    // Inner frame.
    ++L, ++T, --R, --B;
    c.penColor = vcl::clBlack;
    c.MoveTo(L, B - 1);
    c.LineTo(L, T);
    c.LineTo(R, T);
    c.penColor = vcl::clBtnFace;
    c.LineTo(R, B);
    c.LineTo(L - 1, B);
    ++L, ++T;
    const QColor brush = c.brushColor;
    c.brushColor = enabled ? vcl::clWindow : vcl::clBtnFace;
    // In the same example this fills 22 to 30 by 4 to 12, the 9 by 9 pixels inside both frames.
    c.FillRect(L, T, R, B);
    c.brushColor = brush;
    if (IsChecked(index)) {
      c.penColor = enabled ? vcl::clBlack : vcl::clBtnShadow;
      // Top offsets of the tick's seven strokes, each three pixels high: down to 5, then up to 1.
      // The tick covers offsets 1 to 7 both ways, leaving a one-pixel margin in the 9 by 9 field.
      static constexpr int kTops[7] = {3, 4, 5, 4, 3, 2, 1};
      for (int i = 0; i < 7; ++i) {
        c.MoveTo(L + 1 + i, T + kTops[i]);
        c.LineTo(L + 1 + i, T + kTops[i] + 3);
      }
    }
  }
  if (OnDrawItem) OnDrawItem(this, c, index, rect, state);
}
