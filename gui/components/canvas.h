// A drawing surface with the form library's canvas rules over a QPainter: a
// current brush colour, font colour and pen colour, lines drawn from the pen
// position to a point that is not itself drawn, and text placed by the top
// left corner of its cell.  Lines of the components are horizontal or
// vertical, drawn pixel for pixel; nothing is antialiased.
#pragma once

#include <QColor>
#include <QPainter>
#include <QPoint>
#include <QRect>
#include <QString>

class TCanvas {
 public:
  explicit TCanvas(QPainter* painter) : p_(painter) { p_->setRenderHint(QPainter::Antialiasing, false); }

  QColor brushColor;
  QColor fontColor;
  QColor penColor;

  QPainter* painter() const { return p_; }
  // Fills left..right-1, top..bottom-1 of a rectangle given by its edges.
  void FillRect(int left, int top, int right, int bottom);
  void FillRect(const QRect& r) { FillRect(r.left(), r.top(), r.right() + 1, r.bottom() + 1); }
  void MoveTo(int x, int y) { pos_ = QPoint(x, y); }
  // A horizontal or vertical line from the pen position up to (x, y), that
  // point left out; the pen position becomes (x, y).
  void LineTo(int x, int y);
  int TextWidth(const QString& text) const;
  int TextHeight(const QString& text) const;
  // Text whose cell's top left corner is (x, y).
  void TextOut(int x, int y, const QString& text);
  // The same, clipped to left..right-1, top..bottom-1.
  void TextRect(int left, int top, int right, int bottom, int x, int y, const QString& text);

 private:
  QPainter* p_;
  QPoint pos_;
};
