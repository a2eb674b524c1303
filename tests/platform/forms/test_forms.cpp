// The form-library stand-in: the form's life and modal result, the
// application's services, the small controls and the localization pack.
#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include "gui/components/collist.h"
#include "platform/forms/ivlocal.h"
#include "platform/forms/stdctrls.h"
#include "platform/forms/tapplication.h"
#include "platform/forms/tform.h"
#include "platform/forms/vcl.h"
#include "tests/gui/guitest.h"

namespace {

using guitest::At;

// Records its lifecycle hooks by name, in call order, so a test can compare whole sequences as
// well as counts. The modal tests drive it from inside ShowModal through onActivate, since the
// calling code is blocked there.
class Probe : public TForm {
 public:
  explicit Probe(TForm* owner = nullptr) : TForm(owner) {
    SetCaption(QStringLiteral("Probe"));
    // Called in Probe's own constructor body, so the virtual FormCreate already resolves to the
    // override below and events is constructed. "create" is therefore recorded before the test
    // touches the form.
    CreateForm();
  }
  std::vector<std::string> events;
  // How many close queries are still to be turned down. With 1, the first is refused and the
  // second goes through.
  int refuseClose = 0;
  std::function<void(Probe*)> onActivate;
  void FormCreate() override { events.push_back("create"); }
  void FormShow() override { events.push_back("show"); }
  void FormActivate() override {
    // Recorded before the count below is taken, so the first activation sees a count of 1 and runs
    // the callback, while a repeat sees 2 and does not.
    events.push_back("activate");
    // The first activation only (a platform may activate the window again).
    if (onActivate && std::count(events.begin(), events.end(), "activate") == 1) onActivate(this);
  }
  // Writes canClose just to refuse. Otherwise the caller's value stands, so the form closes by
  // default.
  void FormCloseQuery(bool& canClose) override {
    events.push_back("closequery");
    if (refuseClose > 0) {
      --refuseClose;
      canClose = false;
    }
  }
  void FormDestroy() override { events.push_back("destroy"); }
};

// Setting the modal result inside a handler must not tear the form down at once. The handler
// finishes with the form still visible, and then the close query runs and ShowModal returns the
// result.
TEST(Forms, ModalResultEndsShowModalAfterTheHandler) {
  Probe f;
  bool after = false;
  f.onActivate = [&](Probe* p) {
    p->SetModalResult(mrOk);
    after = true;  // the handler runs to its end
    EXPECT_TRUE(p->isVisible());
  };
  EXPECT_EQ(f.events, std::vector<std::string>{"create"});
  EXPECT_EQ(f.ShowModal(), mrOk);
  EXPECT_TRUE(after);
  EXPECT_FALSE(f.isVisible());
  // A lower bound, because a platform may add activations. For the same reason just the first
  // three events are compared in order, and the close query is counted separately.
  ASSERT_GE(f.events.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(f.events.begin(), f.events.begin() + 3),
            (std::vector<std::string>{"create", "show", "activate"}));
  EXPECT_EQ(std::count(f.events.begin(), f.events.end(), "closequery"), 1);
}

TEST(Forms, CloseQueryCanKeepAModalFormOpen) {
  Probe f;
  f.refuseClose = 1;
  int tries = 0;
  // The callback asks to close with mrCancel, which the form refuses. The zero timer then runs
  // from the modal loop, after the refusal, and closes with mrOk. Were the refused result not
  // reset, ShowModal could not end with mrOk.
  f.onActivate = [&](Probe* p) {
    p->SetModalResult(mrCancel);
    // The refused close leaves the result at none; a second try closes.
    QTimer::singleShot(0, p, [p, &tries] {
      ++tries;
      EXPECT_EQ(p->ModalResult(), mrNone);
      EXPECT_TRUE(p->isVisible());
      p->SetModalResult(mrOk);
    });
  };
  EXPECT_EQ(f.ShowModal(), mrOk);
  EXPECT_EQ(tries, 1);
}

// Neither form sets a result itself: the Escape key and a plain Close() must both supply mrCancel,
// or a caller could not tell a dismissed form from an accepted one.
TEST(Forms, EscapeAndCloseEndWithCancel) {
  Probe f;
  f.onActivate = [](Probe* p) { QTest::keyClick(p, Qt::Key_Escape); };
  EXPECT_EQ(f.ShowModal(), mrCancel);
  Probe g;
  g.onActivate = [](Probe* p) { EXPECT_TRUE(p->Close()); };
  EXPECT_EQ(g.ShowModal(), mrCancel);
}

TEST(Forms, OwnersFreeTheirFormsAndFreeCallsFormDestroy) {
  // On the heap because Free() destroys it. Built without an owner, it counts as owned by the
  // application, while the second form belongs to this one.
  auto* owner = new Probe();
  // QPointer turns null when its object is destroyed, so the check after Free() can see that the
  // owned form went too without touching freed memory.
  QPointer<Probe> owned = new Probe(owner);
  EXPECT_EQ(owned->Owner(), owner);
  EXPECT_FALSE(owned->OwnedByApplication());
  EXPECT_TRUE(owner->OwnedByApplication());
  owned->Tag = 7;
  EXPECT_EQ(owned->Tag, 7);
  owner->Free();
  EXPECT_TRUE(owned.isNull());
}

TEST(Forms, ShowAndActivateOnAModelessForm) {
  Probe f;
  f.Show();
  // Events are pumped twice because handling the first batch can post further ones. Activation may
  // repeat and has a lower bound, but "show" must come exactly once.
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_GE(std::count(f.events.begin(), f.events.end(), "activate"), 1);
  EXPECT_EQ(std::count(f.events.begin(), f.events.end(), "show"), 1);
  f.hide();
}

TEST(Application, MessageBoxesAreScriptedAndRecorded) {
  ScriptedMessageBoxes boxes;
  // Answers are used up in order, one a box. After these two the result falls back on the button
  // set: IDNO for MB_YESNO and IDOK for MB_OK.
  boxes.answers = {IDYES, IDCANCEL};
  Application()->SetMessageBoxService(&boxes);
  EXPECT_EQ(Application()->MessageBox(QStringLiteral("Apply changes now?"), QStringLiteral("Vantorel"),
                                      MB_YESNO | MB_ICONQUESTION),
            IDYES);
  EXPECT_EQ(Application()->MessageBox(QStringLiteral("t"), QStringLiteral("c"), MB_OKCANCEL), IDCANCEL);
  EXPECT_EQ(Application()->MessageBox(QStringLiteral("no script left"), QStringLiteral("c"), MB_YESNO), IDNO);
  EXPECT_EQ(Application()->MessageBox(QStringLiteral("ok only"), QStringLiteral("c"), MB_OK), IDOK);
  // The service is a local object, so the application must let go of its pointer before the test
  // returns. This comes ahead of the ASSERT, whose early exit would otherwise skip it.
  Application()->SetMessageBoxService(nullptr);
  ASSERT_EQ(boxes.shown.size(), 4u);
  EXPECT_EQ(boxes.shown[0].text, QStringLiteral("Apply changes now?"));
  EXPECT_EQ(boxes.shown[0].caption, QStringLiteral("Vantorel"));
  // The flags word carries buttons and icon together, so the mask strips MB_YESNO before the
  // comparison.
  EXPECT_EQ(boxes.shown[0].flags & MB_ICON_MASK, MB_ICONQUESTION);
}

TEST(Application, HelpCallsBeepsCursorsHintsAndTermination) {
  TApplication* app = Application();
  app->HelpFile.clear();
  EXPECT_FALSE(app->HelpContext(46)) << "no help file yet";
  app->HelpFile = QStringLiteral("/opt/vt/vt40.hlp");
  // The application object is shared between tests, so the help calls are checked relative to this
  // count. It is taken after the refused call above, which therefore cannot shift the indexes.
  const size_t before = app->HelpCalls().size();
  EXPECT_TRUE(app->HelpCommand(HELP_FINDER, 0));
  EXPECT_TRUE(app->HelpCommand(HELP_PARTIALKEY, 0));
  Probe f;
  f.HelpContext = 67;
  // The form passes its own HelpContext on, so 67 must arrive as the data of a HELP_CONTEXT call,
  // along with the application's help file.
  f.ShowHelp();
  ASSERT_EQ(app->HelpCalls().size(), before + 3);
  EXPECT_EQ(app->HelpCalls()[before].command, 15u);
  EXPECT_EQ(app->HelpCalls()[before + 1].command, 261u);
  EXPECT_EQ(app->HelpCalls()[before + 2].command, HELP_CONTEXT);
  EXPECT_EQ(app->HelpCalls()[before + 2].data, 67);
  EXPECT_EQ(app->HelpCalls()[before + 2].file, QStringLiteral("/opt/vt/vt40.hlp"));

  const int beeps = app->BeepCount();
  MessageBeep(0);
  EXPECT_EQ(app->BeepCount(), beeps + 1);

  app->RegisterCursor(5, LoadCursorResource("MOVE"));
  // Cursor numbers may be negative, so the table cannot be a plain array indexed from zero.
  app->RegisterCursor(-21, LoadCursorResource("HAND"));
  EXPECT_EQ(app->Cursor(5).shape(), Qt::SizeAllCursor);
  EXPECT_EQ(app->Cursor(-21).shape(), Qt::PointingHandCursor);
  app->SetScreenCursor(crHourGlass);
  ASSERT_NE(QApplication::overrideCursor(), nullptr);
  EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
  // crDefault must remove Qt's override cursor, not put an arrow over it. An override left in
  // place would hide the cursors that widgets set for themselves.
  app->SetScreenCursor(crDefault);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);

  QString hint;
  app->OnHint = [&](const QString& h) { hint = h; };
  app->ShowHint(QStringLiteral("Delete the selected partition"));
  EXPECT_EQ(hint, QStringLiteral("Delete the selected partition"));
  // The handler holds a reference to the local hint string, so it is dropped before the string
  // goes out of scope.
  app->OnHint = nullptr;
  EXPECT_EQ(app->HintPause, 500);
  EXPECT_EQ(app->HintHidePause, 2500);

  bool ran = false;
  // A zero timer fires when the event loop runs, so ran turns true only if ProcessMessages really
  // dispatches pending events.
  QTimer::singleShot(0, [&] { ran = true; });
  app->ProcessMessages();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(app->Terminated());
}

TEST(Controls, EditsLimitCaseAndFilterTypedKeys) {
  QWidget w;
  auto* e = new TEdit(&w);
  w.show();
  e->SetMaxLength(5);
  e->SetCharCase(TEditCharCase::ecUpperCase);
  e->OnKeyPress = [](TEdit*, QChar& k) {
    // A null character tells the edit to swallow the key. Dropped digits do not use up the length
    // limit: "ab1c2defg" becomes "abcdefg", is cut to five characters and shows as "ABCDE".
    if (k.isDigit()) k = QChar();  // digits are dropped
  };
  QTest::keyClicks(e, QStringLiteral("ab1c2defg"));
  EXPECT_EQ(e->text(), QStringLiteral("ABCDE"));
  QTest::keyClick(e, Qt::Key_Backspace);
  EXPECT_EQ(e->text(), QStringLiteral("ABCD"));
}

TEST(Controls, AnUpDownDrivesItsHiddenEdit) {
  QWidget w;
  auto* edit = new TEdit(&w);
  edit->hide();
  auto* ud = new TUpDown(&w);
  ud->Min = -32000;
  ud->Max = 32000;
  // The edit is hidden but still follows the position. Two clicks up and one down leave both at 1,
  // and setting 40000 is held to the maximum of 32000.
  ud->SetAssociate(edit);
  std::vector<TUDBtnType> clicks;
  ud->OnClick = [&](TUpDown*, TUDBtnType b) { clicks.push_back(b); };
  w.show();
  QTest::mouseClick(ud->UpButton(), Qt::LeftButton);
  QTest::mouseClick(ud->UpButton(), Qt::LeftButton);
  QTest::mouseClick(ud->DownButton(), Qt::LeftButton);
  EXPECT_EQ(clicks, (std::vector<TUDBtnType>{TUDBtnType::btNext, TUDBtnType::btNext, TUDBtnType::btPrev}));
  EXPECT_EQ(ud->Position(), 1);
  EXPECT_EQ(edit->text(), QStringLiteral("1"));
  ud->SetPosition(40000);
  EXPECT_EQ(ud->Position(), 32000);
}

TEST(Controls, GaugeStatusBarAndToolbarDraw) {
  TGauge g;
  g.resize(200, 20);
  g.SetProgress(50);
  EXPECT_EQ(g.PercentDone(), 50);
  QImage img = guitest::Shot(g, QStringLiteral("gauge-50"));
  // At 50 percent of 200 pixels the fill ends near x = 100, so x = 2 samples the filled part and x
  // = 197 the empty one. Both points keep clear of the outer edge.
  EXPECT_EQ(At(img, 2, 2), vcl::clNavy);
  EXPECT_EQ(At(img, 197, 2), vcl::clWhite);
  g.SetProgress(150);
  EXPECT_EQ(g.PercentDone(), 100);

  TStatusBar bar;
  bar.resize(500, 20);
  bar.AddPanel(375);
  bar.AddPanel(100);
  bar.SetPanelText(0, QStringLiteral("Create a partition"));
  bar.SetPanelText(1, QStringLiteral("1 operation pending"));
  // Two panels exist, so index 5 is out of range: writing to it does nothing and reading it gives
  // an empty string.
  bar.SetPanelText(5, QStringLiteral("ignored"));
  EXPECT_EQ(bar.PanelText(1), QStringLiteral("1 operation pending"));
  EXPECT_EQ(bar.PanelText(5), QString());
  guitest::Shot(bar, QStringLiteral("statusbar"));

  TDock97 dock;
  auto* tb = new TToolbar97;
  auto* b1 = new TToolbarButton97;
  b1->setText(QStringLiteral("Apply"));
  b1->SetHint(QStringLiteral("Apply the changes"));
  tb->addWidget(b1);
  tb->addWidget(new TToolbarSep97);
  auto* b2 = new TToolbarButton97;
  b2->setText(QStringLiteral("Undo"));
  tb->addWidget(b2);
  dock.AddToolbar(tb);
  dock.resize(300, 30);
  EXPECT_EQ(b1->Hint(), QStringLiteral("Apply the changes"));
  guitest::Shot(dock, QStringLiteral("toolbar"));
}

TEST(Controls, HeaderSectionsPlaceAListsColumns) {
  QWidget w;
  auto* v = new QVBoxLayout(&w);
  auto* h = new THeaderControl;
  auto* list = new TColumnList;
  v->addWidget(h);
  v->addWidget(list);
  h->AddSection(QStringLiteral("Volume"), 136);
  h->AddSection(QStringLiteral("Type"), 125);
  h->AddSection(QStringLiteral("Size MB"), 100);
  list->SetPos(1, 0);
  list->SetPos(2, 135);
  list->SetPos(3, 260);
  h->OnSectionResize = [list](THeaderControl* hc, int) {
    // Sections count from 0 and list columns from 1, hence i + 1. Section 0 starts at the left
    // edge and needs no update. Widening it from 136 to 150 puts column 2 at 150 - 1 = 149 and
    // column 3 at 150 + 125 - 1 = 274.
    for (int i = 1; i < hc->SectionCount(); ++i) list->SetPos(i + 1, hc->SectionLeft(i) - 1);
  };
  list->Add(QStringLiteral("C:  SYSTEM|FAT|500.0"), 1);
  w.resize(400, 120);
  w.show();
  QCoreApplication::processEvents();
  h->SetSectionWidth(0, 150);
  EXPECT_EQ(list->GetPos(2), 149);
  EXPECT_EQ(list->GetPos(3), 274);
  EXPECT_EQ(h->SectionText(1), QStringLiteral("Type"));
  guitest::Shot(w, QStringLiteral("header-list"));
}

TEST(Localization, DictionaryLinesEscapesAndMissingFiles) {
  QTemporaryDir dir;
  TIvFileDictionary d;
  d.FileName = dir.path() + QStringLiteral("/translate.txt");
  // The file does not exist yet, so Open must throw. The same object opens normally once the file
  // is written, so a failed attempt leaves it usable.
  EXPECT_THROW(d.Open(), EIvDictionaryError);
  QFile f(d.FileName);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  // Fields are split by real tabs: language number, source text, translation. The doubled
  // backslashes put the two characters \n into the file for Open to decode. Both line endings
  // occur, and the line without tabs must be skipped without spoiling the one after it.
  f.write("# comment\r\n2\tLine one\\nLine two\tZeile eins\\nZeile zwei\r\nbroken line\n3\ta\\tb\tc\\\\d\n");
  f.close();
  d.Open();
  EXPECT_EQ(d.Translate(2, QStringLiteral("Line one\nLine two")), QStringLiteral("Zeile eins\nZeile zwei"));
  EXPECT_EQ(d.Translate(3, QStringLiteral("a\tb")), QStringLiteral("c\\d"));
  // Language 1 has no entry, so the source text comes back unchanged.
  EXPECT_EQ(d.Translate(1, QStringLiteral("Line one\nLine two")), QStringLiteral("Line one\nLine two"));
  TIvExtendedTranslator t;
  // Choosing a language without a dictionary throws. The same call succeeds once Dictionary points
  // at the opened one.
  EXPECT_THROW(t.SetLanguage(2), EIvDictionaryError);
  t.Dictionary = &d;
  t.SetLanguage(2);
  EXPECT_EQ(t.TranslateText(QStringLiteral("Line one\nLine two")), QStringLiteral("Zeile eins\nZeile zwei"));
}

}  // namespace
