// The ext2 library's disk traffic through the engine: an I/O manager of our
// own whose channel reads and writes blocks with ksLogRead/ksLogWrite on the
// handle of the EXT2_VOLUME being opened, and the conversions between the
// engine's bad-sector lists and the library's bad-block lists.
//
// The library names its device by a text; ours is the volume's address in
// hexadecimal, handed out by ks_register.  One volume is registered at a time:
// ks_open refuses every other name.
//
// Statuses are the library's (errcode_t) or the engine's from the sector I/O,
// passed on unchanged; callers translate them with ks_ext2_err_xlate.
#pragma once

#include <ext2fs/ext2fs.h>

#include <array>
#include <cstdint>
#include <map>

class EXT2_VOLUME;
class BAD_SECT_LIST;

// The library's error base and the codes the channel gives itself.
constexpr errcode_t KS_E2_BASE = 2133571328;                    // EXT2_ET_BASE
constexpr errcode_t KS_E2_MAGIC_IO_CHANNEL = KS_E2_BASE + 5;
constexpr errcode_t KS_E2_MAGIC_UNIX_IO_CHANNEL = KS_E2_BASE + 14;
constexpr errcode_t KS_E2_BAD_DEVICE_NAME = KS_E2_BASE + 58;
constexpr errcode_t KS_E2_NO_MEMORY = KS_E2_BASE + 70;
constexpr errcode_t KS_E2_INVALID_ARGUMENT = KS_E2_BASE + 71;

// Magic of the channel's private record.
constexpr errcode_t KS_E2_PRIVATE_MAGIC = 0x7F2BB70E;
// No block in the channel's cache.
constexpr uint32_t KS_E2_NO_CACHED_BLOCK = 0xFFFFFFFFu;

// Writes held back from the disk: what the library writes through a volume
// that has one goes here (by partition sector), and its reads see it.  The
// check before an operation runs on one, so that a check that fails leaves
// the volume as it was; Commit writes what it holds.
class E2_OVERLAY {
 public:
  // Puts the held sectors of first..first+count-1 over `buf`.
  void Read(uint32_t first, uint32_t count, uint8_t* buf) const;
  // 0, or 3 when memory is short.
  int Write(uint32_t first, uint32_t count, const uint8_t* buf);
  // Writes the held sectors in runs through the handle; the first failure.
  int Commit(uint32_t handle) const;
  size_t Sectors() const { return held_.size(); }

 private:
  std::map<uint32_t, std::array<uint8_t, 512>> held_;
};

// The manager the library is given for every engine volume.
extern io_manager ks_io_manager;

// A new device name for `volume` (free it with ext2fs_free_mem); the volume
// becomes the registered one.
errcode_t ks_register(EXT2_VOLUME* volume, char** name);
// Forgets the registered volume when it is `volume` (a volume being deleted).
void ks_unregister(EXT2_VOLUME* volume);

errcode_t ks_open(const char* name, int flags, io_channel* channel);
errcode_t ks_close(io_channel channel);
errcode_t ks_set_blksize(io_channel channel, int blksize);
errcode_t ks_read_blk(io_channel channel, unsigned long block, int count, void* buf);
errcode_t ks_write_blk(io_channel channel, unsigned long block, int count, const void* buf);
errcode_t ks_flush(io_channel channel);

// The sectors of `bsl` (disk sectors; those before `start` are passed over)
// as blocks of `fs`, blocks at or past the block count left out.  The list
// goes to the caller only on success.
errcode_t ks_bsl_to_badblocks_list(const BAD_SECT_LIST* bsl, ext2_badblocks_list* list, ext2_filsys fs,
                                   uint32_t start);
// Every sector of each listed block b, first <= b <= last, as start + b x
// sectors per block onward, added to *bsl (a new list when *bsl is null,
// owned by the caller on success).
errcode_t ks_badblocks_list_to_bsl(ext2_badblocks_list list, BAD_SECT_LIST** bsl, uint32_t blockSize,
                                   uint32_t start, uint32_t first, uint32_t last);
