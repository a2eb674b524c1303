// OstrakNT: the partition diagnostic tool.
#include "tools/diag/startup.h"

int main(int argc, char** argv) { return OstrakMain(argc, argv); }
