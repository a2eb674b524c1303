// Writers of new HPFS structures.
#include "engine/fs/hpfs/hpfswrite.h"

#include <algorithm>
#include <cstring>

#include "engine/core/disks/kslib.h"
#include "engine/core/files/cpcvt.h"
#include "engine/core/kernel/kserrtab.h"
#include "engine/core/kernel/le.h"
#include "engine/core/kernel/uniqueid.h"
#include "engine/core/os/oslayer.h"
#include "engine/fs/hpfs/hpfsalloc.h"
#include "engine/fs/hpfs/hpfsdisk.h"
#include "engine/fs/hpfs/hpfsvol.h"

// Builds the structures of a new HPFS volume: code page sectors, user ID table, hotfix list, root
// directory, boot sector and the signatures of the super and spare blocks. The writers share
// HpfsVars: they take sectors through its bitmaps or the assign calls, note the LSNs in SuperBlk
// or SpareBlk, and write their own sectors from a caller's scratch buffer. The two blocks
// themselves change in memory and are not written here. The root fnode's LSN and the hotfix list's
// LSN must already be in them when those writers run.
const uint8_t CodePage0[128] = {
    0x80, 0x9a, 0x90, 0xb6, 0x8e, 0xb7, 0x8f, 0x80, 0xd2, 0xd3, 0xd4, 0xd8, 0xd7, 0xde, 0x8e, 0x8f, 0x90, 0x92, 0x92,
    0xe2, 0x99, 0xe3, 0xea, 0xeb, 0x59, 0x99, 0x9a, 0x9d, 0x9c, 0x9d, 0x9e, 0x9f, 0xb5, 0xd6, 0xe0, 0xe9, 0xa5, 0xa5,
    0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf, 0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8,
    0xb9, 0xba, 0xbb, 0xbc, 0xbd, 0xbe, 0xbf, 0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc7, 0xc7, 0xc8, 0xc9, 0xca, 0xcb,
    0xcc, 0xcd, 0xce, 0xcf, 0xd1, 0xd1, 0xd2, 0xd3, 0xd4, 0x49, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xdb, 0xdc, 0xdd, 0xde,
    0xdf, 0xe0, 0xe1, 0xe2, 0xe3, 0xe5, 0xe5, 0xe6, 0xe8, 0xe8, 0xe9, 0xea, 0xeb, 0xed, 0xed, 0xee, 0xef, 0xf0, 0xf1,
    0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff};
// Upper-case map for bytes 0x80 to 0xFF, indexed by byte - 0x80, for the second code page entry
// (437). Accented letters mostly fold to plain ones here: 0x83 gives 0x41, where CodePage0 gives
// 0xB6.
const uint8_t CodePage1[128] = {
    0x80, 0x9a, 0x45, 0x41, 0x8e, 0x41, 0x8f, 0x80, 0x45, 0x45, 0x45, 0x49, 0x49, 0x49, 0x8e, 0x8f, 0x90, 0x92, 0x92,
    0x4f, 0x99, 0x4f, 0x55, 0x55, 0x59, 0x99, 0x9a, 0x9b, 0x9c, 0x9d, 0x9e, 0x9f, 0x41, 0x49, 0x4f, 0x55, 0xa5, 0xa5,
    0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf, 0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8,
    0xb9, 0xba, 0xbb, 0xbc, 0xbd, 0xbe, 0xbf, 0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xcb,
    0xcc, 0xcd, 0xce, 0xcf, 0xd0, 0xd1, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xdb, 0xdc, 0xdd, 0xde,
    0xdf, 0xe0, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xeb, 0xec, 0xed, 0xee, 0xef, 0xf0, 0xf1,
    0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff};

namespace {

// Our own boot code: the jump at the start of the sector lands here, and
// the machine halts (the volume holds no loader).
constexpr size_t kBootEntry = 0x4F;
const uint8_t kBootStub[] = {0xFA, 0xF4, 0xEB, 0xFD};  // cli; hlt; jmp hlt

constexpr uint16_t kCountry[2] = {0, 1};
constexpr uint16_t kPage[2] = {850, 437};
// The entries lie back to back in the data sector: 26 + 136 = 162, and the second ends at 298,
// well inside 512 bytes.
constexpr uint16_t kEntryOffset[2] = {26, 162};
constexpr uint32_t kCpEntryBytes = 136;

}  // namespace

uint32_t ksGetCurrentTime() {
  KS_DATE d{};
  KS_TIME t{};
  ksDateGet(&d);
  ksTimeGet(&t);
  const uint32_t years = d.usYear >= 1980 ? d.usYear - 1980u : 0u;
  // Packs a DOS date, year in the top seven bits, hence the cap at 127; 15 March 2024 gives 44 <<
  // 9 | 3 << 5 | 15 = 22639. Years before 1980 count as 1980.
  const uint16_t date = static_cast<uint16_t>((std::min<uint32_t>(years, 127) << 9) | ((d.ucMonth & 0xF) << 5) | (d.ucDay & 0x1F));
  // DOS time has two-second steps, so an odd second is rounded down.
  const uint16_t time = static_cast<uint16_t>((t.ucHour << 11) | ((t.ucMinute & 0x3F) << 5) | ((t.ucSecond / 2) & 0x1F));
  return DateToSecs(date, time);
}

// A suggestion of 0xFFFFFFFF means no preference. Otherwise the hint is set for this one search
// and reset even when it fails, so that it does not steer later assignments. Any failure becomes
// KSERR_HPFS_NO_SECTOR.
int GetBestRun(uint32_t suggestion, uint32_t* out, uint32_t count, uint32_t flags) {
  if (suggestion != 0xFFFFFFFFu) HpfsAssignSuggest(suggestion, flags & 3);
  const int rc = HpfsAssignSect(out, count, flags);
  if (suggestion != 0xFFFFFFFFu) HpfsAssignReset(HpfsVars.SectsOnVol());
  return rc != 0 ? KSERR_HPFS_NO_SECTOR : 0;
}

// Fills an empty directory's dirblk and the allocation part of its fnode. The dirblk is cleared
// here but the fnode is not, so the caller prepares the rest of it first. Nothing is written to
// disk.
void HpfsBuildDirblk(uint8_t* fnode, uint32_t fnodeLsn, uint8_t* dirblk, uint32_t dirblkLsn, uint32_t time) {
  uint8_t* ab = fnode + FN_ALBLK;
  ab[AB_FLAGS] = 0;
  ab[AB_FREE] = 7;
  ab[AB_USED] = 1;
  // Offset of the first free slot: the 8-byte header plus one 12-byte entry in use.
  put_le16(ab, AB_FREE_OFFSET, 20);
  put_le32(fnode, FN_DIR_TOP_DIRBLK, dirblkLsn);
  put_le32(fnode, FN_DIR_TOP_DIRBLK + 4, 0xFFFFFFFFu);
  std::memset(dirblk, 0, HPFS_DIRBLK_BYTES);
  put_le32(dirblk, 0, DIRBLK_SIG);
  // First free byte, behind both entries: 20 bytes of header + 36 + 32 = 88. It must change with
  // the entry lengths below.
  put_le32(dirblk, DB_FREE_OFFSET, 88);
  put_le32(dirblk, DB_CHANGE, 1);
  put_le32(dirblk, DB_PARENT, fnodeLsn);
  put_le32(dirblk, DB_SELF, dirblkLsn);
  uint8_t* e = dirblk + DB_ENTRIES;
  const uint32_t t = std::max(time, HPFS_TIME_1980);
  // An entry is 31 bytes plus its name, rounded up to a multiple of 4: 33 becomes 36 here, and the
  // end entry's 32 needs no rounding.
  put_le16(e, DE_LENGTH, 36);
  e[DE_FLAGS] = DEF_SPECIAL;
  e[DE_ATTR] = 0x10;
  put_le32(e, DE_FNODE, fnodeLsn);
  put_le32(e, DE_MOD_TIME, t);
  put_le32(e, DE_ACCESS_TIME, t);
  put_le32(e, DE_CREATE_TIME, t);
  e[DE_NAME_LEN] = 2;
  e[DE_NAME] = e[DE_NAME + 1] = 0x01;
  e += 36;
  put_le16(e, DE_LENGTH, 32);
  e[DE_FLAGS] = DEF_END;
  e[DE_NAME_LEN] = 1;
  e[DE_NAME] = 0xFF;
}

// Reserves the spare sectors for hot fixing and writes their list. Scratch must hold 4 sectors,
// and SP_HOTFIX_LIST must already name the list's place.
int ConvertHotFixes(uint8_t* scratch) {
  HPFSVARS& v = HpfsVars;
  const uint32_t sects = v.SectsOnVol();
  const uint32_t n = HpfsMaxHotfixes(sects);
  std::memset(scratch, 0, 4 * HPFS_SECT);
  uint32_t found = 0;
  for (uint64_t s = 24; found < n; ++s) {
    if (s >= sects) return KSERR_NO_DISK_SPACE;
    if (!HpfsIsFree(static_cast<uint32_t>(s))) continue;
    AllocBits(static_cast<uint32_t>(s), 1);
    // The list starts with n slots for the replaced sectors, left 0 as none is in use; the spares
    // follow. With n = 100 the first spare goes to byte 400.
    put_le32(scratch, 4 * size_t{n + found}, static_cast<uint32_t>(s));
    ++found;
  }
  put_le32(v.SpareBlk, SP_HOTFIXES_USED, 0);
  put_le32(v.SpareBlk, SP_MAX_HOTFIXES, n);
  return SmallCacheWrite(get_le32(v.SpareBlk, SP_HOTFIX_LIST), scratch, 4);
}

void HpfsCreateCP(uint8_t* info, uint8_t* data, uint32_t lsnData) {
  std::memset(info, 0, HPFS_SECT);
  std::memset(data, 0, HPFS_SECT);
  put_le32(data, 0, CPD_SIG);
  put_le16(data, 4, 2);
  put_le16(data, 6, 0);
  put_le32(info, 0, CPI_SIG);
  put_le32(info, 4, 2);
  put_le32(info, 8, 0);
  put_le32(info, 12, 0);
  for (int i = 0; i < 2; ++i) {
    uint8_t* e = data + kEntryOffset[i];
    put_le16(e, 0, kCountry[i]);
    put_le16(e, 2, kPage[i]);
    put_le16(e, 4, 0);
    std::memcpy(e + 6, i == 0 ? CodePage0 : CodePage1, 128);
    // The sum covers all 136 bytes, including the two zero bytes behind the table, so it is taken
    // once the entry is complete. The same value goes into both sectors.
    const uint32_t sum = HpfsComputeChksum(e, kCpEntryBytes);
    put_le32(data, 8 + 4 * size_t(i), sum);
    put_le16(data, 20 + 2 * size_t(i), kEntryOffset[i]);
    uint8_t* ie = info + 16 + 16 * size_t(i);
    put_le16(ie, 0, kCountry[i]);
    put_le16(ie, 2, kPage[i]);
    put_le32(ie, 4, sum);
    put_le32(ie, 8, lsnData);
    put_le16(ie, 12, static_cast<uint16_t>(i));
    put_le16(ie, 14, 0);
  }
}

int ConvertCodePage(uint8_t* scratch, uint32_t flags) {
  HPFSVARS& v = HpfsVars;
  uint32_t data = 0, info = 0;
  // Both sectors are assigned before anything is built, because the info sector records the LSN of
  // the data sector.
  if (HpfsAssignSect(&data, 1, flags | HPFS_ASSIGN_MARK) != 0) return KSERR_NO_DISK_SPACE;
  if (HpfsAssignSect(&info, 1, flags | HPFS_ASSIGN_MARK) != 0) return KSERR_NO_DISK_SPACE;
  HpfsCreateCP(scratch, scratch + HPFS_SECT, data);
  put_le32(v.SpareBlk, SP_CODE_PAGE_INFO, info);
  put_le32(v.SpareBlk, SP_CODE_PAGES, 2);
  int rc = SmallCacheWrite(info, scratch, 1);
  if (rc == 0) rc = SmallCacheWrite(data, scratch + HPFS_SECT, 1);
  return rc;
}

int ConvertUserID(uint8_t* scratch, uint32_t suggestion, uint32_t flags) {
  uint32_t lsn = 0;
  // The flags go through unchanged; HPFS_ASSIGN_MARK is not added here as it is in
  // ConvertCodePage.
  if (int rc = GetBestRun(suggestion, &lsn, 8, flags)) return rc;
  put_le32(HpfsVars.SuperBlk, SB_USER_ID_TABLE, lsn);
  std::memset(scratch, 0, 8 * HPFS_SECT);
  return SmallCacheWrite(lsn, scratch, 8);
}

// Scratch holds 5 sectors: the fnode, then the 4 of the dirblk. The caller has already chosen both
// places.
int CreateRootFnodeDirblk(uint8_t* scratch, uint32_t rootDirblk) {
  const uint32_t root = get_le32(HpfsVars.SuperBlk, SB_ROOT_FNODE);
  uint8_t* fn = scratch;
  uint8_t* db = scratch + HPFS_SECT;
  std::memset(fn, 0, HPFS_SECT);
  put_le32(fn, 0, FNODE_SIG);
  // The root has no directory above it, so it is its own parent.
  put_le32(fn, FN_PARENT, root);
  fn[FN_FLAGS] = 1;
  put_le16(fn, FN_EA_OFFSET, FN_EA_AREA);
  HpfsBuildDirblk(fn, root, db, rootDirblk, ksGetCurrentTime());
  // Must follow HpfsBuildDirblk, which clears the whole dirblk.
  put_le32(db + DB_ENTRIES, DE_FILE_SIZE, 5);
  int rc = SmallCacheWrite(root, fn, 1);
  if (rc == 0) rc = SmallCacheWrite(rootDirblk, db, HPFS_DIRBLK_SECTS);
  return rc;
}

int CreateHpfsBoot(partition_info_tag* pi, uint32_t handle, const char* label) {
  uint8_t* bs = HpfsVars.Bs;
  const disk_info_tag* disk = pi->pDisk;
  // Sectors 1 to 7 of the boot code: nothing of ours lives there.
  uint8_t zero[7 * HPFS_SECT] = {};
  int rc = ksLogWrite(handle, 1, zero, 7);
  if (rc != 0) return rc;
  // The short jump ends at offset 2, and 2 + 0x4D = 0x4F, which is kBootEntry; change both
  // together.
  bs[0] = 0xEB;
  bs[1] = 0x4D;
  bs[2] = 0x90;
  std::memcpy(bs + 3, "OS2 20.0", 8);
  put_le16(bs, 11, 512);
  bs[13] = 8;
  put_le16(bs, 14, 1);
  bs[16] = 0;
  put_le16(bs, 17, 512);
  // Zero here makes HpfsBootSects take the 32-bit count set below.
  put_le16(bs, BS_SECTS, 0);
  bs[21] = 0xF8;
  put_le16(bs, 22, 0);
  put_le16(bs, BS_SECTS_PER_TRACK, disk ? disk->usSectsPerTrack : 0);
  put_le16(bs, BS_HEADS, disk ? disk->usHeads : 0);
  put_le32(bs, BS_HIDDEN, (pi->ulFlags & PI_LOGICAL) && disk ? disk->usSectsPerTrack : pi->ulStart);
  put_le32(bs, BS_HUGE_SECTS, pi->ulSize);
  bs[36] = 0x80;
  bs[37] = 0;
  bs[BS_BOOT_SIG] = 0x28;
  // A serial already in HpfsVars.Bs is kept; only 0 gets a new one.
  if (get_le32(bs, BS_SERIAL) == 0) put_le32(bs, BS_SERIAL, GimmeUniqueID());
  std::memset(bs + BS_LABEL, ' ', BS_LABEL_LEN);
  if (label && label[0]) {
    char win[BS_LABEL_LEN + 1] = {};
    std::strncpy(win, label, BS_LABEL_LEN);
    char dos[BS_LABEL_LEN + 1] = {};
    cpcvt(CP_DOS, dos, CP_WIN, win, sizeof dos);
    dos[BS_LABEL_LEN] = '\0';
    for (size_t i = 0; i < BS_LABEL_LEN && dos[i]; ++i) {
      uint8_t c = static_cast<uint8_t>(dos[i]);
      if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 32);
      // The label is in the DOS code page by now, so the high half is folded by table: 0x81
      // becomes 0x9A. The rest of the field keeps its blanks.
      if (c >= 0x80) c = CodePage0[c - 0x80];
      bs[BS_LABEL + i] = c;
    }
  }
  std::memcpy(bs + BS_FS_TYPE, "HPFS    ", 8);
  // Clears everything behind the file system name, so the stub and the 0x55 0xAA signature have to
  // be set after it.
  std::memset(bs + 62, 0, HPFS_SECT - 62);
  std::memcpy(bs + kBootEntry, kBootStub, sizeof kBootStub);
  bs[510] = 0x55;
  bs[511] = 0xAA;
  return ksLogWrite(handle, 0, bs, 1);
}

void CreateSuperSpare(int tested) {
  HPFSVARS& v = HpfsVars;
  put_le32(v.SuperBlk, SB_SIG1, SB_SIG1_VALUE);
  put_le32(v.SuperBlk, SB_SIG2, SB_SIG2_VALUE);
  v.SuperBlk[SB_VERSION] = 2;
  // The new value is worked out from the old one and the volume's size, so SuperBlk must hold the
  // old byte.
  v.SuperBlk[SB_FUNC_VERSION] = HpfsFuncVersion(v.SuperBlk[SB_FUNC_VERSION], v.SectsOnVol());
  put_le32(v.SpareBlk, SP_SIG1, SP_SIG1_VALUE);
  put_le32(v.SpareBlk, SP_SIG2, SP_SIG2_VALUE);
  v.SpareBlk[SP_FLAGS] = tested ? 0 : SPF_NOT_TESTED;
}

void UpdatePiVolume(partition_info_tag* pi, const uint8_t* bs) {
  pi->ulSerial = get_le32(bs, BS_SERIAL);
  char dos[BS_LABEL_LEN + 1] = {};
  std::memcpy(dos, bs + BS_LABEL, BS_LABEL_LEN);
  // Strips blanks and zeros from the end alone, so "MY DISK    " becomes "MY DISK"; an all-blank
  // label becomes empty.
  for (size_t n = BS_LABEL_LEN; n > 0 && (dos[n - 1] == ' ' || dos[n - 1] == '\0'); --n) dos[n - 1] = '\0';
  std::memset(pi->szLabel, 0, sizeof pi->szLabel);
  cpcvt(CP_WIN, pi->szLabel, CP_DOS, dos, sizeof pi->szLabel);
  pi->szLabel[sizeof pi->szLabel - 1] = '\0';
}
