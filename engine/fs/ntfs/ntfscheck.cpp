// The NTFS check: the boot sector, the sixteen reserved records, every user
// record's runs against the volume bitmap, the clusters nobody claims and
// every directory's index.  Findings go to the error manager as they are
// met; the repairable ones are error objects the bridge may repair on the
// spot.  The check itself writes nothing.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include "engine/core/disks/ksdisk.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kserror.h"
#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/le.h"
#include "engine/core/kernel/progress.h"
#include "engine/core/move/statemap.h"
#include "engine/fs/ntfs/ntfsattr.h"
#include "engine/fs/ntfs/ntfscheck.h"
#include "engine/fs/ntfs/ntfserror.h"
#include "engine/fs/ntfs/ntfsfrs.h"
#include "engine/fs/ntfs/ntfsrun.h"
#include "engine/fs/ntfs/ntfsstruct.h"
#include "engine/core/files/ntfsupcase.h"
#include "engine/fs/ntfs/ntfsvol.h"

namespace {

constexpr const char* kName = "NTFS Check";
constexpr uint32_t kTextSystemFiles = 637;  // "Checking system file entries"
constexpr uint32_t kTextUserFiles = 638;    // "Checking user file entries"
constexpr uint32_t kTextLostClusters = 636; // "Checking for lost clusters"
constexpr uint32_t kTextIndexes = 635;      // "Checking index structure"
constexpr uint32_t kIndexPresent = 0x10000000;
// Bit in a record's flags that UserRecord tests next to FRS_DIRECTORY. Set without the directory
// bit, it means the record's index root is looked for under $O instead of $I30.
constexpr uint16_t FRS_VIEW_INDEX = 0x0008;
constexpr size_t FN_NAMESPACE = 0x41;
constexpr size_t FN_FILE_ATTRS = 0x38;

// One row of the system-file table: the record's name in the root, and the
// name the trace shows.
struct SYS_FILE_INFO_TAG {
  const char* name;
  const char* display;
};
// The first subscript is version_ >= 3, the second the record number. The rows differ at record 9
// ($Quota or $Secure) and record 11 (unnamed or $Extend). Empty names are never compared, because
// CheckSystemRecord stops the name check at record 10 for the older layout and at 11 for the newer
// one.
constexpr SYS_FILE_INFO_TAG ntfsSysFileInfo[2][16] = {
    {{"$MFT", "$MFT"}, {"$MFTMirr", "$MFTMirr"}, {"$LogFile", "$LogFile"}, {"$Volume", "$Volume"},
     {"$AttrDef", "$AttrDef"}, {".", ". (root)"}, {"$Bitmap", "$Bitmap"}, {"$Boot", "$Boot"},
     {"$BadClus", "$BadClus"}, {"$Quota", "$Quota"}, {"$UpCase", "$UpCase"}, {"", "FRS 11"},
     {"", "FRS 12"}, {"", "FRS 13"}, {"", "FRS 14"}, {"", "FRS 15"}},
    {{"$MFT", "$MFT"}, {"$MFTMirr", "$MFTMirr"}, {"$LogFile", "$LogFile"}, {"$Volume", "$Volume"},
     {"$AttrDef", "$AttrDef"}, {".", ". (root)"}, {"$Bitmap", "$Bitmap"}, {"$Boot", "$Boot"},
     {"$BadClus", "$BadClus"}, {"$Secure", "$Secure"}, {"$UpCase", "$UpCase"}, {"$Extend", "$Extend"},
     {"", "FRS 12"}, {"", "FRS 13"}, {"", "FRS 14"}, {"", "FRS 15"}}};

// $Volume before $LogFile: the version is known for the records after it.
constexpr uint32_t ulSysOrder[16] = {0, 1, 3, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Attribute names are UTF-16 without a terminator, so callers pass the length with them: 4 for
// $I30, $SDS and $Bad, 2 for $O.
const uint16_t ntfsCI30[4] = {'$', 'I', '3', '0'};
const uint16_t ntfsCO[2] = {'$', 'O'};
const uint16_t ntfsCSds[4] = {'$', 'S', 'D', 'S'};
const uint16_t ntfsCBad[4] = {'$', 'B', 'a', 'd'};

// Indexed by centre state times 3 plus end state, each state capped at 2. A centre state of 1 with
// an end state of 2 gives entry 5, the full record at the end.
const char cBootMsg[9][64] = {"No backup boot record found",
                              "Partial backup boot record at end of partition",
                              "Backup boot record at end of partition",
                              "Partial backup boot record at center of partition",
                              "Partial backup boot record at center and end of partition",
                              "Backup boot record at end of partition",
                              "Backup boot record at center of partition",
                              "Backup boot record at center of partition",
                              "Backup boot records at center and end of partition"};

// Both ends belong to the range. LogFound uses it to decide whether a code is logged with the
// record number and attribute type.
bool InCodeRange(int rc) { return rc >= 1600 && rc <= 1699; }

// One object serves one check. Run opens the volume, checks the reserved records (which loads the
// two bitmaps and the version), then walks the runs of system and user records, then looks for
// lost clusters and last walks the indexes. The run walks consume claim_, so the lost cluster step
// has to follow them, and they mark failed records in reported_, which the index walk is given.
// Methods return 0 to go on; another value travels up through Run and ends the check.
class NtfsCheck {
 public:
  NtfsCheck(partition_info_tag* pi, int fixable) : pi_(pi), fixable_(fixable) {}
  // Run returns early from many places, so the volume and the duplicate $MFT handle are given back
  // here and not at the end of Run.
  ~NtfsCheck() { Release(); }
  int Run();
  void FillStats(ntfs_chkdsk_tag* s) const;

 private:
  // Logging: 0 to go on, else the check ends with the result.
  int Log(int code, uint32_t sev) { return G_pErrorList ? G_pErrorList->LogError(code, sev) : 0; }
  // Without an error manager each overload returns 0, so findings are dropped and the check goes
  // on as if they had been accepted.
  int Log(int code, uint32_t sev, uint32_t v) { return G_pErrorList ? G_pErrorList->LogError(code, sev, v) : 0; }
  int Log(int code, uint32_t sev, uint32_t v1, uint32_t v2) {
    return G_pErrorList ? G_pErrorList->LogError(code, sev, v1, v2) : 0;
  }
  // A code from below with the record and attribute values when it is one
  // of the check's own.
  int LogFound(int code, uint32_t sev, uint32_t rec, uint32_t type) {
    return InCodeRange(code) ? Log(code, sev, rec, type) : Log(code, sev);
  }

  int Open(uint32_t n, bool strict, bool allowExt, NTFS_FRS** out);
  // Opens one attribute of `f` for `body`, closed after it; a failure to
  // open is logged with `sev` and the log's result returned.
  int WithAttr(NTFS_FRS* f, int form, uint32_t type, uint32_t nameLen, const uint16_t* name, uint32_t sev,
               const std::function<int(NTFS_ATTRIBUTE*)>& body) {
    NTFS_ATTRIBUTE* a = nullptr;
    // The body runs before the attribute is closed, so it may use the attribute freely but must
    // not keep pointers into it. The body's result is returned as it is; the result of the close
    // is not looked at.
    const int rc = f->OpenAttribute(form, type, nameLen, name, NTFS_ANY_INSTANCE, 0, &a);
    if (rc) return Log(rc, sev);
    const int r = body(a);
    f->CloseAttribute(&a);
    return r;
  }
  int CheckSystemRecord(uint32_t h);
  int CheckSystemNames(uint32_t h, NTFS_FRS* f, uint32_t s, uint32_t s6);
  int CheckMft(NTFS_FRS* f);
  int CheckMirror(NTFS_FRS* f);
  int CheckLogFile(NTFS_FRS* f);
  int CheckVolume(NTFS_FRS* f);
  int CheckAttrDef(NTFS_FRS* f);
  int CheckIndexRootFormat(NTFS_FRS* f, uint32_t h);
  int CheckBitmapFile(NTFS_FRS* f);
  int CheckBoot(NTFS_FRS* f);
  int CheckBadClus(NTFS_FRS* f);
  int CheckUpcase(NTFS_FRS* f);
  int SystemRuns();
  int UserRecords(PROGRESS& outer);
  int UserRecord(uint32_t i, NTFS_FRS* f);
  // Step 8: 0 with *counted when the record's runs passed (or were
  // repaired), else the result that ends the check.
  int RunCheck(NTFS_FRS* f, bool* counted, uint32_t* clusters, uint32_t* slack);
  int OrphanClusters();
  int Indexes(PROGRESS& outer);
  void Release();

  // Its flags are changed during the check: PI_UNREADABLE is cleared by Run and set again by
  // ntfsCheck on failure, and PI_CAN_RESIZE is cleared for a system directory with a compressed
  // index.
  partition_info_tag* pi_;
  // Handed unchanged to each error object. ntfsCheck passes 0 when its lock flag is 1, and 1
  // otherwise.
  int fixable_;
  // Null until Run creates it and again after Release, so Release and FillStats test it first.
  std::unique_ptr<NTFS_VOLUME> vol_;
  // Major NTFS version. It stays 1 until CheckVolume has read $Volume, so a volume whose version
  // cannot be read is judged by the layout before version 3.
  uint32_t version_ = 1;
  // mftMap_ is a copy of the $MFT bitmap and dirMap_ holds the records that may be parents.
  // asRead_ keeps the volume bitmap as it was loaded, while claim_ starts as the same bits and is
  // worked on by the run walks. reported_ holds the records whose runs failed.
  STATE_MAP mftMap_, dirMap_, asRead_, claim_, reported_;
  // Set once the matching maps are filled. Code that uses the maps tests these first, or passes
  // null maps on.
  bool haveMftMap_ = false, haveBitmap_ = false;
  // Number of volume bitmap bits loaded. It can exceed the cluster count, since the bitmap is
  // padded to a multiple of 64 bits.
  uint32_t bitmapBits_ = 0;
  // A second handle on record 0, opened by CheckMft and held until Release.
  NTFS_FRS* mftDup_ = nullptr;
  // A run check that stopped part-way, or a record never walked, leaves
  // claims unset: lost clusters cannot be told from live data then.
  bool claimsIncomplete_ = false;
  // Start and length of the runs the first walk of a record took out of claim_. RunCheck puts them
  // back before it walks a repaired record again.
  std::vector<std::pair<uint32_t, uint32_t>> cleared_;
  uint64_t slackBytes_ = 0;
  uint32_t fileClusters_ = 0, dirClusters_ = 0, systemClusters_ = 0, badClusters_ = 0, usedClusters_ = 0;
  // The directory count starts at 1 for the root: the user pass begins at record 16 and the system
  // file count leaves record 5 out.
  uint32_t fileCount_ = 0, systemFileCount_ = 0, dirCount_ = 1;
  std::unique_ptr<PROGRESS> inner_;
};

// Lets the log's answer win when there is one, and still ends with the underlying error when the
// log says to go on.
int First(int a, int b) { return a ? a : b; }

// The duplicate handle belongs to the volume, so it is closed before the volume is shut down and
// deleted. A second call does nothing, as vol_ is null by then.
void NtfsCheck::Release() {
  if (vol_) {
    vol_->CloseFrs(&mftDup_);
    vol_->UnInit();
  }
  vol_.reset();
}

// Each record opened here must be closed by the caller through vol_->CloseFrs. The output is null
// on entry to the open, so a failed open does not leave an old handle in it.
int NtfsCheck::Open(uint32_t n, bool strict, bool allowExt, NTFS_FRS** out) {
  *out = nullptr;
  const uint32_t mode = (strict ? NTFS_FRS_STRICT : NTFS_FRS_READ) | (allowExt ? NTFS_FRS_ALLOW_EXT : 0);
  return vol_->OpenFrs(n, mode, out);
}

// Both the signature and the flag are needed: a record whose first four bytes are not FILE counts
// as not in use, whatever its flags say.
bool InUseFile(const NTFS_FRS* f) {
  return std::memcmp(f->buf.data(), "FILE", 4) == 0 && (f->flags & FRS_F_IN_USE);
}

// Whether the record has an attribute (any form) of the type and name.  The
// record's own headers answer without opening anything (no run list is
// built); an attribute kept in an extension record is opened.
bool HasAttr(NTFS_FRS* f, uint32_t type, uint32_t nameLen, const uint16_t* name, uint16_t* attrFlags = nullptr) {
  uint8_t* h = nullptr;
  int rc = f->GetFirstAttr(&h);
  while (rc == 0) {
    // An unnamed request matches only an unnamed attribute. For a non-resident attribute only the
    // piece that starts at VCN 0 counts, so a later piece of a split attribute is not taken for
    // the attribute itself.
    if (get_le32(h, ATTR_TYPE) == type && h[ATTR_NAME_LEN] == nameLen &&
        (nameLen == 0 || ntfsCstrcmpW(nameLen, name, h[ATTR_NAME_LEN], h + get_le16(h, ATTR_NAME_OFS)) == 0) &&
        (!h[ATTR_NONRES] || get_le64(h, ATTR_LOWEST_VCN) == 0)) {
      if (attrFlags) *attrFlags = get_le16(h, ATTR_FLAGS);
      return true;
    }
    rc = f->GetNextAttr(&h);
  }
  // With no attribute list loaded there is no extension record to look in, so the scan above was
  // complete.
  if (!(f->flags & FRS_F_LIST_LOADED)) return false;
  NTFS_ATTRIBUTE* a = nullptr;
  // A failed open counts as "not there"; the error code itself is not passed on to the caller.
  if (f->OpenAttribute(NTFS_FORM_ANY, type, nameLen, name, NTFS_ANY_INSTANCE, 0, &a) != 0) return false;
  if (attrFlags) *attrFlags = get_le16(a->hdr, ATTR_FLAGS);
  f->CloseAttribute(&a);
  return true;
}

// Copies the file name value, checks the name and parent, then checks that the attributes fit a
// directory or a file. s is fatal for record 0, s6 for records 0 and 6. Findings the log lets pass
// lead on to the next test, except where the log's result is returned directly, which ends this
// method either way.
int NtfsCheck::CheckSystemNames(uint32_t h, NTFS_FRS* f, uint32_t s, uint32_t s6) {
  dprintf("%s:   Checking %s\n", kName, ntfsSysFileInfo[version_ >= 3][h].display);
  NTFS_ATTRIBUTE* fn = nullptr;
  int rc = f->OpenAttribute(NTFS_FORM_ANY, NTFS_FILE_NAME, 0, nullptr, NTFS_ANY_INSTANCE, 0, &fn);
  if (rc == KSERR_NTFS_ATTR_MISSING) return Log(KSERR_NTFS_NO_FILE_NAME, s6);
  if (rc) return Log(rc, s6);
  int r = 0;
  uint32_t len = 0;
  const uint8_t* v = fn->GetResidentAttrData(&len);
  std::vector<uint8_t> value;
  if (!v) {
    r = Log(KSERR_NTFS_MUST_BE_RESIDENT, s6);
  } else {
    // v points into the open attribute, which is closed just below, so the bytes are copied first.
    value.assign(v, v + len);
  }
  const int closeRc = f->CloseAttribute(&fn);
  if (r) return r;
  if (closeRc && (r = Log(closeRc, s6))) return r;
  // The value must hold the whole fixed part before the name. The namespace, parent and size
  // fields read below all lie in that part.
  if (value.size() < FN_NAME) return Log(KSERR_NTFS_NO_FILE_NAME, s6);
  const char* want = ntfsSysFileInfo[version_ >= 3][h].name;
  const uint32_t wantLen = static_cast<uint32_t>(std::strlen(want));
  // The length field counts characters while the value is measured in bytes: $MFT has 4
  // characters, so 8 bytes must follow FN_NAME. The comparison that follows is exact, with no
  // folding of case.
  bool same = value[FN_NAME_LEN] == wantLen && FN_NAME + 2 * wantLen <= value.size();
  for (uint32_t i = 0; same && i < wantLen; ++i)
    same = get_le16(value.data() + FN_NAME, 2 * i) == static_cast<uint8_t>(want[i]);
  // Namespace 0 (POSIX) is reported even when the name matches. The last value in this and similar
  // calls is the attribute type: 32 attribute list, 48 file name, 128 data, 144 index root.
  if ((value[FN_NAMESPACE] == 0 || !same) && (r = Log(KSERR_NTFS_SYSTEM_FILE_NAME, KSERR_SEV_ERROR, h, 48)))
    return r;
  // A file reference holds the record number in its low 48 bits. The low 32 are read here and the
  // next 16 must be zero; the parent has to be record 5, the root, or record 11.
  const uint32_t parent = get_le32(value.data(), FN_PARENT);
  if ((get_le16(value.data(), FN_PARENT + 4) != 0 || (parent != 5 && parent != 11)) &&
      (r = Log(KSERR_NTFS_SYSTEM_FILES_NOT_IN_ROOT, s, h, 48)))
    return r;
  uint16_t dataFlags = 0, allocFlags = 0;
  const bool hasRoot = HasAttr(f, NTFS_INDEX_ROOT, 4, ntfsCI30);
  // From version 3 on, record 9 is $Secure, whose data stream is named $SDS. A search for unnamed
  // data would report it as missing.
  const bool sds = h == 9 && version_ >= 3;
  const bool hasData = HasAttr(f, NTFS_DATA, sds ? 4 : 0, sds ? ntfsCSds : nullptr, &dataFlags);
  const bool dir = h == 5 || (h == 11 && version_ >= 3);
  if (dir) {
    if (!hasRoot) return Log(KSERR_NTFS_DIR_FLAG_SET, KSERR_SEV_ERROR, h);
    if (hasData) return Log(KSERR_NTFS_DIR_HAS_DATA, KSERR_SEV_ERROR, h, 128);
    // The two sizes in a directory's file name are expected to be zero, since it has no unnamed
    // data for them to describe.
    if (get_le64(value.data(), FN_ALLOC_SIZE) || get_le64(value.data(), FN_REAL_SIZE))
      return Log(KSERR_NTFS_INDEX_LENGTH, KSERR_SEV_ERROR, h, 48);
    // Bit 0 of the attribute flags marks compression. A compressed index in a system directory is
    // not logged, but the partition loses its resize flag.
    if (HasAttr(f, NTFS_INDEX_ALLOCATION, 4, ntfsCI30, &allocFlags) && (allocFlags & 1))
      pi_->ulFlags &= ~PI_CAN_RESIZE;
    return 0;
  }
  if (!hasData) return Log(KSERR_NTFS_NO_DATA, s6, h);
  if ((dataFlags & 1) && (r = Log(KSERR_NTFS_SYSTEM_COMPRESSED, KSERR_SEV_FATAL, h))) return r;
  if (hasRoot) return Log(KSERR_NTFS_DIR_FLAG_NOT_SET, s, h, 144);
  return 0;
}

// Compares the size of the $MFT bitmap with what the volume expects, then loads it into mftMap_
// and prepares dirMap_ and reported_. Later passes rely on these maps, which is why record 0 comes
// first in the order.
int NtfsCheck::CheckMft(NTFS_FRS* f) {
  dprintf("%s:     Checking MFT Bitmap size\n", kName);
  NTFS_ATTRIBUTE* bm = nullptr;
  int rc = f->OpenAttribute(NTFS_FORM_NONRESIDENT, NTFS_BITMAP, 0, nullptr, NTFS_ANY_INSTANCE, 0, &bm);
  if (rc) return Log(rc, KSERR_SEV_FATAL);
  const uint64_t bits = bm->GetDataSize() * 8;
  const uint32_t want = vol_->GetMftBitmapSize();
  int r = 0;
  // Too long is fatal, too short only an error. With 1024 bits expected and 120 bytes present
  // there are 960 bits: the error is logged, 120 bytes are read and records 960 to 1023 have no
  // bit set from the file.
  if (bits != want) r = Log(KSERR_NTFS_MFT_BITMAP_SIZE, bits > want ? KSERR_SEV_FATAL : KSERR_SEV_ERROR);
  // A bitmap that falls short is read as far as it goes: the records past it
  // count as free.
  if (r == 0) {
    const uint32_t bytes = static_cast<uint32_t>(std::min<uint64_t>(bits, want) / 8);
    std::vector<uint8_t> raw;
    try {
      raw.assign(bytes, 0);
    } catch (const std::bad_alloc&) {
      rc = KSERR_NO_MEMORY;
    }
    if (rc == 0 && (mftMap_.Init(want) || dirMap_.Init(vol_->GetMftRecords()) || reported_.Init(want)))
      rc = KSERR_NO_MEMORY;
    if (rc == 0) rc = bm->ReadData(0, raw.data(), bytes);
    // Lack of memory ends the check at once without being logged; other read failures go to the
    // log.
    if (rc == KSERR_NO_MEMORY) r = rc;
    else if (rc) r = Log(rc, KSERR_SEV_FATAL);
    // rc is tested too: a read error the log lets pass leaves r at 0, and the maps must then stay
    // marked as not loaded.
    if (r == 0 && rc == 0) {
      for (uint32_t i = 0; i < bytes * 8; ++i)
        if (raw[i / 8] & (1u << (i % 8))) mftMap_.Set(i);
      haveMftMap_ = true;
      // Every record may be a parent until shown otherwise.
      dirMap_.SetRange(0, vol_->GetMftRecords());
    }
  }
  f->CloseAttribute(&bm);
  if (r) return r;
  rc = vol_->OpenFrsDup(f, &mftDup_);
  return rc ? Log(rc, KSERR_SEV_FATAL) : 0;
}

int NtfsCheck::CheckMirror(NTFS_FRS* f) {
  dprintf("%s:     Checking size of MFT Mirror\n", kName);
  return WithAttr(f, NTFS_FORM_NONRESIDENT, NTFS_DATA, 0, nullptr, KSERR_SEV_ERROR, [&](NTFS_ATTRIBUTE* mirror) {
    int rc = 0;
    int r = 0;
    // The mirror must hold four records or one cluster, whichever is larger. With 1024-byte
    // records that is 4096 bytes for clusters up to 4096, and 65536 bytes for clusters of 65536.
    const uint64_t want = std::max<uint64_t>(4ull * vol_->frsSize, vol_->clusterSize);
    if (mirror->GetDataSize() < want) r = Log(KSERR_NTFS_MFT_MIRROR_SIZE, KSERR_SEV_WARNING);
    if (r == 0 && vol_->mftData) {
      dprintf("%s:     Comparing contents of MFT and MFT Mirror\n", kName);
      std::vector<uint8_t> a(vol_->frsSize), b(vol_->frsSize);
      // A short mirror is compared as far as it goes: 2048 bytes with 1024-byte records give two
      // entries. The first difference ends the comparison, so at most one mismatch is logged.
      const uint32_t entries =
          static_cast<uint32_t>(std::min<uint64_t>(4, mirror->GetDataSize() / vol_->frsSize));
      for (uint32_t i = 0; i < entries && r == 0; ++i) {
        dprintf("%s:   Checking MFT Mirror Entry %d\n", kName, static_cast<int>(i));
        rc = vol_->mftData->ReadData(uint64_t{i} * vol_->frsSize, a.data(), vol_->frsSize);
        if (rc) {
          r = Log(rc, KSERR_SEV_ERROR);
          break;
        }
        rc = mirror->ReadData(uint64_t{i} * vol_->frsSize, b.data(), vol_->frsSize);
        if (rc) {
          r = Log(rc, KSERR_SEV_ERROR);
          break;
        }
        if (a != b) {
          r = Log(KSERR_NTFS_MFT_MIRROR, KSERR_SEV_ERROR);
          break;
        }
      }
    }
    return r;
  });
}

// Judges the size first and reads the two restart pages only when the log is at least 1 MB. One
// above 4 MB gets a warning, but its restart pages are still checked if the log lets the check go
// on.
int NtfsCheck::CheckLogFile(NTFS_FRS* f) {
  dprintf("%s:     Checking log file size\n", kName);
  return WithAttr(f, NTFS_FORM_ANY, NTFS_DATA, 0, nullptr, KSERR_SEV_ERROR, [&](NTFS_ATTRIBUTE* log) {
    int rc = 0;
    const uint64_t size = log->GetDataSize();
    int r = 0;
    bool restart = true;
    if (size < 8192) {
      // Two pages of 4096 bytes would not fit in this size, so the restart check is left out.
      r = Log(KSERR_NTFS_JOURNAL_TOO_SHORT, KSERR_SEV_ERROR);
      restart = false;
    } else if (size < 0x100000) {
      r = Log(KSERR_NTFS_LOG_TOO_SMALL, KSERR_SEV_WARNING);
      restart = false;
    } else if (size > 0x400000) {
      r = Log(KSERR_NTFS_LOG_TOO_LARGE, KSERR_SEV_WARNING);
    }
    if (r == 0 && restart) {
      dprintf("%s:     Checking restart areas\n", kName);
      std::vector<uint8_t> pages(8192);
      rc = log->ReadData(0, pages.data(), 8192);
      if (rc) {
        r = Log(rc, KSERR_SEV_ERROR);
      } else {
        bool sound = true;
        for (uint32_t p = 0; p < 2 && sound; ++p) {
          const uint8_t* pg = pages.data() + 4096 * p;
          // A page without its signature is no finding: an empty log is all
          // 0xFF, as a clean shutdown and the format leave it.
          if (std::memcmp(pg, "RSTR", 4) != 0) {
            sound = true;
            break;
          }
          // The update sequence array starts at 30 and has 9 two-byte entries, one for the
          // sequence number and one for each of the page's 8 sectors. 30 + 18 = 48, where the
          // restart area must begin.
          sound = get_le16(pg, 4) == 30 && get_le16(pg, 6) == 9 && get_le32(pg, 0x10) == 4096 &&
                  get_le32(pg, 0x14) == 4096 && get_le16(pg, 0x18) == 48 && get_le16(pg, 0x1C) == 1;
        }
        if (!sound) r = Log(KSERR_NTFS_RESTART_FORMAT, KSERR_SEV_WARNING);
      }
    }
    return r;
  });
}

// The label is only traced, and a missing label does not stop the version from being read if the
// log lets it pass. The version sets version_, which the checks of the records after this one
// depend on.
int NtfsCheck::CheckVolume(NTFS_FRS* f) {
  dprintf("%s:     Checking label and version\n", kName);
  NTFS_ATTRIBUTE* a = nullptr;
  int rc = f->OpenAttribute(NTFS_FORM_RESIDENT, NTFS_VOLUME_NAME, 0, nullptr, NTFS_ANY_INSTANCE, 0, &a);
  if (rc) {
    if (int r = Log(rc, KSERR_SEV_ERROR)) return r;
  } else {
    uint32_t len = 0;
    const uint8_t* v = a->GetResidentAttrData(&len);
    if (v && len) {
      uint16_t wide[256] = {};
      // One element of the buffer stays zero, so the text is always terminated, even for a longer
      // value.
      const uint32_t n = std::min<uint32_t>(len / 2, 255);
      for (uint32_t i = 0; i < n; ++i) wide[i] = get_le16(v, 2 * i);
      dprintf("                       Volume label [%s]\n", fmt_cstr(n, wide));
    }
    f->CloseAttribute(&a);
  }
  rc = f->OpenAttribute(NTFS_FORM_RESIDENT, NTFS_VOLUME_INFORMATION, 0, nullptr, NTFS_ANY_INSTANCE, 0, &a);
  if (rc) return Log(rc, KSERR_SEV_ERROR);
  uint32_t len = 0;
  const uint8_t* v = a->GetResidentAttrData(&len);
  int r = 0;
  // The version bytes lie at 8 and 9 and the flags at 10 and 11, so 12 bytes are the least that
  // can be read.
  if (!v || len < 12) {
    r = Log(KSERR_NTFS_ATTR_POSITION, KSERR_SEV_ERROR);
  } else {
    dprintf("                       NTFS Version: %d.%-2d\n", v[8], v[9]);
    dprintf("                       NTFS Flags: %02X\n", get_le16(v, 10));
    version_ = v[8];
  }
  f->CloseAttribute(&a);
  return r;
}

int NtfsCheck::CheckAttrDef(NTFS_FRS* f) {
  dprintf("%s:      Checking attribute definition table size\n", kName);
  return WithAttr(f, NTFS_FORM_NONRESIDENT, NTFS_DATA, 0, nullptr, KSERR_SEV_ERROR, [&](NTFS_ATTRIBUTE* a) {
    // A table of 2240 bytes passes, one of 2239 is logged.
    return a->GetDataSize() > 2239 ? 0 : Log(KSERR_NTFS_ATTRDEF_FORMAT, KSERR_SEV_ERROR, 4, 128);
  });
}

// Shared by records 5 and 11. The open takes either form, and a root whose value cannot be had as
// resident data fails the format test like a damaged one.
int NtfsCheck::CheckIndexRootFormat(NTFS_FRS* f, uint32_t h) {
  NTFS_ATTRIBUTE* a = nullptr;
  int rc = f->OpenAttribute(NTFS_FORM_ANY, NTFS_INDEX_ROOT, 4, ntfsCI30, NTFS_ANY_INSTANCE, 0, &a);
  if (rc) return Log(rc, KSERR_SEV_ERROR);
  uint32_t len = 0;
  const uint8_t* v = a->GetResidentAttrData(&len);
  bool good = false;
  // The fixed index root fields and the index header take 16 bytes each, so 32 are needed before
  // the fields are read.
  if (v && len > 31) {
    const uint32_t cpb = v[IR_CLUST_PER_BLOCK];
    // The collation rule must be 1 (file name order) and the block size must agree with the
    // clusters-per-block byte. The first entry must follow the 16-byte header directly, and a
    // resident root has no spare room, so used and allocated bytes are equal.
    good = get_le32(v, 4) == 1 && get_le32(v, IR_BLOCK_SIZE) == a->IabPos(cpb) &&
           get_le32(v, IR_HEADER + IH_FIRST_ENTRY) == 16 &&
           get_le32(v, IR_HEADER + IH_BYTES_USED) == get_le32(v, IR_HEADER + IH_BYTES_ALLOC);
  }
  f->CloseAttribute(&a);
  return good ? 0 : Log(KSERR_NTFS_ROOT_FORMAT, KSERR_SEV_ERROR, h, 144);
}

// Checks the size and layout of the volume bitmap, then loads it into asRead_ and claim_. Here a
// short bitmap is fatal and a long one an error, the reverse of the $MFT bitmap.
int NtfsCheck::CheckBitmapFile(NTFS_FRS* f) {
  dprintf("%s:     Checking size of volume bitmap\n", kName);
  return WithAttr(f, NTFS_FORM_NONRESIDENT, NTFS_DATA, 0, nullptr, KSERR_SEV_FATAL, [&](NTFS_ATTRIBUTE* a) {
    int rc = 0;
    const uint64_t total = vol_->totalClusters;
    const uint64_t bits = a->GetDataSize() * 8;
    // The bitmap is kept in units of 8 bytes, so the cluster count is rounded up to a multiple of
    // 64: 1000 clusters give 1063 with the low six bits cleared, which is 1024 bits or 128 bytes.
    const uint64_t want = (total + 63) & ~uint64_t{63};
    int r = 0;
    if (bits != want) r = Log(KSERR_NTFS_BITMAP_SIZE, bits > want ? KSERR_SEV_ERROR : KSERR_SEV_FATAL, 6, 128);
    const uint32_t n = vol_->SizeInClusts(static_cast<uint32_t>(std::min<uint64_t>(a->GetDataSize(), 0xFFFFFFFFu)));
    uint32_t runLen = 0;
    // Asks for the length of the run at VCN 0 only. If the whole bitmap lies in one piece, that
    // run is as long as the file.
    if (r == 0 && (rc = a->GetRun(0, nullptr, nullptr, nullptr, &runLen, nullptr)) != 0) r = Log(rc, KSERR_SEV_FATAL);
    if (r == 0 && n < runLen) r = Log(KSERR_NTFS_TOO_FEW_CLUSTERS, KSERR_SEV_FATAL);
    if (r == 0) {
      dprintf("%s:     Checking contiguousness of volume bitmap\n", kName);
      // More clusters needed than the first run holds means a further run exists: 8 needed with a
      // first run of 5 is reported as fragmented.
      if (n != runLen) r = Log(KSERR_NTFS_BITMAP_FRAGMENTED, KSERR_SEV_WARNING, 6, 128);
    }
    if (r == 0) {
      dprintf("%s:     Counting used clusters in volume bitmap\n", kName);
      // A bitmap longer than the volume is read as far as the volume goes.
      const uint32_t bytes = static_cast<uint32_t>(std::min(bits, want) / 8);
      std::vector<uint8_t> raw;
      try {
        raw.assign(bytes, 0);
      } catch (const std::bad_alloc&) {
        rc = KSERR_NO_MEMORY;
      }
      if (rc == 0 && (asRead_.Init(static_cast<uint32_t>(want)) || claim_.Init(static_cast<uint32_t>(want))))
        rc = KSERR_NO_MEMORY;
      if (rc == 0) {
        rc = a->ReadData(0, raw.data(), bytes);
        if (rc) r = Log(rc, KSERR_SEV_FATAL);
      } else {
        r = rc;
      }
      if (r == 0) {
        // Whole 32-bit words go straight into both maps; the loop below handles bytes left over.
        // With 10 bytes, two words cover bits 0 to 63 and the loop covers 64 to 79.
        for (uint32_t w = 0; w < bytes / 4; ++w) asRead_.pulBits[w] = claim_.pulBits[w] = get_le32(raw.data(), 4 * w);
        for (uint32_t i = bytes / 4 * 32; i < bytes * 8; ++i)
          if (raw[i / 8] & (1u << (i % 8))) {
            asRead_.Set(i);
            claim_.Set(i);
          }
        bitmapBits_ = bytes * 8;
        haveBitmap_ = true;
        // The count stops at the last real cluster, so padding bits are left out. An empty volume
        // is handled apart because total - 1 would wrap.
        usedClusters_ = total ? asRead_.GetSetCount(0, static_cast<uint32_t>(total - 1), 0xFFFFFFFFu) : 0;
      }
    }
    return r;
  });
}

// The primary boot record must start at cluster 0 and hold at least 512 bytes. After that the
// backup states found by the volume are judged; the centre position is checked only when there is
// no copy at the end.
int NtfsCheck::CheckBoot(NTFS_FRS* f) {
  dprintf("%s:     Checking position of primary Boot record\n", kName);
  return WithAttr(f, NTFS_FORM_NONRESIDENT, NTFS_DATA, 0, nullptr, KSERR_SEV_ERROR, [&](NTFS_ATTRIBUTE* a) {
    int rc = 0;
    int r = 0;
    // Starts at a value that fails the test, so cluster 0 has to come from the run itself.
    uint32_t lcn = 1;
    if (a->GetRun(0, &lcn, nullptr, nullptr, nullptr, nullptr) != 0 || lcn != 0)
      r = Log(KSERR_NTFS_BOOT_POSITION, KSERR_SEV_ERROR, 7, 128);
    if (r == 0) {
      dprintf("%s:     Checking size of primary Boot record\n", kName);
      if (a->GetDataSize() <= 511) {
        r = Log(KSERR_NTFS_BOOT_TOO_SHORT, KSERR_SEV_WARNING, 7, 128);
      } else {
        const uint8_t* b = vol_->boot;
        dprintf("                       Boot Signature: %02X %02X %02X\n", b[0], b[1], b[2]);
        dprintf("                       Boot OEM Name:  [%.8s]\n", reinterpret_cast<const char*>(b + 3));
        dprintf("%s:     Checking backup Boot record\n", kName);
        const uint32_t mid = vol_->middleBackup, end = vol_->endBackup;
        if (vol_->bootMismatch) {
          // A backup that places the volume otherwise than the primary: no
          // operation may go on until one of them is mended.
          r = Log(KSERR_NTFS_BOOT_BACKUP, KSERR_SEV_ERROR, 7, 128);
        } else if (mid == NTFS_BACKUP_NONE && end == NTFS_BACKUP_NONE) {
          r = Log(KSERR_NTFS_BOOT_BACKUP, KSERR_SEV_WARNING, 7, 128);
        } else {
          dprintf("                       %s\n", cBootMsg[std::min<uint32_t>(mid, 2) * 3 + std::min<uint32_t>(end, 2)]);
          if (mid != NTFS_BACKUP_NONE && end == NTFS_BACKUP_NONE) {
            dprintf("%s:     Checking position of center backup Boot record\n", kName);
            const uint64_t alloc = a->GetAllocatedLength() / vol_->clusterSize;
            // The first cluster of $Boot holds the primary record, so a centre copy that belongs
            // to the file needs at least a second one.
            if (alloc < 2) {
              r = Log(KSERR_NTFS_BOOT_TOO_SHORT, KSERR_SEV_WARNING, 7, 128);
            } else {
              const uint32_t spc = vol_->sectsPerClust;
              // Middle of the partition in clusters. For 1,000,000 sectors at 8 per cluster it is
              // 62,500, and the last cluster of $Boot must then lie from 62,500 to 62,507.
              const uint32_t half = (pi_->ulSize / spc) / 2;
              uint32_t last = 0;
              if ((rc = a->GetRun(static_cast<uint32_t>(alloc - 1), &last, nullptr, nullptr, nullptr, nullptr)) != 0)
                r = Log(rc, KSERR_SEV_WARNING);
              else if (last < half || last >= half + spc)
                r = Log(KSERR_NTFS_BOOT_BACKUP, KSERR_SEV_WARNING, 7, 128);
            }
          }
        }
      }
    }
    return r;
  });
}

// The unnamed data must be resident and empty. The bad clusters are recorded in the stream $Bad,
// whose size must span the whole volume.
int NtfsCheck::CheckBadClus(NTFS_FRS* f) {
  dprintf("%s:     Checking size of Bad Cluster file\n", kName);
  NTFS_ATTRIBUTE* a = nullptr;
  int rc = f->OpenAttribute(NTFS_FORM_RESIDENT, NTFS_DATA, 0, nullptr, NTFS_ANY_INSTANCE, 0, &a);
  int r = 0;
  if (rc) {
    r = Log(rc, KSERR_SEV_WARNING);
  } else {
    if (a->GetDataSize() != 0) r = Log(KSERR_NTFS_BADCLUS_SIZE, KSERR_SEV_WARNING, 8, 128);
    f->CloseAttribute(&a);
  }
  if (r) return r;
  rc = f->OpenAttribute(NTFS_FORM_NONRESIDENT, NTFS_DATA, 4, ntfsCBad, NTFS_ANY_INSTANCE, 0, &a);
  if (rc) return Log(rc, KSERR_SEV_ERROR);
  const uint64_t sectors = get_le64(vol_->boot, NTFS_BS_TOTAL_SECTS);
  // The division comes first, so sectors that do not fill a cluster are dropped: 80,005 sectors at
  // 8 per cluster give 10,000 clusters, or 40,960,000 bytes with 4096-byte clusters.
  const uint64_t want = sectors / vol_->sectsPerClust * vol_->clusterSize;
  if (a->GetDataSize() != want) r = Log(KSERR_NTFS_BADCLUS_ATTR_SIZE, KSERR_SEV_WARNING, 8, 128);
  f->CloseAttribute(&a);
  return r;
}

int NtfsCheck::CheckUpcase(NTFS_FRS* f) {
  dprintf("%s:     Checking size of Upper Case table\n", kName);
  return WithAttr(f, NTFS_FORM_NONRESIDENT, NTFS_DATA, 0, nullptr, KSERR_SEV_WARNING, [&](NTFS_ATTRIBUTE* a) {
    int rc = 0;
    int r = 0;
    // The table has one 16-bit entry for each of the 65,536 UTF-16 code units, which makes 0x20000
    // bytes.
    if (a->GetDataSize() != 0x20000) {
      r = Log(KSERR_NTFS_UPCASE_SIZE, KSERR_SEV_WARNING, 10, 128);
    } else {
      dprintf("%s:     Checking contents of Upper Case table\n", kName);
      std::vector<uint8_t> table(0x20000);
      rc = a->ReadData(0, table.data(), 0x20000);
      if (rc) {
        r = Log(rc, KSERR_SEV_WARNING);
      } else {
        // Counts, for each of the three built-in tables, the entries that differ from the one on
        // disk. A single difference rules a table out.
        uint32_t diffs[3] = {};
        for (uint32_t c = 0; c < 0x10000; ++c) {
          const uint16_t t = get_le16(table.data(), 2 * c);
          for (int m = 0; m < 3; ++m)
            if (ntfsUpcaseChar(static_cast<uint16_t>(c), m) != t) ++diffs[m];
        }
        const int matches = (diffs[0] == 0) + (diffs[1] == 0) + (diffs[2] == 0);
        // Exactly one table must match completely. No match means an unknown table, and several
        // would leave its form undecided.
        if (matches != 1) {
          r = Log(KSERR_NTFS_UPCASE, KSERR_SEV_WARNING, 10, 128);
        } else {
          static const char* const kForms[3] = {"NT 3.x", "NT 4.x", "NT 5.x"};
          const int m = diffs[0] == 0 ? 0 : (diffs[1] == 0 ? 1 : 2);
          dprintf("%s:       Upcase table has %s format.\n", kName, kForms[m]);
        }
      }
    }
    return r;
  });
}

// Opens one reserved record, runs the tests common to them all, then the one for its number, and
// closes it. The version-dependent limit is read after the open, so $Volume must have been handled
// before the records it affects.
int NtfsCheck::CheckSystemRecord(uint32_t h) {
  const uint32_t s = h == 0 ? KSERR_SEV_FATAL : KSERR_SEV_ERROR;
  const uint32_t s6 = (h == 0 || h == 6) ? KSERR_SEV_FATAL : KSERR_SEV_ERROR;
  NTFS_FRS* f = nullptr;
  int rc = Open(h, h <= 10, h > 10, &f);
  if (rc) {
    // Its runs may not be walked, so clusters it owns could look lost.
    claimsIncomplete_ = true;
    return Log(rc, s);
  }
  int r = 0;
  const bool inUse = InUseFile(f);
  const bool ext = inUse && ntfsIsExternalFrs(f->buf.data());
  // The two directories, records 5 and 11, are not counted as system files, nor are unused or
  // extension records.
  if (h != 5 && h != 11 && inUse && !ext) ++systemFileCount_;
  const uint32_t limit = version_ >= 3 ? 11 : 10;
  // Below the limit the standard information is required even of a record that claims to be an
  // extension; from the limit up, extension records are excused.
  if (inUse && (h < limit || !ext)) {
    NTFS_ATTRIBUTE* si = nullptr;
    rc = f->OpenAttribute(NTFS_FORM_RESIDENT, NTFS_STANDARD_INFORMATION, 0, nullptr, NTFS_ANY_INSTANCE, 0, &si);
    if (rc == KSERR_NTFS_ATTR_MISSING)
      r = Log(KSERR_NTFS_NO_STD_INFO, s);
    else if (rc)
      r = Log(rc, s);
    else if ((rc = f->CloseAttribute(&si)) != 0)
      r = Log(rc, KSERR_SEV_ERROR);
  }
  const uint16_t seq = get_le16(f->buf.data(), FRS_SEQUENCE);
  // A reserved record carries its own number as its sequence number, record 5 having 5. Record 0
  // is the exception with 1.
  if (r == 0 && inUse && seq != (h == 0 ? 1 : h))
    r = Log(KSERR_NTFS_SYSTEM_SEQUENCE, KSERR_SEV_WARNING, h, seq);
  if (r == 0 && inUse && h <= limit) r = CheckSystemNames(h, f, s, s6);
  if (r == 0 && inUse) {
    switch (h) {
      case 0: r = CheckMft(f); break;
      case 1: r = CheckMirror(f); break;
      case 2: r = CheckLogFile(f); break;
      case 3: r = CheckVolume(f); break;
      case 4: r = CheckAttrDef(f); break;
      case 5:
        dprintf("%s:     Checking root index structure\n", kName);
        r = CheckIndexRootFormat(f, 5);
        if (r == 0 && !(get_le16(f->buf.data(), FRS_FLAGS) & FRS_DIRECTORY))
          r = Log(KSERR_NTFS_ROOT_NOT_DIR, KSERR_SEV_ERROR, 5, 48);
        break;
      case 6: r = CheckBitmapFile(f); break;
      case 7: r = CheckBoot(f); break;
      case 8: r = CheckBadClus(f); break;
      case 10: r = CheckUpcase(f); break;
      case 11:
        if (version_ >= 3) {
          dprintf("%s:     Checking extended index structure\n", kName);
          if (!(get_le16(f->buf.data(), FRS_FLAGS) & FRS_DIRECTORY))
            r = Log(KSERR_NTFS_ROOT_NOT_DIR, KSERR_SEV_ERROR, 11, 48);
          if (r == 0) r = CheckIndexRootFormat(f, 11);
        }
        break;
      default: break;
    }
  }
  // Works for record 0 as well, because CheckMft has just loaded the map. The test is made whether
  // or not the record is in use.
  if (r == 0 && haveMftMap_ && !mftMap_.IsSet(h)) r = Log(KSERR_NTFS_SYSTEM_FRS_FREE, KSERR_SEV_ERROR, h);
  rc = vol_->CloseFrs(&f);
  if (r == 0 && rc) r = Log(rc, KSERR_SEV_FATAL);
  return r;
}

// Walks the record's runs and turns the repairable findings into error objects. If the object
// comes back fixed, the claims are put back and the record is walked a second time. A result of 0
// with *counted false means the finding was logged and the caller should leave the record out of
// its totals.
int NtfsCheck::RunCheck(NTFS_FRS* f, bool* counted, uint32_t* clusters, uint32_t* slack) {
  *counted = false;
  const uint32_t n = f->number;
  NTCHK_RUNSTATE st;
  st.asRead = haveBitmap_ ? &asRead_ : nullptr;
  cleared_.clear();
  st.cleared = &cleared_;
  // Without a loaded bitmap both maps are passed as null, and the claims play no part in the walk.
  STATE_MAP* claim = haveBitmap_ ? &claim_ : nullptr;
  uint32_t type = 0;
  int rc = ntchkCheckRuns(f, claim, version_, clusters, slack, &type, &st);
  if (!st.complete) claimsIncomplete_ = true;
  if (rc == 0) {
    *counted = true;
    return 0;
  }
  // Marked before the kind of error is known; cleared again only if the walk after a repair
  // succeeds.
  reported_.Set(n);
  NTFS_ERROR* e = nullptr;
  int code = rc;
  int initRc = 0;
  // One code covers two cases. With clearSetInBitmap it is logged as files sharing clusters,
  // otherwise as a fault in the volume bitmap, each with its own repair object.
  if (rc == KSERR_NTFS_CLUSTER_CROSSLINKED && st.clearSetInBitmap) {
    code = KSERR_CROSSLINKED_FILES;
    e = new NTFS_CROSSLINK_ERROR(vol_.get(), n, type, code, KSERR_SEV_ERROR, fixable_);
    initRc = e ? e->Init() : KSERR_NO_MEMORY;
  } else if (rc == KSERR_NTFS_CLUSTER_CROSSLINKED) {
    e = new NTFS_VOLBITMAP_ERROR(vol_.get(), claim, n, code, KSERR_SEV_ERROR, fixable_);
    initRc = e ? e->Init() : KSERR_NO_MEMORY;
  } else if (rc == KSERR_NTFS_ATTR_SIZES) {
    e = new NTFS_GENERAL_ERROR(vol_.get(), n, code, KSERR_SEV_ERROR, fixable_);
    initRc = e ? e->Init(n, type) : KSERR_NO_MEMORY;
  } else {
    return LogFound(rc, KSERR_SEV_ERROR, n, type);
  }
  // The object could not be prepared, so no repair can be offered. The finding is still logged
  // under its own code, followed by a fatal parse error.
  if (initRc) {
    delete e;
    if (initRc == KSERR_NO_MEMORY && !e) return KSERR_NO_MEMORY;
    if (int r = Log(code, KSERR_SEV_ERROR)) return r;
    return Log(KSERR_PARSE_ERROR, KSERR_SEV_FATAL);
  }
  // With no error manager nobody takes the object over, so it is deleted here. Once LogError has
  // been called, this method no longer deletes it.
  if (!G_pErrorList) {
    delete e;
    return 0;
  }
  KSERROR* logged = e;
  uint32_t handle = 0;
  int r = G_pErrorList->LogError(logged, &handle);
  if (r) return r;
  // The object is fetched again by its handle and may be absent, so e is not used from here on. An
  // error that was not fixed leaves the record reported and uncounted.
  KSERROR* now = KSERRORHANDLER::GetErrorFromHandle(handle);
  if (!now || !now->fixed) return 0;
  if (code == KSERR_CROSSLINKED_FILES) {
    // A record the repair deleted is gone from the count; a kept one holds
    // the shared clusters alone now.
    if (!vol_->mftBitmap->IsSet(n)) return 0;
    // Shared clusters still set in the live bitmap go back into claim_, so the second walk of the
    // record that kept them can claim them.
    if (auto* x = dynamic_cast<NTFS_CROSSLINK_ERROR*>(now); x && x->xlinks && claim)
      for (const RUN_TAG* run = x->xlinks->first; run; run = run->next)
        for (uint32_t c = 0; c < run->len; ++c)
          if (vol_->volBitmap->IsSet(run->lcn + c)) claim->Set(run->lcn + c);
  }
  // The second walk starts from the claims the first one found.
  if (claim)
    for (const auto& [lcn, len] : cleared_) claim->SetRange(lcn, len);
  // A fresh state, so nothing from the first walk is carried over. No list of cleared runs is kept
  // this time, as there is no third walk.
  st = NTCHK_RUNSTATE{};
  st.asRead = haveBitmap_ ? &asRead_ : nullptr;
  rc = ntchkCheckRuns(f, claim, version_, clusters, slack, &type, &st);
  if (!st.complete) claimsIncomplete_ = true;
  if (rc == 0) {
    reported_.Clear(n);
    *counted = true;
    return 0;
  }
  // Uses the same split of the code as the first walk, but a second failure is only logged; no new
  // repair object is made.
  if (rc == KSERR_NTFS_CLUSTER_CROSSLINKED && st.clearSetInBitmap) rc = KSERR_CROSSLINKED_FILES;
  return LogFound(rc, KSERR_SEV_ERROR, n, type);
}

// A separate pass after all sixteen records were checked, because the walk needs the version and
// the volume bitmap. A record that cannot be opened is logged, and the pass goes on if the log
// allows it.
int NtfsCheck::SystemRuns() {
  for (uint32_t j = 0; j < 16; ++j) {
    NTFS_FRS* f = nullptr;
    int rc = Open(j, j <= 10, j > 10, &f);
    if (rc) {
      claimsIncomplete_ = true;
      if (int r = Log(rc, KSERR_SEV_ERROR)) return r;
    } else {
      int r = 0;
      if (InUseFile(f) && !ntfsIsExternalFrs(f->buf.data())) {
        bool counted = false;
        uint32_t clusters = 0, slack = 0;
        r = RunCheck(f, &counted, &clusters, &slack);
        if (r == 0 && counted) {
          // The root's clusters count as directory clusters and those of $BadClus as bad ones; the
          // other reserved records add to the system total.
          if (j == 5)
            dirClusters_ += clusters;
          else if (j == 8)
            badClusters_ = clusters;
          else
            systemClusters_ += clusters;
        }
      }
      rc = vol_->CloseFrs(&f);
      if (r == 0 && rc) r = Log(rc, KSERR_SEV_FATAL);
      if (r) return r;
    }
    // Second half of the bar: the record checks reported 1 to 16 of 32, this pass reports 17 to
    // 32.
    if (int r = inner_->Update(j + 17, 32)) return r;
  }
  return 0;
}

// Compares the record with the $MFT bitmap, then treats it as free, as an extension or as a base
// record. Only a base record whose runs passed reaches the name and attribute tests, and only one
// that passes those tests is added to the totals.
int NtfsCheck::UserRecord(uint32_t i, NTFS_FRS* f) {
  int r = 0;
  if (!InUseFile(f)) {
    // A record a repair of this check freed is free in the live bitmap too.
    if (haveMftMap_ && mftMap_.IsSet(i) && vol_->mftBitmap->IsSet(i))
      r = Log(KSERR_NTFS_FRS_MARKED_USED, KSERR_SEV_ERROR, i);
    return r;
  }
  if (haveMftMap_ && !mftMap_.IsSet(i) && (r = Log(KSERR_NTFS_FRS_MARKED_FREE, KSERR_SEV_ERROR, i))) return r;
  const uint8_t* rec = f->buf.data();
  // Record numbers are handled as 32 bits here, so the upper 16 bits of the base reference must be
  // zero before the low part is used.
  if (get_le16(rec, FRS_BASE_REF + 4) != 0) return Log(KSERR_NTFS_FILE_NUMBER_TOO_LARGE, KSERR_SEV_ERROR, i, 0);
  // An extension's runs are walked with its base record, so here it is enough that the base opens
  // and that the extension holds no attribute list of its own.
  if (ntfsIsExternalFrs(rec)) {
    const uint32_t base = get_le32(rec, FRS_BASE_REF);
    NTFS_FRS* b = nullptr;
    int rc = Open(base, true, false, &b);
    if (rc) {
      // The base's runs (this record's among them) are never walked.
      claimsIncomplete_ = true;
      return Log(rc, KSERR_SEV_ERROR);
    }
    vol_->CloseFrs(&b);
    if (HasAttr(f, NTFS_ATTRIBUTE_LIST, 0, nullptr)) return Log(KSERR_NTFS_NESTED_ATTR_LIST, KSERR_SEV_ERROR, base, 32);
    return 0;
  }
  bool counted = false;
  uint32_t clusters = 0, slack = 0;
  r = RunCheck(f, &counted, &clusters, &slack);
  if (r || !counted) return r;
  NTFS_ATTRIBUTE* fn = nullptr;
  std::vector<uint8_t> name;
  int rc = f->OpenAttribute(NTFS_FORM_ANY, NTFS_FILE_NAME, 0, nullptr, NTFS_ANY_INSTANCE, 0, &fn);
  if (rc == KSERR_NTFS_ATTR_MISSING) {
    r = Log(KSERR_NTFS_NO_FILE_NAME, KSERR_SEV_ERROR);
  } else if (rc) {
    r = Log(rc, KSERR_SEV_ERROR);
  } else {
    uint32_t len = 0;
    const uint8_t* v = fn->GetResidentAttrData(&len);
    if (!v)
      r = Log(KSERR_NTFS_MUST_BE_RESIDENT, KSERR_SEV_ERROR);
    else
      name.assign(v, v + len);
    rc = f->CloseAttribute(&fn);
    if (r == 0 && rc) r = Log(rc, KSERR_SEV_ERROR);
  }
  if (r) return r;
  if (!HasAttr(f, NTFS_STANDARD_INFORMATION, 0, nullptr) && (r = Log(KSERR_NTFS_NO_STD_INFO, KSERR_SEV_ERROR)))
    return r;
  const uint16_t flags = get_le16(rec, FRS_FLAGS);
  // An index that is not a directory keeps its root under $O, two characters, while a directory
  // uses $I30.
  const bool view = (flags & FRS_VIEW_INDEX) && !(flags & FRS_DIRECTORY);
  const bool hasRoot = HasAttr(f, NTFS_INDEX_ROOT, view ? 2 : 4, view ? ntfsCO : ntfsCI30);
  // Asks for unnamed data only, so a directory with named streams passes.
  const bool hasData = HasAttr(f, NTFS_DATA, 0, nullptr);
  const bool sizes =
      name.size() >= FN_NAME && (get_le64(name.data(), FN_ALLOC_SIZE) || get_le64(name.data(), FN_REAL_SIZE));
  if (flags & (FRS_DIRECTORY | FRS_VIEW_INDEX)) {
    if (!hasRoot) return Log(KSERR_NTFS_DIR_FLAG_SET, KSERR_SEV_ERROR, i);
    if (hasData) return Log(KSERR_NTFS_DIR_HAS_DATA, KSERR_SEV_ERROR, i, 128);
    if (sizes) return Log(KSERR_NTFS_INDEX_LENGTH, KSERR_SEV_ERROR, i, 48);
    dirMap_.Set(i);
    dirClusters_ += clusters;
    ++dirCount_;
    return 0;
  }
  if (!hasData) return Log(KSERR_NTFS_NO_DATA, KSERR_SEV_ERROR, i);
  if (hasRoot) return Log(KSERR_NTFS_DIR_FLAG_NOT_SET, KSERR_SEV_ERROR, i, 144);
  fileClusters_ += clusters;
  slackBytes_ += slack;
  ++fileCount_;
  return 0;
}

int NtfsCheck::UserRecords(PROGRESS& outer) {
  dprintf("%s: ...  OK\n", kName);
  dprintf("%s: Checking user file entries...\n", kName);
  const uint32_t records = vol_->GetMftRecords();
  // Must start where Run ended the first range. 304 is 16 times 19: the sixteen reserved records
  // get their share of the first 19 percent. 100 records give 3, and above 304 the quotient is 0
  // and is raised to 1.
  outer.SetRange(std::max<uint32_t>(1, 304 / std::max<uint32_t>(records, 1)), 19);
  inner_.reset(new PROGRESS(UIBRIDGE_CANCEL_ALLOWED));
  if (!inner_) return KSERR_NO_MEMORY;
  inner_->SetText(kTextUserFiles);
  if (haveMftMap_) dirMap_.Set(NTFS_ROOT_FRS);
  // Records 0 to 15 were handled by the two system passes.
  for (uint32_t i = 16; i < records; ++i) {
    NTFS_FRS* f = nullptr;
    int rc = Open(i, false, true, &f);
    if (rc) {
      // The records after this one are not walked: their claims stay unset.
      claimsIncomplete_ = true;
      return Log(rc, KSERR_SEV_ERROR);
    }
    int r = UserRecord(i, f);
    rc = vol_->CloseFrs(&f);
    if (r == 0 && rc) r = Log(rc, KSERR_SEV_ERROR);
    if (r) return r;
    // Progress, and with it the chance to cancel, comes once in 256 records.
    if (i % 256 == 0 && (r = inner_->Update(i - 15, records - 16))) return r;
  }
  return inner_->Update(100, 0);
}

// Reports what is left in claim_ after the run walks as ranges of lost clusters, then checks the
// padding bits behind the last cluster. The padding is checked even when the lost cluster search
// has to be left out.
int NtfsCheck::OrphanClusters() {
  dprintf("%s: ...  OK\n", kName);
  dprintf("%s: Checking for orphan clusters...\n", kName);
  if (!haveBitmap_) return 0;
  const uint32_t total = static_cast<uint32_t>(vol_->totalClusters);
  if (claimsIncomplete_) {
    dprintf("%s: Not every record's runs were walked: lost clusters are not looked for.\n", kName);
  } else {
    // Units still set were marked used and claimed by nobody; a repair of
    // this check may have freed some of them since.
    uint32_t c = claim_.GetNextSet(0, total);
    while (c != STATE_MAP_NONE) {
      uint32_t end = c;
      while (end < total && claim_.IsSet(end) && vol_->volBitmap->IsSet(end)) ++end;
      // An empty range means the cluster was freed in the live bitmap since it was loaded, so
      // there is nothing to report.
      if (end > c) {
        NTFS_LOSTCLUSTER_ERROR* e =
            new NTFS_LOSTCLUSTER_ERROR(vol_.get(), c, end - 1, KSERR_NTFS_LOST_CLUSTERS,
                                                      KSERR_SEV_ERROR, fixable_);
        const int initRc = e ? e->Init(c, end - 1) : KSERR_NO_MEMORY;
        if (initRc) {
          delete e;
          if (int r = Log(KSERR_FAT_LOST_CLUSTERS, KSERR_SEV_ERROR)) return r;
          return Log(KSERR_PARSE_ERROR, KSERR_SEV_FATAL);
        }
        KSERROR* logged = e;
        if (G_pErrorList) {
          if (int r = G_pErrorList->LogError(logged)) return r;
        } else {
          delete e;
        }
      }
      if (end >= total) break;
      // The unit at end is already known not to be lost, so the search resumes behind it: a range
      // of 100 to 103 leaves end at 104 and goes on at 105.
      c = claim_.GetNextSet(end + 1, total);
    }
  }
  // Bits past the last cluster have to be set, so that they are never taken for free space. With
  // 1000 clusters and 1024 bits loaded these are bits 1000 to 1023.
  for (uint32_t u = total; u < bitmapBits_; ++u)
    if (!asRead_.IsSet(u))
      if (int r = Log(KSERR_NTFS_BITMAP_OVERFLOW, KSERR_SEV_ERROR, u)) return r;
  return 0;
}

// Goes over all records from 0, the root and $Extend included, and walks the index of each base
// record in use with the directory flag. Bad index information becomes a repairable error object;
// other findings are logged by code.
int NtfsCheck::Indexes(PROGRESS& outer) {
  dprintf("%s: ...  OK\n", kName);
  dprintf("%s: Checking index structure...\n", kName);
  outer.SetRange(20, 100);
  inner_.reset(new PROGRESS(UIBRIDGE_CANCEL_ALLOWED));
  if (!inner_) return KSERR_NO_MEMORY;
  inner_->SetText(kTextIndexes);
  const uint32_t records = vol_->GetMftRecords();
  for (uint32_t d = 0; d < records; ++d) {
    // A record the user pass opened, with nothing written since, opens
    // again: its header alone says whether it is a directory to walk.
    uint8_t head[FRS_BASE_REF + 8];
    // Records below 16 are not peeked at but opened. If the peek gives no header, the record is
    // opened as well, so skipping needs positive proof that it is no directory.
    if (d >= 16 && vol_->PeekOpenedFrs(d, head, sizeof head) &&
        !(std::memcmp(head, "FILE", 4) == 0 && (get_le16(head, FRS_FLAGS) & FRS_IN_USE) &&
          !ntfsIsExternalFrs(head) && (get_le16(head, FRS_FLAGS) & FRS_DIRECTORY))) {
      if ((d % 256 == 0 || d + 1 == records))
        if (int r = inner_->Update(d + 1, records)) return r;
      continue;
    }
    NTFS_FRS* f = nullptr;
    int rc = Open(d, d < 11, true, &f);
    if (rc) {
      if (int r = Log(rc, KSERR_SEV_ERROR)) return r;
      continue;
    }
    int r = 0;
    if (InUseFile(f) && !ntfsIsExternalFrs(f->buf.data()) && (get_le16(f->buf.data(), FRS_FLAGS) & FRS_DIRECTORY)) {
      uint32_t named = 0;
      // Gets the possible parents and the records already reported for their runs. named receives
      // a record number that the repair object for bad index information needs.
      rc = ntchkCheckIndex(f, haveMftMap_ ? &dirMap_ : nullptr, &named, &reported_);
      if (rc == KSERR_NTFS_BAD_INDEX_INFO) {
        NTFS_BAD_INDEXINFO_ERROR* e = new NTFS_BAD_INDEXINFO_ERROR(
            vol_.get(), d, named, KSERR_NTFS_BAD_INDEX_INFO, KSERR_SEV_ERROR, fixable_);
        const int initRc = e ? e->Init(d, 144) : KSERR_NO_MEMORY;
        if (initRc) {
          // The object could not be prepared: the finding is logged without a repair, then a fatal
          // parse error follows if the log would go on.
          delete e;
          r = Log(KSERR_NTFS_BAD_INDEX_INFO, KSERR_SEV_ERROR);
          if (r == 0) r = Log(KSERR_PARSE_ERROR, KSERR_SEV_FATAL);
        } else if (G_pErrorList) {
          KSERROR* logged = e;
          r = G_pErrorList->LogError(logged);
        } else {
          delete e;
        }
      } else if (rc) {
        r = LogFound(rc, KSERR_SEV_ERROR, d, 144);
      }
    }
    rc = vol_->CloseFrs(&f);
    if (r == 0 && rc) r = Log(rc, KSERR_SEV_ERROR);
    if (r) return r;
    if ((d % 256 == 0 || d + 1 == records) && (r = inner_->Update(d + 1, records))) return r;
  }
  dprintf("%s: ...  OK\n", kName);
  return 0;
}

int NtfsCheck::Run() {
  // Cleared at the start, so a mark from an earlier check does not survive a good run; ntfsCheck
  // sets it again on failure.
  pi_->ulFlags &= ~PI_UNREADABLE;
  vol_.reset(new NTFS_VOLUME(pi_));
  if (!vol_) return KSERR_NO_MEMORY;
  // The last four values are the first four with 0x10 added, the hidden forms of the same
  // partition types.
  static const uint8_t kTypes[] = {1, 4, 6, 7, 0x11, 0x14, 0x16, 0x17};
  if (std::find(std::begin(kTypes), std::end(kTypes), pi_->ucType) == std::end(kTypes) || pi_->ucFsType != FS_NTFS)
    if (int r = Log(KSERR_NTFS_PARTITION, KSERR_SEV_FATAL)) return r;
  // A volume object that did not bind to the partition is reported as in use, and Init is not
  // tried.
  int rc = vol_->bound ? vol_->Init(0, 0, 0) : KSERR_VOLUME_IN_USE;
  // Nothing below can be looked at without the volume.
  if (rc) return First(Log(rc, KSERR_SEV_FATAL), rc);
  // The walks below read every record up to three times.
  vol_->EnableFrsCache();
  const uint8_t* b = vol_->boot;
  int r = 0;
  // These BIOS parameter fields (FAT count, root entries, 16-bit sector count, sectors per FAT)
  // have a meaning only on FAT and are zero on NTFS.
  if ((b[0x10] || get_le16(b, 0x11) || get_le16(b, 0x13) || get_le16(b, 0x16)) &&
      (r = Log(KSERR_NTFS_BOOT_SECTOR, KSERR_SEV_WARNING)))
    return r;
  dprintf("%s: Partition information\n", kName);
  dprintf("                   Sector size: %lu bytes\n", 512ul);
  dprintf("                   Cluster size: %lu bytes [%lu sector(s)]\n", static_cast<unsigned long>(vol_->clusterSize),
          static_cast<unsigned long>(vol_->sectsPerClust));
  dprintf("                   File Record size: %lu bytes\n", static_cast<unsigned long>(vol_->frsSize));
  dprintf("                   Beginning of file table: cluster %lu\n",
          static_cast<unsigned long>(get_le64(b, NTFS_BS_MFT_LCN)));
  dprintf("                   Partition Size: %lu clusters (%lu sectors)\n",
          static_cast<unsigned long>(vol_->totalClusters), static_cast<unsigned long>(pi_->ulSize));
  // The volume must not claim more sectors than the partition has.
  if (get_le32(b, NTFS_BS_TOTAL_SECTS) > pi_->ulSize && (r = Log(KSERR_NTFS_BOOT_SECTOR, KSERR_SEV_ERROR))) return r;

  PROGRESS outer(UIBRIDGE_CANCEL_ALLOWED);
  const uint32_t records = vol_->GetMftRecords();
  outer.SetRange(0, std::max<uint32_t>(1, 304 / std::max<uint32_t>(records, 1)));
  inner_.reset(new PROGRESS(UIBRIDGE_CANCEL_ALLOWED));
  if (!inner_) return KSERR_NO_MEMORY;
  inner_->SetText(kTextSystemFiles);
  dprintf("%s: Checking format of reserved file entries...\n", kName);
  for (uint32_t k = 0; k < 16; ++k) {
    // The order puts $Volume ahead of $LogFile, so progress goes by record number and steps from 4
    // back to 3 at that point.
    if ((r = CheckSystemRecord(ulSysOrder[k]))) return r;
    if ((r = inner_->Update(ulSysOrder[k] + 1, 32))) return r;
  }
  if ((r = SystemRuns())) return r;
  // Each phase drops its inner bar before the outer range is moved and the next inner bar is made.
  inner_.reset();
  if ((r = UserRecords(outer))) return r;
  inner_.reset();
  outer.SetRange(19, 20);
  inner_.reset(new PROGRESS(UIBRIDGE_CANCEL_ALLOWED));
  if (!inner_) return KSERR_NO_MEMORY;
  inner_->SetText(kTextLostClusters);
  // Needs the claims of both run passes, so it cannot move ahead of UserRecords.
  if ((r = OrphanClusters())) return r;
  if ((r = inner_->Update(100, 0))) return r;
  inner_.reset();
  if ((r = Indexes(outer))) return r;
  inner_.reset();
  return outer.Done();
}

// Leaves the caller's structure untouched if there is no volume, so it has to be called before the
// check object is released. After a cancelled check it holds the totals reached so far.
void NtfsCheck::FillStats(ntfs_chkdsk_tag* s) const {
  if (!s || !vol_) return;
  const uint64_t cs = vol_->clusterSize;
  const uint32_t total = static_cast<uint32_t>(vol_->totalClusters);
  *s = ntfs_chkdsk_tag{};
  s->ulFileClusters = fileClusters_;
  s->ulDirClusters = dirClusters_;
  s->ulSystemClusters = systemClusters_;
  s->ulUsedClusters = usedClusters_;
  s->ulTotalClusters = total;
  // The smaller value is subtracted, so the result cannot wrap below zero.
  s->ulFreeClusters = total - std::min(total, usedClusters_);
  s->ulBadClusters = badClusters_;
  s->ulFileCount = fileCount_;
  s->ulSystemFileCount = systemFileCount_;
  s->ulDirCount = dirCount_;
  s->ullSlackBytes = slackBytes_ & 0xFFFFFFFFu;
  const uint64_t fileBytes = uint64_t{fileClusters_} * cs;
  // Bytes in files are allocated bytes less slack: 10 clusters of 4096 with 1000 bytes of slack
  // give 39,960. The test keeps the difference from wrapping.
  s->ullFileBytes = fileBytes > s->ullSlackBytes ? fileBytes - s->ullSlackBytes : 0;
  s->ullDirBytes = uint64_t{dirClusters_} * cs;
  s->ullSystemBytes = uint64_t{systemClusters_} * cs;
  s->ullUsedBytes = uint64_t{usedClusters_} * cs;
  s->ullFreeBytes = uint64_t{s->ulFreeClusters} * cs;
  s->ullBadBytes = uint64_t{badClusters_} * cs;
  s->ullTotalBytes = uint64_t{total} * cs;
}

}  // namespace

int ntfsCheck(partition_info_tag* pi, ntfs_chkdsk_tag* stats, int lockFlag) {
  dprintf("\nntfsCheck ...");
  if (!pi) return KSERR_BAD_ARGUMENT;
  int ret = 0;
  {
    // The inner block ends the object's life, and so releases the volume, before the closing trace
    // and the return.
    NtfsCheck check(pi, lockFlag == 1 ? 0 : 1);
    ret = check.Run();
    const bool emptyList = !G_pErrorList || G_pErrorList->GetErrorCount() == 0;
    // A cancelled check with no errors logged says nothing against the volume, so it is treated
    // like a good one: statistics are filled in and the partition is not marked unreadable.
    if (ret == 0 || (ret == KSERR_CANCELLED && emptyList)) {
      check.FillStats(stats);
    } else {
      pi->ulFlags |= PI_UNREADABLE;
    }
  }
  dprintf("\nntfsCheck complete (ksRet == %lu)", static_cast<unsigned long>(static_cast<uint32_t>(ret)));
  return ret;
}
