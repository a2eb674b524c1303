// The status table: one name per code, the constants equal to their rows, and
// the lookups the debug log and the catalogue use.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "engine/core/disks/kscheck2.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/kserror.h"
#include "engine/core/kernel/kslist.h"

namespace {

// Checks that the status table and the KSERR_ constants agree, going from a code to its row and
// from there to name, text and flags. The table is walked as a whole for unique names and for
// lookups that return the row they started from, while chosen constants are compared by name and
// number. Lookups that find nothing give null for the row and an empty string for texts and debug
// names.
TEST(KsErrTable, NamesAreUniqueAndFormedFromTheConstantsPrefix) {
  std::set<std::string> names;
  for (const KSERR_ENTRY& e : ksErrTable) {
    ASSERT_NE(e.name, nullptr);
    EXPECT_EQ(std::strncmp(e.name, "KSERR_", 6), 0) << e.name;
    EXPECT_TRUE(names.insert(e.name).second) << e.name << " names two codes";
    if (e.text != nullptr) {
      EXPECT_NE(e.text[0], '\0') << e.name;
    }
  }
  EXPECT_EQ(names.size(), KSERR_ENTRY_COUNT);
}

// Constants the engine returns are the codes of their rows, by name.
#define KSERR_EXPECT_ROW(constant, value)                          \
  do {                                                            \
    const KSERR_ENTRY* row = ksErrEntry(value);                   \
    ASSERT_NE(row, nullptr) << #constant;                         \
    EXPECT_STREQ(row->name, #constant);                           \
    EXPECT_EQ(constant, value);                                   \
  } while (0)

TEST(KsErrTable, ConstantsAreTheirRowsCodes) {
  // The macro turns the constant's own spelling into the expected row name, so renaming a constant
  // without its row fails here. A missing row ends the test at once, before the name is read.
  KSERR_EXPECT_ROW(KSERR_NO_MEMORY, 3);
  KSERR_EXPECT_ROW(KSERR_BAD_POINTER, 6);
  KSERR_EXPECT_ROW(KSERR_CANCELLED, 7);
  KSERR_EXPECT_ROW(KSERR_ALREADY_LOCKED, 29);
  KSERR_EXPECT_ROW(KSERR_PT_OVERLAP, 113);
  KSERR_EXPECT_ROW(KSERR_CROSSLINKED_FILES, 501);
  KSERR_EXPECT_ROW(KSERR_ERRORS_HELD, 742);
  KSERR_EXPECT_ROW(KSERR_TOO_MANY_ERRORS, 983);
  KSERR_EXPECT_ROW(KSERR_UNABLE_TO_FIX, 990);
}
#undef KSERR_EXPECT_ROW

TEST(KsErrTable, LookupsGiveTextsAndDebugNames) {
  EXPECT_STREQ(ksErrText(3), "Not enough memory\n");
  EXPECT_STREQ(ksErrText(1), "");      // no text
  EXPECT_STREQ(ksErrText(5), "");      // no row
  EXPECT_STREQ(ksErrText(-1), "");
  EXPECT_STREQ(ksErrText(10000), "");
  // The debug name is the row name without its leading KS: KSERR_ALREADY_LOCKED becomes
  // ERR_ALREADY_LOCKED.
  EXPECT_STREQ(ksErrDebugName(29), "ERR_ALREADY_LOCKED");
  EXPECT_STREQ(ksErrDebugName(30), "ERR_ALREADY_UNLOCKED");
  EXPECT_STREQ(ksErrDebugName(2008), "ERR_NO_DISK_SPACE");
  EXPECT_STREQ(ksErrDebugName(5), "");
  EXPECT_EQ(ksErrEntry(0), nullptr);
  EXPECT_EQ(ksErrEntry(ksErrTable[0].code), &ksErrTable[0]);
  EXPECT_EQ(ksErrEntry(ksErrTable[KSERR_ENTRY_COUNT - 1].code), &ksErrTable[KSERR_ENTRY_COUNT - 1]);
  // Getting the same row back also proves the codes unique, since two rows sharing a code could
  // not both be found.
  for (const KSERR_ENTRY& e : ksErrTable) ASSERT_EQ(ksErrEntry(e.code), &e) << e.name;
  // Findings that are only ever logged say so.
  EXPECT_TRUE(ksErrEntry(107)->flags & KSERR_F_LOG_ONLY);
  EXPECT_TRUE(ksErrEntry(109)->flags & KSERR_F_LOG_ONLY);
  EXPECT_FALSE(ksErrEntry(113)->flags & KSERR_F_LOG_ONLY);
}

}  // namespace
