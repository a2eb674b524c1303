// The GUI message table: 1444 texts numbered 0 to 1443 (0 is empty), the
// whole vocabulary of the main program's and the remapping tool's messages,
// captions and formats.  A number outside the table gives the empty text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// A GUI message number: a type of its own, so that an engine error code
// (whose numbers overlap: 952, 972 and 973 are different texts in the two
// tables) is never looked up here by mistake.
enum class MsgId : int32_t {};

constexpr int32_t GUI_MSG_COUNT = 1444;

extern const std::array<const char*, GUI_MSG_COUNT> guiMsgTable;

// The text of a message; "" for a number outside 0..1443.  Never null.
const char* guiMsgText(MsgId id);

// What the callers of a text pass for its conversions, in order: i int,
// u unsigned 32-bit, c a character, s a text, f a double.  table 'g' is this
// table, 'e' the engine's error texts.
struct MsgArgKinds {
  char table;
  int32_t number;
  const char* kinds;
};
extern const std::vector<MsgArgKinds> guiMsgArgKinds;
