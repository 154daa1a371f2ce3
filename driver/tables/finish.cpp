/*
 * Ends a table operation by committing its file or counting the operation as waiting, then resets
 * the BLOB changed flags where the operation calls for it.
 */
#include "tables/finish.h"

#include "blocks/operations.h"
#include "storage/commit.h"
#include "storage/pwk_file.h"

namespace pwk {

namespace {

bool IsOpen(const Drv_FCB* block) {
    return block != nullptr && (block->openFlags & OPEN_TABLE_OPEN) != 0 && block->file != nullptr;
}

// The operations after which a BLOB's content is the record's again (read,
// written or gone), so that its changed flag no longer applies.
bool ClearsBlobChanges(int32_t operation) {
    switch (operation) {
        case OP_ADD_RECORD:
        case OP_ADD_WITHOUT_KEYS:
        case OP_DELETE_RECORD:
        case OP_READ_BY_KEY:
        case OP_READ_BY_NUMBER:
        case OP_READ_BY_NUMBER_KEY:
        case OP_READ_NEXT:
        case OP_UPDATE_RECORD:
        case OP_READ_PREVIOUS:
        case OP_UPDATE_BY_NUMBER:
        case OP_READ_BY_POSITION:
        case OP_READ_BY_KEY_POSITION:
            return true;
        default:
            return false;
    }
}

// Reads block->file unchecked, so the block must have passed IsOpen.
bool CommitWaits(const Drv_FCB* block) {
    const uint32_t state = block->stateWord;
    if ((state & STATE_DEFERRED_RUNNING) != 0) return true;
    // The count is tested before this operation is added: with a limit of 5000, an operation that
    // finds 4999 waits and the next, finding 5000, commits.
    return (state & STATE_BATCHED) != 0 && block->file->dirtyCount < block->file->batchDirtyPageLimit &&
           block->writesSinceCommit < block->file->batchOperationLimit;
}

}  // namespace

uint32_t CommitTable(Drv_FCB* block) {
    if (!IsOpen(block)) return 0;
    block->writesSinceCommit = 0;
    PwkFile* file = block->file;
    const uint32_t result = Commit(*file);
    // Runs whatever code Commit returned; that code still reaches the caller.
    file->EnterReadMode();
    return result;
}

uint32_t FinishOperation(Drv_FCB* block, int32_t operation) {
    if (!IsOpen(block)) return 0;
    uint32_t result = 0;
    if (CommitWaits(block)) {
        // A waiting operation returns 0 and skips EnterReadMode, which only CommitTable calls
        // here.
        block->writesSinceCommit = block->writesSinceCommit + 1;
    } else {
        result = CommitTable(block);
    }
    // Applies on both paths, so a postponed commit does not keep the flags set.
    if (ClearsBlobChanges(operation)) {
        for (uint32_t m = 0; m < block->memoCount; ++m) {
            MemoDesc* memo = block->memos + m;
            if ((memo->flags & MEMO_BLOB) != 0) memo->blobChanged = 0;
        }
    }
    return result;
}

}  // namespace pwk
