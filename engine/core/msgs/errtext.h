// The engine's error texts as every front end shows them: an index of 2100
// error codes into a table of 485 texts, built from the engine's status table.
// The GUI and the boot-time program read the same tables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// An engine status code as a front end looks its text up.  A type of its own,
// so that a GUI message number is never taken for an error code by mistake.
enum class ErrCode : int32_t {};

constexpr uint32_t BT_ERRCODE_COUNT = 2100;  // errStrAry: error codes 0..2099
constexpr uint32_t BT_ERRTEXT_COUNT = 485;   // errorStrAry: 0 and 484 are empty

// Index into errorStrAry of each error code; 0 for a code without a text.
extern const std::array<uint32_t, BT_ERRCODE_COUNT> errStrAry;
extern const std::array<const char*, BT_ERRTEXT_COUNT> errorStrAry;

// The text of an error code; never null.  A code without a text, and any code
// outside 0..2099, gives "".
const char* ksGetErrorString(ErrCode code);
// The same by an unsigned code (the boot-time program's catalogue lookup).
const char* btErrorText(uint32_t code);
// Length of the longest error text.
size_t ksLongestErrorString();
