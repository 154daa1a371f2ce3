// Movable global memory: the BLOB buffers of the tables layer.
//
// A block is named by a handle and reached through its locked address. The
// functions keep the semantics of the Windows kernel's GlobalAlloc family with
// the movable flag (kGlobalMoveable): a reallocation may move the block and
// keeps its bytes up to the smaller size; a lock gives the block's current
// address, valid until the block is unlocked and reallocated or freed.
//
// win32 calls the real API. On Linux the blocks are malloc-backed and named by
// entries of a handle table that this layer keeps: every function refuses a
// value that the table did not issue (or that was freed since), so a number a
// program passes for a handle is never followed unless it is one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pwk::os {

using GlobalHandle = void*;

inline constexpr uint32_t kGlobalMoveable = 0x2;  // GMEM_MOVEABLE

// A block of bytes bytes (0 allowed), or null when out of memory.
GlobalHandle GlobalAlloc(uint32_t flags, size_t bytes);
// The block resized to bytes, keeping the bytes up to the smaller size; the
// handle (unchanged for a movable block), or null when out of memory or not
// a handle, the block then unchanged.
GlobalHandle GlobalReAlloc(GlobalHandle handle, size_t bytes, uint32_t flags);
// The block's address, null for a value that is not a handle (or a block of
// 0 bytes).
void* GlobalLock(GlobalHandle handle);
// Ends one lock; false when the block is no longer locked.
bool GlobalUnlock(GlobalHandle handle);
// Null on success; the handle back when it is not one.
GlobalHandle GlobalFree(GlobalHandle handle);
// The block's size in bytes; 0 for a value that is not a handle.
size_t GlobalSize(GlobalHandle handle);
// Whether the value names a live block of this process's movable memory.
bool IsGlobalHandle(GlobalHandle handle);

}  // namespace pwk::os
