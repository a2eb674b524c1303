// The planning model over a machine, shared by the planning tests: the
// fixture that makes and boots a machine and starts the model on it, and what
// the model shows of disk 1 in the terms sfdisk reports.
#pragma once

#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/kernel/ksswitch.h"
#include "tests/support/fixture.h"
#include "tests/support/sfdisk_json.h"
#include "tests/support/test_bridge.h"
#include "tests/winlayer/w32_machine.h"
#include "tests/winlayer/w32_tools.h"
#include "winlayer/model/vmodel.h"

namespace vt::plantest {

using vt::test::SfdiskPart;
using vt::test::W32Machine;
inline constexpr uint32_t kCyl = 16065;
inline constexpr uint32_t kTrack = 63;

inline std::string Dump(const std::string& img) { return vt::test::Run({"sfdisk", "-d", img}).out; }

// The model on a machine: disk 0 is the one `ntmachine new` makes (C:), disk
// 1 gets the test's layout.
class PlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vt::test::HaveCTools()) GTEST_SKIP() << "needs mtools, hivex, sfdisk, dosfstools";
  }
  void TearDown() override {
    engine_.reset();
    bridge_.reset();
    mp_.reset();
  }

  // A new machine (the one before is dropped).
  void MakeMachine(const std::string& disk1Size) {
    engine_.reset();
    bridge_.reset();
    mp_ = std::make_unique<W32Machine>();
    mp_->MakeWithNtmachine({"--disk", "512M", "--disk", disk1Size});
  }

  // Boots the machine once (letters for the new volumes), then starts the
  // model on it.
  void Boot() {
    const vt::test::RunResult r = vt::test::Run({vt::test::BinDir() + "/ntmachine", "boot", M().Root()}, "\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  int StartModel(int checkLetters = 1) {
    engine_.reset();
    bridge_.reset();
    M().Ready({}, false);
    bridge_ = std::make_unique<vt::test::TestBridge>();
    engine_ = std::make_unique<VEngine>();
    args_ = {M().program};
    ptrs_.clear();
    for (std::string& a : args_) ptrs_.push_back(a.data());
    uint32_t status = 0;
    const int rc = engine_->StartEngine(KSCMD_SPLIT, nullptr, static_cast<int>(ptrs_.size()), ptrs_.data(), &status, 0);
    if (rc != 0) return rc;
    return engine_->LoadDrives(checkLetters);
  }
  void MkfsFat(uint32_t start, uint32_t size, const std::string& bits = "16", const std::string& label = "DATA") {
    const vt::test::RunResult r = vt::test::Run({"mkfs.fat", "-F", bits, "--offset", std::to_string(start), "-n", label,
                                                 M().Img(1), std::to_string(size / 2)});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // fsck.fat -n on a volume of disk n (copied out).
  vt::test::RunResult Fsck(int disk, uint32_t start, uint32_t size, bool verbose = false) {
    const std::string img = M().Img(disk);
    return vt::test::Run({"sh", "-c", "dd if='" + img + "' bs=512 skip=" + std::to_string(start) + " count=" +
                                          std::to_string(size) + " status=none of='" + img + ".vol' && fsck.fat -n " +
                                          (verbose ? "-v " : "") + "'" + img + ".vol'"});
  }

  std::unique_ptr<W32Machine> mp_;
  W32Machine& M() { return *mp_; }
  std::unique_ptr<vt::test::TestBridge> bridge_;
  std::unique_ptr<VEngine> engine_;
  std::vector<std::string> args_;
  std::vector<char*> ptrs_;
};

// What the model shows of a drive's partitions, letters included.
struct Shown {
  uint32_t start, size, cls;
  int type;
  bool active;
  char letter;
  bool operator==(const Shown& o) const {
    return start == o.start && size == o.size && cls == o.cls && type == o.type && active == o.active &&
           letter == o.letter;
  }
};
inline std::ostream& operator<<(std::ostream& os, const Shown& s) {
  return os << "{" << s.start << "+" << s.size << " c" << s.cls << " t" << std::hex << s.type << std::dec
            << (s.active ? " A" : "") << " " << s.letter << "}";
}
inline std::vector<Shown> ShownParts(const VDrive* d) {
  std::vector<Shown> v;
  for (VPartition* p = d->first; p; p = p->next)
    if (!p->IsFree())
      v.push_back({p->Start(), p->Size(), p->ulClass, p->entry->ucType, p->IsActive(), p->fs ? p->fs->cLetter : '?'});
  return v;
}

// The partition (not the extended one) that holds a sector of disk 1.
inline VPartition* Holding(VEngine* e, uint32_t sector) {
  for (VPartition* q = e->GetDrive(1)->first; q; q = q->next)
    if (!q->IsFree() && !q->IsExtended() && q->Start() <= sector && sector < q->End()) return q;
  return nullptr;
}

// The used partitions (not extended) of a layout list and of a drive, as
// start and size.
inline std::vector<std::pair<uint32_t, uint32_t>> ListParts(const VLayoutEntry* list) {
  std::vector<std::pair<uint32_t, uint32_t>> v;
  for (const VLayoutEntry* e = list; e; e = e->next)
    if (e->IsUsed()) v.emplace_back(e->start, e->size);
  return v;
}
inline std::vector<std::pair<uint32_t, uint32_t>> DriveParts(const VDrive* d) {
  std::vector<std::pair<uint32_t, uint32_t>> v;
  for (const VPartition* p = d->first; p; p = p->next)
    if (!p->IsFree() && !p->IsExtended()) v.emplace_back(p->Start(), p->Size());
  return v;
}

// The layout planner on disk 1: the preview answers, then apply makes the
// model what the preview showed (0), or a failure code.
inline int PlanNew(VEngine* e, uint32_t size, int bootable = 0, uint8_t fs = FS_FAT) {
  VDrive* d = e->GetDrive(1);
  VLayoutEntry* list = nullptr;
  if (d->PreviewLayout(bootable, 0, fs, 3, size, "NEW", &list) != 1) return -1;
  const auto preview = ListParts(list);
  VDrive::FreeLayoutList(list);
  if (d->ApplyLayout(nullptr, bootable, fs, 3, size, "NEW") != 1) return -2;
  const auto planned = DriveParts(d);
  if (planned != preview) {
    ADD_FAILURE() << "preview " << ::testing::PrintToString(preview) << " applied " << ::testing::PrintToString(planned);
    return -3;
  }
  return 0;
}

// The redistribution on disk 1: the preview answers, then the run makes the
// model what the preview showed (0), or a failure code.
inline int RebalanceAsPreviewed(VEngine* e) {
  VDrive* d = e->GetDrive(1);
  VLayoutEntry* list = nullptr;
  int none = 0;
  if (d->PreviewRebalance(&list, &none) != 1 || none) {
    VDrive::FreeLayoutList(list);
    return -1;
  }
  const auto preview = ListParts(list);
  VDrive::FreeLayoutList(list);
  if (d->Rebalance() != 1) return -2;
  const auto run = DriveParts(d);
  if (run != preview) {
    ADD_FAILURE() << "preview " << ::testing::PrintToString(preview) << " run " << ::testing::PrintToString(run);
    return -4;
  }
  return 0;
}

}  // namespace vt::plantest
