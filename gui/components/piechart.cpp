#include "gui/components/piechart.h"

#include <QPainter>
#include <QPolygon>

#include <cmath>

#include "platform/forms/vcl.h"

namespace {

// GDI rectangles leave out their right and bottom edge; Qt's outlined
// rectangle of width w covers w + 1 pixels.
QRect FromEdges(int l, int t, int r, int b) { return QRect(l, t, r - l - 1, b - t - 1); }

// The angle, in 1/16 degree counter-clockwise from 3 o'clock, at which the
// ray from the ellipse's centre through (x, y) meets the ellipse inside the
// rectangle (edges l, t, r, b), as Qt measures angles on an ellipse.
int RayAngle16(int l, int t, int r, int b, int x, int y) {
  const double cx = (l + r - 1) / 2.0, cy = (t + b - 1) / 2.0;
  const double rx = std::max(0.5, (r - l - 1) / 2.0), ry = std::max(0.5, (b - t - 1) / 2.0);
  double a = std::atan2(-(y - cy) / ry, (x - cx) / rx) * 180.0 / M_PI;
  if (a < 0) a += 360.0;
  return static_cast<int>(std::lround(a * 16));
}

// GDI's Pie: from the ray through the start point counter-clockwise to the
// ray through the end point.
void Pie(QPainter& p, int l, int t, int r, int b, int xs, int ys, int xe, int ye) {
  const int a = RayAngle16(l, t, r, b, xs, ys);
  int e = RayAngle16(l, t, r, b, xe, ye);
  int span = e - a;
  if (span <= 0) span += 360 * 16;
  p.drawPie(FromEdges(l, t, r, b), a, span);
}

// A whole ellipse, rasterised as the arcs and pies are, so that their edges meet.
void Ellipse(QPainter& p, int l, int t, int r, int b) {
  const QPen pen = p.pen();
  p.setPen(Qt::NoPen);
  p.drawPie(FromEdges(l, t, r, b), 0, 360 * 16);
  p.setPen(pen);
  const QBrush brush = p.brush();
  p.setBrush(Qt::NoBrush);
  p.drawArc(FromEdges(l, t, r, b), 0, 360 * 16);
  p.setBrush(brush);
}

// A vertical line of `length` pixels down from (x, y), the end left out.
void Down(QPainter& p, int x, int y, int length, const QColor& c) { p.fillRect(QRect(x, y, 1, length), c); }

}  // namespace

TPieChart::TPieChart(QWidget* owner)
    : QFrame(owner),
      colors_{pieLime, pieFuchsia, pieAqua, pieYellow, pieSilver, pieRed, pieBlue, pieWhite},
      values_{57, 6, 6, 6, 6, 6, 6, 7} {
  CalcValues();
}

QColor TPieChart::FaceColor(TPieColor c) {
  switch (c) {
    case pieSilver: return vcl::clSilver;
    case pieRed: return vcl::clRed;
    case pieFuchsia: return vcl::clFuchsia;
    case pieLime: return vcl::clLime;
    case pieYellow: return vcl::clYellow;
    case pieBlue: return vcl::clBlue;
    case pieAqua: return vcl::clAqua;
    case pieWhite: return vcl::clWhite;
  }
  return vcl::clSilver;
}

QColor TPieChart::ShadeColor(TPieColor c) {
  switch (c) {
    case pieSilver: return vcl::clGray;
    case pieRed: return vcl::clMaroon;
    case pieFuchsia: return vcl::clPurple;
    case pieLime: return vcl::clGreen;
    case pieYellow: return vcl::clOlive;
    case pieBlue: return vcl::clNavy;
    case pieAqua: return vcl::clTeal;
    case pieWhite: return vcl::clSilver;
  }
  return vcl::clGray;
}

void TPieChart::SetColor(int n, TPieColor c) {
  TPieColor& slot = colors_.at(static_cast<size_t>(n - 1));
  if (slot == c) return;
  slot = c;
  update();
}

void TPieChart::SetValue(int n, uint32_t v) {
  uint32_t& slot = values_.at(static_cast<size_t>(n - 1));
  if (slot == v) return;
  slot = v;
  CalcValues();
}

void TPieChart::CalcValues() {
  std::array<PIE_SLICE, 8> s{};
  uint64_t total = 0;
  size_t largest = 0;
  for (size_t i = 0; i < 8; ++i) {
    s[i].value = values_[i];
    s[i].color = static_cast<int32_t>(i);
    total += values_[i];
    if (values_[i] > values_[largest]) largest = i;
  }
  // All values 0: no slices at all (the shares would divide by the total).
  if (total != 0) {
    int32_t percents = 0;
    for (PIE_SLICE& p : s) {
      p.percent = static_cast<int32_t>(uint64_t{p.value} * 100 / total);
      percents += p.percent;
    }
    if (percents != 100) s[largest].percent += 100 - percents;
    int32_t degrees = 0;
    for (PIE_SLICE& p : s) {
      p.degrees = p.percent > 0 ? p.percent * 36 / 10 : 0;
      degrees += p.degrees;
    }
    if (degrees != 360) s[largest].degrees += 360 - degrees;
  }
  slices_ = s;
  update();
}

TPieChart::Geometry TPieChart::GeometryFor(int width, int height) const {
  const int L = 0, T = 0, R = width, B = height;
  Geometry g;
  const int hw = (R - L + 1) / 2, hh = (B - T + 1) / 2;
  g.cx = L + hw;
  g.cy = T + hh;
  g.rx = hw / 2;
  g.ry = hh / 2;
  g.x1 = g.cx - g.rx;
  g.x2 = g.cx + g.rx;
  g.d = (R - L) < 300 ? 11 : 22;
  return g;
}

void TPieChart::paintEvent(QPaintEvent*) {
  const Geometry g = GeometryFor(width(), height());
  const int cx = g.cx, cy = g.cy, rx = g.rx, ry = g.ry, x1 = g.x1, x2 = g.x2, d = g.d;
  // Start and end points of each slice, counter-clockwise from the right.
  int a = 0;
  auto pointAt = [&](int deg, int* x, int* y) {
    if (deg == 0 || deg == 360) {
      *x = x2 - 1;
      *y = cy;
      return;
    }
    const double r = deg * M_PI / 180.0;
    *x = static_cast<int>(cx + rx * std::cos(r));
    *y = static_cast<int>(cy - ry * std::sin(r));
  };
  for (PIE_SLICE& s : slices_) {
    if (s.degrees == 0) continue;
    pointAt(a, &s.startX, &s.startY);
    a += s.degrees;
    pointAt(a, &s.endX, &s.endY);
  }

  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, false);
  p.fillRect(rect(), vcl::clBtnFace);
  const QPen black(vcl::clBlack, 0);
  p.setPen(black);
  const int et = cy - ry, eb = cy + ry;  // the top ellipse's edges
  bool any = false;
  // Rim floor.
  for (const PIE_SLICE& s : slices_) {
    if (s.degrees == 0) continue;
    any = true;
    p.setBrush(ShadeColor(colors_[static_cast<size_t>(s.color)]));
    if (s.degrees == 360)
      Ellipse(p, x1, cy + d - ry, x2, cy + d + ry);
    else
      Pie(p, x1, et + d, x2, eb + d, s.startX, s.startY + d, s.endX, s.endY + d);
  }
  // Rim walls.
  for (const PIE_SLICE& s : slices_) {
    if (s.degrees == 0 || s.endY < cy) continue;
    const QColor shade = ShadeColor(colors_[static_cast<size_t>(s.color)]);
    p.setBrush(shade);
    p.setPen(QPen(shade, 0));
    QPolygon wall;
    if (s.startY <= cy)
      wall << QPoint(x1, cy) << QPoint(x1, cy + d) << QPoint(s.endX, s.endY + d) << QPoint(s.endX, cy) << QPoint(x1, cy);
    else
      wall << QPoint(s.startX, cy) << QPoint(s.startX, s.startY + d) << QPoint(s.endX, s.endY + d)
           << QPoint(s.endX, cy) << QPoint(s.startX, cy);
    p.drawPolygon(wall);
  }
  p.setPen(black);
  for (const PIE_SLICE& s : slices_)
    if (s.degrees != 0 && s.endY >= cy) Down(p, s.endX, s.endY, d, vcl::clBlack);
  // Top.
  for (const PIE_SLICE& s : slices_) {
    if (s.degrees == 0) continue;
    p.setBrush(FaceColor(colors_[static_cast<size_t>(s.color)]));
    if (s.degrees == 360)
      Ellipse(p, x1, et, x2, eb);
    else
      Pie(p, x1, et, x2, eb, s.startX, s.startY, s.endX, s.endY);
  }
  if (!any) {
    // Nothing to share out: the rim and an empty top.
    p.setBrush(vcl::clBtnFace);
    Ellipse(p, x1, et, x2, eb);
  }
  // The rim's outline.
  p.setBrush(Qt::NoBrush);
  Down(p, x2 - 1, cy, d, vcl::clBlack);
  Down(p, x1, cy, d, vcl::clBlack);
  p.drawArc(FromEdges(x1, et + d, x2, eb + d), 180 * 16, 180 * 16);
}
