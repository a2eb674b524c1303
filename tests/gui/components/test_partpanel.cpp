// The partition box: colours by kind, bevel by selection, the select event
// and the flags, judged on the box's own picture.
#include <QCoreApplication>

#include "gui/components/partpanel.h"
#include "platform/forms/vcl.h"
#include "tests/gui/guitest.h"

namespace {

using guitest::At;

// Pins down the partition box through its getters and its rendered pixels. A table pairs kinds
// with the fill and ink the box must use, and one test walks it, comparing a box without a caption
// to a captioned one of the same size. The other tests cover the defaults, the reset of the text
// colour, the bevel and border that follow the selection, the single select event, and the flags,
// which must store their value without a repaint.
struct KindCase {
  TFSType kind;
  const char* name;
  QColor fill;
  QColor ink;
};

// The ink is listed by hand and not derived from the fill: aqua takes white while lime and yellow
// take black. A kind added to the enum is tested only once it has a row here.
const KindCase kKinds[] = {
    {fsFAT, "fat", vcl::clLime, vcl::clBlack},
    {fsNTFS, "ntfs", vcl::clFuchsia, vcl::clBlack},
    {fsHPFS, "hpfs", vcl::clBlue, vcl::clWhite},
    {fsFAT32, "fat32", vcl::clTeal, vcl::clWhite},
    {fsLinux, "linux", vcl::clPurple, vcl::clWhite},
    {fsLSwap, "lswap", vcl::clMaroon, vcl::clWhite},
    {fsExtended, "extended", vcl::clAqua, vcl::clWhite},
    {fsFree, "free", vcl::clGray, vcl::clWhite},
    {fsUnformatted, "unformatted", vcl::clWhite, vcl::clBlack},
    {fsOther, "other", vcl::clYellow, vcl::clBlack},
    {fsNone, "none", vcl::clBtnFace, vcl::clBlack},
};

// Matches are exact, so a pixel blended from two colours counts for neither of them.
int Count(const QImage& img, const QColor& c) {
  int n = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      if (At(img, x, y) == c) ++n;
  return n;
}

TEST(PartPanel, ANewBoxIsGreyRaisedWithASingleBorderAndNoFlags) {
  TPartPanel p;
  EXPECT_EQ(p.FSType(), fsFree);
  EXPECT_EQ(p.Color(), vcl::clGray);
  EXPECT_EQ(p.FontColor(), vcl::clWhite);
  EXPECT_FALSE(p.IsSelected());
  EXPECT_EQ(p.BevelWidth(), 1);
  EXPECT_EQ(p.BevelOuter(), TPanelBevel::bvRaised);
  EXPECT_EQ(p.BorderStyle(), TBorderStyle::bsSingle);
  EXPECT_EQ(p.BorderWidth(), 0);
  EXPECT_FALSE(p.IsExtended);
  // This samples four flags; the flag test below goes through all thirty of its table.
  EXPECT_FALSE(p.CanResize() || p.CanConvertFAT() || p.BMCanInstall() || p.BMCanRemove());
}

// Every kind: the box's fill at its centre, and its caption in the ink colour.
TEST(PartPanel, EachKindFillsAndWritesInItsColours) {
  for (const KindCase& k : kKinds) {
    SCOPED_TRACE(k.name);
    TPartPanel box;
    box.resize(60, 40);
    box.SetFSType(k.kind);
    EXPECT_EQ(box.Color(), k.fill);
    EXPECT_EQ(box.FontColor(), k.ink);
    const QImage plain = guitest::Shot(box, QStringLiteral("partpanel-%1").arg(k.name));
    EXPECT_EQ(At(plain, 30, 20), k.fill);

    TPartPanel lettered;
    lettered.resize(60, 40);
    lettered.setFont(guitest::CrispFont());
    lettered.SetFSType(k.kind);
    lettered.SetCaption(QStringLiteral("C:"));
    const QImage img = guitest::Shot(lettered, QStringLiteral("partpanel-%1-caption").arg(k.name));
    // The plain box can already hold the ink colour: with black ink, its one-pixel border alone
    // gives 2 * (60 + 40) - 4 = 196 such pixels. Subtracting the plain count leaves what the
    // caption adds.
    EXPECT_GT(Count(img, k.ink) - Count(plain, k.ink), 8) << "the caption's ink";
  }
}

TEST(PartPanel, TheTextColourIsResetBeforeEachChange) {
  TPartPanel p;
  // FAT needs black ink. A setter that touched the ink only for such kinds would leave black on
  // the blue HPFS box that follows.
  p.SetFSType(fsFAT);
  EXPECT_EQ(p.FontColor(), vcl::clBlack);
  p.SetFSType(fsHPFS);
  EXPECT_EQ(p.Color(), vcl::clBlue);
  EXPECT_EQ(p.FontColor(), vcl::clWhite);
}

// Corners: not selected, a one-pixel black border then the raised bevel;
// selected, two lowered rings and no border.
TEST(PartPanel, BevelPixelsFollowTheSelection) {
  TPartPanel p;
  p.resize(50, 30);
  p.SetFSType(fsFAT);
  QImage img = guitest::Shot(p, QStringLiteral("partpanel-raised"));
  // The last column and row of the 50 by 30 box; r - 1 and b - 1 are then the bevel just inside
  // the border.
  const int r = 49, b = 29;
  EXPECT_EQ(At(img, 0, 0), vcl::clBlack);
  EXPECT_EQ(At(img, r, b), vcl::clBlack);
  EXPECT_EQ(At(img, 1, 1), vcl::clBtnHighlight);
  EXPECT_EQ(At(img, 1, b - 1), vcl::clBtnShadow);  // the bottom line wins the corner
  EXPECT_EQ(At(img, r - 1, 1), vcl::clBtnShadow);
  EXPECT_EQ(At(img, r - 1, b - 1), vcl::clBtnShadow);
  EXPECT_EQ(At(img, 2, 2), vcl::clLime);

  p.SetIsSelected(true);
  EXPECT_EQ(p.BevelWidth(), 2);
  EXPECT_EQ(p.BevelOuter(), TPanelBevel::bvLowered);
  EXPECT_EQ(p.BorderStyle(), TBorderStyle::bsNone);
  img = guitest::Shot(p, QStringLiteral("partpanel-selected"));
  EXPECT_EQ(At(img, 0, 0), vcl::clBtnShadow);
  EXPECT_EQ(At(img, 1, 1), vcl::clBtnShadow);
  EXPECT_EQ(At(img, r, b), vcl::clBtnHighlight);
  EXPECT_EQ(At(img, r - 1, b - 1), vcl::clBtnHighlight);
  // The fill starts at (2, 2) in both states: one border pixel plus a bevel of 1 before, no border
  // and a bevel of 2 now. Selecting therefore does not shift the inside of the box.
  EXPECT_EQ(At(img, 2, 2), vcl::clLime);
}

TEST(PartPanel, SelectingTwiceCallsOnSelectOnceAndDeselectingCallsNothing) {
  TPartPanel p;
  int calls = 0;
  TPartPanel* sender = nullptr;
  p.OnSelect = [&](TPartPanel* s) {
    ++calls;
    sender = s;
    EXPECT_EQ(s->BevelWidth(), 2) << "the bevel changes before the event";
  };
  // The box is not selected yet, so this changes nothing and must not reach OnSelect either, which
  // the count of 1 below confirms.
  p.SetIsSelected(false);
  EXPECT_EQ(p.BevelWidth(), 1);
  EXPECT_EQ(p.BorderStyle(), TBorderStyle::bsSingle);
  p.SetIsSelected(true);
  p.SetIsSelected(true);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(sender, &p);
  p.SetIsSelected(false);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(p.BevelOuter(), TPanelBevel::bvRaised);
}

TEST(PartPanel, FlagsKeepTheirValueAndDoNotRepaint) {
  TPartPanel p;
  p.resize(40, 20);
  p.show();
  QCoreApplication::processEvents();
  // Taken after the events of show() have run, so that the first paint is not mistaken for one
  // caused by a flag.
  const int before = p.PaintCount();
  using Get = bool (TPartPanel::*)() const;
  using Set = void (TPartPanel::*)(bool);
  const std::pair<Get, Set> flags[] = {
      {&TPartPanel::CanResize, &TPartPanel::SetCanResize}, {&TPartPanel::CanCreate, &TPartPanel::SetCanCreate},
      {&TPartPanel::CanDelete, &TPartPanel::SetCanDelete}, {&TPartPanel::CanMove, &TPartPanel::SetCanMove},
      {&TPartPanel::CanCheck, &TPartPanel::SetCanCheck}, {&TPartPanel::CanCheckNative, &TPartPanel::SetCanCheckNative},
      {&TPartPanel::CanCheckInfo, &TPartPanel::SetCanCheckInfo}, {&TPartPanel::CanHide, &TPartPanel::SetCanHide},
      {&TPartPanel::CanDeFrag, &TPartPanel::SetCanDeFrag}, {&TPartPanel::CanFormat, &TPartPanel::SetCanFormat},
      {&TPartPanel::CanSetLabel, &TPartPanel::SetCanSetLabel}, {&TPartPanel::CanCopy, &TPartPanel::SetCanCopy},
      {&TPartPanel::CanRetestBadSects, &TPartPanel::SetCanRetestBadSects},
      {&TPartPanel::CanUnhide, &TPartPanel::SetCanUnhide}, {&TPartPanel::CanResizeRoot, &TPartPanel::SetCanResizeRoot},
      {&TPartPanel::CanResizeCluster, &TPartPanel::SetCanResizeCluster},
      {&TPartPanel::CanSetActive, &TPartPanel::SetCanSetActive},
      {&TPartPanel::CanViewClustWaste, &TPartPanel::SetCanViewClustWaste},
      {&TPartPanel::CanChgFATOpts, &TPartPanel::SetCanChgFATOpts},
      {&TPartPanel::CanChgDriveLetter, &TPartPanel::SetCanChgDriveLetter},
      {&TPartPanel::CanConvertHPFS, &TPartPanel::SetCanConvertHPFS},
      {&TPartPanel::CanConvertNTFS, &TPartPanel::SetCanConvertNTFS},
      {&TPartPanel::CanConvertFAT32, &TPartPanel::SetCanConvertFAT32},
      {&TPartPanel::CanConvertFAT, &TPartPanel::SetCanConvertFAT},
      {&TPartPanel::BMCanInstall, &TPartPanel::SetBMCanInstall}, {&TPartPanel::BMCanSetPrefs, &TPartPanel::SetBMCanSetPrefs},
      {&TPartPanel::BMCanAdd, &TPartPanel::SetBMCanAdd}, {&TPartPanel::BMCanChgName, &TPartPanel::SetBMCanChgName},
      {&TPartPanel::BMCanBeDefault, &TPartPanel::SetBMCanBeDefault}, {&TPartPanel::BMCanRemove, &TPartPanel::SetBMCanRemove},
  };
  // Catches a pair dropped from the table. A flag added to the panel needs its own pair here and a
  // higher count.
  ASSERT_EQ(std::size(flags), 30u);
  for (size_t i = 0; i < std::size(flags); ++i) {
    (p.*flags[i].second)(i % 2 == 0);
    QCoreApplication::processEvents();
  }
  // Reading starts only after every flag has been set. A setter that wrote into its neighbour's
  // flag would show, because neighbours get opposite values: index 0 true, index 1 false.
  for (size_t i = 0; i < std::size(flags); ++i) EXPECT_EQ((p.*flags[i].first)(), i % 2 == 0) << i;
  EXPECT_EQ(p.PaintCount(), before) << "a flag change repainted the box";
  // No events are processed before the next check, so the paint count has to rise within this
  // call.
  p.SetFSType(fsNTFS);
  EXPECT_GT(p.PaintCount(), before) << "a kind change repaints";
}

}  // namespace
