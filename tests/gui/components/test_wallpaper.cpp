// The wallpaper panel: tiling, the bevel's inset and a centred picture larger
// than the panel, read from its grab().
#include <QImage>
#include <QPushButton>

#include "gui/components/wallpaper.h"
#include "platform/forms/vcl.h"
#include "tests/gui/guitest.h"

namespace {

using guitest::At;

// A size x size marker: blue with a red top-left and a yellow bottom-right pixel.
QPixmap Marker(int size) {
  QImage m(size, size, QImage::Format_RGB32);
  m.fill(vcl::clBlue);
  m.setPixelColor(0, 0, vcl::clRed);
  m.setPixelColor(size - 1, size - 1, vcl::clYellow);
  return QPixmap::fromImage(m);
}

TEST(WallPaper, DefaultsAndATenPixelBitmapTiledNineTimesOn25) {
  TWallPaper w;
  EXPECT_EQ(w.size(), QSize(123, 123));
  EXPECT_EQ(w.Bevel(), TPanelBevel::bvNone);
  EXPECT_EQ(w.BevelWidth(), 1);
  EXPECT_EQ(w.Display(), TWallPaperDisplay::diTile);
  w.resize(25, 25);
  w.SetBitmap(Marker(10));
  const QImage img = guitest::Shot(w, QStringLiteral("wallpaper-tile"));
  int reds = 0, yellows = 0;
  for (int y = 0; y < 25; ++y)
    for (int x = 0; x < 25; ++x) {
      if (At(img, x, y) == vcl::clRed) {
        ++reds;
        EXPECT_TRUE(x % 10 == 0 && y % 10 == 0) << x << "," << y;
      }
      yellows += At(img, x, y) == vcl::clYellow;
    }
  EXPECT_EQ(reds, 9);
  EXPECT_EQ(yellows, 4) << "the last row and column are cut off";
  EXPECT_EQ(At(img, 24, 24), vcl::clBlue);
}

TEST(WallPaper, RaisedBevelOfTwoInsetsThePicture) {
  TWallPaper w;
  w.resize(25, 25);
  w.SetBevel(TPanelBevel::bvRaised);
  w.SetBevelWidth(2);
  w.SetBitmap(Marker(10));
  const QImage img = guitest::Shot(w, QStringLiteral("wallpaper-bevel"));
  // The picture starts at (2, 2): the tiles' red corners lie at 2, 12, 22.
  EXPECT_EQ(At(img, 2, 2), vcl::clRed);
  EXPECT_EQ(At(img, 12, 12), vcl::clRed);
  EXPECT_EQ(At(img, 22, 2), vcl::clRed);
  // Raised: light top and left, dark bottom and right, two pixels each.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(At(img, 10, i), vcl::clBtnHighlight);
    EXPECT_EQ(At(img, i, 10), vcl::clBtnHighlight);
    EXPECT_EQ(At(img, 10, 24 - i), vcl::clBtnShadow);
    EXPECT_EQ(At(img, 24 - i, 10), vcl::clBtnShadow);
  }
  // The picture ends two pixels before the right and bottom edges.
  EXPECT_EQ(At(img, 22, 22), vcl::clRed);
  EXPECT_EQ(At(img, 21, 21), vcl::clYellow);
  // Lowered turns the colours round.
  w.SetBevel(TPanelBevel::bvLowered);
  const QImage low = guitest::Shot(w, QStringLiteral("wallpaper-lowered"));
  EXPECT_EQ(At(low, 10, 0), vcl::clBtnShadow);
  EXPECT_EQ(At(low, 24, 10), vcl::clBtnHighlight);
}

TEST(WallPaper, OversizedBitmapIsCentredWithANegativeOffset) {
  TWallPaper w;
  w.resize(20, 20);
  w.SetDisplay(TWallPaperDisplay::diCenter);
  // 31 x 31: drawn at (20 - 31) / 2 = -5 (toward zero), so its pixel (5, 5)
  // is the panel's (0, 0).
  QImage m(31, 31, QImage::Format_RGB32);
  m.fill(vcl::clBlue);
  m.setPixelColor(5, 5, vcl::clRed);
  m.setPixelColor(24, 24, vcl::clYellow);
  w.SetBitmap(QPixmap::fromImage(m));
  const QImage img = guitest::Shot(w, QStringLiteral("wallpaper-center"));
  EXPECT_EQ(At(img, 0, 0), vcl::clRed);
  EXPECT_EQ(At(img, 19, 19), vcl::clYellow);
  // A small picture centred leaves the panel's colour around it.
  w.SetColor(vcl::clLime);
  w.SetBitmap(Marker(10));
  const QImage small = guitest::Shot(w, QStringLiteral("wallpaper-center-small"));
  EXPECT_EQ(At(small, 5, 5), vcl::clRed);
  EXPECT_EQ(At(small, 14, 14), vcl::clYellow);
  EXPECT_EQ(At(small, 0, 0), vcl::clLime);
  EXPECT_EQ(At(small, 19, 19), vcl::clLime);
}

TEST(WallPaper, HoldsChildControlsAndCopiesItsBitmap) {
  TWallPaper w;
  auto* b = new QPushButton(QStringLiteral("OK"), &w);
  EXPECT_EQ(b->parentWidget(), &w);
  QPixmap src = Marker(10);
  w.SetBitmap(src);
  src.fill(vcl::clBlack);
  EXPECT_EQ(w.Bitmap().toImage().pixelColor(0, 0), vcl::clRed) << "the panel keeps its own copy";
}

}  // namespace
