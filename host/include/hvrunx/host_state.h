// The program side of the host runtime: functions that hvrunx exports for the
// program API (and for tests) to read and steer the host's process state. The
// driver never calls them. Like the services they have C linkage and never let
// an exception out.
//
// The host is single-threaded as the driver is: a program calls the driver and
// these functions from one thread at a time.
#pragma once

#include <stdint.h>

#include "services.h"

#ifdef __cplusplus
extern "C" {
#endif

// ------------------------------------------------------- per-file settings
// The settings a program makes for one declared file. HostFile::hostLink
// points at this record; the program owns it for as long as the HostFile lives.
// The host's state calls (_drv_check_state, _drv_update_state) copy the bits of
// stateBits that lie in HOST_SETTING_BITS into the block's state word; a record
// whose magic differs is not ours and is ignored.
#define HOST_SETTINGS_MAGIC 0x48565346u /* "HVSF" */
#define HOST_SETTING_BITS ((uint32_t)((1u << 1) | (1u << 16)))
typedef struct HostFileSettings {
    uint32_t magic;
    uint32_t stateBits;  // bit 1: record length mode; bit 16: keep the block
} HostFileSettings;

// The state bits the host keeps for a file from the results of its calls:
// bit 0 open (set by a successful open 25 or 48, cleared by a successful
// close 7) and bit 3 batched writes (set by a successful 92, cleared by a
// successful 93).
HVRUNX_API uint32_t HvHost_FileStateBits(const HostFile* file);
// Forgets everything the host keeps for a HostFile (its bookkeeping and state
// bits); a program calls it before the HostFile's memory is reused.
HVRUNX_API void HvHost_ForgetFile(const HostFile* file);

// -------------------------------------------------- file bookkeeping reads
HVRUNX_API int32_t HvHost_IsActive(const HostFile* file);
HVRUNX_API uint32_t HvHost_ActivationMode(const HostFile* file);
HVRUNX_API uint32_t HvHost_ThreadedOpens(const HostFile* file);
HVRUNX_API uint32_t HvHost_ThreadedCloses(const HostFile* file);
// The thread of the last Hol$ThreadedFileOpen of a threaded file (flag
// HOSTFILE_THREADED), 0 when none.
HVRUNX_API uintptr_t HvHost_FileThread(const HostFile* file);

// -------------------------------------------------------------- messages
// Message texts are copied. Hol$init never replaces a program's table.
HVRUNX_API void HvHost_SetMessage(int32_t number, const char* text);
HVRUNX_API void HvHost_RemoveMessage(int32_t number);

// ---------------------------------------------------------------- errors
// The posted error state, as Hol$seterror, Hol$SetErrorFile and
// Hol$setfileerror left it. Texts stay valid until the next change.
HVRUNX_API int32_t HvHost_Error(void);
HVRUNX_API HostFile* HvHost_ErrorFile(void);
HVRUNX_API const char* HvHost_FileErrorCode(void);
HVRUNX_API const char* HvHost_FileErrorMessage(void);
// The last runtime error (Hol$rterr): its text ("" when none) and code.
HVRUNX_API const char* HvHost_RuntimeError(void);
HVRUNX_API int32_t HvHost_RuntimeErrorCode(void);
HVRUNX_API void HvHost_ClearRuntimeError(void);

// ---------------------------------------------------------- string stack
HVRUNX_API uint32_t HvHost_StackDepth(void);

// ---------------------------------------------------------------- queues
// Appends a copy of itemSize bytes (the queue's type's itemSize) to the queue.
// Returns the new item's data, or null when the queue has no type or memory
// runs out. Hol$FREEqueue and Hol$CLEAR release the items.
HVRUNX_API void* HvHost_QueueAppend(HostQueue* queue, const void* item);
// The data of item i (0-based), or null beyond the count.
HVRUNX_API void* HvHost_QueueItem(const HostQueue* queue, uint32_t i);

// ---------------------------------------------------------------- events
typedef int32_t (*HostEventHandler)(int32_t event, intptr_t argument);
HVRUNX_API void HvHost_SetEventHandler(HostEventHandler handler);
HVRUNX_API HostEventHandler HvHost_GetEventHandler(void);
HVRUNX_API uint32_t HvHost_EventCount(void);
// Event i (0-based) since the last clear; 0 when there is none.
HVRUNX_API int32_t HvHost_Event(uint32_t i, int32_t* event, intptr_t* argument);
HVRUNX_API void HvHost_ClearEvents(void);
// The handle Wsl$GetActiveWindow answers; null (the default) makes a window
// message go to the thread's own queue.
HVRUNX_API void HvHost_SetActiveWindow(void* window);
// Takes the oldest window message numbered `message` posted to this thread
// (PostMessageA on win32, the host's own queue on Linux): 1 with its window,
// wParam and lParam, or 0 when none is waiting.
HVRUNX_API int32_t HvHost_TakeMessage(uint32_t message, void** window, uintptr_t* wParam, intptr_t* lParam);

#ifdef __cplusplus
}
#endif
