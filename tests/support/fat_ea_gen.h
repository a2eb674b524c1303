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
  std::vector<Bytes> records;  // handle i + 1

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
  Bytes Build() const {
    std::vector<uint32_t> at;
    uint32_t next = base0;
    for (const Bytes& r : records) {
      at.push_back(next);
      next += static_cast<uint32_t>((r.size() + clustBytes - 1) / clustBytes);
    }
    Bytes out(uint64_t{next} * clustBytes, 0);
    out[0] = 'E';
    out[1] = 'D';
    for (uint32_t i = 0; i < 240; ++i) Put16(out, 32 + 2 * i, base0);
    for (uint32_t h = 0; h < Handles(); ++h) Put16(out, 512 + 2 * h, 0xFFFF);
    for (size_t i = 0; i < records.size(); ++i) {
      Put16(out, 512 + 2 * (i + 1), at[i] - base0);
      std::copy(records[i].begin(), records[i].end(), out.begin() + uint64_t{at[i]} * clustBytes);
    }
    return out;
  }
};

}  // namespace vt::test
