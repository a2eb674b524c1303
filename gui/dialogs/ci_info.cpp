/*
 * Gathers what the information dialog shows of the selected partition in two stages. Construction
 * reads the file system's summary into info and derives usage and cluster size from it; Execute
 * later fetches the check information and runs ComputeClusterUse again for data and slack. Both
 * stages go by info.ucKind, which picks the record to read, and infoValid and checkInfoValid tell
 * which stage has succeeded.
 */
#include "gui/dialogs/ci_info.h"

#include "engine/fs/fat/fatvol.h"
#include "gui/dialogs/vmodelqt.h"
#include "gui/shell/guinum.h"

CI_INFO::CI_INFO() : CIBASE(CI_TYPE_INFO) {
  if (lError != 0) return;
  if (!partition->fs) {
    lError = CI_ERR_NO_PARTITION;
    return;
  }
  const int rc = partition->fs->GetInfo(&info);
  // 1: the reader could not tell the free space; the place is still there.
  if (rc != 0 && rc != 1) {
    lError = rc;
    return;
  }
  infoValid = 1;
  serial = partition->fs->GetSerialNumber();
  typeText = gCiUi ? gCiUi->GetTypeText(partition, false) : "";
  fsType = partition->fs->GetFSType();
  ComputeUsage();
  // checkInfoValid is still 0 here, so this call sets clusterSize and only zeroes the data and
  // slack figures.
  ComputeClusterUse();
}

void CI_INFO::Sectors(uint32_t* used, uint32_t* freeS, uint32_t* bad, uint32_t* total) const {
  uint32_t u = 0, f = 0, b = 0, t = 0;
  switch (info.ucKind) {
    case EN_INFO_FAT: u = info.fat.ulUsedSects; f = info.fat.ulFreeSects; b = info.fat.ulBadSects; t = info.fat.ulTotalSects; break;
    case EN_INFO_NTFS: u = info.ntfs.ulUsedSects; f = info.ntfs.ulFreeSects; b = info.ntfs.ulBadSects; t = info.ntfs.ulTotalSects; break;
    case EN_INFO_HPFS: u = info.hpfs.ulUsedSects; f = info.hpfs.ulFreeSects; b = info.hpfs.ulBadSects; t = info.hpfs.ulTotalSects; break;
    default: break;
  }
  if (used) *used = u;
  if (freeS) *freeS = f;
  if (bad) *bad = b;
  if (total) *total = t;
}

void CI_INFO::ComputeUsage() {
  usedBytes = freeBytes = badBytes = totalBytes = 0;
  usedMB = freeMB = badMB = totalMB = 0;
  usedPct = freePct = badPct = 0;
  if (info.ucKind < 1 || info.ucKind > 3) return;
  uint32_t u, f, b, t;
  Sectors(&u, &f, &b, &t);
  // Widened before multiplying, because 8388608 sectors already make 4 GB and would overflow 32
  // bits.
  usedBytes = uint64_t{u} * 512;
  freeBytes = uint64_t{f} * 512;
  badBytes = uint64_t{b} * 512;
  totalBytes = uint64_t{t} * 512;
  usedMB = SectorsToMB(u);
  freeMB = SectorsToMB(f);
  badMB = SectorsToMB(b);
  totalMB = SectorsToMB(t);
  CalcPercentages(u, f, b, &usedPct, &freePct, &badPct);
}

void CI_INFO::ComputeClusterUse() {
  uint32_t spc = 0;
  if (info.ucKind == EN_INFO_FAT) spc = info.fat.ucSectsPerClust;
  else if (info.ucKind == EN_INFO_NTFS) spc = info.ntfs.ucSectsPerClust;
  // One sector gives 512, in bytes, while 8 sectors give 4, in kilobytes; HPFS leaves spc at 0 and
  // so gets 0.
  clusterSize = spc <= 1 ? spc * 512 : spc / 2;
  dataBytes = wastedBytes = allocatedBytes = 0;
  dataMB = wastedMB = allocatedMB = 0;
  dataPct = wastedPct = 0;
  if (info.ucKind != EN_INFO_FAT || !checkInfoValid) return;
  const auto* c = reinterpret_cast<const FAT_CHECK_INFO*>(checkInfo);
  allocatedBytes = c->ullFileBytes + c->ullDirBytes;
  wastedBytes = c->ullSlackBytes;
  // The allocated bytes include the slack, so it is taken off; the test keeps the unsigned
  // difference from wrapping.
  dataBytes = allocatedBytes >= wastedBytes ? allocatedBytes - wastedBytes : 0;
  dataMB = static_cast<double>(dataBytes) / 1048576.0;
  wastedMB = static_cast<double>(wastedBytes) / 1048576.0;
  allocatedMB = static_cast<double>(allocatedBytes) / 1048576.0;
  int third = 0;
  CalcPercentages(static_cast<uint32_t>(dataMB * 2048), static_cast<uint32_t>(wastedMB * 2048), 0, &dataPct,
                  &wastedPct, &third);
}

int CI_INFO::Execute() {
  if (!infoValid || info.ucKind < 1 || info.ucKind > 3) return 0;
  const int rc = partition->fs->GetCheckInfo(checkInfo);
  if (rc == 0) {
    // Must be set before the call below, which otherwise returns before it reads checkInfo.
    checkInfoValid = 1;
    ComputeClusterUse();
  }
  return rc;
}
