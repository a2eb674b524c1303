// Fixtures of the batch tests.
//
// BatchMachine: a machine directory whose disk 0 holds an active FAT16 C:
// (the Windows partition, made by mkfs.fat; the batch file lives there and is
// put in and read back with mtools), disk 1 laid out by sfdisk for the
// operations to work on, and X: bound to a host folder.  The engine is started
// on it as the boot-time program starts it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/disks/kscheck2.h"
#include "engine/core/batch/ksbatch.h"
#include "engine/core/batch/ksbatchops.h"
#include "engine/core/kernel/fsdriver.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/disks/ksdisk.h"
#include "engine/core/kernel/ksengine.h"
#include "engine/core/files/ksfile.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksswitch.h"
#include "engine/core/os/ntstage.h"
#include "platform/machine/machine.h"
#include "platform/nt/ntapi.h"
#include "tests/support/batch_writer.h"
#include "tests/support/engine_machine.h"
#include "tests/support/fixture.h"

namespace batchtest {

using vt::test::BatchLabel;
using vt::test::BatchPart;
using vt::test::BatchWriter;
using vt::test::RunResult;
using vt::test::TempDir;

constexpr uint32_t kS = 63;          // sectors per track
constexpr uint32_t kC = 255 * 63;    // sectors per cylinder
constexpr uint64_t kCOffset = 63ull * 512;  // C: starts at sector 63 of disk 0

inline std::string N(uint64_t v) { return std::to_string(v); }

// The batch code's program-wide state back to a fresh program's.
inline void ResetBatchState() {
  gBatchLayoutCheckPending = 1;
  ntIn1stRebootFlag = 0;
  ntIn2ndRebootFlag = 0;
  nt2ndRebootNeededFlag = 0;
  std::free(BatchFilePath);
  BatchFilePath = nullptr;
  ksSetFatToNtfsConverter(nullptr);
}

// Puts a maker (null: none) in place of the engine's own file layer of a file
// system for the life of the object (a copy of its driver record with that
// file layer), then the record before it back.
class ScopedFileLayer {
 public:
  ScopedFileLayer(uint8_t fs, FILE_BASE* (*maker)()) : fs_(fs), previous_(ksFindFsDriver(fs)) {
    if (previous_) driver_ = *previous_;
    driver_.makeFile = maker;
    ksSetFsDriver(fs_, &driver_);
  }
  ~ScopedFileLayer() { ksSetFsDriver(fs_, previous_); }
  ScopedFileLayer(const ScopedFileLayer&) = delete;
  ScopedFileLayer& operator=(const ScopedFileLayer&) = delete;

 private:
  uint8_t fs_;
  const FS_DRIVER* previous_;
  FS_DRIVER driver_{};
};

// The engine's and the batch code's program-wide state back to a fresh program's.
inline void ResetAll() {
  vt::test::ResetEngineState();
  ResetBatchState();
}

inline void SetBatchFilePath(const std::string& path) {
  std::free(BatchFilePath);
  BatchFilePath = static_cast<char*>(std::malloc(path.size() + 1));
  std::memcpy(BatchFilePath, path.c_str(), path.size() + 1);
}

// mtools on C: of an image.
inline RunResult MtoolsC(const std::string& tool, const std::string& image, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {tool, "-i", image + "@@" + N(kCOffset)};
  argv.insert(argv.end(), args.begin(), args.end());
  return vt::test::Run(argv);
}

class BatchMachine : public vt::test::EngineOverMachine {
 public:
  // disk1Script: sfdisk input (after "label: dos", "unit: sectors") for disk 1.
  explicit BatchMachine(const std::string& disk1Script, uint32_t disk1Cyls = 200) {
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    const std::string d0 = Img(0);
    vt::test::MakeSparseImage(d0, uint64_t{6} * kC * 512);
    vt::test::Sfdisk(d0, "label: dos\nunit: sectors\n63," + N(5 * kC - kS) + ",6,*\n");
    RunResult r = vt::test::Run({"mkfs.fat", "-F", "16", "-g", "255/63", "-h", "63", "--offset", "63", d0,
                                 N((5 * kC - kS) / 2)});
    EXPECT_EQ(r.status, 0) << r.err;
    r = MtoolsC("mmd", d0, {"::WINNT", "::WINNT/system32"});
    EXPECT_EQ(r.status, 0) << r.err;
    vt::test::MakeSparseImage(Img(1), uint64_t{disk1Cyls} * kC * 512);
    if (!disk1Script.empty()) vt::test::Sfdisk(Img(1), "label: dos\nunit: sectors\n" + disk1Script);
    std::filesystem::create_directories(Folder());
    disks = 2;
    drives = "X=folder:xdir\n";
  }
  ~BatchMachine() override { Stop(); }

  std::string Folder() const { return Path("xdir"); }

  // Starts the engine as the boot-time program does (entry 0 "autovtnt").
  int Start() {
    Stop();
    ResetBatchState();
    return EngineOverMachine::Start();
  }

  int Stop() {
    if (!Active()) return 0;
    const int ret = Close();
    ResetBatchState();
    return ret;
  }

  // The batch file C:\KS_VT40.KSB, put in with mcopy; the engine is told its
  // name as the boot-time program tells it.
  void PutBatch(const std::string& text, const std::string& name = "KS_VT40.KSB") {
    const std::string host = Path("batch.in");
    vt::test::WriteFile(host, text);
    RunResult r = MtoolsC("mcopy", Img(0), {"-o", host, "::" + name});
    ASSERT_EQ(r.status, 0) << r.err;
    SetBatchFilePath("C:\\" + name);
  }
  // The batch file as it is now on C: (copied out with mcopy).
  std::string GetBatch(const std::string& name = "KS_VT40.KSB") {
    const std::string host = Path("batch.out");
    std::filesystem::remove(host);
    RunResult r = MtoolsC("mcopy", Img(0), {"-o", "::" + name, host});
    EXPECT_EQ(r.status, 0) << r.err;
    return vt::test::ReadFile(host);
  }
};

// A machine with nothing but a small disk and X: bound to a host folder (with
// a folder "sub"): room for files, no engine start.
class FileMachine : public vt::test::EngineOverMachine {
 public:
  FileMachine() {
    vt::test::MakeSparseImage(Img(0), 8ull << 20);
    std::filesystem::create_directories(Path("xdir/sub"));
    drives = "X=folder:xdir\n";
    ResetBatchState();
    Ready({}, false);
  }
  ~FileMachine() override {
    Close();
    ResetBatchState();
  }
  std::string Host(const std::string& name) const { return Path("xdir/" + name); }
};

using vt::test::PartAt;
using vt::test::Records;

// The batch identity of a record as the Windows program would write it.
inline BatchPart PartOf(const partition_info_tag* pi) {
  BatchPart p;
  p.disk = pi->pDisk->usDiskNum;
  p.cls = pi->ucFsType == FS_FREE ? 0 : pi->ucFsType == FS_EXTENDED ? 2 : (pi->ulFlags & PI_LOGICAL) ? 4 : 1;
  p.start = pi->ulStart;
  p.end = pi->ulStart + pi->ulSize;
  p.type = pi->ucType;
  p.fs = pi->ucFsType;
  p.letter = pi->cDriveLetter ? pi->cDriveLetter : '*';
  p.label = pi->szLabel;
  return p;
}

// The layout snapshot of every record of every disk, as the builder writes it.
inline void Snapshot(BatchWriter& w) {
  disk_info_tag* d = nullptr;
  ksGetDiskInfo(&d);
  for (; d; d = d->pNext)
    for (partition_info_tag* p : Records(d)) w.DiskConfig(d->usDiskNum, p->ulStart, p->ulSize, p->ucType, p->ucFsType);
}

// A header, the snapshot and a blank line: the start of a batch file.
inline BatchWriter Preamble() {
  BatchWriter w;
  w.Header(5, 17, 2001, 9, 30, 0).Blank();
  Snapshot(w);
  w.Blank();
  return w;
}

inline std::string Mark(const std::string& message) { return "BATCH_FILE_PROCESSED " + message + "\r\n"; }

}  // namespace batchtest
