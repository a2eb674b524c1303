// The file systems the engine carries: each has a driver record of its own
// (fsdriver.h), filled in and registered by a function in its own folder.
//
// The engine is a static library: a file system's object files are only
// linked when something names them.  ksRegisterFileSystems names every
// registration function, so that every program gets every file system; the
// registry runs it on its first use and the engine start runs it again (safe
// to call more than once: the records are put back in place).
#pragma once

void ksRegisterFileSystems();
