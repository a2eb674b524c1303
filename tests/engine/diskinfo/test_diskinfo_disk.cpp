// NT's disk registry data on machines made by `ntmachine new`: the registry
// calls, the DISK value's round trip, the full rebuild from sfdisk layouts and
// the swap of the values inside the SYSTEM hive file, judged by hivexget,
// hivexsh, the machine's own partition and letter tables and the image bytes.
// The hive walk's bounds are tried on a table of damaged hive files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/kernel/fsdriver.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/disks/ksdisk.h"
#include "engine/core/kernel/ksfsreg.h"
#include "engine/core/files/ksfile.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/native/ksntdll.h"
#include "engine/core/native/ntfile.h"
#include "engine/core/kernel/ksswitch.h"
#include "engine/core/os/ntdiskinfo.h"
#include "engine/core/os/ntstage.h"
#include "platform/machine/machine.h"
#include "platform/nt/ntapi.h"
#include "platform/registry/hive.h"
#include "platform/registry/registry.h"
#include "tests/engine/diskinfo/diskvalue.h"
#include "tests/support/engine_machine.h"
#include "tests/support/fixture.h"

namespace {

using namespace vt::test;

constexpr uint64_t kCyl = 16065;                 // sectors per cylinder (255 x 63)
const std::string kCOffset = "@@32256";          // C: of a new machine starts at sector 63
const std::string kSystemInC = "::/WINNT/system32/config/SYSTEM";
const std::u16string kDiskKey = u"\\Registry\\Machine\\SYSTEM\\DISK";

std::string N(uint64_t v) { return std::to_string(v); }
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Where the engine's own FAT file layer is not part of the program, the hive
// is opened through NT's file layer under the engine-layer mode the rename
// asks for.
class NtLayerForEngineMode : public WINNTBOOT_FILE {
 public:
  int Init(const char* path, uint32_t mode, partition_info_tag* part, const char* second) override {
    return WINNTBOOT_FILE::Init(path, mode & ~KSFILE_ENGINE_LAYER, part, second);
  }
};
FILE_BASE* MakeNtLayerFile() { return new NtLayerForEngineMode; }

// ---------------------------------------------------------------------------
// Registry query capture.

struct Seen {
  std::string name;
  uint32_t type;
  Bytes data;
};
NTSTATUS Capture(const char16_t* name, uint32_t type, void* data, uint32_t length, void*, void* entry) {
  std::string n;
  for (size_t i = 0; name && name[i]; ++i) n.push_back(static_cast<char>(name[i]));
  const uint8_t* b = static_cast<const uint8_t*>(data);
  static_cast<std::vector<Seen>*>(entry)->push_back({n, type, Bytes(b, b + length)});
  return STATUS_SUCCESS;
}
NTSTATUS Refuse(const char16_t*, uint32_t, void*, uint32_t, void*, void*) { return STATUS_ACCESS_DENIED; }

Bytes Utf16z(const std::string& s) {
  Bytes b;
  for (char c : s) b.insert(b.end(), {static_cast<uint8_t>(c), 0});
  b.insert(b.end(), {0, 0});
  return b;
}

// ---------------------------------------------------------------------------

class DiskInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"hivexget", "hivexsh", "mcopy", "sfdisk"})
      if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    Clean();
    if (!ksHasEngineFileLayer(FS_FAT)) UseNtLayerForFat();
  }
  void TearDown() override {
    Clean();
    unsetenv("VT_MACHINE");
    if (shim_) ksSetFsDriver(FS_FAT, fatBefore_);
  }

  // NT's file layer in place of the FAT record's own until TearDown.
  void UseNtLayerForFat() {
    if (!shim_) fatBefore_ = ksFindFsDriver(FS_FAT);
    if (fatBefore_) shimDriver_ = *fatBefore_;
    shimDriver_.makeFile = MakeNtLayerFile;
    ksSetFsDriver(FS_FAT, &shimDriver_);
    shim_ = true;
  }

  static void Clean() {
    ResetEngineState();
    nt2ndRebootNeededFlag = 0;
  }

  std::string Dir() const { return tmp_ / "m"; }
  std::string Img(int n) const { return Dir() + "/disk" + std::to_string(n) + ".img"; }
  std::string Log() const { return engine_.Log(); }

  // A new machine: disk 0 with C: (64 MB), the extra disks given, and X: a
  // host folder when asked for.
  void NewMachine(const std::vector<std::string>& extraDisks = {}, bool folder = false) {
    std::vector<std::string> argv{BinDir() + "/ntmachine", "new", Dir(), "--disk", "64M"};
    for (const auto& d : extraDisks) argv.insert(argv.end(), {"--disk", d});
    RunResult r = vt::test::Run(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    if (folder) {
      std::filesystem::create_directories(Dir() + "/xdir");
      WriteFile(Dir() + "/machine.ini", ReadFile(Dir() + "/machine.ini") + "\n[Drives]\nX=folder:xdir\n");
      ForgetLetters();
    }
  }
  // The machine assigns its letters afresh at its next opening.
  void ForgetLetters() { std::filesystem::remove(Dir() + "/driveletters"); }

  // The process uses the machine; the engine's debug log goes to the host.
  void Use() {
    nt2ndRebootNeededFlag = 0;
    engine_.Attach(Dir());
    engine_.Ready();
  }
  // sfdisk puts the extended boot records of the second and later logical
  // drives one sector before them; the engine takes such tables with IPE.
  void OpenDisks() {
    gulLibFlags |= KSLIB_IGNORE_PT_ERRORS;
    ASSERT_EQ(LibOpenDisk(), 0) << Log();
    ASSERT_EQ(SetWindowsPartition(), 0) << Log();
  }

  // The SYSTEM hive file of C: (or another file of C:) as bytes, read with mtools.
  Bytes CFile(const std::string& path = kSystemInC) {
    const std::string out = tmp_ / "copy.out";
    std::filesystem::remove(out);
    RunResult r = vt::test::Run({"mcopy", "-n", "-i", Img(0) + kCOffset, path, out});
    EXPECT_EQ(r.status, 0) << r.err;
    return ToBytes(ReadFile(out));
  }
  std::string SaveSystem(const std::string& name) {
    const Bytes b = CFile();
    WriteFile(tmp_ / name, std::string(b.begin(), b.end()));
    return tmp_ / name;
  }
  void PutCFile(const std::string& host, const std::string& path) {
    RunResult r = vt::test::Run({"mcopy", "-o", "-i", Img(0) + kCOffset, host, path});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // A value of the DISK key as hivexget gives it; empty with ok false when missing.
  static Bytes HivexValue(const std::string& hive, const std::string& name, bool* ok = nullptr) {
    RunResult r = vt::test::Run({"hivexget", hive, "DISK", name});
    if (ok) *ok = r.status == 0;
    return r.status == 0 ? ToBytes(r.out) : Bytes{};
  }
  // hivexsh's listing of the DISK key's values.
  static std::string HivexList(const std::string& hive) {
    RunResult r = vt::test::Run({"hivexsh", hive}, "cd DISK\nlsval\n");
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  // hivexsh's line for a binary value: "name"=hex(3):.. with `bytes` bytes.
  static std::string HivexBinaryLine(const std::string& name, const Bytes& b) {
    std::string s = "\"" + name + "\"=hex(3):";
    char hex[4];
    for (size_t i = 0; i < b.size(); ++i) {
      std::snprintf(hex, sizeof hex, "%02x", b[i]);
      s += (i ? "," : "") + std::string(hex);
    }
    return s + "\n";
  }

  static void WriteValue(const char16_t* name, uint32_t type, const Bytes& data, uint32_t rel = 0,
                         const std::u16string& key = kDiskKey) {
    ASSERT_EQ(RtlWriteRegistryValue(rel, key.c_str(), name, type, data.data(), static_cast<uint32_t>(data.size())),
              STATUS_SUCCESS);
  }

  // The DISK value the rebuild must write for this machine's disks as the
  // machine itself lays them out, followed by the absent disks kept from the
  // old value.  The disks' signatures are read from their images.
  Bytes Expected(const std::vector<DvDisk>& absent, uint32_t version, uint32_t stripe, uint32_t pool) {
    std::string err;
    std::unique_ptr<vtm::Machine> m = vtm::Machine::Open(Dir(), &err);
    EXPECT_TRUE(m) << err;
    if (!m) return {};
    std::vector<DvDisk> disks;
    const auto parts = m->Partitions();
    const auto letters = m->DriveLetters();
    for (int d = 0; d < m->DiskCount(); ++d) {
      const Bytes mbr = ReadSectors(Img(d), 0, 1);
      DvDisk disk{Get32(mbr, 440), {}};
      for (const auto& p : parts) {
        if (p.disk != d || !vtm::NtRecognisesPartitionType(p.type)) continue;
        char letter = 0;
        for (const auto& b : letters)
          if (b.kind == vtm::DriveBinding::Kind::kPartition && b.disk == d && b.startSector == p.startSector)
            letter = b.letter;
        disk.parts.push_back({p.startSector * 512, p.sectorCount * 512, letter,
                              static_cast<uint16_t>(p.ntPartitionNumber)});
      }
      disks.push_back(disk);
    }
    disks.insert(disks.end(), absent.begin(), absent.end());
    return DiskValue(disks, {}, version, 0, stripe, pool);
  }

  EngineOverMachine engine_;
  // The scratch folder: the machine directory "m" and the tools' files.
  const TempDir& tmp_ = engine_.Dir();
  bool shim_ = false;
  const FS_DRIVER* fatBefore_ = nullptr;
  FS_DRIVER shimDriver_{};
};

// ---------------------------------------------------------------------------
// The registry calls.

TEST_F(DiskInfo, RegistryCallsReachTheSystemHiveOfC) {
  NewMachine();
  Use();
  Bytes data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  WriteValue(u"Information", REG_BINARY, data);
  const std::string hive = SaveSystem("SYSTEM.1");
  EXPECT_EQ(HivexValue(hive, "Information"), data);
  EXPECT_EQ(HivexList(hive), HivexBinaryLine("Information", data));

  // A required value, read back with its type.
  std::vector<Seen> seen;
  RTL_QUERY_REGISTRY_TABLE t[3] = {};
  t[0] = {Capture, RTL_QUERY_REGISTRY_REQUIRED, u"Information", &seen};
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kDiskKey.c_str(), t, nullptr, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "Information");
  EXPECT_EQ(seen[0].type, REG_BINARY);
  EXPECT_EQ(seen[0].data, data);

  // Missing values: required fails, optional passes its default or nothing.
  seen.clear();
  uint32_t def = 0x1234;
  t[0] = {Capture, RTL_QUERY_REGISTRY_REQUIRED, u"VirtualInfo", &seen};
  EXPECT_EQ(RtlQueryRegistryValues(0, kDiskKey.c_str(), t, nullptr, nullptr), STATUS_OBJECT_NAME_NOT_FOUND);
  t[0] = {Capture, 0, u"VirtualInfo", &seen, REG_DWORD, &def, 4};
  t[1] = {Capture, 0, u"Backup_Info", &seen};
  EXPECT_EQ(RtlQueryRegistryValues(0, kDiskKey.c_str(), t, nullptr, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "VirtualInfo");
  EXPECT_EQ(seen[0].type, REG_DWORD);
  EXPECT_EQ(seen[0].data, Bytes({0x34, 0x12, 0, 0}));

  // Missing keys: an error, unless optional; a write never creates the key.
  const std::u16string none = u"\\Registry\\Machine\\SYSTEM\\DISK\\Nothing";
  t[1] = {};
  EXPECT_EQ(RtlQueryRegistryValues(0, none.c_str(), t, nullptr, nullptr), STATUS_OBJECT_NAME_NOT_FOUND);
  seen.clear();
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_OPTIONAL, none.c_str(), t, nullptr, nullptr), STATUS_SUCCESS);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(RtlWriteRegistryValue(0, none.c_str(), u"V", REG_BINARY, data.data(), 4), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_OPTIONAL, none.c_str(), u"V", REG_BINARY, data.data(), 4),
            STATUS_SUCCESS);
  EXPECT_EQ(CFile(), ToBytes(ReadFile(hive))) << "nothing was written";

  // What is not served is refused; a routine's failure ends the query.
  t[0] = {Capture, 0x20 /* direct */, u"Information", &seen};
  EXPECT_EQ(RtlQueryRegistryValues(0, kDiskKey.c_str(), t, nullptr, nullptr), STATUS_INVALID_PARAMETER);
  t[0] = {Capture, 0, u"Information", &seen};
  EXPECT_EQ(RtlQueryRegistryValues(2, kDiskKey.c_str(), t, nullptr, nullptr), STATUS_INVALID_PARAMETER);
  t[0] = {Refuse, 0, u"Information", nullptr};
  EXPECT_EQ(RtlQueryRegistryValues(0, kDiskKey.c_str(), t, nullptr, nullptr), STATUS_ACCESS_DENIED);

  // Deleting.
  EXPECT_EQ(RtlDeleteRegistryValue(0, kDiskKey.c_str(), u"Information"), STATUS_SUCCESS);
  EXPECT_EQ(RtlDeleteRegistryValue(0, kDiskKey.c_str(), u"Information"), STATUS_OBJECT_NAME_NOT_FOUND);
  bool found = true;
  HivexValue(SaveSystem("SYSTEM.2"), "Information", &found);
  EXPECT_FALSE(found);
}

TEST_F(DiskInfo, MultiStringsGoToTheRoutineOneByOneUnlessWhole) {
  NewMachine();
  Use();
  const std::u16string sm = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Session Manager";
  Bytes multi = Utf16z("autocheck autovtnt /bat=C:\\X.KSB");
  const Bytes second = Utf16z("autocheck autochk *");
  multi.insert(multi.end(), second.begin(), second.end());
  multi.insert(multi.end(), {0, 0});
  WriteValue(u"BootExecute", REG_MULTI_SZ, multi, 0, sm);
  RunResult r = vt::test::Run({"hivexget", SaveSystem("SYSTEM.m"), "ControlSet001\\Control\\Session Manager", "BootExecute"});
  EXPECT_EQ(r.out, "autocheck autovtnt /bat=C:\\X.KSB\nautocheck autochk *\n\n");

  std::vector<Seen> seen;
  RTL_QUERY_REGISTRY_TABLE t[2] = {};
  t[0] = {Capture, 0, u"BootExecute", &seen};
  ASSERT_EQ(RtlQueryRegistryValues(0, sm.c_str(), t, nullptr, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].type, REG_SZ);
  EXPECT_EQ(seen[0].data, Utf16z("autocheck autovtnt /bat=C:\\X.KSB"));
  EXPECT_EQ(seen[1].data, second);

  seen.clear();
  t[0].Flags = RTL_QUERY_REGISTRY_NOEXPAND;
  ASSERT_EQ(RtlQueryRegistryValues(0, sm.c_str(), t, nullptr, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, REG_MULTI_SZ);
  EXPECT_EQ(seen[0].data, multi);

  // Without a name: every value of the key.
  seen.clear();
  WriteValue(u"Zz", REG_DWORD, {1, 0, 0, 0}, 0, sm);
  t[0] = {Capture, RTL_QUERY_REGISTRY_NOEXPAND, nullptr, &seen};
  ASSERT_EQ(RtlQueryRegistryValues(0, sm.c_str(), t, nullptr, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, "BootExecute");
  EXPECT_EQ(seen[1].name, "Zz");
}

// ---------------------------------------------------------------------------
// Reading and writing the value.

TEST_F(DiskInfo, ValueRoundTripsThroughTheRegistry) {
  NewMachine();
  Use();
  uint8_t* block = reinterpret_cast<uint8_t*>(1);
  uint32_t length = 7;
  // The seeded hive holds the machine's own value; without it the read fails.
  ASSERT_EQ(RtlDeleteRegistryValue(0, kDiskKey.c_str(), u"Information"), STATUS_SUCCESS);
  EXPECT_EQ(ntDiskInfoRead(&block, &length), static_cast<int>(0xC0000034u + 10000u));
  EXPECT_EQ(block, nullptr);
  EXPECT_TRUE(Has(Log(), "Unable to read HKLM\\SYSTEM\\DISK.\n")) << Log();

  DvDisk d0{0xA1B2C3D4, {}};
  d0.parts.push_back({32256, 128457ull * 512, 'C', 1});
  DvDisk d1{0x01020304, {}};
  d1.parts.push_back({63ull * 512, 1000ull * 512, 0, 1});
  d1.parts.push_back({1000ull * 512 + 32256, (1ull << 33), 'D', 2});
  Bytes value = DiskValue({d0, d1}, {}, 3, 0, 5, 6);
  // The buffer may be longer than the value: only the stored length is written.
  Bytes buffer = value;
  buffer.resize(value.size() + 100, 0xEE);
  ASSERT_EQ(ntDiskInfoWrite(buffer.data(), static_cast<uint32_t>(buffer.size()), 0), 0) << Log();
  ASSERT_EQ(ntDiskInfoWrite(buffer.data(), static_cast<uint32_t>(buffer.size()), 1), 0) << Log();
  EXPECT_TRUE(Has(Log(), " " + N(value.size()) + " bytes successfully written to the registry.")) << Log();

  ASSERT_EQ(ntDiskInfoRead(&block, &length), 0) << Log();
  EXPECT_EQ(Bytes(block, block + length), value);
  ntDiskInfoFree(&block);
  EXPECT_EQ(block, nullptr);
  EXPECT_TRUE(Has(Log(), "\nntDiskInfoQueryRegistryRoutine ... (ValueLength == " + N(value.size()) + ")"));
  EXPECT_TRUE(Has(Log(), "\n\nntDiskInfoShow ...\n--------------\n"));

  const std::string hive = SaveSystem("SYSTEM.rt");
  EXPECT_EQ(HivexValue(hive, "Information"), value);
  EXPECT_EQ(HivexValue(hive, "VirtualInfo"), value);
  EXPECT_EQ(HivexList(hive), HivexBinaryLine("Information", value) + HivexBinaryLine("VirtualInfo", value));

  // A value of another type, and one whose areas do not fit, are refused.
  WriteValue(u"Information", REG_SZ, Utf16z("text"));
  EXPECT_EQ(ntDiskInfoRead(&block, &length), static_cast<int>(0xC0000024u + 10000u));
  Bytes bad = value;
  Put32(bad, 16, 0x100000);
  WriteValue(u"Information", REG_BINARY, bad);
  EXPECT_EQ(ntDiskInfoRead(&block, &length), KSERR_DISKINFO_FORMAT);
  EXPECT_EQ(block, nullptr);
}

// ---------------------------------------------------------------------------
// The full rebuild.

// Disk 1: FAT16 and NTFS/HPFS primaries, a Linux primary, and an extended
// partition with a FAT16 logical drive, a second one (hidden FAT16 unless
// another type is given) and a FAT32 one.
std::string Disk1Layout(const std::string& secondLogicalType = "16") {
  auto line = [](uint64_t start, uint64_t size, const std::string& type) {
    return N(start) + "," + N(size) + "," + type + "\n";
  };
  return "label: dos\nunit: sectors\n" + line(63, 3 * kCyl - 63, "6") + line(3 * kCyl, 3 * kCyl, "7") +
         line(6 * kCyl, 2 * kCyl, "83") + line(8 * kCyl, 14 * kCyl, "5") + line(8 * kCyl + 63, 3 * kCyl - 63, "6") +
         line(11 * kCyl + 63, 3 * kCyl - 63, secondLogicalType) + line(14 * kCyl + 63, 3 * kCyl - 63, "b");
}
constexpr uint64_t kMemberStart = (11 * kCyl + 63) * 512;
constexpr uint64_t kMemberLength = (3 * kCyl - 63) * 512;

TEST_F(DiskInfo, RebuildWritesTheLayoutsAndKeepsAbsentDisks) {
  NewMachine({"200M"});
  Sfdisk(Img(1), Disk1Layout());
  // Disk 1 has no signature: the rebuild gives it one.
  Bytes mbr1 = ReadSectors(Img(1), 0, 1);
  Put32(mbr1, 440, 0);
  WriteSectors(Img(1), 0, mbr1);
  ForgetLetters();
  Use();

  // The old value: one disk that is not in the machine, a checksum and
  // fault-tolerance settings that carry over.
  DvDisk gone{0xDEADBEEF, {}};
  gone.parts.push_back({32256, 5000ull * 512, 'Q', 1});
  gone.parts.push_back({6000ull * 512, 5000ull * 512, 0, 2});
  WriteValue(u"Information", REG_BINARY, DiskValue({gone}, {}, 3, 0x5A5A5A5A, 64, 99));
  OpenDisks();
  ASSERT_EQ(ntDiskInfoRebuild(), 0) << Log();

  // Disk 1 now carries a signature; nothing else of its MBR changed.
  const Bytes after = ReadSectors(Img(1), 0, 1);
  const uint32_t sig1 = Get32(after, 440);
  EXPECT_NE(sig1, 0u);
  Bytes restored = after;
  Put32(restored, 440, 0);
  EXPECT_EQ(restored, mbr1);
  EXPECT_TRUE(Has(Log(), "\nntFormDiskSignature ...")) << Log();

  const Bytes expected = Expected({gone}, 3, 64, 99);
  const std::string hive = SaveSystem("SYSTEM.rb");
  EXPECT_EQ(HivexValue(hive, "Information"), expected);
  EXPECT_EQ(HivexList(hive), HivexBinaryLine("Information", expected));
  // C:, and on disk 1 the FAT16, NTFS/HPFS, FAT16 logical and FAT32 drives:
  // the Linux partition, the extended one and the hidden drive get none.
  std::vector<NT_DISK_DESC> disks;
  ASSERT_EQ(ntDiskInfoDisks(expected.data(), static_cast<uint32_t>(expected.size()), &disks), 0);
  ASSERT_EQ(disks.size(), 3u);
  EXPECT_EQ(disks[0].ulPartitions, 1u);
  EXPECT_EQ(disks[1].ulPartitions, 4u);
  EXPECT_EQ(disks[1].ulSignature, sig1);
  EXPECT_EQ(disks[2].ulSignature, 0xDEADBEEFu);
  std::vector<NT_STICKY_LETTER> letters;
  ASSERT_EQ(ntDiskInfoLetters(expected.data(), static_cast<uint32_t>(expected.size()), &letters), 0);
  EXPECT_EQ(letters.size(), 6u);  // C:, four on disk 1, Q: of the absent disk

  // Nothing changed: nothing is written.
  const std::string before = Sha256(Img(0));
  ASSERT_EQ(ntDiskInfoRebuild(), 0) << Log();
  EXPECT_EQ(Sha256(Img(0)), before);
  EXPECT_TRUE(Has(Log(), "is up to date")) << Log();
}

TEST_F(DiskInfo, RebuildKeepsFaultTolerantMembersAndTheirSets) {
  NewMachine({"200M"});
  Sfdisk(Img(1), Disk1Layout("87"));
  ForgetLetters();
  Use();
  const uint32_t sig0 = Get32(ReadSectors(Img(0), 0, 1), 440);
  const uint32_t sig1 = Get32(ReadSectors(Img(1), 0, 1), 440);
  ASSERT_NE(sig1, 0u);

  // The old value lists disk 1 before disk 0, with the set member described
  // as NT left it; the set's member points at that description.
  DvPart member{kMemberStart, kMemberLength, 'M', 9, 0 /* mirror */, 0, 3, 1, 0, 12345};
  DvDisk old1{sig1, {{63 * 512, 100 * 512, 'K', 1}, member}};
  DvDisk old0{sig0, {{32256, 128457ull * 512, 'C', 1}}};
  std::vector<DvDisk> old{old1, old0};
  const Bytes oldValue = DiskValue(old, {{0, {DvPartOffset(old, 0, 1)}}});
  WriteValue(u"Information", REG_BINARY, oldValue);
  OpenDisks();
  ASSERT_EQ(ntDiskInfoRebuild(), 0) << Log();

  const Bytes got = HivexValue(SaveSystem("SYSTEM.ft"), "Information");
  // The expected value: the machine's layout, with the member copied and the
  // logical numbers after it one lower; the set now points at its new place.
  std::string err;
  std::unique_ptr<vtm::Machine> m = vtm::Machine::Open(Dir(), &err);
  ASSERT_TRUE(m) << err;
  std::vector<DvDisk> want{{sig0, {{32256, 128457ull * 512, 'C', 1}}}, {sig1, {}}};
  int ftMet = 0;
  for (const auto& p : m->Partitions()) {
    if (p.disk != 1 || !vtm::NtRecognisesPartitionType(p.type)) continue;
    if (p.type == 0x87) {
      want[1].parts.push_back(member);
      ++ftMet;
      continue;
    }
    char letter = 0;
    for (const auto& b : m->DriveLetters())
      if (b.kind == vtm::DriveBinding::Kind::kPartition && b.disk == 1 && b.startSector == p.startSector)
        letter = b.letter;
    want[1].parts.push_back(
        {p.startSector * 512, p.sectorCount * 512, letter, static_cast<uint16_t>(p.ntPartitionNumber - ftMet)});
  }
  ASSERT_EQ(want[1].parts.size(), 5u);
  ASSERT_EQ(want[1].parts[3].ftType, 0u) << "the member is the fourth drive";
  EXPECT_EQ(want[1].parts[4].logical, 5u) << "the FAT32 drive after it";
  Bytes expected = DiskValue(want, {{0, {DvPartOffset(want, 1, 3)}}});
  EXPECT_EQ(got, expected);
}

TEST_F(DiskInfo, RebuildWritesNothingWhenTheSetsDoNotMatchTheDisks) {
  NewMachine({"200M"});
  Sfdisk(Img(1), Disk1Layout("87"));
  ForgetLetters();
  Use();
  const uint32_t sig0 = Get32(ReadSectors(Img(0), 0, 1), 440);
  const uint32_t sig1 = Get32(ReadSectors(Img(1), 0, 1), 440);
  DvPart member{kMemberStart, kMemberLength, 'M', 9, 0, 0, 3, 1};
  DvPart plain{63 * 512, 100 * 512, 'K', 1};
  struct Case {
    const char* what;
    std::vector<DvDisk> disks;
    uint32_t memberOffset;  // 0: the first partition of the first disk
    int result;
    const char* log;
  } cases[] = {
      {"a set member pointing between descriptions", {{sig1, {plain, member}}}, 50, KSERR_DISKINFO_FT,
       "Dangling FT entry in HKLM/SYSTEM/DISK.\n"},
      {"a set member pointing at an ordinary partition", {{sig1, {plain, member}}}, 0, KSERR_DISKINFO_FT,
       "Error in FT part of HKLM\\SYSTEM\\DISK.\n"},
      {"a member partition the old value does not describe", {{sig0, {plain}}, {sig1, {plain}}}, 0, 0,
       "Inconsistency between PI and HKLM/SYSTEM/DISK for FT part.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Use();
    const uint32_t off = c.memberOffset ? c.memberOffset : DvPartOffset(c.disks, 0, 0);
    // The set is well-formed where it points at a member; the last case has no set.
    Bytes v = c.result ? DiskValue(c.disks, {{0, {off}}}) : DiskValue(c.disks);
    WriteValue(u"Information", REG_BINARY, v);
    OpenDisks();
    const std::string before = Sha256(Img(0));
    EXPECT_EQ(ntDiskInfoRebuild(), c.result) << Log();
    EXPECT_EQ(Sha256(Img(0)), before);
    EXPECT_TRUE(Has(Log(), c.log)) << Log();
  }
}

// ---------------------------------------------------------------------------
// The swap inside the hive files.

TEST_F(DiskInfo, SwapMakesThePreparedValueCurrent) {
  NewMachine();
  Use();
  const Bytes a = DiskValue({{0x11, {{32256, 1000 * 512, 'C', 1}}}});
  const Bytes b = DiskValue({{0x22, {{32256, 2000 * 512, 'E', 1}, {4096ull * 512, 512, 0, 2}}}});
  ASSERT_EQ(ntDiskInfoWrite(a.data(), static_cast<uint32_t>(a.size()), 0), 0);
  ASSERT_EQ(ntDiskInfoWrite(b.data(), static_cast<uint32_t>(b.size()), 1), 0);
  OpenDisks();
  ntSet2ndRebootNeededFlag(1);
  ASSERT_EQ(ntDiskInfoRebuild(), 0) << Log();

  const std::string hive = SaveSystem("SYSTEM.sw");
  EXPECT_EQ(HivexValue(hive, "Information"), b);
  EXPECT_EQ(HivexValue(hive, "Backup_Info"), a);
  EXPECT_EQ(HivexList(hive), HivexBinaryLine("Backup_Info", a) + HivexBinaryLine("Information", b));
  // The machine's registry reads the edited file too.
  uint8_t* block = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(ntDiskInfoRead(&block, &length), 0);
  EXPECT_EQ(Bytes(block, block + length), b);
  ntDiskInfoFree(&block);
  // There is no system.alt: only logged.
  EXPECT_TRUE(Has(Log(), "\nntDiskInfoRebuild:  Error 301 renaming Information to Backup_Info in SYSTEM.ALT."))
      << Log();
  EXPECT_TRUE(Has(Log(), "\nntDiskInfoRebuild complete (ksRet == 0)."));
}

TEST_F(DiskInfo, SwapThroughTheEnginesOwnFatLayer) {
  if (!HaveTool("fsck.fat")) GTEST_SKIP() << "fsck.fat is not installed";
  ksRegisterFileSystems();  // the FAT record with its own file layer
  NewMachine();
  Use();
  const Bytes a = DiskValue({{0x11, {{32256, 1000 * 512, 'C', 1}}}});
  const Bytes b = DiskValue({{0x22, {{32256, 2000 * 512, 'E', 1}}}});
  ASSERT_EQ(ntDiskInfoWrite(a.data(), static_cast<uint32_t>(a.size()), 0), 0);
  ASSERT_EQ(ntDiskInfoWrite(b.data(), static_cast<uint32_t>(b.size()), 1), 0);
  OpenDisks();
  ntSet2ndRebootNeededFlag(1);
  ASSERT_EQ(ntDiskInfoRebuild(), 0) << Log();
  EXPECT_TRUE(Has(Log(), "ksFileOpen: Using Kestrelond FAT file I/O library\n")) << Log();

  const std::string hive = SaveSystem("SYSTEM.fat");
  EXPECT_EQ(HivexValue(hive, "Information"), b);
  EXPECT_EQ(HivexValue(hive, "Backup_Info"), a);
  // C: itself is still sound.
  const std::string c = tmp_ / "c.fat";
  RunResult r = vt::test::Run({"dd", "if=" + Img(0), "of=" + c, "bs=512", "skip=63", "count=128457", "status=none"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = vt::test::Run({"fsck.fat", "-n", c});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST_F(DiskInfo, SwapWithoutVirtualInfoLeavesTheHiveUntouched) {
  NewMachine();
  Use();
  const Bytes a = DiskValue({{0x11, {{32256, 1000 * 512, 'C', 1}}}});
  ASSERT_EQ(ntDiskInfoWrite(a.data(), static_cast<uint32_t>(a.size()), 0), 0);
  const Bytes before = CFile();
  const std::string image = Sha256(Img(0));
  OpenDisks();
  ntSet2ndRebootNeededFlag(1);
  EXPECT_EQ(ntDiskInfoRebuild(), KSERR_DISKINFO_FORMAT) << Log();
  EXPECT_EQ(CFile(), before);
  EXPECT_EQ(Sha256(Img(0)), image);
  EXPECT_TRUE(Has(Log(), "ntRenameDiskKey: error HKLM\\SYSTEM\\DISK\\<key> entry missing\n")) << Log();
  EXPECT_FALSE(Has(Log(), "SYSTEM.ALT")) << "the alternate file is not tried after a failure";
  uint8_t* block = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(ntDiskInfoRead(&block, &length), 0) << "NT keeps its drive-letter data";
  EXPECT_EQ(Bytes(block, block + length), a);
  ntDiskInfoFree(&block);
}

TEST_F(DiskInfo, AlternateHiveFollowsAndItsFailuresAreOnlyLogged) {
  const Bytes a = DiskValue({{0x11, {{32256, 1000 * 512, 'C', 1}}}});
  const Bytes b = DiskValue({{0x22, {{32256, 2000 * 512, 'E', 1}}}});
  for (bool altHasVirtual : {true, false}) {
    SCOPED_TRACE(altHasVirtual ? "alt with both values" : "alt without VirtualInfo");
    NewMachine();
    Use();
    ASSERT_EQ(ntDiskInfoWrite(a.data(), static_cast<uint32_t>(a.size()), 0), 0);
    if (altHasVirtual) {
      ASSERT_EQ(ntDiskInfoWrite(b.data(), static_cast<uint32_t>(b.size()), 1), 0);
    }
    const std::string alt = SaveSystem("system.alt");
    if (!altHasVirtual) {
      ASSERT_EQ(ntDiskInfoWrite(b.data(), static_cast<uint32_t>(b.size()), 1), 0);
    }
    PutCFile(alt, "::/WINNT/system32/config/system.alt");
    OpenDisks();
    ntSet2ndRebootNeededFlag(1);
    ASSERT_EQ(ntDiskInfoRebuild(), 0) << Log();

    EXPECT_EQ(HivexValue(SaveSystem("SYSTEM.main"), "Information"), b);
    const Bytes altAfter = CFile("::/WINNT/system32/config/system.alt");
    if (altHasVirtual) {
      WriteFile(tmp_ / "alt.after", std::string(altAfter.begin(), altAfter.end()));
      EXPECT_EQ(HivexValue(tmp_ / "alt.after", "Information"), b);
      EXPECT_EQ(HivexValue(tmp_ / "alt.after", "Backup_Info"), a);
      EXPECT_FALSE(Has(Log(), "SYSTEM.ALT")) << Log();
    } else {
      EXPECT_EQ(altAfter, ToBytes(ReadFile(alt)));
      EXPECT_TRUE(Has(Log(), "\nntDiskInfoRebuild:  Error 85 renaming VirtualInfo to Information in SYSTEM.ALT."))
          << Log();
    }
    Clean();
    std::filesystem::remove_all(Dir());
  }
}

// ---------------------------------------------------------------------------
// The hive walk on hive files of a host folder (X:).

// Places of the cells the walk follows, as file offsets of their size fields.
struct HiveMap {
  size_t root = 0, lf = 0, disk = 0, values = 0;
  std::map<std::string, size_t> vk;
};
uint16_t Get16(const Bytes& b, size_t off) { return static_cast<uint16_t>(b[off] | (b[off + 1] << 8)); }
HiveMap MapHive(const Bytes& f) {
  HiveMap m;
  m.root = 4096 + 32;
  m.lf = 4096 + Get32(f, m.root + 4 + 0x1C);
  for (uint16_t i = 0; i < Get16(f, m.lf + 6); ++i)
    if (std::memcmp(&f[m.lf + 8 + 8 * i + 4], "DISK", 4) == 0) m.disk = 4096 + Get32(f, m.lf + 8 + 8 * i);
  m.values = 4096 + Get32(f, m.disk + 4 + 0x28);
  for (uint32_t j = 0; j < Get32(f, m.disk + 4 + 0x24); ++j) {
    const size_t v = 4096 + Get32(f, m.values + 4 + 4 * j);
    const uint16_t len = Get16(f, v + 4 + 2);
    std::string name;
    for (uint16_t k = 0; k < len; ++k) name.push_back(static_cast<char>(f[v + 4 + 0x14 + k]));
    m.vk[name] = v;
  }
  return m;
}

class HiveWalk : public DiskInfo {
 protected:
  void SetUp() override {
    DiskInfo::SetUp();
    if (IsSkipped()) return;
    // The hive lies on a host folder behind a partition record made up for
    // it: only NT's file layer can open it there.
    UseNtLayerForFat();
    NewMachine({}, true);
    Use();
    part_.ucFsType = FS_FAT;
    part_.cDriveLetter = 'X';
    part_.ulFlags = PI_OS_LETTER;
  }

  // A SYSTEM hive with a few values around the two the swap renames.
  static Bytes Hive(const std::string& informationName = "Information") {
    std::unique_ptr<vtm::reg::Hive> h = vtm::reg::Registry::NewSystemHive();
    EXPECT_EQ(h->SetString("DISK", "Comment", "before"), 0);
    EXPECT_EQ(h->SetValue("DISK", informationName, REG_BINARY, A()), 0);
    EXPECT_EQ(h->SetDword("DISK", "Info", 4), 0);
    EXPECT_EQ(h->SetValue("DISK", "VirtualInfo", REG_BINARY, B()), 0);
    Bytes out;
    EXPECT_EQ(h->Serialize(&out), 0);
    return out;
  }
  static Bytes A() { return Bytes(60, 0xAA); }
  static Bytes B() { return Bytes(70, 0xBB); }

  std::string HostFile() const { return Dir() + "/xdir/SYSTEM"; }
  void Put(const Bytes& b) { WriteFile(HostFile(), std::string(b.begin(), b.end())); }
  Bytes Got() const { return ToBytes(ReadFile(HostFile())); }
  int Swap(uint32_t* failed = nullptr) {
    static const NT_VALUE_RENAME swap[2] = {{"Information", "Backup_Info"}, {"VirtualInfo", "Information"}};
    return ntRenameDiskKeys(&part_, "X:\\SYSTEM", swap, 2, failed);
  }

  partition_info_tag part_{};
};

TEST_F(HiveWalk, SwapsCompressedAndUtf16Names) {
  Put(Hive());
  uint32_t failed = 99;
  ASSERT_EQ(Swap(&failed), 0) << Log();
  EXPECT_EQ(failed, 2u);
  EXPECT_EQ(HivexValue(HostFile(), "Information"), B());
  EXPECT_EQ(HivexValue(HostFile(), "Backup_Info"), A());
  EXPECT_EQ(HivexValue(HostFile(), "Info"), ToBytes("4\n")) << "a DWORD, as text";

  // A name kept in UTF-16: "Informatio" and a character outside Latin-1,
  // which the byte patch then turns into an 'n'.
  Bytes h = Hive("Informatio\x80");
  HiveMap m = MapHive(h);
  size_t v = 0;
  for (const auto& [name, off] : m.vk)
    if (Get16(h, off + 4 + 2) == 22) v = off;
  ASSERT_NE(v, 0u);
  ASSERT_EQ(Get16(h, v + 4 + 0x10) & 1, 0) << "stored in UTF-16";
  h[v + 4 + 0x14 + 20] = 'n';
  h[v + 4 + 0x14 + 21] = 0;
  Put(h);
  EXPECT_EQ(HivexValue(HostFile(), "Information"), A()) << "hivex reads the patched name";
  ASSERT_EQ(Swap(), 0) << Log();
  EXPECT_EQ(HivexValue(HostFile(), "Information"), B());
  EXPECT_EQ(HivexValue(HostFile(), "Backup_Info"), A());
  EXPECT_EQ(Get16(Got(), v + 4 + 2), 22) << "still UTF-16";

  // Single renames: names of another length never match; new names must
  // take the same room.
  Put(Hive());
  const Bytes before = Got();
  EXPECT_EQ(ntRenameDiskKey(&part_, "X:\\SYSTEM", "Inf", "Abc"), KSERR_DISKINFO_FORMAT);
  EXPECT_EQ(ntRenameDiskKey(&part_, "X:\\SYSTEM", "Information", "Info"), 4);
  EXPECT_EQ(Got(), before);
  EXPECT_EQ(ntRenameDiskKey(&part_, "X:\\NOFILE", "Information", "Backup_Info"), KSERR_FILE_CANT_OPEN);
  EXPECT_EQ(ntRenameDiskKey(&part_, "X:\\SYSTEM", "Information", "Backup_Info"), 0);
  EXPECT_EQ(HivexValue(HostFile(), "Backup_Info"), A());
}

TEST_F(HiveWalk, DamagedHivesGiveAnErrorAndStayAsTheyWere) {
  const Bytes good = Hive();
  const HiveMap m = MapHive(good);
  ASSERT_NE(m.disk, 0u);
  ASSERT_EQ(m.vk.count("Information"), 1u);
  const size_t info = m.vk.at("Information");
  const size_t virt = m.vk.at("VirtualInfo");
  using Patch = std::function<void(Bytes&)>;
  auto at32 = [](size_t off, uint32_t v) -> Patch { return [=](Bytes& b) { Put32(b, off, v); }; };
  auto at16 = [](size_t off, uint16_t v) -> Patch { return [=](Bytes& b) { Put16(b, off, v); }; };
  auto cut = [](size_t n) -> Patch { return [=](Bytes& b) { b.resize(n); }; };
  struct Case {
    const char* what;
    Patch patch;
    const char* text;
  } cases[] = {
      {"file shorter than the base block", cut(4000), "Error reading registry file"},
      {"no regf", at32(0, 0x66676572 + 1), "Bad registry file header"},
      {"file ends inside the first page", cut(4096 + 100), "Error reading registry file page 0"},
      {"no hbin", at32(4096, 0), "Bad registry file page 0 header"},
      {"root cell free", at32(m.root, 0x58), "Bad root node format"},
      {"root cell too small", at32(m.root, static_cast<uint32_t>(-48)), "Bad root node format"},
      {"root not a key", at16(m.root + 4, 0x6B76), "Bad root node format"},
      {"root cell larger than the window", at32(m.root, 0x80000000u), "Bad root node format"},
      {"subkey list nowhere", at32(m.root + 4 + 0x1C, 0xFFFFFFFFu), "Bad format in HKLM\\SYSTEM index"},
      {"subkey list past the end", at32(m.root + 4 + 0x1C, 0x00100000u), "Error reading HKLM\\SYSTEM index"},
      {"subkey count differs", at32(m.root + 4 + 0x14, 7), "Bad format in HKLM\\SYSTEM index"},
      {"subkey list of another kind", at16(m.lf + 4, 0x686C), "Bad format in HKLM\\SYSTEM index"},
      {"subkey list too small for its entries", at32(m.lf, static_cast<uint32_t>(-16)),
       "Bad format in HKLM\\SYSTEM index"},
      {"no DISK hint", at32(0, 0), ""},  // replaced below
      {"DISK key without values", at32(m.disk + 4 + 0x24, 0),
       "Bad format in Error reading HKLM\\SYSTEM\\DISK directory"},
      {"DISK key cell too small", at32(m.disk, static_cast<uint32_t>(-24)),
       "Bad format in Error reading HKLM\\SYSTEM\\DISK directory"},
      {"DISK key past the end", at32(0, 0), ""},  // replaced below
      {"value list past the end", at32(m.disk + 4 + 0x28, 0x7FFFF000u), "Error reading HKLM\\SYSTEM\\DISK key table"},
      {"value list too small", at32(m.values, static_cast<uint32_t>(-8)), "Bad size of HKLM\\SYSTEM\\DISK key table"},
      {"value count beyond the list", at32(m.disk + 4 + 0x24, 0x40000000u),
       "Bad size of HKLM\\SYSTEM\\DISK key table"},
      {"value cell nowhere", at32(m.values + 4, 0xFFFFFFFFu), "Bad format in HKLM\\SYSTEM\\DISK entry"},
      {"value cell past the end", at32(m.values + 4, 0x00200000u), "Error reading HKLM\\SYSTEM\\DISK entry"},
      {"value cell too small", at32(info, static_cast<uint32_t>(-4)), "Bad format in HKLM\\SYSTEM\\DISK entry"},
      {"value name longer than its cell", at16(info + 4 + 2, 22), "Bad format in HKLM\\SYSTEM\\DISK entry"},
      {"value with bit 27 of its length", at32(info + 4 + 4, 60 | 0x08000000u),
       "Unsupported format in HKLM\\SYSTEM\\DISK entry"},
      {"VirtualInfo missing", [=](Bytes& b) { b[virt + 4 + 0x14 + 10] = 'X'; },
       "HKLM\\SYSTEM\\DISK\\<key> entry missing"},
  };
  // The DISK entry's hint and its key's place come from the map.
  for (uint16_t i = 0; i < Get16(good, m.lf + 6); ++i) {
    const size_t e = m.lf + 8 + 8 * i;
    if (std::memcmp(&good[e + 4], "DISK", 4) != 0) continue;
    cases[13] = {"no DISK hint", [=](Bytes& b) { b[e + 7] = 'X'; }, "HKLM\\SYSTEM\\DISK directory missing"};
    cases[16] = {"DISK key past the end", at32(e, 0x00300000u), "Error reading HKLM\\SYSTEM\\DISK directory"};
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bad = good;
    c.patch(bad);
    Put(bad);
    ksDebugClose();
    std::filesystem::remove(engine_.LogPath());
    ASSERT_TRUE(ksDebugOpen(engine_.LogPath().c_str()));
    EXPECT_EQ(Swap(), KSERR_DISKINFO_FORMAT) << Log();
    EXPECT_EQ(Got(), bad) << "the file is left as it was";
    EXPECT_TRUE(Has(Log(), std::string("ntRenameDiskKey: error ") + c.text + "\n")) << Log();
    // The swap in small steps refuses the same files the same way.
    ksDebugClose();
    std::filesystem::remove(engine_.LogPath());
    ASSERT_TRUE(ksDebugOpen(engine_.LogPath().c_str()));
    uint32_t steps = 99;
    EXPECT_EQ(ntSwapDiskValues(&part_, "X:\\SYSTEM", &steps), KSERR_DISKINFO_FORMAT) << Log();
    EXPECT_EQ(steps, 0u);
    EXPECT_EQ(Got(), bad) << "the file is left as it was";
    EXPECT_TRUE(Has(Log(), std::string("ntRenameDiskKey: error ") + c.text + "\n")) << Log();
  }
}

// The swap in steps marks the values it moves in their cells' spare words
// (so that a swap cut short can be told from a finished one); apart from
// those words it ends as the two renames do.
Bytes WithoutValueMarks(Bytes b) {
  for (const auto& [name, off] : MapHive(b).vk)
    if (off + 4 + 0x14 <= b.size()) b[off + 4 + 0x12] = b[off + 4 + 0x13] = 0;
  return b;
}

TEST_F(HiveWalk, SwapInStepsEndsAsTheTwoRenamesByteForByte) {
  const Bytes hive = Hive();
  Put(hive);
  ASSERT_EQ(Swap(), 0) << Log();
  const Bytes renamed = Got();
  Put(hive);
  uint32_t steps = 0;
  ASSERT_EQ(ntSwapDiskValues(&part_, "X:\\SYSTEM", &steps), 0) << Log();
  EXPECT_EQ(WithoutValueMarks(Got()), WithoutValueMarks(renamed));
  EXPECT_GE(steps, 5u);
  // The same with UTF-16 names.
  Bytes h = Hive("Informatio\x80");
  const HiveMap m = MapHive(h);
  for (const auto& [name, off] : m.vk)
    if (Get16(h, off + 4 + 2) == 22) {
      h[off + 4 + 0x14 + 20] = 'n';
      h[off + 4 + 0x14 + 21] = 0;
    }
  Put(h);
  ASSERT_EQ(Swap(), 0) << Log();
  const Bytes renamed16 = Got();
  Put(h);
  ASSERT_EQ(ntSwapDiskValues(&part_, "X:\\SYSTEM", nullptr), 0) << Log();
  EXPECT_EQ(WithoutValueMarks(Got()), WithoutValueMarks(renamed16));
}

TEST_F(HiveWalk, SwapLeavesOneBackupInfo) {
  // An earlier run's Backup_Info before and after the two the swap renames.
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "Backup_Info listed first" : "Backup_Info listed last");
    std::unique_ptr<vtm::reg::Hive> h = vtm::reg::Registry::NewSystemHive();
    const Bytes older(40, 0xCC);
    if (first) {
      EXPECT_EQ(h->SetValue("DISK", "Backup_Info", REG_BINARY, older), 0);
    }
    EXPECT_EQ(h->SetValue("DISK", "Information", REG_BINARY, A()), 0);
    EXPECT_EQ(h->SetString("DISK", "Comment", "between"), 0);
    EXPECT_EQ(h->SetValue("DISK", "VirtualInfo", REG_BINARY, B()), 0);
    if (!first) {
      EXPECT_EQ(h->SetValue("DISK", "Backup_Info", REG_BINARY, older), 0);
    }
    Bytes out;
    ASSERT_EQ(h->Serialize(&out), 0);
    Put(out);
    ASSERT_EQ(ntSwapDiskValues(&part_, "X:\\SYSTEM", nullptr), 0) << Log();
    const std::string list = HivexList(HostFile());
    auto count = [&](const std::string& name) {
      int n = 0;
      for (size_t p = list.find("\"" + name + "\"="); p != std::string::npos; p = list.find("\"" + name + "\"=", p + 1)) ++n;
      return n;
    };
    EXPECT_EQ(count("Information"), 1) << list;
    EXPECT_EQ(count("Backup_Info"), 1) << list;
    EXPECT_EQ(count("VirtualInfo"), 0) << list;
    EXPECT_EQ(count("Comment"), 1) << list;
    EXPECT_EQ(HivexValue(HostFile(), "Information"), B());
    EXPECT_EQ(HivexValue(HostFile(), "Backup_Info"), A());
  }
  // Without the prepared value nothing is written.
  Bytes h = Hive();
  const HiveMap m = MapHive(h);
  h[m.vk.at("VirtualInfo") + 4 + 0x14 + 10] = 'X';
  Put(h);
  EXPECT_EQ(ntSwapDiskValues(&part_, "X:\\SYSTEM", nullptr), KSERR_DISKINFO_FORMAT);
  EXPECT_EQ(Got(), h);
}

TEST_F(HiveWalk, NoticesSetTheFlagForPartitionsWithLetters) {
  OpenDisks();
  partition_info_tag* c = GetWindowsPartition();
  ASSERT_NE(c, nullptr);
  int flag = 0;
  EXPECT_EQ(NotifyPartitionInfo(1, c, &flag, 1000, 2000), 0) << Log();
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(NotifyPartitionInfo(1, c, nullptr, 1000, 0), 0);
  partition_info_tag none = *c;
  none.cDriveLetter = '*';
  none.ucFsType = FS_UNFORMATTED;
  flag = 7;
  EXPECT_EQ(NotifyPartitionInfo(1, &none, &flag, 1000, 2000), 0);
  EXPECT_EQ(flag, 0);
  flag = 0;
  EXPECT_EQ(NotifyPartitionSize(&none, nullptr, &flag, 1), 0);
  EXPECT_EQ(flag, 0);
}

}  // namespace
