/*
 * Reads, checks and plans a volume label. Both the class and the free CheckLabel end in
 * CheckLabelFor, which trims the string it is given only when it passes. Run checks newLabel and
 * goes straight on to Execute, which does no checking itself, so a direct caller of Execute has to
 * check first.
 */
#include "gui/dialogs/ci_label.h"

#include <algorithm>
#include <cstring>

#include "gui/dialogs/vmodelqt.h"

namespace {

// 971 past 32 characters for NTFS, 16 for ext2, 11 otherwise; for FAT and
// HPFS 973 for a leading blank and 972 for a character they do not allow.
int CheckLabelFor(uint8_t fsType, std::string& label) {
  const size_t limit = fsType == FS_NTFS ? 32 : fsType == FS_EXT2 ? 16 : 11;
  // The length is taken before trimming, so four letters and eight blanks, 12 characters, are too
  // long for FAT.
  int error = label.size() > limit ? CI_ERR_LABEL_TOO_LONG : 0;
  if (fsType != FS_NTFS && fsType != FS_EXT2) {
    // Replaces a length error: a 12-character FAT label with a leading blank gives 973, and the
    // loop is then skipped.
    if (!label.empty() && label[0] == ' ') error = CI_ERR_LABEL_LEADING_BLANK;
    // strchr also finds the terminating zero of the list, hence the separate test for a zero
    // character.
    for (size_t i = 0; error == 0 && i < label.size(); ++i)
      if (std::strchr("\"*+,./:;<=>?[\\]|", label[i]) && label[i] != '\0') error = CI_ERR_LABEL_BAD_CHAR;
  }
  if (error != 0) return error;
  const size_t last = label.find_last_not_of(' ');
  // A label of blanks only, which can get this far for NTFS and ext2, becomes empty.
  label.erase(last == std::string::npos ? 0 : last + 1);
  return 0;
}

}  // namespace

CI_LABEL::CI_LABEL() : CI_LABEL(CI_TYPE_LABEL) {}

CI_LABEL::CI_LABEL(uint8_t type) : CIBASE(type) {
  if (lError != 0 || !partition->fs) return;
  char buf[256] = {};
  partition->fs->GetVolumeLabel(buf, sizeof buf, nullptr, nullptr);
  buf[255] = '\0';
  currentLabel = buf;
  newLabel = currentLabel;
}

int CI_LABEL::SetLabel(const std::string& text, uint8_t fsType) {
  newLabel = text;
  return CheckLabel(fsType);
}

int CI_LABEL::CheckLabel(uint8_t fsType) {
  if (fsType == 0) fsType = partition && partition->fs ? partition->fs->GetFSType() : 0;
  return CheckLabelFor(fsType, newLabel);
}

int CheckLabel(const VPartition* p, std::string& label) {
  return CheckLabelFor(p && p->fs ? p->fs->GetFSType() : 0, label);
}

int CI_LABEL::Run() {
  const int rc = CheckLabel(0);
  return rc != 0 ? rc : Execute();
}

int CI_LABEL::Execute() {
  if (!partition || !partition->fs) return CI_ERR_NO_PARTITION;
  // The model takes a fixed 256-character field.
  char buf[256] = {};
  // At most 255 characters are copied, so the zeroed buffer stays terminated.
  std::memcpy(buf, newLabel.data(), std::min(newLabel.size(), sizeof buf - 1));
  return partition->fs->SetVolumeLabel(buf, sizeof buf, 0);
}
