#include "boundary/build_handlers.h"

#include <cstdlib>

#include "blocks/operations.h"
#include "boundary/driver_commands.h"
#include "boundary/heap_text.h"
#include "boundary/registration.h"
#include "boundary/tracing.h"
#include "describe/activation.h"
#include "keybuild/key_build.h"
#include "platform/window_messages.h"

namespace pwk {

namespace {

void ForgetDeferred(Drv_FCB* block) {
    block->deferredOperation = 0;
    block->deferredKey = nullptr;
    FreeHeapText(block->deferredText1);
    FreeHeapText(block->deferredText2);
    block->deferredText1 = nullptr;
    block->deferredText2 = nullptr;
}

// The deferral: when the table is armed, the build is only remembered (the
// texts pass into the block) and the host is asked by a posted message to
// come back with operation 84. True when it deferred, with its result in
// *result. A message that cannot be posted would leave a build nobody ever
// runs reported as started: the request then fails with 80 and nothing stays
// remembered.
bool Defers(CallContext& call, StringCopy& text1, StringCopy& text2, int32_t* result) {
    Drv_FCB* block = call.block;
    if ((block->stateWord & STATE_DEFER_NEXT) == 0) return false;
    block->stateWord = block->stateWord & ~STATE_DEFER_NEXT;
    ForgetDeferred(block);
    block->deferredOperation = static_cast<uint32_t>(call.operation);
    block->deferredKey = call.key;
    block->deferredText1 = text1.release();
    block->deferredText2 = text2.release();
    *result = 0;
    if (!os::PostWindowMessage(Wsl$GetActiveWindow(), kDeferredBuildMessage, 0,
                               reinterpret_cast<intptr_t>(call.file))) {
        ForgetDeferred(block);
        *result = ERR_NOT_SUPPORTED;
    }
    return true;
}

StringCopy NoText() { return StringCopy(nullptr, &std::free); }

// The build of `operation` with its arguments, at once. Operations 3, 5, 6
// and 34 then switch the full-build option off (the caller, on the block that
// still exists).
int32_t Build(const CallContext& call, uint32_t operation, Drv_KCB* key, const char* components,
              const char* filter) {
    Drv_FCB* block = call.block;
    switch (operation) {
        case OP_BUILD_ALL_KEYS:
        case OP_BUILD_AND_SHRINK:
            return BuildAllKeys(block, operation == OP_BUILD_AND_SHRINK);
        case OP_BUILD_ONE_KEY:
            // The end notification comes once from the build and once more here.
            return NotifyBuildEnd(block, BuildKey(block, key, nullptr, false));
        default: {
            // 5 and 34: the components from the text, then the build.
            int32_t result = ParseKeyComponents(block, key, components);
            if (result == 0) result = BuildKey(block, key, filter, false);
            return result;
        }
    }
}

int32_t FullBuildEnds(Drv_FCB* block, uint32_t operation, int32_t result) {
    if (operation != OP_BUILD_AND_SHRINK) SetFullBuildOption(block, false);
    return result;
}

int32_t BuildOrDefer(CallContext& call, StringCopy text1, StringCopy text2) {
    const char* components = call.operation == OP_BUILD_FROM_COMPONENTS_FILTERED ? text2.get() : text1.get();
    const char* filter = call.operation == OP_BUILD_FROM_COMPONENTS_FILTERED ? text1.get() : nullptr;
    int32_t result = 0;
    if (Defers(call, text1, text2, &result)) return result;
    const auto operation = static_cast<uint32_t>(call.operation);
    // Building every key of a redirected file at once is refused: its
    // records are the remote file's. The refusal follows the deferral test,
    // so that an armed table defers the request as any table does; operation
    // 84 then runs the remembered build here, as it runs every deferred build.
    if (call.redirected && (operation == OP_BUILD_ALL_KEYS || operation == OP_BUILD_AND_SHRINK))
        return ERR_NOT_SUPPORTED;
    return FullBuildEnds(call.block, operation, Build(call, operation, call.key, components, filter));
}

bool IsBuildOperation(uint32_t operation) {
    switch (operation) {
        case OP_BUILD_ALL_KEYS:
        case OP_BUILD_AND_SHRINK:
        case OP_BUILD_ONE_KEY:
        case OP_BUILD_FROM_COMPONENTS:
        case OP_BUILD_FROM_COMPONENTS_FILTERED:
            return true;
        default:
            return false;
    }
}

}  // namespace

int32_t BuildAllKeysHandler(CallContext& call) { return BuildOrDefer(call, NoText(), NoText()); }

int32_t BuildAndShrinkHandler(CallContext& call) { return BuildOrDefer(call, NoText(), NoText()); }

int32_t BuildOneKeyHandler(CallContext& call) { return BuildOrDefer(call, NoText(), NoText()); }

int32_t BuildFromComponentsHandler(CallContext& call) {
    return BuildOrDefer(call, CopyStringArgument(call.string1), NoText());
}

// Remembered as text 1 the filter, text 2 the components.
int32_t BuildFilteredHandler(CallContext& call) {
    return BuildOrDefer(call, CopyStringArgument(call.string2), CopyStringArgument(call.string1));
}

int32_t RunDeferredHandler(CallContext& call) {
    Drv_FCB* block = call.block;
    const uint32_t operation = block->deferredOperation;
    Drv_KCB* key = block->deferredKey;
    StringCopy text1(block->deferredText1, &std::free);
    StringCopy text2(block->deferredText2, &std::free);
    block->deferredText1 = nullptr;
    block->deferredText2 = nullptr;
    ForgetDeferred(block);
    if (!IsBuildOperation(operation)) return 0;

    block->stateWord = block->stateWord | STATE_DEFERRED_RUNNING;
    const bool filtered = operation == OP_BUILD_FROM_COMPONENTS_FILTERED;
    int32_t result =
        Build(call, operation, key, filtered ? text2.get() : text1.get(), filtered ? text1.get() : nullptr);
    // A host that handled a progress event may have freed the block: the
    // file's block (made afresh when it has none) carries on, and the old one
    // is not touched again.
    HostFile* file = call.file;
    if (file->block != block) {
        if (file->block == nullptr) {
            const int32_t created = ActivateFile(file, &PWK_DrvReg);
            if (file->block != nullptr && created != 0) {
                file->block->controlWord = file->block->controlWord | CONTROL_FREE_BLOCK;
            }
            if (file->block != nullptr && created == 0) ReadTraceSettings(file->block);
            if (result == 0) result = created;
        }
        call.block = file->block;
        block = file->block;
    }
    if (block == nullptr) return result;
    result = FullBuildEnds(block, operation, result);
    block->stateWord = block->stateWord & ~STATE_DEFERRED_RUNNING;
    if (result == RESULT_NOTHING) call.value = -1;
    return result;
}

}  // namespace pwk
