// Bringing NT's DISK value up to date: in the boot-time program the swap of
// the prepared value in the SYSTEM hive files, elsewhere the full rebuild of
// "Information" from NT's drive layouts.
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/disks/kslib.h"
#include "engine/core/disks/records.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/ksmem.h"
#include "engine/core/kernel/le.h"
#include "engine/core/os/ntdiskinfo.h"
#include "engine/core/os/ntstage.h"
#include "engine/core/os/osdevice.h"

namespace {

using ul = unsigned long;

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Sizes of the rebuild's working blocks.
constexpr uint32_t kNewInfoBlockSize = 100000;
constexpr uint32_t kLayoutBlockSize = 100000;
constexpr uint32_t kLayoutRequestSize = 50000;

// The offsets (within the area) of every member record of a fault-tolerance
// area; false when its components do not fit in it.
bool FtMembers(const uint8_t* ft, uint32_t size, std::vector<uint32_t>* members) {
  members->clear();
  if (size == 0) return true;
  if (size < FT_REGISTRY_HEADER_SIZE) return false;
  const uint32_t components = get_le16(ft, 0);
  uint64_t pos = FT_REGISTRY_HEADER_SIZE;
  for (uint32_t c = 0; c < components; ++c) {
    if (pos + FT_DESCRIPTION_SIZE > size) return false;
    const uint32_t count = get_le16(ft, pos);
    const uint64_t next = pos + FT_DESCRIPTION_SIZE + uint64_t{count} * FT_MEMBER_SIZE;
    if (next > size) return false;
    for (uint32_t m = 0; m < count; ++m)
      members->push_back(static_cast<uint32_t>(pos + FT_DESCRIPTION_SIZE + uint64_t{m} * FT_MEMBER_SIZE));
    pos = next;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// The rebuild.

namespace {

// Set when the last swap found the key without any prepared value.
int gNothingPrepared = 0;

// Makes the prepared value current in the SYSTEM hive files of the Windows
// partition.  Both names must be there before anything is written:
// "Information" renamed alone would leave NT without any drive-letter data.
int SwapHiveValues() {
  char windows[1024];
  const uint32_t n = GetWindowsDirectory(windows, sizeof windows);
  if (n == 0 || n > sizeof windows) {
    dprintf("\nntDiskInfoRebuild: the Windows directory is not known.");
    return KSERR_FILE_CANT_OPEN;
  }
  partition_info_tag* pi = GetWindowsPartition();
  const std::string system = std::string(windows) + "\\SYSTEM32\\CONFIG\\system";
  // A run that goes on after a restart may find the swap done already.
  uint32_t steps = 0, missing = 0;
  const int ret = ntSwapDiskValues(pi, system.c_str(), &steps, &missing, ntResumedRun());
  gNothingPrepared = ret == KSERR_DISKINFO_FORMAT && steps == 0 && missing == 1;
  if (ret != 0) return ret;

  const std::string alt = system + ".alt";
  uint32_t failed = 0;
  const int altRet = ntSwapDiskValues(pi, alt.c_str(), nullptr, &failed, ntResumedRun());
  if (altRet != 0) {
    if (failed == 0)
      dprintf("\nntDiskInfoRebuild:  Error %lu renaming Information to Backup_Info in SYSTEM.ALT.",
              static_cast<ul>(altRet));
    else
      dprintf("\nntDiskInfoRebuild:  Error %lu renaming VirtualInfo to Information in SYSTEM.ALT.",
              static_cast<ul>(altRet));
  }
  return 0;
}

// A fault-tolerance member of the current value, by its disk and start.
struct FtRef {
  uint32_t memberPos;   // within the fault-tolerance area
  uint32_t diskIndex;   // in the current value
  uint32_t signature;   // of that disk
  uint64_t start;       // bytes
};

// The disk of `disks` to use for a disk known by signature and index in
// another value: the one with that signature, else the same index.
int MatchDisk(const std::vector<uint32_t>& signatures, uint32_t signature, uint32_t index) {
  if (signature != 0)
    for (size_t i = 0; i < signatures.size(); ++i)
      if (signatures[i] == signature) return static_cast<int>(i);
  return index < signatures.size() ? static_cast<int>(index) : -1;
}

class Rebuild {
 public:
  explicit Rebuild(bool formSignatures) : formSignatures_(formSignatures) {}
  ~Rebuild() {
    ntDiskInfoFree(&h_);
    void* p = n_;
    ksFreeMemory(&p);
    p = layout_;
    ksFreeMemory(&p);
  }

  int Run() {
    if (int rc = ntDiskInfoRead(&h_, &hLen_)) return rc;
    std::vector<NT_DISK_DESC> hDisks;
    ntDiskInfoDisks(h_, hLen_, &hDisks);  // checked by the read
    for (const NT_DISK_DESC& d : hDisks) hSignatures_.push_back(d.ulSignature);

    void* p = nullptr;
    if (hLen_ > kNewInfoBlockSize || ksGetMemory(kNewInfoBlockSize, &p) != 0 || !p) {
      dprintf("\nntDiskInfoRebuild: #1 Out of memory error trying to update HKLM\\SYSTEM\\DISK.\n");
      return 3;
    }
    n_ = static_cast<uint8_t*>(p);
    std::memset(n_, 0, kNewInfoBlockSize);
    std::memcpy(n_, h_, hLen_);
    put_le32(n_, DCH_CHECKSUM, 0);

    if (int rc = ReadFtMembers()) return rc;

    // A fresh disk area.
    put_le32(n_, DCH_DISK_INFO_OFFSET, DISK_CONFIG_HEADER_SIZE);
    put_le32(n_, DCH_DISK_INFO_SIZE, DISK_REGISTRY_HEADER_SIZE);
    put_le32(n_, DISK_CONFIG_HEADER_SIZE, 0);
    p = nullptr;
    if (ksGetMemory(kLayoutBlockSize, &p) != 0 || !p) {
      dprintf("\nntDiskInfoRebuild: #2 Out of memory error trying to update HKLM\\SYSTEM\\DISK.\n");
      return 3;
    }
    layout_ = static_cast<uint8_t*>(p);

    pos_ = DISK_CONFIG_HEADER_SIZE + DISK_REGISTRY_HEADER_SIZE;
    disk_info_tag* d = nullptr;
    ksGetDiskInfo(&d);
    for (uint32_t i = 0; d && i < KS_MAX_DISKS; d = d->pNext, ++i) {
      bool inconsistent = false;
      if (int rc = AddDisk(d, i, &inconsistent)) return rc;
      if (inconsistent) return 0;  // nothing is written
    }
    // Disks that are not there now keep their data.
    const std::vector<uint32_t> current = nSignatures_;
    for (size_t i = 0; i < hDisks.size(); ++i) {
      bool present = false;
      for (uint32_t s : current) present = present || s == hDisks[i].ulSignature;
      if (present) continue;
      const uint64_t bytes = DISK_DESCRIPTION_SIZE + uint64_t{hDisks[i].ulPartitions} * DISK_PARTITION_SIZE;
      if (!Room(bytes)) return 3;
      std::memcpy(n_ + pos_, h_ + hDisks[i].ulOffset, bytes);
      pos_ += static_cast<uint32_t>(bytes);
      nSignatures_.push_back(hDisks[i].ulSignature);
    }
    if (nSignatures_.size() > 0xFFFF) return 3;
    put_le16(n_, DISK_CONFIG_HEADER_SIZE, static_cast<uint16_t>(nSignatures_.size()));
    const uint32_t diskSize = pos_ - DISK_CONFIG_HEADER_SIZE;
    put_le32(n_, DCH_DISK_INFO_SIZE, diskSize);

    // The rest of the header, and the fault-tolerance area behind the disks.
    for (uint32_t f : {DCH_FT_STRIPE_WIDTH, DCH_FT_POOL_SIZE, DCH_NAME_OFFSET, DCH_NAME_SIZE})
      put_le32(n_, f, get_le32(h_, f));
    const uint32_t ftSize = static_cast<uint32_t>(ft_.size());
    put_le32(n_, DCH_FT_INFO_OFFSET, pos_);
    put_le32(n_, DCH_FT_INFO_SIZE, ftSize);
    if (ftSize != 0) {
      if (!Room(ftSize)) return 3;
      const uint32_t ftPos = pos_;
      std::memcpy(n_ + ftPos, ft_.data(), ftSize);
      const uint32_t nLen = ftPos + ftSize;
      for (const FtRef& m : members_) {
        const int disk = MatchDisk(nSignatures_, m.signature, m.diskIndex);
        uint8_t* part = disk < 0 ? nullptr : ntFindPartByStart(n_, nLen, static_cast<uint32_t>(disk), m.start);
        if (!part) {
          dprintf("Dangling FT entry in new HKLM/SYSTEM/DISK.\n");
          return KSERR_DISKINFO_FT;
        }
        if (get_le32(part, DP_FT_TYPE) == FT_NOT_A_MEMBER) {
          dprintf("Error in FT part of new HKLM\\SYSTEM\\DISK.\n");
          return KSERR_DISKINFO_FT;
        }
        put_le16(n_, ftPos + m.memberPos + FTM_SPARE, 0);
        put_le32(n_, ftPos + m.memberPos + FTM_PARTITION_OFFSET, static_cast<uint32_t>(part - n_));
      }
      pos_ += ftSize;
    }

    const uint32_t nLen = pos_;
    if (nLen <= hLen_ && std::memcmp(n_, h_, nLen) == 0) {
      dprintf("\nntDiskInfoRebuild: HKLM\\SYSTEM\\DISK is up to date.");
      return 0;
    }
    return ntDiskInfoWrite(n_, nLen, 0);
  }

 private:
  static int Outgrown() {
    dprintf("\nntDiskInfoRebuild: the new HKLM\\SYSTEM\\DISK data outgrows %lu bytes.\n",
            static_cast<ul>(kNewInfoBlockSize));
    return 3;
  }
  bool Room(uint64_t bytes) const {
    if (pos_ + bytes <= kNewInfoBlockSize) return true;
    Outgrown();
    return false;
  }

  // The current value's fault-tolerance members, each by its disk and start.
  int ReadFtMembers() {
    const uint32_t ftOfs = get_le32(h_, DCH_FT_INFO_OFFSET);
    const uint32_t ftSize = get_le32(h_, DCH_FT_INFO_SIZE);
    if (ftSize == 0) return 0;
    ft_.assign(h_ + ftOfs, h_ + ftOfs + ftSize);  // inside the value: checked by the read
    std::vector<uint32_t> positions;
    if (!FtMembers(ft_.data(), ftSize, &positions)) {
      dprintf("Error in FT part of HKLM\\SYSTEM\\DISK.\n");
      return KSERR_DISKINFO_FT;
    }
    for (uint32_t m : positions) {
      uint32_t disk = 0;
      const uint8_t* part = ntFindPartByOffset(h_, hLen_, get_le32(ft_.data(), m + FTM_PARTITION_OFFSET), &disk);
      if (!part) {
        dprintf("Dangling FT entry in HKLM/SYSTEM/DISK.\n");
        return KSERR_DISKINFO_FT;
      }
      if (get_le32(part, DP_FT_TYPE) == FT_NOT_A_MEMBER) {
        dprintf("Error in FT part of HKLM\\SYSTEM\\DISK.\n");
        return KSERR_DISKINFO_FT;
      }
      const uint64_t start = get_le64(part, DP_STARTING_OFFSET);
      members_.push_back({m, disk, hSignatures_[disk], start});
      // The member holds its disk and first sector until the new offsets are known.
      put_le16(ft_.data(), m + FTM_SPARE, static_cast<uint16_t>(disk));
      put_le32(ft_.data(), m + FTM_PARTITION_OFFSET, static_cast<uint32_t>(start / 512));
    }
    return 0;
  }

  // Adds the description of one disk from NT's drive layout.
  int AddDisk(disk_info_tag* d, uint32_t index, bool* inconsistent) {
    if (!Room(DISK_DESCRIPTION_SIZE)) return 3;
    const uint32_t descPos = pos_;
    uint32_t signature = d->ulDiskSignature;
    if (signature == 0 && !formSignatures_) {
      dprintf("\nntDiskInfoRebuild: disk %lu has no signature; its MBR is left as it is.", static_cast<ul>(index));
    } else if (signature == 0) {
      signature = ntFormDiskSignature(d);
      if (int rc = ntWriteMbrDiskSignature(d, signature)) return rc;
      d->ulDiskSignature = signature;
    }
    std::memset(layout_, 0, kLayoutRequestSize);
    if (int rc = ntGetDriveLayout(d->hDevice, layout_, kLayoutRequestSize)) {
      dprintf("\nntDiskInfoRebuild: Error %lu getting the drive layout\n", static_cast<ul>(rc));
      return rc;
    }
    const int hDisk = MatchDisk(hSignatures_, signature, index);
    const uint32_t fits = (kLayoutRequestSize - NT_DRIVE_LAYOUT_HEADER_SIZE) / NT_PARTITION_INFO_SIZE;
    const uint32_t records = get_le32(layout_, 0) < fits ? get_le32(layout_, 0) : fits;
    uint32_t parts = 0, ftMet = 0;
    for (uint32_t r = 0; r < records; ++r) {
      const uint8_t* rec = layout_ + NT_DRIVE_LAYOUT_HEADER_SIZE + r * NT_PARTITION_INFO_SIZE;
      const uint8_t type = rec[24];
      if (!ntQueryCanMount(type, FS_UNKNOWN)) continue;
      const uint64_t start = get_le64(rec, 0);
      const uint64_t p = uint64_t{descPos} + DISK_DESCRIPTION_SIZE + uint64_t{parts} * DISK_PARTITION_SIZE;
      if (p + DISK_PARTITION_SIZE > kNewInfoBlockSize) return Outgrown();
      if (type == 0x86 || type == 0x87 || type == 0xC6 || type == 0xC7) {
        const uint8_t* old = hDisk < 0 ? nullptr : ntFindPartByStart(h_, hLen_, static_cast<uint32_t>(hDisk), start);
        if (!old) {
          dprintf("Inconsistency between PI and HKLM/SYSTEM/DISK for FT part.\n");
          *inconsistent = true;
          return 0;
        }
        std::memcpy(n_ + p, old, DISK_PARTITION_SIZE);
        ++ftMet;
      } else {
        uint8_t* q = n_ + p;
        std::memset(q, 0, DISK_PARTITION_SIZE);
        put_le32(q, DP_FT_TYPE, FT_NOT_A_MEMBER);
        put_le64(q, DP_STARTING_OFFSET, start);
        put_le64(q, DP_LENGTH, get_le64(rec, 8));
        const char letter = LetterAt(d, start);
        q[DP_DRIVE_LETTER] = static_cast<uint8_t>(letter);
        q[DP_ASSIGN_DRIVE_LETTER] = letter ? 1 : 0;
        put_le16(q, DP_LOGICAL_NUMBER, static_cast<uint16_t>(get_le32(rec, 20) - ftMet));
        put_le16(q, DP_FT_GROUP, 0xFFFF);
        q[DP_MODIFIED] = 1;
      }
      ++parts;
    }
    put_le16(n_, descPos + DD_PARTITION_COUNT, static_cast<uint16_t>(parts));
    put_le16(n_, descPos + 2, 0);
    put_le32(n_, descPos + DD_SIGNATURE, signature);
    pos_ = descPos + DISK_DESCRIPTION_SIZE + parts * DISK_PARTITION_SIZE;
    nSignatures_.push_back(signature);
    return 0;
  }

  // The drive letter of the disk's first record that starts at that byte offset.
  static char LetterAt(const disk_info_tag* d, uint64_t start) {
    if (start % 512 != 0) return 0;
    for (const partition_info_tag* pi : Records(d)) {
      if (pi->ulStart != start / 512) continue;
      return IsLetter(pi->cDriveLetter) ? Upper(pi->cDriveLetter) : 0;
    }
    return 0;
  }

  bool formSignatures_;
  uint8_t* h_ = nullptr;  // the current value
  uint32_t hLen_ = 0;
  std::vector<uint32_t> hSignatures_;
  uint8_t* n_ = nullptr;  // the new value
  uint32_t pos_ = 0;      // end of what the new value holds so far
  std::vector<uint32_t> nSignatures_;
  uint8_t* layout_ = nullptr;
  std::vector<uint8_t> ft_;  // the current fault-tolerance area, members by disk and sector
  std::vector<FtRef> members_;
};

}  // namespace

int ntDiskInfoRebuild(int formSignatures) {
  dprintf("\nntDiskInfoRebuild ...");
  int ret = 0;
  if (nt2ndRebootNeeded()) {
    ret = SwapHiveValues();
  } else {
    Rebuild rebuild(formSignatures != 0);
    ret = rebuild.Run();
  }
  dprintf("\nntDiskInfoRebuild complete (ksRet == %lu).", static_cast<ul>(ret));
  return ret;
}


int ntDiskSwapFoundNothingPrepared() { return gNothingPrepared; }
