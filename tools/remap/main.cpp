// lettrnnt: the drive-letter remapping tool.
#include "tools/remap/remapmain.h"

int main(int argc, char** argv) { return LettrnntMain(argc, argv); }
