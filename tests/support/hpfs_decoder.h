// An HPFS reader of the tests' own, written from the on-disk layout alone and
// sharing no code with the engine: there is no HPFS tool on Linux, so this is
// the judge of every HPFS volume the engine writes.  It maps every sector of
// the volume to the one structure that owns it, checks checksums, sizes, code
// pages, directory B-tree order, back pointers, file runs and extended
// attributes, and returns every file's bytes.
//
//   hpfstest::Decoded d = hpfstest::DecodeHpfs(image, 63 * 512, partSects);
//   EXPECT_TRUE(d.ok()) << d.Report();
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace hpfstest {

// The structure checksum: add each byte, then rotate the sum left by 7.
uint32_t Chksum(const uint8_t* p, size_t n);

struct DecodedEa {
  std::string name;
  std::string value;    // resolved, also when stored outside the list
  uint8_t flags = 0;    // the entry's flag byte as stored
};

struct DecodedFile {
  std::string path;     // "\DIR\NAME"
  bool dir = false;
  uint32_t size = 0;
  uint32_t fnode = 0;
  uint32_t runs = 0;    // allocation leaves
  uint32_t alsecs = 0;  // allocation sectors of the data
  std::string data;
  std::vector<DecodedEa> eas;
};

struct Decoded {
  std::vector<std::string> errors;
  bool ok() const { return errors.empty(); }
  std::string Report() const;
  // Whether some error text holds `part`.
  bool Has(const std::string& part) const;

  // Boot sector.
  uint32_t hugeSects = 0, hiddenSects = 0, serial = 0;
  uint16_t heads = 0, sectsPerTrack = 0;
  std::string label;    // 11 bytes as stored
  // Super and spare block.
  uint32_t sectsOnVol = 0, rootFnode = 0, dirbandStart = 0, dirbandSects = 0;
  uint8_t funcVersion = 0, spareFlags = 0;
  uint32_t maxHotfixes = 0, codePages = 0;
  std::vector<uint32_t> badList;
  // Free-space bitmap.
  uint32_t freeSects = 0;
  uint32_t dirbandFreeDirblks = 0;
  uint32_t dirblksOutsideBand = 0;
  uint32_t maxDirblkDepth = 0;  // levels of the deepest directory B-tree
  std::map<std::string, DecodedFile> files;  // by path, the root "\" included
};

// Decodes the volume at byte `offset` of `image`; the partition holds
// `partSects` sectors (the volume may not reach beyond them).
Decoded DecodeHpfs(const std::string& image, uint64_t offset, uint64_t partSects);

}  // namespace hpfstest
