// The batch records: reading (602, 603, 610), the order of the mappings
// (chains in every input order, cycles refused), removable and CD-ROM
// records.
#include <algorithm>

#include "tests/tools/remap/remap_machine.h"
#include "tools/remap/batchexec.h"

using namespace remaptest;

namespace {

std::string Rec(char o, char n, int type = 3) {
  return std::string("LETT_RUNE ODrvLetter:") + o + ", NDrvLetter:" + n + ", DrvType:" + std::to_string(type) + "\r\n";
}

std::string Order(const remap::LettrnperBatchExec& b) {
  std::string s;
  for (const auto& m : b.mappings) s += std::string(s.empty() ? "" : " ") + m.oldLetter + m.newLetter;
  return s;
}

}  // namespace

// Every input order of a chain runs so that each letter is vacated before a
// letter is moved onto it; every reference ends on its own new letter.
TEST(RemapBatch, ChainsInEveryOrder) {
  struct Case {
    std::vector<std::pair<char, char>> recs;
  };
  const std::vector<std::vector<std::pair<char, char>>> sets = {
      {{'D', 'E'}, {'E', 'F'}, {'F', 'G'}},
      {{'D', 'E'}, {'F', 'G'}, {'E', 'F'}},
      {{'G', 'F'}, {'F', 'E'}, {'E', 'D'}},  // letters moving down
      {{'D', 'E'}, {'H', 'J'}, {'E', 'F'}, {'J', 'K'}},
  };
  for (auto recs : sets) {
    std::sort(recs.begin(), recs.end());
    do {
      remap::LettrnperBatchExec b;
      std::string text = "BATCH_FILE_PROCESSED\r\nHEADER x\r\n";
      for (auto [o, n] : recs) text += Rec(o, n);
      ASSERT_EQ(b.ReadBatchText(text), 0);
      ASSERT_TRUE(b.OrderMappings());
      ASSERT_EQ(b.mappings.size(), recs.size());
      // Simulate: every letter's references, followed through the run.
      std::map<char, char> where;
      for (auto [o, n] : recs) where[o] = o;
      for (const auto& m : b.mappings)
        for (auto& [from, now] : where)
          if (now == m.oldLetter) now = m.newLetter;
      for (auto [o, n] : recs) EXPECT_EQ(where[o], n) << Order(b);
    } while (std::next_permutation(recs.begin(), recs.end()));
  }
  // The listed example: D to E, F to G, E to F runs as F to G, E to F, D to E.
  remap::LettrnperBatchExec b;
  ASSERT_EQ(b.ReadBatchText(Rec('D', 'E') + Rec('F', 'G') + Rec('E', 'F')), 0);
  ASSERT_TRUE(b.OrderMappings());
  EXPECT_EQ(Order(b), "FG EF DE");
  EXPECT_EQ(b.ConfirmLines(), (std::vector<std::string>{
                                  "1)  Search for references to: F: and replace them with: G:  (Local drive)",
                                  "2)  Search for references to: E: and replace them with: F:  (Local drive)",
                                  "3)  Search for references to: D: and replace them with: E:  (Local drive)"}));
}

TEST(RemapBatch, CyclesRefused) {
  for (const std::string& text : {Rec('D', 'E') + Rec('E', 'D'), Rec('D', 'E') + Rec('E', 'F') + Rec('F', 'D'),
                                  Rec('H', 'J') + Rec('D', 'E') + Rec('E', 'D')}) {
    remap::LettrnperBatchExec b;
    ASSERT_EQ(b.ReadBatchText(text), 0);
    const auto before = Order(b);
    std::string cycle;
    EXPECT_FALSE(b.OrderMappings(&cycle)) << text;
    EXPECT_FALSE(cycle.empty());
    EXPECT_EQ(Order(b), before);
  }
}

TEST(RemapBatch, ReadingErrors) {
  struct Case {
    const char* what;
    std::string text;
    int status;
  };
  const std::vector<Case> cases = {
      {"CR alone", "BATCH_FILE_PROCESSED\rLETT_RUNE ODrvLetter:D, NDrvLetter:E, DrvType:3\r\n", 603},
      {"CR at the end", Rec('D', 'E') + "\r", 603},
      {"line of 1024 bytes", std::string(1024, 'x') + "\r\n", 603},
      {"line of 1023 bytes", std::string(1023, 'x') + "\r\n", 0},
      {"long first word", std::string(300, 'L') + " x\r\n", 0},
      {"no new letter", "LETT_RUNE ODrvLetter:D, DrvType:3\r\n", 610},
      {"no old letter", "LETT_RUNE NDrvLetter:E, DrvType:3\r\n", 610},
      {"no type", "LETT_RUNE ODrvLetter:D, NDrvLetter:E\r\n", 610},
      {"empty new letter", "LETT_RUNE ODrvLetter:D, NDrvLetter:, DrvType:3\r\n", 610},
      {"NUL as the new letter", std::string("LETT_RUNE ODrvLetter:D, NDrvLetter:\0, DrvType:3\r\n", 50), 610},
      {"unterminated last record", "LETT_RUNE ODrvLetter:D, NDrvLetter:E, DrvType:3", 0},
      {"other records", "HIDE Drv:0, OParClas:1\r\n\r\nLTCHECK x\r\n", 0},
  };
  for (const Case& c : cases) {
    remap::LettrnperBatchExec b;
    EXPECT_EQ(b.ReadBatchText(c.text), c.status) << c.what;
  }
  remap::LettrnperBatchExec b;
  EXPECT_EQ(b.ReadBatchList("C:\\NO\\SUCH.KSB"), 602);
}

// Removable and CD-ROM records take the letters the boot gave those drives;
// without such a drive the record is dropped and named, never written as NUL.
TEST(RemapBatch, RemovableAndCdromLetters) {
  RemapMachine m("A=removable\nR=cdrom\nS=cdrom\n");
  remap::LettrnperBatchExec b;
  b.FindRemovableAndCdromDrives();
  EXPECT_EQ(b.removableLetter, 0);  // A: is below C:
  EXPECT_EQ(b.cdromLetter, 'R');
  ASSERT_EQ(b.ReadBatchText(Rec('E', 'F', 5) + Rec('R', 'Q', 5) + Rec('F', 'G', 2) + Rec('H', 'J', 3)), 0);
  EXPECT_EQ(Order(b), "ER HJ");
  ASSERT_EQ(b.dropped.size(), 1u);
  EXPECT_EQ(b.dropped[0].oldLetter, 'F');
  EXPECT_EQ(b.dropped[0].driveType, 2);
  EXPECT_EQ(b.ConfirmLines().front(), "1)  Search for references to: E: and replace them with: R:  (CD-ROM drive)");
}
