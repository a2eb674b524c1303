// The batch reader: turns every line of a batch file into a record of the
// executor, checks the layout snapshot before the first operation is taken,
// and stops at the first line it cannot take.
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/core/batch/ksbatch.h"
#include "engine/core/batch/ksbatchops.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kserror.h"
#include "engine/core/files/ksfile.h"
#include "engine/core/os/ntstage.h"

namespace {

using Parser = int (KSBatchMgrExec::*)(const char*);

// Apart from the layout check, kNo marks the lines that are not operations:
// CreateBatchObjectFromString applies its limit of 65535 only to rows with another value. A new
// operation keyword given kNo would escape both tests.
enum class LayoutCheck { kNo, kYes, kUnlessSecondStage };

// One keyword's row. The parser gets the whole line, keyword included, and returns 0 or an error
// code; the code here is what the dispatch itself returns when it refuses the line before the
// parser has run.
struct Dispatch {
  const char* keyword;
  Parser parse;
  LayoutCheck check;
  int code;  // the line's code when it cannot be taken whole
};

// In the order the keywords are compared.
const Dispatch kDispatch[] = {
    {"VantorelBatch", &KSBatchMgrExec::ParseVTHeader, LayoutCheck::kNo, KSERR_BATCH_UNKNOWN_OP},
    {"Vantorel2ndReboot", &KSBatchMgrExec::ParseVT2ndRebootHeader, LayoutCheck::kNo, KSERR_BATCH_UNKNOWN_OP},
    {"DISK_CONFIG_CHECK", &KSBatchMgrExec::ParseDiskConfigData, LayoutCheck::kNo, KSERR_BATCH_PARSE_DISKCONFIG},
    {"LETT_RUNE", &KSBatchMgrExec::ParseLettruneCommand, LayoutCheck::kNo, KSERR_BATCH_PARSE_LETTRUNE},
    {"REBOOT_NEEDED", &KSBatchMgrExec::ParseRebootNeededCommand, LayoutCheck::kNo, KSERR_BATCH_UNKNOWN_OP},
    {"WINDOWS_DIR", &KSBatchMgrExec::ParseWindowsDirCommand, LayoutCheck::kNo, KSERR_BATCH_PARSE_LETTRUNE},
    {"NEW_WINDOWS_PARTITION", &KSBatchMgrExec::ParseNewWindowsPartitionCommand, LayoutCheck::kNo,
     KSERR_BATCH_PARSE_DISKCONFIG},
    {"LTCHECK", &KSBatchMgrExec::ParseLTCheckCommand, LayoutCheck::kNo, KSERR_BATCH_PARSE_LETTRUNE},
    {"CREATE", &KSBatchMgrExec::ParseCreateCommand, LayoutCheck::kYes, KSERR_BATCH_PARSE_CREATE},
    {"DELETE", &KSBatchMgrExec::ParseDeleteCommand, LayoutCheck::kYes, KSERR_BATCH_PARSE_DELETE},
    {"ADJUST", &KSBatchMgrExec::ParseAdjustCommand, LayoutCheck::kYes, KSERR_BATCH_PARSE_ADJUST},
    {"ADJUST_FAT", &KSBatchMgrExec::ParseFATAdjustCommand, LayoutCheck::kYes, KSERR_BATCH_PARSE_FATADJUST},
    {"LABEL", &KSBatchMgrExec::ParseSetVolLabelCommand, LayoutCheck::kYes, KSERR_BATCH_PARSE_LABEL},
    {"HIDE", &KSBatchMgrExec::ParseHideCommand, LayoutCheck::kYes, KSERR_BATCH_PARSE_HIDE},
    {"UNHIDE", &KSBatchMgrExec::ParseUnHideCommand, LayoutCheck::kYes, KSERR_BATCH_PARSE_HIDE},
    {"CHANGE_DRIVELETTER", &KSBatchMgrExec::ParseChngDrvLetterCommand, LayoutCheck::kUnlessSecondStage,
     KSERR_BATCH_PARSE_CHANGELETTER},
    {"SET_ACTIVE", &KSBatchMgrExec::ParseSetActiveCommand, LayoutCheck::kYes, KSERR_BATCH_PARSE_SETACTIVE},
    {"COPY", &KSBatchMgrExec::ParseCopyCommand, LayoutCheck::kYes, KSERR_BATCH_PARSE_COPY},
    {"FORMAT", &KSBatchMgrExec::ParseFormatCommand, LayoutCheck::kYes, KSERR_BATCH_PARSE_FORMAT},
    {"CONVERT", &KSBatchMgrExec::ParseConvertToCommand, LayoutCheck::kYes, KSERR_BATCH_PARSE_CONVERT},
    {"BADSECTOR_RETEST", &KSBatchMgrExec::ParseBadSectRetestCommand, LayoutCheck::kYes, KSERR_BATCH_PARSE_RETEST},
};

// Reads a decimal number the way the C library's 32-bit strtoul does: leading
// blanks skipped, digits up to the first other character, a value beyond 32
// bits held at 0xFFFFFFFF; no digits give 0.
uint32_t ReadNumber(const char* p, const char* end) {
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  // The sum is kept in 64 bits and pinned at 0x100000000 once it passes the limit, so the next
  // multiplication by ten cannot overflow however many digits follow. "12ab" gives 12;
  // "4294967296" is pinned and comes back as 0xFFFFFFFF.
  uint64_t v = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v > 0xFFFFFFFFu) v = 0xFFFFFFFFu + 1ull;  // stays above the limit without growing
  }
  return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

// Releases a copy made with CopyText.
void FreeText(char** p) {
  // The pointer goes through a void* of its own because ksFreeMemory takes the address of a void*,
  // which a char** does not convert to. The caller's pointer is then cleared, so a second call
  // does nothing.
  if (*p) {
    void* v = *p;
    ksFreeMemory(&v);
    *p = nullptr;
  }
}

// Returns a copy the caller owns and releases with FreeText, or nullptr when no memory is given.
// The n + 1 bytes carry the closing NUL along.
char* CopyText(const char* text) {
  const size_t n = std::strlen(text);
  void* p = nullptr;
  if (ksGetMemory(static_cast<uint32_t>(n + 1), &p) != 0 || !p) return nullptr;
  std::memcpy(p, text, n + 1);
  return static_cast<char*>(p);
}

}  // namespace

// ---------------------------------------------------------------------------
// Reading the file.

int KSBatchMgrExec::ReadBatchList(const char* path) {
  dprintf("\nReadBatchList ... %s", path ? path : "(null)");
  // The NT file layer with no partition: the path names its drive itself.  Its
  // read tells the end of the file from a failure.
  FILE_BASE* file = path ? ksFileOpen(path, KSFILE_READ, nullptr, nullptr) : nullptr;
  if (!file) {
    dprintf("\nReadBatchList complete (ksRet == %lu)", static_cast<unsigned long>(KSERR_BATCH_NOT_FOUND));
    return KSERR_BATCH_NOT_FOUND;
  }
  dprintf("\r\n\r\nContents of Batch File:\r\n");

  // One byte beyond the limit is kept, so that the dispatch sees a line that
  // is too long and refuses it with the line's code.
  char line[KSBATCH_MAX_LINE + 2];
  // The line, its length and the two flags live outside the chunk loop, so a line, or a CR and its
  // LF, may be split between two reads of 4096 bytes without being noticed.
  uint32_t len = 0;
  int ret = 0;
  bool pendingCr = false;  // a CR was read; the next byte must be LF
  bool trailingNuls = false;  // a NUL was read; nothing but NULs may follow
  bool done = false;
  uint8_t chunk[4096];
  while (!done) {
    uint32_t got = 0;
    const int rc = ksFileRead(file, chunk, sizeof chunk, &got);
    if (rc != 0) {
      // The unfinished line is dropped, but records already queued from earlier lines stay in
      // their lists; the caller has to go by the return value.
      ret = rc;
      break;
    }
    if (got == 0) {
      // End of file: a CR left open is an error; otherwise the bytes since the
      // last CR LF are the last line (no processed test for it).
      if (pendingCr) {
        ret = KSERR_BATCH_UNKNOWN_OP;
      } else {
        // A file that ends in CR LF arrives here with len 0. The empty line is accepted with 0, so
        // a closing line end is no error.
        line[len] = '\0';
        if (len > 0) dprintf("%s", line);
        ret = CreateBatchObjectFromString(line);
      }
      break;
    }
    for (uint32_t i = 0; i < got && !done; ++i) {
      const char c = static_cast<char>(chunk[i]);
      if (pendingCr) {
        pendingCr = false;
        // A CR is accepted only as the first half of a line end. Anything else after it, a second
        // CR or a NUL included, ends the reading with an error.
        if (c != '\n') {
          ret = KSERR_BATCH_UNKNOWN_OP;
          done = true;
          break;
        }
        line[len] = '\0';
        dprintf("%s", line);
        // The length is tested first so that memcmp does not compare bytes left in the buffer by
        // an earlier, longer line. Finding the mark ends the reading at once, and the code set
        // here also keeps the file from being tagged again below.
        if (len >= KSBATCH_PROCESSED_LEN && std::memcmp(line, KSBATCH_PROCESSED_WORD, KSBATCH_PROCESSED_LEN) == 0) {
          ret = KSERR_BATCH_PROCESSED;
          // Kept for the program's report; a mark is never longer than this.
          std::snprintf(szProcessedMark, sizeof szProcessedMark, "%.*s", static_cast<int>(sizeof szProcessedMark - 1),
                        line);
          done = true;
          break;
        }
        ret = CreateBatchObjectFromString(line);
        // The buffer is reused for the next line. The first line that is refused stops the
        // reading, so no operation behind it is queued.
        len = 0;
        if (ret != 0) done = true;
        continue;
      }
      // This test stands before those for CR and LF, so that a line end after a NUL is refused as
      // well and not taken as the end of a line.
      if (trailingNuls && c != '\0') {
        ret = KSERR_BATCH_UNKNOWN_OP;
        done = true;
      } else if (c == '\r') {
        pendingCr = true;
      } else if (c == '\n') {
        // A line end without its CR: the file went through a line-end
        // conversion, and its lines would run together into one.
        ret = KSERR_BATCH_UNKNOWN_OP;
        done = true;
      } else if (c == '\0') {
        // A text file holds no NUL byte, except as the tail that a write cut
        // off by a power loss leaves when the file's size grew before its
        // bytes were written: only NULs may follow then.
        trailingNuls = true;
      } else if (trailingNuls) {
        ret = KSERR_BATCH_UNKNOWN_OP;
        done = true;
      } else if (len <= KSBATCH_MAX_LINE) {
        // len can reach KSBATCH_MAX_LINE + 1, which leaves the last element of the array for the
        // NUL. Further characters are dropped up to the line end; the one stored beyond the limit
        // is enough for the line to be refused.
        line[len++] = c;
      }
    }
  }
  // Success and failure both leave the loop by this way, so the file is closed and its object
  // deleted once, before the batch file may be tagged below.
  ksFileClose(file);
  delete file;

  // Runs only after a reading without error, since the resume point is judged against the full
  // list of operations. Its result becomes the result of the whole reading.
  if (ret == 0 && ulLayoutChanged) ret = FindResumePoint();
  // A failed reading is noted in the batch file unless it is marked already or ulTagged is set. A
  // failure of the marking is reported separately and leaves ret alone, so the caller still gets
  // the error that stopped the reading. The text takes at most 41 characters with a 32-bit number
  // in it.
  if (ret != 0 && ret != KSERR_BATCH_PROCESSED && !ulTagged) {
    char message[64];
    std::snprintf(message, sizeof message, "Error %d reading the batch file.", ret);
    dprintf("ReadBatchList: %s", message);
    const int mark = TagBatchFileProcessed(message);
    if (mark != 0) ReportMarkFailure("ReadBatchList", mark);
  }
  dprintf("\nReadBatchList complete (ksRet == %lu)", static_cast<unsigned long>(ret));
  return ret;
}

// Takes one line without its line end: isolates the keyword, finds its row, applies the limits,
// runs the layout check if it is still due and hands the line to the row's parser, which queues
// the record. An empty line is accepted and queues nothing.
int KSBatchMgrExec::CreateBatchObjectFromString(const char* line) {
  if (!line) return KSERR_BAD_ARGUMENT;
  // The spans are offsets into the line read before. Parsers that do not go through
  // ScanForUniqueID would otherwise skip items of this line which happen to lie where an earlier
  // line had its label.
  iSpans = 0;
  if (line[0] == '\0') return 0;
  if (line[0] == ' ') return KSERR_BATCH_UNKNOWN_OP;
  const char* blank = std::strchr(line, ' ');
  // Without a blank the whole line is the keyword, as in a bare REBOOT_NEEDED.
  const size_t kwLen = blank ? static_cast<size_t>(blank - line) : std::strlen(line);
  if (kwLen > KSBATCH_MAX_KEYWORD) return KSERR_BATCH_UNKNOWN_OP;

  const Dispatch* d = nullptr;
  // The lengths must be equal before the bytes are compared, so ADJUST (6) does not match the
  // start of ADJUST_FAT (10), and memcmp stays within both strings.
  for (const Dispatch& e : kDispatch)
    if (std::strlen(e.keyword) == kwLen && std::memcmp(e.keyword, line, kwLen) == 0) {
      d = &e;
      break;
    }
  if (!d) return KSERR_BATCH_UNKNOWN_OP;
  // A line longer than the format allows is refused whole rather than cut:
  // a cut line could still parse, as another operation than the one queued.
  if (std::strlen(line) > KSBATCH_MAX_LINE) return d->code;

  // Operations are numbered in 16 bits: a batch never holds more than the
  // executor can count, so that none is left out unseen.
  if (d->check != LayoutCheck::kNo && ulOpsListed >= 0xFFFF) {
    // Reached by the 65536th operation line, when ulOpsListed already stands at 65535. Header,
    // disk, letter and similar lines are not counted and are still accepted then.
    dprintf("\nCreateBatchObjectFromString: more than 65535 operations.");
    return d->code;
  }

  // The check is settled by the first operation line that asks for it: a match clears the pending
  // flag, a changed layout sets ulLayoutChanged, and either keeps later lines from repeating it.
  // Any other result stops the reading before the operation is queued. A CHANGE_DRIVELETTER line
  // read in the second stage does not start it.
  const bool check = d->check == LayoutCheck::kYes || (d->check == LayoutCheck::kUnlessSecondStage && !ntIn2ndReboot());
  if (check && gBatchLayoutCheckPending && !ulLayoutChanged) {
    const int rc = CheckDiskConfig();
    // A run cut off by a restart leaves the disks as its operations left
    // them: judged once every operation is read (FindResumePoint).
    if (rc == KSERR_BATCH_CONFIG_CHANGED)
      ulLayoutChanged = 1;
    else if (rc != 0)
      return rc;
    else
      gBatchLayoutCheckPending = 0;
  }
  return (this->*(d->parse))(line);
}

// ---------------------------------------------------------------------------
// Items.

const char* KSBatchMgrExec::ScanForDelim(const char* text, const char* delims) {
  // Returns the first delimiter or, when there is none, the closing NUL, so for a text that is not
  // null the result is not null either. Null delimiters give the end of the text.
  if (!text) return nullptr;
  const size_t n = std::strcspn(text, delims ? delims : "");
  return text + n;
}

// Looks from pos first and then from the line's start, so items in the expected order are found at
// once and items in another order are still found. pos must point into line, because the matches
// are turned into offsets from its start. A null pos means the whole line.
const char* KSBatchMgrExec::FindTag(const char* tag, const char* pos, const char* line) const {
  if (!tag || !line || !tag[0]) return nullptr;
  auto search = [&](const char* from) -> const char* {
    // A rejected match moves the search on by one character only, so a match that overlaps it is
    // not missed.
    for (const char* p = std::strstr(from, tag); p; p = std::strstr(p + 1, tag)) {
      const size_t at = static_cast<size_t>(p - line);
      // Only where an item starts: "DrvLetter:" is no item inside "ODrvLetter:".
      if (at == 0 || (line[at - 1] != ' ' && line[at - 1] != ',')) continue;
      // Label text may hold anything, even commas and words that look like tags. A match that
      // begins inside a recorded span, its end not included, is label text and is passed over.
      bool inLabel = false;
      for (int i = 0; i < iSpans; ++i)
        if (at >= aSpans[i].begin && at < aSpans[i].end) inLabel = true;
      if (!inLabel) return p;
    }
    return nullptr;
  };
  const char* found = pos ? search(pos) : nullptr;
  return found ? found : search(line);
}

// Finds the item and returns the position behind its value, which the parsers pass on as pos for
// the next item. With "OStrt:63,OEnd:500" it stores 63 and returns the comma. A missing item gives
// nullptr and leaves *out unchanged; a value without digits counts as present and stores 0.
const char* KSBatchMgrExec::ScanForULong(const char* tag, const char* pos, const char* line, uint32_t* out) {
  const char* p = FindTag(tag, pos, line);
  if (!p || !out) return nullptr;
  const char* value = p + std::strlen(tag);
  const char* end = ScanForDelim(value, ",");
  *out = ReadNumber(value, end);
  return end;
}

// Reads the item as a 32-bit number and stores its low 16 bits: 65535 is kept whole, while 65537
// stores 1.
const char* KSBatchMgrExec::ScanForUShort(const char* tag, const char* pos, const char* line, uint16_t* out) {
  uint32_t v = 0;
  const char* end = ScanForULong(tag, pos, line, &v);
  if (end && out) *out = static_cast<uint16_t>(v & 0xFFFF);
  return out ? end : nullptr;
}

// As ScanForUShort, with the low 8 bits: 255 is kept whole, 256 stores 0.
const char* KSBatchMgrExec::ScanForUChar(const char* tag, const char* pos, const char* line, uint8_t* out) {
  uint32_t v = 0;
  const char* end = ScanForULong(tag, pos, line, &v);
  if (end && out) *out = static_cast<uint8_t>(v & 0xFF);
  return out ? end : nullptr;
}

// buf must hold maxLen + 1 bytes. A longer value is cut to maxLen, yet the returned position is
// behind the whole value, so the search for the next item does not start in its remainder.
const char* KSBatchMgrExec::ScanForString(const char* tag, const char* pos, const char* line, uint32_t maxLen,
                                          char* buf) {
  const char* p = FindTag(tag, pos, line);
  if (!p || !buf) return nullptr;
  const char* value = p + std::strlen(tag);
  const char* end = ScanForDelim(value, ",");
  size_t n = static_cast<size_t>(end - value);
  if (n > maxLen) n = maxLen;
  std::memcpy(buf, value, n);
  buf[n] = '\0';
  return end;
}

// Reads a label by its stated length and not up to a comma, since a label may contain commas. buf
// must hold length + 1 bytes. The place of the text is recorded as a span so that FindTag ignores
// it from then on.
const char* KSBatchMgrExec::ScanForStringByLen(const char* tag, const char* pos, const char* line, uint32_t length,
                                               char* buf) {
  if (length > KSBATCH_MAX_LABEL) return nullptr;  // more than a label can hold
  const char* p = FindTag(tag, pos, line);
  if (!p || !buf) return nullptr;
  const char* value = p + std::strlen(tag);
  // The stated length may be more than the line has left; the copy then ends with the line.
  size_t n = std::strlen(value);
  if (n > length) n = length;
  std::memcpy(buf, value, n);
  buf[n] = '\0';
  if (iSpans < kMaxSpans) {
    const uint32_t begin = static_cast<uint32_t>(value - line);
    aSpans[iSpans++] = Span{begin, begin + static_cast<uint32_t>(n)};
  }
  // The position follows the bytes really taken, not the next comma, which might belong to the
  // label.
  return value + n;
}

namespace {

// A drive-letter item: its text (at most 19 characters), of which the first
// character is the letter.  An empty value is no letter.
const char* ScanLetter(KSBatchMgrExec* ex, const char* tag, const char* pos, const char* line, char* letter) {
  // A value such as "D:" gives 'D', and the returned position is behind the whole value. *letter
  // is written only on success.
  char text[KSBATCH_MAX_LETTER_VALUE + 1];
  const char* end = ex->ScanForString(tag, pos, line, KSBATCH_MAX_LETTER_VALUE, text);
  if (!end || text[0] == '\0') return nullptr;
  *letter = text[0];
  return end;
}

// A label as type, size and bytes.
const char* ScanLabel(KSBatchMgrExec* ex, const char* typeTag, const char* sizeTag, const char* textTag,
                      const char* pos, const char* line, vollabel__tag* label) {
  // Clearing the record first leaves zeros behind a label shorter than its field.
  std::memset(label, 0, sizeof *label);
  if (!(pos = ex->ScanForULong(typeTag, pos, line, &label->ulType))) return nullptr;
  // The size has to be read before the text because it tells how many bytes the text takes. If the
  // line says 11 but holds only 5 more characters, the record ends up with 5.
  if (!(pos = ex->ScanForULong(sizeTag, pos, line, &label->ulSize))) return nullptr;
  if (!(pos = ex->ScanForStringByLen(textTag, pos, line, label->ulSize, label->szLabel))) return nullptr;
  // The record holds the bytes the line had.
  label->ulSize = static_cast<uint32_t>(std::strlen(label->szLabel));
  return pos;
}

}  // namespace

// Reads the identity that operation lines begin with. Each item is required; the first one missing
// gives nullptr and leaves *id partly filled, to be discarded. On success the result is the
// position behind the label, where the callers go on with their own items.
const char* KSBatchMgrExec::ScanForUniqueID(UNIQUE_PARTITION_ID* id, const char* line) {
  if (!id || !line) return nullptr;
  std::memset(id, 0, sizeof *id);
  iSpans = 0;
  const char* pos = line;
  if (!(pos = ScanForUShort("Drv:", pos, line, &id->usDiskNum))) return nullptr;
  if (!(pos = ScanForULong("OParClas:", pos, line, &id->ulPartClass))) return nullptr;
  if (!(pos = ScanForULong("OStrt:", pos, line, &id->ulStartSect))) return nullptr;
  if (!(pos = ScanForULong("OEnd:", pos, line, &id->ulEndSect))) return nullptr;
  if (!(pos = ScanForUChar("OParTyp:", pos, line, &id->ucPartType))) return nullptr;
  if (!(pos = ScanForUChar("OFSTyp:", pos, line, &id->ucFsType))) return nullptr;
  if (!(pos = ScanLetter(this, "ODrvLetter:", pos, line, &id->cDriveLetter))) return nullptr;
  // Reading the label records its span before the callers look for the new values. With
  // "OLabSiz:9,OLab:A,NEnd:77" all nine characters are label, and the later search for "NEnd:"
  // passes over the one inside it.
  return ScanLabel(this, "OLabTyp:", "OLabSiz:", "OLab:", pos, line, &id->label);
}

// ---------------------------------------------------------------------------
// Lists.

int KSBatchMgrExec::AddBatchOperation(KSBatchOperation* op) {
  // The count feeds the limit of 65535 in CreateBatchObjectFromString. Appending at the tail keeps
  // the operations in the order of their lines. The list links the object itself, so it must
  // outlive the call and be in no other list.
  ++ulOpsListed;
  op->pNext = nullptr;
  if (pOpTail)
    pOpTail->pNext = op;
  else
    pOpHead = op;
  pOpTail = op;
  return 1;
}

// Appends at the tail like AddBatchOperation but does not touch ulOpsListed, as these records are
// not operations.
int KSBatchMgrExec::AddDCToList(DiskConfigCheck* dc) {
  dc->pNext = nullptr;
  if (pDcTail)
    pDcTail->pNext = dc;
  else
    pDcHead = dc;
  pDcTail = dc;
  return 1;
}

int KSBatchMgrExec::AddLettruneOpToList(KSBatchLettrune* lr) {
  lr->pNext = nullptr;
  if (pLrTail)
    pLrTail->pNext = lr;
  else
    pLrHead = lr;
  pLrTail = lr;
  return 1;
}

// ---------------------------------------------------------------------------
// Lines without an identity.

// The header as the Windows program writes it: the word, " Version:4.0",
// four blanks, "FileCreated: " and the stamp MM/DD/YY HH:MM:SS, nothing else.
static int CheckHeader(const char* line, const char* word) {
  // The expected text is put together up to the stamp, and the line is then compared in three
  // steps: total length, fixed text, shape of the stamp.
  const std::string head = std::string(word) + " Version:" + KSBATCH_VERSION + "    FileCreated: ";
  const char* stamp = "nn/nn/nn nn:nn:nn";
  const size_t n = std::strlen(line);
  // The exact length is tested first, which refuses anything after the stamp and keeps the loop
  // below within the line.
  if (n != head.size() + std::strlen(stamp) || head.compare(0, head.size(), line, head.size()) != 0)
    return KSERR_BATCH_UNKNOWN_OP;
  for (size_t i = 0; stamp[i]; ++i) {
    const char c = line[head.size() + i];
    // In the pattern 'n' stands for a digit and any other character for itself. Only the shape
    // counts: the month or hour is not tested for its range.
    if (stamp[i] == 'n' ? (c < '0' || c > '9') : c != stamp[i]) return KSERR_BATCH_UNKNOWN_OP;
  }
  return 0;
}

// A header line is only verified; it queues no record and changes no member.
int KSBatchMgrExec::ParseVTHeader(const char* line) { return CheckHeader(line, KSBATCH_HEADER_WORD); }
int KSBatchMgrExec::ParseVT2ndRebootHeader(const char* line) { return CheckHeader(line, KSBATCH_2ND_HEADER_WORD); }

int KSBatchMgrExec::ParseDiskConfigData(const char* line) {
  uint16_t disk = 0;
  uint32_t start = 0, num = 0;
  uint8_t type = 0, fs = 0;
  const char* pos = line;
  // The chain stops at the first missing item. This matters because pos is null from there on, and
  // FindTag would take a null pos as a search of the whole line.
  if (!(pos = ScanForUShort("Drv:", pos, line, &disk)) || !(pos = ScanForULong("OStrt:", pos, line, &start)) ||
      !(pos = ScanForULong("ONum:", pos, line, &num)) || !(pos = ScanForUChar("OParTyp:", pos, line, &type)) ||
      !(pos = ScanForUChar("OFSTyp:", pos, line, &fs)))
    return KSERR_BATCH_PARSE_DISKCONFIG;
  DiskConfigCheck* dc = new DiskConfigCheck(disk, start, num, type, fs);
  if (!dc) return KSERR_BATCH_PARSE_DISKCONFIG;
  AddDCToList(dc);
  return 0;
}

int KSBatchMgrExec::ParseLettruneCommand(const char* line) {
  char oldLetter = 0, newLetter = 0;
  uint16_t type = 0;
  const char* pos = line;
  // The two letters are told apart by their tags, and an empty value for either refuses the line.
  if (!(pos = ScanLetter(this, "ODrvLetter:", pos, line, &oldLetter)) ||
      !(pos = ScanLetter(this, "NDrvLetter:", pos, line, &newLetter)) ||
      !(pos = ScanForUShort("DrvType:", pos, line, &type)))
    return KSERR_BATCH_PARSE_LETTRUNE;
  KSBatchLettrune* lr = new KSBatchLettrune(oldLetter, newLetter, type);
  if (!lr) return KSERR_BATCH_PARSE_LETTRUNE;
  AddLettruneOpToList(lr);
  return 0;
}

int KSBatchMgrExec::ParseRebootNeededCommand(const char*) {
  // Takes effect while the file is being read, not when the operations run; an error in a later
  // line does not take it back here.
  ntSet2ndRebootNeededFlag(1);
  return 0;
}

int KSBatchMgrExec::ParseWindowsDirCommand(const char* line) {
  char dir[KSBATCH_MAX_WINDIR + 1];
  // The directory ends at the first comma or the line's end and is cut to KSBATCH_MAX_WINDIR
  // characters.
  if (!ScanForString("WinDir:", line, line, KSBATCH_MAX_WINDIR, dir)) return KSERR_BATCH_PARSE_LETTRUNE;
  // The copy is made before the old text is released, so when memory runs out pszWinDir keeps its
  // earlier value. A repeated line replaces the one before.
  char* copy = CopyText(dir);
  if (!copy) return KSERR_BATCH_PARSE_LETTRUNE;
  FreeText(&pszWinDir);
  pszWinDir = copy;
  return 0;
}

int KSBatchMgrExec::ParseNewWindowsPartitionCommand(const char* line) {
  uint16_t disk = 0;
  uint32_t start = 0, num = 0;
  // With "WinDrv:0 WinStartSect:63" the first value has no comma behind it, so its end is the end
  // of the line; ReadNumber still stops at the blank and gives 0.
  const char* pos = line;
  // The builder separates these items by blanks: each after the first is
  // found by the search from the line's start.
  if (!(pos = ScanForUShort("WinDrv:", pos, line, &disk)) ||
      !(pos = ScanForULong("WinStartSect:", pos, line, &start)) ||
      !(pos = ScanForULong("WinNumSects:", pos, line, &num)))
    return KSERR_BATCH_PARSE_DISKCONFIG;
  // The members are set together once all three items are read, so a refused line does not leave a
  // mixture of old and new values.
  usWinDiskNum = disk;
  ulWinStartSect = start;
  ulWinNumSects = num;
  return 0;
}

int KSBatchMgrExec::ParseLTCheckCommand(const char* line) {
  char list[KSBATCH_MAX_LETTER_LIST + 1];
  if (!ScanForString("DrvLetterList:", line, line, KSBATCH_MAX_LETTER_LIST, list)) return KSERR_BATCH_PARSE_LETTRUNE;
  KSBatchLTCheck* lt = new KSBatchLTCheck(list);
  if (!lt) return KSERR_BATCH_PARSE_LETTRUNE;
  // Only one list is kept: a later LTCHECK line replaces the earlier one, and deleting a null
  // pointer the first time is harmless.
  delete pLTCheck;
  pLTCheck = lt;
  return 0;
}

// ---------------------------------------------------------------------------
// Operation lines.

int KSBatchMgrExec::ParseCreateCommand(const char* line) {
  constexpr int kCode = KSERR_BATCH_PARSE_CREATE;
  UNIQUE_PARTITION_ID id;
  const char* pos = ScanForUniqueID(&id, line);
  uint32_t newStart = 0, newEnd = 0, newClass = 0;
  uint8_t newType = 0, newFs = 0;
  char letter = 0;
  vollabel__tag label;
  // A null pos must end the chain here. Passed on, it would make FindTag search from the line's
  // start and the missing identity would go unnoticed.
  if (!pos || !(pos = ScanForULong("NStrt:", pos, line, &newStart)) ||
      !(pos = ScanForULong("NEnd:", pos, line, &newEnd)) || !(pos = ScanForULong("NParClas:", pos, line, &newClass)) ||
      !(pos = ScanForUChar("NParTyp:", pos, line, &newType)) || !(pos = ScanForUChar("NFSTyp:", pos, line, &newFs)) ||
      !(pos = ScanLetter(this, "DrvLetter:", pos, line, &letter)) ||
      !(pos = ScanLabel(this, "NLabTyp:", "NLabSiz:", "NLab:", pos, line, &label)))
    return kCode;
  // The record is built only when the whole line has been read, so an error return has nothing to
  // release; from AddBatchOperation on, the list holds it.
  KSBatchOperation* op = new KSBatchCreate(id, newStart, newEnd, newClass, newType, newFs, letter, label);
  if (!op) return kCode;
  AddBatchOperation(op);
  return 0;
}

namespace {

// Lines with the identity only.
template <class Op>
int ParseIdentityOnly(KSBatchMgrExec* ex, const char* line, int code) {
  // Op must derive from KSBatchOperation and be constructible from the identity alone. The caller
  // supplies the code, so one body serves four keywords and each keeps its own error.
  UNIQUE_PARTITION_ID id;
  if (!ex->ScanForUniqueID(&id, line)) return code;
  KSBatchOperation* op = new Op(id);
  if (!op) return code;
  ex->AddBatchOperation(op);
  return 0;
}

}  // namespace

int KSBatchMgrExec::ParseDeleteCommand(const char* line) {
  return ParseIdentityOnly<KSBatchDelete>(this, line, KSERR_BATCH_PARSE_DELETE);
}

int KSBatchMgrExec::ParseHideCommand(const char* line) {
  return ParseIdentityOnly<KSBatchHide>(this, line, KSERR_BATCH_PARSE_HIDE);
}

int KSBatchMgrExec::ParseSetActiveCommand(const char* line) {
  return ParseIdentityOnly<KSBatchSetActive>(this, line, KSERR_BATCH_PARSE_SETACTIVE);
}

int KSBatchMgrExec::ParseBadSectRetestCommand(const char* line) {
  return ParseIdentityOnly<KSBatchBadSectorRetest>(this, line, KSERR_BATCH_PARSE_RETEST);
}

// Gives the caller's code if the identity or the letter is missing; *id may then be partly filled
// and must not be used.
int KSBatchMgrExec::ParseIdentityAndLetter(const char* line, int code, UNIQUE_PARTITION_ID* id, char* letter) {
  const char* pos = ScanForUniqueID(id, line);
  if (!pos || !ScanLetter(this, "DrvLetter:", pos, line, letter)) return code;
  return 0;
}

// Shares its error code with HIDE, so the code alone does not tell which of the two lines was
// refused.
int KSBatchMgrExec::ParseUnHideCommand(const char* line) {
  UNIQUE_PARTITION_ID id;
  char letter = 0;
  if (int rc = ParseIdentityAndLetter(line, KSERR_BATCH_PARSE_HIDE, &id, &letter)) return rc;
  KSBatchOperation* op = new KSBatchUnHide(id, letter);
  if (!op) return KSERR_BATCH_PARSE_HIDE;
  AddBatchOperation(op);
  return 0;
}

int KSBatchMgrExec::ParseChngDrvLetterCommand(const char* line) {
  UNIQUE_PARTITION_ID id;
  char letter = 0;
  if (int rc = ParseIdentityAndLetter(line, KSERR_BATCH_PARSE_CHANGELETTER, &id, &letter)) return rc;
  KSBatchOperation* op = new KSBatchChangeDriveLetter(id, letter);
  if (!op) return KSERR_BATCH_PARSE_CHANGELETTER;
  AddBatchOperation(op);
  return 0;
}

int KSBatchMgrExec::ParseAdjustCommand(const char* line) {
  constexpr int kCode = KSERR_BATCH_PARSE_ADJUST;
  UNIQUE_PARTITION_ID id;
  uint32_t newStart = 0, newEnd = 0;
  const char* pos = ScanForUniqueID(&id, line);
  if (!pos || !(pos = ScanForULong("NStrt:", pos, line, &newStart)) ||
      !(pos = ScanForULong("NEnd:", pos, line, &newEnd)))
    return kCode;
  // Presence of the items is what decides here; start and end go into the record as they were
  // read.
  KSBatchOperation* op = new KSBatchAdjust(id, newStart, newEnd);
  if (!op) return kCode;
  AddBatchOperation(op);
  return 0;
}

int KSBatchMgrExec::ParseFATAdjustCommand(const char* line) {
  constexpr int kCode = KSERR_BATCH_PARSE_FATADJUST;
  UNIQUE_PARTITION_ID id;
  uint32_t newStart = 0, newEnd = 0, clusterBytes = 0, rootEntries = 0;
  uint8_t fatKind = 0;
  const char* pos = ScanForUniqueID(&id, line);
  // The FAT kind is kept in 8 bits, while cluster size and root entries are read as full 32-bit
  // numbers.
  if (!pos || !(pos = ScanForULong("NStrt:", pos, line, &newStart)) ||
      !(pos = ScanForULong("NEnd:", pos, line, &newEnd)) ||
      !(pos = ScanForULong("FATClSiz:", pos, line, &clusterBytes)) ||
      !(pos = ScanForUChar("FATTyp:", pos, line, &fatKind)) ||
      !(pos = ScanForULong("FATRootCap:", pos, line, &rootEntries)))
    return kCode;
  KSBatchOperation* op = new KSBatchFATAdjust(id, newStart, newEnd, clusterBytes, fatKind, rootEntries);
  if (!op) return kCode;
  AddBatchOperation(op);
  return 0;
}

int KSBatchMgrExec::ParseSetVolLabelCommand(const char* line) {
  constexpr int kCode = KSERR_BATCH_PARSE_LABEL;
  UNIQUE_PARTITION_ID id;
  vollabel__tag label;
  const char* pos = ScanForUniqueID(&id, line);
  // Nothing follows the new label, so the position ScanLabel returns is used only as a yes or no.
  if (!pos || !ScanLabel(this, "NLabTyp:", "NLabSiz:", "NLab:", pos, line, &label)) return kCode;
  KSBatchOperation* op = new KSBatchSetVolLabel(id, label);
  if (!op) return kCode;
  AddBatchOperation(op);
  return 0;
}

int KSBatchMgrExec::ParseFormatCommand(const char* line) {
  constexpr int kCode = KSERR_BATCH_PARSE_FORMAT;
  UNIQUE_PARTITION_ID id;
  uint8_t fs = 0;
  vollabel__tag label;
  char letter = 0;
  const char* pos = ScanForUniqueID(&id, line);
  // Here the label comes before the letter, unlike in CREATE. Its span is recorded by the time
  // "DrvLetter:" is searched for, so the same word inside the new label is not taken for the item.
  if (!pos || !(pos = ScanForUChar("NFSTyp:", pos, line, &fs)) ||
      !(pos = ScanLabel(this, "NLabTyp:", "NLabSiz:", "NLab:", pos, line, &label)) ||
      !(pos = ScanLetter(this, "DrvLetter:", pos, line, &letter)))
    return kCode;
  KSBatchOperation* op = new KSBatchFormat(id, fs, label, letter);
  if (!op) return kCode;
  AddBatchOperation(op);
  return 0;
}

int KSBatchMgrExec::ParseCopyCommand(const char* line) {
  constexpr int kCode = KSERR_BATCH_PARSE_COPY;
  UNIQUE_PARTITION_ID id;
  uint16_t dstDisk = 0;
  uint32_t dstStart = 0, dstEnd = 0;
  char letter = 0;
  const char* pos = ScanForUniqueID(&id, line);
  // The identity names the source; the Dst items and the letter describe the target. The disk
  // number is kept in 16 bits, as the source's is.
  if (!pos || !(pos = ScanForUShort("DstDrv:", pos, line, &dstDisk)) ||
      !(pos = ScanForULong("DstStrt:", pos, line, &dstStart)) || !(pos = ScanForULong("DstEnd:", pos, line, &dstEnd)) ||
      !(pos = ScanLetter(this, "DrvLetter:", pos, line, &letter)))
    return kCode;
  KSBatchOperation* op = new KSBatchCopy(id, dstDisk, dstStart, dstEnd, letter);
  if (!op) return kCode;
  AddBatchOperation(op);
  return 0;
}

int KSBatchMgrExec::ParseConvertToCommand(const char* line) {
  constexpr int kCode = KSERR_BATCH_PARSE_CONVERT;
  UNIQUE_PARTITION_ID id;
  uint8_t fs = 0;
  const char* pos = ScanForUniqueID(&id, line);
  // The target file system is the only item beyond the identity, and it is stored without a test
  // of whether the conversion is possible.
  if (!pos || !ScanForUChar("NFSTyp:", pos, line, &fs)) return kCode;
  KSBatchOperation* op = new KSBatchConvertTo(id, fs);
  if (!op) return kCode;
  AddBatchOperation(op);
  return 0;
}
