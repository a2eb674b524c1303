// The DISK registry data of the planned layout ("VirtualInfo"), which the
// boot-time program makes current after a run without error, so that Windows
// starts with the planned drive letters.
#pragma once

#include <cstdint>
#include <vector>

#include "winlayer/engine/ksbatchbuild.h"

// A drive of the plan: its MBR signature and its table entries in the
// model's order.
struct PLANNED_DRIVE {
  uint16_t usDiskNum = 0;
  uint32_t ulSignature = 0;
  std::vector<PLANNED_PARTITION> entries;
};

// The planning model's read-only view for the builder.
struct PLAN_VIEW {
  std::vector<PLANNED_DRIVE> drives;
};

// Whether Windows mounts a partition of this type (an ordinary one or a
// member of a fault-tolerant set), and whether it is such a member.
bool ntIsMountableType(uint8_t type);
bool ntIsFtMemberType(uint8_t type);

// Builds the DISK data of the plan from the current "Information" and writes
// it as "VirtualInfo" ("Backup_Info" is deleted first).  0; 101 for
// inconsistent fault-tolerance data; 3 without memory; the reader's or
// writer's status.  On any failure nothing is written.
int ntDiskInfoBuild(const PLAN_VIEW& plan);
