// The information item: what the engine knows of the selected partition
// (its place, its file system's headers) at once, and the slower walk over
// its files on request, with the bytes, megabytes and percentages the
// information dialog shows.
#pragma once

#include <cstdint>
#include <string>

#include "gui/dialogs/cibase.h"
#include "winlayer/engine/eninfo.h"

constexpr uint8_t CI_TYPE_INFO = 4;

class CI_INFO : public CIBASE {
 public:
  CI_INFO();
  // The check information of FAT, HPFS and NTFS (nothing for other kinds).
  int Execute() override;
  int Run() { return Execute(); }

  void ComputeUsage();
  void ComputeClusterUse();
  uint8_t Kind() const { return info.ucKind; }
  // Sector counts of the kind's record: used, free, bad, total.
  void Sectors(uint32_t* used, uint32_t* freeS, uint32_t* bad, uint32_t* total) const;

  uint8_t infoValid = 0;
  uint8_t checkInfoValid = 0;
  EN_INFO info{};
  alignas(8) uint8_t checkInfo[EN_CHECK_INFO_BYTES]{};
  uint32_t serial = 0;
  std::string typeText;
  uint8_t fsType = 0;

  // Usage (kinds 1 to 3).
  uint64_t usedBytes = 0, freeBytes = 0, badBytes = 0, totalBytes = 0;
  double usedMB = 0, freeMB = 0, badMB = 0, totalMB = 0;
  int usedPct = 0, freePct = 0, badPct = 0;
  // Clusters: bytes for one sector a cluster, else kilobytes.
  uint32_t clusterSize = 0;
  uint64_t dataBytes = 0, wastedBytes = 0, allocatedBytes = 0;
  double dataMB = 0, wastedMB = 0, allocatedMB = 0;
  int dataPct = 0, wastedPct = 0;
};
