// The handlers that the boundary carries out itself: they concern the host's
// view of the file (its name, its current key, the entry address, batching),
// not its contents.
#pragma once

#include "boundary/dispatcher.h"

namespace pwk {

int32_t FileNameHandler(CallContext& call);      // 23
int32_t IgnoredHandler(CallContext& call);       // 56 and 85: nothing, result 0
int32_t CurrentKeyHandler(CallContext& call);    // 73
int32_t EntryAddressHandler(CallContext& call);  // 91
int32_t BeginBatchHandler(CallContext& call);    // 92
int32_t EndBatchHandler(CallContext& call);      // 93

// The table lifecycle: open, create, close and the whole-table operations,
// which talk to the host's file bookkeeping besides the tables component.
int32_t OpenHandler(CallContext& call);    // 25 and 48: argument 0 the access mode
int32_t CloseHandler(CallContext& call);   // 7
int32_t CreateHandler(CallContext& call);  // 10
int32_t CopyHandler(CallContext& call);    // 9: string 1 the target name
int32_t RenameHandler(CallContext& call);  // 38: string 1 the new name
int32_t EmptyHandler(CallContext& call);   // 13
int32_t RemoveHandler(CallContext& call);  // 37
int32_t FlushHandler(CallContext& call);   // 29
int32_t SizeHandler(CallContext& call);    // 52
// The table lock: the hold of the table number, shared by every block of the
// process on the file (one handle), so two blocks conflict as two processes do.
int32_t LockTableHandler(CallContext& call);      // 20: waits without limit
int32_t LockTableWaitHandler(CallContext& call);  // 21: argument 0 the seconds to try
int32_t UnlockTableHandler(CallContext& call);    // 50

// The operations whose work lies in the storage, table, transaction, build,
// property, command and redirection components. Until a component provides its
// handler, its operations are refused with 80.
int32_t UnavailableHandler(CallContext& call);

}  // namespace pwk
