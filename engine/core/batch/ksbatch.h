// The batch file: the queue of partition operations that the Windows program
// hands to the code that carries them out.
//
// A batch file is CR LF text: a header line, on the restart path a
// Windows-directory block, the layout snapshot (one DISK_CONFIG_CHECK line
// for every partition record), the operation lines in queue order, then the
// drive-letter records.  Each operation line is a keyword, a blank and items
// "Tag:value" separated by ", "; a label value is taken by its length, so it
// may hold commas, blanks and tag-like text.  After a run the file gets a
// first line "BATCH_FILE_PROCESSED <message>" and is never run again.
//
// KSBatchMgrExec reads a file into operation objects (ksbatchrd.cpp), checks
// the snapshot against the disks and runs the operations (ksbatchex.cpp).  The
// operation classes are in ksbatchops.h.
#pragma once

#include <cstdint>

#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/progress.h"  // vollabel__tag
#include "engine/core/disks/ksdisk.h"
#include "engine/core/kernel/ksmem.h"
#include "engine/core/os/ostypes.h"

// ---------------------------------------------------------------------------
// Format.

// Operation types: the index of the record's keyword in ksBatchKeywords.  The
// same numbers are the types of the operation objects and of the progress
// report (current_op_tag::usOpType).
enum KSBATCH_OP : uint16_t {
  KSB_INVALID = 0,
  KSB_DISK_CONFIG_CHECK = 1,
  KSB_COPY = 2,
  KSB_CREATE = 3,
  KSB_DELETE = 4,
  KSB_FORMAT = 5,
  KSB_LABEL = 6,
  KSB_ADJUST = 7,
  KSB_ADJUST_FAT = 8,
  KSB_RESIZE = 9,            // report only
  KSB_MOVE_UP = 10,          // report only
  KSB_MOVE_DOWN = 11,        // report only
  KSB_RESIZE_MOVE_UP = 12,   // report only
  KSB_RESIZE_MOVE_DOWN = 13, // report only
  KSB_BADSECTOR_RETEST = 14,
  KSB_HIDE = 15,
  KSB_UNHIDE = 16,
  KSB_CHANGE_DRIVELETTER = 17,
  KSB_RESIZE_ROOT = 18,      // written by the Windows program's root record; refused by the reader
  KSB_SET_ACTIVE = 19,
  KSB_CONVERT = 20,
  KSB_LETT_RUNE = 21,
  KSB_LTCHECK = 22,
  KSB_REBOOT_NEEDED = 23,
  KSB_WINDOWS_DIR = 24,
  KSB_NEW_WINDOWS_PARTITION = 25,
};
constexpr int KSBATCH_KEYWORD_COUNT = 26;

// The keyword of an operation type; "INVALID" for a type beyond the table.
const char* ksBatchKeyword(uint32_t type);

// Header words, the processed mark and the file names.
constexpr const char* KSBATCH_HEADER_WORD = "VantorelBatch";
constexpr const char* KSBATCH_2ND_HEADER_WORD = "Vantorel2ndReboot";
constexpr const char* KSBATCH_VERSION = "4.0";
constexpr const char* KSBATCH_PROCESSED_WORD = "BATCH_FILE_PROCESSED";
constexpr uint32_t KSBATCH_PROCESSED_LEN = 20;
constexpr const char* KSBATCH_FILE_NAME = "KS_VT40.KSB";
constexpr const char* KSBATCH_2ND_FILE_NAME = "KS_NTBT.KSB";

// Limits of the reader.
constexpr uint32_t KSBATCH_MAX_LINE = 1023;        // characters, CR LF not counted
constexpr uint32_t KSBATCH_MAX_KEYWORD = 99;
constexpr uint32_t KSBATCH_MAX_LETTER_VALUE = 19;  // only the first character is used
constexpr uint32_t KSBATCH_MAX_WINDIR = 259;
constexpr uint32_t KSBATCH_MAX_LETTER_LIST = 299;  // read; the record keeps 127
constexpr uint32_t KSBATCH_LTCHECK_KEEP = 127;
constexpr uint32_t KSBATCH_MAX_LABEL = 255;
// The processed mark carries a message whole while its length plus 20 stays
// below 100; a longer one is cut to this many characters.
constexpr uint32_t KSBATCH_MARK_MESSAGE_CUT = 79;

// Partition classes as batch records carry them.
constexpr uint32_t KSBATCH_CLASS_PRIMARY = 1;
constexpr uint32_t KSBATCH_CLASS_EXTENDED = 2;
constexpr uint32_t KSBATCH_CLASS_LOGICAL = 4;

// The partition as it was when the batch was written.
struct UNIQUE_PARTITION_ID {
  uint16_t usDiskNum;      // from 0
  uint32_t ulPartClass;    // KSBATCH_CLASS_*
  uint32_t ulStartSect;
  uint32_t ulEndSect;      // exclusive: first sector plus size
  uint8_t ucPartType;
  uint8_t ucFsType;        // FS_TYPE
  vollabel__tag label;
  char cDriveLetter;       // '*' none
};

// Writes text to a batch file opened with the plain file functions; 0, or 601
// when the write fails or is short.
int ksBatchWriteText(HANDLE file, const char* text, uint32_t length);

// ---------------------------------------------------------------------------
// File names.

// The boot-time program's BAT= value (a heap copy, at most 259 characters),
// preferred when it names the batch file; null when none was given.
extern char* BatchFilePath;

// The system directory with a trailing backslash ("C:\" when it lies on a
// network drive); an empty text when the system directory cannot be had (or
// does not fit `size`, at least 260).
void GetBatchFileDir(char* buf, uint32_t size);
// BatchFilePath when set, else GetBatchFileDir followed by "KS_VT40.KSB"; an
// empty text when neither can be had or the name does not fit.
void GetBatchFileName(char* buf, uint32_t size);

// ---------------------------------------------------------------------------
// Records.

class KSBatchOperation;
class KSBatchLettrune;
class KSBatchLTCheck;

// One layout-snapshot line.
class DiskConfigCheck : public KSOBJECT {
 public:
  DiskConfigCheck(uint16_t diskNum, uint32_t startSect, uint32_t numSects, uint8_t partType, uint8_t fsType)
      : usDiskNum(diskNum), ulStartSect(startSect), ulNumSects(numSects), ucPartType(partType), ucFsType(fsType) {}
  virtual ~DiskConfigCheck() = default;

  uint16_t usDiskNum;
  uint32_t ulStartSect;
  uint32_t ulNumSects;
  uint8_t ucPartType;
  uint8_t ucFsType;
  DiskConfigCheck* pNext = nullptr;
};

// Set when the program starts; cleared by the reader after the first
// successful layout check, so that the check is made once in the program's life.
extern int gBatchLayoutCheckPending;

// The batch executor: reads a batch file into its lists and runs them.
class KSBatchMgrExec : public KSOBJECT {
 public:
  KSBatchMgrExec() = default;
  // Releases whatever the lists still hold (PurgeLists) and the Windows
  // directory copy.
  virtual ~KSBatchMgrExec();
  KSBatchMgrExec(const KSBatchMgrExec&) = delete;
  KSBatchMgrExec& operator=(const KSBatchMgrExec&) = delete;

  // --- reading (ksbatchrd.cpp) ---
  int ReadBatchList(const char* path);
  int CreateBatchObjectFromString(const char* line);
  int ParseVTHeader(const char* line);
  int ParseVT2ndRebootHeader(const char* line);
  int ParseDiskConfigData(const char* line);
  int ParseLettruneCommand(const char* line);
  int ParseRebootNeededCommand(const char* line);
  int ParseWindowsDirCommand(const char* line);
  int ParseNewWindowsPartitionCommand(const char* line);
  int ParseLTCheckCommand(const char* line);
  int ParseCreateCommand(const char* line);
  int ParseDeleteCommand(const char* line);
  int ParseAdjustCommand(const char* line);
  int ParseFATAdjustCommand(const char* line);
  int ParseSetVolLabelCommand(const char* line);
  int ParseHideCommand(const char* line);
  int ParseUnHideCommand(const char* line);
  int ParseChngDrvLetterCommand(const char* line);
  int ParseSetActiveCommand(const char* line);
  int ParseFormatCommand(const char* line);
  int ParseCopyCommand(const char* line);
  int ParseConvertToCommand(const char* line);
  int ParseBadSectRetestCommand(const char* line);

  // Item scanners.  A tag is found only where an item starts (after a blank
  // or a comma) and never inside a label already taken from the line; it is
  // searched from `pos`, then again from the line's start.  The result is the
  // position of the comma that ends the value (or of the line's end), null
  // when the tag is absent.
  const char* ScanForUniqueID(UNIQUE_PARTITION_ID* id, const char* line);
  const char* ScanForULong(const char* tag, const char* pos, const char* line, uint32_t* out);
  const char* ScanForUShort(const char* tag, const char* pos, const char* line, uint16_t* out);
  const char* ScanForUChar(const char* tag, const char* pos, const char* line, uint8_t* out);
  // Copies the value (at most maxLen characters) and terminates it; buf holds
  // maxLen + 1 bytes.
  const char* ScanForString(const char* tag, const char* pos, const char* line, uint32_t maxLen, char* buf);
  // Copies `length` bytes after the tag (fewer when the line ends first) and
  // terminates them; the position just after them.  Null as well when length
  // exceeds the label limit (255).  buf holds 256 bytes.
  const char* ScanForStringByLen(const char* tag, const char* pos, const char* line, uint32_t length, char* buf);
  // The first position holding one of `delims`, else the end of the text.
  static const char* ScanForDelim(const char* text, const char* delims);

  int AddBatchOperation(KSBatchOperation* op);
  int AddDCToList(DiskConfigCheck* dc);
  int AddLettruneOpToList(KSBatchLettrune* lr);

  // --- running (ksbatchex.cpp) ---
  int CheckDiskConfig();
  // After a read whose layout check failed: asks every operation how far it
  // got (a restart between an operation and the mark leaves the file
  // unmarked) and sets usResumeAt.  0 when the operations done form a
  // prefix of the list and the next one has not begun; 625 when nothing was
  // done (the layout changed otherwise) or an operation was cut off part way,
  // which is shown, named in the mark, and ends the batch.
  int FindResumePoint();
  int ExecuteList();
  uint16_t GetOperationCount() const;
  int PurgeLists();
  int TagBatchFileProcessed(const char* message);
  // Makes sure the mark can be written before anything runs: the file opens
  // for the mark and can grow by the longest mark.  Leaves the file as it
  // was; 0 or the error.
  int ProbeBatchFileForTag();

  // The lists, in file order; the executor owns every record.
  KSBatchOperation* pOpHead = nullptr;
  KSBatchOperation* pOpTail = nullptr;
  DiskConfigCheck* pDcHead = nullptr;
  DiskConfigCheck* pDcTail = nullptr;
  KSBatchLettrune* pLrHead = nullptr;
  KSBatchLettrune* pLrTail = nullptr;
  uint32_t ulTagged = 0;             // set once the processed mark is written
  KSBatchLTCheck* pLTCheck = nullptr;
  uint16_t usWinDiskNum = 0;         // from NEW_WINDOWS_PARTITION
  uint32_t ulWinStartSect = 0;
  uint32_t ulWinNumSects = 0;
  char* pszWinDir = nullptr;         // from WINDOWS_DIR (engine memory), null when absent
  uint32_t ulConfigChanged = 0;      // an executed operation changed the system configuration
  uint32_t ulLayoutChanged = 0;      // the layout check failed; FindResumePoint judges it
  uint16_t usResumeAt = 1;           // the first operation to run; those before it were done
  // Work that must be complete before the success mark (the boot-time
  // program's DISK value swap): a restart before it finds the file unmarked
  // and the work still to do.  Its error is returned unmarked.
  int (*pfnBeforeSuccessMark)() = nullptr;
  // The processed line a read stopped at (634), and the message of the mark
  // this executor wrote; empty when none.
  char szProcessedMark[KSBATCH_PROCESSED_LEN + KSBATCH_MARK_MESSAGE_CUT + 8] = {};
  char szMarkWritten[KSBATCH_MARK_MESSAGE_CUT + 8] = {};

 private:
  // Labels taken from the line being parsed, by their offsets: tags are never
  // looked for inside them.
  static constexpr int kMaxSpans = 4;
  struct Span {
    uint32_t begin;
    uint32_t end;
  };
  Span aSpans[kMaxSpans] = {};
  int iSpans = 0;
  // Operations listed; the executor numbers them in 16 bits.
  uint32_t ulOpsListed = 0;
  const char* FindTag(const char* tag, const char* pos, const char* line) const;
  int ParseIdentityAndLetter(const char* line, int code, UNIQUE_PARTITION_ID* id, char* letter);
  // Reports that the processed mark could not be written: the batch file will
  // be found unmarked at the next start, so the person must hear of it.
  static void ReportMarkFailure(const char* who, int code);
};
