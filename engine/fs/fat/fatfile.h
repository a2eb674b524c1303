// FAT directories and files: the 32-byte directory entry, path look-up, the
// open-file object FAT_FILE, and seek, read, write, size change, create,
// delete, rename and copy on a mounted FAT volume.
//
// The operations belong to the mounted volume.  They live in FAT_FILE_OPS, a
// base that FAT_VOLUME derives from (FAT_VOLUME : VOLUME_BASE, FAT_FILE_OPS),
// so that `vol->OpenFile(...)`, `vol->Read(...)` and the rest are the volume's
// own methods while this file needs of the volume only the four hooks below:
// its geometry and in-memory FAT, its logical-volume handle and its FAT write.
//
// Directory sectors are read and written one at a time with ksFatRead /
// ksFatWrite; cluster data goes through a one-cluster buffer of this object.
// Every change is written when it is made.
//
// Nothing read from the volume is trusted: every chain walk ends at a value
// that is not a cluster number (0, 1, above GetLastClust, bad, end of chain)
// and after at most clustCount clusters, so a cyclic chain, a chain past the
// end or a directory loop gives a status, never a hang.
#pragma once

#include <cstdint>
#include <functional>

#include "engine/core/kernel/kserrtab.h"
#include "engine/core/disks/kslib.h"
#include "engine/fs/fat/fatgeom.h"

// ---------------------------------------------------------------------------
// The directory entry (FAT_DIRENTRY; FAT32_DIRENTRY is the same 32 bytes with
// the high start-cluster word meant at offset 20).

constexpr uint32_t FAT_DIRENTRY_SIZE = 32;
constexpr uint32_t FAT_DE_NAME = 0;        // 8 bytes, blank padded
constexpr uint32_t FAT_DE_EXT = 8;         // 3 bytes, blank padded
constexpr uint32_t FAT_DE_ATTR = 11;
constexpr uint32_t FAT_DE_CLUST_HI = 20;   // FAT32: high start-cluster word
constexpr uint32_t FAT_DE_EA_HANDLE = 20;  // FAT12/16: OS/2 extended-attribute handle
constexpr uint32_t FAT_DE_TIME = 22;
constexpr uint32_t FAT_DE_DATE = 24;
constexpr uint32_t FAT_DE_CLUST = 26;      // low start-cluster word
constexpr uint32_t FAT_DE_SIZE = 28;

constexpr uint8_t FAT_DE_END = 0x00;       // first name byte: nothing valid follows
constexpr uint8_t FAT_DE_DELETED = 0xE5;   // first name byte: deleted entry

constexpr uint8_t FAT_ATTR_READONLY = 0x01;
constexpr uint8_t FAT_ATTR_HIDDEN = 0x02;
constexpr uint8_t FAT_ATTR_SYSTEM = 0x04;
constexpr uint8_t FAT_ATTR_VOLUME = 0x08;
constexpr uint8_t FAT_ATTR_DIR = 0x10;
constexpr uint8_t FAT_ATTR_ARCHIVE = 0x20;
constexpr uint8_t FAT_ATTR_LFN = 0x0F;     // all four low bits: a long-file-name entry

struct FAT_DIRENTRY {
  uint8_t bytes[FAT_DIRENTRY_SIZE];
};
using FAT32_DIRENTRY = FAT_DIRENTRY;

// Both start-cluster words, whatever the volume.
uint32_t GetFat32StartClust(const FAT_DIRENTRY* entry);
void SetFat32StartClust(FAT_DIRENTRY* entry, uint32_t clust);

// ---------------------------------------------------------------------------

class FAT_FILE_OPS;

// One open file (or directory, or label entry).
class FAT_FILE : public KSOBJECT {
 public:
  explicit FAT_FILE(FAT_FILE_OPS* volume);
  ~FAT_FILE() = default;  // nothing to flush: every change is already written

  // Copies the entry and its place; the current cluster becomes the start cluster.
  int Init(const FAT_DIRENTRY* entry, uint32_t dirStartClust, uint32_t entryClust, uint32_t sectIndex,
           uint32_t entryIndex);
  void SetStartClust(uint32_t clust);
  uint32_t GetStartClust() const;
  // First sector (volume-relative, file-system sectors) of the start cluster; 0 without one.
  uint32_t GetStartSect() const;

  uint32_t GetSize() const { return get_le32(entry.bytes, FAT_DE_SIZE); }
  uint8_t GetAttr() const { return entry.bytes[FAT_DE_ATTR]; }
  uint32_t GetPosition() const { return position; }

  FAT_FILE_OPS* volume;
  FAT_DIRENTRY entry;         // copy of the directory entry
  uint32_t currClust = 0;     // cluster holding the position
  uint32_t clustIndex = 0;    // index of currClust within the file (0xFFFF after a failed seek)
  uint32_t position = 0;      // byte position
  uint32_t dirStartClust = 0; // start cluster of the directory holding the entry (0: fixed root)
  uint32_t entryClust = 0;    // cluster holding the entry's sector (0: fixed root)
  uint32_t sectIndex = 0;     // sector index within entryClust (or the fixed root)
  uint32_t entryIndex = 0;    // entry index within the sector
  uint32_t chainChecked = 0;  // 1 once the chain was walked and found free of loops
};

// The file operations of a mounted FAT volume.  Paths are 8-bit strings in the
// DOS code page; an optional drive prefix up to ':' and a leading '\' are
// passed over; components are separated by '\'.  The attribute mask selects
// entries whose attributes hold every bit of it (0 any, 0x10 directories,
// 0x08 labels).  All return a status (0 success) unless said otherwise.
class FAT_FILE_OPS {
 public:
  FAT_FILE_OPS() = default;
  virtual ~FAT_FILE_OPS() = default;
  FAT_FILE_OPS(const FAT_FILE_OPS&) = delete;
  FAT_FILE_OPS& operator=(const FAT_FILE_OPS&) = delete;

  // --- hooks the mounted volume supplies ---
  // Geometry and in-memory FAT; null (or no table) when not mounted.
  virtual FAT_VARS* FileVars() = 0;
  // The open logical-volume handle (ksFatRead / ksFatWrite).
  virtual uint32_t FileHandle() = 0;
  // The volume's WriteFat (0): every FAT copy, unless FAT writes are held.
  virtual int FileWriteFat() = 0;

  // --- directory entries ---
  uint32_t GetStartClust(const FAT_DIRENTRY* entry);
  void SetStartClust(FAT_DIRENTRY* entry, uint32_t clust);
  static bool IsDir(const FAT_DIRENTRY* entry);
  static bool IsFile(const FAT_DIRENTRY* entry);
  // 8.3 form of one path component (11 bytes, blank padded, upper case);
  // returns the number of characters used.
  int FileNameToDirEntry(const char* name, uint8_t* out11);

  // --- look-up ---
  // One name in one directory (start cluster 0: the fixed root).  `sectBuf`
  // holds one sector and keeps the found entry's sector.  504 when absent.
  int FileSearchDirForEntry(const char* name, uint8_t* sectBuf, uint8_t mask, uint32_t dirStartClust,
                            uint32_t* entryClust, uint32_t* sectIndex, uint32_t* entryIndex);
  // The path from the root; *dirStartClust is the directory holding the entry.
  int FileFindDirEntry(const char* path, uint8_t* sectBuf, uint8_t mask, uint32_t* dirStartClust,
                       uint32_t* entryClust, uint32_t* sectIndex, uint32_t* entryIndex);
  // A new FAT_FILE on the found entry (the caller deletes it); 3 without memory.
  int OpenFile(const char* path, FAT_FILE** file, uint8_t mask);

  // --- open files ---
  int Seek(FAT_FILE* file, uint32_t position);
  int Read(FAT_FILE* file, void* buf, uint32_t length);
  int Write(FAT_FILE* file, const void* buf, uint32_t length);
  int SetFileSize(FAT_FILE* file, uint32_t size);
  int FileUpdateDirEntry(FAT_FILE* file);

  // --- whole files (new entries go into the root only) ---
  int FileCreate(const char* name, uint8_t attr);
  int FileDelete(const char* path, uint8_t mask);
  int FileRename(const char* oldPath, const char* newPath, uint8_t mask);
  int FileCopy(const char* srcPath, const char* destName, uint8_t mask);
  int CountRootEntries(uint32_t* count);
  // Each plain file of the directory at `path` (not its subdirectories or
  // labels), in directory order up to its end entry: `fn` gets the short name
  // as stored ("NAME.EXT", or "NAME" without an extension) and ends the walk
  // with a non-zero answer, which is returned.  504 when there is no such
  // directory.
  int FileListDir(const char* path, const std::function<int(const char* name)>& fn);

  // The 16-bit directory date and time of now (ksDateGet / ksTimeGet).
  static uint16_t DateToDirDate(const KS_DATE& date);
  static uint16_t TimeToDirTime(const KS_TIME& time);

 private:
  bool Mounted();       // geometry and in-memory FAT present
  bool HaveGeometry();  // geometry present (directories of the fixed root can be read)
  uint32_t ClustBytes();
  int ReadClust(uint32_t clust, uint8_t* buf);
  int WriteClust(uint32_t clust, const uint8_t* buf);
  int EntrySector(uint32_t entryClust, uint32_t sectIndex, uint32_t* sect);
  int WalkDirSects(uint32_t dirStart, uint8_t* buf,
                   const std::function<int(uint8_t*, uint32_t, uint32_t, uint32_t)>& fn);
  int CheckChain(FAT_FILE* file);
  // The file's chain made to hold `size` bytes and the FAT written; the
  // directory entry is left as it is.
  int ResizeChain(FAT_FILE* file, uint32_t size);
  // Zeros written over [from, to) of the file, whose size in memory already
  // reaches `to`.
  int FillZeros(FAT_FILE* file, uint32_t from, uint32_t to);
  int WriteAt(FAT_FILE* file, uint32_t from, const void* buf, uint32_t length);
  int FreeChain(uint32_t start);
  int ClearLongNameBefore(FAT_FILE* file);
};
