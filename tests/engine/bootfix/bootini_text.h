// BOOT.INI texts of the boot-configuration tests: ARC paths of disk 0's
// partitions and a whole file listing them.
#pragma once

#include <string>
#include <vector>

namespace bootfix {

inline std::string Arc(int rdisk, int part) {
  return "multi(0)disk(0)rdisk(" + std::to_string(rdisk) + ")partition(" + std::to_string(part) + ")\\WINNT";
}
inline std::string BootIni(const std::string& def, const std::vector<std::string>& lines) {
  std::string s = "[boot loader]\r\ntimeout=30\r\ndefault=" + def + "\r\n[operating systems]\r\n";
  for (const std::string& l : lines) s += l + "=\"Windows NT\"\r\n";
  return s;
}

}  // namespace bootfix
