// The NTFS volume: mounts a partition holding NTFS (boot sector, MFT, the MFT
// and volume bitmaps), keeps the caches of 8 open file records and 16 cluster
// buffers, reads and writes file records with their update-sequence
// protection, writes the bitmaps, the MFT mirror and the boot sector with its
// backups, and sets hidden sectors, serial number and geometry.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/core/move/statemap.h"
#include "engine/core/move/volbase.h"
#include "engine/fs/ntfs/ntfsfrscache.h"

class NTFS_FRS;
class NTFS_ATTRIBUTE;
struct NTFS_FILE_TAG;
class NTFS_CROSSLINK_ERROR;
class KSERRFIX;

// NTFS_VOLUME::flags
constexpr uint32_t NTFS_VOL_MOUNTED = 0x1;
constexpr uint32_t NTFS_VOL_BITMAP_CHANGED = 0x8;
constexpr uint32_t NTFS_VOL_MFT_BITMAP_CHANGED = 0x10;

// OpenFrs modes (low byte), and the bit that admits an extension record.
constexpr uint32_t NTFS_FRS_EMPTY = 1;
constexpr uint32_t NTFS_FRS_NEW = 2;
constexpr uint32_t NTFS_FRS_READ = 3;
constexpr uint32_t NTFS_FRS_STRICT = 4;
constexpr uint32_t NTFS_FRS_ALLOW_EXT = 0x100;

// Backup boot sector findings.
constexpr uint8_t NTFS_BACKUP_NONE = 0;
constexpr uint8_t NTFS_BACKUP_PARTIAL = 1;
constexpr uint8_t NTFS_BACKUP_COMPLETE = 2;

constexpr uint32_t NTFS_CLUSTER_SLOTS = 16;
constexpr uint32_t NTFS_OPEN_FRS_SLOTS = 8;
constexpr uint32_t NTFS_FORBIDDEN_SLOTS = 64;

struct RUN_LIST_TAG {
  uint32_t start;
  uint32_t count;
};

class NTFS_VOLUME : public VOLUME_BASE {
 public:
  explicit NTFS_VOLUME(partition_info_tag* pi);
  ~NTFS_VOLUME() override;

  int Init() override;
  int Init(uint32_t clusters, int create, int requireLock);
  int UnInit() override;
  int UpdateHiddenSects() override;
  int AssignSerialNumber(uint32_t serial) override;
  int SetDriveGeometry(uint16_t heads, uint16_t sectsPerTrack) override;

  uint32_t GetMftRecords() const;
  uint32_t GetMftBitmapSize() const;
  uint64_t RoundClust(uint64_t bytes) const;
  uint32_t SizeInClusts(uint32_t bytes) const;

  int LoadCluster(uint64_t lcn, uint8_t** buf, int read, uint32_t* slot);
  int StoreCluster(uint32_t slot);
  // Drops cached copies of clusters that were written around the cache.
  void InvalidateClusters(uint32_t lcn, uint32_t count);

  int OpenFrs(uint32_t n, uint32_t mode, NTFS_FRS** out);
  int OpenFrsDup(NTFS_FRS* frs, NTFS_FRS** out);
  int OpenFrsAndAttribute(uint32_t n, uint32_t type, uint32_t nameLen, const uint16_t* name, NTFS_FRS** frs,
                          NTFS_ATTRIBUTE** attr);
  int CloseFrs(NTFS_FRS** frs);
  int CloseFrsAndAttribute(NTFS_FRS** frs, NTFS_ATTRIBUTE** attr);
  int ReadFrs(uint32_t n, uint8_t* buf, int strict);
  int WriteFrs(NTFS_FRS* frs, uint32_t n, uint8_t* buf);
  // The protected record at byte `pos` of the MFT, in one request where its
  // clusters lie in a row.
  int WriteRecordSectors(uint64_t pos, const uint8_t* buf);
  int AllocateFrs(uint32_t* n);
  int DeallocateFrs(uint32_t n);
  int EnlargeMft(uint32_t count);
  // A free record below the MFT's end, without growing it.
  int AllocateFrsNoGrow(uint32_t* n);
  // A reserved record (11-15) for an extension record of the MFT's data.
  int Allocate15(NTFS_FRS* frs, NTFS_ATTRIBUTE* attr, uint32_t* n);
  // Writes reserved record n (11-15) as it stands when unused: in use, with
  // an empty data attribute.
  int WriteReservedFrs(uint32_t n);

  int WriteVolumeBitmap();
  int WriteMftBitmap();
  int WriteMftMirror();
  int ReadVolumeInformation(uint8_t* out12);
  int ReadBootBackupPos(uint32_t partSects);
  // Sets bootMismatch from the sectors where a backup boot sector may lie.
  int FindBootMismatch(uint32_t partSects);
  int WriteBootSector();

  // Bad clusters ($Bad of $BadClus), the move driver's slots and the
  // forbidden regions that allocation avoids and a resize empties
  // (ntfsmove.cpp).
  int AddBadSectors(BAD_SECT_LIST* list) override;
  int ClearBadSectors() override;
  int GenerateBitmap(STATE_MAP** map, uint32_t* sectsPerUnit, uint32_t* units, uint32_t mode,
                     uint32_t* unitsOpt) override;
  int BeginMove(STATE_MAP** map, BAD_SECT_LIST* bad, partition_info_tag* target, uint32_t* sectsPerUnit,
                uint32_t* units) override;
  int EndMove(BAD_SECT_LIST* bad) override;
  uint64_t HeldBytes() const override;
  int CountBadClusters(uint64_t* count);
  int AddBadClusters(NTFS_ATTRIBUTE* attr, uint64_t firstVcn, uint64_t endVcn, const BAD_SECT_LIST* list);
  void ClearForbiddenRegions();
  // The entry now holding the range; null when not mounted or the table is full.
  RUN_LIST_TAG* AddForbiddenRegion(uint32_t start, uint32_t count);
  const RUN_LIST_TAG* IsForbiddenRegion(uint32_t start, uint32_t end) const;
  int ForbiddenNotEmpty() const;
  void SkipForbiddenRegion(uint32_t* start, uint32_t* end, int direction) const;
  // Keeps the middle backup finding only where $Boot's data reaches the
  // middle cluster of a partition of partSects sectors.
  void VerifyMiddleBackup(uint32_t partSects);

  // A path (engine code page, backslashes) through the directory indexes:
  // the record it names and the directory the search ended in.
  int FindFile(const char* path, uint32_t* frs, uint32_t* dir);

  // Files and their records (ntfsfile.cpp): the unnamed data stream of a
  // file opened by path, read, written, sized; files created in an existing
  // directory and records deleted.
  int CheckPathExists(const uint16_t* path);
  int OpenFile(const char* path, NTFS_FILE_TAG** file);
  int CloseFile(NTFS_FILE_TAG* file);
  int Read(NTFS_FILE_TAG* file, void* buf, uint32_t count);
  // A failure closes the file.
  int Write(NTFS_FILE_TAG* file, const void* buf, uint32_t count);
  int Seek(NTFS_FILE_TAG* file, uint32_t position);
  uint32_t GetFileSize(NTFS_FILE_TAG* file);
  int SetFileSize(NTFS_FILE_TAG* file, uint32_t size);
  int NtfsCreateFile(const char* path, uint32_t fileAttrs, uint32_t* frs, uint32_t* dir);
  int CreateFileFrs(uint32_t n, uint32_t dir, uint32_t fileAttrs, const uint16_t* name);
  int AddFrsToIndex(uint32_t n, uint32_t dir);
  int DeleteFrsFromIndexes(uint32_t n);
  int DeleteFrs(uint32_t n);
  // Repairs of the check's findings (ntfsrepair.cpp); each writes what it
  // changed before it returns.
  int FixBadFileLength(uint32_t n, uint32_t type);
  int FixBadIndexInfo(uint32_t n);
  int FixBadVolumeBitmap(uint32_t n, STATE_MAP* claim);
  int FixLostClusters(uint32_t first, uint32_t last, uint32_t option);
  int FixCrossLinkedInfo(NTFS_CROSSLINK_ERROR* err, KSERRFIX& fix);

  // Table slot handling for NTFS_FRS.
  void ForgetFrs(NTFS_FRS* frs);

  // Closed records and attributes wait here for the next open, so that a
  // walk over every record allocates nothing per record.
  NTFS_FRS* TakeFrs();
  void GiveFrs(NTFS_FRS* frs);
  NTFS_ATTRIBUTE* TakeAttribute();
  void GiveAttribute(NTFS_ATTRIBUTE* attr);

  // The record cache of a whole-volume walk (ntfsfrscache.h), sized by the
  // memory the machine has; every write drops what it holds.
  void EnableFrsCache();
  // The first `bytes` of record n when a walk opened it (OpenFrs with
  // NTFS_FRS_READ | NTFS_FRS_ALLOW_EXT) without an error since the last
  // write, so that opening it again would succeed with these bytes; false
  // otherwise (open it then).
  bool PeekOpenedFrs(uint32_t n, uint8_t* head, uint32_t bytes) const;
  void DropFrsCache() {
    if (frsCache) frsCache->Clear();
  }

  uint8_t boot[512] = {};
  uint8_t volInfo[12] = {};
  uint32_t clusterSize = 0;
  uint32_t frsSize = 0;
  uint32_t sectsPerFrs = 0;
  uint32_t sectsPerClust = 0;
  uint64_t totalClusters = 0;
  uint32_t clusterLimit = 0;
  uint32_t freeClusters = 0;
  uint32_t flags = 0;

  NTFS_FRS* mftFrs = nullptr;
  NTFS_FRS* bitmapFrs = nullptr;
  NTFS_ATTRIBUTE* bitmapData = nullptr;
  NTFS_ATTRIBUTE* mftData = nullptr;
  NTFS_ATTRIBUTE* mftBitmapAttr = nullptr;

  RUN_LIST_TAG forbidden[NTFS_FORBIDDEN_SLOTS] = {};
  uint32_t forbiddenCount = 0;

  STATE_MAP* volBitmap = nullptr;
  STATE_MAP* mftBitmap = nullptr;
  uint8_t middleBackup = NTFS_BACKUP_NONE;
  uint8_t endBackup = NTFS_BACKUP_NONE;
  // A backup boot sector (at the partition's end or the volume's) differs
  // from the primary in the fields that place the volume: only a check may
  // run then, and no copy of the primary goes over that backup.
  bool bootMismatch = false;

  struct ClusterSlot {
    bool valid = false;
    uint16_t age = 0;
    uint32_t lcn = 0;
    std::vector<uint8_t> buf;
  };
  ClusterSlot cache[NTFS_CLUSTER_SLOTS];
  NTFS_FRS* openFrs[NTFS_OPEN_FRS_SLOTS] = {};
  std::unique_ptr<NTFS_FRS_CACHE> frsCache;
  // The buffer cluster moves go through (NTFS_ATTRIBUTE::MoveChunked): made
  // once, as large as the machine's memory lets a move be, and reused; its
  // pages are touched only as far as the moves fill it.
  std::unique_ptr<uint8_t[]> moveBuf;
  size_t moveBufBytes = 0;
  NTFS_FRS* spareFrs[NTFS_OPEN_FRS_SLOTS] = {};
  uint32_t spareFrsCount = 0;
  NTFS_ATTRIBUTE* spareAttrs[2 * NTFS_OPEN_FRS_SLOTS] = {};
  uint32_t spareAttrCount = 0;

 private:
  int Mount(uint32_t clusters, int create);
  int MountNew(uint32_t m, uint32_t units);
  int TakeSlot(NTFS_FRS* frs);
  // Record n from the read-ahead window, filled when the reads go in order,
  // as ReadFrs hands it out (*rc: a protection that does not come off);
  // false when the window cannot serve it.
  bool ReadAhead(uint32_t n, uint8_t* buf, int* rc);
  bool FillWindow(uint32_t n);
  int LoadBitmap(NTFS_ATTRIBUTE* attr, STATE_MAP* map, uint64_t bytes);
  int WriteBitmap(NTFS_ATTRIBUTE* attr, const STATE_MAP* map, uint64_t bytes);
};

// The label of the volume as UTF-16 (up to 255 characters and a zero).
int ntfsGetVolLabel(partition_info_tag* pi, uint16_t* label);
// Writes the label (UTF-16, zero-terminated, at most 255 characters kept) on
// a locked partition (53 otherwise), and its record's copy in the mirror.
int ntfsSetVolLabel(partition_info_tag* pi, const uint16_t* label);
