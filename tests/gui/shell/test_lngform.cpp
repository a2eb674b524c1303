// The translated form base and the GUI message table.
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>

#include "engine/core/msgs/btformat.h"
#include "engine/core/msgs/errtext.h"
#include "gui/shell/guimsg.h"
#include "gui/shell/lngform.h"
#include "platform/forms/tapplication.h"
#include "tests/gui/guitest.h"

namespace {

// The table's numbers run from 0 to 1443. One past the end, far outside and below zero all give an
// empty text instead of a read outside the table; number 0 lies inside but has no text.
TEST(GuiMessages, LookupsInAndOutsideTheTable) {
  EXPECT_EQ(TlngForm::GetString(MsgId{1443}), QString::fromUtf8(guiMsgTable[1443]));
  EXPECT_EQ(TlngForm::GetString(MsgId{1444}), QString());
  EXPECT_EQ(TlngForm::GetString(MsgId{5000}), QString());
  EXPECT_EQ(TlngForm::GetString(MsgId{-1}), QString());
  EXPECT_EQ(TlngForm::GetString(MsgId{0}), QString());
  // A text is handed out raw, with its conversions still in place; filling them in is left to
  // btFormat.
  EXPECT_EQ(TlngForm::GetString(MsgId{1089}), QStringLiteral("Current operation (%i of %i)"));
  EXPECT_EQ(TlngForm::GetString(MsgId{1135}), QStringLiteral("\n   Would you like to fix this error?\n\n"));
  EXPECT_EQ(TlngForm::GetString(MsgId{618}), QStringLiteral("Error|#%d"));
  EXPECT_EQ(TlngForm::GetString(MsgId{7}), TlngForm::GetString(MsgId{6}));
  // Pins the size that the limits above rest on.
  EXPECT_EQ(guiMsgTable.size(), 1444u);
}

// The same numbers name different texts in the GUI table and the engine's.
TEST(GuiMessages, GuiIdsAndEngineCodesAreDifferentTables) {
  EXPECT_STREQ(guiMsgText(MsgId{952}), "No");
  EXPECT_STREQ(ksGetErrorString(ErrCode{952}), "Value entered is the same as the current value. No change made.");
  EXPECT_STREQ(guiMsgText(MsgId{972}), "Copying Progress");
  EXPECT_STREQ(ksGetErrorString(ErrCode{972}), "Invalid characters in the label.");
  EXPECT_STREQ(guiMsgText(MsgId{973}), "Creating Progress");
  EXPECT_STREQ(ksGetErrorString(ErrCode{973}), "Volume Label can not have leading spaces.");
  // Neither an engine code nor a plain int turns into a MsgId by itself, so passing a number to
  // the wrong table does not compile.
  static_assert(!std::is_convertible_v<ErrCode, MsgId> && !std::is_convertible_v<int, MsgId>);
}

TEST(EngineErrorTexts, EveryCodeTheFrontEndsShow) {
  const std::pair<int, const char*> quoted[] = {
      {39, "Error notifying the operating system of new parameters"},
      {123, "The copy operation failed because the free space is too small"},
      {720, "Attempt to resize without cylinder alignment"},
      {951, "An invalid value was entered"},
      {968, "Incorrect Volume Label entered, Deletion not performed."},
      {971, "The label entered was too long."},
      {983, "Too many errors found, process halted."},
      {1522, "Attribute must be resident"},
      {2008, "Not enough free space in partition"},
  };
  for (auto [code, text] : quoted) EXPECT_STREQ(ksGetErrorString(ErrCode{code}), text) << code;
  // Only that there is a text matters here, not its wording.
  EXPECT_STRNE(ksGetErrorString(ErrCode{2027}), "");
  // Codes without a text and codes outside the table give "" and not null; EXPECT_STREQ would fail
  // on a null pointer.
  EXPECT_STREQ(ksGetErrorString(ErrCode{0}), "");
  EXPECT_STREQ(ksGetErrorString(ErrCode{2100}), "");
  EXPECT_STREQ(ksGetErrorString(ErrCode{-5}), "");
  EXPECT_STREQ(ksGetErrorString(ErrCode{10085}), "");
}

// Makes one sample argument for each letter. The numbers are picked for their range: a negative
// int, and an unsigned value above 2147483647 that would turn negative if it were read as signed.
std::vector<BtArg> ArgsOfKinds(const char* kinds) {
  std::vector<BtArg> a;
  for (const char* k = kinds; *k; ++k) {
    switch (*k) {
      case 'i': a.emplace_back(int{-12}); break;
      case 'u': a.emplace_back(uint32_t{4000000000u}); break;
      case 'c': a.emplace_back('C'); break;
      case 's': a.emplace_back("text"); break;
      case 'f': a.emplace_back(200.0); break;
      // An unknown letter fails the test and adds no argument.
      default: ADD_FAILURE() << "kind " << *k;
    }
  }
  return a;
}

// Every text of both tables takes the arguments its callers pass without a
// refusal; a text that is not listed takes none.
TEST(GuiMessages, EveryTextFormatsWithTheKindsItsCallersPass) {
  // Keyed by table and number together, since the same number names different texts in the two
  // tables.
  std::map<std::pair<char, int32_t>, const char*> kinds;
  for (const MsgArgKinds& k : guiMsgArgKinds) {
    // emplace reports false when the key is already there, so a text listed twice fails here.
    EXPECT_TRUE(kinds.emplace(std::pair{k.table, k.number}, k.kinds).second) << k.table << k.number << " twice";
  }
  auto check = [&](char table, int32_t n, const char* text) {
    // A text that is not listed is formatted with no arguments, so a conversion in it that nobody
    // declared is refused and shows up.
    auto it = kinds.find({table, n});
    const std::vector<BtArg> args = ArgsOfKinds(it != kinds.end() ? it->second : "");
    std::string out;
    EXPECT_EQ(btFormat(&out, text, args), 0) << table << n << ": " << text;
    EXPECT_EQ(out.find(BT_FORMAT_REFUSED), std::string::npos) << table << n;
    // Every argument is used: one more of them would be left over.
    if (!args.empty()) {
      // Counts each '%' as one argument, so a text that takes arguments cannot also hold a doubled
      // "%%". Texts without arguments are left out.
      EXPECT_EQ(std::count(text, text + std::strlen(text), '%'), static_cast<long>(args.size())) << table << n;
    }
  };
  // 'g' marks the GUI table and 'e' the engine's, as in guiMsgArgKinds. Both loops start at 0 and
  // cover the whole table.
  for (int32_t id = 0; id < GUI_MSG_COUNT; ++id) check('g', id, guiMsgText(MsgId{id}));
  for (int32_t code = 0; code < static_cast<int32_t>(BT_ERRCODE_COUNT); ++code)
    check('e', code, ksGetErrorString(ErrCode{code}));
  std::string out;
  // The empty label is the edge case: the bracket then follows "C:" after one blank.
  btFormat(&out, guiMsgText(MsgId{1119}), std::vector<BtArg>{BtArg('C'), BtArg(""), BtArg("FAT"), BtArg("Primary volume"),
                                                              BtArg(200.0), BtArg(1), BtArg(300.0)});
  EXPECT_EQ(out, "Resizing partition: C: (FAT, Primary volume, 200.0 MB on Disk:1), new size: 300.0 MB");
}

// A form with a caption, a button with a hint and a combo box with items.
class SampleForm : public TlngForm {
 public:
  // CreateForm comes last, because the tests find caption, hint and items translated as soon as
  // the constructor returns, so they have to be there when it runs.
  explicit SampleForm(TForm* owner = nullptr) : TlngForm(owner) {
    SetCaption(QStringLiteral("Delete Partition"));
    button = new QPushButton(QStringLiteral("Cancel"), this);
    button->setToolTip(QStringLiteral("Close without a change"));
    combo = new QComboBox(this);
    combo->addItems({QStringLiteral("Primary"), QStringLiteral("Logical")});
    combo->move(0, 40);
    CreateForm();
  }
  // Reached although CreateForm runs during construction, because the call is made in this class's
  // own constructor; from TlngForm's constructor the base version would run.
  void FormCreate() override { ++creates; }
  QPushButton* button;
  QComboBox* combo;
  int creates = 0;
};

// The dictionary is looked for beside the program. Pointing the program's name into an empty
// temporary folder makes each test start without one, until it writes its own.
class LngFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    saved = Application()->ExeName();
    Application()->SetExeName(dir.path() + QStringLiteral("/vt40nt"));
  }
  // The application object outlives the test, so its name is put back.
  void TearDown() override { Application()->SetExeName(saved); }
  // A failed open ends this helper only; the calling test goes on and is marked as failed.
  void Write(const QString& name, const QByteArray& text) {
    QFile f(dir.path() + QLatin1Char('/') + name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
  }
  QTemporaryDir dir;
  QString saved;
};

TEST_F(LngFormTest, WithoutTheDictionaryFormsOpenUntranslated) {
  SampleForm f;
  // 0 means that no dictionary was used; every text then comes back as it went in.
  EXPECT_EQ(f.Translated(), 0);
  EXPECT_EQ(f.creates, 1);
  EXPECT_EQ(f.Caption(), QStringLiteral("Delete Partition"));
  EXPECT_EQ(f.TranslateText(QStringLiteral("Cancel")), QStringLiteral("Cancel"));
  guitest::Shot(f, QStringLiteral("lngform-untranslated"));
}

TEST_F(LngFormTest, TheDictionaryBesideTheProgramTranslatesCaptionHintAndItems) {
  // One entry a line, with language number, source and translation parted by tabs. Strings such as
  // "\x9f" "en" are split because a hex escape takes all hex digits that follow, and 'e' and 'a'
  // are such digits.
  Write(QStringLiteral("translat.lng"),
        "# language, source, translation\n"
        "1\tDelete Partition\tPartition l\xc3\xb6schen\n"
        "1\tCancel\tAbbrechen\n"
        "1\tClose without a change\tOhne \xc3\x84nderung schlie\xc3\x9f" "en\n"
        "1\tPrimary\tPrim\xc3\xa4r\n"
        "2\tDelete Partition\tSupprimer la partition\n"
        "2\tLogical\tLogique\n");
  Write(QStringLiteral("language.lng"), "1\tDeutsch\n2\tFran\xc3\xa7" "ais\n");
  SampleForm f;
  EXPECT_EQ(f.Translated(), 1);
  EXPECT_EQ(f.Caption(), QString::fromUtf8("Partition l\xc3\xb6schen"));
  EXPECT_EQ(f.button->text(), QStringLiteral("Abbrechen"));
  EXPECT_EQ(f.button->toolTip(), QString::fromUtf8("Ohne \xc3\x84nderung schlie\xc3\x9f" "en"));
  EXPECT_EQ(f.combo->itemText(0), QString::fromUtf8("Prim\xc3\xa4r"));
  // Logical has an entry in language 2 only, so in language 1 it keeps its source text.
  EXPECT_EQ(f.combo->itemText(1), QStringLiteral("Logical"));
  EXPECT_EQ(f.TranslateText(QStringLiteral("Cancel")), QStringLiteral("Abbrechen"));
  EXPECT_EQ(f.Dictionary()->Languages().at(2), QString::fromUtf8("Fran\xc3\xa7" "ais"));
  guitest::Shot(f, QStringLiteral("lngform-translated"));

  // A dialog the main window owns speaks its language; one the application
  // owns starts in language 1.
  f.Translator()->SetLanguage(2);
  // The new caption is looked up by its source, Delete Partition, although the form showed the
  // German text just before.
  EXPECT_EQ(f.Caption(), QStringLiteral("Supprimer la partition"));
  SampleForm* owned = new SampleForm(&f);
  EXPECT_EQ(owned->Translator()->Language(), 2);
  EXPECT_EQ(owned->Caption(), QStringLiteral("Supprimer la partition"));
  EXPECT_EQ(owned->combo->itemText(1), QStringLiteral("Logique"));
  // Cancel has no entry in language 2, so the source text shows and not the one of language 1.
  EXPECT_EQ(owned->button->text(), QStringLiteral("Cancel"));
  SampleForm* top = new SampleForm();
  EXPECT_EQ(top->Translator()->Language(), 1);
  EXPECT_EQ(top->Caption(), QString::fromUtf8("Partition l\xc3\xb6schen"));
  // This form has no owner form, so the test frees it itself.
  top->Free();
}

}  // namespace
