#include "boundary/boundary_handlers.h"

#include <cstring>

#include "boundary/heap_text.h"
#include "boundary/operations.h"
#include "boundary/registration.h"
#include "boundary/table_steps.h"

namespace pwk {

int32_t FileNameHandler(CallContext& call) {
    const Drv_FCB* block = call.block;
    if ((block->stateWord & STATE_OPEN) != 0) {
        const char* name = block->fileName;
        call.resultText = name;
        call.resultLength = name != nullptr ? static_cast<int32_t>(std::strlen(name)) : 0;
        return 0;
    }
    const HostFile* file = call.file;
    TextView name = ViewHostText(file->nameText, file->nameLength);
    call.resultText = name.text;
    call.resultLength = name.length;
    return 0;
}

int32_t IgnoredHandler(CallContext& /*call*/) { return 0; }

int32_t CurrentKeyHandler(CallContext& call) {
    const Drv_FCB* block = call.block;
    // The current key is one of the block's own key blocks; compared by address
    // only, so a stale pointer is never followed.
    const uintptr_t current = reinterpret_cast<uintptr_t>(block->currentKey);
    const uintptr_t first = reinterpret_cast<uintptr_t>(block->keys);
    const uint32_t count = block->keyCount;
    if (current != 0 && first != 0 && current >= first && current < first + count * sizeof(Drv_KCB) &&
        (current - first) % sizeof(Drv_KCB) == 0) {
        call.value = static_cast<intptr_t>((current - first) / sizeof(Drv_KCB)) + 1;
    }
    return 0;
}

int32_t EntryAddressHandler(CallContext& call) {
    call.value = reinterpret_cast<intptr_t>(&PINEWICK);
    return 0;
}

int32_t BeginBatchHandler(CallContext& call) {
    if ((call.block->stateWord & STATE_BATCHED) == 0) call.block->batchMarker = 1;
    return 0;
}

int32_t EndBatchHandler(CallContext& call) {
    if (call.block->batchMarker == 0) return 0;
    call.block->batchMarker = 0;
    return CommitAndReadMode(call.block);
}

int32_t UnavailableHandler(CallContext& /*call*/) { return ERR_NOT_SUPPORTED; }

}  // namespace pwk
