// mover: moves an installed application to another folder or drive.
#include "mover/wizard/moverapp.h"

int main(int argc, char** argv) { return MoverMain(argc, argv); }
