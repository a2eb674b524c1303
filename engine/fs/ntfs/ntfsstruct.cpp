/*
 * Holds helpers that work on raw NTFS bytes and wide strings and keep no state between calls.
 * ntfsProtect and ntfsUnprotect are the checked pair around a disk transfer: they test the
 * header's idea of the update sequence array and then let ntfsAddSeq or ntfsRemoveSeq swap the
 * last word of each sector. Both name comparisons share one template that differs only in how it
 * fetches a character. ValidPathAndFile cuts a path with CopyFirstItem and judges the pieces with
 * ValidFileOrDirName.
 */
#include "engine/fs/ntfs/ntfsstruct.h"

#include <chrono>

#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/le.h"
#include "engine/core/files/ntfsupcase.h"

// Every negative LCN folds into one mark, which ntfsSlcnToLcn turns back into -1; an LCN of -5
// therefore returns as -1.
uint32_t ntfsLcnToSlcn(int64_t lcn) { return lcn < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(lcn); }

int64_t ntfsSlcnToLcn(uint32_t slcn) { return slcn == 0xFFFFFFFFu ? -1 : static_cast<int64_t>(slcn); }

int ntfsIsExternalFrs(const uint8_t* frs) { return get_le64(frs, FRS_BASE_REF) != 0; }

// Bytes 6-7, the sequence number of the reference, are not looked at here.
int ntfsRefToFrs(const uint8_t* ref, uint32_t* frs) {
  if (get_le16(ref, 4) != 0) return KSERR_NTFS_FILE_NUMBER_TOO_LARGE;
  *frs = get_le32(ref, 0);
  return 0;
}

// Rounds up by adding and masking: 13 becomes 16, and 16 stays 16.
uint32_t ntfsRound8(uint32_t n) { return (n + 7) & ~7u; }
uint32_t ntfsRound64(uint32_t n) { return (n + 63) & ~63u; }

uint32_t ntfsNtToPosixTime(uint64_t t) {
  return static_cast<uint32_t>((t - 116444735999635253ull) / 10000000ull);
}

uint32_t ntfsLogFileSize(uint64_t bytes) {
  if (bytes >> 32) return 0x400000;
  if (bytes < 0x6400000) return 0x100000;
  // Takes a hundredth of the volume, rounded down to 4096 bytes: 200000000 bytes give 2000000, cut
  // to 1998848.
  if (bytes < 0x19009C40) return static_cast<uint32_t>(bytes / 100) & ~0xFFFu;
  return 0x400000;
}

uint32_t ntfsDefaultSPC(uint32_t sectors) {
  if (sectors < 0x100000) return 1;
  if (sectors <= 0x1FFFFF) return 2;
  if (sectors < 0x400000) return 4;
  return 8;
}

// Raises the sequence number, saves the last word of each sector in the array and puts the number
// in its place. For sector 1 the word at offset 1022 moves to array offset 4.
void ntfsAddSeq(uint8_t* buf, uint8_t* usa, uint32_t sectors) {
  const uint16_t usn = static_cast<uint16_t>(get_le16(usa, 0) + 1);
  put_le16(usa, 0, usn);
  for (uint32_t i = 0; i < sectors; ++i) {
    const size_t last = size_t{i} * 512 + 510;
    put_le16(usa, 2 * (i + 1), get_le16(buf, last));
    put_le16(buf, last, usn);
  }
}

// Stops at the first sector whose last word differs. Earlier sectors are restored by then, so
// after an error the buffer is neither protected nor plain.
int ntfsRemoveSeq(uint8_t* buf, const uint8_t* usa, uint32_t sectors) {
  const uint16_t usn = get_le16(usa, 0);
  for (uint32_t i = 0; i < sectors; ++i) {
    const size_t last = size_t{i} * 512 + 510;
    if (get_le16(buf, last) != usn) return KSERR_NTFS_USN;
    put_le16(buf, last, get_le16(usa, 2 * (i + 1)));
  }
  return 0;
}

namespace {

// A 1024-byte structure needs a count of 3, one word for the number and one for each sector, and
// the array must end inside the first sector.
bool ArrayIsAt(const uint8_t* buf, uint32_t size, uint16_t ofs) {
  return size >= 512 && size % 512 == 0 && get_le16(buf, 4) == ofs && get_le16(buf, 6) == size / 512 + 1 &&
         ofs + 2u * (size / 512 + 1) <= 512;
}

}  // namespace

int ntfsUnprotect(uint8_t* buf, uint32_t size, uint16_t ofs) {
  if (!ArrayIsAt(buf, size, ofs)) return KSERR_NTFS_USN;
  return ntfsRemoveSeq(buf, buf + ofs, size / 512);
}

int ntfsProtect(uint8_t* buf, uint32_t size, uint16_t ofs) {
  if (!ArrayIsAt(buf, size, ofs)) return KSERR_NTFS_USN;
  ntfsAddSeq(buf, buf + ofs, size / 512);
  return 0;
}

namespace {

// Compares upper-cased units over the common length. When one name is a prefix of the other, the
// longer one sorts later and its next unit, not upper-cased, sets the size of the result: AB
// against abc gives -99.
template <typename Get>
int Collate(uint32_t len1, Get c1, uint32_t len2, const uint8_t* name2) {
  const uint32_t n = len1 < len2 ? len1 : len2;
  for (uint32_t i = 0; i < n; ++i) {
    const int u1 = ntfsUpcaseChar(c1(i), NTFS_UPCASE_NT5);
    const int u2 = ntfsUpcaseChar(get_le16(name2, 2 * i), NTFS_UPCASE_NT5);
    if (u1 != u2) return u1 - u2;
  }
  if (len1 > len2) return c1(len2);
  if (len2 > len1) return -static_cast<int>(get_le16(name2, 2 * len1));
  return 0;
}

}  // namespace

int ntfsCstrcmp(uint32_t len1, const uint8_t* name1, uint32_t len2, const uint8_t* name2) {
  return Collate(len1, [name1](uint32_t i) { return get_le16(name1, 2 * i); }, len2, name2);
}

int ntfsCstrcmpW(uint32_t len1, const uint16_t* name1, uint32_t len2, const uint8_t* name2) {
  return Collate(len1, [name1](uint32_t i) { return name1[i]; }, len2, name2);
}

namespace {

constexpr int KSERR_ITEM_TOO_LONG = 3000;  // not in the catalogue: never shown
constexpr uint32_t kMaxName = 255;

uint32_t WideLen(const uint16_t* s, uint32_t max) {
  uint32_t n = 0;
  while (n < max && s[n]) ++n;
  return n;
}

}  // namespace

// Cuts str in place at the last separator, so a\b\c leaves a\b in str and c in last.
int ParseLastItem(uint16_t* str, uint16_t sep, uint16_t** last) {
  uint16_t* found = nullptr;
  for (uint16_t* p = str; *p; ++p)
    if (*p == sep) found = p;
  if (!found) return KSERR_NO_DELIMITER;
  *found = 0;
  *last = found + 1;
  return 0;
}

int CopyFirstItem(const uint16_t* str, uint16_t sep, const uint16_t** rest, uint16_t* dst, uint32_t capacity) {
  if (!str[0]) return KSERR_NO_ITEM;
  uint32_t n = 0;
  while (str[n] && str[n] != sep) ++n;
  // The final item of a path is reported by this code and not copied; ValidPathAndFile relies on
  // it to know where the path ends.
  if (!str[n]) return KSERR_NO_DELIMITER;
  if (n + 1 > capacity) return KSERR_ITEM_TOO_LONG;
  if (n == 0) return KSERR_NO_ITEM;
  for (uint32_t i = 0; i < n; ++i) dst[i] = str[i];
  dst[n] = 0;
  *rest = str + n + 1;
  return 0;
}

int ValidFileOrDirName(const uint16_t* name) {
  // Counting stops at 256 units, enough to tell that a name is too long without reading further.
  const uint32_t n = WideLen(name, kMaxName + 1);
  if (n < 1 || n > kMaxName) return 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint16_t c = name[i];
    // The slash is refused too: other systems read it as a separator, so a
    // name holding one could not be reached there.
    if ((c >= 1 && c <= 31) || c == '\\' || c == '/' || c == '<' || c == '>' || c == ':' || c == '"' ||
        c == '|')
      return 0;
  }
  return 1;
}

int ValidPathAndFile(const uint16_t* path) {
  const uint32_t len = WideLen(path, 0x10000);
  if (len == 0 || path[len - 1] == '\\') return 0;
  const uint16_t* p = path;
  // One leading separator is allowed. A second one leaves an empty item, which CopyFirstItem
  // rejects.
  if (len > 1 && p[0] == '\\') ++p;
  uint16_t item[kMaxName + 1];
  for (uint32_t guard = 0; guard < len + 1; ++guard) {
    const uint16_t* rest = nullptr;
    const int rc = CopyFirstItem(p, '\\', &rest, item, kMaxName + 1);
    if (rc == KSERR_NO_DELIMITER) return WideLen(p, kMaxName + 1) <= kMaxName && ValidFileOrDirName(p);
    if (rc != 0 || !ValidFileOrDirName(item)) return 0;
    p = rest;
  }
  return 0;
}
