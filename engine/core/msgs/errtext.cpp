// The error-text tables: the rows of the engine's status table that have a
// text, numbered 1.. in code order.  Built at compile time; the build stops on a
// code out of range.
#include "engine/core/msgs/errtext.h"

#include <algorithm>
#include <cstring>

#include "engine/core/kernel/kserrtab.h"

namespace {

// The status table is in code order (checked where it is defined); every code
// with a text must have a slot in errStrAry.
constexpr size_t ErrorTextCount() {
  size_t n = 0;
  for (const KSERR_ENTRY& e : ksErrTable) {
    if (e.text == nullptr) continue;
    if (e.code <= 0 || static_cast<uint32_t>(e.code) >= BT_ERRCODE_COUNT || e.text[0] == '\0') return SIZE_MAX;
    ++n;
  }
  return n;
}
// errorStrAry keeps slot 0 and slot 484 empty.
static_assert(ErrorTextCount() <= BT_ERRTEXT_COUNT - 2, "error texts: codes 1..2099, at most 483 texts");

constexpr std::array<uint32_t, BT_ERRCODE_COUNT> BuildErrStrAry() {
  std::array<uint32_t, BT_ERRCODE_COUNT> a{};
  uint32_t index = 1;
  for (const KSERR_ENTRY& e : ksErrTable)
    if (e.text != nullptr) a[static_cast<uint32_t>(e.code)] = index++;
  return a;
}

constexpr std::array<const char*, BT_ERRTEXT_COUNT> BuildErrorStrAry() {
  std::array<const char*, BT_ERRTEXT_COUNT> a{};
  for (auto& t : a) t = "";
  uint32_t index = 1;
  for (const KSERR_ENTRY& e : ksErrTable)
    if (e.text != nullptr) a[index++] = e.text;
  return a;
}

}  // namespace

constexpr std::array<uint32_t, BT_ERRCODE_COUNT> errStrAry = BuildErrStrAry();
constexpr std::array<const char*, BT_ERRTEXT_COUNT> errorStrAry = BuildErrorStrAry();

const char* btErrorText(uint32_t code) {
  if (code >= BT_ERRCODE_COUNT) return "";
  const uint32_t index = errStrAry[code];
  return index < BT_ERRTEXT_COUNT ? errorStrAry[index] : "";
}

const char* ksGetErrorString(ErrCode code) {
  const int32_t c = static_cast<int32_t>(code);
  return c < 0 ? "" : btErrorText(static_cast<uint32_t>(c));
}

size_t ksLongestErrorString() {
  static const size_t longest = [] {
    size_t n = 0;
    for (const char* t : errorStrAry) n = std::max(n, std::strlen(t));
    return n;
  }();
  return longest;
}
