// The handlers of the key build operations (keybuild/key_build.h). Operations
// 3, 5, 6 and 34 switch the full-build option off when they end, built or
// failed; 26 leaves it as it is.
//
// Deferred builds: while the table is armed (property 29446 set), the next of
// these operations builds nothing. It disarms the table, remembers itself
// with its key and copies of its texts in the block, posts the window message
// kDeferredBuildMessage (wParam 0, lParam the HostFile) to the host's active
// window and answers 0. The host answers the message with operation 84, which
// runs the remembered build in progress mode (STATE_DEFERRED_RUNNING): the
// build raises its progress and end events, and no operation commits at its
// end meanwhile. Operation 84 with nothing remembered does nothing.
#pragma once

#include "boundary/dispatcher.h"

namespace pwk {

inline constexpr uint32_t kDeferredBuildMessage = 0x2420;

int32_t BuildAllKeysHandler(CallContext& call);         // 3
int32_t BuildAndShrinkHandler(CallContext& call);       // 26
int32_t BuildOneKeyHandler(CallContext& call);          // 6
int32_t BuildFromComponentsHandler(CallContext& call);  // 5: string 1 the components
int32_t BuildFilteredHandler(CallContext& call);        // 34: string 1 the components, string 2 the filter
int32_t RunDeferredHandler(CallContext& call);          // 84

}  // namespace pwk
