// Remote-file redirection: the process-wide table of redirected files.
//
// RemoteFileTable is the host's HashTable of RemoteFileEntry elements, keyed by
// the HostFile pointer followed by the thread id (0 for files not marked
// threaded). It lives from library start-up to shut-down.
#pragma once

#include <cstdint>

#include "blocks/control_blocks.h"
#include "hvrunx/hash_table.h"

namespace pwk {

// A redirection: the property value that made it and the driver name sent to
// the remote side. Both texts are heap texts, null when created, released when
// the table destroys the entry.
struct RemoteFileEntry : HashElement {
    char* remoteSpecification;
    char* driverName;
};

// The key length: the HostFile pointer, then the thread id, each pointer-sized
// (8 bytes on the 32-bit build).
constexpr int32_t kRemoteKeyLength = 2 * static_cast<int32_t>(sizeof(void*));

// Start-up and shut-down of RemoteFileTable; null outside them.
void CreateRemoteFileTable();
void DestroyRemoteFileTable();
HashTable* RemoteFileTable();

// Finds the remote file of a redirected HostFile: 80 when the host offers no
// remote-driver lookup, 95 or 96 when the driver or the file is not found.
int32_t FindRemoteHandle(HostFile* file, intptr_t* handle);

}  // namespace pwk
