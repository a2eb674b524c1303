#include "gui/dialogs/ci_label.h"

#include <cstring>

#include "gui/dialogs/vmodelqt.h"

int CheckLabel(const VPartition* p, std::string& label) {
  const uint8_t type = p && p->fs ? p->fs->GetFSType() : 0;
  const bool ntfs = type == FS_NTFS, ext2 = type == FS_EXT2;
  const size_t room = ntfs ? 32 : ext2 ? 16 : 11;
  int rc = label.size() > room ? 971 : 0;
  if (!ntfs && !ext2) {
    if (!label.empty() && label[0] == ' ') rc = 973;
    for (size_t i = 0; rc == 0 && i < label.size(); ++i)
      if (label[i] != '\0' && std::strchr("\"*+,./:;<=>?[\\]|", label[i])) rc = 972;
  }
  if (rc == 0) {
    const size_t end = label.find_last_not_of(' ');
    label.erase(end == std::string::npos ? 0 : end + 1);
  }
  return rc;
}
