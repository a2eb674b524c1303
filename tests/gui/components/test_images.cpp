// The picture components and the number edit.
#include <QApplication>
#include <QCoreApplication>
#include <QLineEdit>
#include <QPainter>
#include <QTest>
#include <QVBoxLayout>

#include "gui/components/images.h"
#include "platform/forms/tapplication.h"
#include "platform/forms/vcl.h"
#include "tests/gui/guitest.h"

namespace {

using guitest::At;

// A 20 x 20 marker: a red corner pixel on blue, with a yellow bottom-right.
QPixmap Marker() {
  // The two odd corners make tiles countable in a shot: a red pixel marks a tile whose origin is
  // visible, a yellow one a tile that is visible down to its last pixel.
  QImage m(20, 20, QImage::Format_RGB32);
  m.fill(vcl::clBlue);
  m.setPixelColor(0, 0, vcl::clRed);
  m.setPixelColor(19, 19, vcl::clYellow);
  return QPixmap::fromImage(m);
}

// 105 / 20 is five whole tiles and a rest of 5 pixels, so six tiles per direction and 36 in all.
// Red origins lie at 0, 20 up to 100, all inside. Yellow corners lie at 19 up to 99, and the sixth
// would be at 119, outside, which leaves 5 x 5 = 25.
TEST(TileImage, A20PixelBitmapIsDrawn36TimesIn105Pixels) {
  TTileImage t;
  EXPECT_EQ(t.size(), QSize(105, 105));
  t.SetBitmap(Marker());
  EXPECT_FALSE(t.Opaque());
  const QImage img = guitest::Shot(t, QStringLiteral("tileimage"));
  // Read after the shot, because the tiles are drawn when the control paints.
  EXPECT_EQ(t.TilesDrawn(), 36);
  int reds = 0, yellows = 0;
  for (int y = 0; y < 105; ++y)
    for (int x = 0; x < 105; ++x) {
      if (At(img, x, y) == vcl::clRed) {
        ++reds;
        EXPECT_EQ(x % 20, 0);
        EXPECT_EQ(y % 20, 0);
      }
      if (At(img, x, y) == vcl::clYellow) ++yellows;
    }
  EXPECT_EQ(reds, 36);
  EXPECT_EQ(yellows, 25) << "the last row and column are cut off";
  // The last pixel is at offset (4, 4) in the tile that starts at (100, 100), hence plain blue.
  EXPECT_EQ(At(img, 104, 104), vcl::clBlue);
  // AutoSize takes the picture's size; a picture as large as the control makes it opaque.
  t.SetAutoSize(true);
  EXPECT_EQ(t.size(), QSize(20, 20));
  EXPECT_TRUE(t.Opaque());
}

// The picture sits at (5, 5) in the red parent, so a shot coordinate minus 5 is a picture
// coordinate: (7, 7) is white at (2, 2), (34, 34) is the last white pixel at (29, 29), and (20,
// 20) is navy at (15, 15).
TEST(TransparentImage, WhiteLetsARedBackgroundThrough) {
  QWidget back;
  back.resize(40, 40);
  back.setAutoFillBackground(true);
  QPalette pal = back.palette();
  pal.setColor(QPalette::Window, vcl::clRed);
  back.setPalette(pal);
  // Owned by its parent, so it goes when back leaves the scope.
  auto* img = new TTransparentImage(&back);
  img->setGeometry(5, 5, 30, 30);
  QImage pic(30, 30, QImage::Format_RGB32);
  pic.fill(vcl::clWhite);
  for (int y = 10; y < 20; ++y)
    for (int x = 10; x < 20; ++x) pic.setPixelColor(x, y, vcl::clNavy);
  img->SetPicture(QPixmap::fromImage(pic));
  // The default is black, so white becomes transparent only through the call that follows.
  EXPECT_EQ(img->TransparentColor(), vcl::clBlack);
  img->SetTransparentColor(vcl::clWhite);
  const QImage shot = guitest::Shot(back, QStringLiteral("transparentimage"));
  EXPECT_EQ(At(shot, 7, 7), vcl::clRed);
  EXPECT_EQ(At(shot, 34, 34), vcl::clRed);
  EXPECT_EQ(At(shot, 20, 20), vcl::clNavy);
  // Draw on any surface at any place.
  QImage other(60, 60, QImage::Format_RGB32);
  other.fill(vcl::clLime);
  {
    QPainter p(&other);
    // Drawn at (20, 20), the white picture pixel (5, 5) falls on (25, 25) and lets the lime
    // through, and the navy pixel (15, 15) falls on (35, 35).
    img->Draw(p, 20, 20);
  }
  EXPECT_EQ(At(other, 25, 25), vcl::clLime);
  EXPECT_EQ(At(other, 35, 35), vcl::clNavy);
}

TEST(GraphicBtn, StatesAndGlyphs) {
  TGraphicBtn b;
  QPixmap none;
  // A null pixmap is accepted and simply means no glyph.
  b.SetActiveGlyph(none);
  EXPECT_TRUE(b.ActiveGlyph().isNull());
  QImage g(16, 16, QImage::Format_RGB32);
  g.fill(vcl::clGreen);
  b.SetInactiveGlyph(QPixmap::fromImage(g));
  // The image can be refilled because fromImage made a pixmap of its own; the inactive glyph stays
  // green.
  g.fill(vcl::clRed);
  b.SetActiveGlyph(QPixmap::fromImage(g));
  const QImage shot = guitest::Shot(b, QStringLiteral("graphicbtn"));
  // The button has taken the size of its 16 x 16 glyph.
  EXPECT_EQ(b.size(), QSize(16, 16));
  EXPECT_EQ(At(shot, 8, 8), vcl::clGreen);
  QMouseEvent move(QEvent::MouseMove, QPointF(5, 5), QPointF(5, 5), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  // sendEvent delivers at once, so the new state can be read without running the event loop. No
  // button is held: moving over the control is enough.
  QCoreApplication::sendEvent(&b, &move);
  EXPECT_EQ(b.CurrentState(), TGraphicBtn::kActive);
  EXPECT_EQ(At(guitest::Shot(b, QStringLiteral("graphicbtn-active")), 8, 8), vcl::clRed);
}

// Message boxes go to a recorder, so a test neither waits for a user nor shows a real box.
// TearDown has to take it out again, because the recorder is a member and dies with the fixture
// while the application object may still be asked for boxes.
class DoubleEditTest : public ::testing::Test {
 protected:
  void SetUp() override { Application()->SetMessageBoxService(&boxes); }
  void TearDown() override { Application()->SetMessageBoxService(nullptr); }
  ScriptedMessageBoxes boxes;
};

// Runs through leaving the edit with a bad text, pressing Enter on it, and doing both with a good
// one; the number of recorded boxes goes 1, 2, 2.
TEST_F(DoubleEditTest, TwelveXIsRefusedTheFocusStaysAndTheTextIsSelected) {
  QWidget w;
  auto* l = new QVBoxLayout(&w);
  auto* edit = new TDoubleEdit(&w);
  auto* other = new QLineEdit(&w);
  l->addWidget(edit);
  l->addWidget(other);
  w.show();
  // hasFocus is true only in an active window, so the window is activated and events are run
  // before the focus is set.
  QApplication::setActiveWindow(&w);
  w.activateWindow();
  QCoreApplication::processEvents();
  edit->setFocus();
  QCoreApplication::processEvents();
  QTest::keyClicks(edit, QStringLiteral("12x"));
  bool focusDuringBox = true;
  boxes.onShow = [&](const MessageBoxRecord&) { focusDuringBox = edit->hasFocus(); };
  other->setFocus();  // leaving the edit
  QCoreApplication::processEvents();
  // ASSERT stops the test here if no box was recorded, since the next lines read element 0.
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].text, QStringLiteral("Value entered is not a valid number"));
  EXPECT_EQ(boxes.shown[0].caption, QStringLiteral("Error"));
  // The flags can carry other bits as well, so only the icon bits are compared.
  EXPECT_EQ(boxes.shown[0].flags & MB_ICON_MASK, MB_ICONERROR);
  EXPECT_TRUE(edit->hasFocus());
  EXPECT_EQ(edit->selectedText(), QStringLiteral("12x"));
  (void)focusDuringBox;
  guitest::Shot(w, QStringLiteral("doubleedit-refused"));

  // Enter runs the same check and keeps the focus.
  QTest::keyClick(edit, Qt::Key_End);
  // The End key has just dropped the selection, so finding "12x" selected again shows that Enter
  // ran the check.
  QTest::keyClick(edit, Qt::Key_Return);
  EXPECT_EQ(boxes.shown.size(), 2u);
  EXPECT_TRUE(edit->hasFocus());
  EXPECT_EQ(edit->selectedText(), QStringLiteral("12x"));

  // A number passes silently.
  edit->setText(QStringLiteral("12.5"));
  QTest::keyClick(edit, Qt::Key_Return);
  other->setFocus();
  QCoreApplication::processEvents();
  EXPECT_EQ(boxes.shown.size(), 2u);
  EXPECT_TRUE(other->hasFocus());
}

}  // namespace
