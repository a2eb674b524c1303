// The boot-time program's texts: the message catalogue (by message id).  The
// error catalogue (by engine error code) and the formatter that fills their
// printf conversions are the engine's, shared with the GUI.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "engine/core/msgs/btformat.h"
#include "engine/core/msgs/errtext.h"

// ---------------------------------------------------------------------------
// The tables.

constexpr uint32_t BT_STR_COUNT = 1244;      // strAry: message ids 0..1243
constexpr uint32_t BT_STR_LAST_ID = 1242;    // the last id with a text; 1243 ends the table

// Text of each message id; id 0 and ids without a text are "".
extern const std::array<const char*, BT_STR_COUNT> strAry;

// Lookup; never null.  An id above 1242 gives "" (btErrorText: errtext.h).
const char* btMsgText(uint32_t id);
// Length of the longest text of both catalogues.
size_t btLongestText();

// Message ids that the boot-time program's own code uses.
constexpr uint32_t BTMSG_CMDLINE_FAILED = 65;      // "...failed = 0x%0x\n"
constexpr uint32_t BTMSG_TOO_MANY_ARGS = 66;
constexpr uint32_t BTMSG_KEYBOARD_FAILED = 68;     // "...status = 0x%0x\n"
constexpr uint32_t BTMSG_ABOUT_TO_EXECUTE = 96;    // %s
constexpr uint32_t BTMSG_INIT_FAILED = 99;         // %d
constexpr uint32_t BTMSG_EXECUTE_ERROR = 100;      // %d
constexpr uint32_t BTMSG_READ_ERROR = 103;         // %d
constexpr uint32_t BTMSG_ERROR_IN_BTTYMAIN = 104;  // %lu
constexpr uint32_t BTMSG_REBOOT_FAILED = 112;
constexpr uint32_t BTMSG_DISK_REGISTRY_ERROR = 113;  // %lu
constexpr uint32_t BTMSG_WILL_REBOOT = 114;
constexpr uint32_t BTMSG_ERROR_CODE = 115;         // %lu
constexpr uint32_t BTMSG_REBOOTING_DOTS = 116;
constexpr uint32_t BTMSG_ALL_COMPLETED = 118;
constexpr uint32_t BTMSG_OP_HEADER = 125;          // %i of %i
constexpr uint32_t BTMSG_UNKNOWN_OP = 147;
constexpr uint32_t BTMSG_ENTIRE_PROCESS = 292;
constexpr uint32_t BTMSG_SPLASH = 593;
constexpr uint32_t BTMSG_REBOOTING = 594;
constexpr uint32_t BTMSG_SPLASH_DONE = 595;
constexpr uint32_t BTMSG_OP_SUCCEEDED = 661;
constexpr uint32_t BTMSG_ERROR_LINE = 992;         // %d: %s
constexpr uint32_t BTMSG_PRESS_ANY_KEY = 1094;
