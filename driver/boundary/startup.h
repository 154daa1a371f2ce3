// Library start-up and shut-down: the module descriptor through which the host
// runtime's __sysinit finds the driver's start routines, and the process-wide
// objects they create.
//
//   priority  start (argument 0)                     stop (argument nonzero)
//          5  Hol$init, Hol$CLEAR of ITMLIST          Hol$FREEqueue of ITMLIST
//         16  construct RemoteFileTable               destroy RemoteFileTable
//         16  reset TransactionState, install         roll back an open transaction,
//             the transaction check                  free its names
//
// The library entry (DllMain on Windows, load and unload hooks on Linux) calls
// __sysinit with the descriptor and __systerm with the same instance.
#pragma once

#include "hvrunx/services.h"

namespace pwk {

extern const ModuleDescriptor kModuleDescriptor;

// ITMLIST: a host queue with the single field ITMNAME, cleared at start-up and
// freed at shut-down; nothing else in the driver touches it.
extern HostQueue ITMLIST;
extern const HostTypeDescriptor kItemListType;

}  // namespace pwk
