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

// The operations whose work lies in the storage, table, transaction, build,
// property, command and redirection components. Until a component provides its
// handler, its operations are refused with 80.
int32_t UnavailableHandler(CallContext& call);

}  // namespace pwk
