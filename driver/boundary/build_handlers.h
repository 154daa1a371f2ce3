// The handlers of the key build operations (keybuild/key_build.h). Operations
// 3, 5, 6 and 34 switch the full-build option off when they end, built or
// failed; 26 leaves it as it is.
#pragma once

#include "boundary/dispatcher.h"

namespace pwk {

int32_t BuildAllKeysHandler(CallContext& call);         // 3
int32_t BuildAndShrinkHandler(CallContext& call);       // 26
int32_t BuildOneKeyHandler(CallContext& call);          // 6
int32_t BuildFromComponentsHandler(CallContext& call);  // 5: string 1 the components
int32_t BuildFilteredHandler(CallContext& call);        // 34: string 1 the components, string 2 the filter

}  // namespace pwk
