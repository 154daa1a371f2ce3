#include "boundary/build_handlers.h"

#include "blocks/operations.h"
#include "boundary/driver_commands.h"
#include "keybuild/key_build.h"

namespace pwk {

namespace {

int32_t FullBuildEnds(Drv_FCB* block, int32_t result) {
    SetFullBuildOption(block, false);
    return result;
}

// Operations 5 and 34: the components from the text, then the build.
int32_t BuildFromText(CallContext& call, const char* filter) {
    const StringCopy components = CopyStringArgument(call.string1);
    int32_t result = ParseKeyComponents(call.block, call.key, components.get());
    if (result == 0) result = BuildKey(call.block, call.key, filter, false);
    return FullBuildEnds(call.block, result);
}

}  // namespace

int32_t BuildAllKeysHandler(CallContext& call) {
    if (call.redirected) return ERR_NOT_SUPPORTED;
    return FullBuildEnds(call.block, BuildAllKeys(call.block, false));
}

int32_t BuildAndShrinkHandler(CallContext& call) {
    if (call.redirected) return ERR_NOT_SUPPORTED;
    return BuildAllKeys(call.block, true);
}

// The end notification comes once from the build and once more here.
int32_t BuildOneKeyHandler(CallContext& call) {
    const int32_t result = BuildKey(call.block, call.key, nullptr, false);
    return FullBuildEnds(call.block, NotifyBuildEnd(call.block, result));
}

int32_t BuildFromComponentsHandler(CallContext& call) { return BuildFromText(call, nullptr); }

int32_t BuildFilteredHandler(CallContext& call) {
    const StringCopy filter = CopyStringArgument(call.string2);
    return BuildFromText(call, filter.get());
}

}  // namespace pwk
