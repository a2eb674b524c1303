// Small helpers of the NTFS tests over a mounted NTFS_VOLUME.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/fs/ntfs/ntfsattr.h"
#include "engine/fs/ntfs/ntfsfrs.h"
#include "engine/fs/ntfs/ntfsvol.h"
#include "tests/engine/fs/ntfs/ntfs_fixture.h"

namespace ntfstest {

// The unnamed data of the file at `path` (backslashes) read through the
// engine; the status of the first failing step.
inline int EngineRead(NTFS_VOLUME* vol, const std::string& path, std::string* out, uint32_t* frsOut = nullptr) {
  uint32_t frs = 0, dir = 0;
  int rc = vol->FindFile(path.c_str(), &frs, &dir);
  if (rc) return rc;
  if (frsOut) *frsOut = frs;
  NTFS_FRS* f = nullptr;
  NTFS_ATTRIBUTE* a = nullptr;
  rc = vol->OpenFrsAndAttribute(frs, 0x80, 0, nullptr, &f, &a);
  if (rc) return rc;
  const uint64_t size = a->GetDataSize();
  out->assign(static_cast<size_t>(size), '\0');
  rc = a->ReadData(0, out->data(), static_cast<uint32_t>(size));
  const int rc2 = vol->CloseFrsAndAttribute(&f, &a);
  return rc ? rc : rc2;
}

// The engine's runs of an attribute as (VCN, LCN or -1, length).
inline std::vector<ToolRun> EngineRuns(const NTFS_ATTRIBUTE* a) {
  std::vector<ToolRun> out;
  uint64_t vcn = 0;
  for (const RUN_TAG* r = a->runs; r; r = r->next) {
    const bool hole = r->lcn == 0xFFFFFFFFu || r->lcn == 0xFFFFFFFEu;
    out.push_back({vcn, hole ? -1 : static_cast<int64_t>(r->lcn), r->len});
    vcn += r->len;
  }
  return out;
}

inline bool operator==(const ToolRun& a, const ToolRun& b) {
  return a.vcn == b.vcn && a.lcn == b.lcn && a.len == b.len;
}

// Where two run lists part, for a readable failure.
inline std::string RunsDiff(const std::vector<ToolRun>& a, const std::vector<ToolRun>& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (!(a[i] == b[i]))
      return "run " + std::to_string(i) + ": vcn " + std::to_string(a[i].vcn) + " lcn " + std::to_string(a[i].lcn) +
             " len " + std::to_string(a[i].len) + " vs vcn " + std::to_string(b[i].vcn) + " lcn " +
             std::to_string(b[i].lcn) + " len " + std::to_string(b[i].len);
  if (a.size() != b.size()) return std::to_string(a.size()) + " runs vs " + std::to_string(b.size());
  return "";
}

}  // namespace ntfstest
