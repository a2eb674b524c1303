// The pie chart: whole percents and degrees adding up to 100 and 360, the
// faces and shades where the slices lie, the rim's depth, and a chart of
// nothing but zeros.
#include <cmath>

#include "gui/components/piechart.h"
#include "platform/forms/vcl.h"
#include "tests/gui/guitest.h"

namespace {

using guitest::At;

struct ShareCase {
  std::vector<uint32_t> values;
  std::vector<int> percents;
  std::vector<int> degrees;
};

const ShareCase kShares[] = {
    {{57, 6, 6, 6, 6, 6, 6, 7}, {57, 6, 6, 6, 6, 6, 6, 7}, {209, 21, 21, 21, 21, 21, 21, 25}},
    {{1, 1, 1}, {34, 33, 33}, {124, 118, 118}},
    {{50, 40, 20}, {46, 36, 18}, {167, 129, 64}},
    {{71, 29}, {71, 29}, {256, 104}},
    {{10, 30, 30}, {14, 44, 42}, {50, 159, 151}},  // two equal greatest: the first absorbs
    {{0, 0, 5}, {0, 0, 100}, {0, 0, 360}},
    {{4000000000u, 4000000000u}, {50, 50}, {180, 180}},
};

void SetValues(TPieChart& p, const std::vector<uint32_t>& v) {
  for (int i = 1; i <= 8; ++i) p.SetValue(i, i <= static_cast<int>(v.size()) ? v[static_cast<size_t>(i - 1)] : 0);
}

TEST(PieChart, SharesAddUpWithTheLargestSliceTakingTheRounding) {
  for (const ShareCase& c : kShares) {
    TPieChart p;
    SetValues(p, c.values);
    for (size_t i = 0; i < 8; ++i) {
      SCOPED_TRACE(i);
      const int wantP = i < c.percents.size() ? c.percents[i] : 0;
      const int wantD = i < c.degrees.size() ? c.degrees[i] : 0;
      EXPECT_EQ(p.Slices()[i].percent, wantP);
      EXPECT_EQ(p.Slices()[i].degrees, wantD);
      EXPECT_EQ(p.Slices()[i].color, static_cast<int>(i));
    }
  }
}

// A pixel of the top face halfway out at a slice's middle angle, and one of
// the rim just under the top's edge for a slice in the lower half.
TEST(PieChart, EachSliceShowsItsFaceAndItsShadeUnderTheRim) {
  TPieChart p;
  p.resize(300, 200);
  SetValues(p, {25, 25, 25, 25});
  p.SetColor(3, pieRed);
  p.SetColor(4, pieBlue);
  const QImage img = guitest::Shot(p, QStringLiteral("piechart-quarters"));
  const TPieChart::Geometry g = p.GeometryFor(300, 200);
  EXPECT_EQ(g.d, 22);
  int start = 0;
  for (int i = 0; i < 4; ++i) {
    const PIE_SLICE& s = p.Slices()[static_cast<size_t>(i)];
    const double mid = (start + s.degrees / 2.0) * M_PI / 180.0;
    start += s.degrees;
    const TPieColor colour = p.Color(i + 1);
    const int fx = static_cast<int>(g.cx + 0.5 * g.rx * std::cos(mid));
    const int fy = static_cast<int>(g.cy - 0.5 * g.ry * std::sin(mid));
    EXPECT_EQ(At(img, fx, fy), TPieChart::FaceColor(colour)) << "slice " << i + 1;
    if (std::sin(mid) < 0) {
      const double dx = 0.7 * g.rx * std::cos(mid);
      const int x = static_cast<int>(g.cx + dx);
      const double edge = g.cy + g.ry * std::sqrt(1 - (dx / g.rx) * (dx / g.rx));
      const int y = static_cast<int>(edge + g.d / 2.0);
      EXPECT_EQ(At(img, x, y), TPieChart::ShadeColor(colour)) << "rim of slice " << i + 1;
    }
  }
}

// Going down the middle column: the top's outline, the rim, the rim's bottom
// outline, d pixels apart.
int RimDepth(const QImage& img, int cx, int cy) {
  int y = cy;
  while (y < img.height() && At(img, cx, y) != vcl::clBlack) ++y;  // the top's lower edge
  const int top = y;
  while (y < img.height() && At(img, cx, y) == vcl::clBlack) ++y;
  while (y < img.height() && At(img, cx, y) != vcl::clBlack) ++y;  // the rim's lower edge
  return y - top;
}

TEST(PieChart, TheRimIs22PixelsDeepFrom300PixelsWideAnd11Below) {
  for (auto [w, d] : {std::pair{300, 22}, {299, 11}, {400, 22}, {150, 11}}) {
    TPieChart p;
    p.resize(w, 200);
    SetValues(p, {1});
    const QImage img = guitest::Shot(p, QStringLiteral("piechart-w%1").arg(w));
    const TPieChart::Geometry g = p.GeometryFor(w, 200);
    EXPECT_EQ(g.d, d);
    EXPECT_EQ(RimDepth(img, g.cx, g.cy), d) << w;
    EXPECT_EQ(At(img, g.cx, g.cy), vcl::clLime);
    EXPECT_EQ(At(img, g.cx + g.rx / 2, g.cy), vcl::clLime) << "a whole slice has no radius drawn";
  }
}

TEST(PieChart, DefaultValuesOnScreen) {
  TPieChart p;
  p.resize(320, 220);
  const QImage img = guitest::Shot(p, QStringLiteral("piechart-default"));
  const TPieChart::Geometry g = p.GeometryFor(320, 220);
  EXPECT_EQ(At(img, 2, 2), vcl::clBtnFace);
  EXPECT_EQ(At(img, g.cx + g.rx / 2, g.cy - 2), vcl::clLime);
}

// All eight values 0: no slice is drawn, only the rim and a plain top.
TEST(PieChart, AllZeroValuesPaintTheRimAndAnEmptyTop) {
  TPieChart p;
  p.resize(300, 200);
  SetValues(p, {});
  for (const PIE_SLICE& s : p.Slices()) {
    EXPECT_EQ(s.percent, 0);
    EXPECT_EQ(s.degrees, 0);
  }
  const QImage img = guitest::Shot(p, QStringLiteral("piechart-zero"));
  const TPieChart::Geometry g = p.GeometryFor(300, 200);
  EXPECT_EQ(At(img, g.cx, g.cy), vcl::clBtnFace);
  EXPECT_EQ(At(img, g.cx + g.rx / 2, g.cy), vcl::clBtnFace) << "no slice edge";
  EXPECT_EQ(RimDepth(img, g.cx, g.cy), g.d);
  std::set<QRgb> colours;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) colours.insert(img.pixel(x, y));
  EXPECT_EQ(colours, (std::set<QRgb>{vcl::clBtnFace.rgb(), vcl::clBlack.rgb()}));
  // A value again brings the slices back.
  p.SetValue(2, 3);
  EXPECT_EQ(p.Slices()[1].degrees, 360);
}

}  // namespace
