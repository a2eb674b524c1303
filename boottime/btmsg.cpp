// Catalogue lookups.
#include "boottime/btmsg.h"

#include <algorithm>
#include <cstring>

const char* btMsgText(uint32_t id) { return id <= BT_STR_LAST_ID ? strAry[id] : ""; }

// The length is measured on the first call and kept; it excludes the terminator, so a buffer needs
// one byte more.
size_t btLongestText() {
  static const size_t longest = [] {
    size_t n = 0;
    for (const char* t : strAry) n = std::max(n, std::strlen(t));
    return std::max(n, ksLongestErrorString());
  }();
  return longest;
}
