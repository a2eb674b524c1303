// Stand-in for the LILO map patching until it is built: a move notice calls
// UpdateLiloAddr after the Boot Manager update, and this leaves every LILO
// boot sector and map as it is.  The LILO support replaces this file (delete
// it when that lands).
#include <cstdint>

struct partition_info_tag;

int UpdateLiloAddr(partition_info_tag* /*pi*/, uint32_t /*oldStart*/, uint32_t /*newStart*/) { return 0; }
