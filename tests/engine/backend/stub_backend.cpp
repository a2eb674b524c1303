// The stub back end: every call of the OS layer, over memory.
#include "tests/engine/backend/stub_backend.h"

#include <cstdlib>
#include <cstring>
#include <vector>
#include <map>
#include <set>
#include <utility>

#include "engine/core/disks/kscheck2.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/os/oslayer.h"

namespace stub {
namespace {

// An in-memory implementation of the engine's OS layer. Tests fill the shared disk list and letter
// map through the stub functions; the engine then opens a disk by number, and the handle it gets
// is the address of a field inside that disk's element. Sector reads, writes and verifies find
// their way back to the image through that address and share one bounds-checked copy routine.
// Counters and a set of live heap blocks record activity across calls. Disks must be added before
// they are opened, and clearing the list ends the life of their handles.
struct Disk {
  std::vector<uint8_t> bytes;
  uint32_t heads = 0;
  uint32_t spt = 0;
  int handle = 0;  // what hDevice points at
};

std::vector<Disk>& Disks() {
  static std::vector<Disk> disks;
  return disks;
}
std::map<char, std::pair<int, uint32_t>>& Letters() {
  static std::map<char, std::pair<int, uint32_t>> letters;
  return letters;
}
std::set<void*>& Blocks() {
  static std::set<void*> blocks;
  return blocks;
}
Counters g_count;

// The stub's failure for anything it cannot do: a system status it has no
// code for.
constexpr int kFailed = KSERR_NT_BASE + 1;

// Matches by address and never dereferences hDevice, so a handle that belongs to no listed disk
// yields null.
Disk* DiskOf(const disk_info_tag* d) {
  if (!d || !d->hDevice) return nullptr;
  for (Disk& disk : Disks())
    if (&disk.handle == d->hDevice) return &disk;
  return nullptr;
}

int Transfer(disk_info_tag* d, uint32_t sector, uint8_t* buf, uint32_t count, bool write) {
  Disk* disk = DiskOf(d);
  // A null buffer passes when count is 0, since phyVerify's empty scratch vector may have null
  // data().
  if (!disk || (!buf && count != 0)) return KSERR_BAD_ARGUMENT;
  const uint64_t off = uint64_t{sector} * 512;
  const uint64_t len = uint64_t{count} * 512;
  // The 64-bit products cannot wrap. In a 1024-byte image, sector 1 with count 1 ends at 1024 and
  // passes; count 2 ends at 1536 and fails before a byte is copied.
  if (off + len > disk->bytes.size()) return kFailed;
  if (write) {
    // Counted after the range check, so a refused write leaves the counter alone.
    ++g_count.writes;
    std::memcpy(disk->bytes.data() + off, buf, len);
  } else {
    std::memcpy(buf, disk->bytes.data() + off, len);
  }
  return 0;
}

}  // namespace

void Reset() {
  Disks().clear();
  Letters().clear();
  // Blocks() is not cleared here, so its count must survive too; zeroing it would let later frees
  // drive it negative.
  const int blocks = g_count.heapBlocks;
  g_count = Counters{};
  g_count.heapBlocks = blocks;
}

void AddDisk(std::vector<uint8_t> image, uint32_t heads, uint32_t sectsPerTrack) {
  // Handles point into the vector's elements: make room once so they stay put.
  Disks().reserve(KS_MAX_DISKS);
  Disks().push_back(Disk{std::move(image), heads, sectsPerTrack, 0});
}

// An out-of-range number, negative ones included, makes at() throw. The reference shows later
// writes and lasts until Reset().
const std::vector<uint8_t>& DiskBytes(int disk) { return Disks().at(static_cast<size_t>(disk)).bytes; }

// Setting a letter again replaces its entry. GetDriveAndSector builds its keys from 'A', so
// letters belong here in upper case.
void SetLetter(char letter, int disk, uint32_t startSect) { Letters()[letter] = {disk, startSect}; }

const Counters& Count() { return g_count; }

}  // namespace stub

using stub::Disks;
using stub::Letters;
using stub::g_count;

int osOpenLibrary() { return 0; }

uint32_t osQueryNumDisks() { return static_cast<uint32_t>(Disks().size()); }

int osOpenDisk(uint32_t diskNum, HANDLE* handle, KS_DISK_GEOMETRY* geometry) {
  // Past the last disk, handle and geometry stay untouched.
  if (diskNum >= Disks().size()) return KS_OSDISK_END;
  stub::Disk& d = Disks()[diskNum];
  *handle = &d.handle;
  geometry->ulHeads = d.heads;
  geometry->ulSectsPerTrack = d.spt;
  // Rounds down to whole cylinders and needs nonzero heads and spt: 24675840 bytes are 48195
  // sectors, which at 255 * 63 = 16065 per cylinder give 3.
  geometry->ullCylinders = d.bytes.size() / 512 / (uint64_t{d.heads} * d.spt);
  return 0;
}

// Handles point into elements that Disks() owns, so closing releases nothing.
void osCloseHandle(HANDLE) {}

int phyRead(disk_info_tag* disk, uint32_t sector, void* buf, uint32_t count) {
  return stub::Transfer(disk, sector, static_cast<uint8_t*>(buf), count, false);
}
int phyWrite(disk_info_tag* disk, uint32_t sector, const void* buf, uint32_t count) {
  // The cast only fits Transfer's shared parameter; with write set, the buffer is just read.
  return stub::Transfer(disk, sector, static_cast<uint8_t*>(const_cast<void*>(buf)), count, true);
}

// Reads into a scratch buffer, so success means that the range lies inside the image.
int phyVerify(disk_info_tag* disk, uint32_t sector, uint32_t count) {
  std::vector<uint8_t> scratch(size_t{count} * 512);
  return stub::Transfer(disk, sector, scratch.data(), count, false);
}

// The sum is unsigned so that it wraps instead of overflowing: 0xC0000001 becomes 0xC0002711, and
// status 0 becomes 10000.
int ksConvertNtStatusErr(NTSTATUS status) { return static_cast<int>(static_cast<uint32_t>(status) + 10000u); }

int osLockVolume(partition_info_tag* pi) {
  ++g_count.locks;
  pi->hVolume = nullptr;
  return 0;
}
int osUnlockVolume(partition_info_tag*) {
  ++g_count.unlocks;
  return 0;
}

int ksRequestRestart(const char*) { return stub::kFailed; }
int ksReboot(const char*) { return stub::kFailed; }

// Date and time are constants, so results do not depend on when a test runs.
int ksDateGet(KS_DATE* date) {
  *date = KS_DATE{1, 1, 2000, 6};
  return 0;
}
int ksTimeGet(KS_TIME* time) {
  *time = KS_TIME{};
  return 0;
}
uint64_t ntfsGetCurrentTime() { return 0; }

void* osHeapAlloc(uint32_t size) {
  void* p = std::malloc(size);
  if (p) {
    stub::Blocks().insert(p);
    ++g_count.heapBlocks;
  }
  return p;
}
bool osHeapFree(void* block) {
  // Erasing first means that null, a foreign pointer or a block already freed returns false
  // without reaching free() or the counter.
  if (stub::Blocks().erase(block) == 0) return false;
  std::free(block);
  --g_count.heapBlocks;
  return true;
}
// Recognises just the exact start address of a live block; a pointer into its middle gives 6.
int CheckPtr(void* p) { return stub::Blocks().count(p) ? 0 : 6; }
uint32_t QueryCorePhys() { return 64u << 20; }
uint32_t ksQueryCoreAvail() { return 32u << 20; }
uint32_t ksQueryCoreOpt() { return 24u << 20; }

HANDLE osDebugLogOpen(const char*) { return nullptr; }
bool osDebugLogWrite(HANDLE, const char*, uint32_t) { return false; }
void osDebugLogClose(HANDLE) {}

FILE_BASE* osNewHostFile() { return nullptr; }
HANDLE ksFileOpen(const char*, const char*) { return nullptr; }
int ksFileClose(HANDLE) { return -1; }
uint32_t ksFileRead(HANDLE, void*, uint32_t) { return 0; }
uint32_t ksFileWrite(HANDLE, const void*, uint32_t) { return 0; }

int ntGetDriveLayout(HANDLE, void*, uint32_t) { return stub::kFailed; }
int ntGetPartitionInfo(HANDLE, void*, uint32_t) { return stub::kFailed; }
int ntGetPartitionInfoFromDL(char, void*, uint32_t) { return KSERR_NT_PART_NOT_FOUND; }
int ntCreateSymbolicLink(char, int, int) { return stub::kFailed; }
int ntDeleteSymbolicLink(char) { return 0; }

int GetDriveAndSector(int letterNum, int* diskNum, uint32_t* startSect) {
  // Letter numbers start at 1, so 3 looks up 'C'.
  const auto it = Letters().find(static_cast<char>('A' + letterNum - 1));
  // An unmapped letter leaves both outputs unchanged.
  if (it == Letters().end()) return KSERR_NO_LETTER_PARTITION;
  *diskNum = it->second.first;
  *startSect = it->second.second;
  return 0;
}

uint32_t GetWindowsDirectory(char*, uint32_t) { return 0; }
uint32_t GetSystemDirectory(char*, uint32_t) { return 0; }
// No Windows here: the library marks no Windows partition.
int IsWindowsRunning() { return 0; }
int IsDosShellRunning() { return 0; }
int osIsNetworkDrive(char) { return 0; }
uint32_t osGetVersion() { return 0; }

int osNotifyMount(partition_info_tag*) { return 0; }
int osNotifyDelete(partition_info_tag*) { return 0; }
int osNotifyDismount(partition_info_tag*) { return 0; }
int osNotifyCreate(partition_info_tag*, int, char) { return 0; }
int osFormatsItself(uint8_t) { return 0; }
int osFormatVolume(partition_info_tag*, uint8_t, const char*, uint32_t) { return 1; }

int ntDiskInfoRead(uint8_t** block, uint32_t* length) {
  // Outputs are cleared before the failure is returned, so the caller holds no block; either
  // pointer may be null.
  if (block) *block = nullptr;
  if (length) *length = 0;
  return stub::kFailed;
}
void ntDiskInfoFree(uint8_t** block) {
  if (block) *block = nullptr;
}
int ntDiskInfoWrite(const uint8_t*, uint32_t, int) { return stub::kFailed; }
// The same value for each disk and call.
uint32_t ntFormDiskSignature(disk_info_tag*) { return 0x5EED0001u; }
