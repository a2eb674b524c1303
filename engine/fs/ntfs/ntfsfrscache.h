// The record cache a whole-volume walk turns on (NTFS_VOLUME::EnableFrsCache):
// the MFT read ahead in large sequential pieces, and copies of the records
// read kept while the memory allows, so that a second walk and the random
// look-ups of an index walk read nothing from the disk again.
//
// A copy is the record as ReadFrs hands it out (protection removed), kept up
// to its last non-zero byte; the rest is zero.  The volume drops everything on
// any write, so a copy is always what the disk holds.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class NTFS_FRS_CACHE {
 public:
  // `budget`: the bytes the cache may hold in all (window, copies and index)
  // for a volume of `records` file records of `frsSize` bytes.
  NTFS_FRS_CACHE(uint32_t frsSize, uint32_t records, uint64_t budget);

  // The copy of record n into `rec` (frsSize bytes); false when there is none.
  bool Get(uint32_t n, uint8_t* rec) const;
  // Keeps a copy of record n when the budget allows (true).
  bool Put(uint32_t n, const uint8_t* rec);
  // The first `bytes` of record n's copy; false when there is none.
  bool Head(uint32_t n, uint8_t* out, uint32_t bytes) const;
  // Record n opened as a walk opens it (read leniently, extension records
  // allowed) without an error: so it would again, until the next write.
  void MarkOpened(uint32_t n) {
    if (n < opened_.size()) opened_[n] = true;
  }
  bool Opened(uint32_t n) const { return n < opened_.size() && opened_[n]; }

  // Records the read-ahead window may hold (0: no read-ahead).
  uint32_t WindowRecords() const { return windowRecords_; }
  uint8_t* WindowBuffer() { return window_.data(); }
  // The window buffer holds records first .. first + count - 1 as read.
  void SetWindow(uint32_t first, uint32_t count) {
    winBase_ = winFirst_ = first;
    winEnd_ = first + count;
  }
  // Record n as read, while the window has not handed it out yet.
  uint8_t* InWindow(uint32_t n) {
    return n >= winFirst_ && n < winEnd_ ? window_.data() + uint64_t{n - winBase_} * frsSize_ : nullptr;
  }
  // Record n leaves the window with those before it (its bytes may have
  // been changed in place).
  void Consumed(uint32_t n) { winFirst_ = n + 1; }
  uint32_t WindowEnd() const { return winEnd_; }

  // Forgets every copy and the window (the memory stays for reuse).
  void Clear();
  uint64_t HeldBytes() const;

  // The request before this one: a read-ahead pays only for a walk in order.
  uint32_t lastRequest = 0xFFFFFFFFu;

 private:
  static constexpr uint32_t kBlockBytes = 256 * 1024;
  static constexpr uint32_t kWindowBytes = 1024 * 1024;

  uint32_t frsSize_;
  uint64_t budget_;
  uint32_t windowRecords_ = 0;
  std::vector<uint8_t> window_;
  uint32_t winBase_ = 0, winFirst_ = 0, winEnd_ = 0;
  // Per record: 0, or 1 + the copy's place in 8-byte units.  Each copy is an
  // 8-byte length followed by its bytes, inside one block.
  std::vector<uint32_t> index_;
  std::vector<bool> opened_;
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
  uint32_t blockBytes_ = 0;
  uint32_t maxBlocks_ = 0;
  uint32_t blocksUsed_ = 0;  // blocks holding copies; the last one fills at pos_
  uint32_t pos_ = 0;
};
