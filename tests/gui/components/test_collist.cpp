// The columned lists: column texts, where each column's text lands, column
// lines, disabled lines and the drawn check box, judged pixel by pixel.
#include <QPainter>

#include "gui/components/canvas.h"
#include "gui/components/collist.h"
#include "platform/forms/vcl.h"
#include "tests/gui/guitest.h"

namespace {

using guitest::At;

// Checks the two columned list classes in two ways: texts, values and flags are read back through
// plain calls, and painting is judged on images. The drawing tests either take a shot of the
// widget or call DrawItem with a TCanvas over an image of their own, which lets them draw wider
// than the list or at a chosen rectangle. InkBetween reduces a band of such an image to its
// outermost coloured columns, and Reference supplies the bounds to compare with. Columns count
// from 1, and each split row carries one result per class because the classes differ on some
// texts.
struct SplitCase {
  const char* text;
  int column;
  const char* columnList;  // TColumnList
  const char* chkList;     // TColChkList
};

// The classes part only where the text has too few pieces: TColumnList then gives an empty text,
// TColChkList the last piece. So "a|b" column 3 gives "" and "b", while "a|b|" column 3 is empty
// for both, as the closing bar starts an empty third piece.
const SplitCase kSplits[] = {
    {"a||b", 1, "a", "a"},   {"a||b", 2, "", ""},      {"a||b", 3, "b", "b"},
    {"|a|b", 1, "", ""},     {"|a|b", 2, "a", "a"},    {"|a|b", 3, "b", "b"},
    {"a|b", 3, "", "b"},     {"a|b|", 3, "", ""},      {"a|b|", 2, "b", "b"},
    {"", 1, "", ""},         {"", 3, "", ""},          {"a", 2, "", "a"},
};

TEST(ColumnLists, ColumnTextsOfBothClasses) {
  for (const SplitCase& c : kSplits) {
    // Names the row in a failure message, since all rows share the same two checks.
    SCOPED_TRACE(std::string(c.text) + " column " + std::to_string(c.column));
    EXPECT_EQ(TColumnList::GetColStringFromStr(QString::fromLatin1(c.text), c.column), QString::fromLatin1(c.columnList));
    EXPECT_EQ(TColChkList::GetColStringFromStr(QString::fromLatin1(c.text), c.column), QString::fromLatin1(c.chkList));
  }
}

TEST(ColumnLists, ValuesTextsAndTheSelectedLine) {
  TColumnList l;
  l.Add(QStringLiteral("one"), 1);
  l.Add(QStringLiteral("two"), 0);
  l.Insert(0, QStringLiteral("zero"), 7);
  l.addItem(QStringLiteral("plain"));  // through Items: no value, enabled
  EXPECT_EQ(l.GetVal(0), 7);
  EXPECT_EQ(l.GetVal(5), -1);
  // Index -10 stands for the selected line. Nothing is selected yet, so the text is empty and the
  // value is -1, the same answer as for an index past the end.
  EXPECT_EQ(l.GetStr(-10), QString());
  EXPECT_EQ(l.GetVal(-10), -1);
  EXPECT_FALSE(l.LineEnabled(2));
  EXPECT_TRUE(l.LineEnabled(3));
  l.SetItemIndex(1);
  EXPECT_EQ(l.GetStr(-10), QStringLiteral("one"));
  EXPECT_EQ(l.GetVal(-10), 1);

  TColChkList c;
  c.Add(QStringLiteral("a"), 5);
  // A line added this way carries no data of its own: its value reads -1, it counts as enabled,
  // and the setters below leave it unchanged.
  c.addItem(QStringLiteral("no item"));
  EXPECT_EQ(c.GetVal(0), 5);
  EXPECT_EQ(c.GetVal(1), -1);
  EXPECT_TRUE(c.IsEnabled(1));
  EXPECT_TRUE(c.IsEnabled(9));
  c.SetChecked(true, 9);
  c.SetChecked(true, 1);
  c.SetEnabled(false, 1);
  EXPECT_FALSE(c.IsChecked(1));
  EXPECT_TRUE(c.IsEnabled(1));
  // 2.5 has an exact binary form, so it can be compared with EXPECT_EQ. Index 7 has no line: the
  // write is dropped and the read gives 0.0.
  c.SetFVal(2.5, 0);
  c.SetFVal(2.5, 7);
  EXPECT_EQ(c.GetFVal(0), 2.5);
  EXPECT_EQ(c.GetFVal(7), 0.0);
  c.SetChecked(true, 0);
  EXPECT_TRUE(c.IsChecked(0));
  EXPECT_EQ(c.Item(0)->value, 5);
}

// Ink bounds (x) of the pixels in a band that are not the background.
struct Ink {
  // Both stay -1 when the band holds no ink.
  int left = -1, right = -1;
};
// The band is half-open: x1 and y1 are not looked at. Columns are scanned from left to right, so
// the first hit fixes the left bound and the last hit the right one, both in image coordinates.
Ink InkBetween(const QImage& img, int x0, int x1, int y0, int y1, const QColor& bg) {
  Ink ink;
  for (int x = x0; x < x1; ++x)
    for (int y = y0; y < y1; ++y)
      if (At(img, x, y) != bg) {
        if (ink.left < 0) ink.left = x;
        ink.right = x;
      }
  return ink;
}

// The same texts drawn straight at the positions the rule gives.
QImage Reference(int width, int height, const std::vector<std::pair<int, QString>>& texts) {
  QImage ref(width, height, QImage::Format_RGB32);
  ref.fill(vcl::clWindow);
  QPainter p(&ref);
  p.setFont(guitest::CrispFont());
  TCanvas c(&p);
  c.fontColor = vcl::clWindowText;
  // One fixed string sets the top for all texts, so they share a row; a text height of 13 gives
  // (16 - 13) / 2 = 1.
  const int y = (16 - c.TextHeight(QStringLiteral("abcghi"))) / 2;
  for (const auto& [x, t] : texts) c.TextOut(x, y, t);
  return ref;
}

TEST(ColumnLists, A361PixelListPlacesItsThreeColumns) {
  TColumnList l;
  // Without frame and scroll bars the viewport takes the full 361 pixels, so an x in the shot is
  // also an x in the line.
  l.setFrameShape(QFrame::NoFrame);
  l.setFont(guitest::CrispFont());
  l.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  l.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  l.resize(361, 40);
  l.SetPos(1, 0);
  l.SetPos(2, 135);
  l.SetPos(3, 260);
  l.SetAlign(3, claRight);
  l.Add(QStringLiteral("C:  DATA|FAT32|2047.0"), 1);
  const QImage img = guitest::Shot(l, QStringLiteral("collist-361"));
  const QFontMetrics fm(guitest::CrispFont());
  const QString c3 = QStringLiteral("2047.0");
  // Left-aligned text starts 7 pixels after its column position: 0 + 7 = 7 and 135 + 7 = 142. The
  // right-aligned one ends 3 pixels before the edge, so an advance of 36 would start it at 361 - 3
  // - 36 = 322.
  const QImage ref = Reference(361, 16,
                               {{7, QStringLiteral("C:  DATA")}, {142, QStringLiteral("FAT32")},
                                {361 - 3 - fm.horizontalAdvance(c3), c3}});
  const QColor bg = vcl::clWindow;
  for (auto [x0, x1] : {std::pair{0, 135}, {135, 260}, {260, 361}}) {
    const Ink got = InkBetween(img, x0, x1, 0, 16, bg);
    const Ink want = InkBetween(ref, x0, x1, 0, 16, bg);
    // Without this check two empty bands would pass, since -1 equals -1.
    EXPECT_GE(got.left, 0);
    EXPECT_EQ(got.left, want.left) << "column from " << x0;
    EXPECT_EQ(got.right, want.right) << "column from " << x0;
  }
  // Column 3 ends where its advance ends: 3 pixels left of the edge.
  EXPECT_LT(InkBetween(img, 260, 361, 0, 16, bg).right, 358);
}

// The image is 1100 wide and DrawItem is called directly, because a shot of the 361 pixel list
// could not show what is painted at 1000.
TEST(ColumnLists, AColumnBeyondTheListDrawsOnlyItsLine) {
  TColumnList l;
  l.setFont(guitest::CrispFont());
  l.resize(361, 40);
  l.SetPos(1, 0);
  l.SetPos(2, 1000);
  l.SetShowColLines(true);
  l.Add(QStringLiteral("a|far away"), 1);
  QImage img(1100, 16, QImage::Format_RGB32);
  img.fill(Qt::white);
  QPainter p(&img);
  p.setFont(guitest::CrispFont());
  TCanvas c(&p);
  c.brushColor = vcl::clWindow;
  c.fontColor = vcl::clWindowText;
  l.DrawItem(c, 0, QRect(0, 0, 1100, 16), {});
  p.end();
  img.save(guitest::ShotsDir() + QStringLiteral("/collist-pos1000.png"));
  for (int y = 0; y < 16; ++y) {
    EXPECT_EQ(At(img, 1000, y), vcl::clWindowText) << y;
    EXPECT_EQ(At(img, 0, y), vcl::clWindowText) << y;
  }
  // The band starts at 361 to leave out the text of column 1. Equal bounds of 1000 mean a line one
  // pixel wide and nothing else to either side of it.
  const Ink beyond = InkBetween(img, 361, 1100, 0, 16, vcl::clWindow);
  EXPECT_EQ(beyond.left, 1000);
  EXPECT_EQ(beyond.right, 1000) << "no text of the far column";
}

// The same line is drawn twice with only SetAllowDisabledLines changed between, so the switch
// alone accounts for the new colour.
TEST(ColumnLists, AValueZeroLineIsGreyOnlyWithDisabledLinesAllowed) {
  TColumnList l;
  l.setFont(guitest::CrispFont());
  l.resize(200, 40);
  l.SetPos(1, 0);
  l.SetDisColor(vcl::clBtnShadow);
  l.Add(QStringLiteral("disabled"), 0);
  // The image is not filled beforehand, so DrawItem has to paint the whole 200 x 16 rectangle;
  // pixels it left out would turn up as stray colours in the set.
  auto draw = [&] {
    QImage img(200, 16, QImage::Format_RGB32);
    QPainter p(&img);
    p.setFont(guitest::CrispFont());
    TCanvas c(&p);
    c.brushColor = vcl::clWindow;
    c.fontColor = vcl::clWindowText;
    l.DrawItem(c, 0, QRect(0, 0, 200, 16), {});
    EXPECT_EQ(c.fontColor, vcl::clWindowText) << "the font colour is put back";
    return img;
  };
  // Collects the distinct colours other than the background. The alpha bits are forced on to match
  // QColor::rgb(), which is opaque. Comparing with a set of one colour needs text without smoothed
  // edges, as smoothing would add shades in between.
  auto inkColours = [](const QImage& img) {
    std::set<QRgb> s;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x)
        if (QColor(img.pixel(x, y)) != vcl::clWindow) s.insert(img.pixel(x, y) | 0xFF000000u);
    return s;
  };
  EXPECT_EQ(inkColours(draw()), std::set<QRgb>{vcl::clWindowText.rgb()});
  l.SetAllowDisabledLines(true);
  const QImage grey = draw();
  grey.save(guitest::ShotsDir() + QStringLiteral("/collist-disabled.png"));
  EXPECT_EQ(inkColours(grey), std::set<QRgb>{vcl::clBtnShadow.rgb()});
  EXPECT_FALSE(l.LineEnabled(0));
}

TEST(ColumnLists, TheCheckBoxAtTwoIsDrawnPixelForPixel) {
  TColChkList l;
  l.setFont(guitest::CrispFont());
  l.resize(200, 40);
  l.SetChkCol(0);
  l.SetPos(1, 2);
  l.SetPos(2, 20);
  // The leading bar leaves column 1 empty, so the box stands there alone and "C:" belongs to
  // column 2, which starts at 20, to the right of the box.
  l.Add(QStringLiteral("|C:"), 3);
  l.SetChecked(true, 0);
  QImage img(200, 16, QImage::Format_RGB32);
  {
    // The inner block ends the painter before the image is saved and read.
    QPainter p(&img);
    p.setFont(guitest::CrispFont());
    TCanvas c(&p);
    c.brushColor = vcl::clWindow;
    c.fontColor = vcl::clWindowText;
    l.DrawItem(c, 0, QRect(0, 0, 200, 16), {});
  }
  img.save(guitest::ShotsDir() + QStringLiteral("/colchklist-box.png"));
  // Right and Bottom name the last painted pixel: the box covers 13 columns, 2 to 14.
  EXPECT_EQ(l.CheckBoxRect.Left, 2);
  EXPECT_EQ(l.CheckBoxRect.Right, 14);
  EXPECT_EQ(l.CheckBoxRect.Top, 2);
  EXPECT_EQ(l.CheckBoxRect.Bottom, 14);
  // Outer frame: shadow left and top, highlight right and bottom.
  for (int y = 2; y <= 13; ++y) EXPECT_EQ(At(img, 2, y), vcl::clBtnShadow) << y;
  // The shadow is checked only up to 13, because the corners at 14 belong to the highlight.
  for (int x = 2; x <= 13; ++x) EXPECT_EQ(At(img, x, 2), vcl::clBtnShadow) << x;
  for (int y = 2; y <= 14; ++y) EXPECT_EQ(At(img, 14, y), vcl::clBtnHighlight) << y;
  for (int x = 2; x <= 14; ++x) EXPECT_EQ(At(img, x, 14), vcl::clBtnHighlight) << x;
  // Inner frame: black left and top, button face right and bottom.
  for (int y = 3; y <= 12; ++y) EXPECT_EQ(At(img, 3, y), vcl::clBlack) << y;
  for (int y = 3; y <= 13; ++y) EXPECT_EQ(At(img, 13, y), vcl::clBtnFace) << y;
  // The check: seven strokes of three pixels in columns 5 to 11.
  const int tops[7] = {7, 8, 9, 8, 7, 6, 5};
  // For i = 0 the stroke fills rows 7 to 9 of column 5, for i = 2 rows 9 to 11 of column 7, the
  // lowest point, and for i = 6 rows 5 to 7 of column 11. The other rows from 4 to 12 must keep
  // the window colour.
  for (int i = 0; i < 7; ++i) {
    const int x = 5 + i;
    for (int y = 4; y <= 12; ++y) {
      const bool stroke = y >= tops[i] && y < tops[i] + 3;
      EXPECT_EQ(At(img, x, y), stroke ? vcl::clBlack : vcl::clWindow) << x << "," << y;
    }
  }
  EXPECT_EQ(At(img, 4, 4), vcl::clWindow);
  EXPECT_EQ(At(img, 12, 12), vcl::clWindow);
  // A second line does not move the remembered box.
  l.Add(QStringLiteral("|D:"), 4);
  QImage img2(200, 16, QImage::Format_RGB32);
  QPainter p2(&img2);
  TCanvas c2(&p2);
  c2.brushColor = vcl::clWindow;
  l.DrawItem(c2, 1, QRect(0, 16 * 5, 200, 16), {});
  EXPECT_EQ(l.CheckBoxRect.Top, 2);
}

// Mainly produces a picture to look at, with a selected, a checked and a disabled line; only the
// width is asserted.
TEST(ColumnLists, ListsOnScreen) {
  TColChkList l;
  l.resize(240, 80);
  l.SetChkCol(0);
  l.SetPos(1, 2);
  l.SetPos(2, 20);
  l.SetPos(3, 230);
  l.SetAlign(3, ckaRight);
  l.Add(QStringLiteral("|C:  SYSTEM|500.0"), 1);
  l.Add(QStringLiteral("|D:  DATA|1200.0"), 2);
  l.Add(QStringLiteral("|E:  CDROM|0.0"), 3);
  l.SetChecked(true, 1);
  l.SetEnabled(false, 2);
  l.SetItemIndex(0);
  const QImage img = guitest::Shot(l, QStringLiteral("colchklist"));
  EXPECT_EQ(img.width(), 240);
}

}  // namespace
