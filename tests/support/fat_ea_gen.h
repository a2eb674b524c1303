// A generator of OS/2 "EA DATA. SF" files for tests: no Linux tool writes
// them, so they are written here from the file's documented layout.  Header
// cluster(s) with the handle table, then each record in whole clusters,
// handle 1, 2, ... in order.
//
//   EaGen g;  g.clustBytes = 2048;
//   g.records.push_back(EaGen::Record({EaGen::Entry(".TYPE", EaGen::Ascii("Text"))}));
//   std::vector<uint8_t> bytes = g.Build();
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vt::test {

struct EaGen {
  using Bytes = std::vector<uint8_t>;

  // One EA as a test wants to see it again: name, flag, value bytes.
  struct Ea {
    std::string name;
    Bytes value;
    uint8_t flag = 0;
  };

  uint32_t clustBytes = 2048;
  uint32_t base0 = 1;
  std::vector<Bytes> records;  // handle i + 1, or handles[i]
  // Optional: the handle of each record (ascending); empty: 1, 2, ...
  std::vector<uint32_t> handles;
  // Page bases at each page's first record (entries relative to it), as a
  // file that grew page by page has them; false: every base is base 0.
  bool pageBases = false;
  // Clusters left unused behind record i (its allocation grows by them).
  std::vector<uint32_t> spare;

  static void Put16(Bytes& b, size_t o, uint32_t v) {
    b[o] = static_cast<uint8_t>(v);
    b[o + 1] = static_cast<uint8_t>(v >> 8);
  }
  static Bytes Word(uint32_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
  // A length-preceded value of a type.
  static Bytes Value(uint16_t type, const Bytes& data) {
    Bytes out = Word(type);
    const Bytes n = Word(static_cast<uint32_t>(data.size()));
    out.insert(out.end(), n.begin(), n.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
  }
  static Bytes Ascii(const std::string& s) { return Value(0xFFFD, Bytes(s.begin(), s.end())); }
  // A binary value of exactly `total` bytes (type and length included).
  static Bytes BinaryOf(size_t total, uint8_t seed) {
    Bytes data(total >= 4 ? total - 4 : 0);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(seed + i * 7);
    return Value(0xFFFE, data);
  }
  static Bytes Entry(const Ea& ea) {
    Bytes out = {ea.flag, static_cast<uint8_t>(ea.name.size())};
    const Bytes len = Word(static_cast<uint32_t>(ea.value.size()));
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), ea.name.begin(), ea.name.end());
    out.push_back(0);
    out.insert(out.end(), ea.value.begin(), ea.value.end());
    return out;
  }
  // The size of a list of these EAs as FAT keeps it (entries only).
  static size_t ListBytes(const std::vector<Ea>& eas) {
    size_t n = 0;
    for (const Ea& e : eas) n += 5 + e.name.size() + e.value.size();
    return n;
  }
  // A record: "EA", the list size at 26 (entries + 4), the entries from 30.
  static Bytes Record(const std::vector<Ea>& eas) {
    Bytes out(30, 0);
    out[0] = 'E';
    out[1] = 'A';
    Bytes entries;
    for (const Ea& e : eas) {
      const Bytes b = Entry(e);
      entries.insert(entries.end(), b.begin(), b.end());
    }
    const uint32_t l = static_cast<uint32_t>(entries.size() + 4);
    Put16(out, 26, l & 0xFFFF);
    Put16(out, 28, l >> 16);
    out.insert(out.end(), entries.begin(), entries.end());
    return out;
  }

  uint32_t Handles() const { return (base0 * clustBytes - 512) / 2; }
  uint32_t HandleOf(size_t i) const { return handles.empty() ? static_cast<uint32_t>(i + 1) : handles[i]; }
  Bytes Build() const {
    std::vector<uint32_t> at;
    uint32_t next = base0;
    for (size_t i = 0; i < records.size(); ++i) {
      at.push_back(next);
      next += static_cast<uint32_t>((records[i].size() + clustBytes - 1) / clustBytes);
      if (i < spare.size()) next += spare[i];
    }
    Bytes out(uint64_t{next} * clustBytes, 0);
    out[0] = 'E';
    out[1] = 'D';
    // Bases: base 0, or from each page's first record on.
    uint32_t base = base0;
    size_t r = 0;
    for (uint32_t p = 0; p < 240; ++p) {
      while (pageBases && p > 0 && r < records.size() && HandleOf(r) / 128 < p) ++r;
      if (pageBases && p > 0 && r < records.size() && HandleOf(r) / 128 == p) base = at[r];
      Put16(out, 32 + 2 * p, base);
    }
    for (uint32_t h = 0; h < Handles(); ++h) Put16(out, 512 + 2 * h, 0xFFFF);
    for (size_t i = 0; i < records.size(); ++i) {
      const uint32_t h = HandleOf(i);
      const uint32_t b = static_cast<uint32_t>(out[32 + 2 * (h / 128)] | out[33 + 2 * (h / 128)] << 8);
      Put16(out, 512 + 2 * h, at[i] - b);
      std::copy(records[i].begin(), records[i].end(), out.begin() + uint64_t{at[i]} * clustBytes);
    }
    return out;
  }

  // The generator's own reader, from the layout alone.
  static uint32_t Get16(const Bytes& b, size_t o) { return o + 2 <= b.size() ? b[o] | b[o + 1] << 8 : 0xFFFF; }
  static uint32_t Get32(const Bytes& b, size_t o) { return Get16(b, o) | Get16(b, o + 2) << 16; }
  // The cluster index of handle h's record, or -1 when it has none.
  static int64_t IndexOf(const Bytes& file, uint32_t clustBytes, uint32_t h) {
    const uint64_t b0 = Get16(file, 32);
    if (b0 == 0 || b0 * clustBytes < 512 || h >= (b0 * clustBytes - 512) / 2 || h >= 240 * 128) return -1;
    const uint32_t e = Get16(file, 512 + 2 * size_t{h}), base = Get16(file, 32 + 2 * (h / 128));
    if (e == 0xFFFF || base == 0xFFFF) return -1;
    return int64_t{e} + base;
  }
  // Handle h's record as its list size bounds it (empty: none, or the file
  // cannot hold it).
  static Bytes ReadRecord(const Bytes& file, uint32_t clustBytes, uint32_t h) {
    const int64_t idx = IndexOf(file, clustBytes, h);
    if (idx < 0) return {};
    const uint64_t at = uint64_t(idx) * clustBytes;
    if (at + 30 > file.size()) return {};
    const uint64_t end = at + 26 + Get32(file, at + 26);
    if (end > file.size()) return {};
    return Bytes(file.begin() + at, file.begin() + end);
  }
  // Clusters from handle h's record to the next record of any handle (or
  // the end of the file).
  static uint64_t Allocated(const Bytes& file, uint32_t clustBytes, uint32_t h) {
    const int64_t idx = IndexOf(file, clustBytes, h);
    if (idx < 0) return 0;
    uint64_t end = file.size() / clustBytes;
    const uint64_t b0 = Get16(file, 32);
    for (uint32_t o = 0; o < (b0 * clustBytes - 512) / 2 && o < 240 * 128; ++o) {
      const int64_t j = IndexOf(file, clustBytes, o);
      if (j > idx && uint64_t(j) < end) end = uint64_t(j);
    }
    return end - uint64_t(idx);
  }
};

}  // namespace vt::test
