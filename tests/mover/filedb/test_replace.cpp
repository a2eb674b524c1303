// The replacement of an old folder by a new one in texts: short and long
// forms, where a match may end, case, and the shortest text worth looking at.
#include <gtest/gtest.h>

#include "mover/filedb/replace.h"

namespace ksutil {
namespace {

const ReplacementPair kApp = PairOfForms("C:\\Program Files\\App", "D:\\APPS\\APP", "C:\\PROGRA~1\\APP", "D:\\APPS\\APP");

struct Case {
  const char* text;
  const char* expected;  // null: unchanged
};

TEST(Replace, Table) {
  const Case cases[] = {
      // Either form, any case; the rest keeps its case.
      {"c:\\program files\\app\\run.exe", "D:\\APPS\\APP\\run.exe"},
      {"C:\\PROGRA~1\\APP\\RUN.EXE", "D:\\APPS\\APP\\RUN.EXE"},
      {"Path=c:\\progra~1\\app;C:\\Windows", "Path=D:\\APPS\\APP;C:\\Windows"},
      // Both forms in one text: both replaced.
      {"C:\\PROGRA~1\\APP\\A.EXE C:\\Program Files\\App\\B.EXE", "D:\\APPS\\APP\\A.EXE D:\\APPS\\APP\\B.EXE"},
      // What may end a match.
      {"C:\\Program Files\\App", "D:\\APPS\\APP"},
      {"\"C:\\Program Files\\App\"", "\"D:\\APPS\\APP\""},
      {"C:\\Program Files\\App;X", "D:\\APPS\\APP;X"},
      {"C:\\Program Files\\App,1", "D:\\APPS\\APP,1"},
      {"C:\\Program Files\\App /s", "D:\\APPS\\APP /s"},
      {"C:\\Program Files\\App/x", "D:\\APPS\\APP/x"},
      {"'C:\\Program Files\\App'", "'D:\\APPS\\APP'"},
      {"C:\\Program Files\\App\r\nREM", "D:\\APPS\\APP\r\nREM"},
      // A longer name that begins with the old one is another folder.
      {"C:\\Program Files\\Apple\\X.EXE", nullptr},
      {"C:\\PROGRA~1\\APPLE", nullptr},
      {"C:\\PROGRA~1\\APP2;C:\\Program Files\\App_", nullptr},
      {"", nullptr},
      {"nothing here", nullptr},
  };
  for (const Case& c : cases) {
    std::string out;
    const bool changed = ReplaceInText(c.text, {kApp}, &out);
    EXPECT_EQ(changed, c.expected != nullptr) << c.text;
    EXPECT_EQ(out, c.expected ? c.expected : c.text) << c.text;
  }
}

TEST(Replace, BytesAfterANulAreText) {
  const std::string text = std::string("A=C:\\PROGRA~1\\APP") + '\0' + "B=C:\\Program Files\\App\\x" + '\0';
  std::string out;
  ASSERT_TRUE(ReplaceInText(text, {kApp}, &out));
  EXPECT_EQ(out, std::string("A=D:\\APPS\\APP") + '\0' + "B=D:\\APPS\\APP\\x" + '\0');
}

TEST(Replace, ANewPathHoldingTheOldOneIsNotReplacedAgain) {
  // C:\APP moves into C:\APP\OLD: the inserted text is not looked at again.
  const ReplacementPair inner = PairOfForms("C:\\APP", "C:\\APP\\OLD", "C:\\APP", "C:\\APP\\OLD");
  std::string out;
  ASSERT_TRUE(ReplaceInText("C:\\APP\\RUN.EXE;C:\\APP", {inner}, &out));
  EXPECT_EQ(out, "C:\\APP\\OLD\\RUN.EXE;C:\\APP\\OLD");
}

TEST(Replace, SeveralPairsAndTheLongestMatch) {
  // Two top folders, one inside the other's name space.
  const ReplacementPair one = PairOfForms("C:\\APPS\\ONE", "D:\\X\\ONE", "", "");
  const ReplacementPair oneMore = PairOfForms("C:\\APPS\\ONE\\MORE", "E:\\MORE", "", "");
  std::string out;
  ASSERT_TRUE(ReplaceInText("C:\\APPS\\ONE\\MORE\\A C:\\APPS\\ONE\\B", {one, oneMore}, &out));
  EXPECT_EQ(out, "E:\\MORE\\A D:\\X\\ONE\\B");
}

TEST(Replace, ShortFormsOnlyWhenBothAreKnown) {
  const ReplacementPair p = PairOfForms("C:\\Program Files\\App", "D:\\APPS\\APP", "C:\\PROGRA~1\\APP", "");
  EXPECT_TRUE(p.oldShort.empty());
  std::string out;
  EXPECT_FALSE(ReplaceInText("C:\\PROGRA~1\\APP\\RUN.EXE", {p}, &out));
  EXPECT_TRUE(ReplaceInText("C:\\Program Files\\App\\RUN.EXE", {p}, &out));
}

TEST(Replace, SmallestOldLength) {
  EXPECT_EQ(SmallestOldLength({}), 0u);
  EXPECT_EQ(SmallestOldLength({kApp}), std::string("C:\\PROGRA~1\\APP").size());
  const ReplacementPair longOnly = PairOfForms("C:\\AB", "D:\\AB", "", "");
  EXPECT_EQ(SmallestOldLength({kApp, longOnly}), 5u);
}

TEST(Replace, OneForm) {
  std::string out;
  EXPECT_TRUE(ReplaceForm("x C:\\Old\\f", "C:\\OLD", "C:\\OLD", "D:\\New", &out));
  EXPECT_EQ(out, "x D:\\New\\f");
  EXPECT_FALSE(ReplaceForm("C:\\OLDER", "C:\\OLD", "C:\\OLD", "D:\\New", &out));
  EXPECT_FALSE(ReplaceForm("C:\\OLD", "", "", "D:\\New", &out));
}

}  // namespace
}  // namespace ksutil
