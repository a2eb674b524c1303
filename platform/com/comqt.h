// A Qt thread's apartment: the calls other apartments make to its objects
// arrive through its event loop (modal loops too).
#pragma once

// Call on the thread, inside its apartment, with a Qt event loop to come.
void comAttachQtThread();
