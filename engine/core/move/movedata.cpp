// The data move of the move driver: MoveVolume and the VolumeMove object it
// runs for each call (windows sized from the engine's memory, the order that
// never overwrites data not yet read, the tests for bad sectors while the
// move can still stop), and the volume, check and forced-transfer helpers the
// drivers share with it.
#include "engine/core/move/ksmove.h"
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <vector>
#include "engine/core/disks/enbtman.h"
#include "engine/core/disks/kscheck2.h"
#include "engine/core/disks/records.h"
#include "engine/core/kernel/fsdriver.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/kserror.h"
#include "engine/core/disks/ksfree.h"
#include "engine/core/disks/kslegal.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksmem.h"
#include "engine/core/os/osdevice.h"
#include "engine/core/disks/kspart.h"
#include "engine/core/kernel/progress.h"
#include "engine/core/kernel/uibridge.h"
#include "engine/core/move/movecommon.h"

namespace {

using movecommon::Complete;
using movecommon::kDiskSect;
using movecommon::kOpMove;
using movecommon::UL;

constexpr uint32_t kForceTries = 10;
// The window of a move whose memory is all taken by the volume and its map.
constexpr uint64_t kMinWindowBytes = 64 * 1024;

// ---------------------------------------------------------------------------
// Forced transfers.

uint32_t ForceIo(uint32_t handle, uint8_t* buf, uint32_t first, uint32_t count, uint32_t bytesPerSect, bool write) {
  const uint32_t scale = (bytesPerSect >= kDiskSect && bytesPerSect % kDiskSect == 0) ? bytesPerSect / kDiskSect : 1;
  const uint64_t unitBytes = uint64_t{scale} * kDiskSect;
  const uint64_t diskFirst = uint64_t{first} * scale;
  const uint64_t diskCount = uint64_t{count} * scale;
  auto io = [&](uint64_t sector, uint8_t* p, uint64_t n) {
    if (sector + n > UINT32_MAX) return KSERR_UNEXPECTED;
    return write ? ksLogWrite(handle, static_cast<uint32_t>(sector), p, static_cast<uint32_t>(n))
                 : ksLogRead(handle, static_cast<uint32_t>(sector), p, static_cast<uint32_t>(n));
  };
  if (count == 0 || io(diskFirst, buf, diskCount) == 0) return 0;

  partition_info_tag* pi = nullptr;
  ksQueryLogPi(handle, &pi);
  uint32_t skipped = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* p = buf + i * unitBytes;
    const uint64_t sector = diskFirst + uint64_t{i} * scale;
    int rc = 0;
    for (uint32_t t = 0; t < kForceTries; ++t)
      if ((rc = io(sector, p, scale)) == 0) break;
    if (rc == 0) continue;
    ++skipped;
    // Another sector's stale bytes must not take its place.
    if (!write) std::memset(p, 0, unitBytes);
    dprintf("%s: sector %lu of the volume (disk sector %lu) %s, skipped (error %lu)\n",
            write ? "ForceWrite" : "ForceRead", UL(sector), UL(pi ? pi->ulStart + sector : sector),
            write ? "could not be written" : "could not be read", UL(static_cast<uint32_t>(rc)));
  }
  return skipped;
}

// ---------------------------------------------------------------------------
// The data move, one object per call of MoveVolume.

class VolumeMove {
 public:
  VolumeMove(partition_info_tag* target, partition_info_tag* source, uint32_t* state, uint32_t mode, uint32_t flags)
      : t_(target), s_(source), state_(state), mode_(mode), flags_(flags) {}

  ~VolumeMove() {
    copyProg_.reset();
    FreeBuffer();
    if (th_ != VOLUME_NO_HANDLE) ksLogClose(th_);
    // Deleting the volume clears the volume field of the record it is bound
    // to (the source's, or after SetPi the target's).
    delete vol_;
    outer_.reset();
  }

  int Run();

 private:
  // A stretch of used units.
  struct Stretch {
    uint32_t unit;
    uint32_t count;
  };

  int TestTarget();
  int CopyData(STATE_MAP* map, uint32_t spu, uint32_t units);
  int Transfer(const std::vector<Stretch>& runs, uint32_t spu);
  int Read(uint32_t sector, uint8_t* buf, uint32_t count);
  int Write(uint32_t sector, const uint8_t* buf, uint32_t count);
  int FindBadSource(uint32_t sector, uint32_t count, int rc);
  int TestUnread();
  void FreeBuffer() {
    if (buffer_) ksFreeMemory(&buffer_);
  }

  partition_info_tag* t_;
  partition_info_tag* s_;
  uint32_t* state_;
  uint32_t mode_;
  uint32_t flags_;
  uint32_t size_ = 0;          // the source's saved size
  bool raw_ = false;
  bool unformatted_ = false;
  bool overlap_ = false;
  bool up_ = false;
  uint64_t work_ = 0;          // sectors read and written, for the test's share
  uint32_t share_ = 0;         // percent of the progress the test takes
  std::unique_ptr<PROGRESS> outer_;
  std::unique_ptr<PROGRESS> copyProg_;
  uint32_t th_ = VOLUME_NO_HANDLE;
  VOLUME_BASE* vol_ = nullptr;
  BAD_SECT_LIST bad_;
  void* buffer_ = nullptr;
  uint32_t unread_ = 0;
  uint32_t unwritten_ = 0;
  // Progress of the copy: sectors read and written against the total.
  uint64_t done_ = 0;
  uint64_t total_ = 0;
  // The source sectors a raw move has read so far, as sorted disjoint
  // stretches [first, end): a few, since its windows follow one another.
  std::vector<std::pair<uint64_t, uint64_t>> read_;
  void NoteRead(uint64_t first, uint64_t end);
};

void VolumeMove::NoteRead(uint64_t first, uint64_t end) {
  auto it = std::lower_bound(read_.begin(), read_.end(), std::make_pair(first, end));
  it = read_.insert(it, {first, end});
  // Joins the neighbours that touch or overlap.
  if (it != read_.begin() && std::prev(it)->second >= it->first) {
    auto prev = std::prev(it);
    prev->second = std::max(prev->second, it->second);
    it = std::prev(read_.erase(it));
  }
  while (std::next(it) != read_.end() && std::next(it)->first <= it->second) {
    it->second = std::max(it->second, std::next(it)->second);
    read_.erase(std::next(it));
  }
}

int VolumeMove::Run() {
  // The checked volume is ours from here on, whatever happens.
  if (flags_ & MOVE_FLAG_MOUNTED) vol_ = s_->pVolume;
  *state_ = MOVE_STATE_UNDOABLE;
  outer_.reset(new PROGRESS(UIBRIDGE_CANCEL_ALLOWED));
  if (!outer_) return KSERR_NO_MEMORY;
  size_ = s_->ulSavedSize;
  if (size_ == 0 || uint64_t{size_} > t_->ulSize) return KSERR_BAD_ARGUMENT;
  int rc = ksLogOpen(t_, &th_);
  if (rc != 0) return rc;
  if (flags_ & MOVE_FLAG_MOUNTED) {
    if (!vol_) return KSERR_BAD_ARGUMENT;
    dprintf("MoveVolume: moving with the volume the check mounted\n");
  } else {
    rc = MountVolume(s_, &flags_, &vol_);
    if (rc != 0) return rc;
  }
  raw_ = (flags_ & MOVE_FLAG_RAW) != 0;
  unformatted_ = !raw_ && s_->ucFsType == FS_UNFORMATTED;

  if (flags_ & MOVE_FLAG_COPY) {
    flags_ |= MOVE_FLAG_DOWN;
  } else {
    if (t_->pDisk != s_->pDisk || t_->ulStart == s_->ulStart) return KSERR_BAD_ARGUMENT;
    up_ = t_->ulStart > s_->ulStart;
    flags_ |= up_ ? MOVE_FLAG_UP : MOVE_FLAG_DOWN;
    const uint64_t dist = up_ ? t_->ulStart - s_->ulStart : s_->ulStart - t_->ulStart;
    overlap_ = dist < size_;
    if (overlap_) flags_ |= MOVE_FLAG_OVERLAP;
  }
  dprintf("MoveVolume: from %lu to %lu, %lu sectors, flags %#lx\n", UL(s_->ulStart), UL(t_->ulStart), UL(size_),
          UL(flags_));

  uint64_t used = size_;
  if (!raw_ && s_->ulUsed != 0 && s_->ulUsed < size_) used = s_->ulUsed;
  work_ = unformatted_ ? 2 : 2 * used;

  if ((mode_ & MOVE_MODE_TEST_BAD_SECTS) || raw_) {
    rc = TestTarget();
    if (rc != 0) return rc;
  }

  STATE_MAP* map = nullptr;
  uint32_t spu = 0, units = 0;
  rc = vol_->BeginMove(&map, &bad_, t_, &spu, &units);
  if (rc != 0) return rc;
  // What the file system tells must fit the source and the map.
  if (!map || spu == 0 || units > map->GetUnitCapacity() || uint64_t{units} * spu > size_) {
    dprintf("MoveVolume: the volume's map does not fit the partition (%lu units of %lu sectors)\n", UL(units),
            UL(spu));
    return KSERR_BAD_ARGUMENT;
  }
  rc = CopyData(map, spu, units);
  // The file system's own work after the copy takes memory of its own.
  FreeBuffer();
  if (rc != 0) return rc;

  // The volume now lives at the new place.
  rc = vol_->SetPi(t_);
  if (rc != 0) return rc;
  rc = vol_->EndMove(&bad_);
  if (rc != 0) return rc;
  const uint32_t spanned = t_->ulSize;
  t_->ulSize = size_;
  rc = vol_->UpdateHiddenSects();
  t_->ulSize = spanned;
  if (rc != 0) return rc;
  *state_ = MOVE_STATE_DONE;
  outer_->Done();
  ksSeeIfRebootNeededAndSetFlag(kOpMove, s_);
  if (unread_ || unwritten_) {
    dprintf("MoveVolume: completed with errors: %lu sectors could not be read, %lu could not be written\n",
            UL(unread_), UL(unwritten_));
    return KSERR_MOVED_WITH_ERRORS;
  }
  return 0;
}

// The surface test before the copy.  It reads only what the copy will not read
// itself: the new area outside the old one.  A sector of the old area that
// cannot be read is met by the copy instead, under the copy's rules: before the
// point of no return the move stops (a raw one with 1035), after it the sector
// is skipped and the move ends with 1050.  A raw move, which cannot place data
// around a bad sector, tries the places it has not read yet at the point of no
// return (TestUnread).
int VolumeMove::TestTarget() {
  uint32_t first = 0;
  uint32_t count;
  const uint64_t dist = up_ ? t_->ulStart - s_->ulStart : s_->ulStart - t_->ulStart;
  if (unformatted_) {
    count = 1;
  } else if (!overlap_) {
    count = size_;
  } else if (!up_) {
    count = static_cast<uint32_t>(dist);
  } else {
    count = static_cast<uint32_t>(dist);
    first = static_cast<uint32_t>(size_ - dist);
  }
  share_ = static_cast<uint32_t>(uint64_t{count} * 100 / (uint64_t{count} + work_));

  int rc;
  {
    std::unique_ptr<PROGRESS> testProg(new PROGRESS(UIBRIDGE_CANCEL_ALLOWED));
    if (!testProg) return KSERR_NO_MEMORY;
    testProg->SetRange(0, share_);
    rc = bad_.TestSects(th_, first, count,
                        (mode_ & MOVE_MODE_TEST_BAD_SECTS) ? KSTXT_CHECKING_BAD_SECTORS : KSTXT_VERIFYING_DESTINATION,
                        raw_ ? 1 : BAD_SECT_NO_LIMIT);
  }
  for (uint32_t i = 0; i < bad_.ulCount; ++i) {
    bad_.pulEntries[i] += t_->ulStart;
    dprintf("Bad physical sector # %ld\n", static_cast<long>(bad_.pulEntries[i]));
  }
  return rc;
}

// Just before the first write into the old area of a raw move: the sectors of
// the old area that are also places of the new one, and that the copy has not
// read yet, are tried now.  Past this point a bad one could no longer stop the
// move, and the sector of data written over it would be lost.  The first bad
// one stops the move with 1035 while the table can still be put back.  (A bad
// sector of the old area alone costs nothing but itself: the copy skips it.)
int VolumeMove::TestUnread() {
  // The new area within the old one, in sectors of the old.
  const uint64_t dist = up_ ? t_->ulStart - s_->ulStart : s_->ulStart - t_->ulStart;
  const uint64_t lo = up_ ? dist : 0;
  const uint64_t hi = up_ ? size_ : size_ - dist;
  // The gaps between what was read, within it.
  std::vector<std::pair<uint64_t, uint64_t>> gaps;
  uint64_t at0 = lo;
  for (const auto& r : read_) {
    if (r.first >= hi) break;
    if (r.first > at0) gaps.push_back({at0, r.first - at0});
    at0 = std::max(at0, r.second);
  }
  if (at0 < hi) gaps.push_back({at0, hi - at0});
  const uint32_t at = total_ ? static_cast<uint32_t>(done_ * 100 / total_) : 0;
  std::unique_ptr<PROGRESS> prog(new PROGRESS(UIBRIDGE_CANCEL_ALLOWED));
  if (!prog) return KSERR_NO_MEMORY;
  prog->SetRange(at, at);
  for (const auto& [first, count] : gaps) {
    BAD_SECT_LIST found;
    const int rc = found.TestSects(vol_->handle, static_cast<uint32_t>(first), static_cast<uint32_t>(count),
                                   KSTXT_VERIFYING_DESTINATION, 1);
    for (uint32_t i = 0; i < found.ulCount; ++i)
      dprintf("Bad physical sector # %ld\n", static_cast<long>(uint64_t{s_->ulStart} + found.pulEntries[i]));
    if (rc != 0) return rc;
  }
  return 0;
}

// A read of the copy failed while the move can still be given up.  For a raw
// volume, whose every sector must arrive, the failing stretch is tested as the
// surface test would, and its first bad sector stops the move with 1035.
int VolumeMove::FindBadSource(uint32_t sector, uint32_t count, int rc) {
  if (!raw_) return rc;
  BAD_SECT_LIST found;
  const int testRc = found.TestSects(vol_->handle, sector, count, KSTXT_VERIFYING_DESTINATION, 1);
  for (uint32_t i = 0; i < found.ulCount; ++i)
    dprintf("Bad physical sector # %ld\n", static_cast<long>(uint64_t{s_->ulStart} + found.pulEntries[i]));
  // Every sector read alone: the failure was not the medium's.
  return testRc != 0 ? testRc : rc;
}

int VolumeMove::Read(uint32_t sector, uint8_t* buf, uint32_t count) {
  if (raw_) NoteRead(sector, uint64_t{sector} + count);
  if (*state_ == MOVE_STATE_DONE) {
    unread_ += ForceRead(vol_->handle, buf, sector, count, kDiskSect);
    return 0;
  }
  const int rc = ksLogRead(vol_->handle, sector, buf, count);
  return rc == 0 ? 0 : FindBadSource(sector, count, rc);
}

int VolumeMove::Write(uint32_t sector, const uint8_t* buf, uint32_t count) {
  if (*state_ == MOVE_STATE_DONE) {
    unwritten_ += ForceWrite(th_, buf, sector, count, kDiskSect);
    return 0;
  }
  return ksLogWrite(th_, sector, buf, count);
}

// Reads the runs into the buffer one after another, then writes them: the
// bytes are still in the processor's cache when they go out.
int VolumeMove::Transfer(const std::vector<Stretch>& runs, uint32_t spu) {
  const uint32_t progTotal = static_cast<uint32_t>(std::min<uint64_t>(total_, UINT32_MAX));
  auto update = [&](uint32_t n) {
    done_ += n;
    // Counted on the same scale as the total.
    const uint32_t at =
        total_ > UINT32_MAX ? static_cast<uint32_t>(done_ * UINT32_MAX / total_) : static_cast<uint32_t>(done_);
    const int answer = copyProg_->Update(at, progTotal);
    return *state_ == MOVE_STATE_DONE ? 0 : answer;
  };
  auto* buf = static_cast<uint8_t*>(buffer_);
  uint8_t* p = buf;
  for (const Stretch& r : runs) {
    const uint32_t n = r.count * spu;
    int rc = Read(r.unit * spu, p, n);
    if (rc == 0) rc = update(n);
    if (rc != 0) return rc;
    p += uint64_t{n} * kDiskSect;
  }
  const uint64_t oldFirst = s_->ulStart;
  const uint64_t oldEnd = oldFirst + size_;
  p = buf;
  for (const Stretch& r : runs) {
    const uint32_t n = r.count * spu;
    const uint32_t sector = r.unit * spu;
    const uint64_t tFirst = uint64_t{t_->ulStart} + sector;
    if (*state_ != MOVE_STATE_DONE && overlap_ && tFirst < oldEnd && tFirst + n > oldFirst) {
      // This write reaches the old area: from here on the move can only go on.
      int rc = raw_ ? TestUnread() : 0;
      if (rc != 0) return rc;
      rc = copyProg_->DisableCancel();
      if (rc != 0) return rc;
      *state_ = MOVE_STATE_DONE;
      dprintf("MoveVolume: writing into the old area at sector %lu: no way back\n", UL(tFirst));
    }
    int rc = Write(sector, p, n);
    if (rc == 0) rc = update(n);
    if (rc != 0) return rc;
    p += uint64_t{n} * kDiskSect;
  }
  return 0;
}

// The memory a move may take is shared by everything it holds: the volume's
// tables, the map, the bad-sector list and the data.  The window is what is
// left (at most MOVE_MAX_WINDOW_BYTES); it orders the moves and places the
// point of no return, and the data goes through a buffer of at most
// MOVE_TRANSFER_BYTES of it.
int VolumeMove::CopyData(STATE_MAP* map, uint32_t spu, uint32_t units) {
  if (units == 0) return 0;
  const uint64_t unitBytes = uint64_t{kDiskSect} * spu;
  const uint64_t bound = uint64_t{ksQueryCoreOpt()} * 80 / 100;
  // A raw move may test sectors while its buffer is taken (TestUnread).
  const uint64_t testing = raw_ ? uint64_t{BAD_SECT_TEST_BLOCK} * kDiskSect : 0;
  // The list of a buffer's runs: at most one run per unit of the buffer.
  const uint64_t runList = std::max<uint64_t>(MOVE_TRANSFER_BYTES / unitBytes, 1) * sizeof(Stretch);
  const uint64_t held = uint64_t{map->ulWords} * 4 + bad_.ulCapacity + vol_->HeldBytes() + testing + runList;
  const uint64_t room = bound > held ? bound - held : 0;
  uint64_t window = std::min<uint64_t>(room, MOVE_MAX_WINDOW_BYTES) / unitBytes;
  if (held >= bound)
    dprintf("MoveVolume: the volume and its map take %lu bytes, more than the %lu a move may use\n", UL(held),
            UL(bound));
  // When nothing is left, the smallest window that still keeps the requests
  // few; the map alone is already over the bound then.
  window = std::max<uint64_t>({window, 3, kMinWindowBytes / unitBytes});
  window = std::min<uint64_t>(window, units);
  const bool descending = (flags_ & MOVE_FLAG_UP) && (flags_ & MOVE_FLAG_OVERLAP);
  if (descending) {
    // A window never spans more than the distance moved.
    const uint64_t distUnits = (uint64_t{t_->ulStart} - s_->ulStart) / spu;
    window = std::min<uint64_t>(window, std::max<uint64_t>(distUnits, 1));
  }
  const uint64_t batch = std::clamp<uint64_t>(MOVE_TRANSFER_BYTES / unitBytes, 1, window);
  const uint64_t bufBytes = batch * unitBytes;
  if (bufBytes > UINT32_MAX || ksGetMemory(static_cast<uint32_t>(bufBytes), &buffer_) != 0 || !buffer_)
    return KSERR_NO_MEMORY;
  dprintf("MoveVolume: window of %lu units of %lu sectors, %lu bytes held, transfers of %lu units\n", UL(window),
          UL(spu), UL(held), UL(batch));

  copyProg_.reset(new PROGRESS(UIBRIDGE_CANCEL_ALLOWED));
  if (!copyProg_) return KSERR_NO_MEMORY;
  copyProg_->SetRange(share_, 100);
  copyProg_->SetText((flags_ & MOVE_FLAG_COPY) ? KSTXT_COPYING_DATA : KSTXT_MOVING_DATA);
  total_ = 2 * uint64_t{map->GetSetCount(0, units - 1, units)} * spu;
  done_ = 0;

  std::vector<Stretch> runs;
  try {
    runs.reserve(batch);
  } catch (const std::bad_alloc&) {
    return KSERR_NO_MEMORY;
  }
  uint32_t from = 0;
  uint32_t limit = units;
  for (uint64_t guard = 0; guard <= uint64_t{units}; ++guard) {
    uint32_t count = 0;
    const uint32_t start = FindNextWindow(limit, flags_, map, units, static_cast<uint32_t>(window), from, &count);
    if (count == 0) break;
    const uint32_t spanEnd = descending ? limit : units;

    // The runs of used units in the window, a buffer's worth at a time; every
    // search goes on from where the last one stopped.
    uint32_t u = start;
    uint32_t left = count;
    bool any = false;
    while (left > 0) {
      runs.clear();
      uint64_t space = batch;
      while (left > 0 && space > 0) {
        u = map->GetNextSet(u, spanEnd);
        if (u == STATE_MAP_NONE) break;
        const uint32_t cut =
            static_cast<uint32_t>(std::min<uint64_t>({uint64_t{spanEnd}, uint64_t{u} + left, u + space}));
        uint32_t end = map->GetNextClear(u, cut);
        if (end == STATE_MAP_NONE) end = cut;
        runs.push_back({u, end - u});
        space -= end - u;
        left -= end - u;
        u = end;
      }
      if (runs.empty()) break;
      any = true;
      const int rc = Transfer(runs, spu);
      if (rc != 0) return rc;
      if (u == STATE_MAP_NONE) break;
    }
    if (!any) break;
    if (descending) {
      limit = start;
    } else {
      from = u == STATE_MAP_NONE ? units : u;
    }
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Volumes, checks, forced transfers, windows.

int MountVolume(partition_info_tag* pi, uint32_t* flags, VOLUME_BASE** volume) {
  if (!volume) return KSERR_BAD_ARGUMENT;
  *volume = nullptr;
  if (!pi || !flags) return KSERR_BAD_ARGUMENT;
  // Here file systems come in: the volume class of their driver record.
  const FS_DRIVER* driver = ksFindFsDriver(pi->ucFsType);
  const auto factory = driver ? driver->makeVolume : nullptr;
  VOLUME_BASE* v = factory ? factory(pi) : new VOLUME_BASE(pi);
  if (!v) return KSERR_NO_MEMORY;
  const int rc = v->Init();
  if (rc != 0) {
    delete v;
    return rc;
  }
  if (!factory && pi->ucFsType != FS_UNFORMATTED) *flags |= MOVE_FLAG_RAW;
  *volume = v;
  return 0;
}

int Check(partition_info_tag* pi, bool before) {
  dprintf("\nCheck ...");
  if (!pi) return Complete("Check", KSERR_BAD_ARGUMENT);
  if (!ksCanMovePartType(pi)) {
    pi->ulFlags |= PI_CHECKED;
    return Complete("Check", KSERR_NOT_APPLICABLE);
  }
  int rc = 0;
  if (const FS_DRIVER* driver = ksFindFsDriver(pi->ucFsType); driver && before && driver->checkBefore)
    rc = driver->checkBefore(pi);
  else if (driver && driver->check)
    rc = driver->check(pi);
  else
    dprintf("Check: no check for file-system code %u\n", static_cast<unsigned>(pi->ucFsType));
  if (rc == 0) pi->ulFlags |= PI_CHECKED;
  return Complete("Check", rc);
}

uint32_t ForceRead(uint32_t handle, void* buf, uint32_t first, uint32_t count, uint32_t bytesPerSect) {
  if (!buf) return count;
  return ForceIo(handle, static_cast<uint8_t*>(buf), first, count, bytesPerSect, false);
}

uint32_t ForceWrite(uint32_t handle, const void* buf, uint32_t first, uint32_t count, uint32_t bytesPerSect) {
  if (!buf) return count;
  return ForceIo(handle, const_cast<uint8_t*>(static_cast<const uint8_t*>(buf)), first, count, bytesPerSect, true);
}

uint32_t FindNextWindow(uint32_t limit, uint32_t flags, const STATE_MAP* map, uint32_t units, uint32_t window,
                        uint32_t from, uint32_t* count) {
  if (!count) return 0;
  *count = 0;
  if (!map || window == 0 || units == 0) return 0;
  if ((flags & MOVE_FLAG_DOWN) || !(flags & MOVE_FLAG_OVERLAP)) {
    const uint32_t start = map->GetNextSet(from);
    if (start == STATE_MAP_NONE || start >= units) return 0;
    *count = map->GetSetCount(start, units - 1, window);
    return start;
  }
  const uint32_t end = map->GetPrevSet(std::min(limit, units));
  if (end == STATE_MAP_NONE) return 0;
  const uint32_t start = end >= window ? end - window + 1 : 0;
  *count = map->GetSetCount(start, end, window);
  return start;
}

int MoveVolume(partition_info_tag* target, partition_info_tag* source, uint32_t* state, uint32_t mode,
               uint32_t flags) {
  dprintf("\nMoveVolume ...");
  if (!target || !source || !state || !target->pDisk || !source->pDisk) {
    if (source && (flags & MOVE_FLAG_MOUNTED)) delete source->pVolume;
    return Complete("MoveVolume", KSERR_BAD_ARGUMENT);
  }
  int rc;
  {
    VolumeMove move(target, source, state, mode, flags);
    rc = move.Run();
  }
  return Complete("MoveVolume", rc);
}

