// How far each batch operation got, judged from the disks as they are now.
//
// A restart (a power cut) between an operation and the processed mark leaves
// a batch file that is not marked on disks that no longer match its layout
// snapshot.  The executor then asks every operation where its partition
// stands: as the line records it (still to run), as the line leaves it
// (done), or neither (cut off part way).  Nothing here writes.
#include <cstring>

#include "engine/core/batch/ksbatchops.h"
#include "engine/core/disks/kscheck2.h"
#include "engine/core/disks/ksfree.h"
#include "engine/core/disks/kslib.h"
#include "engine/core/disks/records.h"
#include "engine/core/kernel/ksdebug.h"

namespace {

constexpr uint8_t kHiddenBit = 0x10;

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The disk the identity names, when it is there and its tables were read.
disk_info_tag* DiskOf(uint16_t number) {
  disk_info_tag* disk = GetDi(number);
  if (!disk || disk->usDiskNum != number || (disk->ulFlags & DISK_BAD_MBR)) return nullptr;
  return disk;
}

// The partition (no free space, no chain link) that starts at `start` and
// ends at `end` (exclusive) on the disk; null when there is none.
partition_info_tag* RecordAt(disk_info_tag* disk, uint32_t start, uint32_t end) {
  if (!disk || end <= start) return nullptr;
  for (partition_info_tag* pi : Records(disk)) {
    if (pi->ucFsType == FS_FREE || pi->ucFsType == FS_EPBR) continue;
    if (pi->ulStart == start && uint64_t{pi->ulStart} + pi->ulSize == end) return pi;
  }
  return nullptr;
}

// Labels compare as the volumes keep them: case and trailing blanks aside.
bool SameLabel(const char* a, const char* b) {
  size_t na = strnlen(a, KSBATCH_MAX_LABEL), nb = strnlen(b, KSBATCH_MAX_LABEL);
  while (na > 0 && a[na - 1] == ' ') --na;
  while (nb > 0 && b[nb - 1] == ' ') --nb;
  if (na != nb) return false;
  for (size_t i = 0; i < na; ++i)
    if (Upper(a[i]) != Upper(b[i])) return false;
  return true;
}

}  // namespace

KSBATCH_DONE KSBatchOperation::DoneState() {
  partition_info_tag* pi = nullptr;
  return FindRecorded(KSBATCH_ACCEPT_ALL, &pi) == 0 ? KSBATCH_DONE::kNotDone : KSBATCH_DONE::kNeither;
}

KSBATCH_DONE KSBatchCreate::DoneState() {
  disk_info_tag* disk = DiskOf(idBefore.usDiskNum);
  if (!disk) return KSBATCH_DONE::kNeither;
  // A logical drive starts a track behind its boot record.
  for (partition_info_tag* pi : Records(disk)) {
    if (pi->ucFsType == FS_FREE || pi->ucFsType == FS_EPBR || pi->ucType != ucNewPartType) continue;
    if (uint64_t{pi->ulStart} + pi->ulSize == ulNewEndSect && pi->ulStart >= ulNewStartSect &&
        pi->ulStart <= ulNewStartSect + disk->usSectsPerTrack)
      return KSBATCH_DONE::kDone;
  }
  partition_info_tag* freePi = nullptr;
  return FindTarget(&freePi) == 0 ? KSBATCH_DONE::kNotDone : KSBATCH_DONE::kNeither;
}

KSBATCH_DONE KSBatchDelete::DoneState() {
  if (KSBatchOperation::DoneState() == KSBATCH_DONE::kNotDone) return KSBATCH_DONE::kNotDone;
  // Gone: its place is free, or a later operation of the batch (a create)
  // has used it.
  return DiskOf(idBefore.usDiskNum) ? KSBATCH_DONE::kDone : KSBATCH_DONE::kNeither;
}

KSBATCH_DONE KSBatchHide::DoneState() {
  if (KSBatchOperation::DoneState() == KSBATCH_DONE::kNotDone) return KSBATCH_DONE::kNotDone;
  partition_info_tag* pi = RecordAt(DiskOf(idBefore.usDiskNum), idBefore.ulStartSect, idBefore.ulEndSect);
  return pi && pi->ucType == (idBefore.ucPartType | kHiddenBit) ? KSBATCH_DONE::kDone : KSBATCH_DONE::kNeither;
}

KSBATCH_DONE KSBatchUnHide::DoneState() {
  if (KSBatchOperation::DoneState() == KSBATCH_DONE::kNotDone) return KSBATCH_DONE::kNotDone;
  partition_info_tag* pi = RecordAt(DiskOf(idBefore.usDiskNum), idBefore.ulStartSect, idBefore.ulEndSect);
  return pi && pi->ucType == (idBefore.ucPartType & ~kHiddenBit) ? KSBATCH_DONE::kDone : KSBATCH_DONE::kNeither;
}

KSBATCH_DONE KSBatchChangeDriveLetter::DoneState() {
  partition_info_tag* pi = nullptr;
  if (FindRecorded(AcceptedClasses(), &pi) != 0) return KSBATCH_DONE::kNeither;
  return Upper(pi->cDriveLetter) == Upper(cNewDriveLetter) ? KSBATCH_DONE::kDone : KSBATCH_DONE::kNotDone;
}

KSBATCH_DONE KSBatchSetActive::DoneState() {
  partition_info_tag* pi = nullptr;
  if (FindRecorded(AcceptedClasses(), &pi) != 0) return KSBATCH_DONE::kNeither;
  return (pi->ulFlags & PI_ACTIVE) ? KSBATCH_DONE::kDone : KSBATCH_DONE::kNotDone;
}

KSBATCH_DONE KSBatchConvertTo::DoneState() {
  if (KSBatchOperation::DoneState() == KSBATCH_DONE::kNotDone) return KSBATCH_DONE::kNotDone;
  partition_info_tag* pi = RecordAt(DiskOf(idBefore.usDiskNum), idBefore.ulStartSect, idBefore.ulEndSect);
  return pi && pi->ucFsType == ucTargetFsType ? KSBATCH_DONE::kDone : KSBATCH_DONE::kNeither;
}

KSBATCH_DONE KSBatchCopy::DoneState() {
  if (RecordAt(DiskOf(usDstDiskNum), ulDstStartSect, ulDstEndSect)) return KSBATCH_DONE::kDone;
  return KSBatchOperation::DoneState();
}

KSBATCH_DONE KSBatchFormat::DoneState() {
  partition_info_tag* pi = RecordAt(DiskOf(idBefore.usDiskNum), idBefore.ulStartSect, idBefore.ulEndSect);
  if (!pi) return KSBATCH_DONE::kNeither;
  // A volume that already had the new file system and label cannot tell a
  // format that ran from one that did not.
  const bool target = pi->ucFsType == ucNewFsType && SameLabel(pi->szLabel, newLabel.szLabel);
  const bool before = KSBatchOperation::DoneState() == KSBATCH_DONE::kNotDone;
  if (target) return before && idBefore.ucFsType == ucNewFsType ? KSBATCH_DONE::kEither : KSBATCH_DONE::kDone;
  return before ? KSBATCH_DONE::kNotDone : KSBATCH_DONE::kNeither;
}

KSBATCH_DONE KSBatchSetVolLabel::DoneState() {
  partition_info_tag* pi = nullptr;
  if (FindRecorded(AcceptedClasses(), &pi) != 0) return KSBATCH_DONE::kNeither;
  return SameLabel(pi->szLabel, newLabel.szLabel) ? KSBATCH_DONE::kDone : KSBATCH_DONE::kNotDone;
}

KSBATCH_DONE KSBatchAdjust::DoneState() {
  const bool same = ulNewStartSect == idBefore.ulStartSect && ulNewEndSect == idBefore.ulEndSect;
  const KSBATCH_DONE before = KSBatchOperation::DoneState();
  if (same) return before == KSBATCH_DONE::kNotDone ? KSBATCH_DONE::kEither : KSBATCH_DONE::kNeither;
  if (before == KSBATCH_DONE::kNotDone) return KSBATCH_DONE::kNotDone;
  // Done only with its recorded type back: 0x3C marks a move or resize in progress.
  partition_info_tag* pi = RecordAt(DiskOf(idBefore.usDiskNum), ulNewStartSect, ulNewEndSect);
  return pi && pi->ucType == idBefore.ucPartType ? KSBATCH_DONE::kDone : KSBATCH_DONE::kNeither;
}

KSBATCH_DONE KSBatchBadSectorRetest::DoneState() {
  // A retest leaves no mark of its own on the partition.
  return KSBatchOperation::DoneState() == KSBATCH_DONE::kNotDone ? KSBATCH_DONE::kEither : KSBATCH_DONE::kNeither;
}
