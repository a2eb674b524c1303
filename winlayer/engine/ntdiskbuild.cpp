// Building "VirtualInfo" from the plan and the current "Information".
#include "winlayer/engine/ntdiskbuild.h"

#include <cstring>
#include <vector>

#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/le.h"
#include "engine/core/os/ntdiskinfo.h"
#include "platform/win32/win32api.h"

namespace {

using ul = unsigned long;

bool MountableBase(uint8_t t) { return t == 1 || t == 4 || t == 6 || t == 7 || t == 11 || t == 12 || t == 14; }

// The members of the FT area of a value: the byte offsets of the members'
// 16-byte records, walked within the area only.  False when the area's
// counts reach beyond it.
bool FtMembers(const std::vector<uint8_t>& v, uint32_t ftOffset, uint32_t ftSize, std::vector<uint32_t>* out) {
  out->clear();
  if (ftSize == 0) return true;
  // Summed in 64 bits, so that a large offset and size from the registry cannot wrap around and
  // pass the check.
  const uint64_t end = uint64_t{ftOffset} + ftSize;
  if (ftSize < FT_REGISTRY_HEADER_SIZE || end > v.size()) return false;
  const uint32_t components = get_le16(v.data(), ftOffset);
  uint64_t at = uint64_t{ftOffset} + FT_REGISTRY_HEADER_SIZE;
  for (uint32_t c = 0; c < components; ++c) {
    if (at + FT_DESCRIPTION_SIZE > end) return false;
    const uint32_t members = get_le16(v.data(), static_cast<size_t>(at));
    at += FT_DESCRIPTION_SIZE;
    // Checked for the whole member run before the loop, again in 64 bits, so the loop needs no
    // test of its own.
    if (at + uint64_t{members} * FT_MEMBER_SIZE > end) return false;
    for (uint32_t m = 0; m < members; ++m) {
      // The offset counts from the start of the value, not of the FT area; ntDiskInfoBuild relies
      // on that when it moves members to the new area.
      out->push_back(static_cast<uint32_t>(at));
      at += FT_MEMBER_SIZE;
    }
  }
  return true;
}

// The bytes must not lie inside the vector itself, because growing it may move its storage.
void Append(std::vector<uint8_t>* v, const uint8_t* p, size_t n) { v->insert(v->end(), p, p + n); }

}  // namespace

bool ntIsMountableType(uint8_t type) {
  // With the top bit set, the two high bits are masked off: 0x86 becomes 6 and 0xC7 becomes 7,
  // both mountable. 0x46 lacks the top bit and is refused.
  return MountableBase(type) || ((type & 0x80) && MountableBase(type & 0x3F));
}

// All four types also pass ntIsMountableType, so the builder's mountable test does not lose them
// before it asks this.
bool ntIsFtMemberType(uint8_t type) { return type == 0x86 || type == 0x87 || type == 0xC6 || type == 0xC7; }

// FT members refer to partitions by byte offset within the value, and those offsets shift when the
// disk area is rebuilt. So the offsets are first turned into disk and sector, the new value is put
// together, and they are then turned back. Nothing is written until all members have been
// resolved.
int ntDiskInfoBuild(const PLAN_VIEW& plan) {
  dprintf("\nntDiskInfoBuildVirtual ...");
  uint8_t* block = nullptr;
  uint32_t length = 0;
  int rc = ntDiskInfoRead(&block, &length);
  if (rc != 0) return rc;
  // The current value, with its FT members turned into (disk, sector) pairs.
  std::vector<uint8_t> cur(block, block + length);
  // The block can go at once, since the vector holds its own copy; the later error returns have
  // nothing to free.
  ntDiskInfoFree(&block);
  put_le32(cur.data(), DCH_CHECKSUM, 0);
  std::vector<NT_DISK_DESC> curDisks;
  if (ntDiskInfoDisks(cur.data(), static_cast<uint32_t>(cur.size()), &curDisks) != 0) return KSERR_DISKINFO_FORMAT;
  const uint32_t ftOffset = get_le32(cur.data(), DCH_FT_INFO_OFFSET);
  const uint32_t ftSize = get_le32(cur.data(), DCH_FT_INFO_SIZE);
  std::vector<uint32_t> members;
  if (!FtMembers(cur, ftOffset, ftSize, &members)) {
    dprintf("Error in FT part of HKLM\\SYSTEM\\DISK.\n");
    return KSERR_DISKINFO_FT;
  }
  for (uint32_t m : members) {
    uint32_t diskIndex = 0;
    uint8_t* dp = ntFindPartByOffset(cur.data(), static_cast<uint32_t>(cur.size()), get_le32(cur.data(), m + FTM_PARTITION_OFFSET),
                                     &diskIndex);
    if (!dp) {
      dprintf("Dangling FT entry in HKLM/SYSTEM/DISK.\n");
      return KSERR_DISKINFO_FT;
    }
    if (get_le32(dp, DP_FT_TYPE) == FT_NOT_A_MEMBER) {
      dprintf("Error in FT part of HKLM\\SYSTEM\\DISK.\n");
      return KSERR_DISKINFO_FT;
    }
    // A sector number past 32 bits cannot stand in the member's field.
    const uint64_t sector = get_le64(dp, DP_STARTING_OFFSET) / 512;
    // Both numbers must fit the fields that carry them: 32 bits for the sector, 16 for the disk
    // index.
    if (sector > UINT32_MAX || diskIndex > 0xFFFF) return KSERR_DISKINFO_FT;
    put_le32(cur.data(), m + FTM_PARTITION_OFFSET, static_cast<uint32_t>(sector));
    // The spare field carries the disk index until the last pass reads it and clears it. A
    // partition at byte 32256 of disk 1 is held as sector 63 and index 1.
    put_le16(cur.data(), m + FTM_SPARE, static_cast<uint16_t>(diskIndex));
  }

  // The new value, sized as it grows: header, then the disk area.
  std::vector<uint8_t> nv(cur.begin(), cur.begin() + DISK_CONFIG_HEADER_SIZE);
  put_le32(nv.data(), DCH_DISK_INFO_OFFSET, DISK_CONFIG_HEADER_SIZE);
  const uint8_t head[DISK_REGISTRY_HEADER_SIZE] = {};
  // A placeholder; the disk count goes in once the disks have been added.
  Append(&nv, head, sizeof head);
  uint32_t diskCount = 0;
  // Not reset per drive, so the numbers run on across the planned disks, starting at 1. Copied FT
  // entries keep their old number and do not advance it.
  uint16_t logical = 0;
  std::vector<uint32_t> signatures;
  for (size_t di = 0; di < plan.drives.size(); ++di) {
    const PLANNED_DRIVE& drive = plan.drives[di];
    // Kept as an offset, not a pointer, because appending entries may move the vector's storage.
    const size_t descAt = nv.size();
    uint8_t desc[DISK_DESCRIPTION_SIZE] = {};
    put_le32(desc, DD_SIGNATURE, drive.ulSignature);
    Append(&nv, desc, sizeof desc);
    uint16_t count = 0;
    for (const PLANNED_PARTITION& e : drive.entries) {
      if (!ntIsMountableType(e.ucPartType)) continue;
      uint8_t dp[DISK_PARTITION_SIZE] = {};
      if (ntIsFtMemberType(e.ucPartType)) {
        // The old entry is looked up by the drive's position in the plan and its start, so a
        // member is found only where both match the current value.
        const uint8_t* old = ntFindPartByStart(cur.data(), static_cast<uint32_t>(cur.size()), static_cast<uint32_t>(di),
                                               uint64_t{e.ulStartSect} * 512);
        if (!old) {
          // Nothing is known of it: no entry rather than undefined bytes.
          dprintf("FT Partition found that is not represented in the registry.  Continuing...\n");
          continue;
        }
        // Copied whole, so that the FT type, group and letter survive; the plan has no fields for
        // the first two.
        std::memcpy(dp, old, DISK_PARTITION_SIZE);
      } else {
        const bool lettered = (e.cDriveLetter >= 'A' && e.cDriveLetter <= 'Z') ||
                              (e.cDriveLetter >= 'a' && e.cDriveLetter <= 'z');
        put_le32(dp, DP_FT_TYPE, FT_NOT_A_MEMBER);
        // Widened before multiplying: sector 8388608 is byte 4294967296, which no longer fits 32
        // bits.
        put_le64(dp, DP_STARTING_OFFSET, uint64_t{e.ulStartSect} * 512);
        put_le64(dp, DP_LENGTH, uint64_t{e.ulNumSects} * 512);
        // Clearing bit 0x20 makes the letter upper case: 'd' (0x64) becomes 'D' (0x44). The '*' of
        // an unlettered partition gives 0.
        dp[DP_DRIVE_LETTER] = lettered ? static_cast<uint8_t>(e.cDriveLetter & ~0x20) : 0;
        dp[DP_ASSIGN_DRIVE_LETTER] = lettered ? 1 : 0;
        put_le16(dp, DP_LOGICAL_NUMBER, ++logical);
        put_le16(dp, DP_FT_GROUP, 0xFFFF);
        dp[DP_MODIFIED] = 1;
      }
      Append(&nv, dp, sizeof dp);
      // The count field has 16 bits; stopping at 0xFFFF keeps it from wrapping to 0.
      if (++count == 0xFFFF) break;
    }
    // Filled in afterwards, because skipped entries must not be counted.
    put_le16(nv.data(), descAt + DD_PARTITION_COUNT, count);
    signatures.push_back(drive.ulSignature);
    ++diskCount;
  }
  // Disks the plan does not show keep their descriptions.
  for (const NT_DISK_DESC& d : curDisks) {
    // A zero signature cannot tell one disk from another, so such a description is not carried
    // over.
    if (d.ulSignature == 0) continue;
    bool shown = false;
    for (uint32_t s : signatures) shown = shown || s == d.ulSignature;
    if (shown) continue;
    // A description and its partition entries lie one after the other, so one copy takes both.
    Append(&nv, cur.data() + d.ulOffset, DISK_DESCRIPTION_SIZE + size_t{d.ulPartitions} * DISK_PARTITION_SIZE);
    ++diskCount;
  }
  put_le16(nv.data(), DISK_CONFIG_HEADER_SIZE, static_cast<uint16_t>(diskCount));
  const uint32_t diskSize = static_cast<uint32_t>(nv.size() - DISK_CONFIG_HEADER_SIZE);
  put_le32(nv.data(), DCH_DISK_INFO_SIZE, diskSize);
  const uint32_t newFtOffset = static_cast<uint32_t>(nv.size());
  put_le32(nv.data(), DCH_FT_INFO_OFFSET, newFtOffset);
  put_le32(nv.data(), DCH_FT_INFO_SIZE, ftSize);
  // Copied from the edited value, so the members arrive holding sector and disk index, not their
  // old offsets.
  if (ftSize) Append(&nv, cur.data() + ftOffset, ftSize);
  // The members point at their partitions again, now in the new value.
  for (uint32_t m : members) {
    // Each member keeps its distance from the start of the area: with the area moved from 380 to
    // 500, a member at 400 is now at 520.
    const uint32_t at = m - ftOffset + newFtOffset;
    const uint32_t diskIndex = get_le16(nv.data(), at + FTM_SPARE);
    const uint64_t start = uint64_t{get_le32(nv.data(), at + FTM_PARTITION_OFFSET)} * 512;
    uint8_t* dp = ntFindPartByStart(nv.data(), static_cast<uint32_t>(nv.size()), diskIndex, start);
    // A member whose partition is no longer in the new value ends the build here, with the
    // registry still untouched.
    if (!dp) {
      dprintf("Dangling FT entry in new HKLM/SYSTEM/DISK.\n");
      return KSERR_DISKINFO_FT;
    }
    if (get_le32(dp, DP_FT_TYPE) == FT_NOT_A_MEMBER) {
      dprintf("Error in FT part of new HKLM\\SYSTEM\\DISK.\n");
      return KSERR_DISKINFO_FT;
    }
    // The difference is the entry's offset in the new value. It stays right because nothing is
    // appended after this point.
    put_le32(nv.data(), at + FTM_PARTITION_OFFSET, static_cast<uint32_t>(dp - nv.data()));
    put_le16(nv.data(), at + FTM_SPARE, 0);
  }

  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\DISK", 0, KEY_ALL_ACCESS, &key) == 0) {
    // The result is ignored: a missing value, like a key that cannot be opened, does not hold up
    // the write.
    RegDeleteValueA(key, "Backup_Info");
    RegCloseKey(key);
  }
  rc = ntDiskInfoWrite(nv.data(), static_cast<uint32_t>(nv.size()), 1);
  dprintf("\nntDiskInfoBuild complete (ksRet == %lu)", static_cast<ul>(rc));
  return rc;
}
