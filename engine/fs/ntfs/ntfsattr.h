// One attribute of a file record opened for work: its header (in the base
// record or an extension record), sizes, VCN-to-LCN mapping from the mapping
// pairs and from the in-memory run list, data reads and writes through the
// volume's cluster cache, index blocks, and run edits kept in step with the
// volume bitmap.  Cluster allocation and run moves are in ntfsalloc.cpp, the
// write-back of changed runs in ntfscommit.cpp.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "engine/core/kernel/ksmem.h"
#include "engine/fs/ntfs/ntfsrun.h"

class NTFS_FRS;
class NTFS_VOLUME;

// NTFS_ATTRIBUTE::flags
constexpr uint32_t ATTR_F_OPEN = 0x1;
constexpr uint32_t ATTR_F_NONRES = 0x2;
constexpr uint32_t ATTR_F_HDR_OWNED = 0x4;
constexpr uint32_t ATTR_F_SECOND_OWNED = 0x8;
constexpr uint32_t ATTR_F_RUNS_CHANGED = 0x200;
// A header held in an extension record changed (sizes, a resident value):
// the record is written with the base record.
constexpr uint32_t ATTR_F_HDR_CHANGED = 0x400;

// Forms of Init.
constexpr int NTFS_FORM_RESIDENT = 0;
constexpr int NTFS_FORM_NONRESIDENT = 1;
constexpr int NTFS_FORM_ANY = 3;

constexpr uint32_t NTFS_ATTR_MARK = 0x52545441;  // "ATTR"

class NTFS_ATTRIBUTE : public KSOBJECT {
 public:
  NTFS_ATTRIBUTE() = default;
  ~NTFS_ATTRIBUTE();
  NTFS_ATTRIBUTE(const NTFS_ATTRIBUTE&) = delete;
  NTFS_ATTRIBUTE& operator=(const NTFS_ATTRIBUTE&) = delete;

  int Init(NTFS_FRS* frs, int form, uint32_t type, uint32_t nameLen, const uint16_t* name, uint32_t instance,
           int create);
  int UnInit();
  void SetAttrRunsDirty() { flags |= ATTR_F_RUNS_CHANGED; }
  int GetExternalFrs(const uint8_t* entry);

  uint64_t GetDataSize() const;
  uint64_t GetAllocatedLength() const;
  uint64_t GetValidLength() const;
  int SetAttributeSize(uint64_t size, uint64_t alloc, uint64_t valid, int force, int updateDir);
  int ChangeResidentValue(uint32_t oldLen, uint32_t newLen, const uint8_t* bytes);
  uint8_t* GetResidentAttrData(uint32_t* len);

  int FindRun(uint64_t vcn, int64_t* lcn, uint64_t* left, int64_t* runLcn, uint64_t* runLen, uint8_t** pair,
              uint32_t* offsetBytes);
  int GetRun(uint32_t vcn, uint32_t* lcn, uint32_t* left, uint32_t* runLcn, uint32_t* runLen, RUN_TAG** run);
  int GetLcnRun(uint32_t lcn, uint32_t* left, uint32_t* runLcn, uint32_t* runLen, RUN_TAG** run);
  int GetDataPos(uint64_t pos, int64_t* lcn, uint32_t* offset);
  uint64_t IabPos(uint64_t vcn) const;

  int ReadData(uint64_t pos, void* buf, uint32_t count);
  int WriteData(uint64_t pos, const void* buf, uint32_t count);
  int ReadIab(uint64_t pos, uint32_t size, uint8_t* buf);
  int WriteIab(uint32_t size, uint64_t pos, uint8_t* buf);

  int AddRun(uint32_t lcn, uint32_t count);
  int AddClusts(uint32_t count);
  int TruncateNonresident(uint32_t vcn);
  int BuildRunList();

  // Allocation and moves (ntfsalloc.cpp).
  int FindFreeClusts(uint32_t count, RUN_TAG* near, int contiguous, RUN_TAG** out);
  int MoveClusts(uint32_t from, uint32_t to, uint32_t count);
  int MoveRun(RUN_TAG* run, uint32_t offset);
  // Frees the clusters runs were moved away from, once the records naming
  // the new places are on disk.
  void ReleaseMovedFrom();

  // Write-back of changed runs (ntfscommit.cpp).
  int CommitRunList();
  // A record holding a segment: the base record's buffer, the header's own
  // record, or a copy read for the commit.
  struct SegmentRecord {
    uint32_t n = 0;
    uint8_t* rec = nullptr;
    bool base = false;
    std::vector<uint8_t> own;
  };
  // Makes an extension record for a segment from VCN `vcn`: at VCN 0 of an
  // attribute whose header lies in the base record the header moves there;
  // else a continuation segment with its list entry (offset in *entryOfs).
  int AddExternalFrs(uint64_t vcn, SegmentRecord* out, uint32_t* entryOfs);
  int AddExternalFrs(uint64_t vcn);
  // Releases the segments from the k-th one above VCN 0 on.
  int DeleteUnusedExternals(uint32_t k);
  bool IsMftData() const;

  static int InsertRun(RUN_TAG** first, RUN_TAG* ref, uint32_t lcn, uint32_t len, int mode) {
    return ntfsInsertRun(first, ref, lcn, len, mode);
  }
  static void CommitRuns(RUN_TAG** run, uint8_t* dst, uint32_t capacity, uint32_t* written, uint32_t* clusters) {
    ntfsCommitRuns(run, dst, capacity, written, clusters);
  }

  // Whether this is the unnamed attribute of the type.
  bool IsUnnamed() const { return name.empty(); }

  uint32_t mark = 0;
  NTFS_FRS* frs = nullptr;
  uint8_t* hdrRec = nullptr;     // record holding the header
  uint8_t* secondRec = nullptr;  // a later segment's record
  uint8_t* hdr = nullptr;
  uint8_t* hdr2 = nullptr;
  uint32_t hdrRecNo = 0;
  uint32_t secondRecNo = 0;
  uint32_t flags = 0;
  RUN_TAG* runs = nullptr;
  uint32_t refs = 0;
  uint32_t type = 0;
  std::vector<uint16_t> name;
  uint32_t instance = 0;
  std::vector<uint8_t> ownHdrRec;
  std::vector<uint8_t> ownSecondRec;
  std::vector<std::pair<uint32_t, uint32_t>> movedFrom;  // (lcn, count) still claimed

 private:
  NTFS_VOLUME* Vol() const;
  int CommitAll();
  // The sizes' copies in the file's name and, for a file in the root
  // directory, in its directory entry.
  int UpdateNameSizes(uint64_t size, uint64_t alloc, int updateDir);
  int LoadSegmentRecord(const uint8_t* entry, SegmentRecord* s);
  int StoreSegmentRecord(SegmentRecord* s);
  int Locate(int form);
  int MoveChunked(uint32_t from, uint32_t to, uint32_t count, uint32_t chunk);
};
