// The process heap of a native program.
//
// There is one heap, created with the process; hProcessHeap holds its handle
// from the start, as the native start-up code would find it.  The heap keeps a
// record of its live blocks so that RtlValidateHeap can answer for any pointer
// (a foreign, stale or interior pointer is refused, never dereferenced) and
// RtlFreeHeap refuses what it did not hand out.  All calls are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/nt/ntdef.h"

extern HANDLE hProcessHeap;

// A block of `size` bytes (not zero-filled), or null when the heap has no room
// or `heap` is not the process heap.  The flags are accepted and ignored.
void* RtlAllocateHeap(HANDLE heap, uint32_t flags, size_t size);

// Gives a block back.  False, with nothing freed, when the block is not a live
// block of this heap.  A null block is accepted (true).
bool RtlFreeHeap(HANDLE heap, uint32_t flags, void* block);

// True when `block` is a live block of the heap.  A null block asks about the
// whole heap, which is always consistent here (true).
bool RtlValidateHeap(HANDLE heap, uint32_t flags, const void* block);

// Test hooks.  While failing is on, every allocation fails as if the heap were
// exhausted.  ntHeapLiveBlocks counts the blocks currently handed out.
void ntHeapSetFailing(bool failing);
size_t ntHeapLiveBlocks();
