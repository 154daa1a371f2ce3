// Remote-file redirection: a declared file whose operations go, through the
// host, to a remote file that another driver provides.
//
// RemoteFileTable is the host's HashTable of RemoteFileEntry elements, keyed by
// the HostFile pointer followed by the thread id (0 for files not marked
// threaded, so that each thread's instance of a threaded file is redirected on
// its own). It lives from library start-up to shut-down. An entry exists
// exactly while its file is redirected on that thread: an attach that fails
// leaves none, and the file stays local.
//
// Bit 0 of HostFile::redirection marks a file that some thread has redirected;
// the process-wide redirection flag records the last change (set by an attach,
// cleared by any detach) and, while set, refuses local opens: the process works
// through its remote files. The opens that the remote side itself makes while
// it serves a forwarded call are its own work and are let through.
#pragma once

#include <cstdint>

#include "blocks/control_blocks.h"
#include "hvrunx/hash_table.h"

namespace pwk {

struct CallContext;

// A redirection: the property value that made it and the driver name sent to
// the remote side. Both texts are heap texts, null when created, released when
// the table destroys the entry.
struct RemoteFileEntry : HashElement {
    char* remoteValue;
    char* driverName;
};

// The key length: the HostFile pointer, then the thread id, each pointer-sized
// (8 bytes on the 32-bit build).
constexpr int32_t kRemoteKeyLength = 2 * static_cast<int32_t>(sizeof(void*));

// Start-up and shut-down of RemoteFileTable; null outside them.
void CreateRemoteFileTable();
void DestroyRemoteFileTable();
HashTable* RemoteFileTable();

// Finds the remote file of a redirected HostFile on the calling thread: 0 with
// the handle, 0 with a null handle when this thread has not redirected the
// file (another thread's instance of a threaded file), 80 without the table,
// 95 or 96 when the remote driver or the remote file is not found.
int32_t FindRemoteHandle(HostFile* file, intptr_t* handle);

// Ends the calling thread's redirection of the file: the remote side destroys
// its remote file and the entry is removed. Nothing when there is none.
void DropRedirection(HostFile* file);

// Property 29510 set: a non-empty value redirects a local file to the remote
// file that the value specifies; the empty value ends a redirection. 96 for a
// non-empty value on a file that is already redirected (nothing changes).
int32_t SetRedirection(CallContext& call, const char* value);

// The process-wide redirection flag.
bool RedirectionFlag();
// True while the remote side serves a forwarded call or looks up a remote file.
bool ServingRemoteCall();

// Sends a forwarded operation of a redirected file to its remote file with the
// operation's argument list; the remote result is the result code. String
// results (60, 61, 62, 72) point into the remote side's own memory.
int32_t ForwardToRemote(CallContext& call);

}  // namespace pwk
