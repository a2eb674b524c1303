// Integer lists, the legend swatch and the form host.
#include <QCoreApplication>
#include <QLabel>
#include <QPointer>

#include "gui/components/intlists.h"
#include "platform/forms/tform.h"
#include "platform/forms/vcl.h"
#include "tests/gui/guitest.h"

namespace {

using guitest::At;

// Checks the integer-carrying combo and list boxes through one shared template, the legend swatch
// pixel by pixel, and a form host that swaps one page for another. CheckIntList makes the same
// calls on either control, so both must answer alike for index -10, which stands for the selected
// item, and for indexes out of range. The host's test runs twice, once with replaced pages hidden
// and once with them freed.
template <typename L>
void CheckIntList(L& l) {
  EXPECT_EQ(l.GetVal(-10), -1) << "no selected item";
  EXPECT_EQ(l.GetStr(-10), QString());
  EXPECT_EQ(l.Add(QStringLiteral("C:"), 2), 0);
  EXPECT_EQ(l.Add(QStringLiteral("E:"), 4), 1);
  // Inserting at 1 pushes "E:" to index 2, and its integer has to move with it: the values are
  // then 2, 3, 4.
  l.Insert(1, QStringLiteral("D:"), 3);
  EXPECT_EQ(l.GetVal(1), 3);
  EXPECT_EQ(l.GetStr(2), QStringLiteral("E:"));
  EXPECT_EQ(l.GetVal(3), -1);
  EXPECT_EQ(l.GetVal(-1), -1);
  EXPECT_EQ(l.GetStr(5), QString());
  l.SetItemIndex(2);
  EXPECT_EQ(l.GetVal(-10), 4);
  EXPECT_EQ(l.GetStr(-10), QStringLiteral("E:"));
}

TEST(IntLists, ComboAndListKeepAnIntegerPerItem) {
  TComboBoxInt c;
  CheckIntList(c);
  TListBoxInt l;
  CheckIntList(l);
}

TEST(LegendPanel, A10By10SwatchHasTwoFramesAndItsColourInside) {
  TLegendPanel s;
  s.resize(10, 10);
  s.SetColor(vcl::clFuchsia);
  const QImage img = guitest::Shot(s, QStringLiteral("legend-10x10"));
  for (int i = 0; i < 10; ++i)
    for (int j = 0; j < 10; ++j) {
      // Two pixels on each side are frame, so indexes 2 to 7 are left: a 6 by 6 square of plain
      // fuchsia.
      const bool frame = i <= 1 || i >= 8 || j <= 1 || j >= 8;
      if (frame) EXPECT_NE(At(img, i, j), vcl::clFuchsia) << i << "," << j;
      else EXPECT_EQ(At(img, i, j), vcl::clFuchsia) << i << "," << j;
    }
  // Outer ring: shadow top and left, highlight bottom and right; inner ring:
  // window frame top and left, button face bottom and right.
  EXPECT_EQ(At(img, 4, 0), vcl::clBtnShadow);
  EXPECT_EQ(At(img, 0, 4), vcl::clBtnShadow);
  EXPECT_EQ(At(img, 4, 9), vcl::clBtnHighlight);
  EXPECT_EQ(At(img, 9, 4), vcl::clBtnHighlight);
  EXPECT_EQ(At(img, 4, 1), vcl::clWindowFrame);
  EXPECT_EQ(At(img, 1, 4), vcl::clWindowFrame);
  EXPECT_EQ(At(img, 4, 8), vcl::clBtnFace);
  EXPECT_EQ(At(img, 8, 4), vcl::clBtnFace);
}

class Page : public TForm {
 public:
  explicit Page(const QString& text) {
    auto* l = new QLabel(text, this);
    l->move(10, 10);
    CreateForm();
  }
};

TEST(FormPanel, AReplacedFormIsHiddenOrFreed) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy);
    TFormPanel host;
    host.resize(200, 100);
    host.SetColor(vcl::clAqua);
    host.SetDestroyForms(destroy);
    // A QPointer turns null when its page is deleted, so the test can tell a freed page from a
    // hidden one without touching it.
    QPointer<Page> first = new Page(QStringLiteral("first page"));
    QPointer<Page> second = new Page(QStringLiteral("second page"));
    host.SetNewForm(first);
    host.show();
    QCoreApplication::processEvents();
    EXPECT_TRUE(first->isVisible());
    host.SetNewForm(second);
    QCoreApplication::processEvents();
    EXPECT_EQ(host.Form(), second.data());
    if (destroy) {
      EXPECT_TRUE(first.isNull());
    } else {
      ASSERT_FALSE(first.isNull());
      EXPECT_FALSE(first->isVisible());
    }
    EXPECT_TRUE(second->isVisible());
    EXPECT_EQ(second->geometry(), host.rect()) << "client aligned";
    EXPECT_EQ(second->palette().color(QPalette::Window), vcl::clAqua);
    guitest::Shot(host, QStringLiteral("formpanel-%1").arg(destroy ? "destroy" : "keep"));
    // Setting the same form again keeps it.
    host.SetNewForm(second);
    EXPECT_FALSE(second.isNull());
    host.ClearForm();
    EXPECT_EQ(host.Form(), nullptr);
    EXPECT_EQ(second.isNull(), destroy);
    // In keep mode the host has let both pages go alive, so the test deletes them; in destroy mode
    // both pointers are null and delete does nothing.
    delete first.data();
    delete second.data();
  }
}

}  // namespace
