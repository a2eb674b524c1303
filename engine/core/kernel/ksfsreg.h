// The file systems the engine carries, made known to the seams that ask for
// them by file-system code: volume classes of the move driver, the engine's
// own file layers, label writers and the legal operations' facts.
//
// The engine is a static library: a file system's registration lives in its
// own object file, which a program only links when something names it.  The
// engine start names them all here, so every program that starts the engine
// gets every file system.  Safe to call more than once.
#pragma once

void ksRegisterFileSystems();
