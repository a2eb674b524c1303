// ntmachine: makes machine directories and boots them.
//
//   ntmachine new DIR [--disk SIZE]... [--blank]
//   ntmachine boot DIR
//
// "new" lays out disk 0 with one active primary FAT16 partition that becomes C:
// and holds the Windows directory and the registry hives; "boot" plays NT's
// Session Manager: it runs the BootExecute entries, repeats while a restart was
// requested, then assigns the drive letters and clears the quarantines.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ntmachine/ntmachine.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: ntmachine new DIR [--disk SIZE]... [--blank]\n"
               "       ntmachine boot DIR\n"
               "SIZE is a byte count with an optional K, M or G suffix (powers of 1024).\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  std::string cmd = argv[1];
  std::string dir = argv[2];
  if (cmd == "new") {
    ntm::NewOptions opt;
    for (int i = 3; i < argc; ++i) {
      std::string a = argv[i];
      if (a == "--blank") {
        opt.blank = true;
      } else if (a == "--disk" && i + 1 < argc) {
        uint64_t bytes = 0;
        if (!ntm::ParseSize(argv[++i], &bytes)) {
          std::fprintf(stderr, "ntmachine: bad disk size \"%s\"\n", argv[i]);
          return 2;
        }
        opt.diskBytes.push_back(bytes);
      } else {
        std::fprintf(stderr, "ntmachine: unknown argument \"%s\"\n", a.c_str());
        return Usage();
      }
    }
    return ntm::NewMachine(dir, opt);
  }
  if (cmd == "boot") {
    if (argc != 3) return Usage();
    return ntm::Boot(dir);
  }
  return Usage();
}
