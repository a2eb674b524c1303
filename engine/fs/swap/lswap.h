// Linux swap partitions of the old ("SWAP-SPACE") format.
//
// The only structure is the first 4096-byte page: a map of usable pages (bit
// k of byte j for page 8j + k, 1 = usable) in bytes 0 to 4085 and the
// signature in bytes 4086 to 4095.  The map describes at most 32,688 pages, so
// sectors past 261,504 of a larger partition are never swap.
#pragma once

#include <cstdint>

#include "engine/core/disks/ksdisk.h"
#include "engine/core/kernel/kserrtab.h"
#include "engine/core/move/statemap.h"
#include "engine/core/move/volbase.h"

constexpr uint32_t LSWAP_SECTS_PER_PAGE = 8;
constexpr uint32_t LSWAP_PAGE_BYTES = 4096;
constexpr uint32_t LSWAP_SIGNATURE_OFS = 4086;
constexpr uint32_t LSWAP_MAX_PAGES = 32688;                                  // 4086 x 8
constexpr uint32_t LSWAP_MAX_SECTS = LSWAP_MAX_PAGES * LSWAP_SECTS_PER_PAGE;  // 261,504
constexpr uint32_t LSWAP_MAP_BITS = LSWAP_PAGE_BYTES * 8;                    // 32,768
// The smallest partition that is formatted or resized to.
constexpr uint32_t LSWAP_MIN_SECTS = 80;

// LSWAP_VOLUME::ulFlags.
constexpr uint32_t LSWAP_INITIALISED = 0x1;
constexpr uint32_t LSWAP_WRITE_BACK = 0x2;

// Pages of a partition of `sects` sectors: size / 8, at most 32,688.
uint32_t lswapSizeInPages(uint32_t sects);

class LSWAP_VOLUME : public VOLUME_BASE {
 public:
  explicit LSWAP_VOLUME(partition_info_tag* pi) : VOLUME_BASE(pi) {}
  // Releases as UnInit does (writing a page marked for write-back).
  ~LSWAP_VOLUME() override;

  // Reads the page.
  int Init() override;
  // fresh: builds a new page (every page but the first usable, signed, marked
  // for write-back) instead of reading one.  An initialised volume is
  // released first.
  int Init(bool fresh);
  // Writes the page when marked for write-back; frees it either way.
  int UnInit() override;
  // Marks unusable the page of every listed sector (relative) below 261,504.
  int AddBadSectors(BAD_SECT_LIST* list) override;
  // Pages 1 to page count - 1 usable.
  int ClearBadSectors() override;
  // A map of page-count bits, only the signature page (bit 0) in use.
  int GenerateBitmap(STATE_MAP** map, uint32_t* sectsPerUnit, uint32_t* units, uint32_t mode,
                     uint32_t* unitsOpt) override;
  // GenerateBitmap, then finds the bad pages of the old place that the new
  // place overlaps: their sectors are added to `bad` (absolute).
  int BeginMove(STATE_MAP** map, BAD_SECT_LIST* bad, partition_info_tag* target, uint32_t* sectsPerUnit,
                uint32_t* units) override;
  // The bad sectors of the new place (absolute) become the unusable pages;
  // the page is written when the volume is released.
  int EndMove(BAD_SECT_LIST* bad) override;
  int UpdateHiddenSects() override { return 0; }
  int AssignSerialNumber(uint32_t) override { return 0; }
  int SetDriveGeometry(uint16_t, uint16_t) override { return 0; }

  // Drops the write-back mark: a failed operation leaves the page on disk as it was.
  void Discard() { ulFlags &= ~LSWAP_WRITE_BACK; }
  bool PageUsable(uint32_t page) const { return map_ && map_->IsSet(page) != 0; }
  // Marks `count` pages from `first` usable or not (in memory only); pages
  // past the map are left alone.
  void SetPages(uint32_t first, uint32_t count, bool usable);
  // Whether bytes 4086 to 4095 of the page are the signature.
  bool Signed() const;

  uint32_t ulFlags = 0;
  uint32_t ulPageCount = 0;

 private:
  // Frees the page and clears the state, writing nothing.
  void Release();
  int NewMap();
  // The page itself as 32,768 bits (the signature in the last 80), owned;
  // null when not initialised.
  STATE_MAP* map_ = nullptr;
};

struct lswap_info_tag {
  uint32_t ulStart;
  uint32_t ulEnd;
  uint16_t usStartCyl, usStartHead, usStartSect;
  uint16_t usEndCyl, usEndHead, usEndSect;
  uint32_t ulSize;
  uint16_t usCylinders, usHeads, usSectsPerTrack;
  uint32_t ulSectsPerPage;
  uint32_t ulUsableSects;
  uint32_t ulBadSects;
};

// 0 when the page is signed, the first page is not usable and no page past the
// count is; else 102.  Fills `info` (may be null).  Never writes.
int lswapCheck(partition_info_tag* pi, lswap_info_tag* info = nullptr);
int lswapInfo(LSWAP_VOLUME* vol, lswap_info_tag* info);
// No files; every sector but the signature page is free.
int lswapEstimateFilesAndFreeSects(partition_info_tag* pi, uint32_t* freeSects);
// A new page; testFlag: the whole partition is tested for bad sectors, else
// only the page itself.  The label is not used.
int lswapFormat(partition_info_tag* pi, const char* label, uint32_t testFlag);
// New size in sectors; option bit 0 tests the added sectors when growing.
int lswapResize(partition_info_tag* pi, uint32_t newSize, uint32_t options);

// Registers the swap volume class and check with the move driver.

