// What the library's parts share: the module count, the module's own path,
// and the classes' creation.
#pragma once

#include <string>

#include "mover/filedb/ksutil.h"

namespace ksutil {

// Live objects, running workers and class-factory locks.
void ModuleEnter();
void ModuleLeave();
long ModuleCount();
// Live proxies of the library's interfaces.
void ProxyEnter();
void ProxyLeave();
long ProxyCount();

// The library's machine path ("C:\...\KSUTIL.DLL"); empty when unknown.
std::string ModulePath();

HRESULT CreateFileDataBase(REFIID iid, void** out);
HRESULT CreateActionList(REFIID iid, void** out);
HRESULT CreateProxy(IComChannel* channel, REFIID iid, void** out);

// Starts a detached worker thread; false when it cannot be started.
using ThreadBody = void (*)(void* block);
bool StartWorker(ThreadBody body, void* block);

}  // namespace ksutil
