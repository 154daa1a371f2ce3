// Remote drivers: the host's registry of the drivers that serve redirected
// files, and the one remote driver that the host ships.
//
// A program registers a remote driver under a name. A driver that redirects a
// declared file gives the host a redirection value of the form
// "NAME:ARGUMENT": NAME chooses the registered remote driver (letter case does
// not matter) and ARGUMENT is that driver's to read. A redirection value whose
// name is not registered has no remote driver. The remote driver makes one
// remote file per redirected HostFile (per thread for threaded files), runs the
// forwarded operations on it and destroys it when the redirection ends.
//
// The shipped remote driver serves a redirected declaration from another
// Pinewick table: its ARGUMENT is that table's name ("other.pwk\!TABLE"), and
// every forwarded operation runs on it through the Pinewick driver's entry
// function, with the redirected declaration's record buffer, keys and memos.
// A table that cannot be opened has no remote file.
//
//   HvHost_RegisterPinewickRemote("PWKTABLE", entry);
//   ... set property 29510 of a declared file to "PWKTABLE:other.pwk\!T" ...
//   HvHost_UnregisterRemoteDriver("PWKTABLE");
//
// The host is single-threaded: the registry takes no lock.
#pragma once

#include <stdint.h>

#include "services.h"

#ifdef __cplusplus
extern "C" {
#endif

// One forwarded operation, as the host hands it to a remote driver.
typedef struct HostRemoteRequest {
    int32_t operation;
    int32_t number;           // 25, 48: the access mode; 44, 45, 62, 64: the key's 0-based number;
                              // 71: the property number (-1 for a text that is no number)
    int32_t index;            // 71, 72: the index argument
    const char* text;         // 60: the command; 63, 64: the position; 71, 72: the property text
    int32_t textLength;       // the text's length
    const char* value;        // 71: the value
    int32_t valueLength;      // its length
    uint32_t* stateWord;      // 71: the redirected block's state word, which the call may replace
    const char** resultText;  // 60, 61, 62, 72: where the string result goes; it must stay valid
    int32_t* resultLength;    // until the next call of the remote file
} HostRemoteRequest;

typedef struct HostRemoteDriver {
    // The remote file that serves `file` on `thread` (0 for a file that is not
    // threaded) under the argument, asked for by the driver `driverName`; null
    // when there is none.
    void* (*open)(void* context, const char* driverName, const char* argument, HostFile* file,
                  uintptr_t thread);
    // Runs a forwarded operation and gives its result code.
    int32_t (*call)(void* context, void* remoteFile, const HostRemoteRequest* request);
    // Destroys a remote file.
    void (*close)(void* context, void* remoteFile);
} HostRemoteDriver;

// Registers a remote driver under a name (1 to 31 letters, digits and '_'):
// 0, or -1 for a bad name, a null driver or a name already registered. The
// driver record must stay valid while it is registered.
HVRUNX_API int32_t HvHost_RegisterRemoteDriver(const char* name, const HostRemoteDriver* driver,
                                               void* context);
// Destroys the remote files of the remote driver and forgets it (nothing for a
// name that is not registered). A program unregisters its remote drivers
// before it unloads the driver whose files they serve.
HVRUNX_API void HvHost_UnregisterRemoteDriver(const char* name);
// The shipped remote driver, registered under a name, opening its tables
// through the given entry function.
typedef intptr_t (*HostDriverEntry)(int32_t operation, HostFile* file, intptr_t* args);
HVRUNX_API int32_t HvHost_RegisterPinewickRemote(const char* name, HostDriverEntry entry);
// The number of remote files that exist.
HVRUNX_API uint32_t HvHost_RemoteFileCount(void);

#ifdef __cplusplus
}
#endif
