// The FAT view's own reader and writer of a FAT12/16/32 volume inside an
// image: directories, file contents, attributes, free space, and the
// rewrite of an existing file.  It answers in-process what the view used to
// ask mtools for, file by file; entries are still made, removed and renamed
// by mtools (fileview_fat.cpp).  Independent of the engine's FAT code, like
// mtools: what the engine writes is judged by another implementation.
//
// Nothing is kept between calls: each Volume reads the boot sector, and the
// FAT sectors and directories it needs, when it is made.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vtm::fatvol {

struct Item {
  std::string name;       // long name, else the short one (its lower-case flags applied)
  std::string shortName;  // "NAME.EXT", upper case
  bool hasLong = false;
  uint8_t attr = 0;
  uint32_t cluster = 0;
  uint32_t size = 0;
  uint16_t time = 0, date = 0;
  uint64_t at = 0;  // byte offset of its 8.3 entry in the image
};

struct Dir {
  std::string where;  // "::/A/B", the names as the volume keeps them
  std::vector<Item> items;  // without ".", ".." and the label
};

class Volume {
 public:
  Volume() = default;
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;
  ~Volume();

  // 0, or kNotReady when the image cannot be opened or holds no FAT volume
  // at offset that this reader understands.
  int Open(const std::string& image, uint64_t offset, bool writable);

  // Lists directory comps[0..n): kPathNotFound when a component is missing
  // or not a directory, kReadFault on a broken chain.
  int List(const std::vector<std::string>& comps, size_t n, Dir* out);
  // The item a name means in a listing: its long name, else its short one.
  static const Item* Find(const Dir& d, const std::string& name);

  // Copies the file's contents to a host descriptor (from offset 0).
  int ReadTo(const Item& item, int fd);
  // Replaces the contents of an existing file with size bytes from fd
  // (fd < 0: nothing, size must be 0), gives it the archive bit and the
  // time of now.  kDiskFull, changing nothing, when the clusters are not free.
  int Rewrite(const Item& item, int fd, uint64_t size);
  // Sets the read-only, hidden, system and archive bits of an entry.
  int SetAttributes(const Item& item, uint8_t attr);

  int FreeBytes(uint64_t* out);
  uint32_t ClusterBytes() const { return bps_ * spc_; }
  const std::string& Label() const { return label_; }
  uint32_t Serial() const { return serial_; }

 private:
  uint32_t Next(uint32_t cluster);  // the FAT's entry for it
  void SetNext(uint32_t cluster, uint32_t value);
  bool FatByte(uint64_t off, uint8_t** p);
  bool FlushFat();
  int Chain(uint32_t first, std::vector<uint32_t>* out, size_t limit);
  int ReadDir(uint32_t cluster, bool root, std::vector<uint8_t>* bytes, std::vector<uint64_t>* where);
  uint64_t ClusterAt(uint32_t c) const;
  bool IsEnd(uint32_t v) const;
  bool Valid(uint32_t v) const { return v >= 2 && v < clusters_ + 2; }

  int fd_ = -1;
  uint64_t offset_ = 0;
  uint32_t bps_ = 512, spc_ = 1, reserved_ = 0, fats_ = 0, rootEntries_ = 0;
  uint64_t fatSectors_ = 0, firstData_ = 0, rootSector_ = 0;
  uint32_t clusters_ = 0, rootCluster_ = 0, fsInfo_ = 0;
  int bits_ = 0;
  std::string label_;
  uint32_t serial_ = 0;
  // FAT pages read so far (first FAT), and those changed.
  std::map<uint64_t, std::vector<uint8_t>> pages_;
  std::map<uint64_t, bool> dirty_;
};

}  // namespace vtm::fatvol
