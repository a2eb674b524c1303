// The resize limits NTFS and ext2 share: the smallest size is the used
// sectors and a margin of the larger of 2048 sectors and min(free, used / 16),
// at most the present size; the largest is the partition's largest.
#pragma once

#include <cstdint>

struct partition_info_tag;

int ksUsedMarginResizeLimits(partition_info_tag* pi, uint32_t* minSize, uint32_t* maxSize);
