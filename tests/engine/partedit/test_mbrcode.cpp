// The master boot code: its sector layout, a disassembly that reads as the
// loader it claims to be, and (when an emulator is installed) real boots of
// images whose active partition's boot sector reports what it was given.
#include <gtest/gtest.h>

#include <cstring>
#include "tests/support/retext.h"
#include <set>
#include <string>
#include <vector>

#include "engine/core/disks/mbrcode.h"
#include "tests/support/fixture.h"

namespace {

using namespace vt::test;

const char* const kMessages[] = {"Invalid partition table", "Error loading operating system",
                                 "Missing operating system"};

// Offset of a zero-terminated text inside the boot code, or npos.
size_t FindText(const char* text) {
  const size_t n = std::strlen(text) + 1;
  for (size_t i = 0; i + n <= 440; ++i)
    if (std::memcmp(MasterBootRecord + i, text, n) == 0) return i;
  return std::string::npos;
}

TEST(MasterBootRecord, SectorLayout) {
  EXPECT_EQ(MasterBootRecord[510], 0x55);
  EXPECT_EQ(MasterBootRecord[511], 0xAA);
  for (uint32_t i = 440; i < 510; ++i) EXPECT_EQ(MasterBootRecord[i], 0) << "byte " << i;  // no signature, no table
  for (const char* m : kMessages) {
    const size_t at = FindText(m);
    ASSERT_NE(at, std::string::npos) << m;
    EXPECT_GE(at, MBR_CODE_INSN_END) << m << " lies among the instructions";
  }
}

// Disassembles the instructions (not the texts) at the address they run at.
std::string Disassembly(const TempDir& dir) {
  const std::string bin = dir / "mbr.bin";
  WriteFile(bin, std::string(reinterpret_cast<const char*>(MasterBootRecord), 512));
  RunResult r = Run({"objdump", "-D", "-b", "binary", "-mi8086", "--adjust-vma=0x600",
                     "--stop-address=" + std::to_string(MBR_CODE_LOAD_ADDR + MBR_CODE_INSN_END), bin});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(MasterBootRecord, DisassemblesAsTheLoader) {
  if (!HaveTool("objdump")) GTEST_SKIP() << "objdump not installed";
  TempDir dir;
  const std::string dis = Disassembly(dir);
  EXPECT_EQ(dis.find("(bad)"), std::string::npos) << dis;
  // Moves itself from 0000:7C00 to 0000:0600 and continues there.
  EXPECT_NE(dis.find("mov    $0x7c00,%si"), std::string::npos) << dis;
  EXPECT_NE(dis.find("mov    $0x600,%di"), std::string::npos) << dis;
  EXPECT_NE(dis.find("rep movsw"), std::string::npos) << dis;
  EXPECT_TRUE(vt::test::ReFound(dis, R"(ljmp   \$0x0,\$0x6[0-9a-f]{2}\n)")) << dis;
  // Scans the table at its relocated place.
  EXPECT_NE(dis.find("mov    $0x7be,%si"), std::string::npos) << dis;
  EXPECT_NE(dis.find("cmp    $0x80,%al"), std::string::npos) << dis;
  // Reads with INT 13h (extensions check, extended read, CHS read, reset).
  EXPECT_NE(dis.find("mov    $0x41,%ah"), std::string::npos) << dis;
  EXPECT_NE(dis.find("mov    $0x42,%ah"), std::string::npos) << dis;
  EXPECT_NE(dis.find("mov    $0x201,%ax"), std::string::npos) << dis;
  EXPECT_NE(dis.find("int    $0x13"), std::string::npos) << dis;
  // Checks the signature at 0000:7DFE, and jumps to the boot sector.
  EXPECT_NE(dis.find("cmpw   $0xaa55,0x7dfe"), std::string::npos) << dis;
  EXPECT_NE(dis.find("ljmp   $0x0,$0x7c00"), std::string::npos) << dis;
  // Prints through the BIOS, and gives up to the BIOS without an active entry.
  EXPECT_NE(dis.find("int    $0x10"), std::string::npos) << dis;
  EXPECT_NE(dis.find("int    $0x18"), std::string::npos) << dis;
  // Every text address loaded into SI is the start of one of the messages.
  std::set<size_t> loaded;
  const std::string movSi(R"(mov    \$0x([0-9a-f]+),%si)");
  for (const auto& it : vt::test::ReAll(dis, movSi)) {
    const size_t addr = std::stoul(it[1], nullptr, 16);
    if (addr >= MBR_CODE_LOAD_ADDR + MBR_CODE_INSN_END && addr < MBR_CODE_LOAD_ADDR + 440) loaded.insert(addr);
  }
  std::set<size_t> want;
  for (const char* m : kMessages) want.insert(MBR_CODE_LOAD_ADDR + FindText(m));
  EXPECT_EQ(loaded, want) << dis;
}

// ---------------------------------------------------------------------------
// Booting under an emulator.

// The boot sector of the test partition (hand-checked listing, nasm syntax):
// it reports "BOOTOK" on the debug port when it was entered with DL = 0x80
// and DS:SI at an active entry whose start is 2048, else "BOOTBAD"; then it
// ends the emulator through its exit port.
//   0000  BB3B7C       mov bx, bad
//   0003  80FA80       cmp dl, 0x80
//   0006  751B         jne report
//   0008  8CD8         mov ax, ds
//   000A  85C0         test ax, ax
//   000C  7515         jnz report
//   000E  803C80       cmp byte [si], 0x80
//   0011  7510         jne report
//   0013  817C080008   cmp word [si + 8], 2048
//   0018  7509         jne report
//   001A  837C0A00     cmp word [si + 10], 0
//   001E  7503         jne report
//   0020  BB347C       mov bx, ok
//                  report:
//   0023  8A07         mov al, [bx]
//   0025  84C0         test al, al
//   0027  7405         jz done
//   0029  E6E9         out 0xE9, al
//   002B  43           inc bx
//   002C  EBF5         jmp report
//                  done:
//   002E  B010         mov al, 0x10
//   0030  E6F4         out 0xF4, al
//   0032  FA           cli
//   0033  F4           hlt
//   0034               ok:  db "BOOTOK", 0
//   003B               bad: db "BOOTBAD", 0
const uint8_t kTestBootSector[] = {
    0xBB, 0x3B, 0x7C, 0x80, 0xFA, 0x80, 0x75, 0x1B, 0x8C, 0xD8, 0x85, 0xC0, 0x75, 0x15, 0x80, 0x3C, 0x80,
    0x75, 0x10, 0x81, 0x7C, 0x08, 0x00, 0x08, 0x75, 0x09, 0x83, 0x7C, 0x0A, 0x00, 0x75, 0x03, 0xBB, 0x34,
    0x7C, 0x8A, 0x07, 0x84, 0xC0, 0x74, 0x05, 0xE6, 0xE9, 0x43, 0xEB, 0xF5, 0xB0, 0x10, 0xE6, 0xF4, 0xFA,
    0xF4, 0x42, 0x4F, 0x4F, 0x54, 0x4F, 0x4B, 0x00, 0x42, 0x4F, 0x4F, 0x54, 0x42, 0x41, 0x44, 0x00};

constexpr uint32_t kImageSectors = 16 * 255 * 63;   // 16 cylinders
constexpr uint32_t kPartStart = 2048;

struct Entry {
  int slot;
  uint8_t boot;
  uint8_t type;
  uint32_t start;
  uint32_t size;
};

void PutChs(uint8_t* p, uint32_t lba) {
  const uint32_t c = lba / (255 * 63), h = (lba / 63) % 255, s = lba % 63 + 1;
  p[0] = static_cast<uint8_t>(h);
  p[1] = static_cast<uint8_t>(s | ((c >> 2) & 0xC0));
  p[2] = static_cast<uint8_t>(c);
}

// An image with our MBR and the entries given; the test boot sector (with or
// without its signature) at kPartStart.
std::string MakeBootImage(const TempDir& dir, const std::vector<Entry>& entries, bool bootSignature = true) {
  const std::string img = dir / "boot.img";
  MakeSparseImage(img, uint64_t{kImageSectors} * 512);
  std::vector<uint8_t> mbr(MasterBootRecord, MasterBootRecord + 512);
  for (const Entry& e : entries) {
    uint8_t* p = &mbr[446 + 16 * e.slot];
    p[0] = e.boot;
    PutChs(p + 1, e.start);
    p[4] = e.type;
    PutChs(p + 5, e.start + e.size - 1);
    for (int i = 0; i < 4; ++i) {
      p[8 + i] = static_cast<uint8_t>(e.start >> (8 * i));
      p[12 + i] = static_cast<uint8_t>(e.size >> (8 * i));
    }
  }
  WriteSectors(img, 0, mbr);
  std::vector<uint8_t> bs(512, 0);
  std::memcpy(bs.data(), kTestBootSector, sizeof kTestBootSector);
  if (bootSignature) {
    bs[510] = 0x55;
    bs[511] = 0xAA;
  }
  WriteSectors(img, kPartStart, bs);
  return img;
}

struct BootResult {
  std::string debugPort;   // what the boot sector wrote to port 0xE9
  std::string screen;      // what went through the BIOS's teletype (serial console)
};

// Boots the image; stops as soon as `until` shows on the console, or when
// the boot sector ends the emulator, or after the time limit.
BootResult Boot(const TempDir& dir, const std::string& img, const std::string& until) {
  const std::string port = dir / "port.bin";
  WriteFile(port, std::string("\xF8\x03", 2));  // the BIOS's serial console on COM1
  const std::string out = dir / "debug.txt", ser = dir / "serial.txt";
  const std::string cmd =
      "timeout -s KILL 60 qemu-system-i386 -display none -nodefaults -no-reboot -m 16"
      " -drive file='" + img + "',format=raw,if=ide"
      " -debugcon file:'" + out + "' -serial file:'" + ser + "'"
      " -device isa-debug-exit,iobase=0xf4,iosize=0x04"
      " -fw_cfg name=etc/sercon-port,file='" + port + "' >/dev/null 2>&1 & pid=$!\n"
      "for i in $(seq 1 600); do\n"
      "  kill -0 $pid 2>/dev/null || break\n" +
      (until.empty() ? std::string() : "  grep -q '" + until + "' '" + ser + "' 2>/dev/null && break\n") +
      "  sleep 0.1\n"
      "done\n"
      "kill -9 $pid 2>/dev/null; wait $pid 2>/dev/null; exit 0\n";
  Sh(cmd);
  BootResult r;
  r.debugPort = ReadFile(out);
  r.screen = ReadFile(ser);
  return r;
}

class MbrBoot : public testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTool("qemu-system-i386")) GTEST_SKIP() << "qemu-system-i386 not installed";
  }
  TempDir dir_;
};

TEST_F(MbrBoot, LoadsTheActivePartitionAndHandsOverDriveAndEntry) {
  // The active entry is in slot 2, between entries that start elsewhere, so
  // that only the right DS:SI passes the boot sector's check.
  const std::string img = MakeBootImage(dir_, {{0, 0x00, 0x83, 20000, 10000},
                                               {2, 0x80, 0x06, kPartStart, 10000},
                                               {3, 0x00, 0x83, 40000, 10000}});
  const BootResult r = Boot(dir_, img, "");
  EXPECT_EQ(r.debugPort, "BOOTOK") << r.screen;
}

TEST_F(MbrBoot, Messages) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    bool signature;
    const char* message;
  };
  const Case cases[] = {
      {"two active entries", {{0, 0x80, 0x06, kPartStart, 10000}, {1, 0x80, 0x83, 20000, 10000}}, true,
       "Invalid partition table"},
      {"a boot flag of 0x40", {{0, 0x00, 0x06, kPartStart, 10000}, {3, 0x40, 0x83, 20000, 10000}}, true,
       "Invalid partition table"},
      {"no signature in the boot sector", {{1, 0x80, 0x06, kPartStart, 10000}}, false,
       "Missing operating system"},
      {"active partition beyond the disk", {{0, 0x80, 0x06, kImageSectors + 1000, 10000}}, true,
       "Error loading operating system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string img = MakeBootImage(dir, c.entries, c.signature);
    const BootResult r = Boot(dir, img, c.message);
    EXPECT_NE(r.screen.find(c.message), std::string::npos) << r.screen;
    EXPECT_EQ(r.debugPort, "") << "the boot sector must not run";
    for (const char* other : kMessages) {
      if (std::strcmp(other, c.message) != 0) {
        EXPECT_EQ(r.screen.find(other), std::string::npos) << other;
      }
    }
  }
}

}  // namespace
