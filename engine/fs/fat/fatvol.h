// The mounted FAT12/16/32 volume: the FAT member of the VOLUME_BASE family.
//
// The move driver, the resize and copy code, the label and format entry points
// and the file layer use it through the base class's virtual operations; the
// FAT code (files, geometry change, checks) calls its own members.  This file
// declares the whole class; the members live in:
//   fatvol.cpp   mounting, the FAT copies, the sector map of a move, bad
//                sectors, the boot-sector and type fix-ups after a move;
//   fatdir.cpp   the directory walk and table, labels, vacating a range;
//   fatfile.cpp  directory entries, path look-up, files (FAT_FILE_OPS, the
//                file operations base the volume derives from).
//   fatcheck.cpp the integrity check;
//   fatea.cpp    the OS/2 extended-attribute file (see fatea.h);
//   fateabasis.cpp its re-basing on a new cluster size;
//   fatalign.cpp cluster alignment and the migration to a new geometry;
//   fatgeochg.cpp the cluster-size, FAT-type and size change.
// The cluster moves themselves are EXECUTOR_FAT's (fatexec.h).
//
// Nothing from the disk is trusted: every directory walk is bounded (depth,
// directories seen, chain length by the cluster count) and a cluster number
// outside 2 .. GetLastClust is never used as an index or read.
#pragma once

#include <cstdint>

#include "engine/core/kernel/kserrtab.h"
#include "engine/core/disks/ksdisk.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/move/statemap.h"
#include "engine/core/move/volbase.h"
#include "engine/fs/fat/fatfile.h"
#include "engine/fs/fat/fatgeom.h"

class FAT_DIR_TABLE;
class FAT_LIMITS;

// Text ids.
constexpr uint32_t KSTXT_FAT_CHECKING_BAD_SECTS = 632;  // "Checking for bad sectors"
constexpr uint32_t KSTXT_FAT_CHECKING_INTEGRITY = 633;  // "Checking current integrity"
constexpr uint32_t KSTXT_FAT_CREATING_STRUCTURES = 641; // "Creating structures"

// The deepest directory tree the walks follow (a longer path is a loop or a
// corrupt volume: no path of 260 characters nests deeper).
constexpr uint32_t FAT_MAX_DIR_DEPTH = 256;

// What a walk of the volume counted, for the information dialog's check page
// (FAT_VOLUME::GetCheckInfo after CheckIntegrity).  Byte counts of clusters
// are clusters times the cluster's bytes.
struct FAT_CHECK_INFO {
  uint64_t ullFileBytes;    // the files' clusters
  uint64_t ullDirBytes;     // the directories' clusters
  uint64_t ullSlackBytes;   // unused at the ends of the files' last clusters
  uint64_t ullUsedBytes, ullFreeBytes, ullBadBytes, ullAllBytes;
  uint32_t ulUsedClusts, ulFreeClusts, ulBadClusts;
  uint32_t ulAllClusts;
  uint32_t ulFiles, ulHiddenFiles, ulDirs, ulHiddenDirs;
  uint32_t ulEaFileBytes;   // "EA DATA. SF"
  uint32_t ulFilesWithEas, ulDirsWithEas;
  uint32_t ulLfnBytes;      // long-name entries times 32
  uint32_t ulLfnEntries;
  uint32_t ulReserved;      // 0
};
// The dialog's check-information buffer is 128 bytes.
static_assert(sizeof(FAT_CHECK_INFO) <= 128);

class FAT_VOLUME : public VOLUME_BASE, public FAT_FILE_OPS {
 public:
  // Binds the partition record and opens its handle (base); nothing mounted.
  explicit FAT_VOLUME(partition_info_tag* pi);
  // UnInit, then the base destructor.
  ~FAT_VOLUME() override;

  // ---- VOLUME_BASE slots -------------------------------------------------

  // Mounts: boot sector and the active FAT.  0, 59 (not bound), 102 (boot
  // sector), 113 (volume larger than the partition), 510, 3, or a read code.
  int Init() override;
  // Frees the geometry, the extended-attribute state, the cluster buffer, the
  // directory table and the sector map; 0.
  int UnInit() override;
  // MarkBadSectors into the volume's own FAT (not written).
  int AddBadSectors(BAD_SECT_LIST* list) override;
  // Every bad entry of the in-memory FAT becomes free (not written); 0.
  int ClearBadSectors() override;
  // The sectors that hold data: one unit a sector, totalSects units.  With
  // fewer than 5 sectors a cluster whole used clusters, else only the sectors
  // file sizes reach.  0, 3, 59/2019 when not mounted, or a walk's status
  // (2002 for a corrupt tree); the map is deleted on a failure.
  int GenerateBitmap(STATE_MAP** map, uint32_t* sectsPerUnit, uint32_t* units, uint32_t mode,
                     uint32_t* unitsOpt) override;
  // Takes the target place's bad sectors (absolute disk sectors in `bad`;
  // those of the volume's own bad clusters are added when the target is on
  // the same disk): a sector in the target's system area gives 509, one past
  // the target's last cluster holds no data and is passed over; the cluster
  // it falls in at the new place is vacated when used and marked bad in
  // memory.  Then the map.
  int BeginMove(STATE_MAP** map, BAD_SECT_LIST* bad, partition_info_tag* target, uint32_t* sectsPerUnit,
                uint32_t* units) override;
  // After the move (the volume rebound to its new place): the bad marks are
  // rebuilt from `bad` and the FAT is written.  A listed sector under data
  // (2022) or in the system area (509) fails the call after the FAT is
  // written: what lies there cannot be trusted.  Without a list the marks
  // BeginMove set stay as they are.
  int EndMove(BAD_SECT_LIST* bad) override;
  // Hidden-sector count of the boot sector for the present place; the
  // saved boot-sector images follow.
  int UpdateHiddenSects() override;
  // 0: a new serial.  Stored in the geometry and the record, boot rewritten.
  int AssignSerialNumber(uint32_t serial) override;
  // The 11-character label (trailing blanks kept) from the root's label
  // entry, else the boot sector's field; `size` must hold 12 bytes (4).
  int GetVolLabel(char* label, uint32_t size) override;
  // Stores heads and sectors per track in the disk record, rewrites the boot.
  int SetDriveGeometry(uint16_t heads, uint16_t sectsPerTrack) override;
  // Every sector of every bad cluster (volume-relative disk sectors) added to
  // *list, or to a new list (owned by the caller) when *list is null; 3
  // without memory.
  int GetBadSectorList(BAD_SECT_LIST** list) override;
  // The FAT's table and the piece of its image a write uses, the cluster
  // buffer and the directory table.
  uint64_t HeldBytes() const override;

  // ---- mounting, FAT copies, boot sector (fatvol.cpp) --------------------

  // Geometry from `bootSect` (512 bytes), or from sector 0 when null, and a
  // cluster buffer.  Does not read the FAT.
  int InitBoot(const uint8_t* bootSect);
  // Takes `vars` (owned from now on) as the volume's geometry; 510 when its
  // fsVersion is not 0 (vars is then deleted).
  int InitFV(FAT_VARS* vars);
  // FAT copy activeFat into buf (bytesPerSect x sectsPerFat bytes).
  int ReadFat(void* buf);
  // Writes the in-memory FAT to every copy -- nothing while fatWritesHeld.
  // Every caller passes 0.
  int WriteFat(uint32_t flags);
  // Patches a boot sector image from `vars` (the volume's own when null); 0.
  int CreateBoot(uint8_t* sect, FAT_VARS* vars);
  // Rewrites the boot sector (FAT32: backup and FSInfo too) from fatVars.
  int UpdateBoot();
  // Carries the geometry into the saved boot-sector image files.
  int SyncBootImages();

  // ---- bad sectors, sector map, type (fatvol.cpp) ------------------------

  // For each listed volume-relative sector: in the system area 509; its
  // cluster bad: nothing; used: 2022; free: marked bad.  Sectors past the
  // last cluster have no FAT entry and are passed over.
  int MarkBadSectors(FAT_VARS* vars, BAD_SECT_LIST* list);
  // Tests the sectors of every bad cluster again; the still-bad ones (volume
  // relative) are added to `list`.  The FAT is not changed.
  int RetestBadSectors(BAD_SECT_LIST* list);
  // Marks the data sectors that file sizes reach (and every directory).
  int MarkOnlyUsedSectors(STATE_MAP* map);
  // Marks the first ceil(size / 512) sectors of the chain from `start`.
  int MarkFileSectors(STATE_MAP* map, uint32_t start, uint32_t size);
  // Type 0x3C (code 14) while the volume is worked on.
  int HidePartitionType();
  // The type byte that fits the FAT again (hidden form kept).
  int ResetPartitionType();
  // The moves of a cluster-size or size change under the old geometry: the
  // partition typed 0x3C, then entry 1 of every FAT (the first copy first)
  // names the partition's own type, so that a cut leaves a volume the next
  // start can mend.
  int BeginDataMoves();
  // The end of those moves (or their mending after a cut): with `repair`, the
  // clusters interrupted moves left allocated to no file are freed and every
  // FAT copy written from the first; then entry 1 is cleared (the first copy
  // last) and the partition gets `type` back.
  int EndDataMoves(uint8_t type, bool repair);

  // ---- format (fatformat.cpp) ---------------------------------------------

  // Writes a new, empty FAT12/16 (fsCode other than 13) or FAT32 (13) volume
  // into the locked partition: layout, optional surface test (surfaceTest 1)
  // with bad sectors marked as bad clusters, reserved sectors, empty FATs and
  // root, new serial, type byte, boot sector, label (null or empty: none),
  // and a check that the system area reads back.  The boot code of sector 0
  // is kept.  0, 727, 2006, 2025, 2026, 53 (not locked), 509, 2022, 2008, 3,
  // 7 (cancelled) or an I/O code; on a failure the volume is unmounted.
  int Format(const char* label, uint32_t surfaceTest, uint32_t fsCode);

  // ---- directory walk, table, labels, vacating (fatdir.cpp) --------------

  // Replaces dirTable by a table of the whole tree.  0, 3, 2002 (a loop or a
  // tree too deep), or a read code.
  int BuildDirTable();
  // Writes (label non-empty, DOS code page, at most 11 characters used) or
  // removes the label in the root's label entry -- found by its attribute --
  // and the boot sector.  4 for a character a label may not hold.
  int SetVolLabel(const char* label);
  // Plans where the used clusters of first..last go (map of clustCount + 2
  // zeroed entries; 0 stays).  0, 2004, 2008.
  int VacateMap(uint32_t* map, uint32_t first, uint32_t last);
  // Moves the clusters as the map says: data copied, every reference (chain
  // links, directory entries with "." and "..", the FAT32 root) updated, old
  // clusters freed, the FAT written (EXECUTOR_FAT: cycles and chains of
  // occupied destinations allowed).  0, 3, 2008, 2020, or an I/O code.
  int ExecuteMap(uint32_t* map);
  // Empties first..last.  0, 713, 2004, 2008, 3, or ExecuteMap's status.
  int Vacate(uint32_t first, uint32_t last);
  // Whether the root holds "STACVOL.DSK".
  int IsStacHost(uint32_t* flag);

  // ---- cluster alignment and migration (fatalign.cpp) -------------------
  //
  // A new geometry renumbers old cluster c to the new cluster that holds c's
  // first sector.  Growing clusters by a ratio R groups R old clusters into
  // one new one: group g = old clusters A + 2 + gR .. A + 1 + (g + 1)R, A the
  // alignment offset.  F is the first old cluster of the new data area (a
  // group start), E the last old cluster the new volume still holds.

  // The new cluster of an old one; 0, 1, bad and end values pass unchanged.
  uint32_t XlatClust(const FAT_VARS* newVars, uint32_t clust) const;
  // The offset (0 .. R - 1) under which most chain runs already sit in
  // whole groups; ties go to the lowest.  Needs the reverse FAT.
  uint32_t FindOptimumAlignment(uint32_t newSpc);
  // Plans the moves that put every chain into whole, ordered groups from F
  // to E.  0, 3, 509 (a bad cluster under the new system area), 2002, 2008.
  int GenerateAlignmentMap(uint32_t* map, uint32_t newSpc, uint32_t offset, uint32_t firstData, uint32_t endClust);
  // Whether the data now sits as GenerateAlignmentMap planned.
  bool IsDataAligned(uint32_t newSpc, uint32_t offset, uint32_t firstData, uint32_t endClust);
  // Rewrites FAT, directory entries, root and boot sector for `newVars`
  // (taken over in all cases).  The first error is returned; once the
  // directory entries are rewritten the rest goes on regardless.
  int MigrateGeometry(FAT_VARS* newVars, BAD_SECT_LIST* bad);
  // Translates the start clusters of one directory cluster (0: the fixed
  // root) in place.  `bothWords`: write the high word too.
  int MigrateDir(const FAT_VARS* newVars, uint32_t dirClust, bool bothWords);
  // FAT12/16 about to become FAT32: the root copied into a cluster chain,
  // reachable from a "DYN_ROOT" directory entry left alone in the fixed
  // root.  A root that already is such an entry is taken as it is.  2008.
  int CreateDynamicRoot(uint32_t* firstClust);
  // The root chain (rootClust) copied into the fixed root area and freed;
  // rootClust becomes 0.  2009 when the fixed root is too small.
  int CreateStaticRoot();

  // ---- cluster-size and FAT-type change (fatgeochg.cpp) -----------------

  // Gives the volume the limits' cluster size, FAT kind, root capacity and
  // size in place.  testSects 1: the sectors a growing partition gains are
  // tested for bad sectors.
  int ChangeGeometry(FAT_LIMITS* limits, int testSects);
  // Fills the limits with the size range of every cluster size and kind.
  int GetGeometryLimits(FAT_LIMITS* limits, int waste);

  // ---- integrity check (fatcheck.cpp) ------------------------------------

  // The whole check, read fresh from disk; every finding goes to the error
  // manager.  0, or the status that stopped it (the manager's, a read
  // failure, 3, 7 for a cancel).  Ends mounted with the FAT as read.
  int CheckIntegrity();
  // Every FAT entry; fills `map` (one unit a cluster) with the referenced ones.
  int CheckFatIntegrity(STATE_MAP* map);
  // The tree: start clusters, file sizes, statistics, a new directory table.
  int CheckDirStructure(STATE_MAP* map);
  // One entry's start cluster and chain.  `referenced` (may be null) tells
  // a caller that the start cluster was already in use: not to be walked.
  int CheckFile(const uint8_t* entry, STATE_MAP* map, bool* referenced = nullptr);
  // Chains nothing references.
  int CheckForLostClusts(STATE_MAP* map);
  // The counters of the last walk and the FAT's cluster counts
  // (fatcheckinfo.cpp).  0, or 2019 when no FAT is loaded.
  int GetCheckInfo(FAT_CHECK_INFO* info) const;

  // ---- OS/2 extended attributes (fatea.cpp) ------------------------------

  // Opens "EA DATA. SF" (replacing an open one): its header and handle
  // table.  504 when missing, 2024 when the header cannot describe a table.
  int OpenEA();
  // The file's cluster index of a handle's record: 0, 2017, 2018.
  int GetEAClustIdx(uint16_t handle, uint32_t* index);
  // Clusters from a handle's record to the next record (or the file's end).
  uint32_t GetEAClustsAllocated(uint16_t handle);
  // A handle's record into buf (`size` bytes, at most 64 KB used): 0, 2016,
  // 2017, 2018, or a failure.
  int GetEA(uint16_t handle, uint8_t* buf, uint32_t size);
  // The whole EA file: 0 (also without one), 2024, or a failure.
  int CheckEas();
  // One EA value of `*remaining` bytes; the bytes it takes are subtracted.
  // 0 or 2024.
  int CheckAttribute(const uint8_t* value, uint32_t* remaining);
  // FAT12/16: every handle word of every directory entry cleared; FAT32: 0.
  int ZeroEAs();
  // A copy of the EA file (`name`) re-based for `newSpc` sectors a cluster
  // while the volume still has its old geometry: shrinking multiplies every
  // index, growing first pads the table and each record to whole new
  // clusters.  0 (nothing to do at the same size), 2, 2004, 2008, 2024.
  int ChangeEAClustBasis(const char* name, uint32_t newSpc);
  // Under the new geometry: each record keeps the clusters its list size
  // needs, the rest is freed and the indices behind it follow.
  int ReclaimUnusedEAClusts(const char* name);

  // ---- hooks of the file operations (FAT_FILE_OPS) -----------------------

  FAT_VARS* FileVars() override { return fatVars; }
  uint32_t FileHandle() override { return handle; }
  int FileWriteFat() override { return WriteFat(0); }

  // ---- fields, in this order ---------------------------------------------

  FAT_VARS* fatVars = nullptr;  // owned; null until mounted
  uint32_t fatWritesHeld = 0;   // 1: WriteFat writes nothing
  FAT_FILE* eaFile = nullptr;   // owned; the open extended-attribute file
  uint8_t* eaHeader = nullptr;  // owned 512-byte copy of its header
  uint8_t* eaHandles = nullptr; // owned handle table
  uint8_t* clustBuf = nullptr;  // owned; one cluster
  uint32_t clustBytes = 0;
  uint32_t clustSects = 0;
  uint32_t bufClust = 0;        // cluster clustBuf last held (0: none)
  FAT_DIR_TABLE* dirTable = nullptr;  // owned; built on demand
  // Integrity-check statistics (for the partition information display).
  uint32_t statFileClusts = 0;    // sum over files of their size in clusters
  uint32_t statDirClusts = 0;     // every directory's chain, the FAT32 root's too
  uint32_t statSlackBytes = 0;
  uint32_t statFiles = 0;
  uint32_t statHiddenFiles = 0;
  uint32_t statDirs = 0;          // the FAT32 root counts
  uint32_t statHiddenDirs = 0;
  uint32_t statEaFileSize = 0;    // bytes of "EA DATA. SF", set when opened
  uint32_t statFilesWithEas = 0;  // FAT12/16 entries with a handle word
  uint32_t statDirsWithEas = 0;
  uint32_t statLongNames = 0;     // long-name entries
  uint32_t progressTotal = 0;     // chains + 1
  uint32_t progressDone = 0;      // start clusters examined (from 1)
  uint32_t eaNesting = 0;         // CheckAttribute's depth
  uint32_t eaTableBytes = 0;      // bytes of eaHandles read from the file

 private:
  // Allocates clustBuf for the present geometry; 3.
  int AllocClustBuf();
  void FreeEaState();
  void ClearStats();
};

// The FAT label writer of ksSetVolumeLabel (label in the Windows code page,
// null removes it): mounts a FAT_VOLUME on the record and SetVolLabel.
int FatSetVolumeLabel(partition_info_tag* pi, uint32_t handle, const char* label);

// The FAT format as the engine's format entry point asks it of the FAT
// driver: a partition the caller has locked (on `handle`), file-system code
// 1 (FAT12/16) or 13 (FAT32), the label in the engine's text code page (null
// or empty: none; at most 11 characters used), mode bit 0 for the surface
// test.  A FAT_VOLUME on the record, Format, and the record's file-system
// code made to fit what was written.  Format's status.
int FatFormatPartition(partition_info_tag* pi, uint32_t handle, uint8_t fsType, const char* label, uint32_t mode);

// A FAT partition's label without mounting its FAT (12 bytes of room).
int ksGetFatVol(partition_info_tag* pi, char* label);

// Whether a FAT partition holds the compressed-volume file.
int IsStacHost(partition_info_tag* pi, uint32_t* flag);

// Sectors in use from the volume's start (first data sector + used clusters
// x sectors per cluster): the legal operations' FAT fact.
int FatQueryUsedSects(partition_info_tag* pi, uint32_t* usedSects);
// The volume's free sectors: its sectors less the system area and the
// clusters in use (bad ones included); *files is set to 1.
int FatQueryFreeSects(partition_info_tag* pi, uint32_t* freeSects, uint32_t* files);
