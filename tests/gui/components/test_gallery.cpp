// A form showing every component at once, saved as gallery.png.
#include <QCoreApplication>
#include <QFile>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPainter>

#include "gui/components/collist.h"
#include "gui/components/images.h"
#include "gui/components/intlists.h"
#include "gui/components/partpanel.h"
#include "gui/components/piechart.h"
#include "platform/forms/stdctrls.h"
#include "platform/forms/tform.h"
#include "platform/forms/vcl.h"
#include "tests/gui/guitest.h"

namespace {

// Builds one form with the components in titled group boxes, shows it, saves its picture and
// checks that no visible widget ended up without a size. The Gallery constructor does all the
// building: each section sets up its widgets and hands them to a local helper that places them in
// a two-column grid. Checker supplies bitmaps of 4-pixel squares for the picture components; pixel
// (0, 0) gets colour b and pixel (4, 0) colour a. The test must show the form and let events run
// before it measures anything.
QPixmap Checker(int n, const QColor& a, const QColor& b) {
  QImage img(n, n, QImage::Format_RGB32);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) img.setPixelColor(x, y, ((x / 4 + y / 4) % 2) ? a : b);
  return QPixmap::fromImage(img);
}

// The widgets are created with plain new and mostly without a parent. Adding them to a layout
// makes them children of the form or of a container in it, so they are freed with the form and
// need no delete.
class Gallery : public TForm {
 public:
  Gallery() {
    SetCaption(QStringLiteral("Components"));
    auto* grid = new QGridLayout(this);
    // Wraps w in a titled group box and puts that into the grid. span counts grid columns: the 2
    // used for rows 0 and 4 stretches the box over both columns.
    auto box = [&](const QString& title, QWidget* w, int row, int col, int span = 1) {
      auto* g = new QGroupBox(title);
      auto* l = new QVBoxLayout(g);
      l->addWidget(w);
      grid->addWidget(g, row, col, 1, span);
      return w;
    };
    // A disk map: one box per kind, the second selected.
    auto* map = new QWidget;
    auto* ml = new QHBoxLayout(map);
    // With no spacing or margins the panels touch and read as one strip.
    ml->setSpacing(0);
    ml->setContentsMargins(0, 0, 0, 0);
    const TFSType kinds[] = {fsFAT, fsNTFS, fsHPFS, fsFAT32, fsLinux, fsLSwap, fsExtended, fsFree, fsUnformatted, fsOther, fsNone};
    int i = 0;
    for (TFSType k : kinds) {
      auto* p = new TPartPanel;
      p->SetFSType(k);
      // The letters follow the position, not the kind: i = 0 gives "C:" and the last, i = 10,
      // gives "M:".
      p->SetCaption(QString(QChar('C' + i)) + QLatin1Char(':'));
      p->setFixedSize(44, 36);
      p->SetIsSelected(i == 1);
      ml->addWidget(p);
      ++i;
    }
    box(QStringLiteral("TPartPanel"), map, 0, 0, 2);

    auto* list = new TColumnList;
    list->SetPos(1, 0);
    list->SetPos(2, 135);
    list->SetPos(3, 260);
    list->SetAlign(3, claRight);
    list->SetShowColLines(true);
    // This must be on for the third line, added with value 0, to be drawn in the colour set next;
    // the lines with values 1 and 2 keep the normal colour.
    list->SetAllowDisabledLines(true);
    list->SetDisColor(vcl::clBtnShadow);
    list->Add(QStringLiteral("C:  SYSTEM|FAT|500.0"), 1);
    list->Add(QStringLiteral("D:  DATA|NTFS|2047.0"), 2);
    list->Add(QStringLiteral("*:  |Free Space|12.3"), 0);
    list->SetItemIndex(1);
    // A fixed width keeps the grid from stretching the list, so the right-aligned third column
    // stays near x = 361.
    list->setFixedSize(361, 70);
    box(QStringLiteral("TColumnList"), list, 1, 0);

    auto* chk = new TColChkList;
    chk->SetChkCol(0);
    chk->SetPos(1, 2);
    chk->SetPos(2, 20);
    // The leading bar leaves column 1 free for the check box; the name goes into column 2 at 20.
    // Below, the first line gets checked and the third disabled.
    chk->Add(QStringLiteral("|Disk 1"), 1);
    chk->Add(QStringLiteral("|Disk 2"), 2);
    chk->Add(QStringLiteral("|Disk 3"), 3);
    chk->SetChecked(true, 0);
    chk->SetEnabled(false, 2);
    chk->setFixedSize(200, 70);
    box(QStringLiteral("TColChkList"), chk, 1, 1);

    auto* pie = new TPieChart;
    pie->SetValue(1, 70);
    pie->SetValue(2, 25);
    pie->SetValue(3, 5);
    // 70, 25 and 5 add up to 100. Setting the remaining values to 0 keeps the picture independent
    // of whatever they start with.
    for (int v = 4; v <= 8; ++v) pie->SetValue(v, 0);
    pie->setFixedSize(300, 160);
    box(QStringLiteral("TPieChart"), pie, 2, 0);

    auto* side = new QWidget;
    auto* sl = new QGridLayout(side);
    auto* combo = new TComboBoxInt;
    combo->Add(QStringLiteral("FAT"), 1);
    combo->Add(QStringLiteral("NTFS"), 4);
    sl->addWidget(combo, 0, 0, 1, 2);
    auto* lbx = new TListBoxInt;
    lbx->Add(QStringLiteral("File: BOOT.INI, FRS #27"), 27);
    lbx->Add(QStringLiteral("FRS #31"), 31);
    lbx->setFixedHeight(44);
    sl->addWidget(lbx, 1, 0, 1, 2);
    // Rows 0 and 1 hold the combo box and the list. The legend takes rows 2 to 4, and the edit
    // after it goes to row 5.
    int row = 2;
    for (const QColor& c : {vcl::clLime, vcl::clFuchsia, vcl::clRed}) {
      auto* s = new TLegendPanel;
      s->setFixedSize(10, 10);
      s->SetColor(c);
      sl->addWidget(s, row, 0);
      // The caption is chosen by colour: lime gives Used, fuchsia gives Free, and what is left,
      // red, gives Bad. A further colour in the loop would also be captioned Bad.
      sl->addWidget(new QLabel(c == vcl::clLime ? QStringLiteral("Used") : c == vcl::clFuchsia ? QStringLiteral("Free") : QStringLiteral("Bad")), row, 1);
      ++row;
    }
    auto* dbl = new TDoubleEdit;
    // A valid number matters here: this test sets up no scripted message boxes, and an invalid one
    // would bring up the error box when the edit loses the focus.
    dbl->setText(QStringLiteral("12.5"));
    sl->addWidget(dbl, row++, 0, 1, 2);
    box(QStringLiteral("Integer lists, legend, TDoubleEdit"), side, 2, 1);

    auto* host = new TFormPanel;
    host->SetColor(vcl::clWhite);
    // The page is filled first and then handed to the panel. Its label is a child of the page and
    // goes with it.
    auto* page = new TForm;
    (new QLabel(QStringLiteral("A hosted page form"), page))->move(8, 8);
    host->SetNewForm(page);
    host->setFixedSize(200, 60);
    box(QStringLiteral("TFormPanel"), host, 3, 0);

    auto* pics = new QWidget;
    auto* pl = new QHBoxLayout(pics);
    auto* tile = new TTileImage;
    tile->SetBitmap(Checker(20, vcl::clSilver, vcl::clGray));
    // With 20-pixel tiles, 105 x 60 needs six columns, the last cut to 5 pixels, and three full
    // rows.
    tile->setFixedSize(105, 60);
    pl->addWidget(tile);
    auto* ti = new TTransparentImage;
    QImage drive(32, 32, QImage::Format_RGB32);
    // Fuchsia serves as the background and is declared transparent below, so only the grey body
    // and its lime lamp remain visible.
    drive.fill(vcl::clFuchsia);
    QPainter dp(&drive);
    dp.fillRect(4, 10, 24, 12, vcl::clGray);
    dp.fillRect(22, 14, 3, 3, vcl::clLime);
    // The painter would otherwise stay open on the image until the constructor ends, past the
    // point where the pixmap is made from it.
    dp.end();
    ti->SetPicture(QPixmap::fromImage(drive));
    ti->SetTransparentColor(vcl::clFuchsia);
    ti->setFixedSize(32, 32);
    pl->addWidget(ti);
    auto* gb = new TGraphicBtn;
    gb->SetInactiveGlyph(Checker(24, vcl::clBlue, vcl::clWhite));
    pl->addWidget(gb);
    box(QStringLiteral("TTileImage, TTransparentImage, TGraphicBtn"), pics, 3, 1);

    auto* stdw = new QWidget;
    auto* stl = new QVBoxLayout(stdw);
    auto* dock = new TDock97;
    auto* tb = new TToolbar97;
    for (const char* t : {"Undo", "Apply", "Exit"}) {
      auto* b = new TToolbarButton97;
      b->setText(QString::fromLatin1(t));
      tb->addWidget(b);
      // The first letter picks out "Undo", the only text starting with U, so a single separator
      // follows that button.
      if (t[0] == 'U') tb->addWidget(new TToolbarSep97);
    }
    dock->AddToolbar(tb);
    stl->addWidget(dock);
    auto* header = new THeaderControl;
    header->AddSection(QStringLiteral("Volume"), 136);
    header->AddSection(QStringLiteral("Type"), 125);
    header->setFixedHeight(20);
    stl->addWidget(header);
    auto* gauge = new TGauge;
    gauge->SetProgress(40);
    gauge->setFixedHeight(18);
    stl->addWidget(gauge);
    auto* status = new TStatusBar;
    // The panels have to exist before their texts can be set by index.
    status->AddPanel(200);
    status->AddPanel(100);
    status->SetPanelText(0, QStringLiteral("Ready"));
    status->SetPanelText(1, QStringLiteral("0 operations pending"));
    stl->addWidget(status);
    box(QStringLiteral("Toolbar, header, TGauge, status bar"), stdw, 4, 0, 2);
    // Comes last, when the caption and all the child widgets are in place.
    CreateForm();
  }
};

TEST(Gallery, EveryComponentOnOneForm) {
  Gallery g;
  g.resize(640, 760);
  g.show();
  // Lets pending show and layout events run, so that the widgets have their final sizes when they
  // are measured.
  QCoreApplication::processEvents();
  const QImage img = guitest::Shot(g, QStringLiteral("gallery"));
  // Asks for less than the 640 requested, which leaves some room in the final width.
  EXPECT_GE(img.width(), 600);
  EXPECT_TRUE(QFile::exists(guitest::ShotsDir() + QStringLiteral("/gallery.png")));
  // The search goes through all levels, including widgets that the components create internally.
  // Hidden ones are skipped, as they may never have been given a size.
  for (QWidget* w : g.findChildren<QWidget*>())
    if (w->isVisible()) {
      EXPECT_FALSE(w->size().isEmpty()) << w->metaObject()->className();
    }
}

}  // namespace
