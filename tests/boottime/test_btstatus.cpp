// Words for the codes the console shows: engine codes from the catalogue,
// NT statuses the engine carries as status + 10000.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "boottime/btmsg.h"
#include "boottime/btstatus.h"

namespace {

int Carried(uint32_t status) { return static_cast<int>(status + 10000u); }

TEST(BtStatus, EngineCodesAndCarriedNtStatusesHaveWords) {
  struct Row {
    int code;
    std::string text;
  } rows[] = {
      {602, btErrorText(602)},
      {Carried(0xC0000035u), "NT status 0xC0000035: The name is already in use (a drive letter or file of that name exists)"},
      {Carried(0xC0000022u), "NT status 0xC0000022: Access is denied"},
      // A status without words of its own still shows as one, by its number.
      {Carried(0xC0000999u), "NT status 0xC0000999"},
      {Carried(0x80000005u), "NT status 0x80000005"},
      // Neither an engine text nor a status: nothing to add to the number.
      {9999, ""},
      {10000 + 5, ""},
      // The engine's own negative codes are no statuses.
      {-1, ""},
      {-3, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    EXPECT_EQ(btCodeText(r.code), r.text);
  }
  EXPECT_NE(std::string(btErrorText(602)), "");
}

}  // namespace
