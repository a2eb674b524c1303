// ntmachine: makes and boots machine directories.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::fprintf(stderr, "usage: ntmachine new DIR [--disk SIZE]... [--blank]\n"
                       "       ntmachine boot DIR\n");
  return 2;
}
