// The planning model's root: the drives built from the engine's disk list,
// the queue, the drive-letter picture and the commit of the queue.
#include <cctype>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "engine/core/batch/ksbatch.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/kernel/ksdebug.h"
#include "engine/core/kernel/ksengine.h"
#include "engine/core/kernel/uibridge.h"
#include "engine/core/os/ntstage.h"
#include "engine/core/os/oslayer.h"
#include "engine/core/os/osdevice.h"
#include "platform/win32/win32api.h"
#include "winlayer/engine/ksboot.h"
#include "winlayer/os/w32lib.h"
#include "winlayer/os/w32os.h"
#include "winlayer/model/vmodel.h"
#include "winlayer/engine/wengine.h"
#include "winlayer/engine/wprefs.h"

namespace {

// Accepts capitals only, so callers pass letters through Upper first. The '*' that stands for no
// letter fails the test.
bool IsLetter(char c) { return c >= 'A' && c <= 'Z'; }
char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

}  // namespace

char vWindowsLetter() {
  char dir[260] = {};
  const uint32_t n = GetWindowsDirectoryA(dir, sizeof dir);
  // GetWindowsDirectoryA answers 0 on failure and the needed size when the buffer is too short.
  // Either way there is no letter to use.
  if (n == 0 || n >= sizeof dir) return 0;
  return Upper(dir[0]);
}

VEngine::VEngine() {
  char root[4] = "A:\\";
  for (int i = 0; i < 26; ++i) {
    root[0] = static_cast<char>('A' + i);
    // Holds the Windows drive-type codes: 1 for no such root, 3 for a fixed disk and 4 for a
    // network drive. Later methods write and test the same numbers.
    letterTable[i] = GetDriveTypeA(root);
  }
}

VEngine::~VEngine() {
  // The builder frees nothing its lists still hold: a queue never applied
  // goes with the drives.
  DiscardChanges();
  // The Windows build's stop: the live layout's DISK data first.
  if (builder) enStopEngineWindows();
  delete builder;
}

int VEngine::StartEngine(uint32_t flags, char* cmdLine, int argc, char** argv, uint32_t* out, int) {
  if (!builder) builder = new KSBatchMgrBuild();
  if (!builder) return KSERR_NO_MEMORY;
  return builder->StartEngine(flags, cmdLine, argc, argv, out);
}

// Appends to the drive list without emptying it, so a reload has to call DiscardChanges first or
// each disk would appear twice. The legal operations are worked out last, when partitions and
// letters are in place.
int VEngine::LoadDrives(int checkLetters) {
  disk_info_tag* list = nullptr;
  int rc = ksGetDiskInfo(&list);
  if (rc != 0) return rc;
  int guard = 0;
  for (disk_info_tag* d = list; d && guard < KS_MAX_DISKS; d = d->pNext, ++guard) {
    auto* drive = new (std::nothrow) VDrive(this, d);
    if (!drive) return KSERR_NO_MEMORY;
    rc = drive->LoadPartitions();
    // Added before the status is tested, so that a half-loaded drive is still freed with the list.
    AddDrive(drive);
    if (rc != 0) return rc;
  }
  // One bit per letter, bit 0 for A; a set bit is treated as a letter already taken.
  ulUsedLetters = osGetAvailDriveLetters();
  ComputeDriveLetters();
  ulLetteredAtLoad = GetPlannedDriveLetterCount();
  if (checkLetters) {
    rc = CheckNetworkLetterConflict();
    if (rc != 0) return rc;
  }
  UpdateLegalOps();
  return 0;
}

// Leaves the model with no drives at all. A caller that goes on working has to run LoadDrives
// next, as CommitChanges does.
int VEngine::DiscardChanges() {
  while (drives) {
    VDrive* d = drives;
    drives = d->next;
    delete d;
  }
  if (builder) {
    builder->Clear();
    builder->ClearRebootNeeded();
  }
  // What a discarded queue needed of a second restart goes with it.
  ntSet2ndRebootNeededFlag(0);
  return 0;
}

uint32_t VEngine::GetDriveCount() const {
  uint32_t n = 0;
  for (VDrive* d = drives; d; d = d->next) ++n;
  return n;
}

VDrive* VEngine::GetDrive(uint32_t n) const {
  VDrive* d = drives;
  for (uint32_t i = 0; d && i < n; ++i) d = d->next;
  return d;
}

void VEngine::AddDrive(VDrive* d) {
  VDrive* last = drives;
  while (last && last->next) last = last->next;
  InsertDriveAfter(d, last);
}

void VEngine::InsertDriveAfter(VDrive* d, VDrive* after) {
  d->engine = this;
  vLinkAfter(drives, d, after);
}

VPartition* VEngine::GetFirstPartition() const {
  for (VDrive* d = drives; d; d = d->next)
    if (d->first) return d->first;
  return nullptr;
}

// Goes on to the next drive that has partitions, passing over empty ones. The partition must be
// linked to a drive, since the walk continues from there.
VPartition* VEngine::GetNextPartition(const VPartition* p) const {
  if (!p) return nullptr;
  if (p->next) return p->next;
  for (VDrive* d = p->drive->next; d; d = d->next)
    if (d->first) return d->first;
  return nullptr;
}

void VEngine::UpdateLegalOps() {
  for (VDrive* d = drives; d; d = d->next) d->UpdateLegalOps();
}

int VEngine::ReadPreferences() { return gPrefs ? enReadPreferences(gPrefs) : KSERR_BAD_PARAMETER_FORM; }

PREFERENCES* VEngine::GetPreferences() const { return gPrefs; }

uint32_t VEngine::GetOSVersion() const { return ulOSCodeOverride ? ulOSCodeOverride : osGetVersion(); }

int VEngine::CanMount(uint8_t type, uint8_t fsType) const { return osQueryCanMount(type, fsType); }

uint32_t VEngine::GetLargestFreeSpace(int writableOnly) const {
  uint32_t best = 0;
  for (VDrive* d = drives; d; d = d->next) {
    if (writableOnly && d->IsReadOnly()) continue;
    const bool full = d->IsMbrFull() != 0;
    for (VPartition* p = d->first; p; p = p->next) {
      if (!p->IsFree()) continue;
      // A free primary area is of no use once the four table slots are taken. Free space inside
      // the extended partition needs no slot and still counts.
      if (p->ulClass == VCLASS_PRIMARY && full) continue;
      if (p->Size() > best) best = p->Size();
    }
  }
  return best;
}

int VEngine::IsFat32Supported(int* flag) const {
  const uint32_t c = GetOSVersion();
  if (flag) *flag = (c == 64 || c == 512 || c == 1024 || c == 0x40000) ? 1 : 0;
  return 0;
}

// Needs a started builder, which is not checked here. The identity is made from the planned state,
// not from the engine's record.
int VEngine::MakeID(const VPartition* p, UNIQUE_PARTITION_ID* id) {
  return builder->MakePartitionIDAndTestLock(p->Planned(), id);
}

// ---------------------------------------------------------------------------
// Drive letters: under the NT family partitions keep their letters and new
// ones take free letters; other systems give every letter anew in their own
// order (first primaries, logicals, other primaries).

void VDriveLetterUnitList::Append(VDriveLetterUnit* u) {
  u->next = nullptr;
  u->prev = last;
  if (last)
    last->next = u;
  else
    first = u;
  last = u;
}

void VDriveLetterUnitList::Prepend(VDriveLetterUnit* u) {
  u->prev = nullptr;
  u->next = first;
  if (first)
    first->prev = u;
  else
    last = u;
  first = u;
}

// With `destroy` 0 the unit survives and can go into another list. It has to be a member of this
// list, since the list's own ends are adjusted.
void VDriveLetterUnitList::Remove(VDriveLetterUnit* u, int destroy) {
  if (u->prev)
    u->prev->next = u->next;
  else
    first = u->next;
  if (u->next)
    u->next->prev = u->prev;
  else
    last = u->prev;
  u->next = u->prev = nullptr;
  if (destroy) delete u;
}

void VDriveLetterUnitList::Clear() {
  while (first) Remove(first, 1);
}

// Sorts the partitions that can get a letter into three lists, in the order in which letters are
// given. `plan`, when set, replaces the class, type and hidden state of its partition, so a change
// can be tried before it is made.
int VEngine::BuildDriveLetterList(VDriveLetterList* lists, uint32_t code, const VLimits* plan) const {
  for (VDrive* d = drives; d; d = d->next) {
    VDriveLetterUnit* candidate = nullptr;
    int candidateSlot = 99;
    bool candidateActive = false;
    for (VPartition* p = d->first; p; p = p->next) {
      const bool planned = plan && plan->partition == p;
      // Free space takes part only when the plan is about to put a partition there.
      if ((p->IsFree() && !planned) || p->IsExtended() || !p->fs) continue;
      uint32_t cls = p->ulClass;
      bool hidden = p->IsHidden() != 0;
      bool mountable = CanMount(p->entry->ucType, p->fs->ucFsType) != 0;
      int slot = p->sSlot;
      if (planned) {
        cls = plan->ulClass;
        hidden = plan->MustBeHidden() != 0;
        mountable = CanMount(plan->GetPartitionType(), plan->ucFsType) != 0;
        // A new primary has no slot yet, so it is ranked by the one it would receive.
        if (cls == VCLASS_PRIMARY) slot = d->FindFreeMbrSlot();
      }
      if (hidden || !mountable) continue;
      auto* u = new (std::nothrow) VDriveLetterUnit();
      if (!u) return KSERR_NO_MEMORY;
      u->partition = p;
      u->cLetter = p->fs->cLetter;
      if (cls == VCLASS_LOGICAL) {
        lists->logicals.Append(u);
        continue;
      }
      lists->otherPrimaries.Append(u);
      const bool active = p->IsActive();
      // An active primary wins; without one the lowest slot does. Slots 2, 0 and 1 with none
      // active choose slot 0, but if slot 1 is active it is chosen.
      if (!candidate || active || (!candidateActive && slot < candidateSlot)) {
        candidate = u;
        candidateSlot = slot;
        candidateActive = active;
      }
    }
    if (candidate) {
      // Every primary was first put in the other list, so the winner is moved, not copied. The 0
      // keeps the unit alive for the Append.
      lists->otherPrimaries.Remove(candidate, 0);
      lists->firstPrimaries.Append(candidate);
    }
  }
  // For these system codes the remaining primaries are dropped and so receive no letter.
  if (code <= 7) lists->otherPrimaries.Clear();
  return 0;
}

namespace {

// Calls fn for every unit in assignment order until it answers false.
template <typename F>
void WalkUnits(VDriveLetterList& l, F fn) {
  // A false answer leaves both loops, so the lists after the current one are not visited either.
  for (VDriveLetterUnitList* list : {&l.firstPrimaries, &l.logicals, &l.otherPrimaries})
    for (VDriveLetterUnit* u = list->first; u; u = u->next)
      if (!fn(u)) return;
}

}  // namespace

// Under the NT family only this partition changes, and its former letter stays marked as used
// until ReleaseDriveLetter clears it. Elsewhere the letter is inserted and the others make room.
void VEngine::ReassignDriveLetters(VPartition* p, char letter) {
  if (!p || !p->fs) return;
  letter = Upper(letter);
  if (IsNTFamily()) {
    if (IsLetter(letter)) {
      ulUsedLetters |= 1u << (letter - 'A');
      letterTable[letter - 'A'] = 3;
    }
    p->fs->SetDriveLetter(IsLetter(letter) ? letter : '*');
    return;
  }
  if (!IsLetter(letter) || p->IsHidden()) return;
  VDriveLetterList lists;
  if (BuildDriveLetterList(&lists, GetOSVersion(), nullptr) != 0) return;
  WalkUnits(lists, [&](VDriveLetterUnit* u) {
    const char c = Upper(u->partition->fs->cLetter);
    // Giving D to a partition while others hold C, D and E turns those into C, E and F. A
    // partition pushed past Z loses its letter.
    if (u->partition != p && IsLetter(c) && c >= letter) u->partition->fs->SetDriveLetter(c == 'Z' ? '*' : static_cast<char>(c + 1));
    return true;
  });
  letterTable[letter - 'A'] = 3;
  p->fs->SetDriveLetter(letter);
}

// Under the NT family the letter just becomes free again. Elsewhere, when the low half of the
// system code is not zero, all letters are given anew, so the ones behind it close up and the '*'
// set here may be replaced.
void VEngine::ReleaseDriveLetter(char letter, VFileSystem* fs) {
  letter = Upper(letter);
  if (!IsLetter(letter)) return;
  if (fs) fs->SetDriveLetter('*');
  letterTable[letter - 'A'] = 1;
  const uint32_t code = GetOSVersion();
  if (IsNTFamily())
    ulUsedLetters &= ~(1u << (letter - 'A'));
  else if (code & 0xFFFF)
    ComputeDriveLetters();
}

// Does nothing under the NT family, where partitions keep their letters.
void VEngine::ComputeDriveLetters() {
  if (IsNTFamily()) return;
  // All letters are cleared first, so hidden and unmountable partitions, and those left over after
  // Z, end with '*'.
  for (VPartition* p = GetFirstPartition(); p; p = GetNextPartition(p))
    if (p->fs) p->fs->SetDriveLetter('*');
  VDriveLetterList lists;
  if (BuildDriveLetterList(&lists, GetOSVersion(), nullptr) != 0) return;
  char next = 'C';
  // With two disks that each have a primary, and a logical on the first, the primaries get C and D
  // and the logical E.
  WalkUnits(lists, [&](VDriveLetterUnit* u) {
    if (next > 'Z') return false;
    u->partition->fs->SetDriveLetter(next++);
    return true;
  });
}

// A 1 in the table means the letter may be offered. A and B never are, and a partition that is
// null, hidden or unmountable gets an empty table.
void VEngine::GetAvailableDriveLetters(uint8_t table[26], const VPartition* p, const VLimits* plan) const {
  for (int i = 0; i < 26; ++i) table[i] = i >= 2 ? 1 : 0;
  bool can = false;
  if (plan && p && plan->partition == p)
    can = CanMount(plan->GetPartitionType(), plan->ucFsType) && !plan->MustBeHidden();
  else if (p && p->fs)
    can = CanMount(p->entry->ucType, p->fs->ucFsType) && !p->IsHidden();
  if (!can) {
    for (int i = 0; i < 26; ++i) table[i] = 0;
    return;
  }
  if (IsNTFamily()) {
    for (int i = 0; i < 26; ++i)
      if (ulUsedLetters & (1u << i)) table[i] = 0;
    return;
  }
  // Only the letter the system itself would give.
  VDriveLetterList lists;
  char give = 'C';
  if (BuildDriveLetterList(&lists, GetOSVersion(), plan) == 0) {
    char lastReal = 0;
    WalkUnits(lists, [&](VDriveLetterUnit* u) {
      // Stops at the partition itself, so lastReal is the letter given just before its turn. After
      // C and D it is offered E; with nothing before it, C.
      if (u->partition == p) return false;
      const char c = Upper(u->partition->fs->cLetter);
      if (IsLetter(c)) lastReal = c;
      return true;
    });
    give = lastReal ? static_cast<char>(lastReal + 1) : 'C';
  }
  for (int i = 0; i < 26; ++i) table[i] = 0;
  // After Z the next character is no letter, so the table stays empty.
  if (IsLetter(give)) table[give - 'A'] = 1;
}

char VEngine::GetFirstAvailableDriveLetter(const VPartition* p) const {
  uint8_t table[26];
  GetAvailableDriveLetters(table, p, nullptr);
  for (int i = 0; i < 26; ++i)
    if (table[i]) return static_cast<char>('A' + i);
  return '*';
}

uint32_t VEngine::GetPlannedDriveLetterCount() const {
  uint32_t n = 0;
  for (VPartition* p = GetFirstPartition(); p; p = GetNextPartition(p))
    if (p->fs && p->fs->cLetter != '*') ++n;
  return n;
}

// Looks for a partition whose letter was a network drive when the engine object was made.
// ReassignDriveLetters overwrites that mark, so a letter chosen through it no longer counts.
int VEngine::CheckNetworkLetterConflict() const {
  for (VPartition* p = GetFirstPartition(); p; p = GetNextPartition(p)) {
    if (!p->fs) continue;
    const char c = Upper(p->fs->cLetter);
    if (IsLetter(c) && letterTable[c - 'A'] == 4) return VMODEL_NETWORK_LETTER_CONFLICT;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Commit.

int VEngine::CanCommitLive() const {
  if (builder && builder->IsRebootNeeded()) {
    dprintf("Can not Commit Changes Live.\n");
    return 0;
  }
  return 1;
}

int VEngine::HasSetActiveOperation() const {
  for (KSBatchOperation* op = builder ? builder->opFirst : nullptr; op; op = op->pNext)
    if (op->GetOperationType() == KSB_SET_ACTIVE) return 1;
  return 0;
}

// Stops at the first partition with the Windows letter, and records nothing when the letter is
// unknown. The builder must exist.
void VEngine::RecordWindowsPartition() {
  const char win = vWindowsLetter();
  if (!win) return;
  // The planned slot, not the engine record: a moved Windows partition has
  // none, and the boot-time program needs where it will lie.
  for (VPartition* p = GetFirstPartition(); p; p = GetNextPartition(p)) {
    if (!p->fs || Upper(p->fs->cLetter) != win) continue;
    builder->SetWindowsPartition(p->drive->usDiskNum, p->Start(), p->Size());
    return;
  }
}

PLAN_VIEW VEngine::BuildPlanView() const {
  PLAN_VIEW v;
  for (VDrive* d = drives; d; d = d->next) {
    PLANNED_DRIVE pd;
    pd.usDiskNum = d->usDiskNum;
    pd.ulSignature = d->disk ? d->disk->ulDiskSignature : 0;
    for (VPartition* p = d->first; p; p = p->next)
      if (!p->IsFree()) pd.entries.push_back(p->Planned());
    v.drives.push_back(std::move(pd));
  }
  return v;
}

int VEngine::Write2ndRebootBatch(const char* path) {
  std::vector<PLANNED_PARTITION> walk;
  // A partition without a real letter, shown by '*', is left out. The rest go in drive order, then
  // list order.
  for (VPartition* p = GetFirstPartition(); p; p = GetNextPartition(p))
    if (p->fs && IsLetter(Upper(p->fs->cLetter))) walk.push_back(p->Planned());
  return builder->Write2ndRebootBatch(path, walk.data(), walk.size());
}

// Writes the queue to a batch file, then either restarts to have it processed or runs it in this
// process. `rc` guards each step, so the first failure skips the rest and reaches the clean-up at
// the end.
int VEngine::CommitChanges() {
  if (!builder || !builder->HasOperations()) return 0;
  const bool restart = builder->IsRebootNeeded() != 0;
  // Any answer but 0 cancels, before anything has been changed, so the queue and the planned
  // drives remain as they were.
  if (restart && ui && ui->OKCancel(901, 828, 2) != 0) return KSERR_CANCELLED;
  int rc = builder->AddDiskConfigChecks();
  char path[300] = {};
  bool setActive = false;
  if (rc == 0) {
    char dir[260] = {};
    GetBatchFileDir(dir, sizeof dir);
    RecordWindowsPartition();
    // Set before the batch is written; the restart branch below asks for it to decide on the
    // second batch.
    if (restart) ntSet2ndRebootNeededFlag(1);
    GetBatchFileName(path, sizeof path);
    // Has to be asked before WriteBatch, which empties the queue this looks through.
    setActive = HasSetActiveOperation() != 0;
    // The plan view is taken before the writer empties the queue.
    const PLAN_VIEW plan = BuildPlanView();
    rc = builder->WriteBatch(path);
    if (rc == 0 && restart) {
      enSetInRebootProcess(1);
      if (nt2ndRebootNeeded()) {
        char second[300] = {};
        Get2ndRebootBatchFileName(second, sizeof second);
        rc = Write2ndRebootBatch(second);
      }
      if (rc == 0) rc = ntDiskInfoBuild(plan);
      if (rc == 0) {
        dprintf("Calling Reboot with path %s\n", path);
        rc = enBootAndProcessBatch(path, "");
      }
    } else if (rc == 0) {
      auto exec = std::unique_ptr<KSBatchMgrExec>(new KSBatchMgrExec());
      if (!exec) rc = KSERR_NO_MEMORY;
      if (rc == 0) rc = exec->ReadBatchList(path);
      if (rc == 0) rc = exec->ExecuteList();
      // Taken over before the status is tested, so changes made by a run that failed midway are
      // still noted.
      if (exec && exec->ulConfigChanged) ulDisksUpdated = 1;
      if (rc == 0) {
        // A changed active partition leads to a restart at once. Otherwise the engine's request
        // for one only brings a warning, shown once per engine object, and is then cleared.
        if (setActive) {
          if (ui) ui->MessageBox(905, 1040, 1);
          rc = enReboot(nullptr);
        } else if (ksIsRebootNeeded()) {
          if (!ulRestartWarningShown && ui) ui->MessageBox(425, 853, 2);
          ulRestartWarningShown = 1;
          ksClearRebootNeededFlag();
        }
      }
      if (rc == 0) {
        // The batch has changed the disks, so the model is thrown away and built again from the
        // engine's list.
        DiscardChanges();
        rc = LoadDrives(0);
      }
    }
  } else {
    builder->Clear();
  }
  if (rc != 0) {
    // After any failure the planned state is dropped and the drives are loaded afresh. The result
    // of this load is ignored so that the caller gets the first error, and the restart mark set
    // earlier is taken back.
    DiscardChanges();
    LoadDrives(0);
    enSetInRebootProcess(0);
  }
  return rc;
}
