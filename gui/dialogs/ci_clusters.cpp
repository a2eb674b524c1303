/*
 * Plans a change of cluster size for the bound partition and carries it out. The constructor
 * obtains the plan and records its starting size, position and cluster size. SetClusterSize alters
 * the plan, Run compares it with the recorded values before handing the item to the bridge, and
 * Execute applies it through MoveResize. Without a plan, Run and Execute return an error and the
 * plain queries give 0.
 */
#include "gui/dialogs/ci_clusters.h"

#include "engine/core/kernel/uibridge.h"
#include "gui/dialogs/ci_small.h"
#include "gui/dialogs/vmodelqt.h"

CI_RESIZE_CLUSTERS::CI_RESIZE_CLUSTERS() : CIBASE(CI_TYPE_RESIZE_CLUSTERS) {
  if (lError != 0) return;
  // Mode 1: the tables with the space the files would use in each size.
  VLimits* l = partition->NewLimits(1, 0);
  // The cast gives null both when no plan was returned and when the plan is of another type.
  // Either way the object is deleted, which is harmless for null, and the same error is set.
  limits = dynamic_cast<VFatLimits*>(l);
  if (!limits) {
    delete l;
    lError = KSERR_NO_MEMORY;
    return;
  }
  sizeAtStart = limits->ulSize;
  startAtStart = limits->ulStart;
  clusterAtStart = limits->ulPlannedCluster;
}

CI_RESIZE_CLUSTERS::~CI_RESIZE_CLUSTERS() { delete limits; }

int CI_RESIZE_CLUSTERS::Execute() { return limits ? partition->MoveResize(limits, 1) : CI_ERR_NO_PARTITION; }

int CI_RESIZE_CLUSTERS::Run() {
  if (!limits) return CI_ERR_NO_PARTITION;
  if (limits->ulPlannedCluster == clusterAtStart && limits->ulSize == sizeAtStart && limits->ulStart == startAtStart)
    return CI_ERR_SAME_VALUE;
  if (ui) ui->InitProgress(this);
  return 0;
}

uint32_t CI_RESIZE_CLUSTERS::GetValidClusterSizes() const { return limits ? limits->GetValidClusterSizes() : 0; }

void CI_RESIZE_CLUSTERS::GetClusterSizeLimits(uint32_t bytes, uint32_t* occupied, uint32_t* wasted,
                                              uint32_t* minimum, uint32_t* maximum) const {
  // Cleared first so that the range reads 0 to 0 without a plan; the other two outputs are written
  // only by the plan.
  if (minimum) *minimum = 0;
  if (maximum) *maximum = 0;
  if (limits) limits->GetClusterSizeLimits(bytes, occupied, wasted, minimum, maximum);
}

void CI_RESIZE_CLUSTERS::SetClusterSize(uint32_t bytes) {
  if (limits) limits->SetClusterSize(bytes);
}

uint32_t CI_RESIZE_CLUSTERS::GetClusterSize() const { return limits ? limits->ulPlannedCluster : 0; }
uint32_t CI_RESIZE_CLUSTERS::GetPlannedSize() const { return limits ? limits->ulSize : 0; }
bool CI_RESIZE_CLUSTERS::ClusterSizeChanged() const { return limits && limits->ulPlannedCluster != clusterAtStart; }
