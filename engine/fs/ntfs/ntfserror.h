// The NTFS check's repairable findings: error objects that repair themselves
// through the NTFS volume's Fix operations when the UI bridge picks a fix
// option.  The check owns the volume and the maps they point at; an error
// outlives neither in use (the manager only keeps it for display).
#pragma once

#include <cstdint>

#include "engine/core/kernel/kserror.h"

class NTFS_VOLUME;
class NTFS_RUNLIST;
class STATE_MAP;
struct RUN_TAG;

class NTFS_ERROR : public KSERROR {
 public:
  NTFS_ERROR(NTFS_VOLUME* vol, int code, uint32_t severity, int fixable);
  ~NTFS_ERROR() override;

  // The common frame: already fixed 0; an option the class does not take 1;
  // else the repair, marking the error fixed when it returns 0.
  int Fix(KSERRFIX& fix) override;
  // 4 from a form the class does not take; 3 when a value cannot be kept.
  virtual int Init(uint32_t value1, uint32_t value2);
  virtual int Init(uint32_t value);
  virtual int Init();

 protected:
  virtual bool TakesOption(uint32_t option) const = 0;
  virtual int Repair(KSERRFIX& fix) = 0;
  NTFS_VOLUME* volume;
};

class NTFS_GENERAL_ERROR : public NTFS_ERROR {
 public:
  NTFS_GENERAL_ERROR(NTFS_VOLUME* vol, uint32_t record, int code, uint32_t severity, int fixable);

 protected:
  bool TakesOption(uint32_t option) const override { return option == 1; }
  int Repair(KSERRFIX& fix) override;
  uint32_t record;
};

class NTFS_BAD_INDEXINFO_ERROR : public NTFS_ERROR {
 public:
  NTFS_BAD_INDEXINFO_ERROR(NTFS_VOLUME* vol, uint32_t dirRecord, uint32_t fileRecord, int code, uint32_t severity,
                           int fixable);
  using NTFS_ERROR::Init;
  int Init(uint32_t) override { return KSERR_BAD_ARGUMENT; }
  int Init() override { return KSERR_BAD_ARGUMENT; }

 protected:
  bool TakesOption(uint32_t option) const override { return option == 1; }
  int Repair(KSERRFIX& fix) override;
  uint32_t dirRecord;
  uint32_t fileRecord;
};

class NTFS_VOLBITMAP_ERROR : public NTFS_ERROR {
 public:
  NTFS_VOLBITMAP_ERROR(NTFS_VOLUME* vol, STATE_MAP* claim, uint32_t record, int code, uint32_t severity, int fixable);
  using NTFS_ERROR::Init;
  int Init(uint32_t, uint32_t) override { return KSERR_BAD_ARGUMENT; }
  int Init(uint32_t) override { return KSERR_BAD_ARGUMENT; }

 protected:
  bool TakesOption(uint32_t option) const override { return option == 1; }
  int Repair(KSERRFIX& fix) override;
  STATE_MAP* claim;
  uint32_t record;
};

class NTFS_LOSTCLUSTER_ERROR : public NTFS_ERROR {
 public:
  NTFS_LOSTCLUSTER_ERROR(NTFS_VOLUME* vol, uint32_t first, uint32_t last, int code, uint32_t severity, int fixable);
  using NTFS_ERROR::Init;
  int Init(uint32_t) override { return KSERR_BAD_ARGUMENT; }
  int Init() override { return KSERR_BAD_ARGUMENT; }

 protected:
  bool TakesOption(uint32_t option) const override { return option == 5 || option == 6; }
  int Repair(KSERRFIX& fix) override;
  uint32_t first;
  uint32_t last;
};

class NTFS_CROSSLINK_ERROR : public NTFS_ERROR {
 public:
  NTFS_CROSSLINK_ERROR(NTFS_VOLUME* vol, uint32_t record, uint32_t attrType, int code, uint32_t severity,
                       int fixable);
  ~NTFS_CROSSLINK_ERROR() override;
  using NTFS_ERROR::Init;
  int Init(uint32_t, uint32_t) override { return KSERR_BAD_ARGUMENT; }
  int Init(uint32_t) override { return KSERR_BAD_ARGUMENT; }
  // Runs the cross-link search for the record.
  int Init() override;
  int AddXlinkClusters(const RUN_TAG* runs);
  NTFS_RUNLIST* xlinks = nullptr;

 protected:
  bool TakesOption(uint32_t option) const override { return option == 2 || option == 4; }
  int Repair(KSERRFIX& fix) override;
  uint32_t record;
  uint32_t attrType;
};
