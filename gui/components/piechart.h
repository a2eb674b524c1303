// A tilted three-dimensional pie of up to eight values: an elliptic top over
// a rim.  Shares are whole percents and whole degrees that always add up to
// 100 and 360, the largest slice taking the rounding.
#pragma once

#include <QColor>
#include <QFrame>

#include <array>
#include <cstdint>

enum TPieColor { pieSilver, pieRed, pieFuchsia, pieLime, pieYellow, pieBlue, pieAqua, pieWhite };

struct PIE_SLICE {
  uint32_t value = 0;
  int32_t percent = 0;
  int32_t degrees = 0;
  int32_t color = 0;  // the slice's number 0..7: Color1 .. Color8
  int32_t startX = 0, startY = 0, endX = 0, endY = 0;
};

class TPieChart : public QFrame {
  Q_OBJECT
 public:
  explicit TPieChart(QWidget* owner = nullptr);

  TPieColor Color(int n) const { return colors_.at(static_cast<size_t>(n - 1)); }
  void SetColor(int n, TPieColor c);
  uint32_t Value(int n) const { return values_.at(static_cast<size_t>(n - 1)); }
  void SetValue(int n, uint32_t v);
  const std::array<PIE_SLICE, 8>& Slices() const { return slices_; }

  static QColor FaceColor(TPieColor c);
  static QColor ShadeColor(TPieColor c);

  // The geometry of the last paint (for the tests and the gallery).
  struct Geometry {
    int cx, cy, rx, ry, x1, x2, d;
  };
  Geometry GeometryFor(int width, int height) const;

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  void CalcValues();
  std::array<TPieColor, 8> colors_;
  std::array<uint32_t, 8> values_;
  std::array<PIE_SLICE, 8> slices_{};
};
