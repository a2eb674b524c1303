// File-system driver records.  A dummy file system, defined and registered
// here and nowhere in the engine, joins through its record alone: the engine
// start lists it with its label, used and free sectors and the legal
// operations its record offers, the move driver moves only the sectors its
// volume class marks used and runs its check, and the label entry point
// writes its label.  Its record's flags alone say whether it moves without
// the switch for unknown types, whether it is checked first, whether a raw
// move writes its boot sector's hidden-sector count, and what the engine's
// file layer allows on it.  Then the registry's own rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/disks/kslegal.h"
#include "engine/core/files/ksfile.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/fsdriver.h"
#include "engine/core/kernel/kserror.h"
#include "engine/core/kernel/ksfsreg.h"
#include "engine/core/kernel/le.h"
#include "engine/core/move/ksmove.h"
#include "engine/core/move/statemap.h"
#include "engine/core/move/volbase.h"
#include "tests/engine/engine/engine_machine.h"
#include "tests/support/sfdisk_json.h"

namespace {

using namespace vt::test;

// ---------------------------------------------------------------------------
// The dummy file system.  Its first sector holds the magic, the count of
// sectors in use (always the first ones) and an 11-byte label; every other
// sector is data.

constexpr char kMagic[8] = {'D', 'U', 'M', 'M', 'Y', 'F', 'S', '1'};
constexpr size_t kUsedOfs = 8;
constexpr size_t kLabelOfs = 16;
constexpr size_t kLabelLen = 11;
constexpr uint32_t kDummyFiles = 3;

int g_checks = 0;         // calls of the check
int g_checkSawMagic = 0;  // of those, the ones that found the volume where the record says

bool ReadHeader(partition_info_tag* pi, uint8_t* sect) {
  return phyRead(pi->pDisk, pi->ulStart, sect, 1) == 0 && std::memcmp(sect, kMagic, sizeof kMagic) == 0;
}

uint32_t UsedOf(const uint8_t* sect, uint32_t size) { return std::min(get_le32(sect, kUsedOfs), size); }

class DummyVolume : public VOLUME_BASE {
 public:
  using VOLUME_BASE::VOLUME_BASE;
  int Init() override {
    if (int rc = VOLUME_BASE::Init(); rc != 0) return rc;
    uint8_t sect[512];
    if (ksLogRead(handle, 0, sect, 1) != 0 || std::memcmp(sect, kMagic, sizeof kMagic) != 0) return 102;
    used_ = UsedOf(sect, partition->ulSize);
    return 0;
  }
  // One sector a unit; the first `used_` in use.
  int GenerateBitmap(STATE_MAP** map, uint32_t* spu, uint32_t* units, uint32_t, uint32_t* unitsOpt) override {
    const uint32_t n = partition->ulSavedSize ? partition->ulSavedSize : partition->ulSize;
    delete bitmap;
    bitmap = new STATE_MAP;
    if (bitmap->Init(n) != 0) return 3;
    bitmap->SetRange(0, std::min(used_, n));
    *map = bitmap;
    *spu = 1;
    *units = n;
    if (unitsOpt) *unitsOpt = n;
    return 0;
  }

 private:
  uint32_t used_ = 0;
};

VOLUME_BASE* MakeDummyVolume(partition_info_tag* pi) { return new DummyVolume(pi); }

int DummyCheck(partition_info_tag* pi) {
  ++g_checks;
  uint8_t sect[512];
  if (!ReadHeader(pi, sect)) return 2002;
  ++g_checkSawMagic;
  return 0;
}

int DummyReadLabel(partition_info_tag* pi, char* label, size_t size) {
  uint8_t sect[512];
  if (!ReadHeader(pi, sect)) return 102;
  size_t n = kLabelLen;
  while (n > 0 && (sect[kLabelOfs + n - 1] == ' ' || sect[kLabelOfs + n - 1] == 0)) --n;
  n = std::min(n, size - 1);
  std::memcpy(label, sect + kLabelOfs, n);
  label[n] = '\0';
  return 0;
}

int DummyWriteLabel(partition_info_tag*, uint32_t handle, const char* label) {
  uint8_t sect[512];
  if (int rc = ksLogRead(handle, 0, sect, 1); rc != 0) return rc;
  std::memset(sect + kLabelOfs, ' ', kLabelLen);
  if (label) std::memcpy(sect + kLabelOfs, label, std::min(std::strlen(label), kLabelLen));
  return ksLogWrite(handle, 0, sect, 1);
}

int DummyUsedSects(partition_info_tag* pi, uint32_t* used) {
  uint8_t sect[512];
  if (!ReadHeader(pi, sect)) return 102;
  *used = UsedOf(sect, pi->ulSize);
  return 0;
}

int DummyFreeSects(partition_info_tag* pi, uint32_t* freeSects, uint32_t* files) {
  uint32_t used = 0;
  if (int rc = DummyUsedSects(pi, &used); rc != 0) return rc;
  *freeSects = pi->ulSize - used;
  *files = kDummyFiles;
  return 0;
}

constexpr uint32_t kDummyOps = PI_CAN_SET_LABEL | PI_CAN_RESIZE | PI_CAN_MOVE | PI_CAN_CHECK;

// The Linux code (type 0x83 without an ext2 superblock) has no record of the
// engine's own: the dummy takes it.
const FS_DRIVER kDummyDriver = {
    .name = "dummy",
    .codes = {FS_LINUX},
    .codeCount = 1,
    .ops = kDummyOps,
    .flags = FSD_RESIZE_BY_USED | FSD_MOVABLE | FSD_CHECK_BEFORE_MOVE,
    .makeVolume = MakeDummyVolume,
    .check = DummyCheck,
    .readLabel = DummyReadLabel,
    .writeLabel = DummyWriteLabel,
    .usedSects = DummyUsedSects,
    .freeSects = DummyFreeSects,
};

// ---------------------------------------------------------------------------
// The machine: disk 1 holds the dummy volume in a primary partition of four
// cylinders (less the first track), free space behind it.

constexpr uint32_t kStart = kS;
constexpr uint32_t kSize = 4 * kC - kS;
constexpr uint32_t kUsed = 100;

std::vector<uint8_t> Bytes(uint32_t sectors, uint8_t seed) {
  std::vector<uint8_t> v(size_t{sectors} * 512);
  uint32_t x = seed * 2654435761u + 1;
  for (uint8_t& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

class DummyFs : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"sfdisk"})
      if (!HaveTool(tool)) GTEST_SKIP() << tool << " not installed";
    ResetEngineState();
    ASSERT_EQ(ksRegisterFsDriver(&kDummyDriver), 0);
    g_checks = g_checkSawMagic = 0;
  }
  void TearDown() override {
    m_.Stop();
    ksSetFsDriver(FS_LINUX, nullptr);
  }

  // The volume: header, used sectors of one pattern, the rest of another.
  void MakeVolume(const char* label) {
    std::vector<uint8_t> v = Bytes(kSize, 7);
    std::vector<uint8_t> unused = Bytes(kSize - kUsed, 9);
    std::copy(unused.begin(), unused.end(), v.begin() + size_t{kUsed} * 512);
    std::memset(v.data(), 0, 512);
    std::memcpy(v.data(), kMagic, sizeof kMagic);
    put_le32(v.data(), kUsedOfs, kUsed);
    std::memset(v.data() + kLabelOfs, ' ', kLabelLen);
    std::memcpy(v.data() + kLabelOfs, label, std::strlen(label));
    WriteSectors(m_.Img(1), kStart, v);
    volume_ = v;
  }

  partition_info_tag* Dummy() { return PartAt(m_.Disk(1), kStart); }

  // A variant of the record in place of the dummy's own.
  void UseVariant(const FS_DRIVER& d) {
    variant_ = d;
    ksSetFsDriver(FS_LINUX, &variant_);
  }

  EngineMachine m_{200, N(kStart) + "," + N(kSize) + ",83\n"};
  std::vector<uint8_t> volume_;
  FS_DRIVER variant_{};
};

// The start's report has a row for the volume: "*:" and the label first, the
// used and free sectors last.
bool RowShown(const std::string& log, const std::string& label, uint32_t used, uint32_t free) {
  char tail[40];
  std::snprintf(tail, sizeof tail, "%8lu%8lu\n", static_cast<unsigned long>(used), static_cast<unsigned long>(free));
  const std::string head = "\n*:" + label;
  for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
    const size_t end = log.find('\n', at + 1);
    if (end != std::string::npos && log.compare(end + 1 - std::strlen(tail), std::strlen(tail), tail) == 0)
      return true;
  }
  return false;
}

TEST_F(DummyFs, ListedWithItsFiguresLabelAndLegalOperations) {
  MakeVolume("SCRATCH");
  ASSERT_EQ(m_.Start({"/MUP"}), 0) << m_.Log();
  partition_info_tag* p = Dummy();
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->ucFsType, FS_LINUX);

  // The start's report: the record's label, used and free sectors.
  EXPECT_STREQ(p->szLabel, "SCRATCH");
  EXPECT_EQ(p->ulUsed, kUsed);
  EXPECT_EQ(p->ulFree, kSize - kUsed);
  EXPECT_EQ(p->ulFiles, kDummyFiles);
  EXPECT_TRUE(RowShown(m_.Log(), "SCRATCH", kUsed, kSize - kUsed)) << m_.Log();

  // The record's operations, beside those every partition has (set active,
  // format, delete, check info) and the copy into the free space behind it.
  const uint32_t common = PI_CAN_SET_ACTIVE | PI_CAN_FORMAT | PI_CAN_DELETE | PI_CAN_CHECK_INFO | PI_CAN_COPY;
  EXPECT_EQ(p->ulFlags & PI_LEGAL_OPS_MASK, common | kDummyOps);

  // Without the record the code is an unknown type again: moved and copied
  // (unknown types may be), nothing more.
  ksSetFsDriver(FS_LINUX, nullptr);
  ksLegalOps(p);
  EXPECT_EQ(p->ulFlags & PI_LEGAL_OPS_MASK, common | PI_CAN_MOVE);
  ksRegisterFsDriver(&kDummyDriver);
  ksLegalOps(p);
  EXPECT_EQ(p->ulFlags & PI_LEGAL_OPS_MASK, common | kDummyOps);
}

TEST_F(DummyFs, UnreadableVolumeIsMarkedAndKeepsNoFigures) {
  MakeVolume("SCRATCH");
  WriteSectors(m_.Img(1), kStart, std::vector<uint8_t>(512, 0));  // no magic: the query fails
  ASSERT_EQ(m_.Start({"/MUP"}), 0) << m_.Log();
  partition_info_tag* p = Dummy();
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->ulFlags & PI_UNREADABLE);
  EXPECT_STREQ(p->szLabel, "");
  // An unreadable volume: check and format only (the record lets it not move).
  EXPECT_EQ(p->ulFlags & (kDummyOps | PI_CAN_FORMAT), PI_CAN_CHECK | PI_CAN_FORMAT);
}

TEST_F(DummyFs, MovedByItsVolumeClassAndChecked) {
  MakeVolume("SCRATCH");
  ASSERT_EQ(m_.Start({"/MUP"}), 0) << m_.Log();
  partition_info_tag* p = Dummy();
  ASSERT_NE(p, nullptr);
  const uint32_t to = 10 * kC + kS;  // on its cylinder grid, as it was
  const std::vector<uint8_t> targetBefore = ReadSectors(m_.Img(1), to, kSize);

  ASSERT_EQ(ksMove(p, to, 0), 0) << m_.Log();
  EXPECT_EQ(p->ulStart, to);
  EXPECT_EQ(SfdiskJson(m_.Img(1)), (std::vector<SfdiskPart>{{to, kSize, 0x83, false}}));

  // The used sectors arrived; the rest of the target kept what it had: only
  // what the dummy's volume class marks used was moved.
  const std::vector<uint8_t> after = ReadSectors(m_.Img(1), to, kSize);
  const size_t usedBytes = size_t{kUsed} * 512;
  EXPECT_TRUE(std::equal(after.begin(), after.begin() + usedBytes, volume_.begin()));
  EXPECT_TRUE(std::equal(after.begin() + usedBytes, after.end(), targetBefore.begin() + usedBytes));
  EXPECT_NE(std::vector<uint8_t>(volume_.begin() + usedBytes, volume_.end()),
            std::vector<uint8_t>(after.begin() + usedBytes, after.end()));

  // The record's check ran before and after the move and found the volume
  // where the record was at the time.
  EXPECT_EQ(g_checks, 2);
  EXPECT_EQ(g_checkSawMagic, g_checks);
  EXPECT_TRUE(p->ulFlags & PI_CHECKED);
  char label[16];
  ASSERT_EQ(ksFsReadLabel(p, label, sizeof label), 0);
  EXPECT_STREQ(label, "SCRATCH");
}

// What the record says about moving stands for the switch that lets unknown
// types move: movable, checked first, and a boot sector left alone unless the
// record says it holds a BIOS parameter block (moved raw: no volume class).
struct MoveFlagsCase {
  const char* name;
  uint32_t flags;
  bool makeVolume;
  int rc;          // ksMove's answer
  int checks;      // calls of the check
  bool hiddenSet;  // offset 28 of the first sector is the new start
};

void PrintTo(const MoveFlagsCase& c, std::ostream* os) { *os << c.name; }

class DummyFsMoveFlags : public DummyFs, public testing::WithParamInterface<MoveFlagsCase> {};

TEST_P(DummyFsMoveFlags, TheRecordSaysWhetherAndHowItMoves) {
  const MoveFlagsCase& c = GetParam();
  FS_DRIVER d = kDummyDriver;
  d.flags = c.flags;
  if (!c.makeVolume) d.makeVolume = nullptr;
  UseVariant(d);
  MakeVolume("SCRATCH");
  ASSERT_EQ(m_.Start(), 0) << m_.Log();  // no switch for unknown types
  partition_info_tag* p = Dummy();
  ASSERT_NE(p, nullptr);
  const bool movable = c.flags & FSD_MOVABLE;
  EXPECT_EQ((p->ulFlags & PI_CAN_COPY) != 0, movable);
  const uint32_t to = 10 * kC + kS;
  const std::vector<uint8_t> tableBefore = ReadSectors(m_.Img(1), 0, 1);

  EXPECT_EQ(ksMove(p, to, 0), c.rc) << m_.Log();
  EXPECT_EQ(g_checks, c.checks);
  if (c.rc != 0) {
    EXPECT_EQ(ReadSectors(m_.Img(1), 0, 1), tableBefore);
    EXPECT_EQ(ReadSectors(m_.Img(1), kStart, kUsed + 1),
              std::vector<uint8_t>(volume_.begin(), volume_.begin() + size_t{kUsed + 1} * 512));
    return;
  }
  EXPECT_EQ(SfdiskJson(m_.Img(1)), (std::vector<SfdiskPart>{{to, kSize, 0x83, false}}));
  std::vector<uint8_t> first = volume_;
  first.resize(512);
  if (c.hiddenSet) put_le32(first.data(), 28, to);
  EXPECT_EQ(ReadSectors(m_.Img(1), to, 1), first);
}

INSTANTIATE_TEST_SUITE_P(
    Flags, DummyFsMoveFlags,
    testing::Values(
        MoveFlagsCase{"NotMovable", FSD_RESIZE_BY_USED, true, KSERR_NOT_APPLICABLE, 0, false},
        MoveFlagsCase{"MovableUnchecked", FSD_MOVABLE, true, 0, 1, false},
        MoveFlagsCase{"MovableCheckedFirst", FSD_MOVABLE | FSD_CHECK_BEFORE_MOVE, true, 0, 2, false},
        MoveFlagsCase{"RawWithoutParameterBlock", FSD_MOVABLE, false, 0, 1, false},
        MoveFlagsCase{"RawWithParameterBlock", FSD_MOVABLE | FSD_BPB, false, 0, 1, true}),
    [](const auto& i) { return std::string(i.param.name); });

// What the engine's file layer allows on the volume is the record's word.
struct FileFlagsCase {
  const char* name;
  uint32_t flags;
  bool maker;
  const char* secondName;
  const char* logged;  // what ksFileOpen says
};

FILE_BASE* NoFileObject() { return nullptr; }

TEST_F(DummyFs, TheFileLayerAsksTheRecord) {
  const std::vector<FileFlagsCase> cases = {
      {"no file layer", 0, false, nullptr, "Error 321"},
      {"not applicable", FSD_FILES_NOT_APPLICABLE, true, nullptr, "Error 1\n"},
      {"one name refuses a second", FSD_FILES_ONE_NAME, true, "\\OTHER", "Error 4\n"},
      {"own layer named in the log", FSD_OWN_FILE_LAYER, false, nullptr, "Using Kestrelond dummy file I/O library"},
      {"a maker that has no memory", 0, true, nullptr, "Error 3\n"},
  };
  MakeVolume("SCRATCH");
  ASSERT_EQ(m_.Start({"/MUP"}), 0) << m_.Log();
  ASSERT_NE(Dummy(), nullptr);
  for (const FileFlagsCase& c : cases) {
    SCOPED_TRACE(c.name);
    FS_DRIVER d = kDummyDriver;
    d.flags = c.flags;
    d.makeFile = c.maker ? NoFileObject : nullptr;
    UseVariant(d);
    EXPECT_EQ(ksFileOpen("\\FILE.TXT", KSFILE_READ | KSFILE_ENGINE_LAYER, Dummy(), c.secondName), nullptr);
    const std::string log = m_.Log();
    const size_t at = log.rfind("ksFileOpen: Attempting");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find(c.logged, at), std::string::npos) << log.substr(at);
  }
  ksSetFsDriver(FS_LINUX, &kDummyDriver);
}

TEST_F(DummyFs, LabelledThroughItsRecord) {
  MakeVolume("SCRATCH");
  ASSERT_EQ(m_.Start({"/MUP"}), 0) << m_.Log();
  ASSERT_NE(Dummy(), nullptr);
  ASSERT_EQ(ksSetVolumeLabel(Dummy(), "NEWNAME"), 0) << m_.Log();
  std::vector<uint8_t> want = volume_;
  std::memcpy(want.data() + kLabelOfs, "NEWNAME    ", kLabelLen);
  EXPECT_EQ(ReadSectors(m_.Img(1), kStart, 1), std::vector<uint8_t>(want.begin(), want.begin() + 512));

  // Listed again: the new label.
  m_.Stop();
  ASSERT_EQ(m_.Start({"/MUP"}), 0) << m_.Log();
  EXPECT_STREQ(Dummy()->szLabel, "NEWNAME");
  EXPECT_TRUE(RowShown(m_.Log(), "NEWNAME", kUsed, kSize - kUsed)) << m_.Log();

  // Null removes it.
  ASSERT_EQ(ksSetVolumeLabel(Dummy(), nullptr), 0);
  char label[16] = "x";
  ASSERT_EQ(ksFsReadLabel(Dummy(), label, sizeof label), 0);
  EXPECT_STREQ(label, "");

  // Without the record's writer: not available.
  FS_DRIVER noWriter = kDummyDriver;
  noWriter.writeLabel = nullptr;
  ksSetFsDriver(FS_LINUX, &noWriter);
  EXPECT_EQ(ksSetVolumeLabel(Dummy(), "OTHER"), FSD_NOT_AVAILABLE);
  ksSetFsDriver(FS_LINUX, &kDummyDriver);
}

// ---------------------------------------------------------------------------
// The registry.

TEST(FsDriverRegistry, RefusesRecordsThatNameNoFileSystem) {
  FS_DRIVER none{};
  FS_DRIVER tooMany{.codes = {FS_LINUX}, .codeCount = static_cast<uint8_t>(FSD_MAX_CODES + 1)};
  EXPECT_EQ(ksRegisterFsDriver(nullptr), 4);
  EXPECT_EQ(ksRegisterFsDriver(&none), 4);
  EXPECT_EQ(ksRegisterFsDriver(&tooMany), 4);
  for (uint8_t code : {FS_FREE, FS_EXTENDED, FS_EPBR, FS_BAD_MBR, FS_UNFORMATTED}) {
    SCOPED_TRACE(int{code});
    // The disk library's own records: a record for them would never be asked.
    FS_DRIVER d{.codes = {FS_LINUX, code}, .codeCount = 2};
    EXPECT_EQ(ksRegisterFsDriver(&d), 4);
    EXPECT_EQ(ksFindFsDriver(code), nullptr);
    EXPECT_EQ(ksFindFsDriver(FS_LINUX), nullptr);  // nothing of a refused record is taken
  }
}

TEST(FsDriverRegistry, EngineRecordsServeTheirCodes) {
  // One record for FAT and FAT32; one each for the others; none for codes
  // the engine carries no file system for.
  ASSERT_NE(ksFindFsDriver(FS_FAT), nullptr);
  EXPECT_EQ(ksFindFsDriver(FS_FAT), ksFindFsDriver(FS_FAT32));
  for (uint8_t code : {FS_FAT, FS_FAT32, FS_NTFS, FS_HPFS, FS_EXT2, FS_LINUX_SWAP}) {
    SCOPED_TRACE(int{code});
    const FS_DRIVER* d = ksFindFsDriver(code);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(std::find(d->codes, d->codes + d->codeCount, code), d->codes + d->codeCount);
    EXPECT_NE(d->ops & PI_CAN_MOVE, 0u);
  }
  for (uint8_t code : {FS_UNKNOWN, FS_XENIX, FS_LINUX, FS_BOOT_MANAGER, FS_NETWARE}) EXPECT_EQ(ksFindFsDriver(code), nullptr);
}

TEST(FsDriverRegistry, SetPutsOneCodeAsideAndRegistrationPutsTheEnginesBack) {
  const FS_DRIVER* fat = ksFindFsDriver(FS_FAT);
  const FS_DRIVER* ntfs = ksFindFsDriver(FS_NTFS);
  FS_DRIVER mine{};
  EXPECT_EQ(ksSetFsDriver(FS_FAT32, &mine), fat);
  EXPECT_EQ(ksFindFsDriver(FS_FAT32), &mine);
  EXPECT_EQ(ksFindFsDriver(FS_FAT), fat);  // only the one code
  EXPECT_EQ(ksSetFsDriver(FS_NTFS, nullptr), ntfs);
  EXPECT_EQ(ksFindFsDriver(FS_NTFS), nullptr);
  ksRegisterFileSystems();
  EXPECT_EQ(ksFindFsDriver(FS_FAT32), fat);
  EXPECT_EQ(ksFindFsDriver(FS_NTFS), ntfs);
}

TEST(FsDriverRegistry, QueriesWithoutARecordOrSlotAreNotAvailable) {
  partition_info_tag pi{};
  uint32_t a = 7, b = 7;
  char label[8] = "keep";
  // A record without these slots stands in for NTFS while the test runs.
  static const FS_DRIVER bare = {.name = "bare", .codes = {FS_NTFS}, .codeCount = 1};
  const FS_DRIVER* const ntfs = ksSetFsDriver(FS_NTFS, &bare);
  for (uint8_t code : {FS_LINUX, FS_NTFS}) {  // no record; a record without these slots
    SCOPED_TRACE(int{code});
    pi.ucFsType = code;
    EXPECT_EQ(ksFsUsedSects(&pi, &a), FSD_NOT_AVAILABLE);
    EXPECT_EQ(ksFsFreeSects(&pi, &a, &b), FSD_NOT_AVAILABLE);
    EXPECT_EQ(ksFsResizeLimits(&pi, &a, &b), FSD_NOT_AVAILABLE);
    EXPECT_EQ(ksFsReadLabel(&pi, label, sizeof label), FSD_NOT_AVAILABLE);
  }
  EXPECT_EQ(a, 7u);
  EXPECT_EQ(b, 7u);
  EXPECT_STREQ(label, "keep");
  ksSetFsDriver(FS_NTFS, ntfs);
  EXPECT_EQ(ksFsUsedSects(nullptr, &a), FSD_NOT_AVAILABLE);
  EXPECT_EQ(ksHasEngineFileLayer(FS_NTFS), 1);
  EXPECT_EQ(ksHasEngineFileLayer(FS_EXT2), 0);
  EXPECT_EQ(ksHasEngineFileLayer(FS_FAT32), 1);
}

}  // namespace
