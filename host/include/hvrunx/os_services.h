// The host runtime's file services, and the process-wide fault plan.
//
// A handle is the host's own: an opaque pointer that only these services and
// the driver's OS layer look into; null is never a valid handle. Results are 0
// or a Windows error code. Positions are absolute byte offsets.
#pragma once

#include <stdint.h>

#include "hvrunx/services.h"

#ifdef __cplusplus
extern "C" {
#endif

// Opens an existing file: read only for access bits (mode & 0x3) = 0, else
// read and write; others may read and write (sharing bits (mode & 0x30) =
// 0x00), only read (0x20) or nothing (0x10, 0x30). Other bits are ignored. A
// missing file is not created (error 2): callers that want one create it with
// __OsCreateFile, and a probe of a file that does not exist must fail.
HVRUNX_API uint32_t __OsOpenFile(const char* name, void** handle, uint32_t mode);
// Creates the file, or truncates it to 0 bytes, open for reading and writing
// whatever the access bits say (a created file is there to be written); the
// sharing bits as for __OsOpenFile.
HVRUNX_API uint32_t __OsCreateFile(const char* name, void** handle, uint32_t mode);
HVRUNX_API void __OsCloseFile(void* handle);
// Moves the handle's position by offset from the start (origin 0), the
// current position (1) or the end (2): the new position, or 0xFFFFFFFF when it
// would fall before the start or the origin is unknown (the position stays).
HVRUNX_API uint32_t __OsSeekFile(void* handle, int32_t offset, uint32_t origin);
// Writes at the handle's position and advances it by the bytes written: 0, or
// the error code (5 when fewer bytes than asked were written).
HVRUNX_API uint32_t __OsWriteFile(void* handle, const void* buffer, uint32_t length);
// The file's length in bytes, 0 when it cannot be had.
HVRUNX_API uint32_t __OsGetFileLen(void* handle);
HVRUNX_API uint32_t __OsGetFilePos(void* handle);

// The process's fault plan record (pwk::os::FaultPlanState), which the OS layer
// of every module in the process shares; for tests.
HVRUNX_API void* __OsFaultPlan(void);

// The process's queue of posted window messages on Linux, which the OS layer
// of every module reaches by name (platform/window_messages.h); win32 uses
// the thread's own message queue instead. Post appends (1; 0 when memory runs
// out); Take removes the oldest message numbered `message` and answers 1, or
// 0 when there is none.
HVRUNX_API int32_t __OsPostMessage(void* window, uint32_t message, uintptr_t wParam, intptr_t lParam);
HVRUNX_API int32_t __OsTakeMessage(uint32_t message, void** window, uintptr_t* wParam, intptr_t* lParam);

#ifdef __cplusplus
}
#endif
