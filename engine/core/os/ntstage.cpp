/*
 * Keeps four process-wide ints as the boot-stage state: a setter stores the value it is given,
 * unchanged, and logs a banner, and a getter returns it. The banner does not depend on the value,
 * so storing 0 logs the same text as storing 1.
 */
#include "engine/core/os/ntstage.h"

#include "engine/core/kernel/ksdebug.h"

int ntIn1stRebootFlag = 0;
int ntIn2ndRebootFlag = 0;
int nt2ndRebootNeededFlag = 0;
int ntResumedRunFlag = 0;

void ntSetResumedRun(int value) {
  ntResumedRunFlag = value;
  dprintf("\r\n\r\n***** ResumedRun *****\r\n\r\n");
}

int ntResumedRun() { return ntResumedRunFlag; }

void ntSetIn1stReboot(int value) {
  ntIn1stRebootFlag = value;
  dprintf("\r\n\r\n***** In1stReboot *****\r\n\r\n");
}

void ntSetIn2ndReboot(int value) {
  ntIn2ndRebootFlag = value;
  dprintf("\r\n\r\n***** In2ndReboot *****\r\n\r\n");
}

void ntSet2ndRebootNeededFlag(int value) {
  nt2ndRebootNeededFlag = value;
  dprintf("\r\n\r\n***** 2ndRebootNeeded *****\r\n\r\n");
}

int ntIn1stReboot() { return ntIn1stRebootFlag; }
int ntIn2ndReboot() { return ntIn2ndRebootFlag; }
int nt2ndRebootNeeded() { return nt2ndRebootNeededFlag; }
