/*
 * Adapts boundary calls to the record layer. Each handler takes the block, key or arguments from
 * the CallContext and returns 0 or an error code, while the answers to count and duplicate
 * questions travel separately in call.value. The add, delete and update handlers pass on the
 * record layer's own result; the count, hold and watch handlers first test that the table is open.
 */
#include "boundary/record_handlers.h"

#include "blocks/operations.h"
#include "tables/entry_layout.h"
#include "tables/records.h"

namespace pwk {

namespace {

// The open flag alone is not enough: a block with a null file also counts as not open.
bool TableOpen(const Drv_FCB* block) {
    return (block->openFlags & OPEN_TABLE_OPEN) != 0 && block->file != nullptr;
}

// State bit 1 excludes the current record from the duplicate tests.
bool ExcludeCurrent(const Drv_FCB* block) { return (block->stateWord & STATE_RECORD_LENGTH) != 0; }

}  // namespace

int32_t AddRecordHandler(CallContext& call) { return AddRecord(call.block, false); }

int32_t AddWithoutKeysHandler(CallContext& call) { return AddRecord(call.block, true); }

int32_t DeleteRecordHandler(CallContext& call) { return DeleteRecord(call.block); }

int32_t TestDuplicateHandler(CallContext& call) {
    if (const int32_t refused = CheckRecordAccess(call.block)) return refused;
    AnyDuplicate(call.block, &call.value, ExcludeCurrent(call.block));
    return 0;
}

int32_t UpdateRecordHandler(CallContext& call) { return UpdateRecord(call.block); }

int32_t CountRecordsHandler(CallContext& call) {
    if (!TableOpen(call.block)) return ERR_NOT_OPEN;
    call.value = static_cast<intptr_t>(RecordCount(call.block, kTableSubject));
    return 0;
}

int32_t CountKeyEntriesHandler(CallContext& call) {
    if (!TableOpen(call.block)) return ERR_NOT_OPEN;
    // Needs call.key to be set, since its number selects which entries are counted.
    call.value = static_cast<intptr_t>(RecordCount(call.block, call.key->number));
    return 0;
}

int32_t ReleaseHoldHandler(CallContext& call) {
    if (!TableOpen(call.block)) return ERR_NOT_OPEN;
    ReleaseHold(call.block);
    return 0;
}

int32_t UpdateByNumberHandler(CallContext& call) {
    Drv_FCB* block = call.block;
    if (!TableOpen(block)) return ERR_NOT_OPEN;
    // The release comes first, while currentRecord still holds the old number; UpdateRecord then
    // finds the new one there.
    ReleaseCurrent(block);
    uint8_t record[4];
    NativeToRaw(static_cast<uint32_t>(call.Arg(0)), record);
    for (int i = 0; i < 4; ++i) block->currentRecord[i] = record[i];
    return UpdateRecord(block);
}

int32_t TestDuplicateKeyHandler(CallContext& call) {
    if (const int32_t refused = CheckRecordAccess(call.block)) return refused;
    IsDuplicate(call.block, call.key, &call.value, ExcludeCurrent(call.block));
    return 0;
}

int32_t RequestWatchHandler(CallContext& call) {
    if (!TableOpen(call.block)) return ERR_NOT_OPEN;
    RequestWatch(call.block);
    return 0;
}

// A count that cannot be taken (the table is not open, its statistics record
// is gone) answers 0 without an error.
int32_t CountExceedsHandler(CallContext& call) {
    if (!TableOpen(call.block)) return 0;
    const uint32_t limit = static_cast<uint32_t>(call.Arg(0));
    // The comparison is strict: with a limit of 10, ten records answer 0 and eleven answer 1.
    call.value = RecordCount(call.block, kTableSubject) > limit ? 1 : 0;
    return 0;
}

}  // namespace pwk
