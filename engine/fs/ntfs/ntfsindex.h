// The file-name index ($I30) of a directory record: its root in the record,
// its blocks in $INDEX_ALLOCATION, searched by the model's name collation.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/core/kernel/ksmem.h"

class NTFS_FRS;
class NTFS_ATTRIBUTE;

constexpr uint32_t INDEX_F_OPEN = 0x1;
constexpr uint32_t INDEX_F_BLOCK = 0x4;

class NTFS_INDEX : public KSOBJECT {
 public:
  NTFS_INDEX() = default;
  ~NTFS_INDEX() { UnInit(); }
  NTFS_INDEX(const NTFS_INDEX&) = delete;
  NTFS_INDEX& operator=(const NTFS_INDEX&) = delete;

  int Init(NTFS_FRS* frs, int kind);
  int UnInit();
  // The entry with the name, or null (result 0) when there is none.
  int FindEntry(uint32_t nameLen, const uint16_t* name, uint8_t** entry);
  uint32_t BlockSize() const;

  // Editing (ntfsindexedit.cpp).
  int FindInsertionLocation(uint32_t nameLen, const uint16_t* name, uint8_t** entry);
  int WriteBuffer();
  int AddIndexEntry(uint32_t frs);
  int DeleteIndexEntry(uint32_t nameLen, const uint16_t* name);
  int AddIab();
  int TransferIndexRootData();

  NTFS_FRS* frs = nullptr;
  NTFS_ATTRIBUTE* root = nullptr;
  NTFS_ATTRIBUTE* alloc = nullptr;
  std::vector<uint8_t> block;  // the loaded block
  uint32_t flags = 0;
  uint64_t blockVcn = 0;

 private:
  bool InBlock(const uint8_t* entry) const;
  int InsertInRoot(uint8_t* place, const uint8_t* entry, uint32_t d);
  int InsertInBlock(uint8_t* place, const uint8_t* entry, uint32_t d);
  int SearchNode(uint8_t* node, uint32_t start, uint32_t bound, uint32_t nameLen, const uint16_t* name,
                 uint32_t depth, uint8_t** entry);
};

// One node's entries are sound: each at least 16 bytes, a multiple of 8 and
// inside [start, bound); a key inside its entry; a child entry long enough for
// its VCN.  1526 otherwise.
int ntfsCheckIndexEntry(const uint8_t* node, uint32_t ofs, uint32_t bound);
