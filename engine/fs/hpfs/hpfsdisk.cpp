// The rules every HPFS writer shares.
#include "engine/fs/hpfs/hpfsdisk.h"

#include <algorithm>

#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/le.h"

// Rotating after each byte makes the result depend on byte order: bytes 1, 2 give 128, then 130
// and 16640, while 2, 1 give 32896.
uint32_t HpfsComputeChksum(const uint8_t* buf, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i < length; ++i) {
    sum += buf[i];
    sum = (sum << 7) | (sum >> 25);
  }
  return sum;
}

uint32_t DateToSecs(uint16_t fatDate, uint16_t fatTime) {
  static const uint16_t kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const uint32_t years = fatDate >> 9;
  uint32_t month = (fatDate >> 5) & 0xF;
  if (month == 0) month = 1;
  if (month > 12) month = 12;
  const uint32_t day = fatDate & 0x1F;
  const uint32_t hours = fatTime >> 11, minutes = (fatTime >> 5) & 0x3F, twoSecs = fatTime & 0x1F;
  // 1 January 1980 gives 0 + 1 + 0 + 3649 = 3650 days, ten years of 365; the leap days of 1972 and
  // 1976 added below make it 3652 days, or 315532800 seconds.
  const uint64_t days = kDaysBefore[month - 1] + day + 365ull * years + 3649;
  uint64_t secs = ((days * 24 + hours) * 60 + minutes) * 60 + 2ull * twoSecs;
  const uint32_t year = 1980 + years;
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  // The date's own 29 February counts only from March on.
  if (month > 2 && leap) secs += 86400;
  // Leap days of the years before, from 1972 on; 2100 is not one.
  secs += 86400ull * ((years + 11) / 4 - (year > 2100 ? 1 : 0));
  // FAT dates run to 2107; HPFS counts seconds in 32 bits (to February 2106):
  // a later date gets the latest time HPFS holds, not a wrapped one.
  return static_cast<uint32_t>(std::min<uint64_t>(secs, UINT32_MAX));
}

namespace {

bool AllowedInShortName(uint8_t c) {
  if (c >= 0x80) return c != 0xFF;
  if (c == 0x7F || c == ' ') return true;
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  switch (c) {
    case '@': case '!': case '#': case '$': case '%': case '&': case '\'': case '(': case ')':
    case '-': case '^': case '_': case '`': case '{': case '}': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

uint8_t CheckNewname(const char* name, size_t length) {
  constexpr uint8_t kLong = 0x40;
  // A dot equal to length means none was seen, so an empty name ends with dot 0 and is refused
  // like a leading dot. A trailing dot passes, as its extension has 0 characters.
  size_t dot = length;
  for (size_t i = 0; i < length; ++i) {
    const uint8_t c = static_cast<uint8_t>(name[i]);
    if (c == '.') {
      if (dot != length) return kLong;  // a second dot
      dot = i;
      continue;
    }
    if (!AllowedInShortName(c)) return kLong;
  }
  if (dot == 0 || dot > 8) return kLong;
  if (dot < length && length - dot - 1 > 3) return kLong;
  return 0;
}

uint32_t ConvertNum(const char* text) {
  uint32_t v = 0;
  // A value past 32 bits wraps; null text gives 0.
  for (; text && *text >= '0' && *text <= '9'; ++text) v = v * 10 + static_cast<uint32_t>(*text - '0');
  return v;
}

void HpfsSetChksums(const uint8_t* super, uint8_t* spare) {
  // The spare block's sum is taken with its own field as zero but with the super block's sum in
  // place, so this field is cleared first and filled last.
  put_le32(spare, SP_SPARE_CHKSUM, 0);
  put_le32(spare, SP_SUPER_CHKSUM, HpfsComputeChksum(super, HPFS_SECT));
  put_le32(spare, SP_SPARE_CHKSUM, HpfsComputeChksum(spare, HPFS_SECT));
}

int HpfsUpdateChksums(uint32_t handle, const uint8_t* super, uint8_t* spare) {
  HpfsSetChksums(super, spare);
  int rc = ksLogWrite(handle, HPFS_LSN_SUPER, super, 1);
  if (rc == 0) rc = ksLogWrite(handle, HPFS_LSN_SPARE, spare, 1);
  return rc;
}
