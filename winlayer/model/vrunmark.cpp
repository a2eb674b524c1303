// Taking a failed run back: a step or a wizard run on a disk marks the disk's
// slots, the queue and every disk's letters first, and a refusal puts them
// back in place, so the model and its queue end as they were before it.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "engine/core/batch/ksbatchops.h"
#include "engine/core/kernel/ksdebug.h"
#include "winlayer/model/vmodel.h"

namespace {

// A copy of a slot, its table entry and file system, outside any list.
VPartition* CopySlot(const VPartition* p) {
  auto* e = new (std::nothrow) VMbrEntry(*p->entry);
  if (!e) return nullptr;
  // No drive at construction: a copy takes no serial number of its own.
  auto* c = new (std::nothrow) VPartition(nullptr, p->sSlot, e, p->ulClass, p->ulPlanned);
  if (!c) {
    delete e;
    return nullptr;
  }
  c->drive = p->drive;
  c->pi = p->pi;
  c->ulLegalOps = p->ulLegalOps;
  c->ulRemainder = p->ulRemainder;
  c->ulSerial = p->ulSerial;
  if (p->fs && !(c->fs = p->fs->Clone(c))) {
    delete c;
    return nullptr;
  }
  return c;
}

}  // namespace

VDrive::RunMark VDrive::MarkRun() const {
  RunMark m;
  const KSBatchMgrBuild* b = engine->builder;
  m.ops = b ? b->GetOperationCount() : 0;
  m.reloadable = true;
  for (KSBatchOperation* op = b ? b->opFirst : nullptr; op; op = op->pNext) {
    if (op->idBefore.usDiskNum == usDiskNum) m.reloadable = false;
    if (op->GetOperationType() == KSB_COPY && static_cast<KSBatchCopy*>(op)->usDstDiskNum == usDiskNum)
      m.reloadable = false;
  }
  m.slotsKept = true;
  for (const VPartition* p = first; p && m.slotsKept; p = p->next) {
    VPartition* c = CopySlot(p);
    if (c)
      m.slots.emplace_back(c);
    else
      m.slotsKept = false;
  }
  if (!m.slotsKept) m.slots.clear();
  // Letters elsewhere move with this disk's outside the NT family.
  for (const VDrive* d = engine->drives; d; d = d->next)
    if (d != this)
      for (const VPartition* p = d->first; p; p = p->next)
        if (p->fs) m.letters.emplace_back(p->ulSerial, p->fs->cLetter);
  m.usedLetters = engine->ulUsedLetters;
  std::memcpy(m.letterTable, engine->letterTable, sizeof m.letterTable);
  m.rebootNeeded = b ? b->IsRebootNeeded() : 0;
  m.removedExtStart = ulRemovedExtStart;
  m.removedExtSize = ulRemovedExtSize;
  return m;
}

void VDrive::UndoRun(RunMark& m) {
  KSBatchMgrBuild* b = engine->builder;
  if (b) {
    for (uint32_t n = b->GetOperationCount(); n > m.ops; --n) b->RemoveLastOperation();
    if (!m.rebootNeeded) b->ClearRebootNeeded();
  }
  if (!m.slotsKept && !m.reloadable) {
    dprintf("VDrive::UndoRun: disk %u keeps the steps planned before the failure\n", static_cast<unsigned>(usDiskNum));
    return;
  }
  const bool reload = !m.slotsKept;
  if (!reload) {
    std::vector<VPartition*> live;
    for (VPartition* p = first; p; p = p->next) live.push_back(p);
    first = nullptr;
    std::vector<VPartition*> order;
    for (std::unique_ptr<VPartition>& c : m.slots) {
      auto at = std::find_if(live.begin(), live.end(), [&](VPartition* p) { return p && p->ulSerial == c->ulSerial; });
      if (at == live.end()) {
        // Gone during the run: its copy takes its place.
        order.push_back(c.release());
        continue;
      }
      VPartition* p = *at;
      *at = nullptr;
      p->sSlot = c->sSlot;
      *p->entry = *c->entry;
      p->pi = c->pi;
      p->ulClass = c->ulClass;
      p->ulLegalOps = c->ulLegalOps;
      p->ulPlanned = c->ulPlanned;
      p->ulRemainder = c->ulRemainder;
      if (!p->fs || !c->fs || !p->fs->RestoreFrom(*c->fs)) {
        delete p->fs;
        p->fs = c->fs;
        c->fs = nullptr;
        if (p->fs) p->fs->partition = p;
      }
      order.push_back(p);
    }
    // Made during the run.
    for (VPartition* p : live) delete p;
    for (VPartition* p : order) AppendPartition(p);
    m.slots.clear();
    m.slotsKept = false;
  } else {
    while (first) {
      VPartition* p = first;
      RemovePartition(p);
      delete p;
    }
    if (LoadPartitions() != 0) dprintf("VDrive::UndoRun: reloading disk %u failed\n", static_cast<unsigned>(usDiskNum));
  }
  ulRemovedExtStart = m.removedExtStart;
  ulRemovedExtSize = m.removedExtSize;
  for (VDrive* d = engine->drives; d; d = d->next)
    if (d != this)
      for (VPartition* p = d->first; p; p = p->next)
        for (const auto& [serial, letter] : m.letters)
          if (p->fs && p->ulSerial == serial) p->fs->cLetter = letter;
  engine->ulUsedLetters = m.usedLetters;
  std::memcpy(engine->letterTable, m.letterTable, sizeof m.letterTable);
  if (reload) engine->ComputeDriveLetters();
  engine->UpdateLegalOps();
}

VDrive::Step::Step(VDrive* d) : d_(d), outer_(d->iSteps++ == 0) {
  if (outer_) mark_ = d->MarkRun();
}

void VDrive::Step::Undo() {
  if (outer_) d_->UndoRun(mark_);
}
