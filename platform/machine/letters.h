// Drive letters of the machine: how NT 4.0 hands them out at boot, and the
// table in the machine directory that keeps them between programs.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/machine/machine.h"

namespace vtm {

// The letters a boot gives: folder bindings keep theirs; then the sticky letters
// (disk, start sector) -> letter are honoured for partitions NT recognises when
// the letter is C..Z and still free; then, from C upwards, the first recognised
// primary of each disk (its active one when that is recognised), every
// recognised logical drive of each disk, and the remaining recognised
// primaries of each disk.  Partitions are taken in the order given
// (ReadDiskPartitions order, disk by disk).  Letters in `reserved` (the
// removable and CD-ROM drives) are given to nothing.  Sorted by letter.
std::vector<DriveBinding> AssignLetters(const std::vector<MachinePartition>& partitions,
                                        const std::vector<DriveBinding>& folders,
                                        const std::map<std::pair<int, uint64_t>, char>& sticky,
                                        const std::string& reserved = "");

// The table file: one line a letter,
//   "C partition DISK START COUNT TYPE NTNUMBER"  (TYPE in hex)
//   "E folder PATH"                                 (PATH relative to dir when inside it)
// Lines that do not parse are skipped; the first line of a letter wins.
std::string FormatLetterTable(const std::vector<DriveBinding>& table, const std::string& dir);
std::vector<DriveBinding> ParseLetterTable(const std::string& text, const std::string& dir);

}  // namespace vtm
