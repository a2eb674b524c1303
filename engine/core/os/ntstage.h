// The boot stages of the boot-time program: three process-wide flags that say
// in which stage of the restart cycle the program runs.  All are 0 when the
// program starts.
#pragma once

extern int ntIn1stRebootFlag;       // running the operations of the first restart
extern int ntIn2ndRebootFlag;       // running after the second restart: nothing to do
extern int nt2ndRebootNeededFlag;   // a further restart follows the operations

// Each stores its value and logs the stage.
void ntSetIn1stReboot(int value);
void ntSetIn2ndReboot(int value);
void ntSet2ndRebootNeededFlag(int value);

// Set when this run goes on with a batch whose first operations a restart
// cut off after they were done: the DISK value swap may be done already too.
extern int ntResumedRunFlag;
void ntSetResumedRun(int value);
int ntResumedRun();

int ntIn1stReboot();
int ntIn2ndReboot();
int nt2ndRebootNeeded();
