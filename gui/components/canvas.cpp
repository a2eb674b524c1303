/*
 * Turns edge-based rectangles, pen moves and cell-placed text into QPainter calls. Each call uses
 * the colour fields as they stand at that moment, so callers set a colour just before drawing with
 * it.
 */
#include "gui/components/canvas.h"

#include <QFontMetrics>

#include <algorithm>

void TCanvas::FillRect(int left, int top, int right, int bottom) {
  if (right <= left || bottom <= top) return;
  p_->fillRect(QRect(left, top, right - left, bottom - top), brushColor);
}

// Straight lines become one-pixel-wide fills, with the range shifted so the end point stays out in
// either direction: from x 5 to x 2 fills 3, 4 and 5.
void TCanvas::LineTo(int x, int y) {
  const QPoint from = pos_;
  pos_ = QPoint(x, y);
  if (from.y() == y) {
    if (x == from.x()) return;
    const int l = x > from.x() ? from.x() : x + 1;
    const int r = x > from.x() ? x - 1 : from.x();
    p_->fillRect(QRect(l, y, r - l + 1, 1), penColor);
  } else if (from.x() == x) {
    const int t = y > from.y() ? from.y() : y + 1;
    const int b = y > from.y() ? y - 1 : from.y();
    p_->fillRect(QRect(x, t, 1, b - t + 1), penColor);
  } else {
    // Not used by the components; drawn with the end point left out.
    p_->setPen(penColor);
    const QPoint d = pos_ - from;
    const int steps = std::max(std::abs(d.x()), std::abs(d.y()));
    for (int i = 0; i < steps; ++i)
      p_->drawPoint(from.x() + d.x() * i / steps, from.y() + d.y() * i / steps);
  }
}

int TCanvas::TextWidth(const QString& text) const { return QFontMetrics(p_->font()).horizontalAdvance(text); }

int TCanvas::TextHeight(const QString&) const { return QFontMetrics(p_->font()).height(); }

void TCanvas::TextOut(int x, int y, const QString& text) {
  p_->setPen(fontColor);
  // drawText takes the baseline, so the ascent is added to y.
  p_->drawText(QPoint(x, y + QFontMetrics(p_->font()).ascent()), text);
}

void TCanvas::TextRect(int left, int top, int right, int bottom, int x, int y, const QString& text) {
  // Save and restore keep the clip from reaching later drawing.
  p_->save();
  p_->setClipRect(QRect(left, top, std::max(0, right - left), std::max(0, bottom - top)));
  TextOut(x, y, text);
  p_->restore();
}
